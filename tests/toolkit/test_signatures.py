"""Operation signatures: *args and **kwargs, a shared {} default, no-message errors, and what inspect and typing
read of a native operation."""

import asyncio
import inspect
import typing

import pytest

from korva_core._toolkit_probe import Probe, free_pair


@pytest.mark.parametrize("args, kwargs, expected", [
    ((1,), {}, (1, 2, {}, (), {})),
    ((1, 2.9, {"a": 1}, "x", "y"), {"z": 3}, (1, 2, {"a": 1}, ("x", "y"), {"z": 3})),
    ((1,), {"second": 5, "rest": 1, "named": 2}, (1, 5, {}, (), {"rest": 1, "named": 2})),
    ((), {"first": None, "options": {}}, (None, 2, {}, (), {})),
])
def test_surplus_arguments_are_collected(args, kwargs, expected):
    assert Probe().collect(*args, **kwargs) == expected


@pytest.mark.parametrize("args, kwargs, match", [
    ((), {}, "missing required argument 'first'"),
    ((1,), {"first": 2}, "multiple values for argument 'first'"),
    ((1, "2"), {}, "argument 'second' must be a number"),
    ((1, 2, []), {}, "argument 'options' must be dict"),
])
def test_named_parameters_are_still_checked(args, kwargs, match):
    with pytest.raises(TypeError, match=match):
        Probe().collect(*args, **kwargs)


def test_a_shared_dict_default_is_one_dict():
    first, second = Probe().collect(1)[2], Probe().collect(2)[2]
    assert first is second and first == {}


async def test_a_coroutine_operation_takes_surplus_arguments_at_the_call():
    with pytest.raises(TypeError, match="argument 'first' must be str"):
        Probe().collect_async(1, 2)
    assert await Probe().collect_async("a", 1, 2) == ("a", (1, 2))


async def test_an_error_without_message():
    with pytest.raises(NotImplementedError) as info:
        await Probe().bare_error()
    assert info.value.args == () and str(info.value) == ""


def test_inspect_and_typing_read_native_operations_like_python_functions():
    signature = inspect.signature(Probe.collect)
    assert str(signature) == "(self, first: str, second=2, options={}, *rest, **named) -> tuple"
    assert inspect.signature(Probe().collect).parameters["options"].default is Probe().collect(1)[2]
    assert typing.get_type_hints(Probe.collect) == {"first": str, "return": tuple}
    assert typing.get_type_hints(Probe.noop) == {}
    assert inspect.iscoroutinefunction(Probe.collect_async) and asyncio.iscoroutinefunction(Probe.collect_async)
    assert inspect.iscoroutinefunction(Probe().noop)
    assert not inspect.iscoroutinefunction(Probe.collect) and not asyncio.iscoroutinefunction(Probe.collect)
    assert Probe.collect.__kwdefaults__ is None and Probe.noop.__defaults__ is None
    with pytest.raises(TypeError, match="must be set to a dict"):
        Probe.noop.__annotations__ = [1]


async def test_a_module_function_without_self_reads_like_one():
    assert str(inspect.signature(free_pair)) == "(first, second=1)"
    assert inspect.iscoroutinefunction(free_pair) and await free_pair(2) == (2, 1)


def test_a_class_operation_receives_the_class():
    class Sub(Probe):
        pass

    assert Probe.class_name("!") == "Probe!" and Sub.class_name() == "Sub" and Sub().class_name() == "Sub"
    assert isinstance(vars(Probe)["class_name"], classmethod)
    assert str(inspect.signature(Probe.class_name)) == "(suffix='')"
