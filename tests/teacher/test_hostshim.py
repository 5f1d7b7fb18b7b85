"""The plug-in teacher implementation: loading, the three states, forwarding, and what a failure leaves."""

import asyncio
import inspect

import pytest

from korva_core.networking import NoTeacherError, RemoteAgentGatehouse
from korva_core.networking.remote_agent.gatehouse import Gatehouse
from korva_core.networking.remote_agent.isolation_server import hostshim
from korva_core.networking.remote_agent.isolation_server.hostshim import HostShim
from korva_core.orchestration.agent.tutorbase import TutorBase
from korva_core.utils import plugin_util

from teacher_support import Minimal

ATTRIBUTES = ["remote_url", "impl_cls_module", "impl_cls", "impl_cls_instance", "deps"]
HOOKS = {  # hook -> its parameters, in order
    "filtered_sensor_space": (),
    "compute_action_mask": ("transformed_sensors", "action"),
    "compute_reward": ("transformed_sensors", "action", "sim_reward"),
    "compute_success_criteria": ("transformed_sensors", "action"),
    "compute_termination": ("transformed_sensors", "action"),
    "transform_sensors": ("sensors", "action"),
    "transform_action": ("transformed_sensors", "action"),
}


class Loader:
    """Stands in for plugin_util.load_from_url: records URLs and returns `result` (or raises `error`)."""

    def __init__(self):
        self.urls = []
        self.made = []  # teachers made by the current class
        self.error = None
        self.result = None
        self.set_class(self.teacher_class("T1"))

    def teacher_class(self, label, fail=None):
        loader = self

        def __init__(self, *args):
            if fail:
                raise fail
            assert args == ()
            self.label, self.calls, self.resets = label, [], 0
            loader.made.append(self)

        async def reset(self):
            self.resets += 1

        def make(hook):
            async def op(self, *args, **kwargs):
                assert not kwargs
                self.calls.append((hook, args))
                return {"hook": hook, "args": args, "teacher": self.label}
            return op

        body = {hook: make(hook) for hook in HOOKS}
        body.update(__init__=__init__, reset=reset)
        return type(label, (TutorBase,), body)

    def set_class(self, cls, module="module", deps=("dep",)):
        self.result = (module, cls, deps)

    async def __call__(self, *args, **kwargs):
        assert not kwargs
        self.urls.append(args)
        await asyncio.sleep(0)
        if self.error:
            raise self.error
        return self.result


@pytest.fixture
def loader(monkeypatch):
    fake = Loader()
    monkeypatch.setattr(plugin_util, "load_from_url", fake)
    return fake


def state(shim):
    return [getattr(shim, name) for name in ATTRIBUTES]


def test_class_shape():
    assert HostShim.__bases__ == (Gatehouse,) and RemoteAgentGatehouse is Gatehouse
    assert not HostShim.__abstractmethods__
    names = ["__init__", "make", "reset", "close", "filtered_sensor_space", "compute_action_mask", "compute_reward",
             "compute_success_criteria", "compute_termination", "transform_sensors", "transform_action",
             "get_custom_action_space"]
    assert [n for n in vars(HostShim) if n in names] == names
    for name in names[1:]:
        op = getattr(HostShim, name)
        assert inspect.iscoroutinefunction(op) and asyncio.iscoroutinefunction(op), name
    assert hostshim.plugin_util is plugin_util


@pytest.mark.parametrize("args, kwargs", [((), {}), ((1, 2), {"config": {}, "anything": None})])
def test_a_new_shim_is_empty(args, kwargs):
    assert state(HostShim(*args, **kwargs)) == [None] * 5


async def test_make_loads_once_and_makes_one_teacher(loader):
    shim = HostShim()
    assert await shim.make("file:///plugins/t.py") is None
    assert loader.urls == [("file:///plugins/t.py",)]
    assert state(shim) == ["file:///plugins/t.py", "module", loader.result[1], loader.made[0], ("dep",)]
    assert len(loader.made) == 1


async def test_make_passes_an_empty_url_on(loader):
    shim = HostShim()
    await shim.make("")
    assert loader.urls == [("",)] and shim.remote_url == ""


@pytest.mark.parametrize("url", [None, b"t.py", 3, type("S", (str,), {})("t.py")])
async def test_make_refuses_a_url_that_is_not_exactly_text(loader, url):
    shim = HostShim()
    with pytest.raises(TypeError):
        shim.make(url)
    assert loader.urls == [] and state(shim) == [None] * 5


@pytest.mark.parametrize("result", [("m", "c"), ("m", "c", "d", "e"), 5])
async def test_a_bad_loader_result_leaves_everything_but_the_url(loader, result):
    shim = HostShim()
    await shim.make("first")
    before = state(shim)
    loader.result = result
    with pytest.raises((ValueError, TypeError)):
        await shim.make("second")
    assert state(shim) == ["second"] + before[1:]


async def test_a_failing_loader_keeps_the_first_teacher_answering(loader):
    shim = HostShim()
    await shim.make("first")
    loader.error = PermissionError("not allowed")
    with pytest.raises(PermissionError, match="not allowed"):
        await shim.make("second")
    assert shim.remote_url == "second"
    assert (await shim.filtered_sensor_space())["teacher"] == "T1"


# Every hook a teacher needs, but not written against TutorBase.
NotATeacher = type("NotATeacher", (), {name: vars(Minimal)[name] for name in TutorBase.__abstractmethods__})


@pytest.mark.parametrize("loaded", [NotATeacher, lambda: Minimal(), "Minimal"])
async def test_make_refuses_what_is_not_a_tutorbase_class_and_keeps_the_teacher(loader, loaded):
    shim = HostShim()
    await shim.make("first")
    before = state(shim)
    loader.set_class(loaded, module="m2", deps="d2")
    with pytest.raises(TypeError, match="does not derive from TutorBase"):
        await shim.make("second")
    assert state(shim) == ["second"] + before[1:]
    assert (await shim.filtered_sensor_space())["teacher"] == "T1"


async def test_a_failing_teacher_class_on_make_keeps_the_previous_teacher(loader):
    shim = HostShim()
    await shim.make("first")
    teacher = shim.impl_cls_instance
    broken = loader.teacher_class("Broken", fail=RuntimeError("constructor failed"))
    loader.set_class(broken, module="m2", deps="d2")
    with pytest.raises(RuntimeError, match="constructor failed"):
        await shim.make("second")
    assert state(shim) == ["second", "m2", broken, teacher, "d2"]
    with pytest.raises(RuntimeError, match="constructor failed"):
        await shim.reset()
    assert shim.impl_cls_instance is teacher


async def test_every_make_loads_again_and_replaces_everything(loader):
    shim = HostShim()
    await shim.make("same")
    first = state(shim)
    second_class = loader.teacher_class("T2")
    loader.set_class(second_class, module="m2", deps="d2")
    await shim.make("same")
    assert loader.urls == [("same",), ("same",)]
    assert state(shim) == ["same", "m2", second_class, loader.made[-1], "d2"] and state(shim) != first


async def test_reset_makes_a_fresh_teacher_without_calling_the_old_ones_reset(loader):
    shim = HostShim()
    await shim.make("u")
    old = shim.impl_cls_instance
    await shim.compute_reward({}, 1, 2)
    assert await shim.reset() is None
    new = shim.impl_cls_instance
    assert new is not old and type(new) is type(old) and old.resets == 0 and new.calls == []
    assert loader.urls == [("u",)]


async def test_empty_and_closed_states(loader):
    shim = HostShim()
    with pytest.raises(NoTeacherError, match="no teacher class"):
        await shim.reset()
    assert await shim.close() is None and state(shim) == [None] * 5
    assert await shim.get_custom_action_space() is None
    for hook, params in HOOKS.items():
        with pytest.raises(NoTeacherError, match="holds no teacher"):
            await getattr(shim, hook)(*range(len(params)))
    await shim.make("u")
    await shim.close()
    assert shim.impl_cls_instance is None and shim.impl_cls is not None and shim.remote_url == "u"
    assert await shim.get_custom_action_space() is None
    for hook, params in HOOKS.items():
        with pytest.raises(NoTeacherError, match="holds no teacher"):
            await getattr(shim, hook)(*range(len(params)))
    await shim.reset()
    assert shim.impl_cls_instance is loader.made[-1] and loader.urls == [("u",)]


@pytest.mark.parametrize("hook, params", HOOKS.items())
async def test_hooks_forward_positionally_and_return_the_teachers_value(loader, hook, params):
    shim = HostShim()
    await shim.make("u")
    args = tuple(object() for _ in params)
    by_position = await getattr(shim, hook)(*args)
    by_name = await getattr(shim, hook)(**dict(zip(params, args)))
    expected = {"hook": hook, "args": args, "teacher": "T1"}
    assert by_position == by_name == expected
    assert shim.impl_cls_instance.calls == [(hook, args), (hook, args)]


@pytest.mark.parametrize("hook, params", HOOKS.items())
def test_hooks_refuse_wrong_argument_lists(hook, params):
    shim = HostShim()
    with pytest.raises(TypeError):
        getattr(shim, hook)(*range(len(params) + 1))
    if params:
        with pytest.raises(TypeError):
            getattr(shim, hook)(*range(len(params) - 1))


@pytest.mark.parametrize("value", [None, 0.5, [True, False], ["a", "b"], "x"])
async def test_any_result_comes_back_unchanged(loader, value):
    class Teacher(Minimal):
        async def compute_reward(self, *args):
            return value

    loader.set_class(Teacher)
    shim = HostShim()
    await shim.make("u")
    assert await shim.compute_reward({}, 1, 2) is value


async def test_custom_action_space_only_when_the_teacher_has_it(loader):
    class Without(Minimal):  # TutorBase's own: none
        pass

    class WithNone(Minimal):
        async def get_custom_action_space(self):
            return None

    space = object()

    class With(Minimal):
        async def get_custom_action_space(self):
            return space

    class Broken(Minimal):
        @property
        def get_custom_action_space(self):
            raise KeyError("lookup broke")

    results = []
    for cls in (Without, WithNone, With):
        loader.set_class(cls)
        shim = HostShim()
        await shim.make("u")
        results.append(await shim.get_custom_action_space())
    assert results == [None, None, space]
    loader.set_class(Broken)
    await shim.make("u")
    with pytest.raises(KeyError):
        await shim.get_custom_action_space()


async def test_plain_or_missing_teacher_operations_fail_the_hook(loader):
    class Plain(Minimal):
        def compute_reward(self, *args):
            return 1.0

    loader.set_class(Plain)
    shim = HostShim()
    await shim.make("u")
    with pytest.raises(TypeError):
        await shim.compute_reward({}, 1, 2)
    shim.impl_cls_instance = object()  # host code may put any object there
    with pytest.raises(AttributeError):
        await shim.transform_action({}, 1)


async def test_a_suspended_hook_finishes_on_the_teacher_it_started_with(loader):
    gate = asyncio.Event()

    class Slow(Minimal):
        async def compute_reward(self, *args):
            await gate.wait()
            return id(self)

    loader.set_class(Slow)
    shim = HostShim()
    await shim.make("u")
    first = shim.impl_cls_instance
    pending = asyncio.ensure_future(shim.compute_reward({}, 1, 2))
    await asyncio.sleep(0)
    await shim.reset()
    await shim.close()
    gate.set()
    assert await pending == id(first)


async def test_the_loader_is_looked_up_at_each_make(monkeypatch):
    seen = []

    async def one(url):
        seen.append(("one", url))
        return "m", type("A", (Minimal,), {}), None

    async def two(url):
        seen.append(("two", url))
        return "m", type("B", (Minimal,), {}), None

    shim = HostShim()
    monkeypatch.setattr(plugin_util, "load_from_url", one)
    await shim.make("a")
    monkeypatch.setattr(plugin_util, "load_from_url", two)
    await shim.make("b")
    assert seen == [("one", "a"), ("two", "b")]
