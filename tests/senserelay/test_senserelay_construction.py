"""What the module binds, the constructor, init() and _safe_keys."""

import collections
import types

import pytest
from pydantic import ValidationError

from korva_core.networking.remote_perceptor.v2 import senserelay
from korva_core.networking.remote_perceptor.v2.senserelay import SenseRelay, _safe_keys
from korva_core.networking.streamhub import StreamHub
from korva_core.orchestration.sensors.sensor import SensorSchema

BASE_ATTRIBUTES = ["redis_url", "input_topic", "output_topic", "consumer_group", "consumer_name",
                   "max_in_flight_messages", "redis_client", "_is_running", "_recover_pending",
                   "processor_idle_timeout", "processors", "processor_lock", "unique_ids", "_cleanup_thread"]


class PlainNode(StreamHub):
    async def process_message(self, message):
        return None
OWN_ATTRIBUTES = ["assigned_sim_id", "perceptor_impls", "sensors", "connection_urls", "scale_via_cluster",
                  "perceptor_components", "_perceptor_component_lock", "_current_episode_per_session",
                  "_is_initialized", "_episode_step", "_last_generated_episode"]


def test_the_module_binds_its_host_names_and_exports_the_decorated_class():
    from korva_core.decorators.ensure_is_initialized import ensure_cls_is_initialized
    from korva_core.networking.remote_perceptor.v2.perceptor_component import PerceptorComponent
    from korva_core.networking.streamhub import EventMessage
    from korva_core.orchestration.perceptor import PerceptorSchema

    assert senserelay.ensure_cls_is_initialized is ensure_cls_is_initialized
    assert senserelay.StreamHub is StreamHub and senserelay.EventMessage is EventMessage
    assert senserelay.PerceptorSchema is PerceptorSchema and senserelay.SensorSchema is SensorSchema
    assert senserelay.PerceptorComponent is PerceptorComponent
    assert senserelay.logger.name == "korva_core.networking.remote_perceptor.v2.senserelay"
    assert SenseRelay.__bases__ == (StreamHub,) and SenseRelay.__module__ == senserelay.__name__
    assert not hasattr(senserelay, "vantorium_spaces") and not hasattr(senserelay, "space_utils")


def test_the_operations_and_which_are_coroutines():
    import asyncio

    coroutines = ["init", "_get_or_create_perceptor_component", "get_or_create_perceptor_component",
                  "process_message", "_handle_sensor_space_info_response", "_handle_perceive_request",
                  "_handle_reset_request", "reset", "is_compute_done", "cleanup_all_podbrokers", "stop_processor"]
    plain = ["get_name", "get_perceptor_count", "get_perceptor_names", "get_unique_perceptor_names",
             "get_perceptor_isolation_info", "get_perceptor_component_for_unique_id", "get_all_perceptor_components",
             "is_initialized"]
    own = [name for name in vars(SenseRelay) if name == "__init__" or name in coroutines + plain]
    assert own == [
        "__init__", "init", "_get_or_create_perceptor_component", "get_or_create_perceptor_component",
        "process_message", "_handle_sensor_space_info_response", "_handle_perceive_request", "_handle_reset_request",
        "reset", "is_compute_done", "get_name", "get_perceptor_count", "get_perceptor_names",
        "get_unique_perceptor_names", "get_perceptor_isolation_info", "get_perceptor_component_for_unique_id",
        "cleanup_all_podbrokers", "stop_processor", "get_all_perceptor_components", "is_initialized"]
    for name in coroutines:
        assert asyncio.iscoroutinefunction(getattr(SenseRelay, name)), name
    for name in plain:
        assert not asyncio.iscoroutinefunction(getattr(SenseRelay, name)), name
    assert not getattr(SenseRelay, "__abstractmethods__", None)


def test_defaults(relay_logs):
    relay = SenseRelay()
    # The base constructor's attributes first (those the relay relies on among them, in their order), then the
    # relay's own.
    base = list(vars(PlainNode()))
    assert list(vars(relay)) == base + OWN_ATTRIBUTES
    assert [name for name in base if name in BASE_ATTRIBUTES] == BASE_ATTRIBUTES
    assert (relay.redis_url, relay.input_topic, relay.output_topic, relay.consumer_group) == (
        "redis://localhost:6379", "korva.perceptor.input", "korva.perceptor.output", "korva-perceptor-consumer-group")
    assert relay.consumer_name.startswith("consumer-") and relay.processor_idle_timeout == 300
    assert relay.max_in_flight_messages is None  # not the base's default
    assert (relay.sensors, relay.perceptor_impls, relay.connection_urls, relay.scale_via_cluster) == ([], [], {}, False)
    assert relay.assigned_sim_id is None and relay.perceptor_components == {}
    assert relay._current_episode_per_session == {} and relay._is_initialized is False and relay._episode_step == 0
    assert relay.redis_client is None and relay._is_running is False
    lock = relay._perceptor_component_lock
    assert lock.locked() is False and lock.acquire(blocking=False) is True and lock.locked() is True
    assert lock.acquire(blocking=False) is False  # not re-entrant
    lock.release()
    assert relay_logs() == []


def test_every_argument_by_position_in_order():
    impls = ["p1"]
    urls = {"p1": "grpc://x"}
    relay = SenseRelay([{"name": "s1"}], impls, "redis://h:1/0", "in", "out", "grp", "me", 7.9, "sim-3", urls, "yes",
                       12.5)
    assert (relay.redis_url, relay.input_topic, relay.output_topic, relay.consumer_group, relay.consumer_name) == (
        "redis://h:1/0", "in", "out", "grp-sim-3", "me")
    assert relay.processor_idle_timeout == 7 and relay.max_in_flight_messages == 12
    assert relay.assigned_sim_id == "sim-3" and relay.scale_via_cluster is True
    assert relay.perceptor_impls is impls  # the same list
    assert relay.connection_urls == urls and relay.connection_urls is not urls  # a copy
    assert relay.sensors == [SensorSchema(name="s1")]


@pytest.mark.parametrize("kwargs", [
    {"sensors": ({"name": "s"},)},
    {"sensors": "s"},
    {"perceptor_impls": ("p",)},
    {"redis_url": None},
    {"input_topic": b"in"},
    {"output_topic": 1},
    {"consumer_group": None},
    {"consumer_name": 5},
    {"processor_idle_timeout": "300"},
    {"processor_idle_timeout": None},
    {"assigned_sim_id": 3},
    {"connection_urls": types.MappingProxyType({})},
    {"connection_urls": collections.OrderedDict()},
    {"connection_urls": []},
    {"max_in_flight_messages": "many"},
], ids=lambda kw: next(iter(kw)))
def test_a_value_of_the_wrong_kind_is_a_type_error(kwargs):
    with pytest.raises(TypeError):
        SenseRelay(**kwargs)


@pytest.mark.parametrize("value, expected", [(0, False), ("", False), (None, False), ([0], True), ("no", True)])
def test_scale_via_cluster_takes_the_truth_value(value, expected):
    assert SenseRelay(scale_via_cluster=value).scale_via_cluster is expected


def test_a_sim_id_suffixes_the_consumer_group_and_is_logged(relay_logs):
    relay = SenseRelay(consumer_group="g", assigned_sim_id="s1")
    assert relay.consumer_group == "g-s1"
    (record,) = [r for r in relay_logs.caplog.records if r.name == senserelay.logger.name]
    assert (record.levelname, record.msg, record.args) == (
        "DEBUG", "[SenseRelay] Assigned to sim '%s', consumer group: %s", ("s1", "g-s1"))


def test_an_empty_sim_id_leaves_the_group_and_logs_nothing(relay_logs):
    relay = SenseRelay(assigned_sim_id="")
    assert relay.consumer_group == "korva-perceptor-consumer-group" and relay.assigned_sim_id == ""
    assert relay_logs() == []


def test_empty_arguments_give_fresh_empty_attributes():
    impls, urls = [], {}
    relay = SenseRelay(sensors=[], perceptor_impls=impls, connection_urls=urls)
    assert relay.perceptor_impls == [] and relay.perceptor_impls is not impls
    assert relay.connection_urls == {} and relay.connection_urls is not urls
    other = SenseRelay()
    assert other.perceptor_impls is not relay.perceptor_impls and other.connection_urls is not relay.connection_urls


def test_sensors_are_converted_in_order_and_a_bad_one_ends_the_construction():
    relay = SenseRelay(sensors=[{"name": "b", "type": "camera"}, {"name": "a"}])
    assert [(s.name, s.type) for s in relay.sensors] == [("b", "camera"), ("a", None)]
    with pytest.raises(ValidationError):
        SenseRelay(sensors=[{"name": "a"}, {"type": "nameless"}])


def test_the_module_sensor_schema_is_the_one_used(monkeypatch):
    made = []

    class Schema:
        @staticmethod
        def from_json(definition):
            made.append(definition)
            return ("schema", definition["name"])

    monkeypatch.setattr(senserelay, "SensorSchema", Schema)
    assert SenseRelay(sensors=[{"name": "x"}]).sensors == [("schema", "x")]


async def test_init_marks_the_relay_initialized_and_logs_the_implementation_count(make_relay, relay_logs, script):
    relay = await make_relay(initialized=False, perceptor_impls=["a", "b", "c"])
    assert relay.is_initialized() is False
    assert await relay.init() is None
    assert relay.is_initialized() is True and relay._is_initialized is True
    await relay.init()
    assert relay_logs() == [("DEBUG", "SenseRelay initialized with 3 perceptors")] * 2
    assert relay.perceptor_components == {} and script.created == []


class KeysOnly:
    def keys(self):
        return ["k1", "k2"]


@pytest.mark.parametrize("value, expected", [
    (None, []),
    ({"b": 1, "a": 2}, ["b", "a"]),
    (collections.OrderedDict([("z", 1)]), ["z"]),
    ([1, 2, 3], ["<list[3]>"]),
    ([], ["<list[0]>"]),
    (types.MappingProxyType({"m": 1}), ["m"]),
    (KeysOnly(), ["k1", "k2"]),
    ((1, 2), ["<tuple>"]),
    ("text", ["<str>"]),
    (5, ["<int>"]),
    (False, ["<bool>"]),
])
def test_safe_keys(value, expected):
    assert _safe_keys(value) == expected
