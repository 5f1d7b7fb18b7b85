"""Enriched sensor space and its filtering."""

from collections import OrderedDict

import pytest
from gymnasium import spaces as gym_spaces

from korva_core import spaces as ks
from korva_core.orchestration.sensors.sensor import SensorSchema
from korva_core.utils.space_utils import filter_space, get_korva_space_info


def box(n=1):
    return ks.Box(-1.0, 1.0, (n,))


class SyncPerceptor:
    name = "depth"

    def output_space(self):
        return ks.Dict({"depth_map": box(4)})


class AsyncPerceptor:
    name = "objects"

    async def output_space(self):
        # A gymnasium Dict in its own (unsorted) order: converted, order kept.
        return gym_spaces.Dict(OrderedDict([("object_y", gym_spaces.Box(0, 1, (1,))),
                                             ("object_b", gym_spaces.Discrete(3))]))


class ExternalPerceptor:
    name = "remote_only"  # no output_space: runs in its own relay


SIM = ks.Dict({"zeta": box(), "alpha": box(2)})


@pytest.mark.parametrize("sim_space", [SIM, SIM.to_json(), gym_spaces.Dict(OrderedDict(SIM.spaces))],
                         ids=["korva", "json", "gymnasium"])
async def test_enriched_space_is_sim_keys_then_perceptor_outputs_then_extra(sim_space):
    sensors = [SensorSchema.from_json({"name": "camera"})]
    perceptors = [SyncPerceptor(), ExternalPerceptor(), AsyncPerceptor()]
    extra = [ks.Dict({"tail": box()}).to_json()]
    space = await get_korva_space_info(sim_space, sensors, perceptors, extra)
    assert isinstance(space, ks.Dict)
    assert list(space.spaces) == ["zeta", "alpha", "depth_map", "object_y", "object_b", "tail"]
    assert isinstance(space.spaces["object_b"], ks.Discrete)
    assert ks.from_json(space.to_json()) == space


async def test_a_perceptor_output_with_a_present_key_replaces_it_in_place():
    class Override:
        name = "over"

        def output_space(self):
            return ks.Dict({"zeta": box(3), "extra": box()})

    space = await get_korva_space_info(SIM, [], [Override()], [])
    assert list(space.spaces) == ["zeta", "alpha", "extra"]
    assert space.spaces["zeta"].shape == (3,)


@pytest.mark.parametrize("sim_space", [box(), None, {"type": "Discrete", "n": 2}])
async def test_a_sim_space_that_is_no_dict_is_refused(sim_space):
    with pytest.raises(TypeError):
        await get_korva_space_info(sim_space, [], [], [])


@pytest.mark.parametrize("keys", [["alpha", "zeta"], ("zeta",), ["alpha"], []])
def test_filter_space_keeps_only_the_keys_in_their_given_order(keys):
    filtered = filter_space(SIM, keys)
    assert isinstance(filtered, ks.Dict)
    assert list(filtered.spaces) == list(keys)
    for key in keys:
        assert filtered.spaces[key] is SIM.spaces[key]


def test_filter_space_names_a_missing_key():
    with pytest.raises(KeyError, match="'beta'"):
        filter_space(SIM, ["zeta", "beta"])
