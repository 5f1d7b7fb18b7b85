"""Lifecycle operations and the read-only views of the registry."""

import asyncio

import pytest


async def test_an_empty_registry(make_relay, script):
    relay = await make_relay(initialized=False)
    assert relay.get_perceptor_count() == 0
    assert relay.get_perceptor_names() == [] and relay.get_unique_perceptor_names() == []
    assert relay.get_perceptor_isolation_info() == {} and relay.get_all_perceptor_components() == {}
    assert await relay.reset() is None and await relay.cleanup_all_podbrokers() is None
    assert await relay.stop_processor() is None
    assert script.trace == []


async def test_two_sessions_with_the_same_perceptors(make_relay, script):
    script.names = ["A", "B"]
    relay = await make_relay()
    for key in ("s1", "s2"):
        await relay.get_or_create_perceptor_component(key)
    assert relay.get_perceptor_names() == ["A", "B", "A", "B"]
    assert sorted(relay.get_unique_perceptor_names()) == ["A", "B"]
    assert relay.get_perceptor_count() == 4
    info = relay.get_perceptor_isolation_info()
    assert info == {"s1": {"perceptor_count": 2, "perceptor_names": ["A", "B"]},
                    "s2": {"perceptor_count": 2, "perceptor_names": ["A", "B"]}}
    assert [list(v) for v in info.values()] == [["perceptor_count", "perceptor_names"]] * 2


async def test_counts_are_added_as_numbers(make_relay, script):
    script.count = 1.5
    relay = await make_relay()
    await relay.get_or_create_perceptor_component("a")
    await relay.get_or_create_perceptor_component("b")
    assert relay.get_perceptor_count() == 3.0


async def test_the_views_are_copies_of_the_registry_with_its_own_components(make_relay):
    relay = await make_relay()
    component = await relay.get_or_create_perceptor_component("a")
    view = relay.get_all_perceptor_components()
    view["b"] = object()
    assert list(relay.perceptor_components) == ["a"] and view["a"] is component
    names = relay.get_perceptor_names()
    names.append("x")
    assert relay.get_perceptor_names() == ["feature"]


async def test_lookup_by_key_never_creates(make_relay, script):
    relay = await make_relay()
    component = await relay.get_or_create_perceptor_component("a")
    assert relay.get_perceptor_component_for_unique_id("a") is component
    assert relay.get_perceptor_component_for_unique_id("b") is None
    assert list(relay.perceptor_components) == ["a"]
    with pytest.raises(TypeError):
        relay.get_perceptor_component_for_unique_id(1)


async def test_plain_answers(make_relay):
    relay = await make_relay(initialized=False)
    assert relay.get_name() == "SenseRelay" and await relay.is_compute_done() is False
    assert relay.is_initialized() is False
    await relay.init()
    await relay.get_or_create_perceptor_component("a")
    assert await relay.is_compute_done() is False and relay.is_initialized() is True


async def test_reset_walks_the_components_in_order_and_keeps_the_episodes(make_relay, script):
    relay = await make_relay()
    for key in ("b", "a", "c"):
        await relay.get_or_create_perceptor_component(key)
    relay._current_episode_per_session["a"] = "e1"
    relay._episode_step = 3
    assert await relay.reset() is None
    assert [e[2] for e in script.ops("reset")] == ["b", "a", "c"]
    assert relay._current_episode_per_session == {"a": "e1"} and relay._episode_step == 3


@pytest.mark.parametrize("operation, op", [("reset", "reset"), ("cleanup_all_podbrokers", "cleanup_podbrokers"),
                                           ("stop_processor", "cleanup_podbrokers")])
async def test_the_first_failing_component_ends_the_walk(make_relay, script, operation, op):
    relay = await make_relay()
    for key in ("a", "b", "c"):
        await relay.get_or_create_perceptor_component(key)
    script.failures[(op, "b")] = RuntimeError("stuck")
    with pytest.raises(RuntimeError, match="stuck"):
        await getattr(relay, operation)()
    assert [e[2] for e in script.ops(op)] == ["a", "b"]
    assert list(relay.perceptor_components) == ["a", "b", "c"]


async def test_a_component_added_during_a_walk_ends_it_without_error(make_relay, script):
    relay = await make_relay()
    gate = script.gates[("reset", "a")] = asyncio.Event()
    for key in ("a", "b"):
        await relay.get_or_create_perceptor_component(key)
    walk = asyncio.create_task(relay.reset())
    await asyncio.sleep(0.01)
    await relay.get_or_create_perceptor_component("late")
    gate.set()
    await walk
    assert [e[2] for e in script.ops("reset")][:2] == ["a", "b"]


async def test_stop_processor_releases_and_keeps_the_relay_running(make_relay, script):
    relay = await make_relay()
    relay._is_running = True
    await relay.get_or_create_perceptor_component("a")
    await relay.stop_processor()
    assert [e[2] for e in script.ops("cleanup_podbrokers")] == ["a"]
    assert relay._is_running is True and list(relay.perceptor_components) == ["a"]
