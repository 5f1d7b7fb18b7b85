"""The simulator component over real gymnasium environments."""

import json
import traceback

import numpy as np
import pytest

from korva_core import spaces as ks
from korva_core.networking.sim.v2.sim_component import SimComponent

CARTPOLE_KEYS = ["cart_position", "cart_velocity", "pole_angle", "pole_angular_velocity"]


def strict_json(value):
    """The value survives strict JSON unchanged (plain Python values only)."""
    text = json.dumps(value, allow_nan=False)
    assert json.loads(text) == (list(value) if isinstance(value, tuple) else value)
    return value


async def make_sim(env_init=None, sim_id="sim-1"):
    sim = SimComponent(sim_id=sim_id, env_init={} if env_init is None else env_init)
    await sim.init()
    return sim


async def run_episode(sim, actions, seed):
    await sim.set_scenario({"seed": seed})
    obs, _ = await sim.reset()
    trajectory = [obs]
    for action in actions:
        obs, reward, terminated, truncated, _ = await sim.step(action)
        trajectory.append((obs, reward, terminated, truncated))
        if terminated or truncated:
            break
    return trajectory


async def test_cartpole_episode_runs_to_termination_with_json_ready_values():
    sim = await make_sim()
    assert sim.get_sim_id() == "sim-1"
    await sim.set_scenario({"seed": 0})
    obs, info = await sim.reset()
    strict_json(obs), strict_json(info)
    assert list(obs) == CARTPOLE_KEYS
    assert all(isinstance(v, list) and len(v) == 1 and type(v[0]) is float for v in obs.values())

    steps, terminated = 0, False
    while not terminated:
        result = await sim.step(0)  # always pushing left topples the pole within a few dozen steps
        strict_json(result)
        obs, reward, terminated, truncated, info = result
        assert type(reward) is float and type(terminated) is bool and type(truncated) is bool
        assert reward == 1.0 and not truncated
        steps += 1
        assert steps < 100
    assert abs(obs["pole_angle"][0]) > 0.2 or abs(obs["cart_position"][0]) > 2.4

    strict_json(await sim.action_space_sample())
    strict_json((await sim.sensor_space_info()).to_json())
    strict_json((await sim.action_space_info()).to_json())


async def test_sensor_and_action_spaces_of_cartpole():
    sim = await make_sim({"sim_image": "gymnasium:CartPole-v1"})
    sensors = await sim.sensor_space_info()
    assert isinstance(sensors, ks.Dict) and list(sensors.spaces) == CARTPOLE_KEYS
    assert all(isinstance(s, ks.Box) and s.shape == (1,) for s in sensors.spaces.values())
    assert sensors.flatten().shape == (4,)
    assert (await sim.action_space_info()) == ks.Discrete(2)
    assert (await sim.action_space_sample()) in (0, 1)


async def test_seeded_scenario_makes_runs_reproducible():
    actions = [0, 1, 1, 0, 1, 0, 0, 1] * 4
    first = await run_episode(await make_sim(), actions, seed=7)
    second = await run_episode(await make_sim(sim_id="sim-2"), actions, seed=7)
    other = await run_episode(await make_sim(), actions, seed=8)
    assert first == second
    assert first[0] != other[0]

    sim = await make_sim()
    await sim.set_scenario({"seed": 11})
    samples = [await sim.action_space_sample() for _ in range(20)]
    await sim.set_scenario({"seed": 11})
    assert [await sim.action_space_sample() for _ in range(20)] == samples
    assert await sim.get_scenario() == {"seed": 11}


async def test_reset_without_a_new_scenario_continues_from_the_seeded_state():
    sim = await make_sim()
    await sim.set_scenario({"seed": 3})
    a, _ = await sim.reset()
    b, _ = await sim.reset()
    await sim.set_scenario({"seed": 3})
    c, _ = await sim.reset()
    assert a == c and a != b


@pytest.mark.parametrize("env_id, action, expected", [
    ("CartPole-v1", 1, 1),
    ("CartPole-v1", 1.0, 1),
    ("CartPole-v1", [0], 0),
    ("CartPole-v1", np.int64(1), 1),
    ("Pendulum-v1", [0.5], [0.5]),
    ("Pendulum-v1", 0.5, [0.5]),
])
async def test_json_actions_are_converted_for_the_env(env_id, action, expected, monkeypatch):
    sim = await make_sim({"env_id": env_id})
    await sim.reset()
    seen = []
    env = sim._env
    real_step = env.step
    monkeypatch.setattr(env, "step", lambda a: (seen.append(a), real_step(a))[1])
    await sim.step(action)
    assert np.asarray(seen[0]).tolist() == expected
    assert np.asarray(seen[0]).dtype == env.action_space.dtype


@pytest.mark.parametrize("env_id, action", [
    ("CartPole-v1", 1.5),
    ("CartPole-v1", "1"),
    ("CartPole-v1", True),
    ("CartPole-v1", 2),
    ("CartPole-v1", [0, 1]),
    pytest.param("CartPole-v1", 10**400, id="CartPole-v1-huge-int"),
    ("CartPole-v1", float("nan")),
    ("Pendulum-v1", [0.1, 0.2]),
    ("Pendulum-v1", {"torque": 1}),
    ("Pendulum-v1", [5.0]),  # outside the space's bounds: refused, not clipped by the environment
    ("Pendulum-v1", [float("nan")]),
])
async def test_actions_that_do_not_fit_are_refused(env_id, action):
    sim = await make_sim({"env_id": env_id})
    await sim.reset()
    with pytest.raises(ValueError):
        await sim.step(action)


@pytest.mark.parametrize("env_id, action, size", [
    ("CartPole-v1", [0.1] * 2_000_000, "list of 2000000 items"),
    ("CartPole-v1", "z" * 3_000_000, "str of 3000000 characters"),
    ("CartPole-v1", {"a": [1] * 1_000_000}, None),
    ("Pendulum-v1", [0.1] * 2_000_000, "list of 2000000 items"),
    ("Pendulum-v1", "z" * 3_000_000, "str of 3000000 characters"),  # numpy's own error quotes the text whole
    ("Pendulum-v1", np.zeros(1_000_000), "ndarray of 1000000 items"),
])
async def test_a_huge_action_is_refused_in_a_few_words(env_id, action, size):
    # The error's text becomes the relay's error reply and log line, its traceback goes to standard error: a
    # piece of the value, not all of it.
    sim = await make_sim({"env_id": env_id})
    await sim.reset()
    with pytest.raises(ValueError) as refused:
        await sim.step(action)
    text = str(refused.value)
    assert len(text) < 500
    assert len("".join(traceback.format_exception(refused.type, refused.value, refused.tb))) < 3000
    if size:
        assert size in text


async def test_huge_scenario_and_environment_values_are_quoted_in_a_few_words():
    sim = await make_sim()
    for scenario in ({"seed": "7" * 1_000_000}, {"options": [0] * 1_000_000}):
        with pytest.raises(ValueError) as refused:
            await sim.set_scenario(scenario)
        assert len(str(refused.value)) < 500
    with pytest.raises(ValueError) as refused:
        SimComponent(sim_id="s", env_init={"env_id": "x" * 1_000_000})
    assert len(str(refused.value)) < 500 and "str of 1000000 characters" in str(refused.value)


async def test_step_before_reset_is_an_error():
    sim = await make_sim()
    with pytest.raises(RuntimeError, match="reset"):
        await sim.step(0)


async def test_make_switches_to_another_registered_env_and_keeps_it_otherwise():
    sim = await make_sim()
    result = await sim.make("run-1", "Pendulum-v1", {})
    assert strict_json(result) == {
        "sim_id": "sim-1", "run_id": "run-1", "env_id": "Pendulum-v1",
        "sensor_keys": ["cos_theta", "sin_theta", "angular_velocity"],
    }
    assert isinstance(await sim.action_space_info(), ks.Box)
    obs, _ = await sim.reset()
    assert list(obs) == ["cos_theta", "sin_theta", "angular_velocity"]

    kept = await sim.make("run-2", "default", {})  # not a gymnasium id: the platform's own name
    assert kept["env_id"] == "Pendulum-v1"
    switched = await sim.make(None, "default", {"sim_image": "gymnasium:MountainCar-v0"})
    assert switched["env_id"] == "MountainCar-v0" and switched["run_id"] is None
    assert switched["sensor_keys"] == ["car_position", "car_velocity"]


async def test_unnamed_state_variables_are_one_state_sensor():
    sim = await make_sim({"env_id": "FrozenLake-v1"})
    sensors = await sim.sensor_space_info()
    assert list(sensors.spaces) == ["state"] and sensors.spaces["state"].shape == (1,)
    obs, _ = await sim.reset()
    assert obs == {"state": [0.0]}


@pytest.mark.parametrize("env_init", [
    {"env_id": "NoSuchEnv-v0"},
    {"env_id": "os:system"},
    {"env_id": ["CartPole-v1"]},
    {"sim_image": "registry.example/sim:latest"},
    {"sim_image": "gymnasium:../../etc/passwd"},
    {"render_mode": "human"},
])
async def test_env_init_only_chooses_a_registered_env(env_init):
    with pytest.raises(ValueError):
        SimComponent(sim_id="s", env_init=env_init)
    sim = await make_sim()
    with pytest.raises(ValueError):
        await sim.make("run", "default", env_init)


async def test_close_keeps_the_component_usable_and_render_is_optional():
    sim = await make_sim()
    assert await sim.get_render() is None
    await sim.close()
    obs, _ = await sim.reset()
    assert list(obs) == CARTPOLE_KEYS

    text_sim = await make_sim({"env_id": "FrozenLake-v1", "render_mode": "ansi"})
    await text_sim.reset()
    frame = await text_sim.get_render()
    assert isinstance(frame, str) and "S" in frame
