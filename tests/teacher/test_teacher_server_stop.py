"""A teacher server process stopped by its signals while calls are under way, over real gRPC: each call left is
ended UNAVAILABLE, the process ends within its bound with exit code 0, and its log holds one stopping line and
nothing but what a stop names: no error and no traceback."""

import asyncio
import re
import signal
import time

import grpc
import pytest

from korva_core.networking.serializer import Serializer
from korva_core.proto.vantorium.v1 import main_pb2 as proto

from teacher_support import PluginHost, Proxy, ServerProcess, outcome, silent_request

COMPUTE_REWARD = "/vantorium.v1.RemoteAgentService/ComputeReward"
UNAVAILABLE, CANCELLED, DEADLINE_EXCEEDED = (grpc.StatusCode.UNAVAILABLE, grpc.StatusCode.CANCELLED,
                                             grpc.StatusCode.DEADLINE_EXCEEDED)
# The command's bound on a stop: a second for the requests under way, a second more for what they left.
STOP_BOUND_S = 2.0

TEACHER = '''
import asyncio

from korva_core.orchestration.agent.tutorbase import TutorBase

STARTED = {started!r}


class Teacher(TutorBase):
    async def compute_reward(self, transformed_sensors, action, sim_reward):
        with open(STARTED, "a") as started:
            started.write("started\\n")
        if action == "hang":  # ended by its cancellation
            await asyncio.sleep(3600)
        while True:  # shrugs off its cancellation
            try:
                await asyncio.sleep(3600)
            except asyncio.CancelledError:
                pass

    async def compute_success_criteria(self, transformed_sensors, action):
        return False

    async def transform_action(self, transformed_sensors, action):
        return action

    async def filtered_sensor_space(self):
        return []
'''

# What a stop's log may hold beside its informational lines (the README names each).
STOP_WARNINGS = ("Teacher server stops without waiting for ",
                 "Teacher request compute_reward refused: RequestNotDelivered: the request did not come in within 1 s "
                 "of its turn to be read, while other calls waited for theirs")


class Folder:
    def __init__(self, root):
        self.root = root
        self.started = root / "started"
        self.teacher = root / "teacher.py"
        self.teacher.write_text(TEACHER.format(started=str(self.started)))
        self.url = f"file://{self.teacher}"

    def hooks_started(self):
        return len(self.started.read_text().splitlines()) if self.started.exists() else 0


@pytest.fixture
def folder(tmp_path):
    return Folder(tmp_path)


@pytest.fixture(scope="module")
def web():
    host = PluginHost()
    yield host
    host.close()


def start_server(folder):
    return ServerProcess(str(folder.root / "server.log"), "--host", "127.0.0.1", "--port", "0", "--plugin-dir",
                         str(folder.root), env={"KORVA_PLUGIN_HOSTS": "127.0.0.1"}).start()


async def until(condition, timeout=30):
    ends = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < ends, "the condition did not come about"
        await asyncio.sleep(0.02)


def hook_request(action):
    return proto.ComputeRewardRequest(transformed_sensors=Serializer.serialize({"x": 1}),
                                      action=Serializer.serialize(action),
                                      sim_reward=Serializer.serialize(0.0)).SerializeToString()


class Calls:
    """Calls under way at a server, each on a connection of its own (a subchannel pool of each channel's own)."""

    def __init__(self, address):
        self.address = address
        self.channels = []
        self.calls = []

    def channel(self, address=None):
        self.channels.append(grpc.aio.insecure_channel(address or self.address, options=[
            ("grpc.use_local_subchannel_pool", 1), ("grpc.max_send_message_length", 64 << 20)]))
        return self.channels[-1]

    def add(self, call):
        self.calls.append(asyncio.ensure_future(outcome(call)))

    async def close(self):
        for call in self.calls:
            call.cancel()
        for channel in self.channels:
            await channel.close(None)


async def make_teacher(calls, folder):
    make = proto.RemoteAgentMakeRequest(remote_url=folder.url).SerializeToString()
    assert await outcome(calls.channel().unary_unary("/vantorium.v1.RemoteAgentService/Make")(make, timeout=30)) == (
        grpc.StatusCode.OK, None)


async def hooks(calls, folder, web, action):
    """Three hooks under way, which end by their cancellation (hang) or shrug it off (stubborn)."""
    await make_teacher(calls, folder)
    for _ in range(3):
        calls.add(calls.channel().unary_unary(COMPUTE_REWARD)(hook_request(action)))
    await until(lambda: folder.hooks_started() == 3)


async def downloads(calls, folder, web):
    """Three makes whose plug-in is being downloaded (a byte a second)."""
    web.routes["/drip.py"] = (200, {}, PluginHost.DRIP)
    make = proto.RemoteAgentMakeRequest(remote_url=f"{web.url}/drip.py").SerializeToString()
    for _ in range(3):
        calls.add(calls.channel().unary_unary("/vantorium.v1.RemoteAgentService/Make")(make))
    await until(lambda: web.open_drips == 3)


async def silent_calls(calls, folder, web):
    """200 connections with 3 calls each that never send their request."""
    started = []
    for _ in range(200):
        channel = calls.channel()
        for _ in range(3):
            started.append(channel.stream_unary(COMPUTE_REWARD)(silent_request()))
    for call in started:
        await call.wait_for_connection()
        calls.add(call)


async def large_requests(calls, folder, web):
    """Two requests of 24 MiB of "[{},{},...]" come in whole and are being decoded."""
    await make_teacher(calls, folder)
    large = proto.ComputeRewardRequest(transformed_sensors=b"[" + b"{}," * (8 << 20) + b"{}]",
                                       action=Serializer.serialize("hang")).SerializeToString()
    proxy = Proxy(calls.address)
    calls.proxy = proxy
    for _ in range(2):
        calls.add(calls.channel(proxy.address).unary_unary(COMPUTE_REWARD)(large))
    await asyncio.to_thread(proxy.passed, 2 * len(large))


@pytest.mark.parametrize("under_way, process_signal", [
    (lambda calls, folder, web: hooks(calls, folder, web, "hang"), signal.SIGTERM),
    (lambda calls, folder, web: hooks(calls, folder, web, "stubborn"), signal.SIGINT),
    (downloads, signal.SIGHUP),
    (silent_calls, signal.SIGTERM),
    (large_requests, signal.SIGTERM),
], ids=["hooks ended by their cancellation", "hooks that shrug off their cancellation", "makes mid-download",
        "200 connections with 3 silent calls each", "large requests being decoded"])
async def test_a_stop_ends_the_calls_under_way_unavailable_and_logs_no_error(folder, web, under_way,
                                                                             process_signal):
    server = start_server(folder)
    calls = Calls(server.address)
    try:
        await under_way(calls, folder, web)
        signalled = time.monotonic()
        server.process.send_signal(process_signal)
        assert await asyncio.to_thread(server.process.wait, 30) == 0
        took = time.monotonic() - signalled
        outcomes = await asyncio.gather(*calls.calls)
    finally:
        await calls.close()
        if hasattr(calls, "proxy"):
            calls.proxy.close()
        server.stop()
    # Every call is ended by the stop, UNAVAILABLE (CANCELLED for one the server had not taken up yet), but for one
    # the server ended in its grace period as it ends any call whose request does not come in (a turn taken back
    # from a silent call).
    taken_back = (DEADLINE_EXCEEDED, STOP_WARNINGS[1].split(" refused: ")[1])
    ended = {code for code, details in outcomes if (code, details) != taken_back}
    assert ended and ended <= {UNAVAILABLE, CANCELLED}, outcomes
    log = server.log()
    assert "Traceback" not in log and " ERROR " not in log, log[-5000:]
    assert re.findall(r"Teacher server stopping on \w+", log) == [f"Teacher server stopping on {process_signal.name}"]
    assert [line for line in log.splitlines() if " WARNING " in line
            and not line.split(": ", 1)[1].startswith(STOP_WARNINGS)] == []
    assert took < STOP_BOUND_S + 3, took  # the README's bound, with a margin for a busy machine


async def test_several_signals_at_once_stop_the_server_once(folder):
    server = start_server(folder)
    try:
        for process_signal in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            server.process.send_signal(process_signal)
        assert await asyncio.to_thread(server.process.wait, 30) == 0
    finally:
        server.stop()
    # Python runs the handlers of signals that came together in its own order: any one of them is the one named.
    assert len(re.findall(r"Teacher server stopping on (?:SIGTERM|SIGINT|SIGHUP)\n", server.log())) == 1, server.log()
