"""Calls that send their request slowly, or never, beside ordinary ones, over real gRPC on loopback: they never keep
an ordinary call from being read and answered, and a call whose request does not come in within its time is ended
with DEADLINE_EXCEEDED, its turn to be read given to the next call."""

import asyncio
import os
import subprocess
import sys
import time

import grpc
import numpy as np
import pytest

from korva_core.networking.remote_agent import client as remote_client
from korva_core.networking.remote_agent.isolation_server import grpc_server
from korva_core.networking.remote_agent.isolation_server.grpc_server import GrpcTeacherServer
from korva_core.networking.remote_agent.isolation_server.hostshim import HostShim
from korva_core.networking.serializer import Serializer
from korva_core.proto.vantorium.v1 import main_pb2 as proto
from korva_core.settings import settings

from teacher_support import PLUGINS, Proxy, Recorder, ServerProcess, outcome, silent_request, until

TEACHER_URL = "file://" + os.path.join(PLUGINS, "pilot_teacher.py")
COMPUTE_REWARD = "/vantorium.v1.RemoteAgentService/ComputeReward"
# A request of 1 MB that a trickling call sends at 2 KB a tenth of a second, after its first 4 KB (its headers).
TRICKLED = proto.ComputeRewardRequest(transformed_sensors=b"[" + b"0," * 500_000 + b"0]").SerializeToString()
TAKEN_BACK = ("RequestNotDelivered: the request did not come in within 1 s of its turn to be read, while other calls "
              "waited for theirs")


@pytest.fixture(params=[None, 16 * 1024 * 1024], ids=["default bound", "bound of 16 MiB"])
async def server(request, monkeypatch):
    monkeypatch.setattr(settings, "KORVA_PLUGIN_DIRS", (PLUGINS,))
    if request.param is not None:
        monkeypatch.setattr(grpc_server, "MAX_BYTES_IN_FLIGHT", request.param)
    core = GrpcTeacherServer(HostShim, "127.0.0.1", 0)
    await core.start()
    yield core
    await core.stop(None)


@pytest.fixture
async def channels():
    opened = []

    def channel(address):
        opened.append(grpc.aio.insecure_channel(address))
        return opened[-1]

    yield channel
    for channel in opened:
        await channel.close(None)


async def the_request(payload):
    yield payload


def turns(server):
    """(calls holding a turn to read, calls waiting for one)."""
    held = server._turns._held
    return len(held), len(server._turns._waiting)


@pytest.mark.parametrize("kind", ["silent", "trickling"])
async def test_calls_that_hold_every_turn_keep_no_ordinary_call_waiting(server, channels, kind):
    count = server._turns.count
    proxies = []
    try:
        holders = []
        for _ in range(count):  # each on a connection of its own, as several clients would
            if kind == "silent":
                call = channels(f"127.0.0.1:{server.port}").stream_unary(COMPUTE_REWARD)(silent_request())
            else:
                proxies.append(Proxy(f"127.0.0.1:{server.port}", head=4096, pace=2048))
                call = channels(proxies[-1].address).stream_unary(COMPUTE_REWARD)(the_request(TRICKLED))
            holders.append(asyncio.ensure_future(outcome(call)))
        await until(lambda: turns(server) == (count, 0))
        teacher = remote_client.GrpcRemoteAgentClient(run_id="run", sim_id="sim", env_id="env",
                                                      address=f"127.0.0.1:{server.port}", remote_url=TEACHER_URL,
                                                      make_timeout=30.0, request_timeout=30.0)
        try:
            await teacher.init()  # a make and a hook, each read in a turn taken back from one of them
            assert await teacher.compute_reward({"offset": [0.3, 0.4]}, 1, 0.0) == pytest.approx(-0.5)
        finally:
            await teacher.aclose()
        ended = [holder.result() for holder in holders if holder.done()]
        assert ended == [(grpc.StatusCode.DEADLINE_EXCEEDED, TAKEN_BACK)] * len(ended)
        assert 1 <= len(ended) <= 2  # no more than the ordinary calls needed
    finally:
        for holder in holders:
            holder.cancel()
        for proxy in proxies:
            proxy.close()


async def test_many_silent_calls_of_one_client_wait_behind_each_other_not_ahead_of_another_client(server,
                                                                                                    channels):
    count = server._turns.count
    events = []  # ("waits", peer) when a call finds no turn free, ("given", peer) when it gets one
    acquire, give = server._turns.acquire, server._turns._give

    async def acquiring(peer=""):
        if len(server._turns._held) >= count or server._turns._waiting:
            events.append(("waits", peer))
        return await acquire(peer)

    def giving(peer):
        events.append(("given", peer))
        return give(peer)

    server._turns.acquire, server._turns._give = acquiring, giving
    channel = channels(f"127.0.0.1:{server.port}")
    holders = [asyncio.ensure_future(outcome(channel.stream_unary(COMPUTE_REWARD)(silent_request())))
               for _ in range(4 * count)]
    try:
        await until(lambda: turns(server) == (count, 3 * count))
        silent_peer = events[0][1]
        teacher = remote_client.GrpcRemoteAgentClient(run_id="run", sim_id="sim", env_id="env",
                                                      address=f"127.0.0.1:{server.port}", remote_url=TEACHER_URL,
                                                      make_timeout=30.0, request_timeout=30.0)
        try:
            await teacher.init()
            assert await teacher.compute_reward({"offset": [0.3, 0.4]}, 1, 0.0) == pytest.approx(-0.5)
        finally:
            await teacher.aclose()
    finally:
        for holder in holders:
            holder.cancel()
    # Every call of the other client that had to wait got the first turn that came free after it began waiting,
    # ahead of the silent client's calls that had waited longer.
    waited = 0
    for i, (what, peer) in enumerate(events):
        if what == "waits" and peer != silent_peer:
            waited += 1
            assert next(event for event in events[i + 1:] if event[0] == "given") == ("given", peer)
    assert waited >= 1


async def test_a_call_whose_request_never_comes_is_ended_at_the_bound_and_frees_its_turn(server, channels,
                                                                                       monkeypatch):
    monkeypatch.setattr(grpc_server, "REQUEST_DELIVERY_S", 0.5)
    channel = channels(f"127.0.0.1:{server.port}")
    silent = [asyncio.ensure_future(outcome(channel.stream_unary(COMPUTE_REWARD)(silent_request())))
              for _ in range(server._turns.count)]
    # With nobody waiting for a turn, each is ended only at the bound on the time a request takes to come in.
    assert set(await asyncio.gather(*silent)) == {
        (grpc.StatusCode.DEADLINE_EXCEEDED,
         "RequestNotDelivered: the request did not come in within 0.5 s of its turn to be read")}
    assert turns(server) == (0, 0)
    assert await outcome(channel.unary_unary("/vantorium.v1.RemoteAgentService/Close")(b"")) == (
        grpc.StatusCode.OK, None)


QUICK_CLIENT = """
import asyncio, os, sys, time

from korva_core.networking.remote_agent.client import GrpcRemoteAgentClient


async def main(address, url, stop):
    client = GrpcRemoteAgentClient(run_id="run", sim_id="quick", env_id="env", address=address, remote_url=url,
                                   request_timeout=60.0)
    await client.init()
    print("ready", flush=True)
    while not os.path.exists(stop):
        await client.compute_reward({"offset": [0.3, 0.4]}, 1, 0.0)
        print("answered", time.monotonic(), flush=True)
    await client.aclose()


asyncio.run(main(*sys.argv[1:]))
"""


async def test_a_large_request_is_decoded_while_a_quick_client_in_another_process_is_answered(tmp_path):
    # 60 MiB of "[{},{},...]" takes the server seconds to decode: a quick client's requests, in a process of its
    # own, are answered between the moment the large one has come in whole and the moment it is answered.
    server = ServerProcess(str(tmp_path / "server.log"), "--host", "127.0.0.1", "--port", "0", "--plugin-dir",
                           PLUGINS).start()
    stop = tmp_path / "stop"
    quick = subprocess.Popen([sys.executable, "-c", QUICK_CLIENT, server.address, TEACHER_URL, str(stop)],
                             stdout=subprocess.PIPE, text=True)
    proxy = Proxy(server.address)
    try:
        assert (await asyncio.to_thread(quick.stdout.readline)) == "ready\n"
        large = proto.ComputeRewardRequest(transformed_sensors=b"[" + b"{}," * (20 << 20) + b"{}]").SerializeToString()
        async with grpc.aio.insecure_channel(proxy.address) as channel:
            call = asyncio.ensure_future(outcome(channel.unary_unary(COMPUTE_REWARD)(large, timeout=120)))
            came_in = await asyncio.to_thread(proxy.passed, len(large))
            code, details = await call  # the pilot teacher finds no "offset" among the empty objects
            answered = time.monotonic()
        assert code is grpc.StatusCode.UNKNOWN and details.startswith("TypeError"), details
        stop.touch()
        lines = (await asyncio.to_thread(quick.communicate, timeout=60))[0].splitlines()
        meanwhile = [line for line in lines if came_in < float(line.split()[1]) < answered]
        assert len(meanwhile) >= 10, (len(lines), len(meanwhile))
        assert server.alive()
    finally:
        stop.touch()
        if quick.poll() is None:
            quick.kill()
        quick.wait()
        proxy.close()
        server.stop()


LARGE = {"rows": [[row, row + 0.5, "cell"] for row in range(8000)], "image": np.arange(40_000, dtype=np.float32),
         "notes": [{"at": n, "tags": ["a", "b"]} for n in range(2000)]}


class PartKeeper(Recorder):
    """Keeps only a part of what it is given: the first value inside the sensors and the action."""

    async def compute_reward(self, transformed_sensors, action, sim_reward):
        inner = next(iter(transformed_sensors.values())) if isinstance(transformed_sensors, dict) else \
            transformed_sensors[0]
        self.calls.append(("compute_reward part", (inner, action)))


@pytest.fixture(params=[Recorder, PartKeeper], ids=["the teacher keeps it all", "the teacher keeps a part"])
async def recording(request):
    core = GrpcTeacherServer(request.param, "127.0.0.1", 0)
    await core.start()
    client = remote_client.GrpcRemoteAgentClient(run_id="run", sim_id="sim", env_id="env",
                                                 address=f"127.0.0.1:{core.port}", remote_url="any.py")
    await client.init()
    yield core, client
    await client.aclose()
    await core.stop(None)


@pytest.mark.parametrize("sensors, action", [
    ({"offset": [0.3, 0.4]}, 1),
    (LARGE, [LARGE["notes"][:3], 2]),
    ([{}] * 30_000, {"large": LARGE["rows"]}),
], ids=["small, decoded on the loop", "large, decoded on a thread", "many objects, decoded on a thread"])
async def test_a_request_reaches_the_teacher_as_sent_wherever_it_is_decoded(recording, sensors, action):
    # The teacher keeps what it was given (the recorder does): letting go of a large request's values after it
    # never takes apart what the teacher holds.
    server, client = recording
    assert (len(Serializer.serialize(sensors)) > grpc_server.INLINE_DECODE_BYTES) == ("offset" not in sensors)
    await client.compute_reward(sensors, action, 0.5)
    await until(lambda: (server._budget.running, server._budget.waiting) == (0, 0))
    name, args = server.hostshim.calls[-1]
    if name == "compute_reward part":
        inner = next(iter(sensors.values())) if isinstance(sensors, dict) else sensors[0]
        sent = (inner, action)
    else:
        sent = (sensors, action, 0.5)
    assert [Serializer.serialize(value) for value in args] == [Serializer.serialize(value) for value in sent]


@pytest.mark.parametrize("field", [b"[1,", b"[" + b"1," * 40_000 + b"]"], ids=["small", "large"])
async def test_a_value_that_does_not_decode_is_the_callers_wherever_it_is_decoded(recording, channels, field):
    server, _ = recording
    request = proto.ComputeRewardRequest(transformed_sensors=field).SerializeToString()
    code, details = await outcome(channels(f"127.0.0.1:{server.port}").unary_unary(COMPUTE_REWARD)(request))
    assert code is grpc.StatusCode.INVALID_ARGUMENT and details.startswith(
        "MalformedValueError: malformed encoded value: "), details
    assert [name for name, _ in server.hostshim.calls] == ["make"]


@pytest.mark.parametrize("bound, turns", [(None, 8), ("16777216", 1)], ids=["default bound", "bound of 16 MiB"])
async def test_the_command_ends_silent_calls_that_keep_an_ordinary_one_waiting(tmp_path, bound, turns):
    # As many silent calls as the command's server has turns, then an ordinary make and hook, all on one connection
    # (its calls reach the server in the order sent): the ordinary calls are answered, each through a turn taken
    # back from a silent call.
    server = ServerProcess(str(tmp_path / "server.log"), "--host", "127.0.0.1", "--port", "0", "--plugin-dir",
                           PLUGINS, *(("--max-bytes-in-flight", bound) if bound else ())).start()
    try:
        async with grpc.aio.insecure_channel(server.address) as channel:
            calls = [channel.stream_unary(COMPUTE_REWARD)(silent_request()) for _ in range(turns)]
            for call in calls:
                await call.wait_for_connection()  # its headers sent: it reached the server before the make
            silent = [asyncio.ensure_future(outcome(call)) for call in calls]
            make = proto.RemoteAgentMakeRequest(remote_url=TEACHER_URL).SerializeToString()
            assert await outcome(channel.unary_unary("/vantorium.v1.RemoteAgentService/Make")(make, timeout=30)) == (
                grpc.StatusCode.OK, None)
            hook = proto.ComputeRewardRequest(transformed_sensors=Serializer.serialize({"offset": [0.3, 0.4]}),
                                              action=Serializer.serialize(1),
                                              sim_reward=Serializer.serialize(0.0)).SerializeToString()
            assert await outcome(channel.unary_unary(COMPUTE_REWARD)(hook, timeout=30)) == (grpc.StatusCode.OK, None)
            ended = [call.result() for call in silent if call.done()]
            assert 1 <= len(ended) <= 2 and set(ended) == {(grpc.StatusCode.DEADLINE_EXCEEDED, TAKEN_BACK)}
            for call in silent:
                call.cancel()
        assert "Teacher request compute_reward refused: " + TAKEN_BACK in server.log()
    finally:
        server.stop()


async def waiting_for(turns, peer):
    """A call of `peer` waiting for its turn (begun before this returns)."""
    waiter = asyncio.ensure_future(turns.acquire(peer))
    await asyncio.sleep(0)
    assert not waiter.done()
    return waiter


@pytest.mark.parametrize("served_before, ahead", [(True, "ordinary"), (False, "new")],
                         ids=["a client served before, then new connections", "a flood's connection, then a new one"])
async def test_a_freed_turn_goes_to_the_connection_that_went_longest_without_one(served_before, ahead):
    turns = grpc_server._ReadingTurns(1)
    if served_before:  # the ordinary client was given a turn, then a churner's new connection took the next
        turns.release(await turns.acquire("ordinary"))
        held = await turns.acquire("churn-0")
        waiters = {"ordinary": await waiting_for(turns, "ordinary")}
        waiters.update({f"churn-{n}": await waiting_for(turns, f"churn-{n}") for n in (1, 2, 3)})
    else:  # one client holds the turn and has more calls waiting; a new connection's call comes after them
        held = await turns.acquire("flood")
        waiters = {f"flood {n}": await waiting_for(turns, "flood") for n in (1, 2, 3)}
        waiters["new"] = await waiting_for(turns, "new")
    try:
        turns.release(held)
        await asyncio.sleep(0)
        assert [name for name, waiter in waiters.items() if waiter.done()] == [ahead]
    finally:
        for waiter in waiters.values():
            waiter.cancel()


# Clients that open a connection of their own for each silent call (a subchannel pool of each channel's own: a
# connection per channel), closing it when the call ends: two turns' worth at the default bound.
CHURNERS = 16


async def churn(address, ended):
    """A client that sends silent calls one after another, each on a new connection; `ended` counts them."""
    while True:
        async with grpc.aio.insecure_channel(address, options=[("grpc.use_local_subchannel_pool", 1)]) as channel:
            await outcome(channel.stream_unary(COMPUTE_REWARD)(silent_request()))
        ended.append(None)


async def test_clients_opening_a_connection_per_silent_call_starve_no_client_on_one_connection(tmp_path):
    # A connection new to the server gains nothing over one already served: however clients open their
    # connections, a client on one long-lived connection has each call read within about a second per turn's worth
    # of the clients waiting with it (here some 2 to 3 s; its deadline is far beyond). A new connection that went
    # ahead of every one served before starved it for as long as the churn went on.
    server = ServerProcess(str(tmp_path / "server.log"), "--host", "127.0.0.1", "--port", "0", "--plugin-dir",
                           PLUGINS).start()
    ended = []
    churners = []
    teacher = server.client(TEACHER_URL, make_timeout=20.0, request_timeout=20.0)
    try:
        await teacher.init()
        churners = [asyncio.ensure_future(churn(server.address, ended)) for _ in range(CHURNERS)]
        await until(lambda: len(ended) >= CHURNERS, tries=6000)  # the churners' calls taken back in turn
        for _ in range(3):
            assert await teacher.compute_reward({"offset": [0.3, 0.4]}, 1, 0.0) == pytest.approx(-0.5)
    finally:
        for churner in churners:
            churner.cancel()
        await asyncio.gather(*churners, return_exceptions=True)
        await teacher.aclose()
        server.stop()
