"""The native JSON writer and reader against Python's json module: same bytes, same values, same errors."""

import enum
import json
import math
import sys

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

from korva_core import _toolkit_probe as probe
from korva_core.networking.json_encoder import JsonEncoder

DEFAULT = JsonEncoder().default


class Color(enum.IntEnum):
    RED = 1
    BIG = 2**70
    NEGATIVE = -3


# Subclasses whose repr lies: json writes their value, never their repr.
class Text(str):
    def __repr__(self):
        return "Text()"


class Number(int):
    def __repr__(self):
        return "Number()"


class Real(float):
    def __repr__(self):
        return "Real()"


class Items(list):
    pass


class Mapping(dict):
    pass


def outcome(fn, *args, **kwargs):
    """("ok", value) or ("error", exception type, message): what a call gives."""
    try:
        return ("ok", fn(*args, **kwargs))
    except Exception as e:  # noqa: BLE001 - every error is compared
        return ("error", type(e), str(e))


def same(a, b):
    """Equal values of identical types all the way down; floats compared by repr (nan, -0.0)."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return repr(a) == repr(b)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(k1, k2) and same(a[k1], b[k2]) for k1, k2 in zip(a, b))
    return a == b


def same_outcome(a, b):
    if a[0] == "ok" and b[0] == "ok":
        return same(a[1], b[1])
    return a == b


def python_dumps(value):
    return json.dumps(value, cls=JsonEncoder)


# --------------------------------------------------------------- values --

# Any code point (lone surrogates and control characters included), and a narrow alphabet that puts
# surrogates, escapes and multi-byte characters next to each other often.
any_text = st.one_of(
    st.text(st.characters(exclude_categories=()), max_size=12),
    st.text(st.sampled_from(["\ud800", "\udbff", "\udc00", "\ud83d", "\ude00", "\U0001f600", "\x00", "\x1f",
                             "\x7f", "\xe9", "\u20ac", '"', "\\", "/", "a"]), max_size=8),
)
ints = st.one_of(
    st.integers(),
    st.integers(min_value=-(2**63) - 2, max_value=2**63 + 1),
    st.integers(min_value=-(10**400), max_value=10**400),
)
floats = st.one_of(st.floats(allow_nan=True, allow_infinity=True, allow_subnormal=True),
                   st.sampled_from([0.0, -0.0, 5e-324, 1e16, 9999999999999998.0, 1e-4, 0.0001234, 1e22, 2.5e-5]))
numpy_scalars = st.one_of(
    floats.map(np.float64),
    st.floats(width=32, allow_subnormal=True).map(np.float32),
    st.integers(min_value=-(2**63), max_value=2**63 - 1).map(np.int64),
    st.integers(min_value=-(2**31), max_value=2**31 - 1).map(np.int32),
    st.booleans().map(np.bool_),
)
numpy_arrays = hnp.arrays(st.sampled_from([np.float32, np.float64, np.int64, np.int8, np.bool_]),
                          hnp.array_shapes(min_dims=0, max_dims=2, max_side=4))
leaves = st.one_of(
    st.none(), st.booleans(), ints, floats, any_text,
    st.sampled_from(list(Color)), any_text.map(Text), ints.map(Number), floats.map(Real),
    numpy_scalars, numpy_arrays,
)
keys = st.one_of(any_text, ints, floats, st.booleans(), st.none(), st.sampled_from(list(Color)),
                 any_text.map(Text), floats.map(np.float64))
values = st.recursive(
    leaves,
    lambda children: st.one_of(
        st.lists(children, max_size=5),
        st.lists(children, max_size=5).map(tuple),
        st.lists(children, max_size=3).map(Items),
        st.dictionaries(keys, children, max_size=5),
        st.dictionaries(any_text, children, max_size=3).map(Mapping),
    ),
    max_leaves=30,
)
# What json itself produces when read back: no numpy, no subclasses.
plain_values = st.recursive(
    st.one_of(st.none(), st.booleans(), ints, floats, any_text),
    lambda children: st.one_of(st.lists(children, max_size=5), st.dictionaries(any_text, children, max_size=5)),
    max_leaves=30,
)

# ---------------------------------------------------------------- write --


@settings(max_examples=600, suppress_health_check=[HealthCheck.too_slow])
@given(values)
def test_dumps_gives_the_bytes_of_json_dumps(value):
    assert probe.dumps(value, DEFAULT) == python_dumps(value)


class Opaque:
    pass


class ManyItems(dict):
    def items(self):
        return [("a", 1), ("b", [2])]


class BadItems(dict):
    def items(self):
        return [("a", 1), ("b",)]


class Reversed(list):
    def __iter__(self):
        return iter(list.__reversed__(self))


def self_list():
    x = []
    x.append(x)
    return x


def self_dict():
    x = {}
    x["me"] = [x]
    return x


def deep(levels):
    x = []
    for _ in range(levels):
        x = [x]
    return x


WRITE_CASES = [
    pytest.param(Opaque(), None, id="unknown-without-default"),
    pytest.param([1, {"k": Opaque()}], DEFAULT, id="unknown-inside"),
    pytest.param(Opaque(), lambda o: Opaque(), id="default-returns-unknown"),
    pytest.param(Opaque(), lambda o: 1 / 0, id="default-raises"),
    pytest.param(self_list(), None, id="list-in-itself"),
    pytest.param(self_dict(), None, id="dict-in-itself"),
    pytest.param(Opaque(), lambda o: o, id="default-returns-same-object"),
    pytest.param(Opaque(), lambda o: [o], id="default-returns-list-holding-object"),
    pytest.param({(1, 2): 3}, None, id="tuple-key"),
    pytest.param({"a": 1, frozenset(): 2}, None, id="frozenset-key-after-good-one"),
    pytest.param({np.int64(3): 1}, DEFAULT, id="numpy-int-key"),
    pytest.param({Opaque(): 1}, DEFAULT, id="object-key"),
    pytest.param(deep(100_000), None, id="deep-nesting"),
    pytest.param([10**5000], None, id="int-past-digit-limit"),
    pytest.param({10**5000: 1}, None, id="int-key-past-digit-limit"),
    pytest.param(ManyItems(x=1), None, id="dict-subclass-items"),
    pytest.param(BadItems(x=1), None, id="items-not-pairs"),
    pytest.param(Reversed([1, 2, 3]), None, id="list-subclass-iter"),
    pytest.param("top \u2028 \U0001f600 \ud800 \x00 \x7f", None, id="top-level-text"),
    pytest.param(Text("sub"), None, id="top-level-text-subclass"),
    pytest.param([[], {}, (), [[]], {"": {}}], None, id="empty-containers"),
    pytest.param([True, False, None, 0, -0.0, Color.RED, {Color.BIG: Color.NEGATIVE}], None, id="constants"),
]


@pytest.mark.parametrize("value, default", WRITE_CASES)
def test_dumps_edge_cases_match_json(value, default):
    native = outcome(probe.dumps, value, default)
    reference = outcome(json.dumps, value, default=default) if default else outcome(json.dumps, value)
    assert native == reference


def test_default_that_changes_the_container_being_written():
    # json reads a list's live length; a dict's items as they were when it started before 3.12, the dict
    # itself as it goes from 3.12 on.
    def make():
        in_list, in_dict = Opaque(), Opaque()
        items = [1, in_list]
        mapping = {"a": in_dict, "b": 2}

        def default(o):
            if o is in_list:
                items.append("appended")
            else:
                del mapping["b"]
                mapping["c"] = 3
            return "replaced"

        return [items, mapping], default

    value, default = make()
    expected = json.dumps(value, default=default)
    rest = '"c": 3' if sys.version_info >= (3, 12) else '"b": 2'
    assert expected == '[[1, "replaced", "appended"], {"a": "replaced", %s}]' % rest
    value, default = make()
    assert probe.dumps(value, default) == expected


def test_nested_dumps_from_default():
    # A default that itself calls the native writer gets a buffer of its own.
    value = [{"outer": Opaque()}, "x" * 1000]

    def default(o):
        return probe.dumps({"inner": ["y" * 500]}, None)

    assert probe.dumps(value, default) == json.dumps(value, default=default)


def test_encoder_default():
    encoder = JsonEncoder()
    assert encoder.default(np.array([[1, 2]], dtype=np.int8)) == [[1, 2]]
    assert type(encoder.default(np.float32(0.5))) is float
    assert type(encoder.default(np.bool_(True))) is bool

    class LooksLikeMessage:
        DESCRIPTOR = object()

    with pytest.raises(TypeError, match="Object of type LooksLikeMessage is not JSON serializable"):
        encoder.default(LooksLikeMessage())


def test_encoder_writes_protobuf_messages():
    struct_pb2 = pytest.importorskip("google.protobuf.struct_pb2")
    message = struct_pb2.Struct()
    message.update({"a": 1.5, "b": [True, "x"]})
    text = probe.dumps({"m": message}, DEFAULT)
    assert text == python_dumps({"m": message})
    # A Struct is a protobuf map: its key order is the library's, not the order of insertion.
    assert json.loads(text) == {"m": {"a": 1.5, "b": [True, "x"]}}


class Opaque2:
    """An object no writer knows."""


def _default_tag(self, o):
    if isinstance(o, Opaque2):
        return "patched"
    return JsonEncoder.default(self, o)


def _upper_encode(self, o):
    return json.JSONEncoder.encode(self, o).upper()


def _sorting_init(self, **kwargs):
    json.JSONEncoder.__init__(self, **{**kwargs, "sort_keys": True})


@pytest.mark.parametrize("name, value", [
    ("default", _default_tag),  # what unknown objects become
    ("encode", _upper_encode),  # an encoder the native writer does not reproduce
    ("__init__", _sorting_init),  # options set when an instance is made
    ("item_separator", ","),  # an option read from the class
])
def test_an_encoder_class_patched_after_its_first_use_writes_as_json_dumps(monkeypatch, name, value):
    class Encoder(JsonEncoder):
        pass

    class Sub(Encoder):
        pass

    payload = {"b": np.arange(2), "a": "x", "o": Opaque2()}  # numpy: the encoder's own default()
    unpatched = {k: v for k, v in payload.items() if k != "o"}
    assert probe.encode(unpatched, Sub) == json.dumps(unpatched, cls=Sub).encode()
    monkeypatch.setattr(Encoder, name, value, raising=False)  # on a base: subclasses see it too
    data = payload if name == "default" else unpatched
    for cls in (Sub, Encoder):  # Sub first: the class the writer used last
        status, text = outcome(json.dumps, data, cls=cls)
        assert status == "ok" and probe.encode(data, cls) == text.encode()
    assert probe.encode(unpatched, Encoder) == json.dumps(unpatched, cls=Encoder).encode()
    monkeypatch.undo()
    assert probe.encode(unpatched, Encoder) == json.dumps(unpatched, cls=Encoder).encode()


# ----------------------------------------------------------------- read --


@settings(max_examples=600, suppress_health_check=[HealthCheck.too_slow])
@given(plain_values, st.sampled_from(["ascii", "raw", "pretty", "bytes"]))
def test_loads_gives_what_json_loads_gives(value, form):
    if form == "ascii":
        text = json.dumps(value)
    elif form == "raw":
        text = json.dumps(value, ensure_ascii=False)
    elif form == "pretty":
        text = json.dumps(value, indent="\t \r\n", separators=(" ,\n", " :\t"))
    else:
        try:
            text = json.dumps(value, ensure_ascii=False).encode()
        except UnicodeEncodeError:  # lone surrogates: only escaped text is UTF-8
            text = json.dumps(value).encode()
    assert same(probe.loads(text), json.loads(text))


JSONISH = st.text(st.sampled_from(list('[]{}",:0123456789.eE+- \t\n\r\\/ubfnrtaslxINiyA'
                                       '\x00\x1f\x7f\u00e9\ud800\U0001f600')),
                  max_size=20)


NUMBERISH = st.text(st.sampled_from(list("0123456789.eE+-")), min_size=1, max_size=8)


@settings(max_examples=1500)
@given(st.one_of(
    JSONISH,
    NUMBERISH,
    NUMBERISH.map(lambda t: f"[{t}]"),
    plain_values.map(json.dumps).flatmap(
        lambda t: st.tuples(st.integers(0, len(t)), JSONISH).map(lambda c: t[:c[0]] + c[1] + t[c[0]:])),
))
def test_loads_accepts_and_refuses_what_json_loads_does(text):
    assert same_outcome(outcome(probe.loads, text), outcome(json.loads, text))


READ_CASES = [
    "", " ", "[1,]", "[1 2]", '{"a" 1}', '{"a":1,}', "{1:2}", "{", "]", "[", '"abc', '"a\\x"', '"\\u12"',
    '"\\u12G4"', '"\\ud800\\u12"', '"\\ud800\\uZZZZ"', '"\\ud800"', '"\\udc00\\ud800"', '"\\ud83d\\ude00\\ud83d"',
    '"\\ud800\\ud800"', '"\\ud800\\u0041"', '"\\ud800\\ud83d\\ude00"', '"\\uD83D\\uDE00"', '"\\ud83d\\n"',
    '"\\ud83d\\ude0"',
    '"\\/\\b\\f\\n\\r\\t\\"\\\\"', '"\x01"', '"\x7f"', "tru", "nul", "NaNx", "-", "-I", "--1", "+1", "01", "-01",
    "1.", ".5", "1.e5", "0.e1", "-0.E+2", "1e5.0", "1e", "1e+", "[1e]", "[1.]", "1E-2", "1.5e+300", "1e400", "-1e400",
    "1e-400", "-0", "-0.0", "0e0", "2.",
    "123456789012345678", "-1234567890123456789", "9" * 4300, "9" * 4301, "-" + "9" * 5000, "1" * 400 + ".5",
    "[NaN, Infinity, -Infinity]", '{"a": 1, "b": 2, "a": 3}', "\ufeff[]", "\ufeff", " \t\n\r[ \t\n\r] \t\n\r",
    "[] x", "\u00e9", '"\u00e9\U0001f600"', '"\ud800 raw surrogate"', '{"\ud800": 1}', "[" * 100_000 + "]" * 100_000,
    '{"a":' * 100_000, Text('{"sub": [1]}'), Text('["\u00e9", 2]'), Text("[1,]"),
]


@pytest.mark.parametrize("text", READ_CASES)
def test_loads_edge_cases_match_json(text):
    assert same_outcome(outcome(probe.loads, text), outcome(json.loads, text))


def test_loads_shares_json_constants():
    # json hands out the same NaN object each time, so lists holding it compare equal.
    assert probe.loads("[NaN]") == json.loads("[NaN]")


@pytest.mark.parametrize("data", [b'"\xff"', b"[1, \xc3]", b'{"a": "\xed\xa0\x80"}', b"\xfe\xff[]"])
def test_loads_bytes_that_are_not_utf8(data):
    with pytest.raises(UnicodeDecodeError) as native:
        probe.loads(data)
    with pytest.raises(UnicodeDecodeError) as reference:
        data.decode("utf-8")
    assert str(native.value) == str(reference.value)


@pytest.mark.parametrize("data", [b'{"k": "caf\xc3\xa9 \xf0\x9f\x98\x80"}', bytearray(b"[1, 2.5]"), b"[1,]",
                                  b"\xef\xbb\xbf[]"])
def test_loads_bytes_read_as_their_utf8_text(data):
    text = bytes(data).decode("utf-8")
    assert same_outcome(outcome(probe.loads, data), outcome(json.loads, text))


@pytest.mark.parametrize("value", [5, None, ["[]"]])
def test_loads_refuses_other_types_as_json_does(value):
    assert outcome(probe.loads, value) == outcome(json.loads, value)


def test_loads_respects_the_int_digit_limit_setting():
    old = sys.get_int_max_str_digits()
    sys.set_int_max_str_digits(640)
    try:
        for text in ["1" * 640, "1" * 641]:
            assert same_outcome(outcome(probe.loads, text), outcome(json.loads, text))
    finally:
        sys.set_int_max_str_digits(old)


def test_round_trip_of_floats_is_exact():
    values = [math.pi, -1e-310, 5e-324, 1.7976931348623157e308, 0.1 + 0.2, 123456.789e-20]
    assert same(probe.loads(probe.dumps(values, None)), values)


MANY = 3 << 19  # objects and arrays: more than any text may hold, and more than a 4.5 MiB text of `{},` may


@pytest.mark.parametrize("text", [
    "[" + "{}," * (MANY - 1) + "{}]",
    "[" + "[]," * (MANY - 1) + "[]]",
    '{"a": [' + "{}, " * (MANY - 1) + "{}]}",
    "[" + "{}," * MANY,  # not even JSON: json.loads would build them all before it found out
])
def test_loads_refuses_a_text_of_more_objects_than_its_size_allows(text):
    with pytest.raises(ValueError, match=r"JSON text of \d+ bytes refused: it holds more than \d+ objects and arrays"):
        probe.loads(text)
    with pytest.raises(ValueError, match="refused"):
        probe.loads(text.encode())


@pytest.mark.parametrize("text, items, last", [
    ("[" + "[10,0,0]," * (MANY - 1) + "[10,0,0]]", MANY, [10, 0, 0]),  # one per 9 bytes: what its size allows
    ("[" + "{}," * ((1 << 20) - 2) + "{}]", (1 << 20) - 1, {}),  # as many as any text may hold
    ('["' + "{}[]" * MANY + '"]', 1, "{}[]" * MANY),  # brackets in a string are no objects
    ('["\\"' + "{}" * MANY + '\\\\"]', 1, '"' + "{}" * MANY + "\\"),  # nor after an escaped quote
])
def test_loads_builds_texts_whose_objects_their_size_allows(text, items, last):
    value = probe.loads(text)
    assert len(value) == items and value[-1] == last
