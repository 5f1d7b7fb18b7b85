"""Decoding of teacher values from the remote teacher protocol (the form ``serializer`` writes).

These bytes come from remote callers: decoding builds only JSON values, tuples, byte strings and numeric numpy
values, checks every tagged object, and refuses anything else with a MalformedValueError (a ValueError), so that a
server can tell a request it could not decode from an error of its own.
"""

from __future__ import annotations

import base64
import binascii
import json
import math
from typing import Any

import numpy as np

from korva_core.networking.serializer import NUMERIC_DTYPES, TAG


class MalformedValueError(ValueError):
    """Bytes that hold no value of the encoded form."""


def _fail(what: str) -> None:
    raise MalformedValueError(f"malformed encoded value: {what}")


def _count(shape: Any) -> int:
    if type(shape) is not list or not all(type(d) is int and d >= 0 for d in shape):
        _fail("an ndarray's shape must be a list of non-negative integers")
    return math.prod(shape)


def _numeric(dtype: Any) -> np.dtype:
    if type(dtype) is not str or dtype not in NUMERIC_DTYPES:
        _fail(f"dtype {dtype!r} is not one of {sorted(NUMERIC_DTYPES)}")
    return np.dtype(dtype)


def _tagged(obj: dict) -> Any:
    kind = obj.get(TAG)
    try:
        if kind == "ndarray":
            dtype = _numeric(obj["dtype"])
            shape = obj["shape"]
            data = obj["data"]
            if type(data) is not list or len(data) != _count(shape):
                _fail("an ndarray's data must be a flat list of as many values as its shape holds")
            return np.array(data, dtype=dtype).reshape(shape)
        if kind == "scalar":
            value = obj["value"]
            if type(value) not in (bool, int, float):
                _fail("a scalar's value must be a number")
            return _numeric(obj["dtype"]).type(value)
        if kind == "tuple":
            items = obj["items"]
            if type(items) is not list:
                _fail("a tuple's items must be a list")
            return tuple(items)
        if kind == "dict":
            items = obj["items"]
            if type(items) is not list or not all(type(p) is list and len(p) == 2 for p in items):
                _fail("a dict's items must be a list of [key, value] pairs")
            return {k: v for k, v in items}
        if kind == "bytes":
            text = obj["base64"]
            if type(text) is not str:
                _fail("a byte string's base64 must be text")
            return base64.b64decode(text, validate=True)
    except KeyError as exc:
        _fail(f"a {kind} lacks the key {exc.args[0]!r}")
    except (TypeError, OverflowError, binascii.Error) as exc:
        _fail(f"a bad {kind}: {exc}")
    _fail(f"unknown kind {kind!r}")


def _hook(obj: dict) -> Any:
    return _tagged(obj) if TAG in obj else obj


def _text(value: Any) -> str | None:
    if isinstance(value, (bytes, bytearray, memoryview)):
        if not value:
            return None
        try:
            return bytes(value).decode("utf-8")
        except UnicodeDecodeError as exc:
            raise MalformedValueError(f"malformed encoded value: not UTF-8 ({exc.reason})") from None
    if isinstance(value, str):
        return value or None
    raise TypeError(f"an encoded value is bytes, got {type(value).__name__}")


class Decoded:
    """A field's value that was decoded already, which ``Deserializer.deserialize`` gives back as it is: a teacher
    server decodes a large request's fields on a thread of its own and hands the request adapter these."""

    __slots__ = ("value",)

    def __init__(self, value: Any):
        self.value = value


class Deserializer:
    """Decodes request fields (and, on the client side, response fields) into values."""

    @staticmethod
    def deserialize(value: Any) -> Any:
        """The value that ``Serializer.serialize`` encoded; None for empty bytes (an unset field)."""
        if type(value) is Decoded:
            return value.value
        text = _text(value)
        if text is None:
            return None
        try:
            return json.loads(text, object_hook=_hook)
        except MalformedValueError:
            raise
        except RecursionError:
            raise MalformedValueError("malformed encoded value: nested too deeply") from None
        except ValueError as exc:  # the JSON text, or numpy refusing the data of an array
            raise MalformedValueError(f"malformed encoded value: {exc}") from None

    @staticmethod
    def deserialize_gym_space(value: Any) -> Any:
        """The space that ``Serializer.serialize_gym_space_as_datatype`` encoded; None for empty bytes."""
        from korva_core.spaces import from_json

        text = _text(value)
        if text is None:
            return None
        try:
            obj = json.loads(text)
        except json.JSONDecodeError as exc:
            raise MalformedValueError(f"malformed encoded space: {exc}") from None
        return from_json(obj)
