"""Perceptor definitions, the CartPole perceptors and the perceptor component, with the augmented sensor space."""

import math

import numpy as np
import pytest
from pydantic import ValidationError

from korva_core import spaces as ks
from korva_core.networking.remote_perceptor.v2.perceptor_component import PerceptorComponent
from korva_core.networking.remote_perceptor.v2.perceptors import (
    ChangePerceptor,
    SignPerceptor,
    build_perceptor,
    cartpole_perceptors,
)
from korva_core.networking.sim.v2.sim_component import SimComponent
from korva_core.orchestration.perceptor import PerceptorSchema
from korva_core.orchestration.sensors.sensor import SensorSchema
from korva_core.utils.space_utils import get_korva_space_info

CARTPOLE_KEYS = ["cart_position", "cart_velocity", "pole_angle", "pole_angular_velocity"]
FEATURES = ["pole_momentum_sign", "cart_offset", "pole_angle_change"]


def obs(x=0.0, v=0.0, angle=0.0, omega=0.0):
    return dict(zip(CARTPOLE_KEYS, ([x], [v], [angle], [omega])))


def component(impls=None, unique_id="sim-0"):
    return PerceptorComponent(perceptor_impls=cartpole_perceptors() if impls is None else impls,
                              sensors=[SensorSchema(name=k) for k in CARTPOLE_KEYS], unique_id=unique_id,
                              connection_urls={}, scale_via_cluster=False)


def test_perceptor_schema_from_json_keeps_unknown_fields_and_refuses_a_nameless_definition():
    schema = PerceptorSchema.from_json({"name": "p", "type": "sign", "image": "x:1"})
    assert (schema.name, schema.type, schema.config) == ("p", "sign", None)
    assert schema.model_dump()["image"] == "x:1"
    with pytest.raises(ValidationError):
        PerceptorSchema.from_json({"type": "sign"})


@pytest.mark.parametrize("definition, error", [
    ({"name": "p", "type": "os.system"}, "unknown type 'os.system'"),
    ({"name": "p"}, "unknown type None"),
    ({"name": "p", "type": "sign", "config": {"module": "x"}}, "unknown options ['module']"),
    ({"name": "p", "type": "normalise", "config": {"scale": 0}}, "scale must be a positive number"),
])
def test_a_definition_chooses_only_a_kind_of_the_fixed_table(definition, error):
    with pytest.raises(ValueError, match=error.replace("[", r"\[").replace("]", r"\]").replace("(", r"\(")):
        build_perceptor(definition)


async def test_the_cartpole_perceptors_derive_their_features_from_the_observation():
    comp = component()
    await comp.init()
    assert comp.get_perceptor_names() == FEATURES and comp.get_perceptor_count() == 3
    first = await comp.perceive(obs(x=1.2, angle=0.05, omega=-0.3))
    assert list(first) == CARTPOLE_KEYS + FEATURES
    assert first["pole_momentum_sign"] == [-1.0]
    assert first["cart_offset"] == [0.5]
    assert first["pole_angle_change"] == [0.0]  # nothing to compare with yet
    second = await comp.perceive(obs(x=-9.0, angle=0.08, omega=0.0))
    assert second["pole_momentum_sign"] == [0.0] and second["cart_offset"] == [-1.0]
    assert second["pole_angle_change"] == [pytest.approx(0.03)]
    await comp.reset()
    assert (await comp.perceive(obs(angle=0.5)))["pole_angle_change"] == [0.0]  # a new episode starts afresh
    assert comp.resets == 1 and comp.perceived == 3


async def test_the_perceptors_work_on_a_real_cartpole_observation():
    sim = SimComponent("sim-0", {"env_id": "CartPole-v1"})
    await sim.init()
    observation, _ = await sim.reset()
    comp = component()
    await comp.init()
    perceived = await comp.perceive(observation)
    omega = observation["pole_angular_velocity"][0]
    assert perceived["pole_momentum_sign"] == [math.copysign(1.0, omega) if omega else 0.0]
    assert perceived["cart_offset"] == [pytest.approx(observation["cart_position"][0] / 2.4)]


@pytest.mark.parametrize("observation, error", [
    ([1.0, 2.0], TypeError),
    ({"cart_position": [0.0]}, KeyError),
    ({**obs(), "pole_angular_velocity": []}, ValueError),
    ({**obs(), "pole_angular_velocity": [float("nan")]}, ValueError),
])
async def test_an_observation_a_perceptor_cannot_read_fails_the_perception(observation, error):
    comp = component()
    await comp.init()
    with pytest.raises(error):
        await comp.perceive(observation)


async def test_each_component_has_perceptors_of_its_own():
    ready = ChangePerceptor("trend")
    first, second = component([ready], "a"), component([ready], "b")
    await first.init()
    await second.init()
    await first.perceive(obs(angle=0.1))
    assert (await second.perceive(obs(angle=0.3)))["trend"] == [0.0]  # second's perceptor saw nothing of first's
    assert first.perceptors[0] is not second.perceptors[0] and ready.previous is None


async def test_init_refuses_two_perceptors_of_one_name_and_an_unknown_implementation():
    with pytest.raises(ValueError, match="names must differ"):
        await component([SignPerceptor("s"), {"name": "s", "type": "change"}]).init()
    with pytest.raises(TypeError, match="perceptor implementation"):
        await component([42]).init()


async def test_the_augmented_sensor_space_adds_each_perceptor_output_after_the_sim_sensors():
    sim = SimComponent("sim-0", {"env_id": "CartPole-v1"})
    comp = component()
    await comp.init()
    space = await get_korva_space_info(await sim.sensor_space_info(), comp.sensors, comp.perceptors, [])
    assert list(space.spaces) == CARTPOLE_KEYS + FEATURES
    assert space.spaces["pole_momentum_sign"] == ks.Box(-1.0, 1.0, (1,))
    assert ks.from_json(space.to_json()) == space
    perceived = await comp.perceive((await sim.reset())[0])
    assert list(perceived) == list(space.spaces)
    assert all(space.spaces[k].contains(np.asarray(v, dtype=np.float32)) for k, v in perceived.items())


async def test_cleanup_releases_the_perceptors_that_offer_it():
    class Remote(SignPerceptor):
        released = 0

        async def release(self):
            type(self).released += 1

    comp = component([Remote("r"), SignPerceptor("s")])
    await comp.init()
    await comp.cleanup_podbrokers()
    assert Remote.released == 1
