"""The stream core against a real redis-server: construction, connection, groups, publishing,
reading, recovery, the processing loop and stopping."""

import asyncio
import json
import logging
import socket
import time

import pytest
import redis.asyncio
from redis.exceptions import AuthenticationError, NoPermissionError, ResponseError

from korva_core.networking import streamhub
from korva_core.networking.streamhub import EventMessage, StreamHub

from shared_support import wait_until
from streamhub_support import EchoNode, entry_payload

LOGGER = "korva_core.networking.streamhub"


def messages(caplog, level=None):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and (level is None or r.levelno == level)]


# ----------------------------------------------------------------- construction --


def test_defaults_and_attribute_order():
    node = EchoNode()
    assert list(vars(node))[:14] == [
        "redis_url", "input_topic", "output_topic", "consumer_group", "consumer_name", "max_in_flight_messages",
        "redis_client", "_is_running", "_recover_pending", "processor_idle_timeout", "processors",
        "processor_lock", "unique_ids", "_cleanup_thread"]
    assert (node.redis_url, node.input_topic, node.output_topic, node.consumer_group) == (
        "redis://localhost:6379", "korva.input", "korva.output", "korva-consumer-group")
    assert (node.processor_idle_timeout, node.max_in_flight_messages) == (300, 256)
    assert node.consumer_name.startswith("consumer-") and node.consumer_name[9:].isdigit()
    assert node.consumer_name != EchoNode().consumer_name
    assert EchoNode(consumer_name="").consumer_name.startswith("consumer-")
    assert EchoNode(processor_idle_timeout=2.9).processor_idle_timeout == 2
    with pytest.raises(TypeError, match="abstract"):
        StreamHub()


@pytest.mark.parametrize("kwargs, parameter", [
    (dict(redis_url=None), "redis_url"),
    (dict(input_topic=b"x"), "input_topic"),
    (dict(consumer_name=5), "consumer_name"),
    (dict(processor_idle_timeout="5"), "processor_idle_timeout"),
    (dict(max_in_flight_messages=None), "max_in_flight_messages"),
])
def test_constructor_rejects_wrong_types(kwargs, parameter):
    with pytest.raises(TypeError, match=f"'{parameter}'"):
        EchoNode(**kwargs)


# ------------------------------------------------------------------- connection --


def _unused_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize("url", [
    "redis://:hunter2secret@127.0.0.1:{port}/0",
    "redis://user:hunter2secret@127.0.0.1:{port}/0",
    "rediss://user:hunter2secret@127.0.0.1:{port}/0",
])
async def test_connect_retries_and_masks_the_password(caplog, url):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    node = EchoNode(redis_url=url.format(port=_unused_port()))
    with pytest.raises(Exception) as failure:
        await node.connect(max_retries=3, base_delay=0.001)
    warnings, errors = messages(caplog, logging.WARNING), messages(caplog, logging.ERROR)
    assert [w.split(":")[0] for w in warnings] == [
        "Failed to connect to Redis (attempt 1/3)", "Failed to connect to Redis (attempt 2/3)"]
    assert all(w.endswith(". Retrying in 0.0s...") for w in warnings)
    assert errors == [f"Failed to connect to Redis after 3 attempts: {failure.value}".replace("hunter2secret", "***")]
    assert not any("hunter2secret" in m for m in messages(caplog))
    assert node.redis_client is not None  # the last attempt's client stays


@pytest.mark.parametrize("user, password, refusal", [
    ("", "wrong-one", AuthenticationError),           # a wrong password
    ("nobody", "its-own", AuthenticationError),       # a user the server does not know
    ("limited", "its-own", NoPermissionError),        # a user without the right to PING
], ids=["wrong-password", "unknown-user", "no-permission"])
async def test_a_server_that_refuses_the_client_fails_connect_at_once(own_redis, caplog, user, password, refusal):
    server = own_redis(extra_args=["--requirepass", "right-one"])
    admin = redis.asyncio.Redis.from_url(f"redis://:right-one@127.0.0.1:{server.port}/0")
    try:
        await admin.execute_command("ACL", "SETUSER", "limited", "on", ">its-own", "-@all")
    finally:
        await admin.aclose()
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    node = EchoNode(redis_url=f"redis://{user}:{password}@127.0.0.1:{server.port}/0")
    started = time.monotonic()
    with pytest.raises(refusal) as failure:
        await node.connect()  # the defaults: ten attempts for a server that is not there
    assert time.monotonic() - started < 5  # a hang guard: the first wait alone is a second
    # One line, no retry: every further attempt would get the same answer.
    assert messages(caplog, logging.WARNING) == []
    assert messages(caplog, logging.ERROR) == [f"Failed to connect to Redis: {failure.value} (refused: not tried "
                                               f"again)"]
    assert not any(secret in m for m in messages(caplog) for secret in (password, "right-one"))


@pytest.mark.parametrize("url, error", [
    ("redis://:hunter2secret@127.0.0.1:{port}/0?colour=blue", TypeError),  # an option no connection takes
    ("redis://:hunter2secret@127.0.0.1:{port}/0?protocol=3", ValueError),  # replies of another shape
    ("http://:hunter2secret@127.0.0.1:{port}/0", ValueError),  # not a Redis URL
])
async def test_a_url_the_factory_makes_no_client_for_fails_connect_at_once(redis_server, caplog, url, error):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    node = EchoNode(redis_url=url.format(port=redis_server["port"]))  # the server is there
    started = time.monotonic()
    with pytest.raises(error) as failure:
        await node.connect()  # the defaults: 151 s of retries for a server that is not there
    assert time.monotonic() - started < 5  # a hang guard: the first wait alone is a second
    assert messages(caplog, logging.WARNING) == []
    assert messages(caplog, logging.ERROR) == [f"Failed to connect to Redis: {failure.value} (no client for this URL: "
                                               f"not tried again)"]
    assert not any("hunter2secret" in m for m in messages(caplog))
    assert node.redis_client is None


async def test_connect_logs_masked_url_and_max_retries_zero_fails(caplog, redis_server):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    node = EchoNode(redis_url=f"redis://127.0.0.1:{redis_server['port']}/0")
    await node.connect()
    assert messages(caplog)[-1] == f"Connected to Redis at redis://127.0.0.1:{redis_server['port']}/0"
    await node.disconnect()
    await node.disconnect()  # closes and logs again
    assert messages(caplog)[-2:] == ["Disconnected from Redis", "Disconnected from Redis"]

    caplog.clear()
    fresh = EchoNode()
    with pytest.raises(ConnectionError):
        await fresh.connect(max_retries=0)
    assert fresh.redis_client is None and not messages(caplog)


async def test_disconnect_close_failure_is_only_logged(caplog):
    class BrokenClient:
        async def aclose(self):
            raise OSError("socket gone")

    caplog.set_level(logging.DEBUG, logger=LOGGER)
    node = EchoNode()
    await node.disconnect()  # no client: nothing
    assert not messages(caplog)
    node.redis_client = BrokenClient()
    await node.disconnect()
    assert messages(caplog) == ["Error during Redis disconnect: socket gone", "Disconnected from Redis"]


async def test_consumer_group_creation(make_node, redis, streams, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    await redis.xadd(streams.name("in"), {"data": "{}"})
    async with make_node() as node:
        assert node._recover_pending is True
        assert f"Created consumer group '{node.consumer_group}' for topic '{node.input_topic}'" in messages(caplog)
        node._recover_pending = False
        await node.create_consumer_group()  # BUSYGROUP tolerated
        assert node._recover_pending is True
        assert messages(caplog)[-1] == f"Consumer group '{node.consumer_group}' already exists"
        # A group created on a stream that holds entries delivers them from the first.
        assert len(await node.read_messages()) == 1

    await redis.set(streams.name("wrongtype"), "x")
    node = make_node(input_topic=streams.name("wrongtype"))
    await node.connect()
    with pytest.raises(Exception, match="WRONGTYPE"):
        await node.create_consumer_group()
    assert node._recover_pending is False
    await node.disconnect()


async def test_context_manager_propagates_errors(make_node):
    calls = []

    class Node(EchoNode):
        async def disconnect(self):
            calls.append("disconnect")
            await super().disconnect()

    node = make_node(cls=Node)
    with pytest.raises(KeyError):
        async with node as entered:
            assert entered is node
            raise KeyError("inside")
    assert calls == ["disconnect"] and node._is_running is False


# ----------------------------------------------------- publishing and acknowledgement --


@pytest.mark.parametrize("correlation_id, unique_id, fields", [
    (None, None, [b"data", b"timestamp"]),
    ("", "", [b"data", b"timestamp"]),
    ("c-1", "sim-1", [b"data", b"timestamp", b"correlation_id", b"unique_id"]),
    (None, "sim-1", [b"data", b"timestamp", b"unique_id"]),
    ("c-\ud800", "\udfff-\udc80", [b"data", b"timestamp", b"correlation_id", b"unique_id"]),
])
async def test_publish_writes_fields_in_order(make_node, redis, streams, correlation_id, unique_id, fields):
    async with make_node() as node:
        entry_id = await node.publish_message({"b": 1, "a": [1.5, None]}, correlation_id=correlation_id,
                                              unique_id=unique_id)
    [(stored_id, stored)] = await redis.xrange(streams.name("out"))
    assert stored_id.decode() == entry_id and list(stored) == fields
    # Ids as UTF-8, a lone surrogate (which UTF-8 cannot carry) written as its escape.
    for name, value in ((b"correlation_id", correlation_id), (b"unique_id", unique_id)):
        if value:
            assert stored[name] == value.encode("utf-8", "backslashreplace")
    assert stored[b"data"] == b'{"b": 1, "a": [1.5, null]}'
    float(stored[b"timestamp"])


async def test_publish_whole_second_timestamp_and_errors(make_node, redis, streams, monkeypatch, caplog):
    node = make_node()
    with pytest.raises(RuntimeError, match="^Not connected to Redis$"):
        await node.publish_message({})
    async with node:
        monkeypatch.setattr("time.time", lambda: 1700000000.0)
        await node.publish_message({})
        monkeypatch.undo()
        caplog.set_level(logging.ERROR, logger=LOGGER)
        with pytest.raises(TypeError):
            await node.publish_message({"x": object()})
        assert messages(caplog)[0].startswith("Error publishing message: Object of type object is not JSON")
    [(_, fields)] = await redis.xrange(streams.name("out"))
    assert fields == {b"data": b"{}", b"timestamp": b"1700000000.0"}


class DictSub(dict):
    pass


@pytest.mark.parametrize("call", [
    lambda n: n.publish_message([]),
    lambda n: n.publish_message(None),
    lambda n: n.publish_message(DictSub()),
    lambda n: n.publish_message({}, unique_id=5),
    lambda n: n.acknowledge_messages(("1-0",)),
    lambda n: n.acknowledge_message(None),
    lambda n: n.read_messages(count="10"),
])
def test_operations_reject_wrong_types_at_the_call(call):
    with pytest.raises(TypeError):
        call(EchoNode())


async def test_acknowledgement(make_node, redis, streams, caplog):
    node = make_node()
    assert await node.acknowledge_messages([]) is None  # no connection needed
    with pytest.raises(RuntimeError, match="Not connected to Redis"):
        await node.acknowledge_messages(["1-0", "2-0"])
    async with node:
        ids = [(await redis.xadd(streams.name("in"), {"data": "{}"})).decode() for _ in range(3)]
        await node.read_messages()
        await node.acknowledge_message(ids[0])
        await node.acknowledge_messages(ids[1:] + ["9-9"])  # a never-delivered id is a no-op
        assert (await redis.xpending(streams.name("in"), node.consumer_group))["pending"] == 0

        caplog.set_level(logging.ERROR, logger=LOGGER)

        class Refusing:
            async def xack(self, *args):
                raise ConnectionError("refused")

        node.redis_client, real = Refusing(), node.redis_client
        await node.acknowledge_messages(ids)
        node.redis_client = real
    assert messages(caplog) == ["Error acknowledging 3 message(s): refused"]


async def test_acknowledge_message_goes_through_the_override():
    seen = []

    class Node(EchoNode):
        async def acknowledge_messages(self, message_ids):
            seen.append(message_ids)

    await Node().acknowledge_message("5-0")
    assert seen == [["5-0"]]


# ------------------------------------------------------------------------ reading --


async def test_reading_rule_and_undecodable_entries(make_node, redis, streams, caplog):
    topic = streams.name("in")
    await redis.xadd(topic, {"data": '{"a": 1}'})
    bad = await redis.xadd(topic, {"data": "not json"})
    await redis.xadd(topic, {"data": "{}", "timestamp": "12.5", "correlation_id": "", "unique_id": "u"})
    await redis.xadd(topic, {"data": b"\xff"})
    await redis.xadd(topic, {"data": "[1]"})
    await redis.xadd(topic, {"data": "{}", "timestamp": "soon"})
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    async with make_node() as node:
        first, second = await node.read_messages()
        assert (first.data, first.timestamp, first.correlation_id, first.unique_id) == ({"a": 1}, 0.0, None, None)
        assert (second.timestamp, second.correlation_id, second.unique_id) == (12.5, None, "u")
        assert isinstance(first, EventMessage)
        errors = messages(caplog, logging.ERROR)
        assert len(errors) == 4 and errors[0].startswith(f"Error parsing message {bad!r}: ")
        pending = await redis.xpending_range(topic, node.consumer_group, "-", "+", 10)
        assert [p["message_id"] for p in pending] == [first.message_id.encode(), second.message_id.encode()]


@pytest.mark.parametrize("timestamp, read", [
    ("12", 12.0), ("-0.5", -0.5), (".5", 0.5), ("5.", 5.0), ("+1.5e3", 1500.0), ("1700000000.25", 1700000000.25),
    # Not decimal text of a number: the entry cannot be decoded.
    ("nan", None), ("inf", None), ("-Infinity", None), ("1_000", None), (" 12", None), ("1e999", None),
    ("0x10", None), ("", None),
])
async def test_a_timestamp_is_read_from_decimal_text_only(make_node, redis, streams, caplog, timestamp, read):
    topic = streams.name("in")
    entry = await redis.xadd(topic, {"data": "{}", "timestamp": timestamp})
    caplog.set_level(logging.ERROR, logger=LOGGER)
    async with make_node() as node:
        got = await node.read_messages()
    if read is None:
        assert got == [] and len(messages(caplog, logging.ERROR)) == 1
        assert messages(caplog, logging.ERROR)[0].startswith(f"Error parsing message {entry!r}: ")
        assert (await redis.xpending(topic, node.consumer_group))["pending"] == 0
    else:
        assert [m.timestamp for m in got] == [read] and messages(caplog, logging.ERROR) == []


async def test_recovery_claims_pending_entries_in_batches(make_node, redis, streams, caplog):
    topic, group = streams.name("in"), streams.name("group")
    ids = [(await redis.xadd(topic, {"data": json.dumps({"n": i})})).decode() for i in range(25)]
    await redis.xgroup_create(topic, group, id="0")
    await redis.xreadgroup(group, "crashed", {topic: ">"}, count=25)  # delivered, never acknowledged
    fresh = (await redis.xadd(topic, {"data": '{"n": "new"}'})).decode()
    caplog.set_level(logging.WARNING, logger=LOGGER)
    async with make_node() as node:
        seen = []
        for expected in (10, 10, 5):
            batch = await node.read_messages()
            assert len(batch) == expected and node._recover_pending is True
            await node.acknowledge_messages([m.message_id for m in batch])
            seen += [m.message_id for m in batch]
        assert seen == ids
        last = await node.read_messages()
        assert [m.message_id for m in last] == [fresh] and node._recover_pending is False
    assert messages(caplog)[0] == (
        f"[StreamHub] Recovered 10 message(s) on '{topic}' that were delivered but never processed.")


async def test_read_failure_returns_nothing_and_marks_recovery(make_node, caplog):
    class Failing:
        async def xreadgroup(self, *args, **kwargs):
            raise ConnectionError("lost")

    node = make_node()
    with pytest.raises(RuntimeError, match="Not connected to Redis"):
        await node.read_messages()
    node.redis_client = Failing()
    caplog.set_level(logging.ERROR, logger=LOGGER)
    assert await node.read_messages() == []
    assert node._recover_pending is True and messages(caplog) == ["Error reading messages: lost"]


async def test_claim_failure_ends_recovery_and_reads_new_entries(make_node, redis, streams, caplog):
    async with make_node() as node:
        await redis.xadd(streams.name("in"), {"data": "{}"})
        real = node.redis_client

        class NoAutoclaim:
            def __getattr__(self, name):
                return getattr(real, name)

            async def xautoclaim(self, *args, **kwargs):
                # What a server older than 6.2 answers.
                raise ResponseError("unknown command 'XAUTOCLAIM', with args beginning with: ")

        node.redis_client = NoAutoclaim()
        caplog.set_level(logging.DEBUG, logger=LOGGER)
        assert len(await node.read_messages()) == 1 and node._recover_pending is False
        assert (f"[StreamHub] XAUTOCLAIM unavailable on {streams.name('in')}: unknown command 'XAUTOCLAIM', with args "
                "beginning with: ") in messages(caplog)
        node.redis_client = real


async def test_drain_discards_backlog_and_advances_group(make_node, redis, streams, caplog):
    topic, group = streams.name("in"), streams.name("group")
    assert await make_node().drain_pending_entries() == 0  # never connected
    for i in range(250):
        await redis.xadd(topic, {"data": "{}"})
    await redis.xgroup_create(topic, group, id="0")
    await redis.xreadgroup(group, "old", {topic: ">"}, count=250)
    undelivered = await redis.xadd(topic, {"data": "{}"})
    caplog.set_level(logging.INFO, logger=LOGGER)
    async with make_node() as node:
        assert await node.drain_pending_entries() == 250
        assert (await redis.xpending(topic, group))["pending"] == 0
        assert await node.read_messages() == []  # the never-delivered entry is skipped
        assert await node.drain_pending_entries() == 0
    assert messages(caplog) == [f"[StreamHub] Discarded 250 stale pending message(s) on '{topic}' at shutdown."]
    assert undelivered


# -------------------------------------------------------------- processing loop --


@pytest.mark.parametrize("unique_id, reply_sim_id, routed", [
    ("sim-1", "sim-3", b"sim-1"),
    (None, "sim-3", b"sim-3"),
    (None, None, None),
    ("", "sim-3", b"sim-3"),
    # A lone surrogate, which UTF-8 cannot carry: the routing id is written with its escape.
    (None, "sim-\udc80", b"sim-\\udc80"),
])
async def test_echo_round_trip_and_routing(make_node, redis, streams, unique_id, reply_sim_id, routed):
    node = make_node()
    await make_node.run(node)
    fields = {"data": json.dumps({"reply": {"sim_id": reply_sim_id, "k": [1, 2]}}), "timestamp": "1.0",
              "correlation_id": "corr-7"}
    if unique_id is not None:
        fields["unique_id"] = unique_id
    await redis.xadd(streams.name("in"), fields)
    [entry] = await wait_until(lambda: redis.xrange(streams.name("out")))
    payload, out_fields = entry_payload(entry)
    assert payload == {"sim_id": reply_sim_id, "k": [1, 2]}
    expected = [b"data", b"timestamp", b"correlation_id"] + ([b"unique_id"] if routed else [])
    assert list(out_fields) == expected and out_fields.get(b"unique_id") == routed
    assert out_fields[b"correlation_id"] == b"corr-7"


@pytest.mark.parametrize("reply", [[1], {"sim_id": 7}, "text"], ids=["list", "int-sim-id", "text"])
async def test_unpublishable_replies_are_message_errors(make_node, redis, streams, caplog, reply):
    caplog.set_level(logging.ERROR, logger=LOGGER)
    node = make_node()
    await make_node.run(node)
    entry_id = await redis.xadd(streams.name("in"), {"data": json.dumps({"reply": reply})})
    await wait_until(lambda: node.handled)
    await wait_until(lambda: any(m.startswith("Error processing message") for m in messages(caplog)))
    await wait_until(lambda: redis.xpending(streams.name("in"), node.consumer_group), timeout=2)
    assert await redis.xlen(streams.name("out")) == 0
    assert messages(caplog)[0].startswith(f"Error processing message {entry_id.decode()}: ")


async def test_failures_leave_nothing_pending(make_node, redis, streams, caplog):
    caplog.set_level(logging.ERROR, logger=LOGGER)
    node = make_node()
    topic = streams.name("in")
    await redis.xadd(topic, {"data": '{"n": 1}'})
    await redis.xadd(topic, {"data": "{broken"})
    await redis.xadd(topic, {"data": '{"fail": "second"}'})
    await redis.xadd(topic, {"data": '{"n": 3}'})
    await make_node.run(node)
    await wait_until(lambda: len(node.handled) == 3)
    await wait_until(lambda: redis.xlen(streams.name("out")), timeout=2)

    async def nothing_pending():
        return (await redis.xpending(topic, node.consumer_group))["pending"] == 0

    await wait_until(nothing_pending)
    assert [json.loads(f[b"data"]) for _, f in await redis.xrange(streams.name("out"))] == [{"n": 1}, {"n": 3}]
    errors = messages(caplog)
    assert any(e.startswith("Error parsing message") for e in errors)
    assert any(e.endswith(": asked to fail: second") for e in errors)


async def test_restart_recovers_unacknowledged_entries_in_order(make_node, redis, streams):
    topic, group = streams.name("in"), streams.name("group")
    await redis.xgroup_create(topic, group, id="$", mkstream=True)
    for i in range(3):
        await redis.xadd(topic, {"data": json.dumps({"n": i})})
    await redis.xreadgroup(group, "crashed-consumer", {topic: ">"}, count=3)
    node = make_node()
    await make_node.run(node)
    await redis.xadd(topic, {"data": '{"n": 3}'})
    await wait_until(lambda: len(node.handled) == 4)
    assert [m.data["n"] for m in node.handled] == [0, 1, 2, 3]


async def test_stop_during_idle_read_ends_start(make_node):
    node = make_node()
    task = await make_node.run(node)
    await asyncio.sleep(0.05)
    await node.stop()
    assert await asyncio.wait_for(task, 2) is None
    assert not node._cleanup_thread.is_alive()


async def test_cancelling_start_disconnects_and_propagates(make_node, redis, streams):
    disconnects = []

    class Node(EchoNode):
        async def process_message(self, message):
            await asyncio.Event().wait()  # never returns

        async def disconnect(self):
            disconnects.append(True)
            await super().disconnect()

    node = make_node(cls=Node)
    task = await make_node.run(node)
    await redis.xadd(streams.name("in"), {"data": "{}"})
    await asyncio.sleep(0.2)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert disconnects == [True] and node._is_running is True
    assert (await redis.xpending(streams.name("in"), node.consumer_group))["pending"] == 1  # batch not acknowledged
    await node.stop()


async def test_connect_failure_does_not_start_the_loop(make_node):
    node = make_node(redis_url=f"redis://127.0.0.1:{_unused_port()}/0")

    async def fast_connect(max_retries=10, base_delay=1.0):
        return await StreamHub.connect(node, 2, 0.0)

    node.connect = fast_connect
    with pytest.raises(Exception):
        await node.start()
    assert node._is_running is False and node._cleanup_thread is None


async def test_loop_error_pauses_and_drops_the_batch_acknowledgement(make_node, redis, streams, caplog):
    class Node(EchoNode):
        async def acknowledge_messages(self, message_ids):
            raise RuntimeError("ack path broken")

    caplog.set_level(logging.ERROR, logger=LOGGER)
    node = make_node(cls=Node)
    await make_node.run(node)
    await redis.xadd(streams.name("in"), {"data": "{}"})
    await wait_until(lambda: "Error in event processing loop: ack path broken" in messages(caplog))
    assert (await redis.xpending(streams.name("in"), node.consumer_group))["pending"] == 1


def test_module_binds_its_facilities():
    assert streamhub.logger.name == LOGGER
    assert streamhub.JsonEncoder.__name__ == "JsonEncoder"
    assert hasattr(streamhub.redis_util, "async_client_from_url")
