"""Helpers of the perceptor relay tests: a scriptable component double, messages and a running node."""

import asyncio
import itertools
import json

from korva_core.networking.remote_perceptor.v2 import senserelay

LOGGER = "korva_core.networking.remote_perceptor.v2.senserelay"
CARTPOLE_KEYS = ["cart_position", "cart_velocity", "pole_angle", "pole_angular_velocity"]
STEP_KEYS = ["type", "result", "sim_id", "episode_id", "message_id", "correlation_id", "episode_step"]
STEP_RESULT_KEYS = ["sim_sensors", "sim_reward", "sim_terminated", "truncated", "info"]
SPACE_REPLY_KEYS = ["type", "result", "perceptor_names", "sim_id", "request_id", "message_id", "correlation_id"]


def cartpole_obs(x=0.0, v=0.0, angle=0.0, omega=0.0):
    return dict(zip(CARTPOLE_KEYS, ([x], [v], [angle], [omega])))


_ids = itertools.count(1)


def msg(data, unique_id=None, correlation_id=None, message_id=None):
    """An EventMessage as the stream core hands it to the relay."""
    return senserelay.EventMessage(message_id=message_id or f"{next(_ids)}-0", timestamp=0.0, data=data,
                                   correlation_id=correlation_id, unique_id=unique_id)


class Named:
    def __init__(self, name):
        self.name = name


class Script:
    """What every ScriptedComponent of one test does, and what they did.

    ``gates[op]`` or ``gates[(op, unique_id)]`` (an asyncio.Event, or a threading.Event awaited on a worker
    thread) holds that operation until it is set; ``failures[op]`` or ``failures[(op, unique_id)]`` is raised by it;
    ``perceived`` is what ``perceive`` returns (a callable of the observation, or a value), by default the observation
    plus {"feature": [1.0]}. ``trace`` lists (op, phase, unique_id, *args) in order.
    """

    def __init__(self):
        self.created = []
        self.trace = []
        self.gates = {}
        self.failures = {}
        self.perceived = None
        self.construct_error = None
        self.names = ["feature"]
        self.count = None

    def ops(self, op, phase="start"):
        return [entry for entry in self.trace if entry[0] == op and entry[1] == phase]

    def by_key(self, unique_id):
        return [c for c in self.created if c.unique_id == unique_id]


class ScriptedComponent:
    """A perceptor component double driven by a Script (the class attribute ``script``)."""

    script: Script

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        script = self.script
        script.trace.append(("construct", "call", kwargs.get("unique_id")))
        if script.construct_error is not None:
            raise script.construct_error
        self.unique_id = kwargs["unique_id"]
        self.sensors = kwargs["sensors"]
        self.perceptors = [Named(name) if name is not None else object() for name in script.names]
        script.created.append(self)

    async def _act(self, op, *args):
        script = self.script
        script.trace.append((op, "start", self.unique_id, *args))
        gate = script.gates.get((op, self.unique_id), script.gates.get(op))
        if gate is None:
            await asyncio.sleep(0)  # a real component yields to the loop; so the double does
        else:
            if isinstance(gate, asyncio.Event):
                await gate.wait()
            else:
                await asyncio.to_thread(gate.wait)
        script.trace.append((op, "end", self.unique_id, *args))
        error = script.failures.get((op, self.unique_id), script.failures.get(op))
        if error is not None:
            raise error

    async def init(self):
        await self._act("init")
        return "ignored"

    async def perceive(self, obs):
        await self._act("perceive", obs)
        result = self.script.perceived
        if callable(result):
            return result(obs)
        if result is not None:
            return result
        return {**obs, "feature": [1.0]} if isinstance(obs, dict) else obs

    async def reset(self):
        await self._act("reset")
        return "ignored"

    async def cleanup_podbrokers(self):
        await self._act("cleanup_podbrokers")
        return "ignored"

    def get_perceptor_count(self):
        return len(self.script.names) if self.script.count is None else self.script.count

    def get_perceptor_names(self):
        return [p.name for p in self.perceptors if hasattr(p, "name")]


class Running:
    """A relay's processing loop as a task, with helpers to feed its input and read its output."""

    def __init__(self, relay, redis):
        self.relay, self.redis = relay, redis
        self.last_id = "0-0"
        self.task = None

    async def __aenter__(self):
        await self.relay.init()
        self.task = asyncio.create_task(self.relay.start())
        while not self.relay._is_running:
            assert not self.task.done(), self.task.result()
            await asyncio.sleep(0.01)
        return self

    async def __aexit__(self, *exc):
        await self.relay.stop()
        await asyncio.wait_for(self.task, 30)

    async def send(self, payload, unique_id=None, correlation_id=None, stream=None):
        fields = {"data": json.dumps(payload), "timestamp": "0"}
        if correlation_id:
            fields["correlation_id"] = correlation_id
        if unique_id:
            fields["unique_id"] = unique_id
        return (await self.redis.xadd(stream or self.relay.input_topic, fields)).decode()

    async def replies(self, count, stream=None):
        """The next ``count`` entries of the output stream as (payload, fields); a hang guard, not a timing."""
        out = []
        for _ in range(400):
            if len(out) >= count:
                break
            batch = await self.redis.xread({stream or self.relay.output_topic: self.last_id},
                                           count=count - len(out), block=50)
            for _stream, entries in batch:
                for entry_id, fields in entries:
                    self.last_id = entry_id
                    decoded = {k.decode(): v.decode() for k, v in fields.items()}
                    out.append((json.loads(decoded["data"]), decoded))
        assert len(out) == count, f"expected {count} replies, got {out}"
        return out

    async def handled(self, entry_id):
        """Waits until the relay has read and acknowledged the input entry ``entry_id``."""
        group = self.relay.consumer_group
        for _ in range(1000):
            groups = {g["name"].decode(): g for g in await self.redis.xinfo_groups(self.relay.input_topic)}
            if group in groups and _id_ge(groups[group]["last-delivered-id"].decode(), entry_id) \
                    and groups[group]["pending"] == 0:
                return
            await asyncio.sleep(0.01)
        raise AssertionError(f"entry {entry_id} was never handled")


async def until(predicate, what="the condition"):
    """Lets the loop run until ``predicate()`` holds; a hang guard, not a timing."""
    for _ in range(2000):
        if predicate():
            return
        await asyncio.sleep(0.005)
    raise AssertionError(f"{what} never came")


def _id_ge(a, b):
    return tuple(map(int, a.split("-"))) >= tuple(map(int, b.split("-")))
