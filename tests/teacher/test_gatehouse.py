"""The teacher-server interface: abstract set, declared types, argument checks and the bodies behind it."""

import abc
import asyncio
import inspect
import subprocess
import sys
import typing
from collections import OrderedDict
from typing import Any, Dict, List

import pytest

import korva_core.networking
from korva_core.networking.remote_agent import gatehouse
from korva_core.networking.remote_agent.gatehouse import Gatehouse

OPERATIONS = ["make", "compute_reward", "compute_action_mask", "compute_success_criteria", "compute_termination",
              "transform_sensors", "transform_action", "filtered_sensor_space", "get_custom_action_space"]
ABSTRACT = OPERATIONS[:-1]
ARGS = {
    "make": ("",),
    "compute_reward": ({}, None, None),
    "compute_action_mask": ({}, None),
    "compute_success_criteria": ({}, None),
    "compute_termination": ({}, None),
    "transform_sensors": ({}, None),
    "transform_action": ({}, None),
    "filtered_sensor_space": (),
    "get_custom_action_space": (),
}


def through_base(names):
    """A subclass whose overrides of `names` hand over to the interface's own operations."""

    def forward(name):
        async def op(self, *args, **kwargs):
            return await getattr(Gatehouse, name)(self, *args, **kwargs)
        return op

    return type("Forwarding", (Gatehouse,), {name: forward(name) for name in names})


Complete = through_base(ABSTRACT)


def test_shape_abstract_set_and_the_networking_export():
    assert type(Gatehouse) is abc.ABCMeta and Gatehouse.__bases__ == (abc.ABC,)
    assert Gatehouse.__abstractmethods__ == set(ABSTRACT)
    assert [n for n in vars(Gatehouse) if n in OPERATIONS] == OPERATIONS
    assert "__init__" not in vars(Gatehouse)
    for name in OPERATIONS:
        op = getattr(Gatehouse, name)
        assert inspect.iscoroutinefunction(op) and asyncio.iscoroutinefunction(op), name
    assert korva_core.networking.RemoteAgentGatehouse is Gatehouse
    assert [n for n, v in vars(gatehouse).items() if isinstance(v, type) and v.__module__ == gatehouse.__name__] \
        == ["Gatehouse"]


def test_importing_the_stream_core_does_not_load_teacher_serving():
    code = ("import sys, korva_core.networking.streamhub\n"
            "print(any('remote_agent' in m for m in sys.modules))")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert result.stdout.strip() == "False", result.stderr


@pytest.mark.parametrize("name, hints", [
    ("make", {"remote_url": str, "return": type(None)}),
    ("compute_reward", {"transformed_sensors": Dict, "action": Any}),
    ("compute_action_mask", {"transformed_sensors": Dict, "action": Any}),
    ("compute_success_criteria", {"transformed_sensors": Dict, "action": Any, "return": bool}),
    ("compute_termination", {"transformed_sensors": Dict, "action": Any, "return": bool}),
    ("transform_sensors", {"sensors": Dict, "action": Any, "return": Dict}),
    ("transform_action", {"transformed_sensors": Dict, "action": Any, "return": Any}),
    ("filtered_sensor_space", {"return": List[str]}),
    ("get_custom_action_space", {}),
])
def test_declared_types(name, hints):
    assert typing.get_type_hints(getattr(Gatehouse, name)) == hints
    params = list(inspect.signature(getattr(Gatehouse, name)).parameters)
    assert params == ["self"] + [p for p in hints if p != "return"] + (["sim_reward"] if name == "compute_reward"
                                                                         else [])


@pytest.mark.parametrize("missing", [None, "make", "transform_sensors"])
def test_abstract_refusal(missing):
    if missing is None:
        with pytest.raises(TypeError, match="abstract"):
            Gatehouse()
        return
    with pytest.raises(TypeError, match=missing):
        through_base([n for n in ABSTRACT if n != missing])()


async def test_optional_action_space_defaults_to_none_and_abstract_bodies_raise_without_text():
    server = Complete()
    assert await server.get_custom_action_space() is None
    for name in ABSTRACT:
        coroutine = getattr(server, name)(*ARGS[name])
        with pytest.raises(NotImplementedError) as info:
            await coroutine
        assert str(info.value) == "", name


@pytest.mark.parametrize("name", ["compute_reward", "compute_action_mask", "compute_success_criteria",
                                  "compute_termination", "transform_sensors", "transform_action"])
@pytest.mark.parametrize("sensors", [OrderedDict(), type("D", (dict,), {})(), None, [], "{}"])
def test_sensor_arguments_must_be_exactly_a_dict(name, sensors):
    args = (sensors,) + ARGS[name][1:]
    with pytest.raises(TypeError):
        getattr(Gatehouse, name)(Complete(), *args)


@pytest.mark.parametrize("url", [b"teacher.py", None, 3, type("S", (str,), {})("x")])
def test_make_takes_exactly_text(url):
    with pytest.raises(TypeError):
        Gatehouse.make(Complete(), url)


@pytest.mark.parametrize("call", [
    lambda s: Gatehouse.transform_sensors(s, transformed_sensors={}, action=1),
    lambda s: Gatehouse.filtered_sensor_space(s, 1),
    lambda s: Gatehouse.get_custom_action_space(s, None),
    lambda s: Gatehouse.get_custom_action_space(s, x=None),
    lambda s: Gatehouse.compute_reward(s, {}, 1),
    lambda s: Gatehouse.compute_reward(s, {}, 1, 2, 3),
    lambda s: Gatehouse.compute_reward(s, {}, 1, 2, action=1),
    lambda s: Gatehouse.make(s),
])
def test_wrong_argument_lists_are_refused(call):
    with pytest.raises(TypeError):
        call(Complete())


async def test_accepted_forms_create_coroutines():
    server = Complete()
    accepted = [
        Gatehouse.make(server, ""),
        Gatehouse.compute_reward(server, {}, None, None),
        Gatehouse.compute_reward(server, transformed_sensors={}, action=1, sim_reward=2),
        Gatehouse.transform_sensors(server, sensors={}, action=1),
        Gatehouse.compute_termination(server, transformed_sensors={}, action=1),
    ]
    for coroutine in accepted:
        assert asyncio.iscoroutine(coroutine)
        with pytest.raises(NotImplementedError):
            await coroutine
