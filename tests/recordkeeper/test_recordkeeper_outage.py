"""The historian riding out a Redis outage: a server the test stops and starts again on the same port (with and
without persistence), a stream it deletes, a group it destroys, a server frozen (SIGSTOP) as a historian stops."""

import asyncio
import logging
import os
import random
import re
import signal
import time
import uuid

import pytest

from korva_core.episodes.nodes import RunningNodes
from korva_core.networking.remote_historian.v2 import recordkeeper as rk

from recordkeeper_support import (
    Feed,
    add,
    delivered,
    exactly_once_problems,
    finish,
    log_lines,
    parts_left,
    read_parquet,
    recorded_steps,
    report,
    rows_recorded,
    step_record,
)
from shared_support import Running, WriteRefusal, wait_until

LOGGER = rk.__name__


class GatedKeeper(rk.RecordKeeper):
    """A historian whose handler waits for the test on the episodes named in `gates`; it writes its rows (and
    acknowledges their entries) after a fifth of a second, and takes over another consumer's entries idle that long."""

    gates: dict[str, asyncio.Event] = {}
    flush_interval = 0.2
    claim_min_idle = 0.2

    async def process_message(self, message):
        gate = self.gates.get((message.data.get("sim_data") or {}).get("episode_id"))
        if gate is not None:
            await gate.wait()
        return await super().process_message(message)


@pytest.fixture
def keeper(streams, out_dir, run_id):
    """keeper(url) -> an initialised historian on this test's streams (not started)."""

    async def make(url):
        node = GatedKeeper(redis_url=url, input_topic=streams.name("episodes"), output_topic=streams.name("out"),
                           consumer_group=streams.name("group"), output_path=str(out_dir),
                           training_results_topic=streams.name("results"))
        await node.init()
        return node

    return make


async def record(client, streams, *episodes):
    for episode in episodes:
        await add(client, streams.name("episodes"), step_record(episode, 1, [1.0], [0.0]))


def recorded_episodes(node):
    _, rows = read_parquet(node._output_file)
    return sorted(r[2] for r in rows)


async def nothing_pending(client, streams, node):
    for stream in (streams.name("episodes"), streams.name("results")):
        if (await client.xpending(stream, node.consumer_group))["pending"]:
            return False
    return True


async def test_failed_reads_wait_between_tries_and_a_repeated_failure_is_summarised(
        own_redis, keeper, client_for, streams, caplog):
    server = own_redis(persistence=True)
    caplog.set_level(logging.INFO, logger=LOGGER)
    node = await keeper(server.url)
    node.read_error_report_interval = 0.5
    async with Running(node):
        server.stop()
        caplog.clear()
        await asyncio.sleep(2.0)
        errors = [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == logging.ERROR]
        server.start()
        await record(client_for(server.url), streams, "after")
        await wait_until(lambda: rows_recorded(node) == 1)
    assert recorded_episodes(node) == ["after"]

    # Pauses doubling up to a second, where a loop without them logged a line every tenth of a second: each new
    # failure at once with its text (the closed connection, then the refused ones), the repeats counted in a
    # summary line at most every read_error_report_interval.
    assert all(e.startswith("[RecordKeeper] Error reading messages: ") for e in errors)
    summaries = [e for e in errors if "more failed read(s) in" in e]
    assert summaries and len(errors) - len(summaries) <= 3 and len(errors) <= 8
    again = log_lines(caplog, logging.INFO, "Reading messages from")
    sources = f"'{streams.name('episodes')}' and '{streams.name('results')}'"
    assert len(again) == 1 and re.fullmatch(
        rf"\[RecordKeeper\] Reading messages from {re.escape(sources)} again after \d+ failed read\(s\)", again[0])


@pytest.mark.parametrize("loss", ["restart without persistence", "stream deleted", "group destroyed"])
async def test_a_lost_group_is_created_again_and_rows_keep_coming(
        loss, own_redis, keeper, client_for, streams, caplog):
    server = own_redis(persistence=False)
    client = client_for(server.url)
    node = await keeper(server.url)
    caplog.set_level(logging.WARNING, logger=LOGGER)
    async with Running(node):
        await record(client, streams, "a", "b")
        await wait_until(lambda: rows_recorded(node) == 2)
        if loss == "restart without persistence":
            server.stop()
            server.start()
            client = client_for(server.url)
        elif loss == "stream deleted":
            await client.delete(streams.name("episodes"))
        else:
            await client.xgroup_destroy(streams.name("episodes"), node.consumer_group)
        await record(client, streams, "c", "d")
        await wait_until(lambda: rows_recorded(node) == 4)
        await asyncio.sleep(0.1)  # a group made again where it started would hand "a" and "b" over again here

        async def settled():
            return await nothing_pending(client, streams, node)

        await wait_until(settled)
    # Every row once: a group created again starts after the last entry read.
    assert recorded_episodes(node) == ["a", "b", "c", "d"]
    sources = f"'{streams.name('episodes')}' and '{streams.name('results')}'"
    assert log_lines(caplog, logging.WARNING, "Consumer group") == [
        f"[RecordKeeper] Consumer group '{node.consumer_group}' is gone from {sources}: creating it again"]


async def hold_one_and_leave_two_to_a_gone_consumer(client, streams, node):
    """Records "first", and "held", which waits in the handler (node.gates["held"]); then two entries delivered to a
    consumer that is gone and never acknowledged them."""
    await record(client, streams, "first", "held")
    await wait_until(lambda: rows_recorded(node) == 1)
    await record(client, streams, "gone-1", "gone-2")
    delivered = await client.xreadgroup(node.consumer_group, "gone", {streams.name("episodes"): ">"})
    assert len(delivered[0][1]) == 2


async def test_what_an_outage_left_pending_is_recorded_once_after_a_restart(
        own_redis, keeper, client_for, streams, caplog):
    server = own_redis(persistence=True)
    client = client_for(server.url)
    node = await keeper(server.url)
    caplog.set_level(logging.INFO, logger=LOGGER)
    node.gates["held"] = asyncio.Event()
    async with Running(node):
        await hold_one_and_leave_two_to_a_gone_consumer(client, streams, node)
        server.stop()  # "held" is recorded and written, and its commit meets a closed connection
        node.gates["held"].set()
        await wait_until(lambda: log_lines(caplog, logging.WARNING, "Could not commit"))
        assert node._uncommitted_parts and rows_recorded(node) == 2
        server.start()
        client = client_for(server.url)
        await record(client, streams, "last")
        await wait_until(lambda: rows_recorded(node) == 5)

        async def settled():
            return await nothing_pending(client, streams, node)

        await wait_until(settled)
        assert node._own_pending_lost is False
        assert node._uncommitted_parts == []
    # "first" and "held" were written before the outage ended, and acknowledged after it: recorded once.
    assert recorded_episodes(node) == ["first", "gone-1", "gone-2", "held", "last"]
    assert log_lines(caplog, logging.WARNING, "Recovered ")


async def test_a_claim_the_server_refuses_ends_recovery_with_one_warning(redis_server, redis, keeper, streams, caplog):
    # A user whose claims the server refuses (an ACL without XAUTOCLAIM); its reads work. The historian records what
    # comes, says once that it cannot take over what another consumer left, and claims no more (its periodic rounds
    # come every tenth of a second here).
    user = f"korva-{uuid.uuid4().hex[:8]}"
    await redis.execute_command("ACL", "SETUSER", user, "on", ">pw", "~*", "&*", "+@all", "-xautoclaim")
    episodes, group = streams.name("episodes"), streams.name("group")
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    try:
        await redis.xgroup_create(episodes, group, id="0", mkstream=True)
        await record(redis, streams, "gone-1", "gone-2")
        await redis.xreadgroup(group, "gone", {episodes: ">"})
        node = await keeper(f"redis://{user}:pw@127.0.0.1:{redis_server['port']}/0")
        async with Running(node):
            await record(redis, streams, "a", "b")
            await wait_until(lambda: rows_recorded(node) == 2)
            await asyncio.sleep(0.5)
            # Its periodic rounds still end: one is marked pending while it runs, which a busy machine can catch.
            await wait_until(lambda: node._recover_pending is False)
        assert recorded_episodes(node) == ["a", "b"]
        refused = log_lines(caplog, logging.WARNING, "Claiming pending entries")
        assert refused == [f"[RecordKeeper] Claiming pending entries on '{episodes}' failed: "
                           f"{refused[0].split(' failed: ', 1)[1]}"] and refused[0].endswith("; they are not recovered")
        assert not log_lines(caplog, logging.ERROR, "Error reading messages")
        # The entries nobody could claim stay with the consumer they were delivered to.
        pending = await redis.xpending(episodes, group)
        assert pending["consumers"] == [{"name": b"gone", "pending": 2}]
    finally:
        await redis.execute_command("ACL", "DELUSER", user)


async def test_a_stop_while_redis_is_away_fails_and_says_what_it_left_out(own_redis, client_for, keeper, streams,
                                                                            out_dir, caplog):
    # The rows in memory go out as a last part at the stop, and Redis is away for its commit: the part is left for
    # the next historian, and the stop fails as one on a full disk does, which the demo's stop path reports. The
    # next historian, with Redis back, records each of those rows once.
    server = own_redis(persistence=True)
    client = client_for(server.url)
    node = await keeper(server.url)
    node.flush_interval = 60.0  # nothing goes out before the stop
    node.stop_redis_wait = 0.0  # one try: Redis stays away longer than the stop waits for it
    episodes = [f"ep-{i}" for i in range(12)]
    await record(client, streams, *episodes)
    nodes = await RunningNodes(node).start()
    await wait_until(lambda: len(node._pending_rows) == 12)
    server.stop()
    with pytest.raises(RuntimeError, match=r"1 part\(s\) or batch\(es\) of recorded entries could not be "
                                           r"committed") as refused:
        await nodes.stop()
    assert str(refused.value).endswith(f"the part files in {node._parts_dir} and {node._cycle_parts_dir} are left "
                                       f"for the next historian to adopt")
    assert log_lines(caplog, logging.ERROR, "1 part(s) or batch(es) of recorded entries could not be committed")
    assert sorted(os.listdir(node._parts_dir)) == [".lock", "part-00000.parquet"]
    assert not os.path.exists(node._output_file)

    server.start()
    client = client_for(server.url)
    assert (await client.xpending(streams.name("episodes"), node.consumer_group))["pending"] == 12
    successor = await keeper(server.url)
    async with Running(successor):
        async def adopted():
            return not os.path.exists(node._parts_dir) and await nothing_pending(client, streams, successor)

        await wait_until(adopted)
    assert recorded_steps(out_dir) == {(episode, 1): 1 for episode in episodes}
    assert parts_left(out_dir) == []


@pytest.mark.parametrize("persistence, back", [(True, True), (False, True), (True, False)],
                         ids=["back-with-its-data", "back-empty", "still-away"])
async def test_a_stop_waits_within_its_bound_for_redis_to_commit_its_last_part(own_redis, client_for, keeper, streams,
                                                                               out_dir, caplog, persistence, back):
    # Redis goes away as the historian stops with rows in memory. Back within the stop's wait, the last part is
    # committed (with its data, its entries acknowledged; without, there are none left to take) and merged, and
    # nothing is left for a next historian. Still away when the wait ends, the stop ends too, leaving the part.
    # (A server on a unix socket of the test's own: a port it gave up could be another test's meanwhile.)
    server = own_redis(persistence=persistence, unix_socket=True)
    node = await keeper(server.url)
    node.flush_interval = 60.0  # nothing goes out before the stop
    node.stop_redis_wait = 60.0 if back else 1.0
    episodes = [f"ep-{i}" for i in range(12)]
    await record(client_for(server.url), streams, *episodes)
    nodes = await RunningNodes(node).start()
    await wait_until(lambda: len(node._pending_rows) == 12)
    server.proc.kill()  # as a crash: what the append-only file holds stays
    server.proc.wait()
    server.proc = None
    stopping = asyncio.ensure_future(nodes.stop())
    try:
        await wait_until(lambda: log_lines(caplog, logging.WARNING, "Could not commit 12 recorded entries"))
        if not back:
            with pytest.raises(RuntimeError, match=r"1 part\(s\) or batch\(es\) of recorded entries could not be "
                                                   r"committed \(Error 111"):
                await asyncio.wait_for(asyncio.shield(stopping), 30)  # a hang guard
            assert sorted(os.listdir(node._parts_dir)) == [".lock", "part-00000.parquet"]
            return
        assert not stopping.done()  # the stop waits for Redis
        await asyncio.to_thread(server.start)
        await asyncio.wait_for(asyncio.shield(stopping), 30)  # a hang guard
    finally:
        stopping.cancel()
    assert recorded_episodes(node) == sorted(episodes) and parts_left(out_dir) == []
    assert not persistence or await nothing_pending(client_for(server.url), streams, node)
    assert not log_lines(caplog, logging.ERROR, "")


@pytest.mark.parametrize("wait", [0.0, 2.0])
@pytest.mark.parametrize("seed", range(2))
async def test_a_stop_while_redis_is_frozen_ends_within_its_wait(wait, seed, own_redis, client_for, streams, tmp_path,
                                                                  children, make_node):
    # Redis freezes (SIGSTOP: its connections stay open, nothing is answered) up to 0.3 s before the SIGTERM, with
    # rows in memory: the loop's read, the last part's commit, every wait of the stop for Redis ends within
    # stop_redis_wait of the SIGTERM (a quarter second at least), however long Redis stays frozen. The part is left
    # for the next historian (exit 3, the line saying so), which records every row once once Redis answers again.
    rng = random.Random(f"frozen-{wait}-{seed}")
    server = own_redis()
    client = client_for(server.url)
    feed = Feed(client, streams.name("episodes"), streams.name("results"))
    folder = tmp_path / "out"
    child = await children(server.url, folder, "--flush-interval", "60", "--stop-redis-wait", str(wait)).start()
    await feed.result()  # its summary row is written and committed at once
    await feed.records("ep", 40)  # these rows stay in memory until the stop
    await wait_until(lambda: delivered(client, streams.name("group"), feed), "every record read")
    os.kill(server.proc.pid, signal.SIGSTOP)
    try:
        await asyncio.sleep(rng.uniform(0.0, 0.3))
        began = time.monotonic()
        status = await child.stop(timeout=60)
        took = time.monotonic() - began
    finally:
        os.kill(server.proc.pid, signal.SIGCONT)
    log = child.log()
    assert status == 3 and "could not be committed" in log.split("stop failed: ", 1)[-1], report([], [child])
    # The bound, with a generous margin for the process's own clean-up and exit (without it: 5 s and more).
    assert took < wait + 3.0, report([f"the stop took {took:.2f} s"], [child])
    await finish(make_node, client, feed, folder, redis_url=server.url)
    problems = await exactly_once_problems(client, streams.name("group"), feed, folder)
    assert not problems, report(problems, [child])


@pytest.mark.parametrize("refusal", ["failed save", "replica"])
async def test_what_a_server_refusing_writes_left_pending_is_recorded_once_after_it(
        refusal, own_redis, keeper, client_for, streams, caplog):
    # A save that failed (MISCONF) or a replica (READONLY) refuses every write: the historian's reads, claims and
    # commits. What it held is written and committed once the server takes writes again, another consumer's
    # entries are still taken over (a refused claim ends no recovery for good), and nothing is recorded twice.
    server = own_redis(extra_args=WriteRefusal.server_args(refusal))
    client = client_for(server.url)
    refusing = WriteRefusal(refusal, server, client)
    node = await keeper(server.url)
    node.read_error_report_interval = 0.5
    caplog.set_level(logging.INFO, logger=LOGGER)
    node.gates["held"] = asyncio.Event()
    async with Running(node):
        await hold_one_and_leave_two_to_a_gone_consumer(client, streams, node)
        await refusing.begin()
        node.gates["held"].set()  # "held" is recorded and written; its commit is refused
        await wait_until(lambda: log_lines(caplog, logging.WARNING, "Could not commit"))
        await wait_until(lambda: [e for e in log_lines(caplog, logging.ERROR, "Error reading messages: ")
                                  if "more failed read(s) in" in e], "a summary")
        assert node._uncommitted_parts and rows_recorded(node) == 2
        await refusing.end()
        await record(client, streams, "last")
        await wait_until(lambda: rows_recorded(node) == 5)

        async def settled():
            return await nothing_pending(client, streams, node)

        await wait_until(settled)
        assert node._uncommitted_parts == [] and node._claims_refused is False
    assert recorded_episodes(node) == ["first", "gone-1", "gone-2", "held", "last"]
    # Said once as it began, then summarised (the read failures' words), not once per claim or read.
    assert not log_lines(caplog, logging.WARNING, "Claiming pending entries")
    assert len(log_lines(caplog, logging.INFO, "Reading messages from")) == 1
