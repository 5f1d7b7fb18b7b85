"""Shared fixtures: a real redis-server for the session and fresh stream names per test."""

import logging
import os

# Tiny matrices in the tests: BLAS worker threads would only spin beside the event loop and Redis.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import shutil
import tempfile
import uuid

import pytest

from korva_core.utils.process_util import free_loopback_port, start_redis_server, stop_process

from shared_support import log_records


def _require_redis_server():
    if shutil.which("redis-server") is None:
        pytest.fail("redis-server is not installed (scripts/test installs it)")


@pytest.fixture(autouse=True)
def _not_hurried(monkeypatch):
    """A demo or node stopping in this process shortens every later Redis command's patience for good (its own
    end); the next test starts unhurried."""
    from korva_core.networking import redis_util

    monkeypatch.setattr(redis_util, "_hurried", False)


@pytest.fixture(scope="session")
def redis_server():
    """A redis-server on a free loopback port, without persistence, for the whole session; it ends with the
    session's process however that ends (a run killed by a timeout included)."""
    _require_redis_server()
    port = free_loopback_port()
    workdir = tempfile.mkdtemp(prefix="korva-redis-")
    proc = start_redis_server(port, workdir)
    yield {"port": port, "url": f"redis://127.0.0.1:{port}/0", "process": proc}
    stop_process(proc, timeout=5)
    shutil.rmtree(workdir, ignore_errors=True)


class RedisProcess:
    """A redis-server of one test's own on a fixed loopback port, which the test stops and starts again.

    With persistence it keeps an append-only file, which a stop (SIGTERM, a clean shutdown) completes and a start
    reads back; without, a start begins empty. With unix_socket it listens on a unix socket in its folder and on
    no port (its url is unix://PATH, its port 0). Like the session's, it ends with the test process.
    """

    def __init__(self, persistence=False, extra_args=(), unix_socket=False):
        _require_redis_server()
        self.workdir = tempfile.mkdtemp(prefix="korva-redis-")
        self.socket = os.path.join(self.workdir, "redis.sock") if unix_socket else None
        self.port = 0 if unix_socket else free_loopback_port()
        self.persistence = persistence
        self.extra_args = list(extra_args)
        self.url = f"unix://{self.socket}" if unix_socket else f"redis://127.0.0.1:{self.port}/0"
        self.proc = None

    def start(self):
        self.proc = start_redis_server(self.port, self.workdir, persistence=self.persistence,
                                       extra_args=self.extra_args, unix_socket=self.socket)
        return self

    def stop(self):
        if self.proc is not None:
            stop_process(self.proc)
            self.proc = None

    def close(self):
        self.stop()
        shutil.rmtree(self.workdir, ignore_errors=True)


@pytest.fixture
def own_redis():
    """Starts redis-servers of this test's own: own_redis(persistence=True) -> a started RedisProcess."""
    made = []

    def make(persistence=False, extra_args=(), unix_socket=False):
        server = RedisProcess(persistence, extra_args, unix_socket)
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


@pytest.fixture
async def user(redis):
    """user(*rules) -> a Redis user with all rights but those the rules take away; deleted afterwards."""
    made = []

    async def make(*rules):
        name = f"korva-{uuid.uuid4().hex[:8]}"
        await redis.execute_command("ACL", "SETUSER", name, "on", ">pw", "~*", "&*", "+@all", *rules)
        made.append(name)
        return name

    yield make
    for name in made:
        await redis.execute_command("ACL", "DELUSER", name)


@pytest.fixture
def relay_logs(caplog, relay_logger):
    """The log records of the module the suite's relay_logger fixture names: relay_logs() -> [(levelname,
    message)], formatted; relay_logs("WARNING") only those of that level."""
    caplog.set_level(logging.DEBUG, logger=relay_logger)

    def records(level=None):
        return log_records(caplog, relay_logger, level)

    records.caplog = caplog
    return records


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """A test's report crosses to the suite's main process as UTF-8 when the suite runs on workers: texts that hold
    lone surrogates (the tests of any Python text log them) go with those escaped, else the worker dies on them."""
    outcome = yield
    report = outcome.get_result()
    report.sections = [(name, _utf8_safe(text)) for name, text in report.sections]
    if report.longrepr is not None:
        text = str(report.longrepr)
        if _utf8_safe(text) != text:
            report.longrepr = _utf8_safe(text)


def _utf8_safe(text):
    return text.encode("utf-8", "backslashreplace").decode("utf-8")
