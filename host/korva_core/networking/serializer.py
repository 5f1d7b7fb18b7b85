"""Encoding of teacher values for the remote teacher protocol.

The wire form is data only: UTF-8 JSON text. Values JSON cannot hold are written as tagged objects, one key
``"__korva__"`` naming the kind:

    {"__korva__": "ndarray", "dtype": "float32", "shape": [2, 3], "data": [...]}   numpy array (flat data)
    {"__korva__": "scalar", "dtype": "int64", "value": 3}                         numpy scalar
    {"__korva__": "tuple", "items": [...]}
    {"__korva__": "dict", "items": [[key, value], ...]}   a dict with a key that is not text, or a "__korva__" key
    {"__korva__": "bytes", "base64": "..."}

Only these kinds exist and only numeric and Boolean numpy dtypes are written, so decoding
(``korva_core.networking.deserializer``) never builds anything but plain data. None is the empty byte string,
which is also what an unset protobuf field reads as. Non-finite floats use JSON's NaN/Infinity extension, as
Python's ``json`` does.
"""

from __future__ import annotations

import base64
import json
from typing import Any

import numpy as np

TAG = "__korva__"

# dtype names that travel; everything else (objects, strings, datetimes, structured) is refused.
NUMERIC_DTYPES = frozenset(
    ["bool", "int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64",
     "float16", "float32", "float64"]
)


def _dtype_name(dtype: np.dtype) -> str:
    name = dtype.name
    if name not in NUMERIC_DTYPES:
        raise TypeError(f"cannot serialize numpy values of dtype {name!r}: only Boolean and numeric dtypes travel")
    return name


def _encode(value: Any) -> Any:
    # Exact-type checks first: the common shapes of observations, actions and rewards.
    kind = type(value)
    if value is None or kind is bool or kind is int or kind is float or kind is str:
        return value
    if kind is dict:
        if all(type(k) is str for k in value) and TAG not in value:
            return {k: _encode(v) for k, v in value.items()}
        return {TAG: "dict", "items": [[_encode(k), _encode(v)] for k, v in value.items()]}
    if kind is list:
        return [_encode(v) for v in value]
    if isinstance(value, np.ndarray):
        return {TAG: "ndarray", "dtype": _dtype_name(value.dtype), "shape": list(value.shape),
                "data": value.ravel().tolist()}
    if isinstance(value, np.generic):
        return {TAG: "scalar", "dtype": _dtype_name(value.dtype), "value": value.item()}
    if kind is tuple:
        return {TAG: "tuple", "items": [_encode(v) for v in value]}
    if isinstance(value, (bytes, bytearray, memoryview)):
        return {TAG: "bytes", "base64": base64.b64encode(bytes(value)).decode("ascii")}
    # Subclasses of the plain types (IntEnum, OrderedDict, named tuples) travel as their base type.
    if isinstance(value, bool):
        return bool(value)
    if isinstance(value, int):
        return int(value)
    if isinstance(value, float):
        return float(value)
    if isinstance(value, str):
        return str(value)
    if isinstance(value, dict):
        return _encode(dict(value))
    if isinstance(value, list):
        return _encode(list(value))
    if isinstance(value, tuple):
        return _encode(tuple(value))
    raise TypeError(f"cannot serialize a value of type {kind.__module__}.{kind.__qualname__}")


class Serializer:
    """Encodes hook results and request arguments into the protocol's bytes."""

    @staticmethod
    def serialize(value: Any) -> bytes:
        """The wire bytes of ``value``; ``b""`` for None. TypeError for a value that has no data-only form."""
        if value is None:
            return b""
        encoded = _encode(value)
        try:
            return json.dumps(encoded, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
        except UnicodeEncodeError:
            # A lone surrogate ("\udc80") is a legal str but has no UTF-8 form: escaped, as JSON writes it, it
            # travels and comes back the same.
            return json.dumps(encoded, separators=(",", ":")).encode("ascii")

    @staticmethod
    def serialize_gym_space_as_datatype(space: Any) -> bytes:
        """The wire bytes of an action space: its space-library JSON form (gymnasium spaces are converted)."""
        from korva_core.spaces import convert_to_korva_space

        return json.dumps(convert_to_korva_space(space).to_json(), separators=(",", ":")).encode("utf-8")
