"""A minimal orchestration model: the agents of a run as named nodes, with sensors and perceptors."""

from __future__ import annotations

from collections.abc import Iterable
from typing import Any


class OrchestrationNode:
    """One named node of the orchestration; it records the checkpoint it is to start from."""

    def __init__(self, name: str) -> None:
        self.name = name
        self.checkpoint_uri: str | None = None

    def set_checkpoint_uri(self, uri: str) -> None:
        self.checkpoint_uri = uri

    def __repr__(self) -> str:
        return f"OrchestrationNode(name={self.name!r}, checkpoint_uri={self.checkpoint_uri!r})"


class Orchestration:
    """The nodes of a run, by agent name, and its sensor and perceptor definitions.

    ``sensors`` is a plain list that the agent relay reads and replaces; ``perceptors`` is a list of
    perceptor objects (each with an optional ``name``).
    """

    def __init__(
        self,
        agent_names: Iterable[str] = (),
        *,
        sensors: Iterable[Any] | None = None,
        perceptors: Iterable[Any] | None = None,
    ) -> None:
        self.nodes: dict[str, OrchestrationNode] = {name: OrchestrationNode(name) for name in agent_names}
        self.sensors: list[Any] = list(sensors or [])
        self.perceptors: list[Any] = list(perceptors or [])

    def get_node_by_name(self, name: str) -> OrchestrationNode | None:
        return self.nodes.get(name)
