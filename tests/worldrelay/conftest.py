"""Fixtures of the simulator relay tests: a scriptable component double, messages, and relays run on streams."""

import asyncio
import json
import time

import pytest

from korva_core.networking.sim.v2 import worldrelay

DEFAULT_OBS = {"x": [0.5]}


class FakeSims:
    """The component class handed to the relay while a test runs, and what its instances did.

    Every instance records its calls as tuples in ``calls`` (and all of them in ``log``, in order), answers
    from ``results`` (operation name -> value) and raises the exception set in ``fail`` (operation name ->
    exception), both shared by all instances unless an instance's own dicts are changed.
    """

    def __init__(self):
        self.created = []
        self.log = []
        self.results = {}
        self.fail = {}
        self.reported_ids = {}  # sim id -> the id its component reports instead
        sims = self

        class FakeSim:
            def __init__(self, sim_id=None, env_init=None):
                if "construct" in sims.fail:
                    raise sims.fail["construct"]
                self.sim_id = sim_id
                self.env_init = env_init
                self.calls = []
                self.results = dict(sims.results)
                self.fail = dict(sims.fail)
                sims.created.append(self)

            def get_sim_id(self):
                return sims.reported_ids.get(self.sim_id, self.sim_id)

            async def _op(self, name, *args, default=None):
                self.calls.append((name, *args))
                sims.log.append((self.sim_id, name, *args))
                await asyncio.sleep(0)
                if name in self.fail:
                    raise self.fail[name]
                return self.results.get(name, default)

            async def init(self):
                return await self._op("init")

            async def make(self, run_id, env_id, env_init):
                return await self._op("make", run_id, env_id, env_init, default={"made": self.sim_id})

            async def reset(self):
                return await self._op("reset", default=(DEFAULT_OBS, {"reset": True}))

            async def step(self, action):
                return await self._op("step", action, default=({"x": [1.0]}, 1.0, False, False, {"n": 1}))

            async def sensor_space_info(self):
                return await self._op("sensor_space_info")

            async def action_space_info(self):
                return await self._op("action_space_info")

            async def action_space_sample(self):
                return await self._op("action_space_sample", default=[1, 2])

            async def set_scenario(self, scenario):
                return await self._op("set_scenario", scenario, default="ignored")

            async def get_scenario(self):
                return await self._op("get_scenario", default={"seed": 3})

            async def get_render(self):
                return await self._op("get_render", default="frame")

            async def close(self):
                return await self._op("close", default="ignored")

        self.cls = FakeSim

    def by_id(self, sim_id):
        return [s for s in self.created if s.sim_id == sim_id]


@pytest.fixture
def sims(monkeypatch):
    """Every relay made in the test creates these doubles instead of real simulator components."""
    fakes = FakeSims()
    monkeypatch.setattr(worldrelay, "SimComponent", fakes.cls)
    return fakes


@pytest.fixture
def message():
    """message(data, message_id=..., correlation_id=..., unique_id=...) -> an EventMessage."""
    counter = iter(range(1, 1_000_000))

    def make(data, message_id=None, correlation_id=None, unique_id=None):
        return worldrelay.EventMessage(
            message_id=message_id or f"{next(counter)}-0", timestamp=time.time(), data=data,
            correlation_id=correlation_id, unique_id=unique_id)

    return make


@pytest.fixture
async def relay(sims):
    """An initialised unpaired relay over component doubles (no Redis needed for direct calls)."""
    node = worldrelay.WorldRelay()
    await node.init()
    return node


@pytest.fixture
async def run_relay():
    """run_relay(relay) starts the relay's stream loop; every started relay is stopped at the end."""
    running = []

    async def start(node):
        running.append((node, asyncio.create_task(node.start())))
        return node

    yield start
    for node, task in running:
        await node.stop()
        await asyncio.wait_for(task, 30)


class Streams:
    """Writes requests to a relay's input stream and reads its replies from the output stream."""

    def __init__(self, redis, input_topic, output_topic):
        self.redis = redis
        self.input = input_topic
        self.output = output_topic
        self._last = "0-0"

    async def send(self, payload, correlation_id=None, unique_id=None):
        fields = {"data": json.dumps(payload), "timestamp": str(time.time())}
        if correlation_id:
            fields["correlation_id"] = correlation_id
        if unique_id:
            fields["unique_id"] = unique_id
        return (await self.redis.xadd(self.input, fields)).decode()

    async def replies(self, count, patience=20.0):
        """The next `count` replies as (fields, payload); fails if they do not come (a hang guard, not a timing)."""
        out = []
        deadline = time.monotonic() + patience
        while len(out) < count:
            assert time.monotonic() < deadline, f"only {len(out)} of {count} replies arrived"
            got = await self.redis.xread({self.output: self._last}, count=count - len(out), block=200)
            for _, entries in got or []:
                for entry_id, fields in entries:
                    self._last = entry_id
                    decoded = {k.decode(): v.decode() for k, v in fields.items()}
                    out.append((decoded, json.loads(decoded["data"])))
        return out

    async def reply(self):
        return (await self.replies(1))[0]


@pytest.fixture
def sim_streams(redis, streams):
    """sim_streams() -> Streams over fresh input and output stream names; sim_streams(input, output) over those."""

    def make(input_topic=None, output_topic=None):
        return Streams(redis, input_topic or streams.name("in"), output_topic or streams.name("out"))

    return make
