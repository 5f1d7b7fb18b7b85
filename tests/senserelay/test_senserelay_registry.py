"""The component registry and its relay-wide creation lock, on one event loop and across threads."""

import asyncio
import threading

import pytest

from senserelay_support import cartpole_obs, msg
from shared_support import wait_until

KWARGS = ["perceptor_impls", "sensors", "unique_id", "connection_urls", "scale_via_cluster"]


async def test_one_component_per_key_built_with_the_relay_s_own_objects(make_relay, script, relay_logs):
    relay = await make_relay(perceptor_impls=["p"], sensors=[{"name": "s"}], connection_urls={"u": 1},
                             scale_via_cluster=1)
    first = await relay._get_or_create_perceptor_component("k")
    assert await relay.get_or_create_perceptor_component("k") is first
    assert await relay._get_or_create_perceptor_component("k") is first
    assert relay.perceptor_components == {"k": first}
    assert list(first.kwargs) == KWARGS and first.kwargs["unique_id"] == "k"
    for name in ("perceptor_impls", "sensors", "connection_urls"):
        assert first.kwargs[name] is getattr(relay, name), name
    assert first.kwargs["scale_via_cluster"] is True
    assert [e[:2] for e in script.trace] == [("construct", "call"), ("init", "start"), ("init", "end")]
    assert relay_logs() == [("DEBUG", "Created perceptor component for unique_id=k")]
    record = [r for r in relay_logs.caplog.records if r.getMessage().startswith("Created")][0]
    assert (record.msg, record.args) == ("Created perceptor component for unique_id=%s", ("k",))


async def test_the_registry_serves_direct_callers_before_init(make_relay):
    relay = await make_relay(initialized=False)
    component = await relay.get_or_create_perceptor_component("eval")
    assert relay.get_perceptor_component_for_unique_id("eval") is component


@pytest.mark.parametrize("operation", ["_get_or_create_perceptor_component", "get_or_create_perceptor_component"])
@pytest.mark.parametrize("key", [None, 5, b"k"])
async def test_a_key_that_is_not_text_is_refused_at_the_call(make_relay, script, operation, key):
    relay = await make_relay()
    with pytest.raises(TypeError):
        getattr(relay, operation)(key)  # no awaitable is made
    assert script.created == []


async def test_the_public_accessor_goes_through_the_relay_s_own_lookup(make_relay):
    relay = await make_relay()

    async def patched(unique_id):
        return ("patched", unique_id)

    relay._get_or_create_perceptor_component = patched
    assert await relay.get_or_create_perceptor_component("k") == ("patched", "k")


@pytest.mark.parametrize("failure", ["init", "construct"])
async def test_a_failed_creation_registers_nothing_frees_the_lock_and_is_tried_afresh(make_relay, script, failure):
    relay = await make_relay()
    if failure == "init":
        script.failures["init"] = RuntimeError("broken")
    else:
        script.construct_error = RuntimeError("broken")
    with pytest.raises(RuntimeError, match="broken"):
        await relay.get_or_create_perceptor_component("k")
    assert relay.perceptor_components == {} and not relay._perceptor_component_lock.locked()
    assert script.ops("cleanup_podbrokers") == []
    script.failures.clear()
    script.construct_error = None
    component = await relay.get_or_create_perceptor_component("k")
    assert relay.perceptor_components == {"k": component}
    assert len(script.ops("construct", "call")) == 2


async def test_concurrent_first_requests_of_one_key_wait_as_coroutines_and_share_one_component(make_relay, script):
    relay = await make_relay()
    gate = script.gates["init"] = asyncio.Event()
    tasks = [asyncio.create_task(relay.get_or_create_perceptor_component("k")) for _ in range(5)]
    await wait_until(lambda: script.ops("init"), "the first creation")
    for _ in range(20):  # the loop keeps running while the creation is held in init
        await asyncio.sleep(0)
    assert relay._perceptor_component_lock.locked()  # held across the awaited init
    assert relay.perceptor_components == {} and not any(task.done() for task in tasks)
    gate.set()
    results = await asyncio.gather(*tasks)
    assert all(result is results[0] for result in results)
    assert len(script.created) == 1 and not relay._perceptor_component_lock.locked()


async def test_concurrent_first_messages_of_one_session_create_one_component(make_relay, script):
    relay = await make_relay()
    gate = script.gates["init"] = asyncio.Event()
    messages = [msg({"obs": cartpole_obs()}, unique_id="sim-0") for _ in range(3)]
    tasks = [asyncio.create_task(relay.process_message(m)) for m in messages]
    await wait_until(lambda: script.ops("init"), "the first creation")
    await asyncio.sleep(0.01)
    gate.set()
    replies = await asyncio.gather(*tasks)
    assert [r["type"] for r in replies] == ["perceive_response"] * 3
    assert [r["message_id"] for r in replies] == [m.message_id for m in messages]
    assert len(script.created) == 1 and list(relay.perceptor_components) == ["sim-0"]


async def test_creations_are_serialized_relay_wide_without_stalling_the_loop(make_relay, script):
    relay = await make_relay()
    gate = script.gates[("init", "a")] = asyncio.Event()
    first = asyncio.create_task(relay.get_or_create_perceptor_component("a"))
    await wait_until(lambda: script.ops("init"), "the creation of a")
    second = asyncio.create_task(relay.get_or_create_perceptor_component("b"))
    ticker = 0
    for _ in range(20):
        await asyncio.sleep(0)
        ticker += 1
    assert ticker == 20 and not second.done()
    assert script.by_key("b") == []  # b waits for a's creation to end
    gate.set()
    await asyncio.gather(first, second)
    assert [e[:3] for e in script.trace] == [
        ("construct", "call", "a"), ("init", "start", "a"), ("init", "end", "a"),
        ("construct", "call", "b"), ("init", "start", "b"), ("init", "end", "b")]


async def test_a_registered_key_is_served_while_another_creation_holds_the_lock(make_relay, script):
    relay = await make_relay()
    ready = await relay.get_or_create_perceptor_component("ready")
    gate = script.gates["init"] = asyncio.Event()
    held = asyncio.create_task(relay.get_or_create_perceptor_component("slow"))
    await wait_until(lambda: relay._perceptor_component_lock.locked(), "the lock")
    assert await relay.get_or_create_perceptor_component("ready") is ready
    gate.set()
    await held


async def test_a_cancelled_waiter_leaves_the_lock_working(make_relay, script):
    relay = await make_relay()
    gate = script.gates["init"] = asyncio.Event()
    holder = asyncio.create_task(relay.get_or_create_perceptor_component("a"))
    await wait_until(lambda: script.ops("init"), "the creation")
    waiters = [asyncio.create_task(relay.get_or_create_perceptor_component(key)) for key in ("a", "b", "c")]
    await asyncio.sleep(0.01)
    waiters[1].cancel()
    with pytest.raises(asyncio.CancelledError):
        await waiters[1]
    gate.set()
    component = await holder
    assert await waiters[0] is component
    await waiters[2]
    assert sorted(relay.perceptor_components) == ["a", "c"] and not relay._perceptor_component_lock.locked()
    await relay.get_or_create_perceptor_component("b")
    assert sorted(relay.perceptor_components) == ["a", "b", "c"]


async def test_a_creation_cancelled_in_init_stores_nothing_and_hands_the_lock_on(make_relay, script):
    relay = await make_relay()
    gate = script.gates["init"] = asyncio.Event()
    holder = asyncio.create_task(relay.get_or_create_perceptor_component("a"))
    await wait_until(lambda: script.ops("init"), "the creation")
    waiter = asyncio.create_task(relay.get_or_create_perceptor_component("a"))
    await asyncio.sleep(0.01)
    holder.cancel()
    with pytest.raises(asyncio.CancelledError):
        await holder
    assert relay.perceptor_components == {}
    gate.set()
    component = await waiter  # the waiter made the component afresh
    assert relay.perceptor_components == {"a": component} and len(script.created) == 2


def _run_in_thread(coroutine_function, *args):
    """Runs ``coroutine_function(*args)`` on a new event loop of a new thread; returns (thread, outcome)."""
    outcome = {}

    def body():
        try:
            outcome["result"] = asyncio.run(coroutine_function(*args))
        except BaseException as exc:  # handed to the test
            outcome["error"] = exc

    thread = threading.Thread(target=body, daemon=True)
    thread.start()
    return thread, outcome


async def test_a_thread_waits_for_a_creation_held_on_the_loop_and_finds_its_component(make_relay, script):
    relay = await make_relay()
    gate = script.gates["init"] = threading.Event()  # init waits on a worker thread: the loop stays free
    on_loop = asyncio.create_task(relay.get_or_create_perceptor_component("k"))
    await wait_until(lambda: script.ops("init"), "the creation")
    thread, outcome = _run_in_thread(relay.get_or_create_perceptor_component, "k")
    blocked, grabbed = _run_in_thread(_acquire_blocking, relay._perceptor_component_lock)
    await asyncio.sleep(0.05)  # a chance for both threads to reach the lock (no timing is asserted)
    assert thread.is_alive() and blocked.is_alive()
    gate.set()
    component = await on_loop
    await asyncio.to_thread(thread.join, 10)
    await asyncio.to_thread(blocked.join, 10)
    assert outcome == {"result": component} and grabbed == {"result": True}
    assert len(script.created) == 1 and not relay._perceptor_component_lock.locked()


async def _acquire_blocking(lock):
    # A plain thread's blocking acquire; released at once.
    acquired = lock.acquire()
    lock.release()
    return acquired


async def test_the_loop_waits_as_a_coroutine_for_a_creation_held_on_a_thread(make_relay, script):
    relay = await make_relay()
    gate = script.gates[("init", "t")] = threading.Event()
    thread, outcome = _run_in_thread(relay.get_or_create_perceptor_component, "t")
    await wait_until(lambda: relay._perceptor_component_lock.locked(), "the thread's creation")
    on_loop = asyncio.create_task(relay.get_or_create_perceptor_component("m"))
    ticks = 0
    for _ in range(20):
        await asyncio.sleep(0)
        ticks += 1
    assert ticks == 20 and not on_loop.done() and script.by_key("m") == []
    gate.set()
    component = await on_loop
    await asyncio.to_thread(thread.join, 10)
    assert outcome["result"] is relay.perceptor_components["t"] and component is relay.perceptor_components["m"]


async def test_many_callers_on_several_loops_get_one_component_per_key(make_relay, script):
    relay = await make_relay()
    keys = [f"k{i}" for i in range(5)]

    async def burst():
        return await asyncio.gather(*(relay.get_or_create_perceptor_component(k) for k in keys * 4))

    threads = [_run_in_thread(burst) for _ in range(3)]
    on_loop = await burst()
    for thread, _ in threads:
        await asyncio.to_thread(thread.join, 30)
    results = [on_loop] + [outcome["result"] for _, outcome in threads]
    assert sorted(relay.perceptor_components) == keys
    for result in results:
        assert [c.unique_id for c in result] == keys * 4
        assert all(c is relay.perceptor_components[c.unique_id] for c in result)
    assert sorted(c.unique_id for c in script.created) == keys
    assert not relay._perceptor_component_lock.locked()
