"""The simulator component: one real gymnasium environment behind the simulator relay's operations.

``env_init`` chooses the environment and nothing else: ``env_init["env_id"]``, or ``env_init["sim_image"]``
written "gymnasium:<EnvId>", must name an id already in gymnasium's registry (default "CartPole-v1"). Ids
that would import a module ("module:Env") or are not registered are refused, and no other ``env_init`` value
reaches the environment, except ``render_mode`` "ansi" for environments that offer text rendering.
``sim_address`` and other keys are ignored.

Values crossing the component are JSON-ready plain Python values:

- observations: {sensor key: [floats]}. A flat Box observation is split into one Box(1,) per state
  variable where the variables are known (CartPole's "cart_position", ...), else kept whole as "state";
  a Discrete observation is "state": [float]; a Dict observation keeps its keys.
- actions arrive as JSON values (an int for Discrete, a list for Box and the multi spaces) and are
  converted for the environment; samples go out the same way.
- scenario: any JSON value, stored. When it is an object, its "seed" (an int) seeds the action sampler at
  once and the next reset, and its "options" (an object) are that reset's options; later resets go on from
  the seeded random state, so a run is reproducible from the scenario.
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

import gymnasium
import numpy as np
from gymnasium import spaces as gym_spaces

from korva_core.spaces import Box, Dict, Space, convert_to_korva_space
from korva_core.utils.logger import get_logger
from korva_core.utils.quoting import clipped, quoted

logger = get_logger(__name__)

DEFAULT_ENV_ID = "CartPole-v1"
_SIM_IMAGE_PREFIX = "gymnasium:"
_ALLOWED_RENDER_MODES = {"ansi"}  # text only: needs no display libraries

# Names of the state variables of flat Box observations, by environment family (id without version).
STATE_KEYS: dict[str, tuple[str, ...]] = {
    "CartPole": ("cart_position", "cart_velocity", "pole_angle", "pole_angular_velocity"),
    "MountainCar": ("car_position", "car_velocity"),
    "MountainCarContinuous": ("car_position", "car_velocity"),
    "Pendulum": ("cos_theta", "sin_theta", "angular_velocity"),
    "Acrobot": ("cos_theta1", "sin_theta1", "cos_theta2", "sin_theta2", "theta1_velocity", "theta2_velocity"),
}


def resolve_env_id(env_init: Mapping[str, Any] | None, default: str = DEFAULT_ENV_ID) -> str:
    """The registered gymnasium id that ``env_init`` names, or ``default`` when it names none."""
    env_init = env_init or {}
    env_id = env_init.get("env_id")
    if env_id is None:
        image = env_init.get("sim_image")
        if image is None:
            return default
        if not isinstance(image, str) or not image.startswith(_SIM_IMAGE_PREFIX):
            raise ValueError(f"unsupported sim_image {quoted(image)}: this simulator runs only 'gymnasium:<EnvId>'")
        env_id = image[len(_SIM_IMAGE_PREFIX):]
    return _check_env_id(env_id)


def _check_env_id(env_id: Any) -> str:
    if not isinstance(env_id, str) or ":" in env_id or env_id not in gymnasium.registry:
        raise ValueError(f"{quoted(env_id)} is not a registered gymnasium environment id")
    return env_id


def to_jsonable(value: Any) -> Any:
    """``value`` as plain Python JSON values: numpy arrays and scalars converted, tuples as lists."""
    if isinstance(value, np.ndarray):
        return to_jsonable(value.tolist())
    if isinstance(value, np.generic):
        return value.item()
    if isinstance(value, Mapping):
        return {str(k): to_jsonable(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [to_jsonable(v) for v in value]
    if value is None or isinstance(value, (bool, int, float, str)):
        return value
    return repr(value)  # an object the env put into info: readable, never executable


class _SensorLayout:
    """How one environment's observations map to named sensors, both for the space and for values."""

    def __init__(self, env_id: str, obs_space: gym_spaces.Space) -> None:
        family = env_id.split("/")[-1].rsplit("-v", 1)[0]
        names = STATE_KEYS.get(family)
        self.split_names: tuple[str, ...] | None = None
        if isinstance(obs_space, gym_spaces.Dict):
            self.keys = list(obs_space.spaces)
            self.space = Dict([(k, _sensor_space(s, k)) for k, s in obs_space.spaces.items()])
        elif isinstance(obs_space, gym_spaces.Box) and names and obs_space.shape == (len(names),):
            self.split_names = names
            self.keys = list(names)
            self.space = Dict([
                (n, Box(low=obs_space.low[i:i + 1], high=obs_space.high[i:i + 1], dtype=np.float32))
                for i, n in enumerate(names)
            ])
        else:
            self.keys = ["state"]
            self.space = Dict([("state", _sensor_space(obs_space, "state"))])
        self.is_dict = isinstance(obs_space, gym_spaces.Dict)

    def values(self, obs: Any) -> dict[str, list[float]]:
        if self.is_dict:
            return {k: _floats(obs[k]) for k in self.keys}
        flat = _floats(obs)
        if self.split_names is not None:
            return {n: [flat[i]] for i, n in enumerate(self.split_names)}
        return {"state": flat}


def _sensor_space(space: gym_spaces.Space, key: str) -> Box:
    """The flat float Box that a sensor's value list lives in."""
    if isinstance(space, gym_spaces.Box):
        return Box(low=space.low.ravel().astype(np.float32), high=space.high.ravel().astype(np.float32),
                   dtype=np.float32)
    if isinstance(space, gym_spaces.Discrete):
        return Box(low=float(space.start), high=float(space.start + space.n - 1), shape=(1,), dtype=np.float32)
    raise ValueError(f"observation {key!r} is a {type(space).__name__}; only Box and Discrete sensors are supported")


def _floats(value: Any) -> list[float]:
    return [float(x) for x in np.asarray(value, dtype=np.float64).ravel()]


def _to_env_action(space: gym_spaces.Space, action: Any) -> Any:
    """A JSON action as the value the environment's action space takes."""
    if isinstance(space, gym_spaces.Discrete):
        if isinstance(action, (list, tuple)) and len(action) == 1:
            action = action[0]
        if isinstance(action, bool) or not isinstance(action, (int, float, np.integer, np.floating)) \
                or (isinstance(action, (float, np.floating)) and not float(action).is_integer()):
            raise ValueError(f"a Discrete action must be an integer, got {quoted(action)}")
        value = int(action)
        if not space.start <= value < space.start + space.n:
            raise ValueError(f"action {quoted(value)} is outside {space}")
        return np.int64(value)
    if isinstance(space, gym_spaces.Dict):
        if not isinstance(action, Mapping):
            raise ValueError(f"a Dict action must be an object, got {quoted(action)}")
        return {k: _to_env_action(s, action[k]) for k, s in space.spaces.items()}
    if isinstance(space, (gym_spaces.Box, gym_spaces.MultiDiscrete, gym_spaces.MultiBinary)):
        try:
            array = np.asarray(action, dtype=space.dtype).reshape(space.shape)
        except (TypeError, ValueError) as exc:
            raise ValueError(f"action {quoted(action)} does not fit {space}: {clipped(str(exc))}") from None
        return array
    raise ValueError(f"unsupported action space {space}")


class SimComponent:
    """One simulator, a gymnasium environment, serving the simulator relay's operations for one sim id."""

    def __init__(self, sim_id: str | None = None, env_init: Mapping[str, Any] | None = None) -> None:
        self.sim_id = sim_id
        self.env_init: Mapping[str, Any] = env_init if env_init is not None else {}
        self.env_id = resolve_env_id(self.env_init)
        self.render_mode = self._render_mode(self.env_init)
        self.run_id: Any = None
        self.scenario: Any = None
        self._pending_seed: int | None = None
        self._pending_options: dict[str, Any] | None = None
        self._env: gymnasium.Env | None = None
        self._layout: _SensorLayout | None = None
        self._needs_reset = True
        self.step_count = 0

    @staticmethod
    def _render_mode(env_init: Mapping[str, Any]) -> str | None:
        mode = env_init.get("render_mode")
        if mode is not None and mode not in _ALLOWED_RENDER_MODES:
            raise ValueError(f"render_mode {quoted(mode)} is not supported; allowed: {sorted(_ALLOWED_RENDER_MODES)}")
        return mode

    # -- environment lifecycle -------------------------------------------------------------------------

    def _ensure_env(self) -> gymnasium.Env:
        if self._env is None:
            env = gymnasium.make(self.env_id, render_mode=self.render_mode)
            self._env = env
            self._layout = _SensorLayout(self.env_id, env.observation_space)
            self._needs_reset = True
        return self._env

    def _close_env(self) -> None:
        if self._env is not None:
            self._env.close()
            self._env = None
            self._layout = None

    def get_sim_id(self) -> str | None:
        return self.sim_id

    async def init(self) -> None:
        self._ensure_env()
        logger.debug("SimComponent %s ready with %s", clipped(str(self.sim_id)), clipped(str(self.env_id)))

    async def make(self, run_id: Any, env_id: Any, env_init: Any) -> dict[str, Any]:
        """(Re)create the environment for a run.

        ``env_id`` switches environments when it is a registered gymnasium id; any other value (the
        platform's own name of the environment, "default") keeps the current one. An ``env_init`` object
        may name the environment as the constructor's does.
        """
        target = self.env_id
        if isinstance(env_id, str) and ":" not in env_id and env_id in gymnasium.registry:
            target = env_id
        elif isinstance(env_init, Mapping) and ("env_id" in env_init or "sim_image" in env_init):
            target = resolve_env_id(env_init)
        render_mode = self.render_mode
        if isinstance(env_init, Mapping) and "render_mode" in env_init:
            render_mode = self._render_mode(env_init)
        if target != self.env_id or render_mode != self.render_mode or self._env is None:
            self._close_env()
            self.env_id, self.render_mode = target, render_mode
        self._ensure_env()
        self.run_id = run_id if run_id is None or isinstance(run_id, (str, int, float, bool)) else str(run_id)
        self.step_count = 0
        return {"sim_id": self.sim_id, "run_id": self.run_id, "env_id": self.env_id,
                "sensor_keys": list(self._layout.keys)}

    async def close(self) -> None:
        """Close the environment; a later operation opens it again (the relay keeps closed components)."""
        self._close_env()

    # -- episodes --------------------------------------------------------------------------------------

    async def reset(self) -> tuple[dict[str, list[float]], dict[str, Any]]:
        env = self._ensure_env()
        seed, options = self._pending_seed, self._pending_options
        self._pending_seed = self._pending_options = None
        obs, info = env.reset(seed=seed, options=options)
        self._needs_reset = False
        self.step_count = 0
        return self._layout.values(obs), to_jsonable(info)

    async def step(self, action: Any) -> tuple[dict[str, list[float]], float, bool, bool, dict[str, Any]]:
        env = self._ensure_env()
        if self._needs_reset:
            raise RuntimeError("reset() must be called before step()")  # the episode loop knows this text
        env_action = _to_env_action(env.action_space, action)
        # Checked here, not by the environment: its own assertion quotes the whole value.
        if not env.action_space.contains(env_action):
            raise ValueError(f"action {quoted(action)} is not in the action space {env.action_space}")
        obs, reward, terminated, truncated, info = env.step(env_action)
        self.step_count += 1
        return self._layout.values(obs), float(reward), bool(terminated), bool(truncated), to_jsonable(info)

    # -- spaces ----------------------------------------------------------------------------------------

    async def sensor_space_info(self) -> Dict:
        self._ensure_env()
        return self._layout.space

    async def action_space_info(self) -> Space:
        return convert_to_korva_space(self._ensure_env().action_space)

    async def action_space_sample(self) -> Any:
        return to_jsonable(self._ensure_env().action_space.sample())

    # -- scenario and render ---------------------------------------------------------------------------

    async def set_scenario(self, scenario: Any) -> None:
        seed = options = None
        if isinstance(scenario, Mapping):
            seed = scenario.get("seed")
            if seed is not None and (isinstance(seed, bool) or not isinstance(seed, int)):
                raise ValueError(f"scenario seed must be an integer, got {quoted(seed)}")
            options = scenario.get("options")
            if options is not None and not isinstance(options, Mapping):
                raise ValueError(f"scenario options must be an object, got {quoted(options)}")
        self.scenario = scenario
        if seed is not None:
            self._ensure_env().action_space.seed(seed)
        self._pending_seed = seed
        self._pending_options = dict(options) if options is not None else None

    async def get_scenario(self) -> Any:
        return self.scenario

    async def get_render(self) -> str | None:
        """The text rendering when the environment was made with render_mode "ansi", else None."""
        if self.render_mode is None:
            return None
        frame = self._ensure_env().render()
        return None if frame is None else str(frame)


__all__ = ["SimComponent", "resolve_env_id", "to_jsonable", "STATE_KEYS", "DEFAULT_ENV_ID"]
