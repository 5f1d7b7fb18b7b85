"""Every wait of PodBroker ends within its time: a server that accepts and never answers, a broker whose spawn
never answers; a server that refuses the client is not asked again; the error says what happened."""

import asyncio
import os
import time

import grpc
import pytest

from korva_core.networking import podbroker
from korva_core.networking.podbroker import PodBroker
from korva_core.networking.remote_agent.client import RemoteTeacherError

PLUGINS = os.path.join(os.path.dirname(os.path.dirname(__file__)), "teacher", "plugins")

# The statuses that say "not now": another attempt may be answered.
RETRIED = {grpc.StatusCode.UNAVAILABLE, grpc.StatusCode.DEADLINE_EXCEEDED, grpc.StatusCode.RESOURCE_EXHAUSTED,
           grpc.StatusCode.ABORTED}


@pytest.fixture
async def silent_server():
    """A local TCP server that accepts every connection and never sends a byte."""
    held = []

    async def hold(reader, writer):
        held.append(writer)

    server = await asyncio.start_server(hold, "127.0.0.1", 0)
    yield f"127.0.0.1:{server.sockets[0].getsockname()[1]}", held
    server.close()
    for writer in held:
        writer.close()
    await server.wait_closed()


@pytest.mark.parametrize("container_type", ["remote_agent", "remote_perceptor", "remote_controller"])
async def test_a_server_that_accepts_and_never_answers_costs_the_timeout(silent_server, container_type):
    address, held = silent_server
    started = time.monotonic()
    with pytest.raises(RuntimeError) as info:
        await asyncio.wait_for(PodBroker._connect_with_retry(container_type, address, "u", 1.5), 60)
    took = time.monotonic() - started
    assert str(info.value) == (f"Timed out connecting to {container_type} at {address} after 1.5s (1 attempts): "
                               "attempt 1 was still unanswered at the deadline")
    assert held and took < 1.5 + 10  # not the 20 s that gRPC gives a connection to answer


@pytest.mark.parametrize("status", [s for s in grpc.StatusCode if s is not grpc.StatusCode.OK])
async def test_a_refusal_is_not_asked_again_and_a_passing_status_is(broker, clients, clock, status):
    clients.accept_on = 10**9
    clients.init_takes = 0.25
    clients.error = RemoteTeacherError("Make", status, "the details")
    with pytest.raises(RuntimeError) as info:
        await PodBroker.agent("u", connect_timeout=3)
    if status in RETRIED:
        assert len(clients.made) == 3 and str(info.value).startswith("Timed out connecting")
        assert str(info.value).endswith(f"(3 attempts): Make failed ({status.name}): the details")
    else:
        assert len(clients.made) == 1 and clock.sleeps == []
        assert str(info.value) == ("Refused connecting to remote_agent at 10.0.0.1:1337 after 0.25s (1 attempts): "
                                   f"Make failed ({status.name}): the details")
        assert info.value.__cause__ is clients.error
    assert all(c.closed == 1 for c in clients.made)
    assert PodBroker._spawned == {"c-1": "remote_agent"}  # still registered, so release_all reaches it


@pytest.mark.parametrize("error, attempts", [
    (grpc.aio.AioRpcError(grpc.StatusCode.PERMISSION_DENIED, None, None, "refused"), 1),  # gRPC's own error
    (grpc.aio.AioRpcError(grpc.StatusCode.UNAVAILABLE, None, None, "not up"), 3),
    (type("CodedError", (Exception,), {"code": 404})("not a gRPC status"), 3),  # another kind of `code`
    (asyncio.TimeoutError(), 3),  # a client's own time-out: named by its type
])
async def test_what_an_error_says_of_its_status(broker, clients, clock, error, attempts):
    clients.accept_on = 10**9
    clients.init_takes = 0.25
    clients.error = error
    with pytest.raises(RuntimeError) as info:
        await PodBroker.agent("u", connect_timeout=3)
    assert len(clients.made) == attempts
    assert str(info.value).endswith(f"({attempts} attempts): {str(error) or 'TimeoutError'}")


async def test_passing_statuses_then_a_refusal(broker, clients, clock):
    clients.accept_on = 10**9
    clients.init_takes = 0.25
    clients.errors = [RemoteTeacherError("Make", grpc.StatusCode.UNAVAILABLE, "starting"),
                      RemoteTeacherError("Make", grpc.StatusCode.RESOURCE_EXHAUSTED, "busy")]
    clients.error = RemoteTeacherError("Make", grpc.StatusCode.NOT_FOUND, "no plug-in there")
    with pytest.raises(RuntimeError) as info:
        await PodBroker.agent("u", connect_timeout=30)
    assert str(info.value) == ("Refused connecting to remote_agent at 10.0.0.1:1337 after 2.75s (3 attempts): "
                               "Make failed (NOT_FOUND): no plug-in there")
    assert clock.sleeps == [1.0, 1.0]


async def test_an_attempt_cut_at_the_deadline_names_what_the_one_before_met(broker, clients, clock):
    clients.accept_on = 10**9
    clients.init_takes = 1.5  # the second attempt is cut short after 0.5 s
    with pytest.raises(RuntimeError) as info:
        await PodBroker.agent("u", connect_timeout=3)
    assert str(info.value) == ("Timed out connecting to remote_agent at 10.0.0.1:1337 after 3.0s (2 attempts): "
                               "attempt 2 was still unanswered at the deadline (before it: connection refused)")
    assert clock.now == 1003.0 and clock.bounds[1:] == [3.0, 0.5]
    assert [c.closed for c in clients.made] == [1, 1]


async def test_a_spawn_the_broker_never_answers_ends_at_its_bound(broker, clients, monkeypatch):
    monkeypatch.setattr(podbroker, "SPAWN_TIMEOUT_S", 0.2)
    made = PodBroker._get_broker()
    made.hang.clear()
    with pytest.raises(RuntimeError) as info:
        await asyncio.wait_for(PodBroker.agent("u"), 60)
    assert str(info.value) == ("Timed out spawning remote_agent (image korvainc/remote-agent:latest): the broker did "
                               "not answer within 0.2s")
    assert made.calls[-1] == ("spawn cancelled",)
    assert PodBroker._spawned == {} and clients.made == []


async def test_a_spawns_own_time_out_reaches_the_caller_as_it_is(broker, clients, clock):
    error = asyncio.TimeoutError("the broker's own")
    PodBroker._get_broker().fail["spawn"] = error
    with pytest.raises(asyncio.TimeoutError) as info:
        await PodBroker.agent("u")
    assert info.value is error and PodBroker._spawned == {}


async def test_a_spawned_server_that_refuses_the_plugin_is_asked_once(tmp_path, monkeypatch):
    from korva_core.settings import settings

    (tmp_path / "outside.py").write_text("raise SystemExit('ran')\n")
    monkeypatch.setattr(settings, "KORVA_PLUGIN_DIRS", (PLUGINS,))
    try:
        with pytest.raises(RuntimeError) as info:
            await asyncio.wait_for(PodBroker.agent(f"file://{tmp_path / 'outside.py'}", connect_timeout=120), 100)
    finally:
        await PodBroker.release_all()
    assert str(info.value).startswith("Refused connecting to remote_agent at 127.0.0.1:")
    assert "(PERMISSION_DENIED)" in str(info.value) and "outside the allowed plug-in folders" in str(info.value)
    assert info.value.__cause__.code is grpc.StatusCode.PERMISSION_DENIED


# gRPC wraps a port out of range into range (108335 reached port 42799, -1 port 65535) and tried it for the whole
# time-out; an address without a numeric port, or in another of gRPC's forms, is gRPC's to read.
@pytest.mark.parametrize("address, port", [
    ("127.0.0.1:108335", "108335"), ("127.0.0.1:-1", "-1"), ("127.0.0.1:0", "0"), ("127.0.0.1:65536", "65536"),
    ("[::1]:70000", "70000"), ("dns:///host:99999", "99999"), ("host:+0", "+0"),
    ("host:99999999999999999999", "99999999999999999999"),
])
async def test_an_address_whose_port_is_out_of_range_is_refused_at_once(clients, address, port):
    with pytest.raises(ValueError) as info:
        await asyncio.wait_for(PodBroker._connect_with_retry("remote_agent", address, "u", 5), 60)
    assert str(info.value) == (f"Cannot connect to remote_agent at {address}: its port {port} is out of range "
                               "(a port is 1-65535)")
    assert clients.made == []


@pytest.mark.parametrize("address", ["127.0.0.1:1", "127.0.0.1:65535", "[::1]:1337", "dns:///host:8080", "host",
                                     "unix:/tmp/agent.sock", "ipv4:10.0.0.1:80", "[::1]"])
async def test_an_address_in_range_or_without_a_numeric_port_is_tried(clients, address):
    client = await asyncio.wait_for(PodBroker._connect_with_retry("remote_agent", address, "u", 5), 60)
    assert clients.made == [client] and client.kwargs["address"] == address
