"""The space library: gymnasium spaces with a JSON form and ordered named sub-spaces.

Every class here subclasses its gymnasium counterpart, so gymnasium's own tools (sampling, ``contains``,
``flatten_space``) work on them unchanged. What this library adds:

- ``to_json()`` / ``from_json(obj)``: a JSON-ready dict per space, read back into an equivalent space.
- ``Dict`` keeps its keys in the order given (gymnasium sorts the keys of a plain dict); the keys are
  observation keys and their order defines the flattened layout.
- ``flatten()``: the equivalent flat ``Box``.
- Action masks: ``get_action_mask_space()`` and ``get_no_action_mask()`` on action spaces.

JSON forms (keys in this order)::

    {"type": "Box", "low": [...], "high": [...], "shape": [...], "dtype": "float32"}
    {"type": "Discrete", "n": 2, "start": 0}
    {"type": "MultiDiscrete", "nvec": [...], "start": [...], "dtype": "int64"}
    {"type": "MultiBinary", "n": 4}            # "n" is a list for a multi-axis space
    {"type": "Dict", "spaces": {"name": {...}, ...}}

``low``/``high`` are nested lists of the space's shape; a bound that is not finite is written as the text
"inf", "-inf" or "nan", so the form stays valid strict JSON.
"""

from __future__ import annotations

import math
from collections import OrderedDict
from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np
from gymnasium import spaces as gym_spaces

from korva_core.utils.quoting import clipped, quoted

__all__ = [
    "Space",
    "Box",
    "Discrete",
    "MultiDiscrete",
    "MultiBinary",
    "Dict",
    "from_json",
    "convert_to_korva_space",
]

_NON_FINITE = {"inf": math.inf, "-inf": -math.inf, "nan": math.nan}


class Space:
    """Mixin of every space of this library (also the type to test against with ``isinstance``)."""

    def to_json(self) -> dict[str, Any]:
        raise NotImplementedError

    def flatten(self) -> Box:
        return _to_korva_box(gym_spaces.flatten_space(self))

    def get_action_mask_space(self) -> MultiBinary | None:
        """The space of this action space's masks; None when its actions cannot be masked."""
        return None

    def get_no_action_mask(self) -> list[int] | None:
        """The mask that allows every action; None when there is no mask space."""
        mask_space = self.get_action_mask_space()
        if mask_space is None:
            return None
        return [1] * int(np.prod(mask_space.shape))


class Box(Space, gym_spaces.Box):
    def to_json(self) -> dict[str, Any]:
        return {
            "type": "Box",
            "low": _encode_bounds(self.low),
            "high": _encode_bounds(self.high),
            "shape": [int(d) for d in self.shape],
            "dtype": self.dtype.name,
        }


class Discrete(Space, gym_spaces.Discrete):
    def to_json(self) -> dict[str, Any]:
        return {"type": "Discrete", "n": int(self.n), "start": int(self.start)}

    def get_action_mask_space(self) -> MultiBinary:
        return MultiBinary(int(self.n))


class MultiDiscrete(Space, gym_spaces.MultiDiscrete):
    def to_json(self) -> dict[str, Any]:
        return {
            "type": "MultiDiscrete",
            "nvec": self.nvec.tolist(),
            "start": self.start.tolist(),
            "dtype": self.dtype.name,
        }

    def get_action_mask_space(self) -> MultiBinary:
        # One mask entry per choice of every sub-action, concatenated.
        return MultiBinary(int(np.sum(self.nvec)))


class MultiBinary(Space, gym_spaces.MultiBinary):
    def to_json(self) -> dict[str, Any]:
        n = self.n if isinstance(self.n, int) else [int(d) for d in self.n]
        return {"type": "MultiBinary", "n": n}


class Dict(Space, gym_spaces.Dict):
    """A composite space of named sub-spaces, in the order given.

    ``spaces`` may be a mapping or a sequence of (name, space) pairs; sub-spaces of another library are
    converted. ``self.spaces`` is the ordered map of name to sub-space. Two Dicts are equal only when their
    keys are in the same order, since the order fixes the flattened layout.
    """

    def __init__(self, spaces: Any = None, seed: Any = None, **spaces_kwargs: Any) -> None:
        if spaces is None:
            items = list(spaces_kwargs.items())
        elif isinstance(spaces, Mapping):
            items = list(spaces.items()) + list(spaces_kwargs.items())
        elif isinstance(spaces, Sequence) and not isinstance(spaces, (str, bytes)):
            items = [tuple(pair) for pair in spaces] + list(spaces_kwargs.items())
        else:
            raise TypeError(f"Dict expects a mapping or a sequence of (name, space) pairs, got {type(spaces).__name__}")
        ordered: OrderedDict[str, Space] = OrderedDict()
        for key, sub in items:
            if not isinstance(key, str):
                raise TypeError(f"Dict keys must be text, got {quoted(key)}")
            if key in ordered:
                raise ValueError(f"Dict key {quoted(key)} given twice")
            ordered[key] = convert_to_korva_space(sub)
        super().__init__(ordered, seed=seed)

    def __eq__(self, other: Any) -> bool:
        return (
            isinstance(other, gym_spaces.Dict)
            and list(self.spaces) == list(other.spaces)
            and all(self.spaces[k] == other.spaces[k] for k in self.spaces)
        )

    def to_json(self) -> dict[str, Any]:
        return {"type": "Dict", "spaces": {key: sub.to_json() for key, sub in self.spaces.items()}}


def _encode_bounds(array: np.ndarray) -> Any:
    def enc(value: Any) -> Any:
        if isinstance(value, list):
            return [enc(v) for v in value]
        if isinstance(value, float) and not math.isfinite(value):
            return "nan" if math.isnan(value) else ("inf" if value > 0 else "-inf")
        return value

    return enc(array.tolist())


def _decode_bounds(value: Any, what: str) -> Any:
    if isinstance(value, list):
        return [_decode_bounds(v, what) for v in value]
    if isinstance(value, str):
        if value not in _NON_FINITE:
            raise ValueError(
                f"Box {what} holds the text {quoted(value)}; only numbers, 'inf', '-inf' and 'nan' are allowed")
        return _NON_FINITE[value]
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"Box {what} must hold numbers, got {quoted(value)}")
    return value


def _to_korva_box(space: gym_spaces.Space) -> Box:
    if not isinstance(space, gym_spaces.Box):
        raise TypeError(f"{type(space).__name__} does not flatten to a Box")
    if isinstance(space, Box):
        return space
    return Box(low=space.low, high=space.high, shape=space.shape, dtype=space.dtype)


def _require(obj: Mapping[str, Any], key: str, kind: str) -> Any:
    if key not in obj:
        raise KeyError(f"{kind + ' ' if kind else ''}space JSON lacks the key {key!r}")
    return obj[key]


def from_json(obj: Any) -> Space:
    """Build the space that ``obj``, the ``to_json()`` form of a space, describes.

    Raises TypeError for a value that is not a JSON object (or holds values of the wrong kind), KeyError for a
    missing key and ValueError for an unknown type or values that make no valid space.
    """
    if not isinstance(obj, Mapping):
        raise TypeError(f"space JSON must be an object, got {type(obj).__name__}")
    kind = _require(obj, "type", "")
    try:
        if kind == "Box":
            dtype = _dtype(obj.get("dtype") or "float32")
            shape = obj.get("shape")
            low = _decode_bounds(_require(obj, "low", "Box"), "low")
            high = _decode_bounds(_require(obj, "high", "Box"), "high")
            return Box(
                low=np.asarray(low, dtype=dtype) if isinstance(low, list) else low,
                high=np.asarray(high, dtype=dtype) if isinstance(high, list) else high,
                shape=None if shape is None else tuple(int(d) for d in shape),
                dtype=dtype,
            )
        if kind == "Discrete":
            return Discrete(_int(_require(obj, "n", "Discrete"), "n"), start=_int(obj.get("start", 0), "start"))
        if kind == "MultiDiscrete":
            start = obj.get("start")
            return MultiDiscrete(
                np.asarray(_require(obj, "nvec", "MultiDiscrete"), dtype=np.int64),
                dtype=obj.get("dtype") or "int64",
                start=None if start is None else np.asarray(start, dtype=np.int64),
            )
        if kind == "MultiBinary":
            n = _require(obj, "n", "MultiBinary")
            return MultiBinary(_int(n, "n") if not isinstance(n, list) else [_int(d, "n") for d in n])
        if kind == "Dict":
            subs = _require(obj, "spaces", "Dict")
            if not isinstance(subs, Mapping):
                raise TypeError(f"Dict space JSON 'spaces' must be an object, got {type(subs).__name__}")
            return Dict([(key, from_json(sub)) for key, sub in subs.items()])
    except (KeyError, TypeError, ValueError):
        raise
    except Exception as exc:  # gymnasium reports bad arguments with assertions and other kinds
        raise ValueError(f"invalid {kind} space JSON: {clipped(str(exc))}") from exc
    raise ValueError(
        f"unknown space type {quoted(kind)}; expected one of Box, Discrete, MultiDiscrete, MultiBinary, Dict"
    )


def _dtype(name: Any) -> np.dtype:
    try:
        return np.dtype(name)
    except TypeError as exc:
        raise TypeError(f"Box dtype {quoted(name)} is not a numpy dtype name") from exc


def _int(value: Any, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"space JSON {what!r} must be an integer, got {quoted(value)}")
    return int(value)


def convert_to_korva_space(space: Any) -> Space:
    """The equivalent space of this library for a gymnasium space (recursively for Dict).

    A space of this library is returned as it is. Raises TypeError for anything else, including gymnasium
    spaces this library has no class for (Tuple, Text, Graph, ...).
    """
    if isinstance(space, Space):
        return space
    if isinstance(space, gym_spaces.Box):
        return Box(low=space.low, high=space.high, shape=space.shape, dtype=space.dtype)
    if isinstance(space, gym_spaces.Discrete):
        return Discrete(int(space.n), start=int(space.start))
    if isinstance(space, gym_spaces.MultiDiscrete):
        return MultiDiscrete(space.nvec, dtype=space.dtype, start=space.start)
    if isinstance(space, gym_spaces.MultiBinary):
        return MultiBinary(space.n)
    if isinstance(space, gym_spaces.Dict):
        return Dict(list(space.spaces.items()))
    raise TypeError(f"cannot convert {type(space).__name__} to a korva space")
