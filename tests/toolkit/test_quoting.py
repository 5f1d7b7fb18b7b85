"""Values quoted in log lines and error texts: what str() or repr() writes, bounded whatever the value's size."""

import logging

import pytest

from korva_core import _toolkit_probe as probe
from korva_core.utils import quoting

BIG = "x" * (1 << 20)


def self_holding():
    box = []
    box.append(box)
    return box


@pytest.mark.parametrize("value", [
    "", "abc", "x" * 200, "é" * 200, "\udc80 lone", [], (), {}, (1,), [1, "a", None, 2.5, True, -3],
    {"k": [1, {"n": None}], "s": "it's"}, ((1, 2), [3]), 12345, 1.5, None, ValueError("boom"), [BIG[:150]],
], ids=repr)
def test_a_short_value_is_shown_as_str_shows_it(value):
    assert probe.shown(value) == str(value)
    assert probe.quoted(value) == repr(value) or not isinstance(value, str)
    assert probe.shown_object(value) is value  # a log record keeps the value itself


@pytest.mark.parametrize("value, size", [
    ("x" * 201, "str of 201 characters"),
    ("é" * 300, "str of 300 characters"),
    ("\udc80" * 300, "str of 300 characters"),
    (list(range(100_000)), "list of 100000 items"),
    (tuple(range(1000)), "tuple of 1000 items"),
    ({"a": "b" * 1000}, "dict of 1 item"),
    ([BIG], "list of 1 item"),
    ([[["y" * 500]]], "list of 1 item"),
    (ValueError("y" * 5000), "5000 characters"),
])
def test_a_long_value_is_cut_and_says_its_size(value, size):
    text = probe.shown(value)
    assert text == str(value)[:200] + f"... ({size})"
    assert probe.shown_object(value) == text


def test_only_the_part_shown_is_built():
    class Counted:
        reprs = 0

        def __repr__(self):
            Counted.reprs += 1
            return "item"

    text = probe.shown([Counted() for _ in range(100_000)])
    assert text.endswith("... (list of 100000 items)") and Counted.reprs < 1000
    assert probe.shown(self_holding()) == "[[...]]"  # as repr() writes a list within itself


@pytest.mark.parametrize("text, limit", [
    ("a" * 10, 5), ("a" * 5, 5), ("é" * 10, 5), ("€𝄞" * 9, 7), ("\udc80" * 4, 3), ("", 0), ("ab", 0),
])
def test_a_text_is_clipped_by_characters_as_the_host_clips_it(text, limit):
    assert probe.clipped(text, limit) == quoting.clipped(text, limit)


def test_a_str_is_quoted_in_quotes_with_its_size_when_cut():
    assert probe.quoted("ab'c") == repr("ab'c")
    assert probe.quoted("z" * 300) == repr("z" * 200) + "... (str of 300 characters)"


def test_a_value_in_a_printf_line_is_bounded_only_when_the_line_is_written(caplog):
    class Unwritten:
        def __str__(self):
            raise AssertionError("written while its level is off")

    caplog.set_level(logging.WARNING, logger="korva_core._toolkit_probe")
    probe.log_shown(Unwritten())
    assert not caplog.records

    caplog.set_level(logging.INFO, logger="korva_core._toolkit_probe")
    short = ["value"]
    probe.log_shown(short)
    probe.log_shown(BIG)
    (kept, cut) = caplog.records
    assert kept.args[0] is short and kept.getMessage() == "shown ['value']"
    assert cut.getMessage() == f"shown {BIG[:200]}... (str of {len(BIG)} characters)"
