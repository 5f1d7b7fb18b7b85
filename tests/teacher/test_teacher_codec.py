"""The data-only wire form of teacher values: round trips, None as empty bytes, refused values and inputs."""

import math

import numpy as np
import pytest

from korva_core import spaces as ks
from korva_core.networking.deserializer import Deserializer, MalformedValueError
from korva_core.networking.serializer import Serializer


def roundtrip(value):
    return Deserializer.deserialize(Serializer.serialize(value))


@pytest.mark.parametrize("value", [
    0, -7, 2**62, 1.5, -0.0, True, False, "", "gr\u00fc\u00df \U0001F600", [], {},
    [1, "a", None, [2.5]], {"a": {"b": [1, 2]}},
    (1, 2), (), ((1,), [2, (3,)]),
    {1: "int key", (2, 3): "tuple key"}, {"__korva__": "a plain key", "x": 1},
    b"\x00\xffbytes", {"nested": {"__korva__": "ndarray"}},
    "\udc80", {"\ud800 key": ["x\udfff", "a\x00b"]}, ("\U0001F600", "\udc80\ud800"),
], ids=repr)
def test_plain_values_come_back_equal_and_of_the_same_type(value):
    back = roundtrip(value)
    assert back == value and type(back) is type(value)


@pytest.mark.parametrize("array", [
    np.arange(6, dtype=np.float32).reshape(2, 3),
    np.array([True, False]),
    np.zeros((0, 4), dtype=np.int16),
    np.array(3.5, dtype=np.float64),
    np.array([2**63 - 1], dtype=np.int64),
    np.array([2**64 - 1], dtype=np.uint64),
])
def test_numpy_arrays_keep_dtype_shape_and_values(array):
    back = roundtrip(array)
    assert isinstance(back, np.ndarray) and back.dtype == array.dtype and back.shape == array.shape
    np.testing.assert_array_equal(back, array)


def test_observation_dict_with_arrays_and_scalars():
    obs = {"camera": np.ones((2, 2), dtype=np.uint8), "speed": np.float32(1.25), "ok": np.bool_(True)}
    back = roundtrip(obs)
    assert list(back) == list(obs)
    assert back["speed"].dtype == np.float32 and back["speed"] == np.float32(1.25)
    assert type(back["ok"]) is np.bool_ and back["ok"]
    np.testing.assert_array_equal(back["camera"], obs["camera"])


def test_non_finite_floats_travel():
    back = roundtrip([math.inf, -math.inf, math.nan])
    assert back[:2] == [math.inf, -math.inf] and math.isnan(back[2])


@pytest.mark.parametrize("empty", [b"", bytearray(), memoryview(b""), ""])
def test_none_is_the_empty_field_and_an_unset_field_decodes_to_none(empty):
    assert Serializer.serialize(None) == b""
    assert Deserializer.deserialize(empty) is None


@pytest.mark.parametrize("value, match", [
    (object(), "cannot serialize a value of type builtins.object"),
    (np.array(["a"]), "dtype 'str"),
    (np.array([object()], dtype=object), "dtype 'object'"),
    ({1, 2}, "builtins.set"),
    (lambda: 0, "function"),
])
def test_values_without_a_data_only_form_are_refused(value, match):
    with pytest.raises(TypeError, match=match):
        Serializer.serialize(value)


@pytest.mark.parametrize("wire, match", [
    (b"{not json", "malformed encoded value"),
    (b"\xff\xfe", "not UTF-8"),
    (b'{"__korva__": "pickle", "data": "x"}', "unknown kind 'pickle'"),
    (b'{"__korva__": "ndarray", "dtype": "object", "shape": [1], "data": [1]}', "dtype 'object'"),
    (b'{"__korva__": "ndarray", "dtype": "float32", "shape": [3], "data": [1, 2]}', "as many values"),
    (b'{"__korva__": "ndarray", "dtype": "float32", "shape": [-1], "data": []}', "non-negative"),
    (b'{"__korva__": "ndarray", "dtype": "int8", "shape": [1], "data": [1000]}', "bad ndarray"),
    (b'{"__korva__": "ndarray", "shape": [1], "data": [1]}', "lacks the key 'dtype'"),
    (b'{"__korva__": "scalar", "dtype": "int64", "value": "7"}', "must be a number"),
    (b'{"__korva__": "dict", "items": [[1]]}', "key, value"),
    (b'{"__korva__": "dict", "items": [[[1], 2]]}', "bad dict"),
    (b'{"__korva__": "bytes", "base64": "***"}', "bad bytes"),
    (b"[" * 100000 + b"]" * 100000, "nested too deeply"),
    (b'{"__korva__": "ndarray", "dtype": "float32", "shape": [1], "data": ["x"]}', "could not convert"),
    (b'{"__korva__": "ndarray", "dtype": "float32", "shape": [2], "data": [1, [2]]}', "malformed encoded value"),
])
def test_malformed_input_is_a_value_error_of_its_own_that_builds_nothing(wire, match):
    # Its own class: what a server answers as a request it could not decode.
    with pytest.raises(MalformedValueError, match=match):
        Deserializer.deserialize(wire)


@pytest.mark.parametrize("value", [None, 3, [b"x"]])
def test_deserialize_takes_only_bytes_or_text(value):
    with pytest.raises(TypeError, match="encoded value is bytes"):
        Deserializer.deserialize(value)


@pytest.mark.parametrize("space", [
    ks.Discrete(4),
    ks.Box(low=-1.0, high=1.0, shape=(3,)),
    ks.Dict([("b", ks.Discrete(2)), ("a", ks.MultiBinary(3))]),
])
def test_action_spaces_travel_as_their_json_form(space):
    wire = Serializer.serialize_gym_space_as_datatype(space)
    back = Deserializer.deserialize_gym_space(wire)
    assert back.to_json() == space.to_json()


def test_a_gymnasium_space_is_converted_and_a_non_space_refused():
    from gymnasium import spaces as gym_spaces

    wire = Serializer.serialize_gym_space_as_datatype(gym_spaces.Discrete(3))
    assert Deserializer.deserialize_gym_space(wire).to_json() == ks.Discrete(3).to_json()
    with pytest.raises(TypeError):
        Serializer.serialize_gym_space_as_datatype([1, 2])
