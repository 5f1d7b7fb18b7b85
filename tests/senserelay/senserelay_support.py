"""Helpers of the perceptor relay tests: a scriptable component double, messages and a running node."""

import asyncio
import itertools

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
