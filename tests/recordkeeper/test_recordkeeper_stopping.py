"""A historian stopped by disconnect() from other tasks, at any moment and any number of times, beside a running loop
whose flushes run on worker threads, ends as a stop() does: no crash and no error on either side, every record its
group delivered recorded once, nothing left pending, no parts directory left, and nothing of it left alive. The
historians run in a child process (stopping_child.py), for a use after free ends the process. KORVA_SOAK=1 runs many
more of them."""

import asyncio
import json
import os
import subprocess
import sys
import uuid

from korva_core.networking.remote_historian.v2 import recordkeeper as rk

from recordkeeper_support import Feed, add, exactly_once_problems, id_key, last_delivered, recorded_steps, step_record
from shared_support import wait_until

CHILD = os.path.join(os.path.dirname(__file__), "stopping_child.py")
ROUNDS = 300 if os.environ.get("KORVA_SOAK") == "1" else 25


async def delivered_feed(redis, outcome):
    """A Feed holding what the round's group delivered of what it wrote: each of those once in its final files is
    what the historian promises (what it never read stays in the stream, undelivered)."""
    feed = Feed(redis, outcome["episodes"], outcome["results"])
    for stream, written, kept in ((feed.episodes, outcome["steps"], feed.steps),
                                  (feed.results, outcome["rewards"], feed.rewards)):
        last = await last_delivered(redis, stream, outcome["group"])
        for value, entry_id in written:
            if last is not None and id_key(entry_id) <= last:
                kept.append((outcome["episode"], value) if stream == feed.episodes else value)
    return feed


async def test_disconnects_from_other_tasks_end_every_historian_as_a_stop_does(redis_url, redis, tmp_path):
    prefix = f"test.{uuid.uuid4().hex[:12]}"
    seed = int.from_bytes(os.urandom(4), "little")
    done = subprocess.run([sys.executable, CHILD, redis_url, str(tmp_path), prefix, str(ROUNDS), str(seed)],
                          capture_output=True, text=True, timeout=60 + ROUNDS * 5)
    note = f"seed {seed}, exit {done.returncode}\n{done.stderr[-3000:]}"
    outcomes = [json.loads(line) for line in done.stdout.splitlines()]
    assert done.returncode == 0 and len(outcomes) == ROUNDS, note
    problems, recorded = [], 0
    # What an interpreter says at exit of native objects nobody freed.
    if "leaked" in done.stderr:
        problems.append("native objects leaked at exit")
    for outcome in outcomes:
        feed = await delivered_feed(redis, outcome)
        recorded += len(feed.steps)
        found = await exactly_once_problems(redis, outcome["group"], feed, tmp_path / str(outcome["round"]))
        found += outcome["errors"]
        if outcome["alive"]:
            found.append("the historian is alive after gc.collect()")
        if found:
            problems.append(f"round {outcome['round']} ({outcome['callers']} caller(s)"
                            f"{', during its start-up' if outcome['during_start_up'] else ''}): {found}")
    assert not problems, "\n".join(problems) + f"\n({note})"
    assert recorded > 0, "no round recorded anything: the stops came before any read"


class StoppedByItsHandler(rk.RecordKeeper):
    """Calls disconnect() from its own loop's task, in the handler of a record that says "stop"."""

    async def process_message(self, message):
        await super().process_message(message)
        if message.data.get("stop"):
            await self.disconnect()


async def test_a_disconnect_from_the_loops_own_task_stops_it_without_waiting_for_itself(redis_url, redis, streams,
                                                                                     out_dir, run_id):
    # The loop cannot end while its handler waits for the stop: the call asks it to stop, and the loop's closing
    # steps write out everything of the reply in hand.
    episodes, group = streams.name("episodes"), streams.name("group")
    node = StoppedByItsHandler(redis_url, episodes, episodes, group, str(out_dir),
                               training_results_topic=streams.name("results"))
    await node.init()
    for step in range(1, 5):
        await add(redis, episodes, step_record("ep", step, [1.0], [0.0], stop=step == 2))
    task = asyncio.create_task(node.start())
    await wait_until(task.done, "the end of start()", timeout=30)
    assert task.result() is None and node._is_running is False
    assert recorded_steps(out_dir) == {("ep", step): 1 for step in range(1, 5)}
    assert (await redis.xpending(episodes, group))["pending"] == 0
