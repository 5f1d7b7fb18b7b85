"""Teacher serving, in one run: a compute_reward round trip through gRPC on loopback beside the same teacher
called in process, and the request adapter's own time per request beside a plain-Python adapter.

    bash scripts/bench bench/bench_teacher.py [--round-trips N] [--requests N] [--memory-mib MIB]
        [--memory-count COUNT] [--memory-hold HOLD] [--memory-bound-mib BOUND] [--memory-clients CLIENTS...]
        [--latency-mib MIB] [--churners N] [--churn-calls N] [--churn-deadline S] [--stop-connections N]
        [--stop-mib MIB] [--stop-count COUNT]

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
  peak memory           a teacher server process (the command) sent COUNT requests at once, each MIB MiB of JSON
                        empty objects ("[{},{},...]", the costliest shape to decode) to a hook that awaits HOLD
                        seconds: how far the server's peak resident memory rises above its mark before, for one
                        request alone, for COUNT with the bound on the bytes in flight lifted (as the server was
                        before it had one), and for COUNT with a bound of BOUND MiB; each ratio is to one alone.
                        Requests past the bound wait (or get RESOURCE_EXHAUSTED when too many bytes wait already,
                        or the server takes no more calls at once); the outcomes are counted. Then COUNT at once
                        from each of CLIENTS clients (a connection each) with the bound of BOUND MiB: the peak stays
                        whatever their number. (--memory-mib 64 --memory-count 4 --memory-bound-mib 128: the
                        largest requests at the server's default bound.)
  quick client          a client in a process of its own calls compute_reward in a loop, alone, then while a
                        request of MIB MiB (--latency-mib) of "[{},{},...]" comes in, is decoded and answered: its
                        median and worst latency in both spans, and the server's peak memory above its mark
  client beside churn   a client on one long-lived connection calls compute_reward (--churn-calls times) on a
                        teacher server (the command) while N clients (--churners) each open a new connection for
                        every call that sends nothing, closing it when the server ends the call: the client's median
                        and worst latency, and how many of its calls ended DEADLINE_EXCEEDED at its deadline
                        (--churn-deadline); the bound to compare with is about a second per turn's worth of the
                        clients waiting (8 turns at the default bound)
  stop                  a teacher server (the command) sent SIGTERM while calls are under way: N connections
                        (--stop-connections) with 3 calls each that send nothing, then COUNT requests of MIB MiB of
                        "[{},{},...]" being decoded: the seconds from the signal to the process's end (the bound is
                        2 s) and the ERROR lines and tracebacks in its log
"""

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse
import asyncio
import collections
import signal
import subprocess
import sys
import tempfile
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


HOLDING_TEACHER = """
import asyncio

from korva_core.orchestration.agent.tutorbase import TutorBase


class Holding(TutorBase):
    async def compute_reward(self, transformed_sensors, action, sim_reward):
        await asyncio.sleep(action)  # the decoded request stays alive meanwhile, as it does for any hook that waits
        return float(len(transformed_sensors))

    async def compute_success_criteria(self, transformed_sensors, action):
        return False

    async def transform_action(self, transformed_sensors, action):
        return action

    async def filtered_sensor_space(self):
        return []
"""


def resident_kib(pid, field):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} for process {pid}")


async def memory_rise(folder, mib, count, hold, bound, clients=1):
    """(MiB the server's peak resident memory rose above its mark before the requests, outcomes counted) for
    `count` requests of `mib` MiB at once from each of `clients` clients (a connection each) against a server
    whose bound on the bytes in flight is `bound`."""
    import grpc

    process = subprocess.Popen(
        [sys.executable, "-m", "korva_core.networking.remote_agent.isolation_server", "--host", "127.0.0.1",
         "--port", "0", "--plugin-dir", folder, "--max-bytes-in-flight", str(bound)],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, cwd=folder)
    try:
        address = process.stdout.readline().split()[-1]
        client = remote_client.make(run_id="bench", sim_id="sim-0", env_id="bench", address=address,
                                    remote_url="file://" + os.path.join(folder, "holding.py"))
        await client.init()
        await client.compute_reward({}, 0.0, 0.0)
        await client.aclose()
        mark = resident_kib(process.pid, "VmRSS")
        items = (mib * 1024 * 1024 - 64) // 3  # the whole message within the MIB MiB that gRPC takes
        request = proto.ComputeRewardRequest(transformed_sensors=b"[" + b"{}," * (items - 1) + b"{}]",
                                             action=Serializer.serialize(hold), sim_reward=Serializer.serialize(0.0))
        payload = request.SerializeToString()
        # A subchannel pool of each channel's own: a connection per client, as separate processes have.
        options = [("grpc.max_send_message_length", len(payload) + 1024), ("grpc.use_local_subchannel_pool", 1)]
        channels = [grpc.aio.insecure_channel(address, options=options) for _ in range(clients)]
        try:
            async def one(channel):
                try:
                    await channel.unary_unary("/vantorium.v1.RemoteAgentService/ComputeReward")(payload, timeout=600)
                except grpc.aio.AioRpcError as error:
                    return error.code().name
                return "OK"

            outcomes = collections.Counter(await asyncio.gather(*(one(channel) for channel in channels
                                                                  for _ in range(count))))
        finally:
            for channel in channels:
                await channel.close()
        return (resident_kib(process.pid, "VmHWM") - mark) / 1024, outcomes
    finally:
        process.terminate()
        process.wait()
        process.stdout.close()


async def memory_peaks(mib, count, hold, bound_mib, clients):
    with tempfile.TemporaryDirectory() as folder:
        with open(os.path.join(folder, "holding.py"), "w") as plugin:
            plugin.write(HOLDING_TEACHER)
        lifted = 2 * count * mib * 1024 * 1024
        alone, _ = await memory_rise(folder, mib, 1, hold, lifted)
        unbounded, unbounded_outcomes = await memory_rise(folder, mib, count, hold, lifted)
        bounded, bounded_outcomes = await memory_rise(folder, mib, count, hold, bound_mib * 1024 * 1024)
        several = [(n, *await memory_rise(folder, mib, count, hold, bound_mib * 1024 * 1024, n)) for n in clients]

    def told(outcomes):
        return ", ".join(f"{n} {code}" for code, n in sorted(outcomes.items()))

    print(f"peak memory, 1 request of {mib} MiB          {alone:8.0f} MiB above the mark")
    print(f"peak memory, {count} at once, bound lifted   {unbounded:8.0f} MiB   ratio to one alone = "
          f"{unbounded / alone:.2f}   ({told(unbounded_outcomes)})")
    print(f"peak memory, {count} at once, bound {bound_mib} MiB  {bounded:8.0f} MiB   ratio to one alone = "
          f"{bounded / alone:.2f}   ({told(bounded_outcomes)})")
    for n, rise, outcomes in several:
        print(f"peak memory, {n} clients x {count} at once, bound {bound_mib} MiB  {rise:8.0f} MiB   ratio to one "
              f"alone = {rise / alone:.2f}   ({told(outcomes)})")


QUICK_CLIENT = """
import asyncio, os, sys, time

from korva_core.networking.remote_agent.client import GrpcRemoteAgentClient


async def main(address, url, stop):
    client = GrpcRemoteAgentClient(run_id="bench", sim_id="quick", env_id="bench", address=address, remote_url=url)
    await client.init()
    print("ready", flush=True)
    while not os.path.exists(stop):
        started = time.monotonic()
        await client.compute_reward({}, 0.0, 0.0)
        print(started, time.monotonic() - started, flush=True)
    await client.aclose()


asyncio.run(main(*sys.argv[1:]))
"""


async def latency_beside_large(mib, alone_s):
    """A quick client in a process of its own calls compute_reward in a loop on a teacher server (the command),
    first alone for `alone_s` seconds, then while a request of `mib` MiB of "[{},{},...]" comes in, is decoded and
    answered: its latencies in both spans (median and worst), and the server's peak resident memory above its
    mark before the large request."""
    import grpc

    with tempfile.TemporaryDirectory() as folder:
        with open(os.path.join(folder, "holding.py"), "w") as plugin:
            plugin.write(HOLDING_TEACHER)
        server = subprocess.Popen(
            [sys.executable, "-m", "korva_core.networking.remote_agent.isolation_server", "--host", "127.0.0.1",
             "--port", "0", "--plugin-dir", folder], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
            cwd=folder)
        stop = os.path.join(folder, "stop")
        quick = None
        try:
            address = server.stdout.readline().split()[-1]
            url = "file://" + os.path.join(folder, "holding.py")
            quick = subprocess.Popen([sys.executable, "-c", QUICK_CLIENT, address, url, stop],
                                     stdout=subprocess.PIPE, text=True)
            assert quick.stdout.readline() == "ready\n"
            await asyncio.sleep(alone_s)
            mark = resident_kib(server.pid, "VmRSS")
            items = (mib * 1024 * 1024 - 64) // 3
            payload = proto.ComputeRewardRequest(transformed_sensors=b"[" + b"{}," * (items - 1) + b"{}]",
                                                 action=Serializer.serialize(0.0),
                                                 sim_reward=Serializer.serialize(0.0)).SerializeToString()
            options = [("grpc.max_send_message_length", len(payload) + 1024)]
            async with grpc.aio.insecure_channel(address, options=options) as channel:
                sent = time.monotonic()
                await channel.unary_unary("/vantorium.v1.RemoteAgentService/ComputeReward")(payload, timeout=600)
                answered = time.monotonic()
            peak = (resident_kib(server.pid, "VmHWM") - mark) / 1024
            with open(stop, "w"):
                pass
            lines = quick.communicate(timeout=120)[0].split("\n")
        finally:
            if quick is not None and quick.poll() is None:
                quick.kill()
            server.terminate()
            server.wait()
            server.stdout.close()
    calls = [tuple(map(float, line.split())) for line in lines if line]
    alone = sorted(latency for started, latency in calls if started + latency < sent)
    beside = sorted(latency for started, latency in calls if started + latency > sent and started < answered)
    return alone, beside, answered - sent, peak


async def silent_request(until=None):
    """A call's request that never comes (or, once `until` is set, no request at all)."""
    await (until or asyncio.Event()).wait()
    return
    yield


def start_server(folder, log, *options):
    """A teacher server (the command) serving the plug-ins of `folder`, its log in `log`: (process, address)."""
    process = subprocess.Popen(
        [sys.executable, "-m", "korva_core.networking.remote_agent.isolation_server", "--host", "127.0.0.1",
         "--port", "0", "--plugin-dir", folder, *options], stdout=subprocess.PIPE, stderr=log, text=True, cwd=folder)
    return process, process.stdout.readline().split()[-1]


async def beside_churn(churners, count, deadline):
    """(latencies of the calls answered, how many ended DEADLINE_EXCEEDED) of a client on one connection beside
    `churners` clients that each open a new connection for every silent call."""
    import grpc

    with tempfile.TemporaryDirectory() as folder:
        with open(os.path.join(folder, "holding.py"), "w") as plugin:
            plugin.write(HOLDING_TEACHER)
        # A smoke run's few churners must outnumber the server's reading turns, or their silent calls would each
        # keep a turn for its full 60 s: at a 2 MiB bound the server reads one request at a time.
        server, address = start_server(folder, subprocess.DEVNULL,
                                       *(["--max-bytes-in-flight", str(2 << 20)] if SMOKE else []))
        ended = []
        done = asyncio.Event()  # the churn ends: its calls end without a request

        async def churn():
            while not done.is_set():
                async with grpc.aio.insecure_channel(address,
                                                     options=[("grpc.use_local_subchannel_pool", 1)]) as channel:
                    try:
                        await channel.stream_unary("/vantorium.v1.RemoteAgentService/ComputeReward")(
                            silent_request(done))
                    except grpc.aio.AioRpcError:
                        pass
                ended.append(None)

        client = remote_client.GrpcRemoteAgentClient(run_id="bench", sim_id="sim-0", env_id="bench", address=address,
                                                     remote_url="file://" + os.path.join(folder, "holding.py"),
                                                     request_timeout=deadline)
        tasks = []
        try:
            await client.init()
            await client.compute_reward({}, 0.0, 0.0)
            tasks = [asyncio.ensure_future(churn()) for _ in range(churners)]
            while len(ended) < 2 * churners:  # every churner's calls ended in turn: the churn is under way
                await asyncio.sleep(0.05)
            latencies, missed = [], 0
            for _ in range(count):
                started = time.monotonic()
                try:
                    await client.compute_reward({}, 0.0, 0.0)
                except remote_client.RemoteTeacherError as error:
                    if error.code is not grpc.StatusCode.DEADLINE_EXCEEDED:
                        raise
                    missed += 1
                else:
                    latencies.append(time.monotonic() - started)
            return sorted(latencies), missed
        finally:
            done.set()
            await asyncio.wait(tasks, timeout=5)
            for task in tasks:
                task.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)
            await client.aclose()
            server.terminate()
            server.wait()
            server.stdout.close()


async def stop_under_way(connections, mib, count):
    """(seconds from SIGTERM to the end, ERROR lines, tracebacks) of a teacher server (the command) stopped while
    calls are under way: `connections` connections with 3 silent calls each, or (`connections` 0) `count` requests
    of `mib` MiB of "[{},{},...]" being decoded."""
    import grpc

    with tempfile.TemporaryDirectory() as folder:
        with open(os.path.join(folder, "holding.py"), "w") as plugin:
            plugin.write(HOLDING_TEACHER)
        log_path = os.path.join(folder, "server.log")
        with open(log_path, "w") as log:
            server, address = start_server(folder, log)
        channels = []
        try:
            if connections:
                calls = []
                own_connection = [("grpc.use_local_subchannel_pool", 1)]
                for _ in range(connections):
                    channels.append(grpc.aio.insecure_channel(address, options=own_connection))
                    calls += [channels[-1].stream_unary("/vantorium.v1.RemoteAgentService/ComputeReward")(
                        silent_request()) for _ in range(3)]
                for call in calls:
                    await call.wait_for_connection()
                await asyncio.sleep(0.5)
            else:
                client = remote_client.make(run_id="bench", sim_id="sim-0", env_id="bench", address=address,
                                            remote_url="file://" + os.path.join(folder, "holding.py"))
                await client.init()
                await client.aclose()
                items = (mib * 1024 * 1024 - 64) // 3
                payload = proto.ComputeRewardRequest(transformed_sensors=b"[" + b"{}," * (items - 1) + b"{}]",
                                                     action=Serializer.serialize(0.0),
                                                     sim_reward=Serializer.serialize(0.0)).SerializeToString()
                channels.append(grpc.aio.insecure_channel(address, options=[
                    ("grpc.max_send_message_length", len(payload) + 1024)]))
                calls = [channels[-1].unary_unary("/vantorium.v1.RemoteAgentService/ComputeReward")(payload)
                         for _ in range(count)]
                await asyncio.sleep(1.0 + mib / 40)  # come in, and being decoded
            signalled = time.monotonic()
            server.send_signal(signal.SIGTERM)
            await asyncio.to_thread(server.wait)
            took = time.monotonic() - signalled
            await asyncio.gather(*calls, return_exceptions=True)
        finally:
            for channel in channels:
                await channel.close(None)
            if server.poll() is None:
                server.kill()
                server.wait()
            server.stdout.close()
        with open(log_path, errors="replace") as log:
            lines = log.read().splitlines()
    return took, sum(" ERROR " in line for line in lines), sum(line.startswith("Traceback") for line in lines)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--round-trips", type=int, default=20 if SMOKE else 2000)
    parser.add_argument("--requests", type=int, default=200 if SMOKE else 20000)
    parser.add_argument("--memory-mib", type=int, default=1 if SMOKE else 8)
    parser.add_argument("--memory-count", type=int, default=3 if SMOKE else 8)
    parser.add_argument("--memory-hold", type=float, default=0.2 if SMOKE else 3.0)
    parser.add_argument("--memory-bound-mib", type=int, default=2 if SMOKE else 16)
    parser.add_argument("--memory-clients", type=int, nargs="*", default=[2] if SMOKE else [4, 8, 14])
    parser.add_argument("--latency-mib", type=int, default=2 if SMOKE else 60)
    parser.add_argument("--churners", type=int, default=2 if SMOKE else 16)
    parser.add_argument("--churn-calls", type=int, default=1 if SMOKE else 5)
    parser.add_argument("--churn-deadline", type=float, default=15.0)
    parser.add_argument("--stop-connections", type=int, default=2 if SMOKE else 200)
    parser.add_argument("--stop-mib", type=int, default=1 if SMOKE else 40)
    parser.add_argument("--stop-count", type=int, default=1 if SMOKE else 4)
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

    asyncio.run(memory_peaks(args.memory_mib, args.memory_count, args.memory_hold, args.memory_bound_mib,
                             args.memory_clients))

    alone, beside, span, peak = asyncio.run(latency_beside_large(args.latency_mib, 0.5 if SMOKE else 2.0))
    print(f"quick client alone                 median {alone[len(alone) // 2] * 1e3:7.2f} ms, worst "
          f"{alone[-1] * 1e3:7.2f} ms ({len(alone)} calls)")
    print(f"quick client beside {args.latency_mib} MiB request   median {beside[len(beside) // 2] * 1e3:7.2f} ms, "
          f"worst {beside[-1] * 1e3:7.2f} ms ({len(beside)} calls in its {span:.2f} s)   ratio worst beside/alone = "
          f"{beside[-1] / alone[-1]:.1f}; server peak {peak:.0f} MiB above its mark")

    latencies, missed = asyncio.run(beside_churn(args.churners, args.churn_calls, args.churn_deadline))
    told = (f"median {latencies[len(latencies) // 2]:.2f} s, worst {latencies[-1]:.2f} s" if latencies
            else "none answered")
    print(f"client beside {args.churners} churning clients   {told} ({len(latencies)} answered, {missed} "
          f"DEADLINE_EXCEEDED at {args.churn_deadline:g} s)")

    for label, figures in (
            (f"{args.stop_connections} connections x 3 silent calls",
             asyncio.run(stop_under_way(args.stop_connections, 0, 0))),
            (f"{args.stop_count} requests of {args.stop_mib} MiB being decoded",
             asyncio.run(stop_under_way(0, args.stop_mib, args.stop_count)))):
        took, errors, tracebacks = figures
        print(f"stop, {label}   ended {took:.2f} s after SIGTERM (bound 2 s); log: {errors} ERROR lines, "
              f"{tracebacks} tracebacks")


if __name__ == "__main__":
    main()
