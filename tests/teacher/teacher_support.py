"""Doubles of the teacher-serving tests: a minimal teacher, a recording implementation, a transport, a recording
historian; a teacher server in a process of its own."""

import asyncio
import concurrent.futures
import os
import shutil
import subprocess
import sys

import grpc
import pytest

from korva_core.networking.remote_agent.gatehouse import Gatehouse
from korva_core.networking.remote_agent.hostcore import HostCore
from korva_core.orchestration.agent.tutorbase import TutorBase

PLUGINS = os.path.join(os.path.dirname(__file__), "plugins")
REQUEST_OPERATIONS = ["make", "reset", "close", "compute_reward", "compute_action_mask", "compute_success_criteria",
                      "compute_termination", "transform_sensors", "transform_action", "filtered_sensor_space",
                      "get_custom_action_space"]


class Minimal(TutorBase):
    """Overrides the four abstract hooks and nothing else (module level, so it pickles)."""

    async def compute_reward(self, transformed_sensors, action, sim_reward):
        return 1.0

    async def compute_success_criteria(self, transformed_sensors, action):
        return True

    async def transform_action(self, transformed_sensors, action):
        return action

    async def filtered_sensor_space(self):
        return ["a"]


class Recorder(Gatehouse):
    """An implementation that records every call (decoded arguments included) and answers from `results`."""

    def __init__(self, *args, **kwargs):
        self.args, self.kwargs = args, kwargs
        self.calls = []
        self.results = {}

    async def _record(self, name, *args):
        self.calls.append((name, args))
        result = self.results.get(name)
        if isinstance(result, BaseException):
            raise result
        return result

    async def make(self, remote_url):
        return await self._record("make", remote_url)

    async def reset(self):
        return await self._record("reset")

    async def close(self):
        return await self._record("close")

    async def compute_reward(self, transformed_sensors, action, sim_reward):
        return await self._record("compute_reward", transformed_sensors, action, sim_reward)

    async def compute_action_mask(self, transformed_sensors, action):
        return await self._record("compute_action_mask", transformed_sensors, action)

    async def compute_success_criteria(self, transformed_sensors, action):
        return await self._record("compute_success_criteria", transformed_sensors, action)

    async def compute_termination(self, transformed_sensors, action):
        return await self._record("compute_termination", transformed_sensors, action)

    async def transform_sensors(self, sensors, action):
        return await self._record("transform_sensors", sensors, action)

    async def transform_action(self, transformed_sensors, action):
        return await self._record("transform_action", transformed_sensors, action)

    async def filtered_sensor_space(self):
        return await self._record("filtered_sensor_space")

    async def get_custom_action_space(self):
        return await self._record("get_custom_action_space")


def transport_class(base=HostCore, **overrides):
    """A transport subclass that overrides all fourteen abstract operations, the request ones by calling the
    adapter's bodies; `overrides` replace any of them."""

    def forward(name):
        async def op(self, req=None):
            return await getattr(super(cls, self), name)(req)
        op.__name__ = name
        return op

    async def nothing(self):
        return None

    def plain_init(self):  # runs inside the constructor, leaving nothing to await
        return None

    body = {name: forward(name) for name in REQUEST_OPERATIONS}
    body.update(init=plain_init, start=nothing, stop=nothing)
    body.update(overrides)
    cls = type("Transport", (base,), body)
    return cls


class RecordingHistorian:
    def __init__(self):
        self.calls = []
        self.enabled = False

    def enable(self, **kwargs):
        self.calls.append(("enable", kwargs))
        self.enabled = True

    def disable(self, **kwargs):
        self.calls.append(("disable", kwargs))
        self.enabled = False

    def sink(self, **kwargs):
        self.calls.append(("sink", kwargs))
        return "ignored"


SERVER_MODULE = "korva_core.networking.remote_agent.isolation_server"


def unprivileged(command):
    """`command` run without root's power to read and list any folder (the test machines run as root), so that a
    folder's mode means to the server what it means to any other user: through setpriv, not a preexec_fn, since a
    fork that runs Python in the child while gRPC's threads run in this process can break the child's gRPC."""
    if os.geteuid() != 0:
        return tuple(command)
    if shutil.which("setpriv") is None:
        pytest.skip("setpriv (util-linux) is needed to run a server as root without its power over folders")
    return ("setpriv", "--bounding-set", "-dac_override,-dac_read_search", "--", *command)


class ServerProcess:
    """A teacher server in a process of its own, as ``korva-teacher-server`` runs one (``python -m``, in a folder of
    the test's), its standard error (the log) in a file."""

    def __init__(self, log_path, *args, env=None, cwd=None, command=None):
        self.log_path = log_path
        self.args = args
        self.env = {k: v for k, v in os.environ.items() if k != "KORVA_PLUGIN_DIRS"}
        self.env.update(PYTHONUNBUFFERED="1", **(env or {}))
        self.cwd = cwd or os.path.dirname(log_path)
        self.command = command or (sys.executable, "-m", SERVER_MODULE)
        self.process = None
        self.address = None

    def start(self, timeout=60):
        """Starts the server and returns once it listens (its address in `address`)."""
        with open(self.log_path, "w") as log:
            self.process = subprocess.Popen(
                [*unprivileged(self.command), *self.args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                stderr=log, text=True, env=self.env, cwd=self.cwd)
        reader = concurrent.futures.ThreadPoolExecutor(1)
        try:
            line = reader.submit(self.process.stdout.readline).result(timeout)
        finally:
            reader.shutdown(wait=False)
        assert line.startswith("listening on "), line or self.log()
        self.address = line.split()[-1]
        return self

    def client(self, url, **timeouts):
        from korva_core.networking.remote_agent.client import GrpcRemoteAgentClient

        return GrpcRemoteAgentClient(run_id="run", sim_id="sim", env_id="env", address=self.address, remote_url=url,
                                     **timeouts)

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def alive(self):
        return self.process.poll() is None

    def stop(self):
        if self.process is None:
            return
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self.process.stdin.close()
        self.process.stdout.close()


class PluginHost:
    """An HTTP server on loopback that serves plug-ins: `routes` maps a path to (status, headers, body); a body of
    `DRIP` is sent one byte a second behind a length of 45, and `open_drips` counts the drips still being sent."""

    DRIP = object()

    def __init__(self):
        import http.server
        import threading

        host = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                status, headers, body = host.routes.get(self.path, (404, {}, b"not here"))
                self.send_response(status)
                for key, value in headers.items():
                    self.send_header(key, value)
                self.send_header("Content-Length", "45" if body is PluginHost.DRIP else str(len(body)))
                self.end_headers()
                if body is PluginHost.DRIP:
                    host.drip(self.wfile)
                else:
                    self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.routes = {}
        self.open_drips = 0
        self._lock = threading.Lock()
        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self.port = self._server.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    def drip(self, out):
        import time

        with self._lock:
            self.open_drips += 1
        try:
            for _ in range(45):
                out.write(b"#")
                out.flush()
                time.sleep(1.0)
        except OSError:
            pass  # the client went away
        finally:
            with self._lock:
                self.open_drips -= 1

    def close(self):
        self._server.shutdown()
        self._server.server_close()


class Proxy:
    """A TCP proxy on loopback in front of `target` ("host:port"). Each connection's bytes towards the target pass
    at once up to `head` bytes, then `pace` bytes a tenth of a second (all at once without a pace); the other way
    at once. `forwarded` counts the bytes passed towards the target, and `passed(n)` waits until n have passed and
    gives the time.monotonic() when they had."""

    def __init__(self, target, head=None, pace=None):
        import socket
        import threading

        self._target = target.rsplit(":", 1)
        self._head, self._pace = head, pace
        self._lock = threading.Condition()
        self.forwarded = 0
        self._marks = []  # (count, time it was passed)
        self._sockets = []
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.address = f"127.0.0.1:{self._listener.getsockname()[1]}"
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        import socket
        import threading

        while True:
            try:
                downstream, _ = self._listener.accept()
            except OSError:
                return
            upstream = socket.create_connection((self._target[0], int(self._target[1])))
            with self._lock:
                self._sockets += [downstream, upstream]
            threading.Thread(target=self._pump, args=(downstream, upstream, True), daemon=True).start()
            threading.Thread(target=self._pump, args=(upstream, downstream, False), daemon=True).start()

    def _pump(self, source, sink, towards_target):
        import time

        passed = 0
        try:
            while True:
                limit = 1 << 16
                if towards_target and self._pace is not None and passed >= self._head:
                    time.sleep(0.1)
                    limit = self._pace
                data = source.recv(limit)
                if not data:
                    break
                sink.sendall(data)
                if towards_target:
                    passed += len(data)
                    with self._lock:
                        self.forwarded += len(data)
                        self._marks.append((self.forwarded, time.monotonic()))
                        self._lock.notify_all()
        except OSError:
            pass
        finally:
            for sock in (source, sink):
                try:
                    sock.shutdown(2)
                except OSError:
                    pass

    def passed(self, count, timeout=60):
        with self._lock:
            assert self._lock.wait_for(lambda: self.forwarded >= count, timeout), self.forwarded
            return next(at for total, at in self._marks if total >= count)

    def close(self):
        self._listener.close()
        with self._lock:
            sockets = list(self._sockets)
        for sock in sockets:
            sock.close()


async def until(condition, tries=2000):
    """Returns once `condition()` holds, looked at every hundredth of a second (at most `tries` times)."""
    for _ in range(tries):
        if condition():
            return
        await asyncio.sleep(0.01)
    raise AssertionError("the condition did not come about")


async def silent_request():
    """The request stream of a call that never sends its request."""
    await asyncio.Event().wait()
    yield b""


async def outcome(call):
    """(status, details) of a gRPC call once it ends; (OK, None) when it succeeds."""
    try:
        await call
    except grpc.aio.AioRpcError as error:
        return error.code(), error.details()
    return grpc.StatusCode.OK, None
