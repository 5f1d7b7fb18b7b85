"""Doubles of the container-spawning tests: a recording broker, recording clients, and the loop's clock."""

import asyncio

import pytest

from korva_core.networking import container_broker_client, podbroker
from korva_core.networking.podbroker import PodBroker
from korva_core.networking.remote_agent import client as agent_client
from korva_core.networking.remote_controller import client as controller_client
from korva_core.networking.remote_perceptor import client as perceptor_client


@pytest.fixture(autouse=True)
def fresh_registry(monkeypatch):
    """Every test starts with an empty registry and no broker client, and leaves the class as it found it."""
    monkeypatch.setattr(PodBroker, "_spawned", {})
    monkeypatch.setattr(PodBroker, "_broker_client", None)
    monkeypatch.setenv("KORVA_JOB_ID", "job-1")
    for name in ("KORVA_PLATFORM_URL", "KORVA_ENV", "KORVA_REMOTE_AGENT_IMAGE", "KORVA_REMOTE_PERCEPTOR_IMAGE",
                 "KORVA_REMOTE_CONTROLLER_IMAGE"):
        monkeypatch.delenv(name, raising=False)


class Broker:
    """Stands in for the compute-broker client: records calls; fails or hangs on demand."""

    def __init__(self, job_id):
        self.job_id = job_id
        self.calls = []
        self.fail = {}           # operation -> exception (release: container id -> exception)
        self.hang = asyncio.Event()
        self.hang.set()
        self.reply = None        # spawn reply override
        Broker.made.append(self)

    async def spawn(self, **kwargs):
        self.calls.append(("spawn", kwargs))
        try:
            await self.hang.wait()
        except asyncio.CancelledError:
            self.calls.append(("spawn cancelled",))
            raise
        if "spawn" in self.fail:
            raise self.fail["spawn"]
        if self.reply is not None:
            return self.reply
        number = sum(1 for call in self.calls if call[0] == "spawn")
        return {"container_id": kwargs["container_id"] or f"c-{number}", "address": f"10.0.0.{number}:1337",
                "extra": "ignored"}

    async def release(self, container_id):
        self.calls.append(("release", container_id))
        error = self.fail.get(("release", container_id))
        if error:
            raise error

    async def close(self):
        self.calls.append(("close",))
        if "close" in self.fail:
            raise self.fail["close"]


@pytest.fixture
def broker(monkeypatch):
    Broker.made = []
    monkeypatch.setattr(container_broker_client, "ContainerBrokerClient", Broker)
    return Broker


class Clients:
    """Stands in for the three client factories: init() fails until `accept_on`, as a refused connection (or with
    the next of `errors` while there are any)."""

    def __init__(self):
        self.made = []
        self.accept_on = 1
        self.error = ConnectionRefusedError("connection refused")
        self.errors = []
        self.clock = None
        self.init_takes = 0.0

    def factory(self, kind):
        clients = self

        class Client:
            def __init__(self, **kwargs):
                self.kind, self.kwargs, self.closed = kind, kwargs, 0

            async def init(self):
                if clients.clock is not None:
                    clients.clock.now += clients.init_takes
                if len(clients.made) < clients.accept_on:
                    raise clients.errors.pop(0) if clients.errors else clients.error

            async def aclose(self):
                self.closed += 1

        def make(**kwargs):
            client = Client(**kwargs)
            clients.made.append(client)
            return client

        return make


@pytest.fixture
def clients(monkeypatch):
    recording = Clients()
    for module, kind in ((agent_client, "agent"), (perceptor_client, "perceptor"),
                         (controller_client, "controller")):
        monkeypatch.setattr(module, "make", recording.factory(kind))
    return recording


class Clock:
    """The event loop's clock as the broker reads it, its pauses and its time bounds: each sleep moves the clock on
    at once, and an awaitable that moves the clock past its bound is cut short at the bound."""

    def __init__(self):
        self.now = 1000.0
        self.sleeps = []
        self.bounds = []  # the time each wait_for was given

    async def wait_for(self, awaitable, timeout):
        self.bounds.append(timeout)
        start = self.now

        def late():
            return timeout is not None and self.now > start + timeout

        try:
            result = await awaitable
        except Exception:
            if not late():
                raise
        else:
            if not late():
                return result
        self.now = start + timeout
        raise asyncio.TimeoutError

    def time(self):
        return self.now

    def get_running_loop(self):
        return self

    async def sleep(self, delay):
        self.sleeps.append(delay)
        self.now += delay


@pytest.fixture
def clock(monkeypatch, clients):
    fake = Clock()
    monkeypatch.setattr(podbroker, "asyncio", fake)
    clients.clock = fake
    return fake
