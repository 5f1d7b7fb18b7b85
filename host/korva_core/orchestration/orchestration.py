"""The orchestration model: a training job's agents, orchestrators, coordinated agents, agent groups, sensors
and perceptors, read from its JSON definition.

A definition (version-2 key names; version-1 names are accepted):

    {"id": "job-7", "name": "...",
     "agents": [{"name": "walk", "type": "Agent", "teacher": {"url": "file:///t.py", "remote": true,
                 "dependencies": ["numpy"]}, "depends_on": [], "config": {"model": {"checkpoint_uri": "..."}}}],
     "agent_orchestrators": [{"name": "pick", "agents": ["walk", "run"]}],
     "agents_coordinated": [{"name": "team", "agents": ["walk"]}],
     "agent_groups": [[{"name": "walk"}, ...], ...],
     "sensors": [{"name": "x"}], "perceptors": [{"name": "p"}]}

An entity is trained after the entities it depends on: an orchestrator's and a coordinated agent's ``agents``,
and any entity's ``depends_on``. Controllers (``entities.CONTROLLER_TYPES``) take part in the graph but are
never trained.
"""

from __future__ import annotations

import copy
import fcntl
import json
import os
import secrets
import uuid
from collections.abc import Iterable, Iterator
from typing import Any

from korva_core.orchestration.entities import (
    Agent,
    AgentOrchestrator,
    CoordinatedAgent,
    OrchestrationNode,
    Perceptor,
)
from korva_core.utils.v1_compat import normalize_v1_keys

MANIFEST_NAME = "the_agent.json"
# The names of a bundle's temporary files, as the bundle export names those of its copies and removes those that a
# killed export left (the prefix, 32 hex digits, the suffix).
TEMPORARY_PREFIX = ".packwright-"
TEMPORARY_SUFFIX = ".tmp"

# Top-level keys holding entities, with the entity class each holds.
_ENTITY_KEYS = (("agents", Agent), ("agent_orchestrators", AgentOrchestrator),
                ("agents_coordinated", CoordinatedAgent))

# Checkpoint locations with these schemes are remote; every other location is a local path.
_REMOTE_SCHEMES = ("http://", "https://", "s3://", "gs://")


class OrchestrationError(ValueError):
    """The orchestration cannot be trained as defined (unknown names, a dependency cycle, ...)."""


class Orchestration:
    """The entities of a run, by name, and its sensor and perceptor definitions.

    ``sensors`` is a plain list that the agent relay reads and replaces; ``perceptors`` is a list of
    perceptor objects (each with an optional ``name``).
    """

    def __init__(
        self,
        agent_names: Iterable[str] = (),
        *,
        sensors: Iterable[Any] | None = None,
        perceptors: Iterable[Any] | None = None,
        id: str | None = None,
    ) -> None:
        definition: dict[str, Any] = {"agents": [{"name": name} for name in agent_names]}
        if id is not None:
            definition["id"] = id
        self._load(definition)
        self.sensors = list(sensors or [])
        self.perceptors = list(perceptors or [])

    @classmethod
    def from_json(cls, definition: dict[str, Any]) -> "Orchestration":
        """The model of a definition, kept as ``received_definition``; its entity objects are not copied."""
        if not isinstance(definition, dict):
            raise TypeError(f"an orchestration definition is a JSON object, not {type(definition).__name__}")
        model = cls.__new__(cls)
        model._load(normalize_v1_keys(definition))
        model.received_definition = definition
        return model

    def _load(self, definition: dict[str, Any]) -> None:
        self.definition = definition
        self.received_definition = definition
        self._id = definition.get("id") if definition.get("id") is not None else uuid.uuid4().hex
        self.name = definition.get("name") or str(self._id)
        self.agents: list[Agent] = []
        self.agent_orchestrators: list[AgentOrchestrator] = []
        self.agents_coordinated: list[CoordinatedAgent] = []
        self.agent_groups: list[list[Agent]] = []
        self._problems: list[str] = []
        for key, entity_cls in _ENTITY_KEYS:
            target = getattr(self, key)
            for index, item in enumerate(self._list(definition, key)):
                entity = self._entity(entity_cls, item, f"{key}[{index}]")
                if entity is not None:
                    target.append(entity)
        for g, group in enumerate(self._list(definition, "agent_groups")):
            if not isinstance(group, list):
                self._problems.append(f"agent_groups[{g}] is not a list of agents")
                continue
            members = [self._entity(Agent, item, f"agent_groups[{g}][{i}]") for i, item in enumerate(group)]
            self.agent_groups.append([m for m in members if m is not None])
        self.sensors = list(self._list(definition, "sensors"))
        self.perceptors = [Perceptor(p) if isinstance(p, dict) else p for p in self._list(definition, "perceptors")]
        self.nodes: dict[str, OrchestrationNode] = {}
        for entity in self.entities():
            self.nodes.setdefault(entity.name, entity)
        self.active_directory: str | None = None
        self.is_initialized = False
        self._graph: dict[str, list[str]] | None = None

    def _list(self, definition: dict[str, Any], key: str) -> list[Any]:
        value = definition.get(key)
        if value is None:
            return []
        if not isinstance(value, list):
            self._problems.append(f"{key} is not a list")
            return []
        return value

    def _entity(self, entity_cls: type[OrchestrationNode], item: Any, where: str) -> OrchestrationNode | None:
        if not isinstance(item, dict):
            self._problems.append(f"{where} is not an object")
            return None
        name = item.get("name")
        if not isinstance(name, str) or not name:
            self._problems.append(f"{where} has no name")
            name = ""
        return entity_cls(name, item)

    # ------------------------------------------------------------------ entities --

    def entities(self) -> Iterator[OrchestrationNode]:
        """Every entity, in definition order (group members after the top-level entities)."""
        yield from self.agents
        yield from self.agent_orchestrators
        yield from self.agents_coordinated
        for group in self.agent_groups:
            yield from group

    def get_node_by_name(self, name: str) -> OrchestrationNode | None:
        return self.nodes.get(name)

    def get_id(self) -> Any:
        return self._id

    def to_json(self) -> dict[str, Any]:
        """A copy of the definition with each entity's current checkpoint location."""
        out = copy.deepcopy(self.definition)
        out.setdefault("id", self._id)
        for entity, item in zip(self.entities(), _definition_entities(out)):
            if entity.checkpoint_uri is not None:
                item.setdefault("config", {}).setdefault("model", {})["checkpoint_uri"] = entity.checkpoint_uri
        return out

    # --------------------------------------------------------------- preparation --

    async def init(self) -> None:
        self.is_initialized = True

    def set_active_directory(self, path: str) -> None:
        self.active_directory = path

    def validate(self) -> list[str]:
        """The problems that keep this orchestration from being trained; empty when there are none."""
        errors = list(self._problems)
        if not any(True for _ in self.entities()):
            errors.append("orchestration has no agents")
        seen: set[str] = set()
        for entity in (*self.agents, *self.agent_orchestrators, *self.agents_coordinated):
            if entity.name and entity.name in seen:
                errors.append(f"entity name {entity.name!r} is used more than once")
            seen.add(entity.name)
        for entity in self.entities():
            for dependency in entity.dependencies():
                if dependency not in self.nodes:
                    errors.append(f"{entity.kind} {entity.name!r} refers to unknown entity {dependency!r}")
        if not errors:
            try:
                self._order(self._dependency_graph())
            except OrchestrationError as error:
                errors.append(str(error))
        return errors

    def build_graph(self) -> dict[str, list[str]]:
        """Name -> names it depends on; raises ``OrchestrationError`` on a reference to an unknown entity."""
        self._graph = self._dependency_graph()
        return self._graph

    def get_training_order(self) -> list[str]:
        """Names of the trainable entities, each after those it depends on (definition order otherwise).

        Raises ``OrchestrationError`` when the dependencies form a cycle.
        """
        return self._order(self._graph if self._graph is not None else self._dependency_graph())

    def _dependency_graph(self) -> dict[str, list[str]]:
        graph: dict[str, list[str]] = {}
        for entity in self.entities():
            if entity.name in graph:
                continue
            dependencies = entity.dependencies()
            for dependency in dependencies:
                if dependency not in self.nodes:
                    raise OrchestrationError(
                        f"{entity.kind} {entity.name!r} refers to unknown entity {dependency!r}")
            graph[entity.name] = dependencies
        return graph

    def _order(self, graph: dict[str, list[str]]) -> list[str]:
        order: list[str] = []
        state: dict[str, int] = {}  # 1: on the current path, 2: done

        def visit(name: str, path: list[str]) -> None:
            if state.get(name) == 2:
                return
            if state.get(name) == 1:
                cycle = path[path.index(name):] + [name]
                raise OrchestrationError("dependency cycle: " + " -> ".join(cycle))
            state[name] = 1
            for dependency in graph.get(name, []):
                visit(dependency, path + [name])
            state[name] = 2
            order.append(name)

        for name in graph:
            visit(name, [])
        return [name for name in order if not self.nodes[name].is_controller]

    def get_remote_loaded_modules(self) -> list[str]:
        """Plug-in URLs of the remote teachers, each once, in definition order."""
        urls: list[str] = []
        for entity in self.entities():
            if isinstance(entity, Agent) and entity.is_remote:
                url = entity.teacher.get("url")
                if isinstance(url, str) and url not in urls:
                    urls.append(url)
        return urls

    def get_remote_dependencies(self) -> list[str]:
        """Python requirements of the remote teachers, each once, in definition order."""
        dependencies: list[str] = []
        for entity in self.entities():
            if isinstance(entity, Agent) and entity.is_remote:
                for requirement in entity.teacher.get("dependencies") or []:
                    if isinstance(requirement, str) and requirement not in dependencies:
                        dependencies.append(requirement)
        return dependencies

    # -------------------------------------------------------------------- export --

    async def export_local(self, out_dir: str) -> str:
        """Write the bundle's manifest ``the_agent.json`` into ``out_dir`` and return its path.

        The manifest holds the definition and, per entity, its checkpoint: a local location inside the bundle is
        written relative to the bundle, so the bundle can be moved; a local location outside it is kept as it is.
        Remote locations are listed as remote: this host layer downloads nothing.
        """
        os.makedirs(out_dir, exist_ok=True)
        root = os.path.abspath(out_dir)
        entities = []
        for entity in self.entities():
            uri = entity.checkpoint_uri
            entry: dict[str, Any] = {"name": entity.name, "kind": entity.kind, "type": entity.type,
                                     "checkpoint": None, "remote": False}
            if isinstance(uri, str) and uri:
                if uri.startswith(_REMOTE_SCHEMES):
                    entry.update(checkpoint=uri, remote=True)
                else:
                    path = os.path.abspath(uri[len("file://"):] if uri.startswith("file://") else uri)
                    inside = os.path.commonpath([root, path]) == root
                    entry["checkpoint"] = os.path.relpath(path, root) if inside else path
            entities.append(entry)
        manifest = {"format": "korva-bundle", "version": 1, "id": self._id, "name": self.name,
                    "entities": entities, "orchestration": self.to_json()}
        path = os.path.join(out_dir, MANIFEST_NAME)
        # Replaced whole (written beside, synced, renamed): a reader, a killed export or another export into the
        # same bundle never meets a manifest that is half one and half another.
        fd, temporary = _locked_temporary(out_dir)
        try:
            with open(fd, "w", encoding="utf-8") as f:
                json.dump(manifest, f, indent=2)
                f.flush()
                os.fsync(f.fileno())
                os.replace(temporary, path)  # still locked: a clean-up never takes it on its way to its name
        except BaseException:
            try:
                os.unlink(temporary)
            except FileNotFoundError:
                pass
            raise
        return path

    def __str__(self) -> str:
        def names(items: Iterable[OrchestrationNode]) -> str:
            return "[" + ", ".join(e.name for e in items) + "]"

        return (f"Orchestration(id={self._id}, agents={names(self.agents)}, "
                f"orchestrators={names(self.agent_orchestrators)}, "
                f"coordinated={names(self.agents_coordinated)}, groups={len(self.agent_groups)}, "
                f"sensors={len(self.sensors)}, perceptors={len(self.perceptors)})")

    __repr__ = __str__


def _locked_temporary(folder: str) -> tuple[int, str]:
    """A new temporary file in ``folder`` (descriptor, path) that this process holds an exclusive lock on.

    Named as the bundle export names the temporaries of its copies (``TEMPORARY_PREFIX``, 32 hex digits,
    ``TEMPORARY_SUFFIX``), and locked while it lives (the lock goes with the process however it ends): the next
    export into the bundle removes such a file once nobody holds its lock, so a killed export leaves nothing
    behind for good.
    """
    while True:
        temporary = os.path.join(folder, f"{TEMPORARY_PREFIX}{secrets.token_hex(16)}{TEMPORARY_SUFFIX}")
        fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o666)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            # Another export's clean-up may have taken it between its creation and the lock.
            held, named = os.fstat(fd), os.stat(temporary, follow_symlinks=False)
            if (held.st_dev, held.st_ino) == (named.st_dev, named.st_ino):
                return fd, temporary
        except (BlockingIOError, FileNotFoundError):
            pass
        except BaseException:
            os.close(fd)
            raise
        os.close(fd)


def _definition_entities(definition: dict[str, Any]) -> Iterator[dict[str, Any]]:
    """The entity objects of a (well-formed) definition, in the order of ``Orchestration.entities``."""
    for key, _ in _ENTITY_KEYS:
        for item in definition.get(key) or []:
            if isinstance(item, dict):
                yield item
    for group in definition.get("agent_groups") or []:
        if isinstance(group, list):
            for item in group:
                if isinstance(item, dict):
                    yield item
