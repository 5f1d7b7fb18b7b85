"""Redis client factory, settings, sensor definitions, orchestration and agent contexts."""

import importlib
import logging
import os
import socket
import subprocess
import sys
import time

import pytest
import redis
from pydantic import ValidationError
from redis.asyncio import Redis
from redis.asyncio.connection import SSLConnection

from korva_core import spaces as ks
from korva_core.networking.config.agent_processor_context import (
    AgentDefinition,
    AgentProcessorContext,
    build_context,
    make_context_factory,
)
from korva_core.networking.redis_util import async_client_from_url
from korva_core.orchestration.orchestration import Orchestration
from korva_core.orchestration.sensors.sensor import SensorSchema
from korva_core.settings import Settings


@pytest.mark.parametrize("url, host, port, db, password, ssl", [
    ("redis://127.0.0.1:6390/0", "127.0.0.1", 6390, 0, None, False),
    ("redis://:s3cret-pw@localhost:6391/2", "localhost", 6391, 2, "s3cret-pw", False),
    ("rediss://user:s3cret-pw@cache.internal:6380/1", "cache.internal", 6380, 1, "s3cret-pw", True),
])
async def test_client_from_url_gives_byte_replies_in_resp2_without_showing_the_password(
        url, host, port, db, password, ssl):
    client = async_client_from_url(url)
    try:
        assert isinstance(client, Redis)
        kwargs = client.connection_pool.connection_kwargs
        assert (kwargs["host"], kwargs["port"], kwargs["db"], kwargs.get("password")) == (host, port, db, password)
        assert kwargs["decode_responses"] is False and int(kwargs["protocol"]) == 2
        assert issubclass(client.connection_pool.connection_class, SSLConnection) is ssl
        assert "s3cret" not in repr(client) and "s3cret" not in repr(client.connection_pool)
    finally:
        await client.aclose()


def test_client_from_url_refuses_an_unknown_scheme_without_echoing_the_url():
    with pytest.raises(ValueError) as info:
        async_client_from_url("http://:s3cret-pw@localhost:6379")
    assert "s3cret" not in str(info.value)
    assert issubclass(redis.asyncio.client.ResponseError, redis.exceptions.RedisError)


async def test_client_replies_have_the_stream_shapes_the_nodes_read(redis_url, streams):
    client = async_client_from_url(redis_url)
    stream, group = streams.name("input"), streams.name("group")
    try:
        await client.ping()
        await client.xgroup_create(stream, group, id="0", mkstream=True)
        with pytest.raises(redis.asyncio.client.ResponseError, match="BUSYGROUP"):
            await client.xgroup_create(stream, group, id="0", mkstream=True)
        entry_id = await client.xadd(stream, {"data": '{"a": 1}', "timestamp": "1.5"})
        assert isinstance(entry_id, bytes)
        read = await client.xreadgroup(group, "c1", {stream: ">"}, count=10, block=100)
        assert read == [[stream.encode(), [(entry_id, {b"data": b'{"a": 1}', b"timestamp": b"1.5"})]]]
        claimed = await client.xautoclaim(stream, group, "c2", min_idle_time=0, start_id="0-0", count=10)
        assert claimed[1] == [(entry_id, {b"data": b'{"a": 1}', b"timestamp": b"1.5"})]
        assert await client.xack(stream, group, entry_id) == 1
        assert await client.xreadgroup(group, "c1", {stream: ">"}, count=10, block=50) == []
    finally:
        await client.aclose()


@pytest.mark.parametrize("environ, run_id, env", [
    ({}, None, "local"),
    ({"KORVA_RUN_ID": "", "KORVA_ENV": ""}, None, "local"),
    ({"KORVA_RUN_ID": "run-42", "KORVA_ENV": "staging"}, "run-42", "staging"),
])
def test_settings_come_from_the_environment(environ, run_id, env):
    settings = Settings.from_environ(environ)
    assert (settings.RUN_ID, settings.KORVA_ENV) == (run_id, env)


@pytest.mark.parametrize("module, names", [
    ("korva_core.utils.logger", ["get_logger"]),
    ("korva_core.decorators.ensure_is_initialized", ["ensure_cls_is_initialized"]),
    ("korva_core.settings", ["settings"]),
    ("korva_core.networking.config.agent_processor_context", ["AgentProcessorContext"]),
    ("korva_core.orchestration.sensors.sensor", ["SensorSchema"]),
    ("korva_core.utils.space_utils", ["get_korva_space_info", "filter_space"]),
    ("korva_core.networking.sim.v2.sim_component", ["SimComponent"]),
    ("korva_core.networking.remote_agent.v2.agent_component", ["AgentComponent"]),
])
def test_what_the_nodes_bind_at_load_is_there(module, names):
    loaded = importlib.import_module(module)
    assert all(hasattr(loaded, name) for name in names)


def test_logger_factory_and_class_decorator():
    from korva_core.decorators.ensure_is_initialized import ensure_cls_is_initialized
    from korva_core.utils.logger import get_logger

    assert get_logger("korva_core.x") is logging.getLogger("korva_core.x")

    class Node:
        pass

    assert ensure_cls_is_initialized(Node) is Node


@pytest.mark.parametrize("definition, expected", [
    ({"name": "camera"}, ("camera", None, None)),
    ({"name": "lidar", "type": "range", "config": {"beams": 16}, "rate_hz": 10}, ("lidar", "range", {"beams": 16})),
])
def test_sensor_schema_reads_definitions(definition, expected):
    sensor = SensorSchema.from_json(definition)
    assert (sensor.name, sensor.type, sensor.config) == expected
    assert sensor.model_dump(exclude_none=True) == definition


@pytest.mark.parametrize("definition", [{}, {"name": ""}, {"name": 5}, {"name": "a", "config": [1]}, ["camera"], None])
def test_sensor_schema_refuses_invalid_definitions(definition):
    with pytest.raises(ValidationError):
        SensorSchema.from_json(definition)


def test_orchestration_nodes_record_checkpoints():
    orchestration = Orchestration(["walker", "runner"], sensors=[SensorSchema(name="s")])
    node = orchestration.get_node_by_name("runner")
    node.set_checkpoint_uri("/models/runner.json")
    assert orchestration.get_node_by_name("runner").checkpoint_uri == "/models/runner.json"
    assert orchestration.get_node_by_name("walker").checkpoint_uri is None
    assert orchestration.get_node_by_name("nobody") is None
    assert orchestration.perceptors == [] and len(orchestration.sensors) == 1


async def test_context_factory_gives_fresh_contexts_for_known_agents():
    factory = make_context_factory([AgentDefinition("walker"), AgentDefinition("runner", remote=True)],
                                   connection_urls={"redis": "redis://127.0.0.1:6379"})
    first, second = await factory("walker"), await factory("walker")
    assert isinstance(first, AgentProcessorContext) and first.agent.get_name() == "walker"
    assert first is not second and first.agent is not second.agent
    first.agent.set_action_space(ks.Discrete(2))
    first.connection_urls["extra"] = "x"
    assert second.agent.get_action_space() is None and "extra" not in second.connection_urls
    assert first.orchestration.get_node_by_name("runner") is not None
    assert (await factory("runner")).agent.is_remote() is True
    assert await factory("stranger") is None


def test_build_context_defaults():
    context = build_context("walker", connection_urls=None)
    assert context.connection_urls == {} and context.perceptors_handled_externally is False
    assert context.orchestration.sensors == [] and context.orchestration.get_node_by_name("walker")
    assert context.agent.get_impl_cls_instance() is not None and not context.agent.is_remote()


# ------------------------------------------------------------------------------ processes --

_KILLED_RUN = '''
import time


def test_holds_its_servers(redis_server, own_redis):
    own = own_redis(persistence=True)
    with open({ports!r}, "w") as f:
        f.write(f"{{redis_server['port']}} {{own.port}}")
    time.sleep(120)
'''


def _answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2) as s:
            s.sendall(b"PING\r\n")
            return s.recv(16).startswith(b"+PONG")
    except OSError:
        return False


def _within(seconds, predicate):
    deadline = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def test_the_fixtures_redis_servers_end_with_a_test_run_killed_outright(tmp_path):
    ports = tmp_path / "ports"
    (tmp_path / "test_killed_run.py").write_text(_KILLED_RUN.format(ports=str(ports)))
    tests = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    run = subprocess.Popen([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "conftest",
                            str(tmp_path / "test_killed_run.py")], cwd=tmp_path,
                           env={**os.environ, "PYTHONPATH": tests}, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    try:
        assert _within(60, lambda: ports.exists() and ports.read_text().count(" ") == 1)
        session, own = map(int, ports.read_text().split())
        assert _answers(session) and _answers(own)
    finally:
        run.kill()  # as a timeout or the OOM killer ends a run: no fixture teardown
        run.wait()
    assert _within(10, lambda: not _answers(session) and not _answers(own))
