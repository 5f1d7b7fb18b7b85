"""The bytes of the requests a teacher server decodes and serves at once are bounded (decoding multiplies a
request's size in memory): past the bound a request waits for its turn, past what may wait it is answered
RESOURCE_EXHAUSTED, and a request that fits never waits behind a larger one. Over real gRPC on loopback."""

import asyncio
import collections
import re

import grpc
import pytest

from korva_core.networking.remote_agent import client as remote_client
from korva_core.networking.remote_agent.client import RemoteTeacherError
from korva_core.networking.remote_agent.isolation_server import grpc_server
from korva_core.networking.remote_agent.isolation_server.grpc_server import GrpcTeacherServer

from teacher_support import Recorder, until

BOUND = 100_000
BIG = "x" * 60_000  # a request of some 60 KB: one runs within the bound, two do not


class Gated(Recorder):
    """compute_reward holds until the gate its action names opens, and notes that it started."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.gates = collections.defaultdict(asyncio.Event)
        self.entered = []

    async def compute_reward(self, transformed_sensors, action, sim_reward):
        self.entered.append(action)
        await self.gates[action].wait()
        return 1.0


@pytest.fixture
async def server(monkeypatch):
    monkeypatch.setattr(grpc_server, "MAX_BYTES_IN_FLIGHT", BOUND, raising=False)
    core = GrpcTeacherServer(Gated, "127.0.0.1", 0)
    await core.start()
    yield core
    await core.stop(None)


@pytest.fixture
async def connect(server):
    clients = []

    async def connect(**timeouts):
        client = remote_client.GrpcRemoteAgentClient(run_id="run", sim_id="sim", env_id="env",
                                                     address=f"127.0.0.1:{server.port}", remote_url="any.py",
                                                     **timeouts)
        await client.init()
        clients.append(client)
        return client

    yield connect
    for client in clients:
        await client.aclose()


def in_flight(server):
    """(bytes of the requests running, of those waiting for their turn)."""
    budget = getattr(server, "_budget", None)
    return (budget.running, budget.waiting) if budget is not None else (None, None)


async def test_a_request_past_the_bound_waits_its_turn_and_one_that_fits_does_not(server, connect):
    client = await connect()
    impl = server.hostshim
    first = asyncio.ensure_future(client.compute_reward(BIG, "first", 0.0))
    await until(lambda: impl.entered == ["first"])
    second = asyncio.ensure_future(client.compute_reward(BIG, "second", 0.0))
    await until(lambda: in_flight(server)[1] > 0)
    impl.gates["small"].set()
    # A small request fits beside the first: it runs at once, although the second was there before it.
    assert await client.compute_reward({"x": 1}, "small", 0.0) == 1.0
    assert impl.entered == ["first", "small"]
    impl.gates["first"].set()
    assert await first == 1.0
    await until(lambda: impl.entered == ["first", "small", "second"])
    impl.gates["second"].set()
    assert await second == 1.0
    assert in_flight(server) == (0, 0)


async def test_a_request_past_what_may_wait_is_answered_resource_exhausted(server, connect):
    client = await connect()
    impl = server.hostshim
    running = asyncio.ensure_future(client.compute_reward(BIG, "running", 0.0))
    await until(lambda: impl.entered == ["running"])
    waiting = []
    for n in range(6):  # some 360 KB of the 400 KB that may wait
        impl.gates[f"waiting {n}"].set()
        before = in_flight(server)[1]
        waiting.append(asyncio.ensure_future(client.compute_reward(BIG, f"waiting {n}", 0.0)))
        await until(lambda: in_flight(server)[1] > before)
    with pytest.raises(RemoteTeacherError) as refused:
        await client.compute_reward(BIG, "one too many", 0.0)
    assert refused.value.code is grpc.StatusCode.RESOURCE_EXHAUSTED
    assert re.fullmatch(r"ServerBusy: the teacher server is busy: the requests waiting for their turn hold 360\d{3} "
                        r"bytes, and this one's 60\d{3} would pass the 400000 that may wait", refused.value.details)
    impl.gates["running"].set()
    assert await asyncio.gather(running, *waiting) == [1.0] * 7
    assert "one too many" not in impl.entered and in_flight(server) == (0, 0)


@pytest.mark.parametrize("given_up", ["running", "waiting"])
async def test_a_request_whose_caller_gives_up_gives_its_bytes_back(server, connect, given_up):
    impl = server.hostshim
    impatient = await connect(request_timeout=0.5)
    client = await connect()
    held = None
    if given_up == "waiting":
        held = asyncio.ensure_future(client.compute_reward(BIG, "held", 0.0))
        await until(lambda: impl.entered == ["held"])
    with pytest.raises(RemoteTeacherError) as gone:
        await impatient.compute_reward(BIG, "given up", 0.0)
    assert gone.value.code is grpc.StatusCode.DEADLINE_EXCEEDED
    if held is not None:
        assert impl.entered == ["held"]  # it never ran
        impl.gates["held"].set()
        assert await held == 1.0
    await until(lambda: in_flight(server) == (0, 0))
    impl.gates["next"].set()
    assert await client.compute_reward(BIG, "next", 0.0) == 1.0


@pytest.fixture
async def few_calls(monkeypatch):
    """A server that takes 4 calls at once, and the sizes of the requests it has read."""
    monkeypatch.setattr(grpc_server, "MIN_CALLS", 4, raising=False)
    decoded = []
    lenient = grpc_server._lenient

    def counting(message):
        decode = lenient(message)

        def count(data):
            decoded.append(len(data))
            return decode(data)

        return count

    monkeypatch.setattr(grpc_server, "_lenient", counting)
    monkeypatch.setattr(grpc_server, "MAX_BYTES_IN_FLIGHT", BOUND, raising=False)
    core = GrpcTeacherServer(Gated, "127.0.0.1", 0)
    await core.start()
    yield core, decoded
    await core.stop(None)


async def test_calls_past_the_servers_bound_are_refused_before_their_requests_are_read(few_calls):
    # Several clients' large requests at once: the server takes so many calls (4 here: one running, three waiting
    # for their bytes' turn), and gRPC refuses the others before any of their bytes are read, whatever their
    # number; those it took are answered.
    server, decoded = few_calls
    clients = [remote_client.GrpcRemoteAgentClient(run_id="run", sim_id=f"sim-{n}", env_id="env",
                                                   address=f"127.0.0.1:{server.port}", remote_url="any.py")
               for n in range(3)]
    try:
        for client in clients:
            await client.init()
        impl = server.hostshim
        calls = [asyncio.ensure_future(client.compute_reward(BIG, "held", 0.0)) for client in clients for _ in range(3)]
        await until(lambda: sum(call.done() for call in calls) == 5)
        refused = [call.exception() for call in calls if call.done()]
        assert {(error.code, error.details) for error in refused} == {
            (grpc.StatusCode.RESOURCE_EXHAUSTED, "Concurrent RPC limit exceeded!")}
        assert sum(size > 60_000 for size in decoded) == 4 and impl.entered == ["held"]
        impl.gates["held"].set()
        assert await asyncio.gather(*(call for call in calls if not call.done())) == [1.0] * 4
        assert sum(size > 60_000 for size in decoded) == 4 and in_flight(server) == (0, 0)
    finally:
        for client in clients:
            await client.aclose()
