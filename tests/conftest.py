"""Shared fixtures: a real redis-server for the session and fresh stream names per test."""

import os

# Tiny matrices in the tests: BLAS worker threads would only spin beside the event loop and Redis.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import shutil
import socket
import subprocess
import tempfile
import time
import uuid

import pytest


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _ping(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2) as s:
            s.sendall(b"PING\r\n")
            return s.recv(16).startswith((b"+PONG", b"-NOAUTH"))
    except OSError:
        return False


@pytest.fixture(scope="session")
def redis_server():
    """A redis-server on a free loopback port, without persistence, for the whole session."""
    binary = shutil.which("redis-server")
    if binary is None:
        pytest.fail("redis-server is not installed (scripts/test installs it)")
    port = _free_port()
    workdir = tempfile.mkdtemp(prefix="korva-redis-")
    proc = subprocess.Popen(
        [binary, "--port", str(port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
         "--dir", workdir, "--loglevel", "warning"],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 10
    while not _ping(port):
        if proc.poll() is not None or time.monotonic() > deadline:
            proc.kill()
            raise RuntimeError(f"redis-server did not start: {proc.stderr.read().decode(errors='replace')}")
        time.sleep(0.05)
    yield {"port": port, "url": f"redis://127.0.0.1:{port}/0", "process": proc}
    proc.terminate()
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    proc.stderr.close()
    shutil.rmtree(workdir, ignore_errors=True)


class RedisProcess:
    """A redis-server of one test's own on a fixed loopback port, which the test stops and starts again.

    With persistence it keeps an append-only file, which a stop (SIGTERM, a clean shutdown) completes and a start
    reads back; without, a start begins empty.
    """

    def __init__(self, persistence=False, extra_args=()):
        self.binary = shutil.which("redis-server")
        if self.binary is None:
            pytest.fail("redis-server is not installed (scripts/test installs it)")
        self.port = _free_port()
        self.workdir = tempfile.mkdtemp(prefix="korva-redis-")
        self.persistence = persistence
        self.extra_args = list(extra_args)
        self.url = f"redis://127.0.0.1:{self.port}/0"
        self.proc = None

    def start(self):
        args = [self.binary, "--port", str(self.port), "--bind", "127.0.0.1", "--dir", self.workdir,
                "--loglevel", "warning", "--save", "", "--appendonly", "yes" if self.persistence else "no",
                *self.extra_args]
        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not _ping(self.port):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.proc.kill()
                raise RuntimeError(f"redis-server did not start on port {self.port}")
            time.sleep(0.02)
        return self

    def stop(self):
        if self.proc is not None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            self.proc = None

    def close(self):
        self.stop()
        shutil.rmtree(self.workdir, ignore_errors=True)


@pytest.fixture
def own_redis():
    """Starts redis-servers of this test's own: own_redis(persistence=True) -> a started RedisProcess."""
    made = []

    def make(persistence=False, extra_args=()):
        server = RedisProcess(persistence, extra_args)
        made.append(server)
        return server.start()

    yield make
    for server in made:
        server.close()


@pytest.fixture
async def client_for():
    """Node-style Redis clients (the host factory's) for servers a test starts: client_for(url), closed after it."""
    from korva_core.networking.redis_util import async_client_from_url

    made = []

    def make(url):
        made.append(async_client_from_url(url))
        return made[-1]

    yield make
    for client in made:
        await client.aclose()


@pytest.fixture
def redis_url(redis_server):
    return redis_server["url"]


@pytest.fixture
def streams():
    """Fresh stream and group names for one test: streams.name("input") -> "test.<id>.input"."""

    class Names:
        prefix = f"test.{uuid.uuid4().hex[:12]}"

        def name(self, role):
            return f"{self.prefix}.{role}"

    return Names()


@pytest.fixture
async def redis(redis_url):
    """A plain redis-py client (byte replies) for inspecting streams and groups."""
    import redis.asyncio as aioredis

    client = aioredis.Redis.from_url(redis_url, decode_responses=False, protocol=2)
    yield client
    await client.aclose()

