"""The entities of an orchestration: agents, orchestrators, coordinated agents and perceptors.

Each entity keeps the definition object it was read from (``definition``), so a definition edited in place by
its owner (the bundle export sets checkpoint locations) and the entity stay one.
"""

from __future__ import annotations

from typing import Any

# Entity types that run hand-written logic: they are never trained and have no checkpoint.
CONTROLLER_TYPES = frozenset({"AgentController", "AgentOrchestratorController", "SkillController",
                              "SkillSelectorController"})


class OrchestrationNode:
    """One named node of the orchestration; it records the checkpoint it is to start from."""

    kind = "node"

    def __init__(self, name: str, definition: dict[str, Any] | None = None) -> None:
        self.name = name
        self.definition: dict[str, Any] = definition if definition is not None else {"name": name}
        model = (self.definition.get("config") or {}).get("model") or {}
        self.checkpoint_uri: str | None = model.get("checkpoint_uri") if isinstance(model, dict) else None

    @property
    def type(self) -> Any:
        return self.definition.get("type")

    @property
    def is_controller(self) -> bool:
        return self.type in CONTROLLER_TYPES

    def dependencies(self) -> list[str]:
        """Names of the entities that must be trained before this one."""
        depends = self.definition.get("depends_on") or []
        return [d for d in depends if isinstance(d, str)]

    def set_checkpoint_uri(self, uri: str) -> None:
        self.checkpoint_uri = uri

    def __repr__(self) -> str:
        return f"{type(self).__name__}(name={self.name!r}, checkpoint_uri={self.checkpoint_uri!r})"


class Agent(OrchestrationNode):
    """An agent: a policy trained with its teacher. A remote teacher is loaded from ``teacher.url``."""

    kind = "agent"

    @property
    def teacher(self) -> dict[str, Any]:
        teacher = self.definition.get("teacher")
        return teacher if isinstance(teacher, dict) else {}

    @property
    def is_remote(self) -> bool:
        return bool(self.teacher.get("remote"))


class AgentOrchestrator(OrchestrationNode):
    """Chooses among agents; it is trained once the agents it chooses among are."""

    kind = "orchestrator"

    def dependencies(self) -> list[str]:
        agents = self.definition.get("agents") or []
        return [a for a in agents if isinstance(a, str)] + super().dependencies()


class CoordinatedAgent(OrchestrationNode):
    """An agent acting together with others (listed as its ``agents``); trained after them."""

    kind = "coordinated agent"

    def dependencies(self) -> list[str]:
        agents = self.definition.get("agents") or []
        return [a for a in agents if isinstance(a, str)] + super().dependencies()


class Perceptor:
    """A perceptor of the run: it derives further observations from the sensors."""

    def __init__(self, definition: dict[str, Any]) -> None:
        self.definition = definition
        self.name = definition.get("name")
        self.type = definition.get("type")
        self.config = definition.get("config") or {}

    def __repr__(self) -> str:
        return f"Perceptor(name={self.name!r})"
