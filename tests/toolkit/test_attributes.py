"""The toolkit's attribute lookup gives what Python's getattr gives: values, descriptors bound the same way, a
module's __getattr__, metaclass attributes, and the same errors."""

import sys
import types

import pytest

from korva_core._toolkit_probe import attribute


class Descriptor:
    def __get__(self, obj, owner):
        return ("got", obj, owner)


class Base:
    inherited = 7

    def method(self):
        return "method"

    @staticmethod
    def static():
        return "static"

    @classmethod
    def klass(cls):
        return cls

    @property
    def prop(self):
        return "prop"

    descriptor = Descriptor()


class Sub(Base):
    own = [1]


class Meta(type):
    @property
    def meta_prop(cls):
        return "meta"


class WithMeta(metaclass=Meta):
    plain = 1


plain_module = types.ModuleType("plain_module")
plain_module.value = object()
plain_module.__getattr__ = lambda name: ("fallback", name)
bare_module = types.ModuleType("bare_module")


class ModuleSub(types.ModuleType):
    @property
    def value(self):
        return "from the type"


sub_module = ModuleSub("sub_module")
sub_module.__dict__["value"] = "from the dict"

CASES = [
    (Sub, "own"), (Sub, "inherited"), (Sub, "method"), (Sub, "static"), (Sub, "klass"), (Sub, "prop"),
    (Sub, "descriptor"), (Sub, "mro"), (Sub, "__name__"), (Sub, "__dict__"), (Sub, "missing"),
    (WithMeta, "plain"), (WithMeta, "meta_prop"), (WithMeta, "missing"),
    (plain_module, "value"), (plain_module, "other"), (plain_module, "__name__"), (plain_module, "__dict__"),
    (bare_module, "missing"), (sub_module, "value"), (sys, "modules"), (sys, "no_such_name"),
    (Sub(), "own"), (Sub(), "method"), (Sub(), "missing"), (Sub, "ñame"),
]


def outcome(get, obj, name):
    try:
        return "ok", get(obj, name)
    except Exception as error:  # the same type and text on both sides
        return type(error), str(error)


@pytest.mark.parametrize("obj, name", CASES, ids=lambda v: v if isinstance(v, str) else None)
def test_the_lookup_is_pythons(obj, name):
    assert outcome(attribute, obj, name) == outcome(getattr, obj, name)


def test_a_patched_class_or_module_attribute_is_seen_at_once():
    class Codec:
        @staticmethod
        def encode():
            return 1

    module = types.ModuleType("patched")
    module.Codec = Codec
    assert attribute(attribute(module, "Codec"), "encode")() == 1
    Codec.encode = staticmethod(lambda: 2)
    assert attribute(attribute(module, "Codec"), "encode")() == 2
    module.Codec = types.SimpleNamespace(encode=lambda: 3)
    assert attribute(attribute(module, "Codec"), "encode")() == 3
