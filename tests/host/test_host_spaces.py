"""The space library: JSON form, key order, flattening, action masks and conversion."""

import json
from collections import OrderedDict

import numpy as np
import pytest
from gymnasium import spaces as gym_spaces

from korva_core import spaces as ks


def _nested_dict() -> ks.Dict:
    inner = ks.Dict({"zeta": ks.Discrete(3), "alpha": ks.MultiBinary(2)})
    return ks.Dict({
        "velocity": ks.Box(low=-np.inf, high=np.inf, shape=(2,), dtype=np.float32),
        "arm": inner,
        "angle": ks.Box(low=-1.0, high=1.0, shape=(1,), dtype=np.float32),
    })


def _key_tree(space):
    if isinstance(space, gym_spaces.Dict):
        return [(k, _key_tree(s)) for k, s in space.spaces.items()]
    return type(space).__name__


ROUND_TRIP = {
    "box_infinite_bounds": ks.Box(low=np.float32([-4.8, -np.inf]), high=np.float32([4.8, np.inf]), dtype=np.float32),
    "box_int_2d": ks.Box(low=0, high=255, shape=(2, 3), dtype=np.uint8),
    "box_mixed_bounds_float64": ks.Box(low=np.array([[0.0, -1.5]]), high=np.array([[2.0, 1.5]]), dtype=np.float64),
    "discrete_with_start": ks.Discrete(5, start=-2),
    "multidiscrete_2d": ks.MultiDiscrete(np.array([[2, 3], [4, 5]]), start=np.array([[0, 1], [-1, 0]])),
    "multibinary_flat": ks.MultiBinary(4),
    "multibinary_axes": ks.MultiBinary([2, 3]),
    "nested_dict_unsorted": _nested_dict(),
}


@pytest.mark.parametrize("space", ROUND_TRIP.values(), ids=ROUND_TRIP.keys())
def test_json_round_trip_through_strict_json_gives_an_equal_space(space):
    text = json.dumps(space.to_json(), allow_nan=False)  # strict JSON: no Infinity/NaN literals
    back = ks.from_json(json.loads(text))
    assert type(back) is type(space)
    assert back == space
    assert _key_tree(back) == _key_tree(space)
    assert back.to_json() == space.to_json()


def test_json_forms_of_the_library():
    assert ks.Box(low=np.float32([-1.0, -np.inf]), high=np.float32([1.0, np.inf]), dtype=np.float32).to_json() == {
        "type": "Box", "low": [-1.0, "-inf"], "high": [1.0, "inf"], "shape": [2], "dtype": "float32",
    }
    assert ks.Discrete(3).to_json() == {"type": "Discrete", "n": 3, "start": 0}
    assert ks.MultiBinary([2, 2]).to_json() == {"type": "MultiBinary", "n": [2, 2]}
    d = ks.Dict({"b": ks.Discrete(2), "a": ks.MultiDiscrete([3])}).to_json()
    assert d["type"] == "Dict" and list(d["spaces"]) == ["b", "a"]
    assert d["spaces"]["a"] == {"type": "MultiDiscrete", "nvec": [3], "start": [0], "dtype": "int64"}


@pytest.mark.parametrize("make", [
    lambda: ks.Dict({"z": ks.Discrete(2), "a": ks.Discrete(3), "m": ks.Discrete(4)}),
    lambda: ks.Dict([("z", ks.Discrete(2)), ("a", ks.Discrete(3)), ("m", ks.Discrete(4))]),
    lambda: ks.Dict(z=ks.Discrete(2), a=ks.Discrete(3), m=ks.Discrete(4)),
], ids=["mapping", "pairs", "keywords"])
def test_dict_keeps_the_given_key_order_and_equality_respects_it(make):
    space = make()
    assert list(space.spaces) == ["z", "a", "m"]
    assert space == make()
    assert space != ks.Dict({"a": ks.Discrete(3), "z": ks.Discrete(2), "m": ks.Discrete(4)})


def test_dict_converts_foreign_sub_spaces_and_rejects_bad_keys():
    space = ks.Dict({"x": gym_spaces.Box(0, 1, (2,))})
    assert isinstance(space.spaces["x"], ks.Box)
    with pytest.raises(TypeError, match="text"):
        ks.Dict({1: ks.Discrete(2)})
    with pytest.raises(ValueError, match="twice"):
        ks.Dict([("a", ks.Discrete(2)), ("a", ks.Discrete(3))])


@pytest.mark.parametrize("space, shape", [
    (ks.Box(0, 1, (2, 3)), (6,)),
    (ks.Discrete(3), (3,)),
    (ks.MultiDiscrete([2, 3]), (5,)),
    (ks.MultiBinary([2, 2]), (4,)),
    (_nested_dict(), (2 + 3 + 2 + 1,)),
])
def test_flatten_gives_a_flat_korva_box(space, shape):
    flat = space.flatten()
    assert isinstance(flat, ks.Box)
    assert tuple(flat.shape) == shape


def test_flattened_layout_follows_key_order():
    space = ks.Dict({"b": ks.Box(5.0, 6.0, (1,)), "a": ks.Box(0.0, 1.0, (2,))})
    assert space.flatten().low.tolist() == [5.0, 0.0, 0.0]


@pytest.mark.parametrize("space, mask_space, no_mask", [
    (ks.Discrete(4), ks.MultiBinary(4), [1, 1, 1, 1]),
    (ks.Discrete(2, start=1), ks.MultiBinary(2), [1, 1]),
    (ks.MultiDiscrete([2, 3]), ks.MultiBinary(5), [1] * 5),
    (ks.Box(-1, 1, (2,)), None, None),
    (ks.MultiBinary(3), None, None),
    (_nested_dict(), None, None),
])
def test_action_mask_space_and_no_action_mask(space, mask_space, no_mask):
    assert space.get_action_mask_space() == mask_space
    assert space.get_no_action_mask() == no_mask
    if mask_space is not None:
        assert mask_space.contains(np.array(no_mask, dtype=np.int8))
        assert json.dumps(no_mask)


@pytest.mark.parametrize("foreign, korva_cls", [
    (gym_spaces.Box(-1.0, 1.0, (3,), dtype=np.float32), ks.Box),
    (gym_spaces.Discrete(4, start=1), ks.Discrete),
    (gym_spaces.MultiDiscrete([2, 5]), ks.MultiDiscrete),
    (gym_spaces.MultiBinary(3), ks.MultiBinary),
])
def test_convert_to_korva_space_gives_the_equal_library_space(foreign, korva_cls):
    converted = ks.convert_to_korva_space(foreign)
    assert type(converted) is korva_cls
    assert converted == foreign
    assert ks.from_json(converted.to_json()) == foreign


def test_convert_to_korva_space_converts_nested_dicts_in_order():
    foreign = gym_spaces.Dict(OrderedDict([
        ("pos", gym_spaces.Box(-1, 1, (2,))),
        ("grip", gym_spaces.Dict(OrderedDict([("open", gym_spaces.Discrete(2)),
                                               ("force", gym_spaces.Box(0, 1, (1,)))]))),
    ]))
    converted = ks.convert_to_korva_space(foreign)
    assert isinstance(converted, ks.Dict) and isinstance(converted.spaces["grip"], ks.Dict)
    assert _key_tree(converted) == [("pos", "Box"), ("grip", [("open", "Discrete"), ("force", "Box")])]
    same = ks.Discrete(2)
    assert ks.convert_to_korva_space(same) is same


@pytest.mark.parametrize("foreign", [gym_spaces.Tuple([gym_spaces.Discrete(2)]), gym_spaces.Text(5), "Box", None])
def test_convert_to_korva_space_refuses_what_it_has_no_class_for(foreign):
    with pytest.raises(TypeError, match="cannot convert"):
        ks.convert_to_korva_space(foreign)


@pytest.mark.parametrize("bad, error, text", [
    ([{"type": "Box"}], TypeError, "must be an object"),
    ({}, KeyError, "'type'"),
    ({"type": "Tuple"}, ValueError, "unknown space type 'Tuple'"),
    ({"type": "Box", "high": [1.0], "shape": [1]}, KeyError, "'low'"),
    ({"type": "Box", "low": ["minus one"], "high": [1.0]}, ValueError, "minus one"),
    ({"type": "Box", "low": [True], "high": [1.0]}, TypeError, "numbers"),
    ({"type": "Box", "low": [0.0, 0.0], "high": [1.0, 1.0, 1.0]}, ValueError, "shape"),
    ({"type": "Box", "low": [0.0], "high": [1.0], "dtype": "no-such-dtype"}, TypeError, "no-such-dtype"),
    ({"type": "Box", "low": ["inf"], "high": ["inf"], "dtype": "int64"}, ValueError, "Box"),
    ({"type": "Discrete", "n": "3"}, TypeError, "'n'"),
    ({"type": "Discrete", "n": 0}, ValueError, "positive"),
    ({"type": "MultiDiscrete", "nvec": [0, 2]}, ValueError, "positive"),
    ({"type": "Dict", "spaces": [["a", {"type": "Discrete", "n": 2}]]}, TypeError, "'spaces' must be an object"),
    ({"type": "Dict", "spaces": {"a": {"type": "Discrete"}}}, KeyError, "'n'"),
])
def test_from_json_rejects_bad_input_with_a_clear_text(bad, error, text):
    with pytest.raises(error, match=text):
        ks.from_json(bad)
