"""The teacher base class: abstract set, hook defaults and checks, the completion check, names, copies."""

import abc
import asyncio
import copy
import inspect
import logging
import pickle
import subprocess
import sys
import typing
from collections import OrderedDict, UserDict

import pytest

from korva_core.orchestration.agent import tutorbase
from korva_core.orchestration.agent.tutorbase import TutorBase
from korva_core.orchestration.scenario.scenario import Scenario

from teacher_support import Minimal

ABSTRACT = {"compute_reward", "compute_success_criteria", "transform_action", "filtered_sensor_space"}
COROUTINES = ["compute_reward", "compute_action_mask", "compute_success_criteria", "compute_termination",
              "transform_sensors", "transform_action", "filtered_sensor_space", "get_custom_action_space", "reset",
              "is_compute_done"]
PLAIN = ["__init__", "add_scenario", "_get_name", "__str__", "__repr__", "__getstate__", "__setstate__",
         "__deepcopy__"]


class Delegating(Minimal):
    """Each abstract hook hands over to the base operation."""

    async def compute_reward(self, transformed_sensors, action, sim_reward):
        return await TutorBase.compute_reward(self, transformed_sensors, action, sim_reward)

    async def compute_success_criteria(self, transformed_sensors, action):
        return await TutorBase.compute_success_criteria(self, transformed_sensors, action)

    async def transform_action(self, transformed_sensors, action):
        return await TutorBase.transform_action(self, transformed_sensors, action)

    async def filtered_sensor_space(self):
        return await TutorBase.filtered_sensor_space(self)


def test_class_shape_abstract_set_and_operation_kinds():
    assert type(TutorBase) is abc.ABCMeta and TutorBase.__bases__ == (abc.ABC,)
    assert TutorBase.__abstractmethods__ == ABSTRACT
    assert TutorBase.__module__ == "korva_core.orchestration.agent.tutorbase"
    assert [n for n in vars(TutorBase) if n in COROUTINES + PLAIN] == PLAIN[:1] + COROUTINES + PLAIN[1:]
    for name in COROUTINES:
        op = getattr(TutorBase, name)
        assert inspect.iscoroutinefunction(op) and asyncio.iscoroutinefunction(op), name
        assert getattr(op, "__isabstractmethod__", False) is (name in ABSTRACT), name
    for name in PLAIN:
        assert not inspect.iscoroutinefunction(getattr(TutorBase, name)), name
    assert tutorbase.logger is logging.getLogger("korva_core.orchestration.agent.tutorbase")
    assert [n for n, v in vars(tutorbase).items() if isinstance(v, type) and v.__module__ == tutorbase.__name__] \
        == ["TutorBase"]


def test_declared_types_are_readable_and_the_space_library_is_not_loaded():
    hints = typing.get_type_hints(TutorBase.compute_reward)
    assert hints == {"transformed_sensors": dict, "return": float}
    assert typing.get_type_hints(TutorBase.compute_action_mask)["return"] == typing.List[bool]
    assert typing.get_type_hints(TutorBase.filtered_sensor_space) == {"return": typing.List[str]}
    assert typing.get_type_hints(TutorBase.add_scenario) == {"scenario": Scenario}
    assert list(inspect.signature(TutorBase.compute_reward).parameters) == \
        ["self", "transformed_sensors", "action", "sim_reward"]
    code = "import sys, korva_core.orchestration.agent.tutorbase; print('korva_core.spaces' in sys.modules)"
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert result.stdout.strip() == "False", result.stderr


@pytest.mark.parametrize("missing", sorted(ABSTRACT) + [None])
def test_abstract_refusal(missing):
    if missing is None:
        with pytest.raises(TypeError, match="abstract"):
            TutorBase()
        return
    body = {name: getattr(Minimal, name) for name in ABSTRACT if name != missing}
    partial = type("Partial", (TutorBase,), body)
    with pytest.raises(TypeError, match=missing):
        partial()


@pytest.mark.parametrize("args, kwargs", [((), {}), ((1, "x"), {"anything": [2], "name": "ignored"})])
def test_constructor_takes_anything_and_sets_three_attributes(args, kwargs):
    teacher = Minimal(*args, **kwargs)
    assert list(vars(teacher).items()) == [("action_space", None), ("sensor_space", None), ("scenario", None)]


async def test_defaults_of_the_optional_hooks():
    teacher = Minimal()
    assert await teacher.compute_termination({"x": 1}, 3) is False
    assert await teacher.compute_action_mask({}, None) is None
    assert await teacher.get_custom_action_space() is None
    assert await teacher.reset() is None
    for sensors in ({"x": 1}, [1, 2], None, OrderedDict(a=1)):
        assert await teacher.transform_sensors(sensors, 0) is sensors


@pytest.mark.parametrize("hook, args", [
    ("compute_reward", ({}, 1, 0.5)),
    ("compute_success_criteria", ({}, 1)),
    ("transform_action", ({}, 1)),
    ("filtered_sensor_space", ()),
])
async def test_abstract_bodies_raise_when_awaited_not_when_called(hook, args):
    coroutine = getattr(Delegating(), hook)(*args)
    with pytest.raises(NotImplementedError) as info:
        await coroutine
    assert str(info.value) == f"`{hook}` method is not implemented"


@pytest.mark.parametrize("hook, extra", [
    ("compute_reward", (1, 2.0)), ("compute_action_mask", (1,)), ("compute_success_criteria", (1,)),
    ("compute_termination", (1,)), ("transform_action", (1,)),
])
@pytest.mark.parametrize("sensors", [[1], None, OrderedDict(a=1), UserDict(a=1), type("D", (dict,), {})()])
def test_sensor_check_of_the_base_hooks_happens_at_the_call(hook, extra, sensors):
    with pytest.raises(TypeError, match="transformed_sensors"):
        getattr(TutorBase, hook)(Minimal(), sensors, *extra)


@pytest.mark.parametrize("call", [
    lambda t: TutorBase.compute_termination(t, {}, 1, 2),
    lambda t: TutorBase.compute_termination(t, {}),
    lambda t: TutorBase.compute_termination(t, {}, 1, action=2),
    lambda t: TutorBase.compute_termination(t, {}, 1, sim_reward=2),
    lambda t: TutorBase.transform_sensors(t, transformed_sensors={}, action=1),
    lambda t: TutorBase.reset(t, 1),
    lambda t: TutorBase.get_custom_action_space(t, None),
    lambda t: TutorBase.add_scenario(t),
    lambda t: TutorBase._get_name(t, 1),
])
def test_wrong_arguments_are_type_errors_at_the_call(call):
    with pytest.raises(TypeError):
        call(Minimal())


async def test_keywords_are_accepted_by_their_names():
    teacher = Minimal()
    assert await TutorBase.compute_termination(teacher, transformed_sensors={}, action=1) is False
    assert await TutorBase.compute_action_mask(teacher, action=None, transformed_sensors={}) is None
    sensors = object()
    assert await TutorBase.transform_sensors(teacher, sensors=sensors, action=1) is sensors


class Scripted(Minimal):
    def __init__(self, success, termination):
        super().__init__()
        self.success, self.termination, self.calls = success, termination, []

    async def compute_success_criteria(self, transformed_sensors, action):
        self.calls.append(("success", transformed_sensors, action))
        return self.success

    async def compute_termination(self, transformed_sensors, action):
        self.calls.append(("termination", transformed_sensors, action))
        return self.termination


@pytest.mark.parametrize("success, termination, result, both_called", [
    (False, True, False, False),
    (None, True, None, False),
    (0, True, 0, False),
    ("", True, "", False),
    (True, False, False, True),
    (True, True, True, True),
    (1, "stop", "stop", True),
])
async def test_is_compute_done_short_circuits_without_converting(success, termination, result, both_called):
    sensors = ["not", "a", "dict"]
    teacher = Scripted(success, termination)
    done = await teacher.is_compute_done(sensors, 7)
    assert done == result and type(done) is type(result)
    expected = [("success", sensors, 7)] + ([("termination", sensors, 7)] if both_called else [])
    assert teacher.calls == expected
    assert all(call[1] is sensors for call in teacher.calls)


async def test_is_compute_done_propagates_errors_of_hooks_and_of_the_truth_test():
    class Falsy:
        def __bool__(self):
            raise ZeroDivisionError("no truth")

    with pytest.raises(ZeroDivisionError, match="no truth"):
        await Scripted(Falsy(), True).is_compute_done({}, 1)

    class NotAwaitable(Minimal):
        def compute_success_criteria(self, transformed_sensors, action):
            return True

    with pytest.raises(TypeError):
        await NotAwaitable().is_compute_done({}, 1)


class Named(Minimal):
    name = "class-name"


class FailingName(Minimal):
    @property
    def name(self):
        raise ValueError("name lookup broke")


class MissingName(Minimal):
    @property
    def name(self):
        raise AttributeError("not set")


@pytest.mark.parametrize("make, expected_name, text", [
    (lambda: Minimal(), "Minimal", "Teacher: Minimal"),
    (lambda: Named(), "class-name", "Teacher: class-name"),
    (lambda: _with_name(Named(), "instance-name"), "instance-name", "Teacher: instance-name"),
    (lambda: _with_name(Minimal(), None), None, "Teacher: None"),
    (lambda: _with_name(Minimal(), 7), 7, "Teacher: 7"),
    (lambda: MissingName(), "MissingName", "Teacher: MissingName"),
])
def test_names_and_text_form(make, expected_name, text):
    teacher = make()
    assert teacher._get_name() == expected_name
    assert str(teacher) == repr(teacher) == text


def _with_name(teacher, name):
    teacher.name = name
    return teacher


def test_a_failing_name_lookup_propagates():
    with pytest.raises(ValueError, match="name lookup broke"):
        FailingName()._get_name()
    with pytest.raises(ValueError, match="name lookup broke"):
        str(FailingName())


def test_text_form_uses_an_overridden_get_name():
    class Override(Minimal):
        def _get_name(self):
            return 3.5

    assert str(Override()) == "Teacher: 3.5"


def test_add_scenario_stores_any_value_and_replaces_it():
    teacher = Minimal()
    assert teacher.add_scenario(Scenario("s1")) is None and teacher.scenario == Scenario("s1")
    teacher.add_scenario("not a scenario")
    assert teacher.scenario == "not a scenario"


def test_deep_copy_is_the_same_teacher():
    teacher = Minimal()
    holder = {"teacher": teacher, "list": [teacher]}
    copied = copy.deepcopy(holder)
    assert copied["teacher"] is teacher and copied["list"][0] is teacher
    assert teacher.__deepcopy__({}) is teacher


def test_shallow_copy_shares_values_without_running_the_constructor():
    class Counting(Minimal):
        made = 0

        def __init__(self):
            super().__init__()
            type(self).made += 1
            self.history = [1]

    teacher = Counting()
    twin = copy.copy(teacher)
    assert twin is not teacher and type(twin) is Counting and Counting.made == 1
    assert twin.history is teacher.history and vars(twin) == vars(teacher)


def test_getstate_is_a_new_dict_and_setstate_merges():
    teacher = Minimal()
    teacher.extra = [1]
    state = teacher.__getstate__()
    assert state == vars(teacher) and state is not vars(teacher) and state["extra"] is teacher.extra
    state["extra"] = "changed"
    assert teacher.extra == [1]
    assert teacher.__setstate__({"scenario": "s", "new": 2}) is None
    assert teacher.scenario == "s" and teacher.new == 2 and teacher.extra == [1]


class Pickled(Minimal):
    made = 0

    def __init__(self):
        super().__init__()
        Pickled.made += 1
        self.threshold = 0.25


def test_pickling_keeps_the_state_and_does_not_repeat_the_constructor():
    teacher = Pickled()
    teacher.add_scenario("s")
    back = pickle.loads(pickle.dumps(teacher))
    assert type(back) is Pickled and Pickled.made == 1
    assert vars(back) == {"action_space": None, "sensor_space": None, "scenario": "s", "threshold": 0.25}
