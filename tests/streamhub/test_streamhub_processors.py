"""Per-unique-id processors: creation, their threads and loops, idle clean-up, statistics and stop."""

import asyncio
import json
import logging
import re
import threading
import time

import pytest

from korva_core.networking import redis_util
from korva_core.networking.streamhub import EventMessage, ProcessorInstance

from shared_support import wait_until
from streamhub_support import HangingNode, SilentNode

LOGGER = "korva_core.networking.streamhub"


def message(unique_id):
    return EventMessage(message_id="1-0", timestamp=0.0, data={}, unique_id=unique_id)


@pytest.fixture
def tracked_clients(monkeypatch):
    """Records every client the node and its processors make, and whether it was closed."""
    made = []
    original = redis_util.async_client_from_url

    def factory(url):
        client = original(url)
        made.append(client)
        real_close = client.aclose

        async def aclose():
            client.closed_by_node = True
            await real_close()

        client.aclose = aclose
        client.closed_by_node = False
        return client

    monkeypatch.setattr(redis_util, "async_client_from_url", factory)
    return made


def test_processor_instance_record():
    record = ProcessorInstance("sim-1", "c-1")
    assert vars(record) == {"unique_id": "sim-1", "consumer_name": "c-1", "is_running": False,
                            "message_count": 0, "last_activity": None, "thread": None}
    with pytest.raises(TypeError):
        ProcessorInstance(None, "c-1")


def test_detect_new_unique_id():
    node = SilentNode()
    assert [node._detect_new_unique_id(message(u)) for u in (None, "", "a", "a", "b")] == [None, None, "a", None, "b"]
    assert node.unique_ids == {"a", "b"}


async def test_processors_answer_only_their_own_entries(make_node, redis, streams, tracked_clients, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    node = make_node(cls=SilentNode, consumer_name="consumer-7")
    await make_node.run(node)
    assert await node._create_processor_for_unique_id("sim-1") is True
    assert await node._create_processor_for_unique_id("sim-2") is True
    assert await node._create_processor_for_unique_id("sim-1") is True
    assert "Processor for sim-1 already exists" in [r.getMessage() for r in caplog.records]
    first = node.processors["sim-1"]
    assert re.fullmatch(r"consumer-7-sim-1-[0-9a-f]{8}", first.consumer_name)
    assert first.thread.daemon
    await wait_until(lambda: first.thread.name == "StreamHub-sim-1")

    topic = streams.name("in")
    await redis.xadd(topic, {"data": '{"a": 1}', "correlation_id": "c-1", "unique_id": "sim-1"})
    await redis.xadd(topic, {"data": '{"b": 2}', "unique_id": "sim-2"})
    await redis.xadd(topic, {"data": '{"c": 3}'})  # no routing id: every processor skips it
    out = streams.name("out")
    await wait_until(lambda: _count(redis, out, 2))
    replies = {}
    for _, fields in await redis.xrange(out):
        assert b"unique_id" not in fields
        payload = json.loads(fields[b"data"])
        replies[payload["unique_id"]] = (payload, fields)
    payload, fields = replies["sim-1"]
    assert list(payload) == ["processed", "message_id", "unique_id", "original_data", "timestamp", "processor"]
    assert payload["original_data"] == {"a": 1} and payload["processor"] == first.consumer_name
    assert fields[b"correlation_id"] == b"c-1" and list(fields) == [b"data", b"timestamp", b"correlation_id"]
    assert list(replies["sim-2"][1]) == [b"data", b"timestamp"]
    await wait_until(lambda: first.message_count == 1 and first.last_activity is not None)

    stats = node.get_processor_stats()
    assert list(stats) == ["total_processors", "unique_ids", "processor_details"]
    assert stats["total_processors"] == 2 and list(stats["processor_details"]) == ["sim-1", "sim-2"]
    assert list(stats["processor_details"]["sim-1"]) == ["is_running", "message_count", "last_activity",
                                                         "consumer_name"]

    threads = [p.thread for p in node.processors.values()] + [node._cleanup_thread]
    await node.stop()
    assert not any(t.is_alive() for t in threads)
    assert node.processors == {}
    await wait_until(lambda: all(c.closed_by_node for c in tracked_clients[1:]))


async def test_a_processor_whose_group_is_gone_creates_it_after_its_last_entry(make_node, redis, streams, caplog):
    node = make_node(cls=SilentNode)
    await make_node.run(node)
    assert await node._create_processor_for_unique_id("sim-1") is True
    processor = node.processors["sim-1"]
    topic, out = streams.name("in"), streams.name("out")
    await redis.xadd(topic, {"data": '{"n": 1}', "unique_id": "sim-1"})
    await wait_until(lambda: processor.message_count == 1)
    caplog.set_level(logging.WARNING, logger=LOGGER)
    # Lost again and again (each time the processor makes it again, its last entry read in hand).
    for n in range(2, 20):
        await redis.xgroup_destroy(topic, f"{streams.name('group')}-sim-1")
        await redis.xadd(topic, {"data": json.dumps({"n": n}), "unique_id": "sim-1"})
        await wait_until(lambda: processor.message_count == n, timeout=10)
    await redis.xadd(topic, {"data": '{"n": 20}', "unique_id": "sim-1"})
    await wait_until(lambda: processor.message_count == 20)
    # Each entry answered once: the lost group was not created again at the stream's start.
    assert [json.loads(f[b"data"])["original_data"]["n"] for _, f in await redis.xrange(out)] == list(range(1, 21))
    assert f"Consumer group '{streams.name('group')}-sim-1' is gone from '{topic}': creating it again" in [
        r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]


async def _count(redis, stream, n):
    return await redis.xlen(stream) >= n


async def test_failing_handler_keeps_the_processor_serving(make_node, redis, streams, capsys, caplog):
    class Node(SilentNode):
        async def _process_message_in_thread(self, event_msg, processor):
            if event_msg.data.get("boom"):
                raise RuntimeError("handler exploded")
            return {"ok": event_msg.data["n"]}

    caplog.set_level(logging.ERROR, logger=LOGGER)
    node = make_node(cls=Node)
    await make_node.run(node)
    await node._create_processor_for_unique_id("w")
    topic, out = streams.name("in"), streams.name("out")
    await redis.xadd(topic, {"data": '{"boom": true}', "unique_id": "w"})
    await redis.xadd(topic, {"data": "{not json", "unique_id": "w"})
    await redis.xadd(topic, {"data": '{"n": 2}', "unique_id": "w"})
    await wait_until(lambda: _count(redis, out, 1))
    [(_, fields)] = await redis.xrange(out)
    assert json.loads(fields[b"data"]) == {"ok": 2}
    errors = [r.getMessage() for r in caplog.records if "in processor w" in r.getMessage()]
    assert errors[0] == "Error processing message in processor w: handler exploded"
    assert errors[1].startswith("Error processing message in processor w: Expecting property name")
    assert len(errors) == 2 and capsys.readouterr().err.count("Traceback") >= 2
    group = f"{node.consumer_group}-w"
    await wait_until(lambda: node.processors["w"].message_count == 1)
    assert (await redis.xpending(topic, group))["pending"] == 0


async def test_idle_processors_are_cleaned_up(make_node, redis, streams):
    node = make_node(cls=SilentNode, processor_idle_timeout=1)
    await make_node.run(node)
    await node._create_processor_for_unique_id("idle")
    await node._create_processor_for_unique_id("never-active")
    await redis.xadd(streams.name("in"), {"data": "{}", "unique_id": "idle"})
    await wait_until(lambda: node.processors["idle"].message_count == 1)
    thread = node.processors["idle"].thread
    await wait_until(lambda: node.processors.get("idle") is None, timeout=6)
    assert not thread.is_alive()
    # A processor that never handled a message is left to the node's stop.
    assert "never-active" in node.processors
    assert node._detect_new_unique_id(message("idle")) == "idle"


class FailingNode(SilentNode):
    async def _process_message_in_thread(self, event_msg, processor):
        raise ValueError("this entry cannot be handled")


async def test_a_processor_whose_entries_all_fail_is_cleaned_up_when_idle(make_node, redis, streams):
    node = make_node(cls=FailingNode, processor_idle_timeout=1)
    await make_node.run(node)
    await node._create_processor_for_unique_id("failing")
    thread = node.processors["failing"].thread
    await redis.xadd(streams.name("in"), {"data": "{}", "unique_id": "failing"})
    await wait_until(lambda: node.processors.get("failing") is None, timeout=10)
    assert not thread.is_alive()


@pytest.mark.parametrize("idle_for, stopped", [
    (None, False),  # never handled a message: left to a stop, however old
    (1.0, False),
    (5.0, False),   # exactly the limit is not beyond it
    (10.0, True),
])
def test_the_sweep_stops_what_is_idle_beyond_the_limit_since_its_last_message(idle_for, stopped, monkeypatch):
    from korva_core.networking import streamhub

    now = 1_700_000_000.0
    monkeypatch.setattr(streamhub.time, "time", lambda: now)
    node = SilentNode(processor_idle_timeout=5)
    record = ProcessorInstance("w", "c-w")
    record.last_activity = None if idle_for is None else now - idle_for
    node.processors["w"] = record
    node._cleanup_idle_processors()
    assert ("w" not in node.processors) is stopped


async def test_an_idle_processor_polls_a_batch_at_a_time_and_stops_at_once(make_node, redis, streams, monkeypatch,
                                                                              caplog):
    import redis.asyncio as aioredis

    reads = []  # (count, block) of every read of the processor's group

    def factory(url):
        # A client whose own read time-out is short: the processor's reads stay well within it.
        client = aioredis.Redis.from_url(url, protocol=2, socket_timeout=0.3)
        xreadgroup = client.xreadgroup

        async def recorded(groupname, consumername, streams, count=None, block=None, **kwargs):
            reads.append((count, block))
            return await xreadgroup(groupname, consumername, streams, count=count, block=block, **kwargs)

        client.xreadgroup = recorded
        return client

    caplog.set_level(logging.ERROR, logger=LOGGER)
    node = make_node(cls=SilentNode)
    await make_node.run(node)
    monkeypatch.setattr(redis_util, "async_client_from_url", factory)  # the processor's client only
    await node._create_processor_for_unique_id("w")
    await redis.xadd(streams.name("in"), {"data": '{"n": 1}', "unique_id": "w"})
    await wait_until(lambda: node.processors["w"].message_count == 1)
    await asyncio.sleep(0.5)  # quiet reads, past the client's read time-out
    # Each read waits 100 ms on the server at most (a read of 1 ms made idle processors poll), and takes a batch:
    # one entry a read made every entry cost every processor a read of its own.
    assert {block for _, block in reads} == {100} and min(count for count, _ in reads) > 1 and len(reads) >= 3
    assert caplog.records == []

    record = node.processors["w"]
    started = time.monotonic()
    node._stop_processor("w")
    assert not record.thread.is_alive() and time.monotonic() - started < 1.0


async def test_processor_loop_before_start_reads_nothing(make_node, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    node = make_node(cls=SilentNode)
    record = ProcessorInstance("early", "c-early")
    assert await node._processor_main_loop(record) is None
    assert "Processor early connected to Redis" in [r.getMessage() for r in caplog.records]


async def test_publish_in_thread(make_node, redis, streams):
    node = make_node(cls=SilentNode)
    assert await node._publish_message_in_thread({"a": 1}) == ""
    async with node:
        entry_id = await node._publish_message_in_thread({"a": 1}, correlation_id="c", redis_client=node.redis_client)
    [(stored_id, fields)] = await redis.xrange(streams.name("out"))
    assert stored_id.decode() == entry_id and list(fields) == [b"data", b"timestamp", b"correlation_id"]
    with pytest.raises(TypeError):
        node._publish_message_in_thread([1])


async def test_run_processor_override_and_failed_start(make_node, monkeypatch, caplog):
    ran = threading.Event()

    class Node(SilentNode):
        def _run_processor(self, processor):
            ran.set()

    node = make_node(cls=Node)
    assert await node._create_processor_for_unique_id("x") is True
    assert ran.wait(5)

    class Unstartable(threading.Thread):
        def start(self):
            raise RuntimeError("can't start new thread")

    monkeypatch.setattr(threading, "Thread", Unstartable)
    caplog.set_level(logging.ERROR, logger=LOGGER)
    assert await node._create_processor_for_unique_id("y") is False
    assert "y" not in node.processors
    assert [r.getMessage() for r in caplog.records] == ["Failed to create processor for y: can't start new thread"]


# ------------------------------------------------------------------- hung handlers --


@pytest.fixture
def release():
    """Releases every hung handler at the end, whatever the test did."""
    event = threading.Event()
    yield event
    event.set()


# A loop held up by a hung processor's join is late by the whole join bound (5 s); busy machines (CI's suites side
# by side, processor threads polling every millisecond for the GIL) make a free loop late by up to a few hundred ms.
LOOP_HELD_UP = 0.5


class Ticker:
    """The node's event loop's lateness: a task that sleeps 10 ms at a time and keeps how late it woke at worst."""

    def __init__(self):
        self.worst = 0.0
        self.task = asyncio.create_task(self._run())

    async def _run(self):
        loop = asyncio.get_running_loop()
        while True:
            before = loop.time()
            await asyncio.sleep(0.01)
            self.worst = max(self.worst, loop.time() - before - 0.01)

    def stop(self):
        self.task.cancel()
        return self.worst


async def hang_processors(node, redis, streams, ids, handled_first=False):
    for unique_id in ids:
        assert await node._create_processor_for_unique_id(unique_id) is True
    if handled_first:  # one message each first, so that all of them turn idle at about the same time
        for unique_id in ids:
            await redis.xadd(streams.name("in"), {"data": "{}", "unique_id": unique_id})
        await wait_until(lambda: all(node.processors[u].message_count == 1 for u in ids))
    for unique_id in ids:
        await redis.xadd(streams.name("in"), {"data": '{"hang": true}', "unique_id": unique_id})
    await wait_until(lambda: node.hanging == set(ids))
    return [node.processors[unique_id] for unique_id in ids]


def messages(caplog, level):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == level]


async def test_the_idle_sweep_never_holds_up_the_loop_behind_hung_handlers(make_node, redis, streams, release,
                                                                          caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    node = make_node(cls=HangingNode, release=release, processor_idle_timeout=1)
    await make_node.run(node)
    hung = await hang_processors(node, redis, streams, ["h1", "h2"], handled_first=True)

    # Idle since their first message, both are swept; their joins (5 s) run without the lock the loop takes.
    left = [f"Processor for unique ID {unique_id} did not end within 5.0 s (its handler has not returned): left "
            "running with its thread, event loop and Redis client, which close when the handler returns"
            for unique_id in ("h1", "h2")]
    ticker, slowest = Ticker(), 0.0
    deadline = time.monotonic() + 30
    while not all(line in messages(caplog, logging.WARNING) for line in left):
        assert time.monotonic() < deadline, "the sweep never stopped them"
        started = time.monotonic()
        assert await node._create_processor_for_unique_id("other") is True
        node.get_processor_stats()
        slowest = max(slowest, time.monotonic() - started)
        await asyncio.sleep(0.05)
    assert ticker.stop() < LOOP_HELD_UP and slowest < LOOP_HELD_UP
    assert "h1" not in node.processors and "h2" not in node.processors
    assert all(record.thread.is_alive() for record in hung)

    # No second processor of h1 reads beside the one still in its handler; its next message asks again.
    caplog.clear()
    assert await node._create_processor_for_unique_id("h1") is False
    assert messages(caplog, logging.ERROR) == [
        "Failed to create processor for h1: the processor stopped before it is still running (its handler has not "
        "returned)"]
    assert "h1" not in node.processors and node._detect_new_unique_id(message("h1")) == "h1"

    release.set()
    await wait_until(lambda: not any(record.thread.is_alive() for record in hung))
    assert sorted(m for m in messages(caplog, logging.INFO) if "left running" in m) == [
        f"Processor for unique ID {u}, left running when it was stopped, has ended; its event loop and Redis client "
        "are closed" for u in ("h1", "h2")]
    assert await node._create_processor_for_unique_id("h1") is True
    assert node._processors_left_running == {}


async def test_stop_ends_within_one_join_bound_however_many_handlers_hang(make_node, redis, streams, release,
                                                                         tracked_clients, caplog):
    caplog.set_level(logging.WARNING, logger=LOGGER)
    node = make_node(cls=HangingNode, release=release)
    task = await make_node.run(node)
    hung = await hang_processors(node, redis, streams, ["h1", "h2", "h3"])
    processor_clients = tracked_clients[1:]
    assert len(processor_clients) == 3

    ticker = Ticker()
    started = time.monotonic()
    await node.stop()
    took = time.monotonic() - started
    assert ticker.stop() < LOOP_HELD_UP
    assert 4.5 < took < 7.5  # one bound of 5 s, not three
    assert node.processors == {} and all(record.thread.is_alive() for record in hung)
    assert not node._cleanup_thread.is_alive()
    assert ("Stopped with 3 processor(s) left running in a handler that has not returned: h1, h2, h3 (each keeps its "
            "thread, event loop and Redis client until its handler returns)") in messages(caplog, logging.WARNING)
    await asyncio.wait_for(task, 5)
    assert not any(client.closed_by_node for client in processor_clients)

    # Released, each hung processor ends: its reply published, its client closed.
    release.set()
    await wait_until(lambda: not any(record.thread.is_alive() for record in hung))
    assert all(client.closed_by_node for client in processor_clients)
    assert node._processors_left_running == {}
    assert await redis.xlen(streams.name("out")) == 3
