"""The component registry with its auto-load, the lifecycle operations and the getters."""

import asyncio

import pytest

from policyrelay_support import cart_context


@pytest.mark.parametrize("uri, loaded", [
    ("http://models.example/policy.json", True),
    ("https://models.example/policy.json", True),
    ("{tmp}/policy.json", True),
    ("{tmp}/missing.json", False),
    ("HTTP://models.example/policy.json", False),
    ("s3://bucket/policy.json", False),
])
async def test_a_new_component_loads_the_last_model_when_it_can_be_reached(make_relay, script, relay_logs,
                                                                         tmp_path, uri, loaded):
    (tmp_path / "policy.json").write_text("{}")
    uri = uri.format(tmp=tmp_path)
    relay = await make_relay()
    relay._last_model_update_uri = uri
    component = await relay.get_or_create_agent_processor("a")
    assert (component.policy == uri) is loaded
    assert script.ops("update_model") == ([("update_model", "start", 1, uri)] if loaded else [])
    expected = ("[PolicyRelay] ✓ Model loaded for a" if loaded
                else f"[PolicyRelay] Skipping auto-load; checkpoint not available yet: {uri}")
    assert ("DEBUG", expected) in relay_logs()


@pytest.mark.parametrize("uri", [None, ""])
async def test_without_a_model_nothing_is_loaded(make_relay, script, relay_logs, uri):
    relay = await make_relay()
    relay._last_model_update_uri = uri
    await relay.get_or_create_agent_processor("a")
    assert script.ops("update_model") == []
    assert ("DEBUG", "[PolicyRelay] No checkpoint URI available, component will wait for model") in relay_logs()


async def test_a_failing_auto_load_keeps_the_component(make_relay, script, relay_logs):
    relay = await make_relay()
    relay._last_model_update_uri = "https://models.example/p"
    script.failures["update_model"] = RuntimeError("404")
    component = await relay.get_or_create_agent_processor("a")
    assert relay.agent_processors == {"a": component} and component.policy is None
    assert ("WARNING", "[PolicyRelay] Failed to auto-load model: 404") in relay_logs()


async def test_a_component_is_created_once_with_the_shared_bundle(make_relay, script, relay_logs):
    relay = await make_relay()
    first = await relay.get_or_create_agent_processor("a")
    relay._shared_observation_schema_bundle = {"bundle": 1}
    assert await relay._get_or_create_agent_processor("a") is first
    second = await relay.get_or_create_agent_processor("b")
    assert (first.bundle, second.bundle) == (None, {"bundle": 1})
    assert len(script.ops("init")) == 2
    assert ("DEBUG", "[PolicyRelay] Reusing existing agent processor for unique ID: a") in relay_logs()
    assert ("DEBUG", "[PolicyRelay] ✓ Created new agent processor for unique ID: b, total count: 2") in relay_logs()


async def test_a_class_without_the_bundle_keyword_is_built_with_the_context_alone(make_relay, relay_logs):
    built = []

    class Plain:
        def __init__(self, context):
            built.append(context)

        async def init(self):
            pass

    relay = await make_relay(Plain)
    await relay.get_or_create_agent_processor("a")
    assert built == [relay.context] and not relay_logs("WARNING") and not relay_logs("ERROR")


@pytest.mark.parametrize("failure", ["init", "construct"])
async def test_a_component_that_fails_to_start_is_not_registered(make_relay, script, failure):
    relay = await make_relay()
    if failure == "init":
        script.failures["init"] = RuntimeError("broken")
    else:
        script.construct_error = ValueError("broken")
    with pytest.raises((RuntimeError, ValueError), match="broken"):
        await relay.get_or_create_agent_processor("a")
    assert relay.agent_processors == {}
    script.failures.clear()
    script.construct_error = None
    assert relay.get_agent_processor_for_unique_id("a") is None
    await relay.get_or_create_agent_processor("a")
    assert list(relay.agent_processors) == ["a"]


async def test_getters_answer_from_the_first_component_else_from_the_context(make_relay):
    context = cart_context()
    relay = await make_relay(context=context)
    assert (relay.get_name(), relay.get_agent_name()) == ("cart", "cart")
    assert relay.get_action_space() == context.agent.get_action_space() and relay.get_agent() is context.agent
    assert (relay.get_agent_sensor_space(), relay.get_vantorium_sensor_space(), relay.get_teacher()) == (None,) * 3
    for uid in ("z", "a"):
        await relay.get_or_create_agent_processor(uid)
    assert [relay.get_name(), relay.get_agent_name(), relay.get_action_space(), relay.get_agent(),
            relay.get_agent_sensor_space(), relay.get_vantorium_sensor_space(), relay.get_teacher()] == [
        "name-1", "agent-1", "action-space-1", "agent-object-1", "sensor-space-1", "vantorium-space-1", "teacher-1"]
    copy = relay.get_all_agent_processors()
    copy.pop("z")
    assert list(relay.agent_processors) == ["z", "a"] and list(copy) == ["a"]


async def test_done_tests_stop_at_the_first_done_component(make_relay, script):
    relay = await make_relay()
    assert relay.is_done() is False and await relay.is_compute_done() is False
    for uid in ("a", "b", "c"):
        await relay.get_or_create_agent_processor(uid)
    relay.agent_processors["b"].done = True
    assert relay.is_done() is True and await relay.is_compute_done() is True
    assert [e[2] for e in script.ops("is_done", "call")] == [1, 2, 1, 2]


async def test_reset_resets_every_component_and_forgets_the_episodes(make_relay, script):
    relay = await make_relay()
    for uid in ("a", "b"):
        await relay.get_or_create_agent_processor(uid)
    relay._episode_step_by_unique.update(a=3, b=1)
    relay._current_episode_by_unique.update(a="e1", b="e2")
    gate = script.close("reset")
    resetting = asyncio.create_task(relay.reset())
    await asyncio.sleep(0)
    late = asyncio.create_task(relay.get_or_create_agent_processor("c"))  # registered while reset() waits
    await late
    gate.set()
    assert await resetting is None
    assert [e[2] for e in script.ops("reset")] == [1, 2]
    assert relay._episode_step_by_unique == {} and relay._current_episode_by_unique == {}
    assert list(relay.agent_processors) == ["a", "b", "c"]


async def test_a_failing_component_reset_stops_the_reset(make_relay, script):
    relay = await make_relay()
    for uid in ("a", "b"):
        await relay.get_or_create_agent_processor(uid)
    relay._episode_step_by_unique["a"] = 3
    script.failures[("reset", 1)] = RuntimeError("stuck")
    with pytest.raises(RuntimeError, match="stuck"):
        await relay.reset()
    assert [e[2] for e in script.ops("reset")] == [1] and relay._episode_step_by_unique == {"a": 3}


async def test_init_marks_the_relay_initialized(make_relay, relay_logs):
    relay = await make_relay(initialized=False)
    assert await relay.init() is None and relay._is_initialized is True
    assert ("DEBUG", "PolicyRelay initialized for agent: cart") in relay_logs()
