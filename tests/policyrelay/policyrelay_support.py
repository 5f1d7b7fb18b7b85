"""Helpers of the agent relay tests: a cart-pole agent, scriptable components, messages, a running node."""

import asyncio
import itertools
import json

from korva_core import spaces as ks
from korva_core.networking.config.agent_processor_context import build_context
from korva_core.networking.remote_agent.v2.policyrelay import EventMessage

LOGGER = "korva_core.networking.remote_agent.v2.policyrelay"
CARTPOLE_KEYS = ["cart_position", "cart_velocity", "pole_angle", "pole_angular_velocity"]
REQUIRED_KEYS = ["action", "sensors_filtered", "korva_obs", "teacher_reward", "teacher_success",
                 "teacher_terminated", "truncated"]
RESULT_KEYS = ["action", "top_orchestrator_action", "policy_action", "sensors_filtered", "korva_obs",
               "teacher_reward", "teacher_success", "teacher_terminated", "truncated", "policy_observation",
               "_agent_action_space_json", "_agent_action_space_resolved"]
STEP_REPLY_KEYS = ["type", "result", "sim_id", "episode_id", "connection_urls", "message_id", "correlation_id",
                   "episode_step", "done"]


def cartpole_space():
    return ks.Dict([(k, ks.Box(-5.0, 5.0, (1,))) for k in CARTPOLE_KEYS])


def cartpole_obs(x=0.0, v=0.0, angle=0.0, omega=0.0):
    return dict(zip(CARTPOLE_KEYS, ([x], [v], [angle], [omega])))


def cart_context(name="cart", **kwargs):
    kwargs.setdefault("action_space", ks.Discrete(2))
    kwargs.setdefault("sim_sensor_space", cartpole_space())
    return build_context(name, **kwargs)


_ids = itertools.count(1)


def msg(data, unique_id=None, correlation_id=None, message_id=None):
    """An EventMessage as the stream core would hand it to the relay."""
    return EventMessage(message_id=message_id or f"{next(_ids)}-0", timestamp=0.0, data=data,
                        correlation_id=correlation_id, unique_id=unique_id)


def step_data(sensors=None, **extra):
    return {"type": "step", "result": {"sim_sensors": sensors if sensors is not None else cartpole_obs()}, **extra}


class Script:
    """What every ScriptedComponent of one test does: gates to block on, failures to raise, a trace of calls.

    ``gates[op]`` (an asyncio.Event) holds that operation until it is set; ``failures[op]`` or
    ``failures[(op, index)]`` is raised by it (``index`` counts components from 1 in creation order).
    """

    def __init__(self):
        self.created = []
        self.trace = []
        self.gates = {}
        self.failures = {}
        self.step_kwargs = []
        self.step_result = None
        self.declared_keys = None
        self.construct_error = None

    def close(self, op):
        self.gates[op] = asyncio.Event()
        return self.gates[op]

    def ops(self, op, phase="start"):
        return [entry for entry in self.trace if entry[0] == op and entry[1] == phase]


class ScriptedComponent:
    """An agent component double driven by a Script (set as the class attribute ``script``)."""

    script: Script

    def __init__(self, context, observation_schema_bundle=None):
        if self.script.construct_error is not None:
            raise self.script.construct_error
        self.script.created.append(self)
        self.index = len(self.script.created)
        self.context = context
        self.bundle = observation_schema_bundle
        self.bundles = []
        self.policy = None
        self.done = False

    async def _act(self, op, *args):
        script = self.script
        script.trace.append((op, "start", self.index, *args))
        gate = script.gates.get(op)
        if gate is not None:
            await gate.wait()
        error = script.failures.get((op, self.index), script.failures.get(op))
        script.trace.append((op, "end", self.index, *args))
        if error is not None:
            raise error

    async def init(self):
        await self._act("init")

    async def reset(self):
        await self._act("reset")

    async def compute_step(self, **kwargs):
        self.script.step_kwargs.append(kwargs)
        await self._act("compute_step")
        result = self.script.step_result
        if callable(result):
            return result(kwargs)
        if result is not None:
            return result
        return {key: f"{key}-{self.index}" for key in REQUIRED_KEYS}

    async def update_model(self, model_uri):
        await self._act("update_model", model_uri)
        self.policy = model_uri

    async def set_observation_schema_bundle(self, bundle):
        self.bundles.append(bundle)
        self.bundle = bundle

    async def declared_filter_keys(self):
        await self._act("declared_filter_keys")
        return self.script.declared_keys

    def is_done(self):
        self.script.trace.append(("is_done", "call", self.index))
        return self.done

    def get_name(self):
        return f"name-{self.index}"

    def get_agent_name(self):
        return f"agent-{self.index}"

    def get_action_space(self):
        return f"action-space-{self.index}"

    def get_agent(self):
        return f"agent-object-{self.index}"

    def get_agent_sensor_space(self):
        return f"sensor-space-{self.index}"

    def get_vantorium_sensor_space(self):
        return f"vantorium-space-{self.index}"

    def get_teacher(self):
        return f"teacher-{self.index}"



class Running:
    """A relay's processing loop as a task, with helpers to feed its input and read its output."""

    def __init__(self, relay, redis):
        self.relay, self.redis = relay, redis
        self.last_id = "0-0"
        self.task = None

    async def __aenter__(self):
        await self.relay.init()
        self.task = asyncio.create_task(self.relay.start())
        return self

    async def __aexit__(self, *exc):
        await self.relay.stop()
        await self.task

    async def send(self, payload, unique_id=None, correlation_id=None):
        fields = {"data": json.dumps(payload), "timestamp": "0"}
        if correlation_id:
            fields["correlation_id"] = correlation_id
        if unique_id:
            fields["unique_id"] = unique_id
        return (await self.redis.xadd(self.relay.input_topic, fields)).decode()

    async def replies(self, count):
        """The next ``count`` entries of the output stream as (payload, fields) pairs."""
        out = []
        for _ in range(200):
            if len(out) >= count:
                break
            batch = await self.redis.xread({self.relay.output_topic: self.last_id}, count=count - len(out),
                                           block=50)
            for _stream, entries in batch:
                for entry_id, fields in entries:
                    self.last_id = entry_id
                    decoded = {k.decode(): v.decode() for k, v in fields.items()}
                    out.append((json.loads(decoded["data"]), decoded))
        assert len(out) == count, f"expected {count} replies, got {out}"
        return out

    async def no_more_replies(self):
        batch = await self.redis.xread({self.relay.output_topic: self.last_id}, block=100)
        assert batch == []

    async def handled(self, entry_id):
        """Wait until the relay has read and acknowledged the input entry ``entry_id``."""
        group = self.relay.consumer_group
        for _ in range(500):
            groups = {g["name"].decode(): g for g in await self.redis.xinfo_groups(self.relay.input_topic)}
            if group in groups and _id_ge(groups[group]["last-delivered-id"].decode(), entry_id) \
                    and groups[group]["pending"] == 0:
                return
            await asyncio.sleep(0.01)
        raise AssertionError(f"entry {entry_id} was never handled")


def _id_ge(a, b):
    return tuple(map(int, a.split("-"))) >= tuple(map(int, b.split("-")))




async def until(predicate, what="condition"):
    """Let the loop run until ``predicate()`` holds (the bound only stops a hung test)."""
    for _ in range(5000):
        if predicate():
            return
        await asyncio.sleep(0.001)
    raise AssertionError(f"{what} never came true")
