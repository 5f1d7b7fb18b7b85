"""One processor of a unique id after another: every entry of the id is answered once, by exactly one of them, however
its messages fall around a processor's idle stop, and through short Redis restarts. Host code drives the processors
(PerIdNode: each message to _detect_new_unique_id, each id it reports to _create_processor_for_unique_id)."""

import asyncio
import contextlib
import json
import logging
import random
import signal
import sys
import threading
from collections import Counter
from pathlib import Path

import pytest

from shared_support import AnswerLosingProxy, WriteRefusal, wait_until
from streamhub_support import PerIdNode

LOGGER = "korva_core.networking.streamhub"


class HoldingNode(PerIdNode):
    """Its processors' handler blocks on an entry {"hang": true} until `release` is set."""

    def __init__(self, *args, release, **kwargs):
        super().__init__(*args, **kwargs)
        self.release = release
        self.hanging = threading.Event()

    async def _process_message_in_thread(self, event_msg, processor):
        if event_msg.data.get("hang"):
            self.hanging.set()
            self.release.wait()
        return await super()._process_message_in_thread(event_msg, processor)


@pytest.fixture
def release():
    event = threading.Event()
    yield event
    event.set()


async def send(redis, topic, unique_id, payload):
    return (await redis.xadd(topic, {"data": json.dumps(payload), "timestamp": "0",
                                     "unique_id": unique_id})).decode()


async def send_spaced(redis, topic, unique_id, count, gaps, rng, sent):
    """Sends `count` entries of the id, each followed by a pause drawn from `gaps`; their ids go to `sent`."""
    for n in range(count):
        sent.append(await send(redis, topic, unique_id, {"n": n}))
        await asyncio.sleep(rng.uniform(*gaps))


async def answers(redis, out):
    """entry id -> how many processor answers the output stream holds for it."""
    return Counter(json.loads(fields[b"data"])["message_id"] for _, fields in await redis.xrange(out))


async def all_answered(redis, out, sent):
    got = await answers(redis, out)
    return all(got.get(entry_id) for entry_id in sent)


async def per_id_groups(redis, topic, node_group):
    """(name, pending) of every group on the stream but the node's own."""
    return [(g["name"].decode(), g["pending"]) for g in await redis.xinfo_groups(topic)
            if g["name"].decode() != node_group]


async def no_per_id_group(redis, topic, node_group):
    return await per_id_groups(redis, topic, node_group) == []


async def entries_of_ids(redis, topic):
    """Ids of the input stream's entries that have a unique id: every one of them is to be answered."""
    return [entry_id.decode() for entry_id, fields in await redis.xrange(topic) if b"unique_id" in fields]


def lines(caplog, level, start=""):
    return [r.getMessage() for r in caplog.records
            if r.name == LOGGER and r.levelno == level and r.getMessage().startswith(start)]


@contextlib.asynccontextmanager
async def serving(node):
    """Runs the node's loop while the block runs; stops it (and waits for its loop) on the way out."""
    task = asyncio.create_task(node.start())
    try:
        await wait_until(lambda: node._is_running)
        yield
    finally:
        await node.stop()
        await asyncio.wait_for(task, 10)


async def test_an_entry_that_comes_while_an_idle_processor_ends_is_answered_by_it_going_on(
        make_node, redis, streams, release):
    topic, out = streams.name("in"), streams.name("out")
    node = make_node(cls=HoldingNode, release=release, processor_idle_timeout=1)
    await make_node.run(node)
    first = await send(redis, topic, "w", {"n": 0})
    await wait_until(lambda: node.answered.get(first) == 1, "the first answer")
    processor = node.processors["w"]
    # Its handler holds the next entry while the idle clean-up, which counts from the first answer, stops it.
    held = await send(redis, topic, "w", {"n": 1, "hang": True})
    assert await asyncio.to_thread(node.hanging.wait, 5)
    await wait_until(lambda: not processor.is_running, "the idle clean-up stopping it", timeout=5)
    # Reported for nobody: its id is still its processor's, whose loop ends once the handler returns.
    late = await send(redis, topic, "w", {"n": 2})
    await wait_until(lambda: late in [m.message_id for m in node.handled], "the node reading it")
    release.set()

    await wait_until(lambda: all_answered(redis, out, [first, held, late]), "every entry answered", timeout=10)
    # Answered by that processor, which went on; then idle, it goes with its group.
    assert json.loads((await redis.xrange(out))[-1][1][b"data"])["processor"] == processor.consumer_name
    await wait_until(lambda: not node.processors, "the idle clean-up", timeout=10)
    await wait_until(lambda: no_per_id_group(redis, topic, node.consumer_group), "the group removed")
    assert await answers(redis, out) == {first: 1, held: 1, late: 1}


async def test_an_entry_its_processor_answered_before_the_node_reported_its_id_is_not_answered_again(
        make_node, redis, streams):
    topic, out = streams.name("in"), streams.name("out")
    node = make_node(cls=PerIdNode, processor_idle_timeout=1)
    node.go_on = asyncio.Event()
    await make_node.run(node)
    first = await send(redis, topic, "w", {"n": 0})
    await wait_until(lambda: node.answered.get(first) == 1, "the first answer")
    # The processor answers the next entry while the node's own loop holds it, and is cleaned up when idle.
    second = await send(redis, topic, "w", {"n": 1, "hold": True})
    await wait_until(lambda: node.answered.get(second) == 1, "the processor's answer")
    await wait_until(lambda: not node.processors, "the idle clean-up", timeout=10)
    assert await per_id_groups(redis, topic, node.consumer_group) == []

    # Then the node reports the id for that entry: the new processor starts after it, and goes when idle.
    node.go_on.set()
    await wait_until(lambda: "w" in node.processors, "a new processor")
    successor = node.processors["w"]
    await wait_until(lambda: "w" not in node.processors, "the new one cleaned up", timeout=10)
    assert successor.message_count == 0
    third = await send(redis, topic, "w", {"n": 2})
    await wait_until(lambda: all_answered(redis, out, [third]), "the next answer")
    assert await answers(redis, out) == {first: 1, second: 1, third: 1}


async def send_at_once(redis, topic, payloads):
    """Writes entries of "w" in one transaction: a read sees all of them or none."""
    pipe = redis.pipeline(transaction=True)
    for payload in payloads:
        pipe.xadd(topic, {"data": json.dumps(payload), "timestamp": "0", "unique_id": "w"})
    return [entry_id.decode() for entry_id in await pipe.execute()]


async def test_a_processor_behind_answers_its_entries_once_in_order_reading_the_backlog_at_once(
        make_node, redis, streams, release, monkeypatch, caplog):
    from korva_core.networking import redis_util

    topic, out = streams.name("in"), streams.name("out")
    node = make_node(cls=HoldingNode, release=release)
    await make_node.run(node)
    reads, acks = [], []  # entries each read of the processor's gave; (group, ids) of each XACK it sent
    original = redis_util.async_client_from_url

    def factory(url):
        client = original(url)
        xreadgroup, xack = client.xreadgroup, client.xack

        async def read(*args, **kwargs):
            reply = await xreadgroup(*args, **kwargs)
            reads.append(sum(len(entries) for _, entries in reply))
            return reply

        async def ack(stream, group, *ids):
            acks.append((group, len(ids)))
            return await xack(stream, group, *ids)

        client.xreadgroup, client.xack = read, ack
        return client

    monkeypatch.setattr(redis_util, "async_client_from_url", factory)  # the processors' clients only
    caplog.set_level(logging.ERROR, logger=LOGGER)
    held = await send(redis, topic, "w", {"n": 0, "hang": True})
    assert await asyncio.to_thread(node.hanging.wait, 5)
    # While its handler holds the first entry: entries without a routing id (one not JSON) among its own.
    own = [held]
    for n in range(1, 11):
        for k in range(5):
            await redis.xadd(topic, {"data": json.dumps({"k": k}), "timestamp": "0"})
        if n == 5:
            await redis.xadd(topic, {"data": "not json", "timestamp": "0"})
        own.append(await send(redis, topic, "w", {"n": n}))
    release.set()

    await wait_until(lambda: node.processors["w"].message_count == len(own), "its entries answered")
    replies = [json.loads(fields[b"data"]) for _, fields in await redis.xrange(out)]
    assert [r["message_id"] for r in replies] == own
    assert node.answered == {entry_id: 1 for entry_id in own}
    group = f"{node.consumer_group}-w"
    assert (await redis.xpending(topic, group))["pending"] == 0
    assert len(lines(caplog, logging.ERROR, "Error processing message in processor w: ")) == 1
    # The backlog came in one read, and the others' entries were acknowledged in one go.
    assert [n for n in reads if n] == [1, len(own) - 1 + 51]
    acks = [n for name, n in acks if name == group]  # not the node's group's, of the entry the id came with
    assert len(acks) <= len(own) + 2 and sum(acks) == len(own) + 51


@pytest.mark.parametrize("stop", ["idle", "on demand"])
async def test_entries_a_stop_leaves_in_a_read_are_answered_once(make_node, redis, streams, release, stop):
    # Its read took three of its entries at once; it is stopped while its handler holds the first.
    topic, out = streams.name("in"), streams.name("out")
    node = make_node(cls=HoldingNode, release=release, processor_idle_timeout=1 if stop == "idle" else 300)
    await make_node.run(node)
    first = await send(redis, topic, "w", {"n": 0})
    await wait_until(lambda: node.answered.get(first) == 1, "the first answer")
    processor = node.processors["w"]
    held = await send_at_once(redis, topic, [{"n": 1, "hang": True}, {"n": 2}, {"n": 3}])
    assert await asyncio.to_thread(node.hanging.wait, 5)
    if stop == "idle":
        await wait_until(lambda: not processor.is_running, "the idle clean-up stopping it", timeout=5)
    else:
        stopping = asyncio.create_task(asyncio.to_thread(node._stop_processor, "w"))
        await wait_until(lambda: not processor.is_running, "the stop asking it to end")
    release.set()
    sent = [first, *held]
    if stop == "on demand":
        # What it left is the next processor's of its id, which its next message makes.
        await stopping
        sent.append(await send(redis, topic, "w", {"n": 4}))
    await wait_until(lambda: all_answered(redis, out, sent), "every entry answered", timeout=10)
    if stop == "idle":  # it went on and answered them itself
        assert {json.loads(f[b"data"])["processor"] for _, f in await redis.xrange(out)} == {processor.consumer_name}
    await node.stop()
    assert await answers(redis, out) == {entry_id: 1 for entry_id in sent}
    assert await per_id_groups(redis, topic, node.consumer_group) == []


@pytest.mark.parametrize("seed", [1, 2, 3])
async def test_ids_that_come_back_around_the_idle_time_out_are_answered_once_each(make_node, redis, streams, seed):
    # Many ids at once, each entry after a gap around the idle time-out (1 s; the sweep runs every second), so that
    # processors end, go on and follow each other while entries of their ids come in.
    topic, out = streams.name("in"), streams.name("out")
    node = make_node(cls=PerIdNode, processor_idle_timeout=1)
    await make_node.run(node)
    rng = random.Random(seed)
    sent = []
    await asyncio.gather(*(send_spaced(redis, topic, f"u{i}", 4, (0.6, 1.8), rng, sent) for i in range(40)))
    await wait_until(lambda: all_answered(redis, out, sent), "every entry answered", timeout=20)
    await node.stop()
    assert await answers(redis, out) == {entry_id: 1 for entry_id in sent}
    assert all(count == 1 for count in node.answered.values())
    assert await per_id_groups(redis, topic, node.consumer_group) == []
    assert node.processors == {}


async def test_short_restarts_during_processor_traffic_lose_no_entry_and_are_told_in_a_few_lines(
        own_redis, client_for, streams, caplog):
    # appendonly with fsync always: a restart keeps every entry, group and pending entry; what a processor had
    # in hand (read, handled or published, its answer lost with the connection) comes back to it.
    server = own_redis(persistence=True, extra_args=["--appendfsync", "always"])
    topic, out, group = streams.name("in"), streams.name("out"), streams.name("group")
    node = PerIdNode(redis_url=server.url, input_topic=topic, output_topic=out, consumer_group=group,
                     processor_idle_timeout=2)
    caplog.set_level(logging.INFO, logger=LOGGER)
    task = asyncio.create_task(node.start())
    await wait_until(lambda: node._is_running)
    sending = True

    async def sender(unique_id):
        client = client_for(server.url)
        n = 0
        while sending:
            n += 1
            try:
                await send(client, topic, unique_id, {"n": n})
            except Exception:  # the server is restarting (what it wrote is on the stream)
                pass
            await asyncio.sleep(0.15)

    senders = [asyncio.create_task(sender(f"u{i}")) for i in range(10)]
    try:
        for killed in (False, True):  # a clean shutdown, then one that answers nothing more (SIGKILL)
            await asyncio.sleep(1.5)
            if killed:
                server.proc.kill()
                server.proc.wait()
                server.proc = None
            else:
                server.stop()
            await asyncio.sleep(1.0)
            server.start()
        await asyncio.sleep(1.0)
    finally:
        sending = False
        await asyncio.gather(*senders)
    client = client_for(server.url)
    sent = await entries_of_ids(client, topic)
    await wait_until(lambda: all_answered(client, out, sent), "every entry answered", timeout=20)
    await node.stop()
    await asyncio.wait_for(task, 10)

    assert await answers(client, out) == {entry_id: 1 for entry_id in sent}
    assert await per_id_groups(client, topic, group) == []
    # Ten processors' failures are one run per restart (or one for both, when a processor is still in its pause
    # after the first as the second begins): each text once, and the line that ends it.
    failures = lines(caplog, logging.ERROR, "Error in processor ")
    assert all(" main loop: " in line for line in failures)
    assert len(failures) <= 2 * 5, failures
    again = lines(caplog, logging.INFO, "Processors reading ")
    assert len(again) in (1, 2) and all(line.startswith(f"Processors reading '{topic}' again after ")
                                        for line in again), again
    assert lines(caplog, logging.ERROR, "Error processing message") == []


@pytest.fixture
def proxy(redis_server):
    made = AnswerLosingProxy(redis_server["port"]).start()
    yield made
    made.close()


async def test_a_reply_whose_answer_was_lost_is_not_published_again(proxy, redis, streams, caplog):
    # The processor's publish reaches the server and its connection drops before the answer: it cannot tell
    # whether the reply is out, keeps it and the entry pending, and finds the reply on the output when it takes
    # the entry back.
    topic, out, group = streams.name("in"), streams.name("out"), streams.name("group")
    proxy.lose_answer(out, nth=1)
    node = PerIdNode(redis_url=proxy.url, input_topic=topic, output_topic=out, consumer_group=group)
    caplog.set_level(logging.WARNING, logger=LOGGER)
    async with serving(node):
        first = await send(redis, topic, "w", {"n": 1})
        await wait_until(lambda: proxy.lost == 1, "the lost answer")
        second = await send(redis, topic, "w", {"n": 2})
        await wait_until(lambda: all_answered(redis, out, [first, second]), "both answered")

        async def settled():
            return dict(await per_id_groups(redis, topic, group)) == {f"{group}-w": 0}

        await wait_until(settled, "nothing pending")
    assert await answers(redis, out) == {first: 1, second: 1}
    assert node.answered == {first: 1, second: 1}
    assert (f"[StreamHub] Acknowledging 1 recovered message(s) on '{topic}' whose replies are on '{out}' already: "
            "not handled again.") in lines(caplog, logging.WARNING)


async def test_a_processor_made_while_the_server_is_away_serves_once_it_is_back(own_redis, client_for, streams, caplog):
    server = own_redis(persistence=True, extra_args=["--appendfsync", "always"])
    topic, out, group = streams.name("in"), streams.name("out"), streams.name("group")
    node = PerIdNode(redis_url=server.url, input_topic=topic, output_topic=out, consumer_group=group)
    caplog.set_level(logging.INFO, logger=LOGGER)
    async with serving(node):
        first = await send(client_for(server.url), topic, "a", {"n": 1})
        await wait_until(lambda: node.answered.get(first) == 1, "the first answer")
        server.stop()
        # Made while the server is away (host code may make one at any time): it waits for the server.
        assert await node._create_processor_for_unique_id("b") is True
        await wait_until(lambda: lines(caplog, logging.ERROR, "Error in processor b main loop: "), "its failure")
        server.start()
        second = await send(client_for(server.url), topic, "b", {"n": 2})
        await wait_until(lambda: node.answered.get(second) == 1, "its answer", timeout=10)
        assert node.processors["b"].thread.is_alive()
    assert lines(caplog, logging.ERROR, "Error in processor b: ") == []


@pytest.mark.parametrize("refusal", ["failed save", "replica", "out of memory"])
async def test_processors_wait_out_a_server_that_refuses_writes_and_answer_each_entry_once(
        refusal, own_redis, client_for, streams, caplog, release):
    server = own_redis(extra_args=WriteRefusal.server_args(refusal))
    admin = client_for(server.url)
    refusing = WriteRefusal(refusal, server, admin)
    topic, out, group = streams.name("in"), streams.name("out"), streams.name("group")
    node = HoldingNode(redis_url=server.url, input_topic=topic, output_topic=out, consumer_group=group,
                       release=release)
    node.read_error_report_interval = 0.5  # summaries within the test's refusal
    caplog.set_level(logging.INFO, logger=LOGGER)
    async with serving(node):
        sent = [await send(admin, topic, f"u{i}", {"n": i}) for i in range(5)]
        await wait_until(lambda: all_answered(admin, out, sent), "the first answers")
        # u0's processor holds an entry when the refusal begins; the others have entries behind theirs.
        sent.append(await send(admin, topic, "u0", {"hang": True}))
        await asyncio.to_thread(node.hanging.wait, 10)
        sent += [await send(admin, topic, f"u{i}", {"n": 10 + i}) for i in range(5)]
        await refusing.begin()
        refused_before = await refusing.refused_commands()
        release.set()  # its reply is refused

        async def refused_a_while():
            return await refusing.refused_commands() >= refused_before + 3

        await wait_until(refused_a_while, "refused tries")
        await asyncio.sleep(1.5)  # a few summaries' worth
        await refusing.end()
        await wait_until(lambda: all_answered(admin, out, sent), "every entry answered", timeout=20)
    assert await answers(admin, out) == {entry_id: 1 for entry_id in sent}
    assert await per_id_groups(admin, topic, group) == []
    # The processors' refusals are one run: each text once, summaries, and the line that ends it.
    failures = lines(caplog, logging.ERROR, "Error in processor ")
    # (A server turning replica may drop a connection as well: closed, or reset.)
    refused = [line for line in failures if refusing.said in line]
    assert refused and all("are answered once it takes them again" in line for line in refused), failures
    assert all(line in refused or "Connection" in line for line in failures), failures
    assert len(failures) <= 12, failures
    assert lines(caplog, logging.ERROR, "Error processing message") == []
    assert lines(caplog, logging.WARNING, "Claiming pending entries") == []


@pytest.mark.parametrize("refusal", ["failed save", "replica", "out of memory"])
async def test_a_processor_made_while_the_server_refuses_writes_serves_once_it_takes_them(
        refusal, own_redis, client_for, streams, caplog):
    server = own_redis(extra_args=WriteRefusal.server_args(refusal))
    admin = client_for(server.url)
    refusing = WriteRefusal(refusal, server, admin)
    topic, out, group = streams.name("in"), streams.name("out"), streams.name("group")
    node = PerIdNode(redis_url=server.url, input_topic=topic, output_topic=out, consumer_group=group)
    caplog.set_level(logging.INFO, logger=LOGGER)
    async with serving(node):
        await refusing.begin()
        # Made while the server refuses its PING (MISCONF) or its group (READONLY, maxmemory): it waits for it.
        assert await node._create_processor_for_unique_id("late") is True
        await wait_until(lambda: lines(caplog, logging.ERROR, "Error in processor late main loop: "), "its failure")
        await refusing.end()
        entry = await send(admin, topic, "late", {"n": 1})
        await wait_until(lambda: node.answered.get(entry) == 1, "its answer", timeout=10)
        assert node.processors["late"].thread.is_alive()
    assert lines(caplog, logging.ERROR, "Error in processor late: ") == []


@contextlib.asynccontextmanager
async def node_process(redis_url, topic, out, group, consumer):
    """A per-id node in a process of its own, serving once the block starts; killed on the way out if still there."""
    script = Path(__file__).with_name("per_id_node_process.py")
    process = await asyncio.create_subprocess_exec(sys.executable, str(script), redis_url, topic, out, group,
                                                   consumer, stdout=asyncio.subprocess.PIPE)
    try:
        assert (await asyncio.wait_for(process.stdout.readline(), 30)).strip() == b"serving"
        yield process
    finally:
        if process.returncode is None:
            process.kill()
        await process.wait()


@pytest.mark.parametrize(("how", "seed"), [(signal.SIGTERM, 1), (signal.SIGTERM, 2), (signal.SIGKILL, 1),
                                           (signal.SIGKILL, 2)])
async def test_nodes_stopped_or_killed_mid_traffic_leave_every_entry_to_the_next_answered_once(
        make_node, redis, redis_url, streams, how, seed):
    # Two node processes in turn end (a stop, or a kill) while many ids send; a third node takes the group over.
    # An entry a node had read but its processors had not answered, or that came while no node ran, is answered by
    # the next node's processors; one they answered is not answered again; nothing is left grouped after the stop.
    topic, out, group = streams.name("in"), streams.name("out"), streams.name("group")
    rng = random.Random(seed)
    sent = []

    async def nodes():
        for consumer in ("first", "second"):
            async with node_process(redis_url, topic, out, group, consumer) as process:
                await asyncio.sleep(rng.uniform(0.4, 1.0))
                process.send_signal(how)
                await asyncio.wait_for(process.wait(), 15)
            await asyncio.sleep(rng.uniform(0, 0.3))
        last = make_node(cls=PerIdNode, consumer_name="last", processor_idle_timeout=1)
        return last, await make_node.run(last)

    ids = [f"u{i}" for i in range(24)]
    (last, task), *_ = await asyncio.gather(
        nodes(), *(send_spaced(redis, topic, unique_id, 12, (0.05, 0.3), rng, sent) for unique_id in ids))
    await asyncio.sleep(1.5)
    sent += [await send(redis, topic, unique_id, {"n": "last"}) for unique_id in ids]
    await wait_until(lambda: all_answered(redis, out, sent), "every entry answered", timeout=30)
    await wait_until(lambda: no_per_id_group(redis, topic, group), "the per-id groups removed", timeout=15)
    await last.stop()
    await asyncio.wait_for(task, 10)
    assert await answers(redis, out) == {entry_id: 1 for entry_id in sent}
    assert await redis.hlen(f"{topic}:{group}:processor-groups") == 0


@pytest.mark.parametrize("server_comes", [True, False])
async def test_a_node_stopped_while_it_connects_serves_nothing(own_redis, client_for, streams, server_comes):
    server = own_redis()
    server.stop()
    topic, out, group = streams.name("in"), streams.name("out"), streams.name("group")
    node = PerIdNode(redis_url=server.url, input_topic=topic, output_topic=out, consumer_group=group)
    task = asyncio.create_task(node.start())
    await asyncio.sleep(0.5)  # trying to connect, then waiting to try again
    await node.stop()
    if not server_comes:  # its retries end with the stop, not after minutes of them
        await asyncio.wait_for(task, 5)
    server.start()
    redis = client_for(server.url)
    await send(redis, topic, "a", {"n": 1})
    await asyncio.wait_for(task, 30)
    assert not node._is_running and node.processors == {} and node.handled == []
    assert await redis.xlen(out) == 0


async def test_odd_processor_records_neither_stall_nor_silence_a_node(make_node, redis, streams, caplog):
    # What a node finds next to its stream at start: thousands of recorded groups that are gone (one a real id's), a
    # removed group's start point past the stream's end, and more retired records than are kept, most of them stale.
    topic, out, group = streams.name("in"), streams.name("out"), streams.name("group")
    live, retired = f"{topic}:{group}:processor-groups", f"{topic}:{group}:retired-processor-groups"
    await redis.xadd(topic, {"data": "{}", "timestamp": "0"})
    await redis.hset(live, mapping={f"ghost{i}": "x" for i in range(5000)})
    await redis.hset(retired, mapping={f"old{i}": "1-0" for i in range(10_100)})
    await redis.hset(retired, "late", "99999999999999-0")
    caplog.set_level(logging.INFO, logger=LOGGER)
    node = make_node(cls=PerIdNode, consumer_group=group, processor_idle_timeout=1)
    await make_node.run(node)
    sent = [await send(redis, topic, unique_id, {"n": n}) for n in range(3) for unique_id in ("late", "a", "b")]
    await wait_until(lambda: all_answered(redis, out, sent), "every entry answered", timeout=20)
    await wait_until(lambda: no_per_id_group(redis, topic, group), "the groups removed", timeout=15)
    assert await answers(redis, out) == {entry_id: 1 for entry_id in sent}
    assert await redis.hlen(live) == 0
    gone = lines(caplog, logging.WARNING, "The processor groups of 5000 unique id(s)")
    assert len(gone) == 1 and "ghost" in gone[0]
    assert lines(caplog, logging.WARNING, "Processor late ignores the record of where its removed group stood")
    assert await redis.hlen(retired) < 10_100  # stale ones dropped as groups were removed
