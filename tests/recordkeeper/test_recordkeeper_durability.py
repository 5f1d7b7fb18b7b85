"""What the historian does not lose or record twice: entries acknowledged only once their rows are in a closed part
file, flushes by size and by age, a historian killed with kill -9 and the one that comes after it, a disk that
refuses the last rows at shutdown, and two historians of one group."""

import asyncio
import glob
import json
import logging
import os
import shutil
import signal
import subprocess
import sys
import uuid

import pytest

from korva_core.episodes.nodes import RunningNodes
from korva_core.networking.remote_historian.v2 import recordkeeper as rk

from recordkeeper_support import PendingRowsWatch, add, log_lines, read_parquet, rows_recorded, step_record
from shared_support import Running, wait_until

LOGGER = rk.__name__
CHILD = os.path.join(os.path.dirname(__file__), "historian_child.py")


async def records(redis, stream, episode, count, first=0):
    for step in range(first, first + count):
        await add(redis, stream, step_record(episode, step + 1, [float(step)], [1.0]))


async def pending(redis, stream, group):
    return (await redis.xpending(stream, group))["pending"]


def final_rows(out_dir):
    """(episode, step) of every row of every final step file in the folder."""
    rows = []
    for path in glob.glob(os.path.join(out_dir, "*.parquet")):
        if not path.endswith("_cycle_summary.parquet") and "_cycle_summary_" not in path:
            rows += [(r[2], r[3]) for r in read_parquet(path)[1]]
    return sorted(rows)


def cycle_rows(out_dir):
    rows = []
    for path in glob.glob(os.path.join(out_dir, "*cycle_summary*.parquet")):
        rows += read_parquet(path)[1]
    return rows


def expected(episode, count, first=0):
    return [(episode, step + 1) for step in range(first, first + count)]


async def historian(make_node, flush_rows=10_000, flush_interval=60.0, claim_min_idle=60.0, **kw):
    """An initialised historian with these settings (by default none of its flushes or claims comes by time)."""
    node = make_node(**kw)
    node.flush_rows, node.flush_interval, node.claim_min_idle = flush_rows, flush_interval, claim_min_idle
    await node.init()
    return node


# ---------------------------------------------------------- acknowledgement --

async def test_entries_are_acknowledged_with_their_part_in_few_commands(own_redis, client_for, make_node, streams):
    server = own_redis()
    client = client_for(server.url)
    node = await historian(make_node, flush_rows=100, redis_url=server.url)
    episodes = streams.name("episodes")
    # Standing on the stream before the node reads, the records come ten to a read: the parts hold 100 rows each.
    await records(client, episodes, "ep", 250)
    async with Running(node):
        await wait_until(lambda: rows_recorded(node) == 250)
        # Two parts of 100 rows are written and their entries acknowledged; the 50 rows in memory are not.
        parts = sorted(n for n in os.listdir(node._parts_dir) if n.endswith(".parquet"))
        assert parts == ["part-00000.parquet", "part-00001.parquet"]
        assert await pending(client, episodes, node.consumer_group) == 50
        assert len(node._pending_rows) == 50
    assert await pending(client, episodes, node.consumer_group) == 0
    assert final_rows(node.output_path) == expected("ep", 250)
    # One XACK per part (and one for the last rows at shutdown), never one per entry.
    stats = await client.info("commandstats")
    assert stats["cmdstat_xack"]["calls"] <= 5


async def test_rows_go_out_after_a_quiet_interval(make_node, redis, streams):
    node = await historian(make_node, flush_interval=0.2)
    episodes = streams.name("episodes")
    async with Running(node):
        await records(redis, episodes, "ep", 3)
        last = (await redis.xrevrange(episodes, count=1))[0][0]

        async def written():
            # Read (not merely not read yet), out of the buffer and acknowledged.
            groups = {g["name"].decode(): g for g in await redis.xinfo_groups(episodes)}
            group = groups.get(node.consumer_group)
            return (group is not None and group["last-delivered-id"] == last and len(node._pending_rows) == 0
                    and not await pending(redis, episodes, node.consumer_group))

        await wait_until(written)
        assert os.listdir(node._parts_dir).count("part-00000.parquet") == 1


async def test_memory_stays_bounded_without_training_results(make_node, redis, streams):
    # No training result ever comes: the rows go out every flush_rows rows, so the buffer never holds more than that
    # and a read's worth.
    node = await historian(make_node, flush_rows=200)
    episodes = streams.name("episodes")
    # Standing on the stream before the node reads, the records come ten to a read: the parts hold 200 rows each.
    await records(redis, episodes, "ep", 2_000)
    async with Running(node):
        with PendingRowsWatch(node) as watch:
            await wait_until(lambda: rows_recorded(node) == 2_000)
        assert watch.most <= 200 + 10
        assert len([n for n in os.listdir(node._parts_dir) if n.endswith(".parquet")]) == 10
    assert final_rows(node.output_path) == expected("ep", 2_000)


async def test_acknowledgements_the_server_refuses_are_not_tried_again(redis_server, redis, make_node, streams,
                                                                       out_dir, caplog):
    # A user the server refuses XACK: the rows are written all the same, the refusal is said once, and the shutdown
    # merges the parts (it keeps them apart only for entries whose acknowledgement a lost connection held up).
    user = f"korva-{uuid.uuid4().hex[:8]}"
    await redis.execute_command("ACL", "SETUSER", user, "on", ">pw", "~*", "&*", "+@all", "-xack")
    try:
        node = await historian(make_node, flush_interval=0.1, redis_url=f"redis://{user}:pw@127.0.0.1:"
                                                                          f"{redis_server['port']}/0")
        # On the stream before the node reads, so that one read takes all five (written while it ran, a slow node
        # read them in two parts and said two refusals).
        await records(redis, streams.name("episodes"), "ep", 5)
        async with Running(node):
            await wait_until(lambda: log_lines(caplog, logging.WARNING, "The server refused to acknowledge 5 recorded"))
            assert node._uncommitted_parts == []
        assert final_rows(out_dir) == expected("ep", 5)
        assert not glob.glob(os.path.join(out_dir, "*.parts"))
    finally:
        await redis.execute_command("ACL", "DELUSER", user)


# ------------------------------------------------------------ failed entries --

@pytest.mark.parametrize("data", [b"{not json", json.dumps({"sim_data": "a text, not an object"}).encode()],
                         ids=["not JSON", "no row"])
async def test_an_entry_whose_handling_failed_is_not_handled_again(data, make_node, redis, streams, out_dir, caplog):
    # Claims come round every 0.2 s and take back what has waited 0.4 s, the failed entry among them; a live historian
    # acknowledges its other entries well within that (at 0.1 s a busy machine's one did not, and took one back). Each
    # historian tries the failed one once and leaves it pending (its successor knows nothing of the failure and tries
    # it once more).
    episodes = streams.name("episodes")
    bad = (await redis.xadd(episodes, {b"data": data, b"timestamp": b"1.0"})).decode()
    await records(redis, episodes, "ep", 3)
    for successor in (False, True):
        node = await historian(make_node, flush_interval=0.1, claim_min_idle=0.4)
        caplog.clear()
        async with Running(node):
            await asyncio.sleep(1.5)  # some seven claim rounds, the failed entry taken back in three
        errors = log_lines(caplog, logging.ERROR, "Error processing message")
        assert len(errors) == 1 and errors[0].startswith(f"[RecordKeeper] Error processing message {bad}: ")
        assert len(log_lines(caplog, logging.WARNING, "Recovered")) == successor
        pending_ids = [p["message_id"].decode()
                       for p in await redis.xpending_range(episodes, node.consumer_group, "-", "+", 10)]
        assert pending_ids == [bad]
    assert final_rows(out_dir) == expected("ep", 3)


# ------------------------------------------------------------------- kill -9 --

def start_child(redis_url, out_dir, streams, *options):
    proc = subprocess.Popen(
        [sys.executable, CHILD, redis_url, str(out_dir), streams.name("episodes"), streams.name("results"),
         streams.name("group"), *options],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    if not line.startswith("ready"):
        proc.kill()
        raise RuntimeError(f"the historian did not start: {line}{proc.stderr.read()}")
    return proc, line.split(maxsplit=1)[1].strip()


def step_parts(parts_dir):
    return sorted(n for n in os.listdir(parts_dir) if n.endswith(".parquet")) if os.path.isdir(parts_dir) else []


@pytest.mark.parametrize("acks", ["acknowledged", "never acknowledged"])
async def test_a_killed_historian_loses_nothing_and_its_successor_records_nothing_twice(
        acks, redis_url, redis, make_node, streams, out_dir, caplog):
    # The killed one counted a training result and wrote parts. With acknowledgements it read every record, and
    # the rows it held in memory are lost with it; without (as between a part's write and its acknowledgement),
    # everything it read is still pending, the rows of its part files and its training result included.
    episodes, results, group = streams.name("episodes"), streams.name("results"), streams.name("group")
    hang = acks != "acknowledged"
    options = ["--flush-rows", "100", "--flush-interval", "60"] + (["--hang-acks"] if hang else [])
    # Standing on the streams before the node reads (its results group made already, as an earlier run leaves
    # it), the records come ten to a read and the training result with the first ten: its summary and those ten rows
    # go out first, then parts of 100 rows.
    await redis.xgroup_create(results, group, id="$", mkstream=True)
    await records(redis, episodes, "before", 60)
    await add(redis, results, {"type": "ppo_training_result", "mean_reward": 1.0})
    await records(redis, episodes, "before", 190, first=60)
    child, child_parts = start_child(redis_url, out_dir, streams, *options)
    cycle_parts = child_parts.replace(".parquet.parts", "_cycle_summary.parquet.parts")
    try:
        async def killable():
            if hang:  # stuck in the acknowledgement after its first flush
                return step_parts(cycle_parts) and step_parts(child_parts)
            groups = {g["name"].decode(): g for g in await redis.xinfo_groups(episodes)}
            return groups[group]["entries-read"] == 250 and len(step_parts(child_parts)) >= 2

        await wait_until(killable)
        await asyncio.sleep(0.1)  # the last read's rows buffered
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait()
        child.stdout.close()
        child.stderr.close()
    left = await pending(redis, episodes, group)
    assert 0 < left < 100
    assert await pending(redis, results, group) == (1 if hang else 0)

    # Its successor adopts the parts, takes over the entries left pending, records 50 more and stops cleanly.
    caplog.set_level(logging.INFO, logger=LOGGER)
    node = await historian(make_node, flush_interval=0.2, claim_min_idle=0.2)
    async with Running(node):
        await records(redis, episodes, "after", 50)

        async def settled():
            return not await pending(redis, episodes, node.consumer_group) and rows_recorded(node) >= 50

        await wait_until(settled)
        await asyncio.sleep(0.3)  # another claim round: nothing more to take
    assert final_rows(out_dir) == sorted(expected("before", 250) + expected("after", 50))
    assert not glob.glob(os.path.join(out_dir, "*.parts"))
    # One summary row of the killed one's training result (after its metadata row), never two.
    assert sorted((r[0], r[4]) for r in cycle_rows(out_dir)) == [(0, True), (1, False)]
    adopted = log_lines(caplog, logging.WARNING, "Adopted ")
    assert any(child_parts in line and "of a historian that is gone" in line for line in adopted)


async def test_a_live_historian_is_left_its_entries_and_its_parts(make_node, redis, streams, out_dir):
    # Two historians of one group and one folder: the second starts while the first holds rows in memory and part
    # files on disk. It neither claims the first one's entries nor touches its directory.
    first = await historian(make_node, flush_rows=10)
    episodes = streams.name("episodes")
    # Standing on the stream before it reads, the records come ten to a read: two parts and five rows in memory.
    await records(redis, episodes, "ep", 25)
    async with Running(first):
        await wait_until(lambda: rows_recorded(first) == 25)
        second = await historian(make_node, claim_min_idle=rk.RecordKeeper.claim_min_idle)
        async with Running(second):
            await asyncio.sleep(0.2)
            assert step_parts(first._parts_dir) == ["part-00000.parquet", "part-00001.parquet"]
            assert len(first._pending_rows) == 5 and len(second._pending_rows) == 0
            await records(redis, episodes, "ep", 25, first=25)
            await wait_until(lambda: rows_recorded(first) + rows_recorded(second) == 50)
    assert final_rows(out_dir) == expected("ep", 50)


# --------------------------------------------------------------- disk full --

async def test_rows_refused_at_shutdown_stay_pending_and_the_stop_says_so(make_node, redis, streams, out_dir, caplog):
    node = await historian(make_node)
    episodes = streams.name("episodes")
    nodes = await RunningNodes(node).start()
    await records(redis, episodes, "ep", 30)
    await wait_until(lambda: len(node._pending_rows) == 30)
    # The parts directory becomes a plain file: no part can be written there.
    shutil.rmtree(node._parts_dir)
    open(node._parts_dir, "w").close()
    with pytest.raises(RuntimeError, match=r"30 step row\(s\) could not be written at shutdown") as refused:
        await nodes.stop()
    assert "entries stay unacknowledged" in str(refused.value)
    assert log_lines(caplog, logging.ERROR, "30 step row(s) could not be written at shutdown")
    assert not log_lines(caplog, logging.ERROR, "30 step row(s) still buffered")
    assert await pending(redis, episodes, node.consumer_group) == 30

    # Space again: the next historian takes the entries over and records each once.
    os.remove(node._parts_dir)
    successor = await historian(make_node, flush_interval=0.2, claim_min_idle=0.1)
    async with Running(successor):
        await wait_until(lambda: rows_recorded(successor) == 30)
    assert final_rows(out_dir) == expected("ep", 30)
    assert await pending(redis, episodes, node.consumer_group) == 0
