"""The simulator relay in a process of its own, killed (SIGKILL) after publishing the reply to an episode's reset and
before acknowledging it, with the previous episode's done step in the same batch: its next process recovers both
entries, acknowledges the reset (its reply is out) and handles the done step again, which a done step's lack of a
reply cannot prevent. That repeated done step must not lock the episode the reset started."""

import asyncio
import os
import sys
import uuid
from pathlib import Path

from korva_core.episodes import nodes

from shared_support import ChildProcess, wait_until

RELAY_CHILD = Path(__file__).parents[1] / "episodes" / "relay_child.py"
NOT_RESET = "reset() must be called before step()"


def sim_relay(url, run_id, log, kill_at=None):
    env = {**os.environ, "KORVA_REDIS_URL": url, "KORVA_RUN_ID": run_id}
    return ChildProcess([sys.executable, str(RELAY_CHILD), "sim", str(log)] + ([kill_at] if kill_at else []), env)


async def test_a_done_step_handled_again_after_a_kill_does_not_lock_the_next_episode(
        redis_url, redis, sim_streams, tmp_path):
    run_id = f"done-{uuid.uuid4().hex[:8]}"
    names = nodes.chain_streams("CartPole-v1", run_id)
    s = sim_streams(names.sim_input, names.sim_output)
    sim_id, group, log = "s1", "korva-sim-consumer-group", tmp_path / "handled.log"

    def reset(episode):
        return {"type": "reset", "sim_id": sim_id, "episode_id": episode}

    def step(number, episode, done=False):
        return {"type": "step", "sim_id": sim_id, "action": 1, "done": done, "step_number": number,
                "episode_id": episode}

    # On the stream before the relay's first read, so that one batch holds them all: episode e1's done step and
    # e2's reset (the second reset, after whose reply the first process kills itself) among them.
    first = [reset("e1"), step(0, "e1"), step(1, "e1", done=True), reset("e2")]
    ids = [await s.send(payload, correlation_id=f"c{n}") for n, payload in enumerate(first)]
    doomed = sim_relay(redis_url, run_id, log, kill_at="reset:2")
    relays = [doomed]
    try:
        await asyncio.to_thread(doomed.proc.wait, 60)
        assert doomed.proc.returncode == -9
        answered = await s.replies(3)
        assert [reply["message_id"] for _, reply in answered] == [ids[0], ids[1], ids[3]]
        assert (await redis.xpending(s.input, group))["pending"] == 4

        relays.append(sim_relay(redis_url, run_id, log))
        await relays[-1].ready()
        await wait_until(lambda: _pending(redis, s.input, group, 0), "the recovered entries acknowledged")
        handled = [line.split() for line in log.read_text().splitlines()]  # role, pid, entry id, type
        by_entry = {entry: [pid for _, pid, e, _ in handled if e == entry] for entry in ids}
        # The reset was answered, so its recovery only acknowledged it; the done step left nothing to tell by.
        assert len(by_entry[ids[3]]) == 1 and len(set(by_entry[ids[2]])) == 2

        # Episode e2's first step is answered: the restarted simulator has not been reset, and says so, which
        # sends the episode loop through its set-up again.
        step_id = await s.send(step(0, "e2"), correlation_id="c4")
        fields, reply = await s.reply()
        assert reply["message_id"] == step_id and fields["correlation_id"] == "c4"
        assert reply["episode_id"] == "e2" and reply["result"]["error"] == NOT_RESET
        for n, payload in enumerate([reset("e3"), step(0, "e3")], start=5):
            await s.send(payload, correlation_id=f"c{n}")
        steps = [reply["episode_step"] for _, reply in await s.replies(2)]
        assert steps == [0, 1]
    finally:
        for relay in relays:
            relay.stop()


async def _pending(redis, stream, group, count):
    return (await redis.xpending(stream, group))["pending"] == count
