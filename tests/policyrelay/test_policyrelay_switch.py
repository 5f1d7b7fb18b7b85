"""Training boundaries: checkpoint URIs, the switch to another agent and the per-agent state it forgets."""

import asyncio
from types import SimpleNamespace

import pytest

from korva_core import spaces as ks
from korva_core.orchestration.orchestration import Orchestration

from policyrelay_support import CARTPOLE_KEYS, cart_context, msg, step_data
from shared_support import wait_until


class Node:
    def __init__(self):
        self.uris = []

    def set_checkpoint_uri(self, uri):
        self.uris.append(uri)


class Lookup:
    """An orchestration whose lookups are scripted: a node, None, a node without the setter, or an error."""

    def __init__(self, nodes):
        self.nodes = nodes

    def get_node_by_name(self, name):
        found = self.nodes.get(name)
        if isinstance(found, Exception):
            raise found
        return found


@pytest.mark.parametrize("nodes, uris, applied", [
    ({"a": Node()}, {}, []),
    ({"a": Node(), "b": Node()}, {"b": "u-b", "a": "u-a"}, ["b", "a"]),
    ({"a": Node()}, {"": "u", "a": None}, []),
    ({"a": Node()}, {"a": ""}, []),
    ({"a": Node()}, {"ghost": "u", "a": "u-a"}, ["a"]),
    ({"a": KeyError("a"), "b": Node()}, {"a": "u", "b": "u-b"}, ["b"]),
    ({"a": SimpleNamespace()}, {"a": "u"}, []),
    ({"a": Node()}, {"a": 42}, ["a"]),
])
async def test_checkpoint_uris_are_recorded_on_the_nodes_that_take_them(make_relay, nodes, uris, applied):
    relay = await make_relay()
    assert relay._apply_checkpoint_uris(Lookup(nodes), uris) == applied
    assert {name: node.uris for name, node in nodes.items() if isinstance(node, Node)} == {
        name: ([str(uris[name])] if name in applied else []) for name, node in nodes.items() if isinstance(node, Node)}


async def test_checkpoint_uris_without_an_orchestration_or_lookup(make_relay):
    relay = await make_relay()
    assert relay._apply_checkpoint_uris(None, {"a": "u"}) == []
    assert relay._apply_checkpoint_uris(object(), {"a": "u"}) == []
    with pytest.raises(TypeError):
        relay._apply_checkpoint_uris(None, None)
    failing = Lookup({"a": Node(), "b": SimpleNamespace(set_checkpoint_uri=lambda uri: 1 / 0)})
    with pytest.raises(ZeroDivisionError):
        relay._apply_checkpoint_uris(failing, {"a": "u-a", "b": "u-b"})
    assert failing.nodes["a"].uris == ["u-a"]


async def test_the_per_agent_reset_forgets_what_the_agent_taught_the_relay(make_relay, script):
    relay = await make_relay(schema_ready=True)
    await relay.process_message(msg({"type": "reset"}, unique_id="a"))
    await relay.process_message(msg(step_data(), unique_id="a"))
    kept = {name: getattr(relay, name) for name in ("context", "_model_update_lock", "_active_processing_cond",
                                                     "_background_tasks", "_schema_ready", "_episode_step_by_unique",
                                                     "_current_episode_by_unique", "_processing_locks")}
    old_registry = relay.agent_processors
    relay._last_model_update_uri, relay._awaiting_first_step_after_model_update = "m", True
    relay._received_perceptor_names.add("alpha")
    relay._discovered_space_is_final = True
    relay._schema_sync_attempts = 4
    for _ in range(2):
        relay._reset_per_agent_state()
        assert relay.agent_processors == {} and relay.agent_processors is not old_registry
        assert all(getattr(relay, name) is value for name, value in kept.items())
        assert relay._episode_step_by_unique == relay._current_episode_by_unique == relay._processing_locks == {}
        assert (relay._last_model_update_uri, relay._awaiting_first_step_after_model_update) == (None, False)
        assert relay._received_perceptor_names == set() and relay._policy_less_logged_unique_ids == set()
        assert relay._discovered_space_is_final is False and relay._schema_sync_attempts == 0
        assert not relay._schema_ready.is_set() and relay._locked_observation_flat_shape is None
    assert list(old_registry) == ["a"] and script.ops("reset") == [("reset", "start", 1)]  # dropped, not reset


def agents_factory(*names, resolve=None, calls=None):
    """A context factory for these agent names; ``resolve`` maps a requested name to the agent it gives."""

    async def factory(agent_name):
        if calls is not None:
            calls.append(agent_name)
        name = (resolve or {}).get(agent_name, agent_name)
        if name not in names:
            return None
        context = cart_context(name, connection_urls={"b": "u3"})
        context.orchestration = Orchestration(["cart", "pole"])
        return context

    return factory


@pytest.mark.parametrize("skill_name", [None, "", "cart"])
async def test_no_switch_needed_records_the_uris_and_keeps_everything(make_relay, relay_logs, skill_name):
    context = cart_context("cart")
    relay = await make_relay(context=context, schema_ready=True, context_factory=agents_factory("pole"))
    await relay.get_or_create_agent_processor("a")
    data = {"type": "skill_training_started", "checkpoint_uris": {"cart": "c-uri", "ghost": "g"}}
    if skill_name is not None:
        data["skill_name"] = skill_name
    message = msg(data, correlation_id="b-1")
    assert await relay.process_message(message) == {
        "type": "skill_training_started_response", "status": "success", "skill_name": "cart",
        "message_id": message.message_id, "correlation_id": "b-1"}
    assert context.orchestration.get_node_by_name("cart").checkpoint_uri == "c-uri"
    assert relay.context is context and list(relay.agent_processors) == ["a"] and relay._schema_ready.is_set()
    assert ("INFO", "[PolicyRelay] skill_training_started for 'cart' (already active); checkpoint_uris applied for: "
                    "cart") in relay_logs()


@pytest.mark.parametrize("uris", [None, {}, []])
async def test_no_uris_are_logged_as_none(make_relay, relay_logs, uris):
    relay = await make_relay()
    await relay.process_message(msg({"type": "skill_training_started", "checkpoint_uris": uris}))
    assert ("INFO", "[PolicyRelay] skill_training_started for 'cart' (already active); checkpoint_uris applied for: "
                    "none") in relay_logs()


@pytest.mark.parametrize("agent, text", [
    ("cart", "Cannot switch active agent from 'cart' to 'pole': no context_factory configured"),
    (None, "Cannot switch active agent from 'None' to 'pole': no context_factory configured"),
])
async def test_without_a_factory_the_relay_keeps_its_agent(make_relay, relay_logs, agent, text):
    context = cart_context("cart")
    if agent is None:
        context.agent = None
    relay = await make_relay(context=context, initialized=False)
    relay._is_initialized = True
    message = msg({"type": "skill_training_started", "skill_name": "pole", "checkpoint_uris": {"cart": "u"}})
    assert await relay.process_message(message) == {"type": "error", "error": text, "message_id": message.message_id}
    assert relay.context is context and relay._is_updating_model is False
    assert context.orchestration.get_node_by_name("cart").checkpoint_uri is None
    assert ("ERROR", f"[PolicyRelay] skill_training_started names 'pole' but this processor serves '{agent}' and has "
                     "no context_factory to switch with -- every step of the new run will be computed by the wrong "
                     "agent.") in relay_logs()


@pytest.mark.parametrize("factory, data, text", [
    (agents_factory("cart", resolve={"pole": "cart"}), {"skill_name": "pole"},
     "context_factory resolved 'cart' for requested agent 'pole'"),
    (agents_factory("cart"), {"skill_name": "pole"}, "context_factory returned no agent context for 'pole'"),
    (agents_factory("pole"), {"skill_name": "pole", "checkpoint_uris": ["cart"]},
     "PolicyRelay._activate_agent() argument 'checkpoint_uris' must be dict, not list"),
    (agents_factory("pole"), {"skill_name": 7}, "PolicyRelay._activate_agent() argument 'agent_name' must be str, "
                                                "not int"),
])
async def test_a_failed_switch_keeps_the_old_agent_and_lowers_the_barrier(make_relay, script, relay_logs, factory,
                                                                        data, text):
    context = cart_context("cart")
    relay = await make_relay(context=context, schema_ready=True, context_factory=factory)
    await relay.get_or_create_agent_processor("a")
    message = msg({"type": "skill_training_started", **data})
    assert await relay.process_message(message) == {"type": "error", "error": text, "message_id": message.message_id}
    assert relay.context is context and list(relay.agent_processors) == ["a"] and relay._schema_ready.is_set()
    assert relay._is_updating_model is False and not relay._model_update_lock.locked()
    record = next(r for r in relay_logs.caplog.records if "Failed to switch active agent" in r.getMessage())
    assert record.getMessage() == f"[PolicyRelay] Failed to switch active agent to '{data['skill_name']}': {text}"
    assert record.levelname == "ERROR" and record.exc_info is not None
    assert (await relay.process_message(msg(step_data(), unique_id="a")))["type"] == "step"


async def test_a_switch_waits_for_steps_in_flight_and_starts_the_new_run_clean(make_relay, script, relay_logs,
                                                                             tmp_path):
    calls = []
    old = cart_context("cart", connection_urls={"a": "u1", "b": "u2"})
    relay = await make_relay(context=old, schema_ready=True, context_factory=agents_factory("pole", calls=calls))
    (tmp_path / "model.json").write_text("{}")
    await relay.process_message(msg({"type": "update_model", "model_uri": str(tmp_path / "model.json")}))
    gate = script.close("compute_step")
    in_flight = asyncio.create_task(relay.process_message(msg(step_data(), unique_id="a")))
    await wait_until(lambda: script.ops("compute_step"))
    switching = asyncio.create_task(relay.process_message(
        msg({"type": "skill_training_started", "skill_name": "pole", "checkpoint_uris": {"cart": "ck"}})))
    await wait_until(lambda: relay._is_updating_model)
    assert calls == []  # the factory runs only once no step is in flight
    gate.set()
    assert (await in_flight)["type"] == "step"
    reply = await switching
    assert reply["type"] == "skill_training_started_response" and reply["skill_name"] == "pole"
    assert calls == ["pole"] and relay.context.agent.get_name() == "pole"
    assert list(relay.context.connection_urls.items()) == [("b", "u3"), ("a", "u1")]
    assert relay.context.orchestration.get_node_by_name("cart").checkpoint_uri == "ck"
    assert relay.agent_processors == {} and relay._last_model_update_uri is None
    assert ("INFO", "[PolicyRelay] Switched active agent 'cart' -> 'pole' (checkpoint_uris applied for: cart). "
                    "Awaiting the new run's schema and model.") in relay_logs()
    message = msg(step_data(), unique_id="a")
    assert (await relay.process_message(message))["error"] == \
        "Step received before training observation schema was ready"
    await relay.process_message(msg({"type": "reset"}, unique_id="a"))
    assert len(script.ops("update_model")) == 1  # the new agent's component loads no old model
    await relay.process_message(msg({"type": "set_sensors", "sensors": [{"name": k} for k in CARTPOLE_KEYS]}))
    assert relay._schema_ready.is_set() and relay._schema_sync_attempts == 1


async def test_a_cancelled_switch_lowers_the_barrier_while_draining(make_relay, script):
    calls = []
    relay = await make_relay(schema_ready=True, context_factory=agents_factory("pole", calls=calls))
    gate = script.close("compute_step")
    in_flight = asyncio.create_task(relay.process_message(msg(step_data(), unique_id="a")))
    await wait_until(lambda: script.ops("compute_step"))
    switching = asyncio.create_task(relay.process_message(msg({"type": "skill_training_started",
                                                               "skill_name": "pole"})))
    await wait_until(lambda: relay._is_updating_model)
    switching.cancel()
    with pytest.raises(asyncio.CancelledError):
        await switching
    assert relay._is_updating_model is False and calls == []
    gate.set()
    await in_flight
    assert relay.context.agent.get_name() == "cart"


async def test_a_new_context_without_connection_urls_fails_the_switch(make_relay):
    async def factory(agent_name):
        context = cart_context(agent_name)
        del context.connection_urls
        return context

    relay = await make_relay(context=cart_context("cart", connection_urls={}), context_factory=factory)
    reply = await relay.process_message(msg({"type": "skill_training_started", "skill_name": "pole"}))
    assert reply["type"] == "error" and "connection_urls" in reply["error"]
    assert relay.context.agent.get_name() == "cart"


async def test_a_pending_information_request_follows_the_new_agent(make_relay):
    relay = await make_relay(context=cart_context(sensors=[]), context_factory=agents_factory("pole"))
    published = []

    async def publish(data, correlation_id=None, unique_id=None):
        published.append(data)

    relay.publish_message = publish
    await relay.process_message(msg({"type": "training_observation_space_info", "request_id": "q"}))
    await relay.process_message(msg({"type": "skill_training_started", "skill_name": "pole"}))
    assert published == [] and len(relay._background_tasks) == 1
    await relay.process_message(msg({"type": "set_sensors", "sensors": [{"name": k} for k in CARTPOLE_KEYS]}))
    await wait_until(lambda: published, "the answer")
    assert published[0]["request_id"] == "q"
    assert published[0]["result"]["action_space"] == ks.Discrete(2).to_json()
