"""The agent context that the agent relay and its agent components work in.

- ``AgentDefinition``: the agent description (name, the spaces the relay pushes, its teacher).
- ``LocalTeacher``: a teacher running in this process; it chooses observation keys and may shape reward,
  termination and success.
- ``AgentProcessorContext``: agent, orchestration, connection URLs and whether perceptors run elsewhere.
- ``make_context_factory``: the relay's ``context_factory`` (an async function of an agent name).
"""

from __future__ import annotations

import copy
from collections.abc import Awaitable, Callable, Iterable, Mapping
from typing import Any

from korva_core.orchestration.orchestration import Orchestration


class LocalTeacher:
    """A teacher in this process. Override the coroutines to shape what the agent learns from.

    ``observation_keys`` are the keys of the enriched sensor space the policy observes; an empty list means
    every key.
    """

    def __init__(self, observation_keys: Iterable[str] = ()) -> None:
        self.observation_keys = list(observation_keys)

    async def filtered_sensor_space(self) -> list[str]:
        return list(self.observation_keys)

    async def compute_reward(self, transformed_sensors: Any, action: Any, sim_reward: Any) -> Any:
        return sim_reward

    async def compute_termination(self, transformed_sensors: Any, action: Any) -> bool:
        return False

    async def compute_success_criteria(self, transformed_sensors: Any, action: Any) -> bool:
        return False


class AgentDefinition:
    """The description of one agent.

    A local agent has a teacher instance (``get_impl_cls_instance()``); a remote agent's teacher runs
    elsewhere, so it has none, and ``declared_observation_keys`` stands for the keys that remote teacher
    declares.
    """

    def __init__(
        self,
        name: str,
        *,
        action_space: Any = None,
        sim_sensor_space: Any = None,
        teacher: Any = None,
        remote: bool = False,
        declared_observation_keys: Iterable[str] = (),
    ) -> None:
        self.name = name
        self.action_space = action_space
        self.sim_sensor_space = sim_sensor_space
        self.remote = bool(remote)
        self.teacher = None if remote else (teacher if teacher is not None else LocalTeacher())
        self.declared_observation_keys = list(declared_observation_keys)

    def get_name(self) -> str:
        return self.name

    def get_action_space(self) -> Any:
        return self.action_space

    def set_action_space(self, space: Any) -> None:
        self.action_space = space

    def get_sim_sensor_space(self) -> Any:
        return self.sim_sensor_space

    def set_sim_sensor_space(self, space: Any) -> None:
        self.sim_sensor_space = space

    def is_remote(self) -> bool:
        return self.remote

    def get_impl_cls_instance(self) -> Any:
        return self.teacher

    def __repr__(self) -> str:
        return f"AgentDefinition(name={self.name!r}, remote={self.remote})"


class AgentProcessorContext:
    """What an agent component and the agent relay share: the agent, the orchestration and connection URLs."""

    def __init__(
        self,
        agent: Any,
        orchestration: Any,
        connection_urls: Mapping[str, Any] | None = None,
        perceptors_handled_externally: bool = False,
    ) -> None:
        self.agent = agent
        self.orchestration = orchestration
        # The relay merges incoming URLs into this dict in place, so the context owns its own copy.
        self.connection_urls: dict[str, Any] = dict(connection_urls or {})
        self.perceptors_handled_externally = bool(perceptors_handled_externally)

    def __repr__(self) -> str:
        return f"AgentProcessorContext(agent={self.agent!r}, urls={sorted(self.connection_urls)})"


def build_context(
    agent_name: str,
    *,
    action_space: Any = None,
    sim_sensor_space: Any = None,
    observation_keys: Iterable[str] = (),
    remote: bool = False,
    sensors: Iterable[Any] | None = None,
    perceptors: Iterable[Any] | None = None,
    connection_urls: Mapping[str, Any] | None = None,
    perceptors_handled_externally: bool = False,
) -> AgentProcessorContext:
    """A context for one agent with a fresh orchestration naming it.

    A local agent gets a ``LocalTeacher`` choosing ``observation_keys``; a remote one declares them.
    """
    agent = AgentDefinition(
        agent_name,
        action_space=action_space,
        sim_sensor_space=sim_sensor_space,
        teacher=None if remote else LocalTeacher(observation_keys),
        remote=remote,
        declared_observation_keys=observation_keys if remote else (),
    )
    orchestration = Orchestration([agent_name], sensors=sensors, perceptors=perceptors)
    return AgentProcessorContext(agent, orchestration, connection_urls, perceptors_handled_externally)


def make_context_factory(
    agents: Mapping[str, AgentDefinition] | Iterable[AgentDefinition],
    *,
    orchestration: Any = None,
    connection_urls: Mapping[str, Any] | None = None,
    perceptors_handled_externally: bool = False,
) -> Callable[[str], Awaitable[AgentProcessorContext | None]]:
    """The relay's ``context_factory``: an async function of an agent name giving a new context, or None.

    Each call gives a new context with its own copy of the agent's description (so spaces pushed to one
    context do not leak into the next) and its own connection URLs. ``orchestration`` is shared; by default
    it is a new one naming every known agent.
    """
    known = dict(agents) if isinstance(agents, Mapping) else {agent.get_name(): agent for agent in agents}
    shared = orchestration if orchestration is not None else Orchestration(list(known))

    async def context_factory(agent_name: str) -> AgentProcessorContext | None:
        agent = known.get(agent_name)
        if agent is None:
            return None
        return AgentProcessorContext(copy.copy(agent), shared, connection_urls, perceptors_handled_externally)

    return context_factory
