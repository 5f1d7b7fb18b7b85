"""What a node takes back after a failure, and where a lost group starts again: nothing this node or a process
before it handled is handed to the handler a second time, and nothing it never saw is skipped."""

import asyncio
import json
import logging
import sys
from collections import Counter
from pathlib import Path

import pytest

from shared_support import ChildProcess, wait_until
from streamhub_support import EchoNode

LOGGER = "korva_core.networking.streamhub"
CHILD = Path(__file__).with_name("node_child.py")


def lines(caplog, level=None, start=""):
    return [r.getMessage() for r in caplog.records
            if r.name == LOGGER and (level is None or r.levelno == level) and r.getMessage().startswith(start)]


class CountingNode(EchoNode):
    """Answers {"n": n} with {"n": n, "message_id": <the entry's id>}, as the relays' replies name their entry, and
    counts its handler calls per n."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.calls = {}

    async def process_message(self, message):
        n = message.data.get("n")
        self.calls[n] = self.calls.get(n, 0) + 1
        return {"n": n, "message_id": message.message_id}


async def _count(redis, stream, n):
    return await redis.xlen(stream) >= n


async def add(redis, topic, *ns, ids=None):
    return [(await redis.xadd(topic, {"data": json.dumps({"n": n})}, id=i or "*")).decode()
            for n, i in zip(ns, ids or [None] * len(ns))]


async def answered_by_a_gone_process(redis, streams, total, unanswered):
    """Requests {"n": n} for n below `total` on the input stream, delivered to a consumer that is gone, which left
    them pending and answered each on the output stream but those in `unanswered`."""
    topic, group, out = streams.name("in"), streams.name("group"), streams.name("out")
    await redis.xgroup_create(topic, group, id="0", mkstream=True)
    writing = redis.pipeline(transaction=False)
    for n in range(total):
        writing.xadd(topic, {"data": json.dumps({"n": n})})
    ids = [entry_id.decode() for entry_id in await writing.execute()]
    await redis.xreadgroup(group, "gone", {topic: ">"}, count=total)
    for n, entry_id in enumerate(ids):
        if n not in unanswered:
            writing.xadd(out, {"data": json.dumps({"n": n, "message_id": entry_id})})
    await writing.execute()


@pytest.mark.parametrize("loss", ["group destroyed", "stream trimmed up to the last entry read, group destroyed",
                                  "the last entry read deleted, group destroyed",
                                  "stream written again within the millisecond", "stream deleted"])
async def test_a_lost_group_starts_again_after_what_the_node_read_on_that_stream(
        loss, make_node, redis, streams, caplog):
    topic, group = streams.name("in"), streams.name("group")
    node = make_node(cls=CountingNode)
    async with node:
        # Explicit ids within one millisecond, as a busy writer's are.
        await add(redis, topic, 1, 2, 3, ids=["5000-1", "5000-2", "5000-3"])
        assert [m.data["n"] for m in await node.read_messages()] == [1, 2, 3]
        if loss == "group destroyed":
            await redis.xgroup_destroy(topic, group)
        elif loss.startswith("stream trimmed"):
            await redis.xtrim(topic, minid="5000-3")
            await redis.xgroup_destroy(topic, group)
        elif loss.startswith("the last entry read deleted"):
            await redis.xdel(topic, "5000-3")
            await redis.xgroup_destroy(topic, group)
        elif loss == "stream written again within the millisecond":
            # The stream is deleted and written again: its new ids start below the last one the node read.
            await redis.delete(topic)
            await add(redis, topic, "new", ids=["5000-1"])
        else:
            await redis.delete(topic)
        caplog.set_level(logging.DEBUG, logger=LOGGER)
        assert await node.read_messages() == []  # the read that finds the group gone creates it again
        await add(redis, topic, 4)
        got = []
        while not got or got[-1] != 4:
            got += [m.data["n"] for m in await node.read_messages(block=100)]
    expected = ["new", 4] if loss == "stream written again within the millisecond" else [4]
    assert got == expected
    restarted = [line for line in lines(caplog, logging.DEBUG, "Created consumer group")]
    start = "0" if loss in ("stream written again within the millisecond", "stream deleted") else "5000-3"
    assert restarted == [f"Created consumer group '{group}' for topic '{topic}' after {start}"]


async def test_a_group_lost_before_the_first_read_starts_where_it_stood_when_the_node_started(
        make_node, redis, streams):
    topic, group = streams.name("in"), streams.name("group")
    # An earlier node handled and acknowledged these; one more came while no node ran.
    await redis.xgroup_create(topic, group, id="0", mkstream=True)
    await add(redis, topic, 1, 2)
    for entry_id, _ in (await redis.xreadgroup(group, "earlier", {topic: ">"}))[0][1]:
        await redis.xack(topic, group, entry_id)
    await add(redis, topic, 3)
    node = make_node(cls=CountingNode)
    async with node:
        await redis.xgroup_destroy(topic, group)
        got = []
        for _ in range(5):
            got += [m.data["n"] for m in await node.read_messages(block=50)]
    # Never delivered before the node started: handled; handled by the earlier node: not again.
    assert got == [3] and node.calls == {}


async def test_an_acknowledgement_the_server_refuses_is_told_once_and_nothing_is_handled_twice(
        redis_server, redis, user, make_node, streams, caplog):
    name = await user("-xack")
    topic = streams.name("in")
    url = f"redis://{name}:pw@127.0.0.1:{redis_server['port']}/0"
    caplog.set_level(logging.INFO, logger=LOGGER)
    node = make_node(cls=CountingNode, redis_url=url, consumer_name="refused")
    node.read_error_report_interval = 60.0
    task = await make_node.run(node)
    await add(redis, topic, *range(30))
    await wait_until(lambda: len(node.calls) == 30)
    # (Every reply out: one whose publish the drop cut short is kept, and its entry told as recovered.)
    await wait_until(lambda: _count(redis, streams.name("out"), 30), "every reply published")
    # The connection drops: the next read fails, and recovery takes back what is pending, which is all of it.
    await redis.execute_command("CLIENT", "KILL", "USER", name)
    await add(redis, topic, 30)
    await wait_until(lambda: 30 in node.calls)
    assert node.calls == {n: 1 for n in range(31)}
    # The refusal is told once (an acknowledgement the dropped connection cut short is told as what it is).
    refused = [line for line in lines(caplog, logging.ERROR, "Error acknowledging") if "no permissions" in line]
    assert len(refused) == 1 and refused[0].startswith("Error acknowledging ")
    assert len(lines(caplog, logging.WARNING, "[StreamHub] Recovered")) == 0
    await node.stop()
    await asyncio.wait_for(task, 5)

    # A new process of the node: what its predecessor answered is pending still, and is not handled again.
    caplog.clear()
    second = make_node(cls=CountingNode, redis_url=url, consumer_name="refused-too")
    second.read_error_report_interval = 60.0
    await make_node.run(second)
    await add(redis, topic, 31)
    await wait_until(lambda: 31 in second.calls)
    # New entries are served while the round goes on: a slow run may be in its last claim still.
    await wait_until(lambda: not second._recover_pending, "the claim round's end")
    stats_before = await redis.info("commandstats")
    await asyncio.sleep(1.0)
    stats_after = await redis.info("commandstats")
    assert second.calls == {31: 1}
    assert (await redis.xpending(topic, node.consumer_group))["pending"] == 32
    assert len(lines(caplog, logging.ERROR, "Error acknowledging")) == 1
    # Idle: no claim round goes on and on (the node waits in its reads).
    claims = [stats.get("cmdstat_xautoclaim", {}).get("calls", 0) for stats in (stats_before, stats_after)]
    assert claims[1] - claims[0] == 0


async def test_entries_a_stopped_node_answered_are_acknowledged_and_the_others_handled(
        make_node, redis, streams, caplog):
    topic, group, output = streams.name("in"), streams.name("group"), streams.name("out")

    class Unacknowledging(CountingNode):
        async def acknowledge_messages(self, message_ids):
            pass  # stopped (killed) between its replies and their acknowledgement

    first = make_node(cls=Unacknowledging, consumer_name="first")
    async with first:
        await add(redis, topic, 1, 2, 3)
        for message in await first.read_messages():
            reply = await first.process_message(message)
            await first.publish_message(reply, message.correlation_id)
    # Delivered to the first node too, which stopped before answering it.
    await add(redis, topic, 4)
    await redis.xreadgroup(group, "first", {topic: ">"})
    caplog.set_level(logging.WARNING, logger=LOGGER)
    second = make_node(cls=CountingNode, consumer_name="second")
    await make_node.run(second)
    await add(redis, topic, 5)
    await wait_until(lambda: 5 in second.calls)

    async def settled():
        return (await redis.xpending(topic, group))["pending"] == 0

    await wait_until(settled)
    assert second.calls == {4: 1, 5: 1}
    answered = [json.loads(f[b"data"])["n"] for _, f in await redis.xrange(output)]
    assert answered == [1, 2, 3, 4, 5]
    assert lines(caplog, logging.WARNING, "[StreamHub] Acknowledging") == [
        f"[StreamHub] Acknowledging 3 recovered message(s) on '{topic}' whose replies are on '{output}' already: "
        "not handled again."]


# A reply goes out on another stream than its request: within one millisecond its id can be the lower one. Each case:
# the ids of the entries pending on the input stream, and what a process before the node left on the output stream,
# oldest first: (id, the input id its reply names; None for an entry that names none).
@pytest.mark.parametrize("pending, output", [
    (["5000-1", "5000-2"], [("5000-0", "5000-1")]),
    # A full backward page of the output (500 entries) above the reply, the last of them at the entry's own id.
    (["5000-1", "5000-2"], [("5000-0", "5000-1")] + [(f"5000-{seq}", None) for seq in range(1, 501)]),
    # The answered entry comes with the second claim page (ten a page), whose ids are above the first page's.
    ([f"5000-{seq}" for seq in range(1, 13)], [("5000-0", "5000-12")]),
], ids=["below its entry", "a full page above it", "on a later claim page"])
async def test_an_entry_whose_reply_lies_below_it_in_its_millisecond_is_acknowledged_not_handled_again(
        make_node, redis, streams, caplog, pending, output):
    topic, group, out = streams.name("in"), streams.name("group"), streams.name("out")
    await redis.xgroup_create(topic, group, id="0", mkstream=True)
    numbers = {entry_id: n for n, entry_id in enumerate(pending, 1)}
    await add(redis, topic, *numbers.values(), ids=pending)
    await redis.xreadgroup(group, "gone", {topic: ">"})
    writing = redis.pipeline(transaction=False)
    for entry_id, names in output:
        reply = {"n": numbers[names], "message_id": names} if names else {"n": None}
        writing.xadd(out, {"data": json.dumps(reply)}, id=entry_id)
    await writing.execute()
    caplog.set_level(logging.WARNING, logger=LOGGER)
    node = make_node(cls=CountingNode, consumer_name="second")
    await make_node.run(node)

    async def settled():
        return (await redis.xpending(topic, group))["pending"] == 0

    await wait_until(settled)
    answered = {names for _, names in output if names}
    assert node.calls == {n: 1 for entry_id, n in numbers.items() if entry_id not in answered}
    assert lines(caplog, logging.WARNING, "[StreamHub] Acknowledging") == [
        f"[StreamHub] Acknowledging 1 recovered message(s) on '{topic}' whose replies are on '{out}' already: "
        "not handled again."]


async def test_a_claim_round_goes_once_through_the_pending_list(make_node, redis, streams):
    topic, group = streams.name("in"), streams.name("group")
    await redis.xgroup_create(topic, group, id="0", mkstream=True)
    await add(redis, topic, *range(25))
    await redis.xreadgroup(group, "gone", {topic: ">"})
    node = make_node(cls=CountingNode)
    async with node:
        sizes = []
        while node._recover_pending:
            batch = await node.read_messages(block=10)
            sizes.append(len(batch))
            # Nothing is acknowledged: a round that started over at the head would hand the same ten out again.
    assert sizes[:3] == [10, 10, 5] and sum(sizes) == 25


async def test_a_restart_over_more_pending_entries_than_any_scan_bound_handles_no_finished_one_again(
        redis_server, redis, user, make_node, streams, caplog):
    """A user that may not acknowledge: the pending list holds every request ever delivered, and a new process of the
    node goes once through all of it. Those a process before it answered (their replies lie far below the output's
    end) are not handled again, those it never answered are handled once, and a request that comes meanwhile is served
    while the round goes on."""
    topic, out = streams.name("in"), streams.name("out")
    total, unanswered = 20_500, {7, 9_000, 20_499}
    await answered_by_a_gone_process(redis, streams, total, unanswered)
    await add(redis, topic, "live")  # comes while no process of the node runs

    class Watching(CountingNode):
        async def process_message(self, message):
            if message.data.get("n") == "live":
                self.live_while_recovering = self._recover_pending
            return await super().process_message(message)

    name = await user("-xack")
    caplog.set_level(logging.INFO, logger=LOGGER)
    node = make_node(cls=Watching, redis_url=f"redis://{name}:pw@127.0.0.1:{redis_server['port']}/0",
                     consumer_name="restarted")
    node.read_error_report_interval = 60.0
    await make_node.run(node)
    await wait_until(lambda: "live" in node.calls and not node._recover_pending, "the round's end", timeout=60)
    await node.stop()
    assert node.calls == {**{n: 1 for n in sorted(unanswered)}, "live": 1}
    assert node.live_while_recovering is True
    replies = Counter(json.loads(f[b"data"])["message_id"] for _, f in await redis.xrange(out))
    assert set(replies.values()) == {1} and len(replies) == total + 1
    # Told in a few lines, whose counts add up.
    told = {start: lines(caplog, logging.WARNING, f"[StreamHub] {start}") for start in ("Acknowledging", "Recovered")}
    assert 1 <= len(told["Acknowledging"]) <= 3 and 1 <= len(told["Recovered"]) <= 3
    assert [sum(int(line.split()[2]) for line in told[start]) for start in told] == [total - len(unanswered),
                                                                                     len(unanswered)]
    assert len(lines(caplog, logging.ERROR, "Error acknowledging")) <= 3


async def test_a_request_a_killed_process_left_unanswered_comes_back_before_the_old_pending_entries(
        redis_server, redis, user, make_node, streams, tmp_path):
    """A user that may not acknowledge: every request ever delivered stays pending, its reply out. A process of the
    node is killed while it handles a request; the next process hands that request to its handler within a few claim
    pages, not once its round has gone through the thousands of entries before it, and hands no answered one over
    again."""
    topic, group, out = streams.name("in"), streams.name("group"), streams.name("out")
    # All answered but one amid them (a request whose handler publishes nothing: nothing tells it was handled).
    total, silent = 5_000, 2_500
    await answered_by_a_gone_process(redis, streams, total, {silent})

    # The killed process: it may not claim, so it takes only the new request, and is killed in its handler.
    claimless = await user("-xack", "-xautoclaim")
    log = tmp_path / "handled.log"
    child = ChildProcess([sys.executable, str(CHILD), f"redis://{claimless}:pw@127.0.0.1:{redis_server['port']}/0",
                          topic, out, group, str(log)])
    try:
        await child.ready()
        killed = (await redis.xadd(topic, {"data": json.dumps({"n": "killed", "hang": True})})).decode()
        await wait_until(lambda: log.exists() and killed in log.read_text().split(), "the request in its handler")
        child.proc.kill()
        child.proc.wait()
    finally:
        child.stop()

    class Ordering(CountingNode):
        claims, order = 0, []

        async def _reclaim_pending_entries(self, count):
            self.claims += 1
            return await super()._reclaim_pending_entries(count)

        async def process_message(self, message):
            self.order = [*self.order, (message.data.get("n"), self.claims)]
            return await super().process_message(message)

    node = make_node(cls=Ordering, redis_url=f"redis://{await user('-xack')}:pw@127.0.0.1:{redis_server['port']}/0",
                     consumer_name="next")
    await make_node.run(node)
    await wait_until(lambda: node.calls and not node._recover_pending, "the round's end", timeout=60)
    await node.stop()
    # The killed process's request first, within a few claims; the old unanswered one once the round reaches it.
    assert [n for n, _ in node.order] == ["killed", silent]
    assert node.order[0][1] <= 20 and node.claims > total // 10
    assert node.calls == {"killed": 1, silent: 1}
    replies = Counter(json.loads(f[b"data"])["message_id"] for _, f in await redis.xrange(out))
    assert set(replies.values()) == {1} and len(replies) == total + 1
