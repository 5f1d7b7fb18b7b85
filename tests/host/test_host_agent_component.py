"""The agent component: policy loading, stepping, filter keys and episode state."""

import json

import numpy as np
import pytest

from korva_core import settings as settings_module
from korva_core import spaces as ks
from korva_core.networking.config.agent_processor_context import LocalTeacher, build_context
from korva_core.networking.remote_agent.v2.agent_component import (
    CARTPOLE_CONTROLLER_WEIGHTS,
    STEP_RESULT_KEYS,
    AgentComponent,
    save_cartpole_controller,
    save_linear_policy,
)
from korva_core.networking.sim.v2.sim_component import SimComponent

CARTPOLE_KEYS = ["cart_position", "cart_velocity", "pole_angle", "pole_angular_velocity"]
CARTPOLE_SENSORS = ks.Dict([(k, ks.Box(-5.0, 5.0, (1,))) for k in CARTPOLE_KEYS])


def cartpole_obs(x=0.0, v=0.0, angle=0.0, omega=0.0):
    return dict(zip(CARTPOLE_KEYS, ([x], [v], [angle], [omega])))


def controller_rule(obs):
    weights = CARTPOLE_CONTROLLER_WEIGHTS[1]
    return int(sum(w * obs[k][0] for w, k in zip(weights, CARTPOLE_KEYS)) > 0)


async def step(component, sensors, *, reward=1.0, terminated=False, truncated=False):
    return await component.compute_step(
        sim_sensors=sensors, sim_reward=reward, sim_terminated=terminated, truncated=truncated,
        info={}, previous_action=None, episode_step=0,
    )


async def make_component(bundle=None, action_space=ks.Discrete(2), **context_kwargs):
    context = build_context("cart", action_space=action_space, sim_sensor_space=CARTPOLE_SENSORS, **context_kwargs)
    component = AgentComponent(context, observation_schema_bundle=bundle)
    await component.init()
    return component


async def test_without_a_policy_the_step_has_no_action_and_all_twelve_keys_in_order():
    component = await make_component()
    assert component.policy is None
    result = await step(component, cartpole_obs(angle=0.1))
    assert list(result) == list(STEP_RESULT_KEYS) == [
        "action", "top_orchestrator_action", "policy_action", "sensors_filtered", "korva_obs",
        "teacher_reward", "teacher_success", "teacher_terminated", "truncated", "policy_observation",
        "_agent_action_space_json", "_agent_action_space_resolved",
    ]
    assert result["action"] is None and result["policy_action"] is None
    assert result["policy_observation"] == [0.0, 0.0, 0.1, 0.0]
    assert result["korva_obs"] == {"observation": [0.0, 0.0, 0.1, 0.0]}
    assert result["teacher_reward"] == 1.0
    assert result["_agent_action_space_json"] == {"type": "Discrete", "n": 2, "start": 0}
    assert json.loads(json.dumps(result, allow_nan=False)) == result


@pytest.mark.parametrize("file_name, as_uri", [
    ("controller.json", False), ("controller.npz", False), ("controller.json", True), ("controller.npz", True),
])
async def test_the_cartpole_controller_acts_by_its_rule(tmp_path, file_name, as_uri):
    path = save_cartpole_controller(tmp_path / file_name)
    component = await make_component()
    await component.update_model((tmp_path / file_name).as_uri() if as_uri else path)
    assert component.policy is not None
    table = [
        cartpole_obs(angle=0.05), cartpole_obs(angle=-0.05), cartpole_obs(angle=0.02, omega=-0.3),
        cartpole_obs(angle=-0.02, omega=0.3), cartpole_obs(x=2.0, v=1.0, angle=-0.01), cartpole_obs(),
    ]
    actions = [(await step(component, obs))["action"] for obs in table]
    assert actions == [controller_rule(obs) for obs in table] == [1, 0, 0, 1, 1, 0]


async def test_the_controller_balances_a_real_cartpole_for_a_whole_episode(tmp_path):
    sim = SimComponent(sim_id="demo", env_init={"env_id": "CartPole-v1"})
    await sim.init()
    component = await make_component(action_space=await sim.action_space_info())
    await component.update_model(save_cartpole_controller(tmp_path / "c.json"))
    await sim.set_scenario({"seed": 5})
    obs, _ = await sim.reset()
    await component.reset()
    steps, terminated, truncated = 0, False, False
    while True:
        result = await step(component, obs, terminated=terminated, truncated=truncated)
        if component.is_done():
            break
        obs, _, terminated, truncated, _ = await sim.step(result["action"])
        steps += 1
    assert (steps, terminated, truncated) == (500, False, True)


async def test_a_model_directory_is_loaded_from_its_policy_file(tmp_path):
    save_linear_policy(tmp_path / "policy.json", [[1.0, 0.0], [0.0, 1.0]], [0.0, 0.5])
    component = await make_component({"filter_keys": ["pole_angle", "cart_position"]})
    await component.update_model(str(tmp_path))
    assert (await step(component, cartpole_obs(x=0.2, angle=0.9)))["action"] == 0
    assert (await step(component, cartpole_obs(x=0.2, angle=0.1)))["action"] == 1


async def test_bundle_filter_keys_choose_and_order_the_policy_observation():
    bundle = {
        "filter_keys": ["pole_angular_velocity", "pole_angle"],
        "action_mask_space": ks.MultiBinary(2),
        "no_action_mask": [1, 1],
    }
    component = await make_component(bundle)
    result = await step(component, cartpole_obs(x=1.0, v=2.0, angle=3.0, omega=4.0))
    assert list(result["sensors_filtered"]) == ["pole_angular_velocity", "pole_angle"]
    assert result["policy_observation"] == [4.0, 3.0]
    assert result["korva_obs"] == {"observation": [4.0, 3.0], "action_mask": [1, 1]}

    await component.set_observation_schema_bundle({"filter_keys": ["cart_velocity"]})
    assert (await step(component, cartpole_obs(v=2.0)))["policy_observation"] == [2.0]
    await component.set_observation_schema_bundle({"filter_keys": ["depth"]})
    with pytest.raises(KeyError, match="depth"):
        await step(component, cartpole_obs())


ARM = ks.Dict([("joint", ks.Box(-1.0, 1.0, (2,))), ("grip", ks.Box(0.0, 1.0, (1,))),
               ("pose", ks.Box(-1.0, 1.0, (2, 2)))])


@pytest.mark.parametrize("bundle, sensors, filtered, observation", [
    # Without a bundle: every sensor in its order, each keeping its own shape.
    (None, {"joint": [0.5, -0.5], "grip": 1, "pose": [[1, 2], [3, 4]]},
     {"joint": [0.5, -0.5], "grip": 1.0, "pose": [[1.0, 2.0], [3.0, 4.0]]}, [0.5, -0.5, 1.0, 1.0, 2.0, 3.0, 4.0]),
    # Values as the simulator hands them in process: numpy arrays and scalars become plain floats.
    (None, {"joint": np.array([0.25, 0.75], dtype=np.float32), "grip": np.float32(0.5)},
     {"joint": [0.25, 0.75], "grip": 0.5}, [0.25, 0.75, 0.5]),
    # The schema's spaces shape each filtered sensor, whatever shape its value came in.
    ({"filter_keys": ["pose", "grip"], "filtered_vantorium_sensor_space": ks.Dict([("pose", ARM["pose"]),
                                                                                  ("grip", ARM["grip"])])},
     {"joint": [9.0, 9.0], "grip": 0.5, "pose": np.arange(4)},
     {"pose": [[0.0, 1.0], [2.0, 3.0]], "grip": [0.5]}, [0.0, 1.0, 2.0, 3.0, 0.5]),
    # Filter keys without the spaces: the values' own shapes.
    ({"filter_keys": ["grip", "joint"]}, {"joint": [[1.0], [2.0]], "grip": [0.5]},
     {"grip": [0.5], "joint": [[1.0], [2.0]]}, [0.5, 1.0, 2.0]),
])
async def test_the_observation_is_converted_once_into_plain_filtered_sensors_and_the_policy_input(
        bundle, sensors, filtered, observation):
    component = await make_component(bundle)
    result = await step(component, sensors)
    assert result["sensors_filtered"] == filtered and list(result["sensors_filtered"]) == list(filtered)
    assert result["policy_observation"] == result["korva_obs"]["observation"] == observation
    # Plain JSON values all through: the reply needs no encoder.
    assert json.loads(json.dumps(result["sensors_filtered"])) == filtered
    assert all(type(x) is float for x in result["policy_observation"])


async def test_a_sensor_that_does_not_fit_the_schema_fails_the_step_naming_it():
    component = await make_component()
    component.observation_schema_bundle = {"filter_keys": ["joint", "grip"], "filtered_vantorium_sensor_space": ARM}
    assert (await step(component, {"joint": [0.1, 0.2], "grip": [1.0]}))["policy_observation"] == [0.1, 0.2, 1.0]
    with pytest.raises(ValueError, match=r"'joint': '3 values for shape \(2,\)'"):
        await step(component, {"joint": [0.1, 0.2, 0.3], "grip": [1.0]})


async def test_a_box_action_is_the_clipped_linear_output(tmp_path):
    space = ks.Box(-2.0, 2.0, (2,))
    path = save_linear_policy(tmp_path / "p.npz", [[10.0, 0.0, 0.0, 0.0], [0.0, 0.0, 1.0, 0.0]], [0.0, 0.25])
    component = await make_component(action_space=space)
    await component.update_model(path)
    result = await step(component, cartpole_obs(x=1.0, angle=0.5))
    assert result["action"] == [2.0, 0.75]
    assert result["_agent_action_space_json"]["type"] == "Box"


@pytest.mark.parametrize("flags, done", [
    ({}, False),
    ({"terminated": True}, True),
    ({"truncated": True}, True),
])
async def test_is_done_after_a_final_step_until_reset(flags, done):
    component = await make_component()
    result = await step(component, cartpole_obs(), **flags)
    assert component.is_done() is done
    # The simulation's end is the simulation's: no teacher ended the episode.
    assert result["teacher_terminated"] is False
    assert result["truncated"] is flags.get("truncated", False)
    await component.reset()
    assert component.is_done() is False


class ShapingTeacher(LocalTeacher):
    async def compute_reward(self, transformed_sensors, action, sim_reward):
        return sim_reward - abs(transformed_sensors["pole_angle"][0])

    async def compute_termination(self, transformed_sensors, action):
        return abs(transformed_sensors["pole_angle"][0]) > 0.1

    async def compute_success_criteria(self, transformed_sensors, action):
        return True


async def test_a_local_teacher_shapes_reward_termination_and_success():
    component = await make_component()
    component.get_agent().teacher = ShapingTeacher()
    calm = await step(component, cartpole_obs(angle=0.05))
    assert (calm["teacher_reward"], calm["teacher_terminated"], calm["teacher_success"]) == (0.95, False, True)
    assert not component.is_done()
    tilted = await step(component, cartpole_obs(angle=0.2))
    assert tilted["teacher_terminated"] is True and component.is_done()


async def test_remote_agent_declares_keys_and_has_no_local_teacher():
    remote = await make_component(observation_keys=["pole_angle"], remote=True)
    assert await remote.declared_filter_keys() == ["pole_angle"]
    assert remote.get_teacher() is None
    assert (await step(remote, cartpole_obs(), reward=0.5))["teacher_reward"] == 0.5

    local = await make_component(observation_keys=["pole_angle"])
    assert await local.declared_filter_keys() is None
    assert await local.get_teacher().filtered_sensor_space() == ["pole_angle"]


async def test_getters_prefer_the_bundle_and_fall_back_to_the_agent():
    component = await make_component()
    assert component.get_name() == component.get_agent_name() == "cart"
    assert component.get_agent() is component.context.agent
    assert component.get_action_space() == ks.Discrete(2)
    assert component.get_agent_sensor_space() is CARTPOLE_SENSORS
    filtered = ks.Dict({"pole_angle": CARTPOLE_SENSORS.spaces["pole_angle"]})
    await component.set_observation_schema_bundle({
        "action_space": {"type": "Discrete", "n": 3, "start": 0},
        "vantorium_sensor_space": CARTPOLE_SENSORS,
        "filtered_vantorium_sensor_space": filtered,
    })
    assert component.get_action_space() == ks.Discrete(3)
    assert component.get_agent_sensor_space() is filtered
    assert component.get_vantorium_sensor_space() is CARTPOLE_SENSORS


@pytest.mark.parametrize("uri, error, text", [
    ("https://models.example/policy.json", ValueError, "local models only"),
    ("HTTP://models.example/policy.json", ValueError, "local models only"),
    ("s3://bucket/policy.json", ValueError, "scheme"),
    ("file://otherhost/policy.json", ValueError, "local file"),
    ("{missing}/nowhere.json", FileNotFoundError, "nowhere"),
    ("{dir}/weights.txt", ValueError, ".json or .npz"),
    ("{dir}/bad_shape.json", ValueError, "bias"),
    ("{dir}/not_a_policy.json", ValueError, "holds no policy"),
])
async def test_update_model_refuses_bad_models_and_keeps_the_previous_policy(tmp_path, uri, error, text):
    (tmp_path / "weights.txt").write_text("1 2 3")
    (tmp_path / "bad_shape.json").write_text(json.dumps({"weights": [[1.0, 2.0]], "bias": [0.0, 0.0]}))
    (tmp_path / "not_a_policy.json").write_text(json.dumps([1, 2]))
    component = await make_component()
    await component.update_model(save_cartpole_controller(tmp_path / "good.json"))
    previous = component.policy
    with pytest.raises(error, match=text):
        await component.update_model(uri.format(dir=tmp_path, missing=tmp_path / "missing"))
    assert component.policy is previous


async def test_model_root_setting_confines_model_files(tmp_path, monkeypatch):
    inside, outside = tmp_path / "models", tmp_path / "elsewhere"
    inside.mkdir(), outside.mkdir()
    monkeypatch.setattr(settings_module.settings, "KORVA_MODEL_ROOT", str(inside))
    component = await make_component()
    await component.update_model(save_cartpole_controller(inside / "ok.json"))
    for escape in (str(inside / ".." / "elsewhere" / "x.json"), save_cartpole_controller(outside / "x.json")):
        with pytest.raises(PermissionError, match="outside the model directory"):
            await component.update_model(escape)
    assert np.array_equal(component.policy.weights, CARTPOLE_CONTROLLER_WEIGHTS)


def test_save_linear_policy_validates_before_writing(tmp_path):
    with pytest.raises(ValueError):
        save_linear_policy(tmp_path / "p.json", [1.0, 2.0], [0.0])
    with pytest.raises(ValueError, match="finite"):
        save_linear_policy(tmp_path / "p.json", [[float("nan")]], [0.0])
    assert not (tmp_path / "p.json").exists()


@pytest.mark.parametrize("name", ["policy.json", "policy.npz", "link.json"])
def test_only_regular_files_are_loaded_and_a_fifo_never_blocks(tmp_path, name):
    import os
    import threading

    from korva_core.networking.remote_agent.v2.agent_component import load_linear_policy

    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    path = tmp_path / name
    if name.startswith("link"):
        path.symlink_to(fifo)
    else:
        os.rename(fifo, path)
        fifo = path
    outcome = []
    loader = threading.Thread(target=lambda: outcome.append(_raised(load_linear_policy, str(path))), daemon=True)
    loader.start()
    loader.join(5)
    if loader.is_alive():  # blocked in open(): a writer lets it go before the test fails
        os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
        loader.join(5)
        pytest.fail("loading a model from a FIFO blocked")
    assert isinstance(outcome[0], ValueError) and "not a regular file" in str(outcome[0])


def _raised(fn, *args):
    try:
        fn(*args)
    except Exception as error:  # noqa: BLE001 - the test looks at it
        return error
    return None
