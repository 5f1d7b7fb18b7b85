"""The request adapter: construction and its checks, the telemetry hand-off, start-up, make, reset and close."""

import abc
import asyncio
import gc
import inspect
import uuid
import warnings
from collections import OrderedDict

import pytest

from korva_core.networking.remote_agent import hostcore
from korva_core.networking.remote_agent.gatehouse import Gatehouse
from korva_core.networking.remote_agent.hostcore import HostCore
from korva_core.networking.remote_agent.isolation_server.hostshim import HostShim
from korva_core.proto.vantorium.v1 import main_pb2
from korva_core.singletons import telemetry_historian as historian_module
from korva_core.utils import coroutine_util

from teacher_support import Recorder, transport_class

ABSTRACT = ["init", "start", "stop", "make", "reset", "close", "compute_reward", "compute_action_mask",
            "compute_success_criteria", "compute_termination", "transform_sensors", "transform_action",
            "filtered_sensor_space", "get_custom_action_space"]
FIELDS = ["id", "host", "port", "hostshim", "config", "_server", "sim_id", "run_id", "_historian"]


def test_class_shape_and_bound_names():
    assert type(HostCore) is abc.ABCMeta and HostCore.__bases__ == (abc.ABC,)
    assert HostCore.__abstractmethods__ == set(ABSTRACT)
    assert [n for n in vars(HostCore) if n in ["__init__", "_handle_log"] + ABSTRACT] == \
        ["__init__", "_handle_log"] + ABSTRACT
    for name in ["_handle_log"] + ABSTRACT:
        op = getattr(HostCore, name)
        assert inspect.iscoroutinefunction(op) and asyncio.iscoroutinefunction(op), name
    assert not getattr(HostCore._handle_log, "__isabstractmethod__", False)
    assert hostcore.proto is main_pb2
    assert hostcore.telemetry_historian is historian_module.telemetry_historian
    assert hostcore.is_coroutine is coroutine_util.is_coroutine
    with pytest.raises(TypeError, match="abstract"):
        HostCore(Recorder, "h", 1)


def test_partial_transport_is_refused():
    body = {n: v for n, v in transport_class().__dict__.items() if n in ABSTRACT and n != "stop"}
    with pytest.raises(TypeError, match="stop"):
        type("Partial", (HostCore,), body)(Recorder, "h", 1)


def test_fields_in_order(transport, historian, monkeypatch):
    monkeypatch.setenv("KORVA_SIM_ID", "sim-7")
    config = {"a": 1}
    core = transport(Recorder, "0.0.0.0", 1337, config, None, "extra", flag=True)
    assert [n for n in vars(core) if n in FIELDS] == FIELDS
    assert uuid.UUID(core.id).version == 4 and len(core.id) == 36 and str(uuid.UUID(core.id)) == core.id
    assert (core.host, core.port, core.config, core._server, core.sim_id, core.run_id, core._historian) == \
        ("0.0.0.0", 1337, config, None, "sim-7", "unknown", ())
    assert core.config is config
    assert type(core.hostshim) is Recorder and core.hostshim.args == ("extra",) and \
        core.hostshim.kwargs == {"flag": True}
    assert historian.calls == []
    assert transport(Recorder, "h", 1).id != core.id


def test_the_default_config_is_one_shared_dict(transport):
    first, second = transport(Recorder, "h", 1), transport(Recorder, "h", 2)
    assert first.config is second.config and first.config == {}
    first.config["seen"] = True
    assert second.config == {"seen": True}
    first.config.clear()


@pytest.mark.parametrize("environ, sim_id", [({"KORVA_SIM_ID": ""}, ""), ({}, "sim-unknown"),
                                              ({"KORVA_SIM_ID": "sim-3"}, "sim-3")])
def test_sim_id_comes_from_the_environment(transport, monkeypatch, environ, sim_id):
    monkeypatch.delenv("KORVA_SIM_ID", raising=False)
    for key, value in environ.items():
        monkeypatch.setenv(key, value)
    assert transport(Recorder, "h", 1).sim_id == sim_id


@pytest.mark.parametrize("port, stored", [(8080.9, 8080), (True, 1), (-3.7, -3), (7, 7), (2**70, 2**70)])
def test_port_is_converted_like_int(transport, port, stored):
    core = transport(Recorder, "h", port)
    assert core.port == stored and type(core.port) is int


@pytest.mark.parametrize("args, kwargs, named", [
    ((Recorder, "h", "8080"), {}, "port"),
    ((Recorder, "h", None), {}, "port"),
    ((Recorder, 5, "x"), {}, "port"),
    ((Recorder, 5, 1.5), {}, "host"),
    ((Recorder, type("S", (str,), {})("h"), 1), {}, "host"),
    ((Recorder, "h", 1, OrderedDict()), {}, "config"),
    ((Recorder, "h", 1, None), {}, "config"),
    ((Recorder, "h", 1, {}, b"moniker"), {}, "historian_moniker_mqtt"),
    ((Recorder, "h", 1), {"historian_moniker_mqtt": 3}, "historian_moniker_mqtt"),
])
def test_argument_types_are_checked_in_order_before_anything(transport, historian, args, kwargs, named):
    made = []
    cls = type("Counting", (Recorder,), {"__init__": lambda self, *a, **k: made.append(a)})
    args = (cls,) + args[1:]
    with pytest.raises(TypeError, match=named):
        transport(*args, **kwargs)
    assert made == [] and historian.calls == []


@pytest.mark.parametrize("args", [(), (Recorder,), (Recorder, "h")])
def test_required_arguments(transport, args):
    with pytest.raises(TypeError):
        transport(*args)


@pytest.mark.parametrize("impl", [None, dict, type("NotAGatehouse", (), {})])
def test_an_implementation_class_outside_the_interface_is_a_plain_error(transport, impl):
    with pytest.raises(Exception) as info:
        transport(impl, "h", 1)
    assert type(info.value) is Exception
    assert str(info.value) == "hostshim must be an instance of Gatehouse"


def test_an_implementation_instance_fails_the_subclass_test(transport):
    with pytest.raises(TypeError):
        transport(HostShim(), "h", 1)


@pytest.mark.parametrize("moniker, enabled", [("", True), ("broker-1", True), (None, False)])
def test_the_historian_is_enabled_unless_the_moniker_is_none(transport, historian, monkeypatch, moniker, enabled):
    monkeypatch.setenv("KORVA_SIM_ID", "sim-9")
    transport(Recorder, "h", 1, {}, moniker)
    expected = [("enable", {"run_id": "unknown", "moniker_mqtt": moniker, "source": "sim-9"})]
    assert historian.calls == (expected if enabled else [])
    assert list(historian.calls[0][1]) == ["run_id", "moniker_mqtt", "source"] if enabled else True


def _impl_with(**members):
    return type("Impl", (Recorder,), members)


@pytest.mark.parametrize("members, offender", [
    ({"plain": lambda self: None}, "plain"),
    ({"zeta": lambda self: None, "alpha": lambda self: None}, "alpha"),
    ({"Nested": type("Nested", (), {})}, "Nested"),
    ({"_private": lambda self: None, "value": 3, "names": ["a"]}, None),
    ({"helper": staticmethod(lambda: None)}, "helper"),
])
def test_every_public_callable_of_the_implementation_must_be_async(transport, historian, members, offender):
    impl = _impl_with(**members)
    if offender is None:
        transport(impl, "h", 1)
        return
    with pytest.raises(Exception) as info:
        transport(impl, "h", 1, {}, "moniker")
    assert type(info.value) is Exception
    assert str(info.value) == f"Method '{offender}' in hostshim must be async"
    # What this constructor enabled does not stay enabled after it failed.
    assert [name for name, _ in historian.calls] == ["enable", "disable"] and not historian.enabled


def test_a_failing_construction_leaves_an_already_enabled_historian_enabled(transport, historian):
    historian.enabled = True
    with pytest.raises(Exception, match="must be async"):
        transport(_impl_with(plain=lambda self: None), "h", 1, {}, "moniker")
    assert [name for name, _ in historian.calls] == ["enable"] and historian.enabled


def test_an_attribute_read_failing_in_the_walk_propagates(transport):
    class Broken(Recorder):
        @property
        def exploding(self):
            raise LookupError("cannot read")

    with pytest.raises(LookupError, match="cannot read"):
        transport(Broken, "h", 1)


def test_the_coroutine_test_is_the_bound_one(transport, monkeypatch):
    seen = []
    monkeypatch.setattr(hostcore, "is_coroutine", lambda value: seen.append(value.__name__) or True)

    def plain(self):
        return None

    transport(_impl_with(plain=plain), "h", 1)
    assert "plain" in seen and "make" in seen and seen == sorted(seen)


def test_a_plain_init_runs_inside_the_constructor_and_its_error_ends_it():
    runs = []
    cls = transport_class(init=lambda self: runs.append(self.port))
    cls(Recorder, "h", 5)
    assert runs == [5]

    def failing(self):
        raise RuntimeError("init failed")

    with pytest.raises(RuntimeError, match="init failed"):
        transport_class(init=failing)(Recorder, "h", 1)


def test_an_async_init_built_outside_a_loop_runs_when_the_transport_starts():
    runs = []

    async def init(self):
        runs.append("init")

    async def start(self):
        await self._await_init()
        runs.append("start")

    cls = transport_class(init=init, start=start)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        core = cls(Recorder, "h", 1)
        assert runs == []
        asyncio.run(core.start())
        asyncio.run(core._await_init())  # once only
        del core
        gc.collect()
    assert runs == ["init", "start"]


async def test_an_async_init_built_on_a_running_loop_runs_at_once_and_its_failure_is_seen():
    runs = []

    async def init(self):
        runs.append("init")

    cls = transport_class(init=init)
    core = cls(Recorder, "h", 1)
    await asyncio.sleep(0)
    assert runs == ["init"]
    await core._await_init()

    async def failing(self):
        raise OSError("port taken")

    core = transport_class(init=failing)(Recorder, "h", 1)
    with pytest.raises(OSError, match="port taken"):
        await core._await_init()


def _counted_init(runs):
    async def init(self):
        runs.append("init")
        await asyncio.sleep(0)
        return "ready"

    async def start(self):  # a transport that awaits its init() itself, as it may
        assert await self.init() == "ready"
        runs.append("start")

    return transport_class(init=init, start=start)


async def test_an_async_init_runs_once_on_a_running_loop_whoever_awaits_it():
    runs = []
    core = _counted_init(runs)(Recorder, "h", 1)
    await asyncio.gather(core.start(), core.init(), core._await_init())
    await core.init()
    assert runs == ["init", "start"]


def test_an_async_init_built_outside_a_loop_runs_once_whoever_awaits_it():
    runs = []
    core = _counted_init(runs)(Recorder, "h", 1)

    async def main():
        await asyncio.gather(core.init(), core.start())
        await core._await_init()

    asyncio.run(main())
    assert runs == ["init", "start"]


async def test_a_failed_async_init_fails_every_awaiter_without_running_again():
    runs = []

    async def failing(self):
        runs.append("init")
        raise OSError("port taken")

    core = transport_class(init=failing)(Recorder, "h", 1)
    for wait in (core.init, core._await_init, core.init):
        with pytest.raises(OSError, match="port taken"):
            await wait()
    assert runs == ["init"]


async def test_handle_log_hands_one_record_to_the_historian(transport, historian):
    core = transport(Recorder, "h", 1)
    data = {"reward": 1.5}
    assert await core._handle_log("training", "reward", data) is None
    assert historian.calls == [("sink", {"category": "training", "category_sub": "reward", "data": data})]
    assert list(historian.calls[0][1]) == ["category", "category_sub", "data"]
    assert historian.calls[0][1]["data"] is data


@pytest.mark.parametrize("args", [(None, "s", 1), ("c", b"s", 1), (type("S", (str,), {})("c"), "s", 1), ("c", "s")])
def test_handle_log_checks_its_arguments_at_the_call(transport, historian, args):
    core = transport(Recorder, "h", 1)
    with pytest.raises(TypeError):
        core._handle_log(*args)
    assert historian.calls == []


@pytest.mark.parametrize("name", ["init", "start", "stop"])
async def test_the_start_up_bodies_are_not_implemented(transport, name):
    core = transport(Recorder, "h", 1)
    with pytest.raises(NotImplementedError) as info:
        await getattr(HostCore, name)(core)
    assert str(info.value) == ""


async def test_make_reset_and_close(transport):
    core = transport(Recorder, "h", 1)
    impl = core.hostshim
    made = await core.make(main_pb2.RemoteAgentMakeRequest(remote_url=""))
    assert type(made) is main_pb2.RemoteAgentMakeResponse and made.ListFields() == []
    reset = await core.reset()
    closed = await core.close(main_pb2.RemoteAgentCloseRequest())
    assert type(reset) is main_pb2.RemoteAgentResetResponse and type(closed) is main_pb2.RemoteAgentCloseResponse
    assert await HostCore.reset(core, "never read") == main_pb2.RemoteAgentResetResponse()
    assert impl.calls == [("make", ("",)), ("reset", ()), ("close", ()), ("reset", ())]


async def test_make_reads_the_field_without_decoding_it(transport):
    core = transport(Recorder, "h", 1)

    class Request:
        remote_url = b"raw bytes stay bytes"

    await HostCore.make(core, Request())
    assert core.hostshim.calls == [("make", (b"raw bytes stay bytes",))]


def test_make_needs_its_request(transport):
    core = transport(Recorder, "h", 1)
    with pytest.raises(TypeError):
        HostCore.make(core)


async def test_an_implementation_without_reset_or_close(transport):
    members = ["__init__", "_record", "make", "compute_reward", "compute_action_mask", "compute_success_criteria",
               "compute_termination", "transform_sensors", "transform_action", "filtered_sensor_space"]
    bare = type("Bare", (Gatehouse,), {name: Recorder.__dict__[name] for name in members})
    core = transport(bare, "h", 1)
    with pytest.raises(AttributeError):
        await core.reset()
    with pytest.raises(AttributeError):
        await core.close()


async def test_errors_of_the_implementation_reach_the_transport_unchanged(transport):
    core = transport(Recorder, "h", 1)
    error = PermissionError("refused source")
    core.hostshim.results["make"] = error
    with pytest.raises(PermissionError) as info:
        await core.make(main_pb2.RemoteAgentMakeRequest(remote_url="x"))
    assert info.value is error
