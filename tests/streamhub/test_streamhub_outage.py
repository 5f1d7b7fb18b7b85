"""A node riding out a Redis outage: a server the test stops and starts again on the same port (with and without
persistence), a stream it deletes, a group it destroys, a claim the server refuses."""

import asyncio
import json
import logging
import re
import uuid

import pytest

from shared_support import WriteRefusal, wait_until
from streamhub_support import EchoNode

LOGGER = "korva_core.networking.streamhub"


def lines(caplog, level=None, start=""):
    return [r.getMessage() for r in caplog.records
            if r.name == LOGGER and (level is None or r.levelno == level) and r.getMessage().startswith(start)]


class Node(EchoNode):
    """An echo node that counts its handler calls per payload."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.calls = {}

    async def process_message(self, message):
        n = message.data.get("n")
        self.calls[n] = self.calls.get(n, 0) + 1
        gate = message.data.get("gate")
        if gate:
            await GATES[gate].wait()
        return await super().process_message(message)


GATES: dict[str, asyncio.Event] = {}


@pytest.fixture
async def running(streams):
    """running(url) -> a started Node on this test's streams; stopped at the end."""
    started = []

    async def run(url, **kwargs):
        node = Node(redis_url=url, input_topic=streams.name("in"), output_topic=streams.name("out"),
                    consumer_group=streams.name("group"), consumer_name="node", **kwargs)
        task = asyncio.create_task(node.start())
        started.append((node, task))
        await wait_until(lambda: node._is_running or task.done())
        return node

    yield run
    for node, task in started:
        await node.stop()
        await asyncio.wait({task}, timeout=10)
        assert task.done()


async def served(client, streams, n):
    """Sends {"n": n} and waits for its echo (a bounded wait: a node that does not serve fails here). The client
    is one made after the server's last start."""
    await client.xadd(streams.name("in"), {"data": json.dumps({"n": n})})

    async def echoed():
        return any(json.loads(f[b"data"]).get("n") == n for _, f in await client.xrange(streams.name("out")))

    await wait_until(echoed, timeout=5)


async def test_failed_reads_wait_between_tries_and_a_repeated_failure_is_summarised(
        own_redis, running, client_for, streams, caplog):
    server = own_redis(persistence=True)
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    node = await running(server.url)
    node.read_error_report_interval = 0.5
    server.stop()
    caplog.clear()
    await asyncio.sleep(2.0)
    reads = len(lines(caplog, logging.DEBUG, "[StreamHub] Reading messages from"))
    errors = lines(caplog, logging.ERROR)
    server.start()
    await served(client_for(server.url), streams, 1)

    # Pauses doubling from 50 ms up to a second: about seven reads in two seconds, where a loop without them
    # made hundreds.
    assert 2 <= reads <= 12
    assert all(e.startswith("Error reading messages: ") for e in errors)
    # Each new failure is logged at once with its text (the closed connection, then the refused ones); the
    # repeats are counted in a summary line at most every read_error_report_interval.
    summaries = [e for e in errors if "more failed read(s) in" in e]
    assert summaries and len(errors) - len(summaries) <= 3 and len(errors) <= 8
    recovered = lines(caplog, logging.INFO, "[StreamHub] Reading messages from")
    assert len(recovered) == 1 and re.fullmatch(
        rf"\[StreamHub\] Reading messages from '{re.escape(streams.name('in'))}' again after \d+ failed read\(s\)",
        recovered[0])


@pytest.mark.parametrize("loss", ["restart without persistence", "stream deleted", "group destroyed"])
async def test_a_node_whose_group_is_gone_creates_it_again_and_serves(
        loss, own_redis, running, client_for, streams, caplog):
    server = own_redis(persistence=False)
    client = client_for(server.url)
    node = await running(server.url)
    await served(client, streams, 1)
    caplog.set_level(logging.WARNING, logger=LOGGER)
    if loss == "restart without persistence":
        server.stop()
        server.start()
        client = client_for(server.url)
    elif loss == "stream deleted":
        await client.delete(streams.name("in"))
    else:
        await client.xgroup_destroy(streams.name("in"), streams.name("group"))

    await served(client, streams, 2)
    assert lines(caplog, logging.WARNING, "Consumer group") == [
        f"Consumer group '{streams.name('group')}' is gone from '{streams.name('in')}': creating it again"]
    # The group starts again after the last entry the node read: what it handled is not handed out again.
    assert node.calls == {1: 1, 2: 1}

    async def settled():  # the batch is acknowledged after its reply is published
        return (await client.xpending(streams.name("in"), streams.name("group")))["pending"] == 0

    await wait_until(settled)


async def test_a_claim_the_server_refuses_ends_recovery_with_one_warning(
        redis_server, redis, running, streams, caplog):
    # A user whose claims the server refuses (an ACL without XAUTOCLAIM); its reads work.
    user = f"korva-{uuid.uuid4().hex[:8]}"
    await redis.execute_command("ACL", "SETUSER", user, "on", ">pw", "~*", "&*", "+@all", "-xautoclaim")
    topic, group = streams.name("in"), streams.name("group")
    caplog.set_level(logging.INFO, logger=LOGGER)
    try:
        # Two entries delivered to a consumer that stopped before acknowledging them.
        await redis.xgroup_create(topic, group, id="0", mkstream=True)
        for n in (1, 2):
            await redis.xadd(topic, {"data": json.dumps({"n": n})})
        await redis.xreadgroup(group, "gone", {topic: ">"})

        node = await running(f"redis://{user}:pw@127.0.0.1:{redis_server['port']}/0")
        for n in (3, 4):
            await redis.xadd(topic, {"data": json.dumps({"n": n})})
            await wait_until(lambda: n in node.calls)  # the read after the refused claim serves new entries
        assert node._recover_pending is False and node.calls == {3: 1, 4: 1}
        refused = lines(caplog, logging.WARNING, "[StreamHub] Claiming pending entries")
        assert len(refused) == 1 and refused[0].startswith(f"[StreamHub] Claiming pending entries on '{topic}' "
                                                           "failed: ") and "not recovered" in refused[0]

        # The entries nobody could claim stay with the consumer they were delivered to, once the node has
        # acknowledged its own (after publishing each reply, so a moment after its handler ran).
        async def only_the_unclaimed_are_pending():
            return (await redis.xpending(topic, group))["consumers"] == [{"name": b"gone", "pending": 2}]

        await wait_until(only_the_unclaimed_are_pending)
    finally:
        await redis.execute_command("ACL", "DELUSER", user)


async def test_a_claim_lost_with_the_connection_is_tried_again(own_redis, running, client_for, streams, caplog):
    server = own_redis(persistence=True)
    client = client_for(server.url)
    topic, group = streams.name("in"), streams.name("group")
    await client.xgroup_create(topic, group, id="0", mkstream=True)
    await client.xadd(topic, {"data": json.dumps({"n": 1})})
    await client.xreadgroup(group, "gone", {topic: ">"})
    caplog.set_level(logging.WARNING, logger=LOGGER)
    server.stop()
    node = Node(redis_url=server.url, input_topic=topic, output_topic=streams.name("out"), consumer_group=group,
                consumer_name="node")
    node.redis_client = client_for(server.url)
    node._recover_pending = True
    assert await node._reclaim_pending_entries(10) == []
    assert node._recover_pending is True and not lines(caplog, logging.WARNING)
    server.start()
    claimed = await node._reclaim_pending_entries(10)
    assert [json.loads(fields[b"data"]) for _, fields in claimed[0][1]] == [{"n": 1}]


async def test_a_reply_that_could_not_be_published_is_published_after_the_restart(
        own_redis, running, client_for, streams, caplog):
    server = own_redis(persistence=True)
    node = await running(server.url)
    client = client_for(server.url)
    await served(client, streams, 1)
    GATES["a"] = asyncio.Event()
    caplog.set_level(logging.INFO, logger=LOGGER)
    await client.xadd(streams.name("in"), {"data": json.dumps({"n": 2, "gate": "a"}), "correlation_id": "c-2"})
    await wait_until(lambda: 2 in node.calls)
    server.stop()  # the handler is running: its reply meets a closed connection
    GATES["a"].set()
    await wait_until(lambda: lines(caplog, logging.ERROR, "Error publishing message"))
    await asyncio.sleep(0.3)
    server.start()
    client = client_for(server.url)

    async def replied():
        return len(await client.xrange(streams.name("out"))) == 2

    await wait_until(replied)
    _, fields = (await client.xrange(streams.name("out")))[-1]
    assert json.loads(fields[b"data"]) == {"n": 2, "gate": "a"} and fields[b"correlation_id"] == b"c-2"
    assert node.calls == {1: 1, 2: 1}  # answered with the kept reply, not handled again
    assert node._unpublished_replies == {}

    async def settled():
        return (await client.xpending(streams.name("in"), streams.name("group")))["pending"] == 0

    await wait_until(settled)
    assert any("Publishing the reply of message" in m for m in lines(caplog, logging.INFO))


async def test_a_kept_reply_is_published_when_its_group_comes_back_without_its_entries(
        own_redis, running, client_for, streams, caplog):
    server = own_redis(persistence=False)
    node = await running(server.url)
    client = client_for(server.url)
    await served(client, streams, 1)
    GATES["b"] = asyncio.Event()
    await client.xadd(streams.name("in"), {"data": json.dumps({"n": 2, "gate": "b"}), "correlation_id": "c-2"})
    await wait_until(lambda: 2 in node.calls)
    server.stop()  # its reply meets a closed connection; the server comes back empty
    GATES["b"].set()
    await wait_until(lambda: node._unpublished_replies)
    server.start()
    client = client_for(server.url)

    async def replied():
        return await client.xrange(streams.name("out"))

    _, fields = (await wait_until(replied))[0]
    assert json.loads(fields[b"data"]) == {"n": 2, "gate": "b"} and fields[b"correlation_id"] == b"c-2"
    await served(client, streams, 3)
    assert node.calls == {1: 1, 2: 1, 3: 1} and node._unpublished_replies == {}


class AckLostNode(Node):
    """A node whose server stops right after a reply was published, so the batch's acknowledgement meets a closed
    connection."""

    server = None
    stopped = False

    async def publish_message(self, data, correlation_id=None, unique_id=None):
        entry_id = await super().publish_message(data, correlation_id, unique_id)
        if data.get("stop_after_publish") and not self.stopped:
            self.stopped = True
            self.server.stop()
        return entry_id


async def test_a_message_whose_acknowledgement_failed_is_not_handled_again(
        own_redis, client_for, streams, caplog):
    server = own_redis(persistence=True)
    node = AckLostNode(redis_url=server.url, input_topic=streams.name("in"), output_topic=streams.name("out"),
                       consumer_group=streams.name("group"), consumer_name="node")
    node.server = server
    task = asyncio.create_task(node.start())
    try:
        await wait_until(lambda: node._is_running or task.done())
        client = client_for(server.url)
        await served(client, streams, 1)
        caplog.set_level(logging.INFO, logger=LOGGER)
        await client.xadd(streams.name("in"), {"data": json.dumps({"n": 2, "stop_after_publish": True})})
        await wait_until(lambda: lines(caplog, logging.ERROR, "Error acknowledging"))
        await asyncio.sleep(0.3)
        server.start()
        client = client_for(server.url)

        async def settled():
            return (await client.xpending(streams.name("in"), streams.name("group")))["pending"] == 0

        await wait_until(settled)
        await served(client, streams, 3)
        # Its reply went out before the outage; the entry that came back is acknowledged, not handled again.
        assert node.calls == {1: 1, 2: 1, 3: 1}
        assert [json.loads(f[b"data"]).get("n") for _, f in await client.xrange(streams.name("out"))] == [1, 2, 3]
        assert node._unacknowledged == {}
        assert any("Acknowledging message" in m for m in lines(caplog, logging.INFO))
    finally:
        await node.stop()
        await asyncio.wait({task}, timeout=10)


async def test_a_blocking_read_the_server_cuts_is_read_again_without_an_error(
        own_redis, running, client_for, streams, caplog):
    # A server cuts a blocking XREADGROUP with an error reply (UNBLOCKED) as it turns replica, or when an
    # administrator unblocks the client (CLIENT UNBLOCK ... ERROR, here). Nothing was read: the node reads again.
    server = own_redis()
    admin = client_for(server.url)
    await running(server.url)
    caplog.set_level(logging.INFO, logger=LOGGER)

    async def blocked_node():
        return [c["id"] for c in await admin.client_list() if c["cmd"] == "xreadgroup" and "b" in c["flags"]]

    [reader] = await wait_until(blocked_node, "the node's blocking read")
    assert await admin.execute_command("CLIENT", "UNBLOCK", reader, "ERROR") == 1
    await served(admin, streams, 1)
    assert lines(caplog) == []


def refusal_lines(caplog):
    """The lines that tell of refused writes: (started, summaries, ended)."""
    return (lines(caplog, logging.ERROR, "[StreamHub] Redis refuses this node's writes: "),
            lines(caplog, logging.ERROR, "[StreamHub] Redis still refuses this node's writes: "),
            lines(caplog, logging.INFO, "[StreamHub] Redis takes this node's writes again after "))


def assert_told_once(caplog, said):
    """The refusal was told in one line as it began, summaries while it lasted and one line as it ended, and
    nothing else at warning or above."""
    started, summaries, ended = refusal_lines(caplog)
    assert len(started) == 1 and said in started[0] and "is answered once Redis takes writes again" in started[0]
    assert summaries and all(said in line and "more refused command(s) in" in line for line in summaries)
    assert len(ended) == 1, ended
    assert lines(caplog, logging.WARNING) + lines(caplog, logging.ERROR) == started + summaries


@pytest.mark.parametrize("refusal", WriteRefusal.KINDS)
async def test_a_reply_the_server_refuses_is_published_once_the_server_takes_replies_again(
        refusal, own_redis, running, client_for, streams, caplog):
    server = own_redis(extra_args=WriteRefusal.server_args(refusal))
    admin = client_for(server.url)
    await admin.execute_command("ACL", "SETUSER", "relay", "on", ">pw", "~*", "&*", "+@all")
    refusing = WriteRefusal(refusal, server, admin)
    node = await running(f"redis://relay:pw@127.0.0.1:{server.port}/0")
    node.read_error_report_interval = 0.5  # summaries within the test's refusal
    topic, out = streams.name("in"), streams.name("out")
    caplog.set_level(logging.INFO, logger=LOGGER)
    GATES["r"] = asyncio.Event()
    await admin.xadd(topic, {"data": json.dumps({"n": 1, "gate": "r"}), "correlation_id": "c-1"})
    await wait_until(lambda: 1 in node.calls)
    for n in range(2, 6):  # behind the request in hand
        await admin.xadd(topic, {"data": json.dumps({"n": n})})
    await refusing.begin()
    refused_before = await refusing.refused_commands()
    GATES["r"].set()  # the reply of 1 is refused
    # The node asks again and again (its kept reply, or the claim and the read that would hand the request back),
    # refused each time: the request is not handled again, nor are the others meanwhile; the log tells a summary.
    await wait_until(lambda: refusal_lines(caplog)[1], "a summary")

    async def refused_again():
        return await refusing.refused_commands() >= refused_before + 3

    await wait_until(refused_again, "refused tries")
    assert node.calls == {1: 1} and await admin.xlen(out) == 0
    assert (await admin.xpending(topic, streams.name("group")))["pending"] == 1
    assert not refusal_lines(caplog)[2]
    await refusing.end()

    async def settled():
        return await admin.xlen(out) >= 5 and (await admin.xpending(topic, streams.name("group")))["pending"] == 0

    await wait_until(settled, "every request answered and acknowledged")
    assert node.calls == {n: 1 for n in range(1, 6)}
    replies = [(json.loads(f[b"data"])["n"], f.get(b"correlation_id")) for _, f in await admin.xrange(out)]
    assert sorted(replies, key=lambda r: r[0]) == [(1, b"c-1")] + [(n, None) for n in range(2, 6)]
    assert node._unpublished_replies == {}
    assert_told_once(caplog, refusing.said)


class RefusingAfterPublishNode(Node):
    """A node whose server begins to refuse writes right after a reply was published, so the batch's
    acknowledgement is refused."""

    refusing = None

    async def publish_message(self, data, correlation_id=None, unique_id=None):
        entry_id = await super().publish_message(data, correlation_id, unique_id)
        if data.get("refuse_after_publish"):
            await self.refusing.begin()
        return entry_id


@pytest.mark.parametrize("refusal", ["failed save", "replica"])
async def test_a_message_whose_acknowledgement_the_server_refused_for_now_is_acknowledged_later_not_handled_again(
        refusal, own_redis, client_for, streams, caplog):
    server = own_redis(extra_args=WriteRefusal.server_args(refusal))
    admin = client_for(server.url)
    topic, group, out = streams.name("in"), streams.name("group"), streams.name("out")
    node = RefusingAfterPublishNode(redis_url=server.url, input_topic=topic, output_topic=out, consumer_group=group,
                                    consumer_name="node")
    node.read_error_report_interval = 0.5
    node.refusing = WriteRefusal(refusal, server, admin)
    task = asyncio.create_task(node.start())
    try:
        await wait_until(lambda: node._is_running or task.done())
        await served(admin, streams, 1)
        caplog.set_level(logging.INFO, logger=LOGGER)
        await admin.xadd(topic, {"data": json.dumps({"n": 2, "refuse_after_publish": True})})
        await wait_until(lambda: refusal_lines(caplog)[1], "a summary")
        assert (await admin.xpending(topic, group))["pending"] == 1
        await node.refusing.end()

        async def settled():
            return (await admin.xpending(topic, group))["pending"] == 0

        await wait_until(settled)
        await served(admin, streams, 3)
        # Its reply went out before the refusal; the entry that came back is acknowledged, not handled again.
        assert node.calls == {1: 1, 2: 1, 3: 1}
        assert [json.loads(f[b"data"]).get("n") for _, f in await admin.xrange(out)] == [1, 2, 3]
        assert node._unacknowledged == {}
        assert_told_once(caplog, node.refusing.said)
    finally:
        await node.stop()
        await asyncio.wait({task}, timeout=10)
