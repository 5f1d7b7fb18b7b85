"""Words for Python values that the modules share."""

import collections
import json

import pytest

from korva_core import _toolkit_probe as probe


class Text(str):
    pass


class Table(collections.abc.Mapping):
    def __init__(self, items):
        self._items = dict(items)

    def __getitem__(self, key):
        return self._items[key]

    def __iter__(self):
        return iter(self._items)

    def __len__(self):
        return len(self._items)


@pytest.mark.parametrize("mapping", [
    {},
    {"a": 1, "c": None},
    json.loads('{"b": [2], "x": 0, "c": {"a": 1}}'),  # keys made by the decoder, not interned
    {f"k{i}": i for i in range(20)} | {"b": 2},  # many more entries than keys: asked key by key
    {1: "one", "a": 1, ("b",): 2},  # keys of other kinds
    {Text("a"): 1, "b": 2},  # a str subclass equal to a key
    {"\u00e4": 1, "a\u00e4": 2, "c": 3},
    collections.OrderedDict([("c", 3), ("a", 1)]),
    Table({"a": 1, "z": 26}),
], ids=lambda m: type(m).__name__ + str(len(m)))
@pytest.mark.parametrize("pick", [probe.pick_abc, probe.pick_abc_members], ids=["array", "members"])
def test_picked_keys_are_what_lookups_give(mapping, pick):
    assert pick(mapping) == {k: mapping[k] for k in "abc" if k in mapping}


class Items(list):
    """A list subclass: iterated by its iterator, not by index."""


@pytest.mark.parametrize("iterable, expected", [
    ([], []), ([1, "a", None], [1, "a", None]), ([None, None], [None, None]), ((), []), ((1, (2,)), [1, (2,)]),
    (range(4), [0, 1, 2, 3]), ((i * i for i in range(3)), [0, 1, 4]), ({"a": 1, "b": 2}, ["a", "b"]), ({3}, [3]),
    ("ab", ["a", "b"]), (Items([None, 2]), [None, 2]), (iter([None, 0, None]), [None, 0, None]),
], ids=lambda v: type(v).__name__)
def test_iterate_gives_what_iteration_gives(iterable, expected):
    assert probe.iterate_all(iterable) == expected


@pytest.mark.parametrize("make", [list, Items, iter, tuple], ids=lambda f: f.__name__)
def test_iterate_gives_the_same_item_however_often_a_position_is_read(make):
    items = [object(), object(), object()]
    pairs = probe.iterate_read_twice(make(items))
    assert len(pairs) == len(items)
    for (first, second), item in zip(pairs, items):
        assert first is item and second is item


def test_iterate_raises_what_the_iterator_raises_after_the_items_before():
    seen = []

    def items():
        yield 1
        seen.append("after 1")
        raise KeyError("gone")

    with pytest.raises(KeyError, match="gone"):
        probe.iterate_all(items())
    assert seen == ["after 1"]

