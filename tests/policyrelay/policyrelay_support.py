"""Helpers of the agent relay tests: a cart-pole agent, scriptable components, messages, a running node."""

import asyncio
import itertools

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
