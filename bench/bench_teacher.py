"""Teacher serving, in one run: a compute_reward round trip through gRPC on loopback beside the same teacher
called in process, and the request adapter's own time per request beside a plain-Python adapter.

    bash scripts/bench bench/bench_teacher.py [--round-trips N] [--requests N]

Rows:
  in process            await teacher.compute_reward(...) on the plug-in teacher (tests/teacher/plugins)
  gRPC round trip       the client's compute_reward: encode, loopback gRPC, GrpcTeacherServer, HostCore,
                        HostShim, the same teacher, decode (client and server on one event loop)
  request, native       `await core.compute_reward(request)` on HostCore's own body, with encode and decode stood
                        in by `bytes` and a teacher whose hook hands back a finished future, so that almost
                        nothing but the adapter runs; one await loop drives every row
  request, python       the same request operation written in Python as a module of its own would be: its names
                        (Serializer, Deserializer, proto) are that module's globals, bound to the same objects
  callee floor          the same field reads, codec calls, hook call and await, and keyword construction of the
                        response, written inline in the loop with the codec functions and the response class held
                        in locals: what both adapters must spend outside themselves (the interpreter's dispatch of
                        those calls included, which the native adapter does not pay)
  own time              request minus floor: what the adapter itself adds (the call of the operation, its coroutine
                        and its await, reading `hostshim`, the codec and message names and their attributes)
  empty operation       the call and await of an operation that returns at once, native and Python: the part of
                        the own time that is the coroutine bridge alone
  ... real codec        both adapters with the real Serializer and Deserializer and a numpy observation
"""

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse
import asyncio
import time

import numpy as np
from smoke import SMOKE

from korva_core._toolkit_probe import Probe
from korva_core.networking.deserializer import Deserializer
from korva_core.networking.remote_agent import client as remote_client
from korva_core.networking.remote_agent import hostcore
from korva_core.networking.remote_agent.gatehouse import Gatehouse
from korva_core.networking.remote_agent.hostcore import HostCore
from korva_core.networking.remote_agent.isolation_server.grpc_server import GrpcTeacherServer
from korva_core.networking.remote_agent.isolation_server.hostshim import HostShim
from korva_core.networking.serializer import Serializer
from korva_core.proto.vantorium.v1 import main_pb2 as proto
from korva_core.settings import settings
from korva_core.utils.plugin_util import load_from_url

PLUGINS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "teacher", "plugins")
TEACHER_URL = "file://" + os.path.realpath(os.path.join(PLUGINS, "pilot_teacher.py"))
SENSORS = {"offset": np.array([0.3, 0.4], dtype=np.float32)}


class Instant:
    """An implementation whose reward hook hands back an already finished future (the request never suspends)."""

    def __init__(self, reward=b"0.5"):
        self._done = asyncio.Future(loop=asyncio.new_event_loop())
        self._done.set_result(reward)

    def compute_reward(self, transformed_sensors, action, sim_reward):
        return self._done


class Nothing(Gatehouse):
    async def make(self, remote_url): pass
    async def compute_reward(self, transformed_sensors, action, sim_reward): pass
    async def compute_action_mask(self, transformed_sensors, action): pass
    async def compute_success_criteria(self, transformed_sensors, action): pass
    async def compute_termination(self, transformed_sensors, action): pass
    async def transform_sensors(self, sensors, action): pass
    async def transform_action(self, transformed_sensors, action): pass
    async def filtered_sensor_space(self): pass


class Transport(HostCore):
    def init(self): pass
    async def start(self): pass
    async def stop(self): pass
    async def make(self, req): pass
    async def reset(self, req=None): pass
    async def close(self, req=None): pass
    async def compute_action_mask(self, req=None): pass
    async def compute_success_criteria(self, req=None): pass
    async def compute_termination(self, req=None): pass
    async def transform_sensors(self, req=None): pass
    async def transform_action(self, req=None): pass
    async def filtered_sensor_space(self, req=None): pass
    async def get_custom_action_space(self, req=None): pass
    # compute_reward stays the adapter's own native body: it is what is measured.
    compute_reward = HostCore.compute_reward


Transport.__abstractmethods__ = frozenset()


class PythonAdapter:
    """The adapter's compute_reward request as a Python module would write it: Deserializer, Serializer and proto
    are this module's globals (imported above, and stood in for together with the adapter module's)."""

    def __init__(self, hostshim):
        self.hostshim = hostshim

    async def compute_reward(self, req=None):
        hostshim = self.hostshim
        deserialize = Deserializer.deserialize
        transformed_sensors = deserialize(req.transformed_sensors)
        action = deserialize(req.action)
        sim_reward = deserialize(req.sim_reward)
        result = await hostshim.compute_reward(transformed_sensors, action, sim_reward)
        return proto.ComputeRewardResponse(reward=Serializer.serialize(result))


class PythonProbe:
    async def noop(self):
        return None


class BytesCodec:
    deserialize = staticmethod(bytes)
    serialize = staticmethod(bytes)


def loops(request, impl):
    native = Transport(Nothing, "127.0.0.1", 0)
    native.hostshim = impl  # its hook hands back a finished future: no coroutine of its own
    python = PythonAdapter(impl)
    response = proto.ComputeRewardResponse

    async def native_loop(n):
        op = native.compute_reward
        for _ in range(n):
            await op(request)

    async def python_loop(n):
        op = python.compute_reward
        for _ in range(n):
            await op(request)

    async def floor_loop(n):
        codec_in, codec_out = Deserializer.deserialize, Serializer.serialize
        for _ in range(n):
            a = codec_in(request.transformed_sensors)
            b = codec_in(request.action)
            c = codec_in(request.sim_reward)
            r = await impl.compute_reward(a, b, c)
            response(reward=codec_out(r))

    return native_loop, python_loop, floor_loop


def empty_loops():
    """The call and await of an operation that returns at once, native and Python, and the loop alone."""
    native, python = Probe().noop, PythonProbe().noop

    async def native_loop(n):
        op = native
        for _ in range(n):
            await op()

    async def python_loop(n):
        op = python
        for _ in range(n):
            await op()

    async def bare_loop(n):
        for _ in range(n):
            pass

    return native_loop, python_loop, bare_loop


def stand_in(serializer, deserializer):
    """Binds the codec names of the native adapter's module and of this one (the Python adapter's) together."""
    global Serializer, Deserializer
    hostcore.Serializer, hostcore.Deserializer = serializer, deserializer
    Serializer, Deserializer = serializer, deserializer


def per_call(make, n):
    coroutine = make(n)
    start = time.perf_counter()
    try:
        coroutine.send(None)
    except StopIteration:
        pass
    else:
        raise AssertionError("a request suspended")
    return (time.perf_counter() - start) / n


def interleaved(makes, n, rounds=15):
    """Best time per request of each loop, measured in alternation so load drift hits all alike."""
    times = [float("inf")] * len(makes)
    for _ in range(rounds):
        for i, make in enumerate(makes):
            times[i] = min(times[i], per_call(make, n))
    return times


async def round_trips(count):
    settings.KORVA_PLUGIN_DIRS = (os.path.realpath(PLUGINS),)
    _, cls, _ = await load_from_url(TEACHER_URL)
    teacher = cls()
    server = GrpcTeacherServer(HostShim, "127.0.0.1", 0)
    await server.start()
    client = remote_client.make(run_id="bench", sim_id="sim-0", env_id="bench", address=f"127.0.0.1:{server.port}",
                                remote_url=TEACHER_URL)
    await client.init()
    try:
        assert await client.compute_reward(SENSORS, 1, 1.0) == await teacher.compute_reward(SENSORS, 1, 1.0)
        best_local = best_remote = float("inf")
        for _ in range(5):
            start = time.perf_counter()
            for _ in range(count):
                await teacher.compute_reward(SENSORS, 1, 1.0)
            best_local = min(best_local, (time.perf_counter() - start) / count)
            start = time.perf_counter()
            for _ in range(count):
                await client.compute_reward(SENSORS, 1, 1.0)
            best_remote = min(best_remote, (time.perf_counter() - start) / count)
        return best_local, best_remote
    finally:
        await client.aclose()
        await server.stop(None)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--round-trips", type=int, default=20 if SMOKE else 2000)
    parser.add_argument("--requests", type=int, default=200 if SMOKE else 20000)
    args = parser.parse_args()

    local, remote = asyncio.run(round_trips(args.round_trips))
    print(f"in process            {local * 1e6:9.2f} us")
    print(f"gRPC round trip       {remote * 1e6:9.2f} us   ratio round trip/in process = {remote / local:.0f}")

    trivial = proto.ComputeRewardRequest(transformed_sensors=b"s", action=b"a", sim_reward=b"r")
    saved = Serializer, Deserializer
    stand_in(BytesCodec, BytesCodec)
    try:
        native, python, floor = interleaved(loops(trivial, Instant()), args.requests)
    finally:
        stand_in(*saved)
    print(f"request, native       {native * 1e9:9.0f} ns")
    print(f"request, python       {python * 1e9:9.0f} ns")
    print(f"callee floor          {floor * 1e9:9.0f} ns")
    print(f"own time, native      {(native - floor) * 1e9:9.0f} ns")
    print(f"own time, python      {(python - floor) * 1e9:9.0f} ns   ratio native/python = "
          f"{(native - floor) / (python - floor):.2f} (whole request: {native / python:.2f})")
    empty_native, empty_python, bare = interleaved(empty_loops(), args.requests)
    print(f"empty operation       {(empty_native - bare) * 1e9:9.0f} ns native, "
          f"{(empty_python - bare) * 1e9:.0f} ns python   ratio native/python = "
          f"{(empty_native - bare) / (empty_python - bare):.2f}")

    encoded = proto.ComputeRewardRequest(transformed_sensors=Serializer.serialize(SENSORS),
                                         action=Serializer.serialize(1), sim_reward=Serializer.serialize(1.0))
    native, python, floor = interleaved(loops(encoded, Instant(0.5)), args.requests // 8)
    print(f"request, real codec   {native * 1e9:9.0f} ns native, {python * 1e9:.0f} ns python   "
          f"ratio native/python = {native / python:.2f}")


if __name__ == "__main__":
    main()
