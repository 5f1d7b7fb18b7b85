"""The agent relay's module, class and constructor: defaults, argument checks, pairing and initial state."""

import abc
import asyncio
import inspect

import pytest

from korva_core.networking.remote_agent.v2 import policyrelay
from korva_core.networking.remote_agent.v2.policyrelay import PolicyRelay
from korva_core.networking.streamhub import StreamHub

from policyrelay_support import cart_context

STATE = [
    "context", "agent_processor_component_cls", "assigned_sim_id", "context_factory", "agent_processors",
    "_is_initialized", "_current_episode_by_unique", "_episode_step_by_unique", "_processing_locks",
    "_model_update_lock", "_is_updating_model", "_active_processing_count", "_active_processing_cond",
    "_awaiting_first_step_after_model_update", "_last_model_update_uri", "_shared_observation_schema_bundle",
    "_schema_sync_attempts", "_discovered_vantorium_sensor_space", "_received_perceptor_names",
    "_remote_filter_keys_cache", "_discovered_space_is_final", "_schema_ready", "_locked_observation_flat_shape",
    "_locked_training_observation_space", "_locked_action_space", "_policy_less_logged_unique_ids",
    "_background_tasks",
]


def test_module_binds_its_names_and_the_class_surface():
    assert policyrelay.StreamHub is StreamHub
    assert policyrelay.logger.name == "korva_core.networking.remote_agent.v2.policyrelay"
    for name in ("asyncio", "vantorium_spaces", "logger_util", "ensure_cls_is_initialized", "AgentProcessorContext",
                 "EventMessage", "SensorSchema"):
        assert hasattr(policyrelay, name), name
    assert PolicyRelay.__bases__ == (StreamHub,) and isinstance(PolicyRelay, abc.ABCMeta)
    assert PolicyRelay._SCHEMA_PROBE_UNIQUE_ID == "__schema_probe__"
    assert PolicyRelay(cart_context(), object)._SCHEMA_PROBE_UNIQUE_ID == "__schema_probe__"
    for name in ("init", "process_message", "reset", "is_compute_done", "get_or_create_agent_processor",
                 "_handle_step_request", "_wait_for_model_update"):
        assert asyncio.iscoroutinefunction(getattr(PolicyRelay, name)), name
    for name in ("is_done", "get_name", "_get_processing_lock", "get_all_agent_processors"):
        assert not asyncio.iscoroutinefunction(getattr(PolicyRelay, name)), name


def test_defaults_and_fresh_state():
    context = cart_context()
    relay = PolicyRelay(context, dict)
    assert (relay.redis_url, relay.input_topic, relay.output_topic, relay.consumer_group) == (
        "redis://localhost:6379", "korva.agent.input", "korva.agent.output", "korva-agent-consumer-group")
    assert (relay.processor_idle_timeout, relay.max_in_flight_messages) == (300, 256)
    assert relay.consumer_name.startswith("consumer-")
    names = list(vars(relay))
    assert [n for n in names if n in STATE] == STATE  # set in this order, after the base's own attributes
    assert names.index("context") > names.index("max_in_flight_messages")
    assert relay.context is context and relay.agent_processor_component_cls is dict
    assert relay.agent_processors == {} and relay._processing_locks == {} and relay._background_tasks == set()
    assert relay._is_initialized is False and relay._is_updating_model is False
    assert relay._active_processing_count == 0 and relay._schema_sync_attempts == 0
    assert isinstance(relay._model_update_lock, asyncio.Lock)
    assert isinstance(relay._active_processing_cond, asyncio.Condition)
    assert relay._active_processing_cond._lock is not relay._model_update_lock
    assert isinstance(relay._schema_ready, asyncio.Event) and not relay._schema_ready.is_set()


@pytest.mark.parametrize("sim_id, group, expected", [
    (None, None, "korva-agent-consumer-group"),
    ("", None, "korva-agent-consumer-group"),
    ("3", None, "korva-agent-consumer-group-3"),
    ("sim-7", "custom", "custom-sim-7"),
])
def test_an_assigned_sim_gets_a_group_of_its_own(relay_logs, sim_id, group, expected):
    kwargs = {"consumer_group": group} if group else {}
    relay = PolicyRelay(cart_context(), dict, assigned_sim_id=sim_id, **kwargs)
    assert relay.consumer_group == expected and relay.assigned_sim_id == sim_id
    assigned = [m for _, m in relay_logs("DEBUG") if "Assigned to sim" in m]
    assert assigned == ([f"[PolicyRelay] Assigned to sim '{sim_id}', consumer group: {expected}"] if sim_id else [])


@pytest.mark.parametrize("kwargs, field", [
    ({"redis_url": None}, "redis_url"),
    ({"input_topic": type("Sub", (str,), {})("x")}, "input_topic"),
    ({"consumer_group": b"g"}, "consumer_group"),
    ({"consumer_name": 5}, "consumer_name"),
    ({"assigned_sim_id": 3}, "assigned_sim_id"),
    ({"processor_idle_timeout": "300"}, "processor_idle_timeout"),
    ({"max_in_flight_messages": "5"}, "max_in_flight_messages"),
    # the numbers are checked first, then the texts in parameter order
    ({"redis_url": None, "processor_idle_timeout": "x"}, "processor_idle_timeout"),
    ({"redis_url": None, "max_in_flight_messages": None}, "max_in_flight_messages"),
    ({"assigned_sim_id": 1, "consumer_name": 2}, "consumer_name"),
])
def test_wrong_arguments_are_type_errors_naming_the_first_failing_one(kwargs, field):
    with pytest.raises(TypeError, match=f"'{field}'"):
        PolicyRelay(cart_context(), dict, **kwargs)


def test_a_failed_check_runs_nothing():
    ran = []

    class Spy(PolicyRelay):
        pass

    original = StreamHub.__init__
    relay = Spy.__new__(Spy)
    try:
        StreamHub.__init__ = lambda self, **kw: ran.append(kw)
        with pytest.raises(TypeError):
            PolicyRelay.__init__(relay, cart_context(), dict, output_topic=None)
        PolicyRelay.__init__(relay, cart_context(), dict, consumer_name="n", assigned_sim_id="2")
    finally:
        StreamHub.__init__ = original
    assert vars(relay).keys() >= set(STATE)
    assert ran == [{"redis_url": "redis://localhost:6379", "input_topic": "korva.agent.input",
                    "output_topic": "korva.agent.output", "consumer_group": "korva-agent-consumer-group-2",
                    "consumer_name": "n", "processor_idle_timeout": 300, "max_in_flight_messages": 256}]
    assert list(ran[0]) == ["redis_url", "input_topic", "output_topic", "consumer_group", "consumer_name",
                            "processor_idle_timeout", "max_in_flight_messages"]


@pytest.mark.parametrize("given, stored", [(12.9, 12), (300.9, 300), (True, 1), (-2.5, -2)])
def test_integer_settings_accept_any_number(given, stored):
    relay = PolicyRelay(cart_context(), dict, processor_idle_timeout=given, max_in_flight_messages=given)
    assert relay.processor_idle_timeout == stored and relay.max_in_flight_messages == stored


def test_arity_and_keywords():
    with pytest.raises(TypeError):
        PolicyRelay(cart_context())
    with pytest.raises(TypeError):
        PolicyRelay(cart_context(), dict, "redis://h:1", "i", "o", "g", None, 1, 1, None, None, "twelfth")
    with pytest.raises(TypeError):
        PolicyRelay(cart_context(), dict, sim_id="1")
    relay = PolicyRelay(cart_context(), dict, "redis://h:1", "i", "o", "g", "c", 1, 2, "s", None)
    assert (relay.input_topic, relay.consumer_group, relay.max_in_flight_messages) == ("i", "g-s", 2)


@pytest.mark.parametrize("call", [
    lambda r: r._wait_for_model_update("5"),
    lambda r: r._wait_for_model_update(None),
    lambda r: r._get_or_create_agent_processor(None),
    lambda r: r.get_or_create_agent_processor(5),
    lambda r: r._handle_update_model_request(type("D", (dict,), {})(), None),
    lambda r: r._handle_step_request({}, None, None, None),
    lambda r: r._get_processing_lock(None),
    lambda r: r._note_policy_less_step(1),
    lambda r: r.get_agent_processor_for_unique_id(None),
    lambda r: r._update_all_agent_processors_model(None),
    lambda r: r._try_begin_processing(1),
])
def test_operations_check_their_arguments_at_the_call(call):
    relay = PolicyRelay(cart_context(), dict)
    with pytest.raises(TypeError):
        call(relay)


async def test_wait_takes_a_number_as_seconds():
    relay = PolicyRelay(cart_context(), dict)
    coroutine = relay._wait_for_model_update(5)
    assert inspect.isawaitable(coroutine) and asyncio.iscoroutine(coroutine)
    assert await coroutine is None
