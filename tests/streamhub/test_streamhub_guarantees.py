"""The stream core with odd but legal input: any Python text, integers beyond 64 bits, passwords in every URL
form, host encoders of every kind, and module names that host tests patch."""

import asyncio
import json
import logging
import socket
import traceback
from unittest import mock

import pytest

from korva_core.networking import streamhub
from korva_core.networking.json_encoder import JsonEncoder
from korva_core.utils.redaction import redacted_url

from shared_support import wait_until
from streamhub_support import EchoNode, entry_payload

LOGGER = "korva_core.networking.streamhub"
LONE = "lone \udc80 surrogate"


def lines(caplog, level=None):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and (level is None or r.levelno >= level)]


def unused_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ------------------------------------------------------------------------- any text --


class RaisingNode(EchoNode):
    async def process_message(self, message):
        raise ValueError(message.data["text"])


@pytest.mark.parametrize("level", [logging.DEBUG, logging.WARNING])
async def test_any_text_is_served_and_failures_are_acknowledged(make_node, redis, streams, caplog, level):
    caplog.set_level(level, logger=LOGGER)
    echo = make_node(consumer_name="echo")
    failing = make_node(RaisingNode, input_topic=streams.name("in2"), consumer_name="failing")
    await make_node.run(echo)
    await make_node.run(failing)
    payload = {"text": LONE, LONE: [LONE]}
    await redis.xadd(streams.name("in"), {"data": json.dumps(payload), "unique_id": "u"})
    await redis.xadd(streams.name("in2"), {"data": json.dumps(payload)})

    await wait_until(lambda: redis.xlen(streams.name("out")))
    [entry] = await redis.xrange(streams.name("out"))
    assert entry_payload(entry)[0] == payload
    # The failed entry is acknowledged like any other: nothing stays pending.
    await wait_until(lambda: any("Error processing message" in m for m in lines(caplog)))
    await wait_until(lambda: _pending(redis, streams.name("in2"), failing.consumer_group, 0))
    assert any(LONE in m for m in lines(caplog, logging.ERROR))


async def _pending(redis, stream, group, expected):
    return (await redis.xpending(stream, group))["pending"] == expected


class RaisingInThread(EchoNode):
    async def process_message(self, message):
        return None

    async def _process_message_in_thread(self, event_msg, processor):
        raise ValueError(event_msg.data["text"])


async def test_a_processor_acknowledges_an_entry_whose_handler_fails_with_any_text(make_node, redis, streams,
                                                                                   capsys):
    node = make_node(RaisingInThread)
    await make_node.run(node)
    assert await node._create_processor_for_unique_id("u") is True
    group = f"{node.consumer_group}-u"
    await wait_until(lambda: _group_exists(redis, streams.name("in"), group))
    await redis.xadd(streams.name("in"), {"data": json.dumps({"text": LONE}), "unique_id": "u"})
    await wait_until(lambda: node.processors["u"].thread.is_alive() and _delivered(redis, streams.name("in"), group))
    await wait_until(lambda: _pending(redis, streams.name("in"), group, 0))
    assert "ValueError" in capsys.readouterr().err


async def _group_exists(redis, stream, group):
    try:
        return any(g["name"].decode() == group for g in await redis.xinfo_groups(stream))
    except Exception:
        return False


async def _delivered(redis, stream, group):
    [info] = [g for g in await redis.xinfo_groups(stream) if g["name"].decode() == group]
    return info["last-delivered-id"] != b"0-0"


class RefusingEncoder(JsonEncoder):
    def default(self, o):
        raise TypeError(f"cannot encode {LONE}")


async def test_a_failing_encoder_raises_its_own_error_and_logs_it(make_node, caplog):
    with mock.patch.object(streamhub, "JsonEncoder", RefusingEncoder):
        async with make_node() as node:
            with pytest.raises(TypeError, match="cannot encode"):
                await node.publish_message({"value": object()})
    [line] = lines(caplog, logging.ERROR)
    assert line == f"Error publishing message: cannot encode {LONE}"


# --------------------------------------------------------------------- big integers --


async def test_integers_beyond_64_bits_are_taken_as_python_ints(make_node, caplog):
    huge = 2**64
    async with make_node() as node:
        # The server judges the range: the read fails as any read fails, logged, and returns nothing.
        assert await node.read_messages(count=huge, block=1) == []
        assert any(m.startswith("Error reading messages") for m in lines(caplog, logging.ERROR))
        assert await node._reclaim_pending_entries(huge) == []
    node = EchoNode(redis_url=f"redis://127.0.0.1:{unused_port()}/0")
    with pytest.raises(Exception):
        await asyncio.wait_for(node.connect(max_retries=huge, base_delay=0.0), 0.5)
    assert any(f"(attempt 1/{huge})" in m for m in lines(caplog))


# ------------------------------------------------------------------------- passwords --


class AnsweringClient:
    """A client whose PING is answered: a node connects to it without a server."""

    async def ping(self):
        return True



@pytest.mark.parametrize("url", [
    "redis://:s3cr3t-pw@127.0.0.1:{port}/0",
    "redis://user:s3cr3t-pw@127.0.0.1:{port}/0",
    "rediss://user:s3cr3t-pw@127.0.0.1:{port}/0",
    "redis://127.0.0.1:{port}/0?password=s3cr3t-pw",
    "redis://user@127.0.0.1:{port}/0?db=0&password=s3cr3t-pw&socket_timeout=1",
    "redis://user:s3cr3t%2Dpw@127.0.0.1:{port}/0",
])
async def test_passwords_are_masked_in_every_url_form(caplog, url):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    node = EchoNode(redis_url=url.format(port=6379))
    with mock.patch.object(streamhub.redis_util, "async_client_from_url", lambda u: AnsweringClient()):
        await node.connect()
    [line] = lines(caplog)
    assert line.startswith("Connected to Redis at ") and "***" in line
    assert "s3cr3t" not in line

    failing = EchoNode(redis_url=url.format(port=unused_port()))
    with pytest.raises(Exception):
        await failing.connect(max_retries=2, base_delay=0.0)
    assert not any("s3cr3t" in m for m in lines(caplog))


async def test_a_short_password_masks_only_the_url(caplog):
    port = unused_port()
    url = f"redis://:1@127.0.0.1:{port}/0"
    node = EchoNode(redis_url=url)
    with pytest.raises(Exception) as failure:
        await node.connect(max_retries=1)
    [line] = lines(caplog, logging.ERROR)
    assert line == f"Failed to connect to Redis after 1 attempts: {failure.value}"
    assert str(port) in line  # the port's digits are not taken for the password


# Two pieces of one password, which a client that misreads the URL may take for a host, port or path.
PIECE, OTHER = "Zq7xk", "Wv9yj"


@pytest.mark.parametrize("shape", [
    "redis://:Zq7xk/Wv9yj@127.0.0.1:{port}/0",      # '/' unencoded: the client takes 'Zq7xk' for the port
    "redis://:{piece_port}/Wv9yj@127.0.0.1:{port}",  # ... and here connects to that port and names it
    "redis://user:Zq7xk?Wv9yj@127.0.0.1:{port}",
    "redis://user:Zq7xk#Wv9yj@127.0.0.1:{port}",
    "rediss://:Zq7xk/Wv9yj@127.0.0.1:{port}",
    "unix://:Zq7xk/Wv9yj@/nonexistent/redis.sock",
    "redis://:Zq7xk@Wv9yj@127.0.0.1:{port}",         # '@' unencoded: read as one password
    "redis://:Zq7xk:Wv9yj@127.0.0.1:{port}",
    "redis://Zq7xkWv9yj@127.0.0.1:{port}",            # no user: a lone name may be a password
    ":Zq7xkWv9yj@127.0.0.1:{port}",                   # no scheme
    "Zq7xk/Wv9yj@127.0.0.1:{port}",
    "127.0.0.1:{port}/0?password=Zq7xk/Wv9yj",
    "redis://127.0.0.1:{port}/0?password=Zq7xk&Wv9yj",
    "redis://127.0.0.1:{port}/0?db=0;password=Zq7xk#Wv9yj",
])
async def test_no_piece_of_a_password_reaches_a_log_line_or_an_error(caplog, shape):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    piece_port = str(unused_port())
    url = shape.format(port=unused_port(), piece_port=piece_port)
    secrets = (PIECE, OTHER, piece_port) if "{piece_port}" in shape else (PIECE, OTHER)

    node = EchoNode(redis_url=url)
    with pytest.raises(Exception) as failure:
        await node.connect(max_retries=2, base_delay=0.0)
    error_text = "".join(traceback.format_exception(failure.type, failure.value, failure.tb))
    # A processor's thread connects on its own and logs why it could not.
    node._is_running = True
    assert await node._create_processor_for_unique_id("u1") is True
    node.processors["u1"].thread.join(5)
    node._is_running = False
    assert any("Error in processor u1" in line for line in lines(caplog, logging.ERROR))

    shown = [error_text]
    for record in caplog.records:
        shown.append(record.getMessage())
        if record.exc_info:
            shown.append("".join(traceback.format_exception(*record.exc_info)))
    leaks = [text for text in shown for secret in secrets if secret in text]
    assert not leaks


@pytest.mark.parametrize("url", [
    "redis://:pw@host:6379/0",
    "redis://user:p/w?x#y@host",
    "redis://lone-name@host",
    "host:6379?password=pw&db=0",
    "redis://host/0?PassWord=pw;db=0&x",
    "redis://host/0?%70assword=pw",
    "redis://host/0?password=a&b&c=d",
    "redis://host/0?password=&db=1",
    "redis://host:6379/0",
    "redis://host/0?x=1\n",
    "redis://:p\udc80w@host",
])
async def test_the_node_shows_a_url_as_the_host_layer_redacts_it(caplog, url):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    with mock.patch.object(streamhub.redis_util, "async_client_from_url", lambda u: AnsweringClient()):
        await EchoNode(redis_url=url).connect()
    assert lines(caplog) == [f"Connected to Redis at {redacted_url(url)}"]


# --------------------------------------------------------------------------- encoders --


class SortingEncoder(JsonEncoder):
    def __init__(self, **kwargs):
        kwargs["sort_keys"] = True
        super().__init__(**kwargs)


class UpperEncoder(JsonEncoder):
    def encode(self, o):
        return super().encode(o).upper()


class CompactEncoder(JsonEncoder):
    item_separator, key_separator = ",", ":"


@pytest.mark.parametrize("encoder", [JsonEncoder, SortingEncoder, UpperEncoder, CompactEncoder])
async def test_published_bytes_are_those_of_the_host_encoder(make_node, redis, streams, encoder):
    payload = {"b": [1.5, "x\u00e9"], "a": {"n": None}}
    with mock.patch.object(streamhub, "JsonEncoder", encoder):
        async with make_node() as node:
            await node.publish_message(payload)
    [(_, fields)] = await redis.xrange(streams.name("out"))
    assert fields[b"data"] == json.dumps(payload, cls=encoder).encode()


# -------------------------------------------------------------------- patchable names --


async def test_the_module_names_are_looked_up_when_used(make_node, redis_url):
    logger = mock.Mock()
    logger.isEnabledFor.return_value = True
    made = []
    real = streamhub.redis_util.async_client_from_url

    def factory(url):
        made.append(url)
        return real(url)

    with mock.patch("korva_core.networking.streamhub.logger", logger), \
            mock.patch("korva_core.networking.streamhub.redis_util", mock.Mock(async_client_from_url=factory)):
        async with make_node() as node:
            await node.publish_message({"k": 1})
    assert made == [redis_url]
    assert any(call.args[0].startswith("Connected to Redis at") for call in logger.debug.call_args_list)


# -------------------------------------------------------------------------------- stop --


async def test_stop_cuts_the_cleanup_wait_short():
    node = EchoNode()
    node._is_running = True
    node._start_cleanup_thread()
    await node.stop()
    assert node._cleanup_wakeup.is_set()
    assert not node._cleanup_thread.is_alive()
