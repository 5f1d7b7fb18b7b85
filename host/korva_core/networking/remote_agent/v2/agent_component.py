"""The agent component: one agent's step computation for one unique id, driven by the agent relay.

A step turns the simulator's sensors into the policy observation (the sensors named by the observation
schema bundle's "filter_keys", all sensors in their order when there is no bundle, flattened in key order),
asks the policy for an action, and asks the local teacher (when there is one) for reward, termination and
success. The sensors are converted to floats once per step; the filtered sensors of the result are plain
values in the shape of their spaces in the bundle's "filtered_vantorium_sensor_space" (a sensor whose values
do not fit it fails the step), or in their own shape where the bundle gives no space.

The policy is linear: scores = W·x + b. A Discrete action is the index of the highest score (plus the
space's start); a Box action is the scores clipped to the space's bounds. Without an action space the
action is taken as Discrete. Until a model is loaded ``policy`` is None and the step's "action" is None
(the relay's discovery steps).

A model is a JSON file {"weights": [[...], ...], "bias": [...]} or an ``.npz`` file holding the arrays
"weights" and "bias", given as a local path or a file:// URI (a directory holding policy.json or
policy.npz works too). Files are parsed as data only (no pickles). When ``settings.KORVA_MODEL_ROOT`` is
set, a model must lie inside that directory. http(s) URIs are refused: this component downloads nothing.
"""

from __future__ import annotations

import json
import math
import os
import stat
from collections.abc import Mapping, Sequence
from pathlib import Path
from typing import Any
from urllib.parse import unquote, urlparse
from urllib.request import url2pathname

import numpy as np
from gymnasium import spaces as gym_spaces

from korva_core import settings as settings_module
from korva_core.spaces import Box, Discrete, Space, convert_to_korva_space, from_json
from korva_core.utils.logger import get_logger
from korva_core.utils.quoting import quoted

logger = get_logger(__name__)

STEP_RESULT_KEYS = (
    "action",
    "top_orchestrator_action",
    "policy_action",
    "sensors_filtered",
    "korva_obs",
    "teacher_reward",
    "teacher_success",
    "teacher_terminated",
    "truncated",
    "policy_observation",
    "_agent_action_space_json",
    "_agent_action_space_resolved",
)

# A CartPole controller over the sensors (cart_position, cart_velocity, pole_angle, pole_angular_velocity):
# push right (action 1) when 0.1·x + 0.5·ẋ + 10·θ + 2·θ̇ > 0, i.e. toward the side the pole leans and
# falls, with a little correction of the cart's drift. It keeps the pole up for whole 500-step episodes.
CARTPOLE_CONTROLLER_WEIGHTS = [[0.0, 0.0, 0.0, 0.0], [0.1, 0.5, 10.0, 2.0]]
CARTPOLE_CONTROLLER_BIAS = [0.0, 0.0]

_MODEL_FILE_NAMES = ("policy.json", "policy.npz")


class LinearPolicy:
    """scores = weights · x + bias, with weights of shape (outputs, inputs)."""

    def __init__(self, weights: Any, bias: Any = None, uri: str | None = None) -> None:
        w = np.asarray(weights, dtype=np.float64)
        if w.ndim != 2 or w.size == 0:
            raise ValueError(f"policy weights must be a non-empty 2-D array, got shape {w.shape}")
        b = np.zeros(w.shape[0]) if bias is None else np.asarray(bias, dtype=np.float64)
        if b.shape != (w.shape[0],):
            raise ValueError(f"policy bias must have shape ({w.shape[0]},), got {b.shape}")
        if not (np.isfinite(w).all() and np.isfinite(b).all()):
            raise ValueError("policy weights and bias must be finite")
        self.weights, self.bias, self.uri = w, b, uri

    @property
    def input_size(self) -> int:
        return int(self.weights.shape[1])

    def scores(self, observation: Sequence[float]) -> np.ndarray:
        x = np.asarray(observation, dtype=np.float64)
        if x.shape != (self.input_size,):
            raise ValueError(f"the policy takes {self.input_size} inputs, the observation has {x.size}")
        return self.weights @ x + self.bias

    def __repr__(self) -> str:
        return f"LinearPolicy(outputs={self.weights.shape[0]}, inputs={self.input_size}, uri={quoted(self.uri)})"


def save_linear_policy(path: str | os.PathLike[str], weights: Any, bias: Any) -> str:
    """Write a linear policy as JSON (``.json``) or numpy arrays (``.npz``); returns the path written."""
    policy = LinearPolicy(weights, bias)  # validates before anything is written
    target = Path(path)
    if target.suffix == ".json":
        target.write_text(json.dumps({"weights": policy.weights.tolist(), "bias": policy.bias.tolist()}))
    elif target.suffix == ".npz":
        with target.open("wb") as fh:
            np.savez(fh, weights=policy.weights, bias=policy.bias)
    else:
        raise ValueError(f"a policy file ends in .json or .npz, got {target.name!r}")
    return str(target)


def save_cartpole_controller(path: str | os.PathLike[str]) -> str:
    """Write the known-good CartPole controller to ``path`` (.json or .npz)."""
    return save_linear_policy(path, CARTPOLE_CONTROLLER_WEIGHTS, CARTPOLE_CONTROLLER_BIAS)


def _model_path(model_uri: str) -> Path:
    if not isinstance(model_uri, str) or not model_uri:
        raise ValueError(f"a model URI must be non-empty text, got {quoted(model_uri)}")
    parsed = urlparse(model_uri)
    scheme = parsed.scheme.lower()
    if scheme in ("http", "https"):
        raise ValueError(f"cannot load {quoted(model_uri)}: this agent component loads local models only")
    if scheme == "file":
        if parsed.netloc not in ("", "localhost"):
            raise ValueError(f"cannot load {quoted(model_uri)}: a file URI must name a local file")
        path = Path(url2pathname(unquote(parsed.path)))
    elif "://" in model_uri:
        raise ValueError(f"cannot load {quoted(model_uri)}: unsupported URI scheme {quoted(parsed.scheme)}")
    else:
        path = Path(model_uri)
    if path.is_dir():
        found = [path / name for name in _MODEL_FILE_NAMES if (path / name).is_file()]
        if not found:
            raise FileNotFoundError(f"no {' or '.join(_MODEL_FILE_NAMES)} in the model directory {quoted(str(path))}")
        path = found[0]
    root = settings_module.settings.KORVA_MODEL_ROOT
    if root is not None:
        resolved, root_path = path.resolve(), Path(root).resolve()
        if resolved != root_path and root_path not in resolved.parents:
            raise PermissionError(f"model {quoted(str(path))} is outside the model directory {str(root_path)!r}")
    return path


def _open_regular_file(path: Path):
    """``path`` opened for reading in binary, when it is a regular file. Opened without waiting (a FIFO would block
    the node until a writer came) and checked on the open file itself, so a swap after the check changes nothing."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0))
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise ValueError(f"cannot load {quoted(str(path))}: not a regular file")
        os.set_blocking(fd, True)
        return os.fdopen(fd, "rb")
    except BaseException:
        os.close(fd)
        raise


def load_linear_policy(model_uri: str) -> LinearPolicy:
    """Read the linear policy at a local path or file:// URI (see the module's docstring)."""
    path = _model_path(model_uri)
    if path.suffix == ".json":
        with _open_regular_file(path) as fh:
            data = json.load(fh)
        if not isinstance(data, Mapping) or "weights" not in data:
            raise ValueError(f"{quoted(str(path))} holds no policy: expected an object with 'weights' and 'bias'")
        return LinearPolicy(data["weights"], data.get("bias"), uri=model_uri)
    if path.suffix == ".npz":
        with _open_regular_file(path) as fh, np.load(fh, allow_pickle=False) as arrays:
            if "weights" not in arrays.files:
                raise ValueError(f"{quoted(str(path))} holds no 'weights' array")
            return LinearPolicy(arrays["weights"], arrays["bias"] if "bias" in arrays.files else None, uri=model_uri)
    raise ValueError(f"cannot load {quoted(str(path))}: a policy file ends in .json or .npz")


def _plain(value: Any) -> Any:
    """A value as plain JSON values (numpy arrays and scalars converted)."""
    if isinstance(value, np.ndarray):
        return value.tolist()
    if isinstance(value, np.generic):
        return value.item()
    if isinstance(value, Mapping):
        return {str(k): _plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_plain(v) for v in value]
    return value


def _sensor_array(key: str, value: Any) -> np.ndarray:
    try:
        return np.asarray(value, dtype=np.float64)
    except (TypeError, ValueError):
        # numpy's own error would quote the value whole.
        raise ValueError(f"sensor {quoted(key)} holds {quoted(value)}, not numbers") from None


class _ObservationPlan:
    """What a schema bundle fixes about every observation, read once: the filter keys in their order, the shape of
    each key's sensor space (None where the bundle does not tell), and the action mask as plain values."""

    def __init__(self, bundle: Mapping[str, Any] | None) -> None:
        get = bundle.get if isinstance(bundle, Mapping) else (lambda key: None)
        keys = get("filter_keys")
        self.keys: list[str] | None = list(keys) if keys else None
        space = get("filtered_vantorium_sensor_space")
        self.shapes: list[tuple[int, ...]] | None = None
        self.sizes: list[int] | None = None
        if self.keys is not None and isinstance(space, gym_spaces.Dict):
            subspaces = space.spaces
            if all(isinstance(subspaces.get(k), gym_spaces.Box) for k in self.keys):
                self.shapes = [tuple(subspaces[k].shape) for k in self.keys]
                self.sizes = [math.prod(shape) for shape in self.shapes]
        self.masked = get("action_mask_space") is not None
        self.action_mask = _plain(get("no_action_mask")) if self.masked else None

    def observation(self, sim_sensors: Mapping[str, Any]) -> tuple[dict[str, Any], list[float]]:
        """The filtered sensors as plain values and the flat policy observation, from one conversion of the
        observation's values to floats; each sensor takes the shape of its space in the schema (its own shape
        where the schema does not tell)."""
        keys = self.keys if self.keys is not None else list(sim_sensors)
        missing = [k for k in keys if k not in sim_sensors]
        if missing:
            raise KeyError(f"sensors {quoted(missing)} are missing from the step's sim_sensors "
                           f"(has {quoted(list(sim_sensors))})")
        values = [sim_sensors[k] for k in keys]
        try:
            rows = np.array(values, dtype=np.float64)  # values of one shape (CartPole's: one float each)
            shapes = [rows.shape[1:]] * len(keys)
            sizes = [math.prod(shapes[0]) if keys else 0] * len(keys)
            flat = rows.reshape(-1)
        except ValueError:  # values of several shapes, or a value that is no number
            arrays = [_sensor_array(key, value) for key, value in zip(keys, values)]
            shapes = [array.shape for array in arrays]
            sizes = [array.size for array in arrays]
            flat = np.concatenate([array.reshape(-1) for array in arrays]) if arrays else np.zeros(0)
        if self.shapes is not None:
            if sizes != self.sizes:
                wrong = {k: f"{n} values for shape {shape}"
                         for k, n, m, shape in zip(keys, sizes, self.sizes, self.shapes) if n != m}
                raise ValueError(f"sensors that do not fit the observation schema: {quoted(wrong)}")
            shapes = self.shapes
        observation = flat.tolist()
        sensors: dict[str, Any] = {}
        start = 0
        for key, shape, size in zip(keys, shapes, sizes):
            if len(shape) == 1:
                sensors[key] = observation[start:start + size]
            elif not shape:
                sensors[key] = observation[start]
            else:
                sensors[key] = flat[start:start + size].reshape(shape).tolist()
            start += size
        return sensors, observation


class AgentComponent:
    """One agent's step computation for one unique id (see the module's docstring)."""

    def __init__(self, context: Any, observation_schema_bundle: Mapping[str, Any] | None = None) -> None:
        self.context = context
        self.observation_schema_bundle = observation_schema_bundle
        self.policy: LinearPolicy | None = None
        self.model_uri: str | None = None
        self.initialized = False
        self.steps_since_reset = 0
        self._done = False

    # -- lifecycle -------------------------------------------------------------------------------------

    async def init(self) -> None:
        self.initialized = True

    async def reset(self) -> None:
        self._done = False
        self.steps_since_reset = 0

    def is_done(self) -> bool:
        """True after a terminated or truncated step, until the next reset."""
        return self._done

    async def update_model(self, model_uri: str) -> None:
        policy = load_linear_policy(model_uri)
        self.policy, self.model_uri = policy, model_uri
        logger.info("Loaded %r for agent %s", policy, self.get_agent_name())

    @property
    def observation_schema_bundle(self) -> Mapping[str, Any] | None:
        return self._bundle

    @observation_schema_bundle.setter
    def observation_schema_bundle(self, bundle: Mapping[str, Any] | None) -> None:
        # The bundle is read once here, not at every step.
        self._bundle, self._plan = bundle, _ObservationPlan(bundle)

    async def set_observation_schema_bundle(self, bundle: Mapping[str, Any] | None) -> None:
        self.observation_schema_bundle = bundle

    async def declared_filter_keys(self) -> list[str] | None:
        """The observation keys a remote teacher declared; None for a local agent (the relay asks its teacher)."""
        agent = self.context.agent
        if not agent.is_remote():
            return None
        return list(getattr(agent, "declared_observation_keys", None) or [])

    # -- stepping --------------------------------------------------------------------------------------

    def _bundle_value(self, key: str) -> Any:
        bundle = self.observation_schema_bundle
        return bundle.get(key) if isinstance(bundle, Mapping) else None

    def _action(self, scores: np.ndarray, space: Space | None) -> Any:
        if space is None or isinstance(space, Discrete):
            start = 0 if space is None else int(space.start)
            if space is not None and scores.size != space.n:
                raise ValueError(f"the policy gives {scores.size} scores for {space.n} actions")
            return int(np.argmax(scores)) + start
        if isinstance(space, Box):
            if scores.size != int(np.prod(space.shape)):
                raise ValueError(f"the policy gives {scores.size} outputs for an action of shape {space.shape}")
            clipped = np.clip(scores, space.low.ravel(), space.high.ravel())
            return np.asarray(clipped, dtype=np.float64).reshape(space.shape).tolist()
        raise TypeError(f"a linear policy cannot act in a {type(space).__name__} action space")

    async def compute_step(
        self,
        *,
        sim_sensors: Any,
        sim_reward: Any,
        sim_terminated: Any,
        truncated: Any,
        info: Any,
        previous_action: Any,
        episode_step: Any,
    ) -> dict[str, Any]:
        if not isinstance(sim_sensors, Mapping):
            raise TypeError(f"sim_sensors must be an object of sensor values, got {type(sim_sensors).__name__}")
        sensors_filtered, observation = self._plan.observation(sim_sensors)

        action_space = self.get_action_space()
        policy_action = None
        if self.policy is not None:
            policy_action = self._action(self.policy.scores(observation), action_space)
        action = policy_action

        teacher = self.get_teacher()
        reward: Any = sim_reward
        teacher_terminated = teacher_success = False
        if teacher is not None:
            if hasattr(teacher, "compute_reward"):
                reward = await teacher.compute_reward(sensors_filtered, action, sim_reward)
            if hasattr(teacher, "compute_termination"):
                teacher_terminated = bool(await teacher.compute_termination(sensors_filtered, action))
            if hasattr(teacher, "compute_success_criteria"):
                teacher_success = bool(await teacher.compute_success_criteria(sensors_filtered, action))
        korva_obs: dict[str, Any] = {"observation": observation}
        if self._plan.masked:
            mask = self._plan.action_mask
            korva_obs["action_mask"] = list(mask) if isinstance(mask, list) else mask

        self.steps_since_reset += 1
        # The teacher may end an episode early; it cannot keep a terminated simulation running. "teacher_terminated"
        # stays the teacher's own verdict: the historian tells an episode the simulation ended (a pole fall) from
        # one the agent ended by it.
        self._done = teacher_terminated or bool(sim_terminated) or bool(truncated)
        return {
            "action": action,
            "top_orchestrator_action": None,
            "policy_action": policy_action,
            "sensors_filtered": sensors_filtered,
            "korva_obs": korva_obs,
            "teacher_reward": 0.0 if reward is None else float(reward),
            "teacher_success": teacher_success,
            "teacher_terminated": teacher_terminated,
            "truncated": bool(truncated),
            "policy_observation": observation,
            "_agent_action_space_json": None if action_space is None else action_space.to_json(),
            "_agent_action_space_resolved": action_space is not None,
        }

    # -- getters ---------------------------------------------------------------------------------------

    def get_name(self) -> str:
        return self.context.agent.get_name()

    def get_agent_name(self) -> str:
        return self.context.agent.get_name()

    def get_agent(self) -> Any:
        return self.context.agent

    def get_action_space(self) -> Space | None:
        """The bundle's action space, else the agent's, as a space of the korva library (None when unknown)."""
        space = self._bundle_value("action_space")
        if space is None:
            space = self.context.agent.get_action_space()
        if space is None:
            return None
        if isinstance(space, Mapping) and not isinstance(space, gym_spaces.Space):  # space JSON
            return from_json(space)
        return convert_to_korva_space(space)

    def get_agent_sensor_space(self) -> Any:
        """The space the policy observes: the bundle's filtered enriched space, else the sim sensor space."""
        space = self._bundle_value("filtered_vantorium_sensor_space")
        return space if space is not None else self.context.agent.get_sim_sensor_space()

    def get_vantorium_sensor_space(self) -> Any:
        """The enriched sensor space of the bundle, else the sim sensor space."""
        space = self._bundle_value("vantorium_sensor_space")
        return space if space is not None else self.context.agent.get_sim_sensor_space()

    def get_teacher(self) -> Any:
        agent = self.context.agent
        return None if agent.is_remote() else agent.get_impl_cls_instance()


__all__ = [
    "AgentComponent",
    "LinearPolicy",
    "STEP_RESULT_KEYS",
    "CARTPOLE_CONTROLLER_WEIGHTS",
    "CARTPOLE_CONTROLLER_BIAS",
    "save_linear_policy",
    "save_cartpole_controller",
    "load_linear_policy",
]
