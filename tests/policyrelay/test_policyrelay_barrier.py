"""The model-update barrier and the model fan-out, with concurrent direct process_message calls."""

import asyncio

import pytest

from policyrelay_support import msg, step_data
from shared_support import wait_until


def update(uri="m"):
    return msg({"type": "update_model", "model_uri": uri})


def position(script, entry):
    return script.trace.index(entry)


async def test_an_update_waits_for_admitted_steps_and_new_steps_wait_for_the_update(make_relay, script,
                                                                                   relay_logs):
    relay = await make_relay(schema_ready=True)
    step_gate = script.close("compute_step")
    steps = [asyncio.create_task(relay.process_message(msg(step_data(), unique_id=u))) for u in ("a", "b")]
    await wait_until(lambda: len(script.ops("compute_step")) == 2, "both steps in flight")
    assert relay._active_processing_count == 2

    update_gate = script.close("update_model")
    updating = asyncio.create_task(relay.process_message(update("m")))
    await wait_until(lambda: relay._is_updating_model, "the barrier up")
    late = msg(step_data(), unique_id="c")
    late_task = asyncio.create_task(relay.process_message(late))
    await wait_until(lambda: any("Model update in progress" in m for _, m in relay_logs("WARNING")),
                     "late step waiting")
    assert script.ops("update_model") == []  # nothing is swapped under a step in flight

    step_gate.set()
    await wait_until(lambda: script.ops("update_model"), "the fan-out")
    assert relay._active_processing_count == 0 and len(script.ops("compute_step")) == 2  # the late step waits

    update_gate.set()
    assert (await updating)["type"] == "update_model_response"
    assert all(r["type"] == "step" for r in await asyncio.gather(*steps))
    assert (await late_task)["type"] == "step"
    first_update = position(script, script.ops("update_model")[0])
    assert all(position(script, e) < first_update for e in script.ops("compute_step", "end")[:2])
    assert position(script, script.ops("compute_step")[2]) > position(script, script.ops("update_model", "end")[-1])
    assert (f"[PolicyRelay] Model update in progress, waiting before handling message id={late.message_id} "
            "type=step unique_id=c") in [m for _, m in relay_logs("WARNING")]
    assert relay._is_updating_model is False and relay._active_processing_count == 0


async def test_a_message_queued_on_its_unique_id_is_refused_once_and_retries_after_the_update(make_relay, script,
                                                                                            relay_logs):
    relay = await make_relay(schema_ready=True)
    step_gate = script.close("compute_step")
    first = asyncio.create_task(relay.process_message(msg(step_data(), unique_id="a")))
    await wait_until(lambda: script.ops("compute_step"))
    queued = msg(step_data(), unique_id="a")
    second = asyncio.create_task(relay.process_message(queued))  # passes the flag, waits for a's lock
    await wait_until(lambda: relay._processing_locks["a"]._waiters, "second step queued on the lock")
    update_gate = script.close("update_model")
    updating = asyncio.create_task(relay.process_message(update()))
    await wait_until(lambda: relay._is_updating_model)
    step_gate.set()
    await first
    await wait_until(lambda: any("Update barrier active" in m for _, m in relay_logs("WARNING")), "refused once")
    assert len(script.ops("compute_step")) == 1
    update_gate.set()
    await updating
    assert (await second)["type"] == "step"
    assert ("WARNING", f"[PolicyRelay] Update barrier active, waiting before handling message id={queued.message_id} "
                       "type=step unique_id=a") in relay_logs()


async def test_a_barrier_that_never_clears_rejects_the_message(make_relay, script, relay_logs):
    relay = await make_relay(schema_ready=True)
    waits = []

    async def no_wait(timeout_s=120.0):
        waits.append(timeout_s)

    relay._wait_for_model_update = no_wait
    relay._is_updating_model = True
    message = msg({"type": "reset"}, unique_id="a")
    assert await relay.process_message(message) == {
        "type": "error", "error": "Model update barrier did not clear", "message_id": message.message_id}
    assert waits == [120.0, 120.0]
    assert relay._active_processing_count == 0 and not relay._processing_locks["a"].locked()
    assert script.created == []
    assert ("ERROR", "[PolicyRelay] Update barrier still active after waiting; rejecting message "
                     f"id={message.message_id} type=reset unique_id=a") in relay_logs()


@pytest.mark.parametrize("failing, text", [
    ({("update_model", 2): RuntimeError("timeout")}, "Failed to update 1 component(s): b: timeout"),
    ({("update_model", 2): RuntimeError("x"), ("update_model", 3): ValueError("y")},
     "Failed to update 2 component(s): b: x; c: y"),
    ({("update_model", 3): RuntimeError()}, "Failed to update 1 component(s): c: "),
    ({"missing": None}, "Failed to update 1 component(s): d: No update_model method"),
])
async def test_the_fan_out_reaches_every_component_and_names_each_failure(make_relay, script, relay_logs, capsys,
                                                                        failing, text):
    relay = await make_relay()
    for uid in ("a", "b", "c"):
        await relay.get_or_create_agent_processor(uid)
    if "missing" in failing:
        relay.agent_processors["d"] = object()
    script.failures.update({k: v for k, v in failing.items() if k != "missing"})
    relay._last_model_update_uri = "old"
    message = update("new")
    assert await relay.process_message(message) == {"type": "error", "error": text, "message_id": message.message_id}
    assert [entry[2] for entry in script.ops("update_model")] == [1, 2, 3]  # a failure never stops the walk
    assert relay._last_model_update_uri == "old" and relay._awaiting_first_step_after_model_update is False
    assert relay._is_updating_model is False
    assert ("ERROR", f"Error in update_model request: {text}") in relay_logs()
    assert text in capsys.readouterr().err


async def test_many_failures_are_named_a_few_at_a_time_after_their_count(make_relay, script):
    relay = await make_relay()
    for n in range(9):
        await relay.get_or_create_agent_processor(f"sim-{n}")
    script.failures["update_model"] = RuntimeError("gone")
    reply = await relay.process_message(update("new"))
    assert reply["error"] == ("Failed to update 9 component(s): sim-0: gone; sim-1: gone; sim-2: gone; sim-3: gone; "
                              "sim-4: gone; sim-5: gone; ...")


@pytest.mark.parametrize("data, text", [
    ({"type": "update_model"}, "model_uri is required for update_model request"),
    ({"type": "update_model", "model_uri": None}, "model_uri is required for update_model request"),
    ({"type": "update_model", "model_uri": 5},
     "PolicyRelay._update_all_agent_processors_model() argument 'model_uri' must be str, not int"),
])
async def test_a_bad_model_uri_touches_no_component(make_relay, script, relay_logs, data, text):
    relay = await make_relay()
    await relay.get_or_create_agent_processor("a")
    message = msg(data)
    assert await relay.process_message(message) == {"type": "error", "error": text, "message_id": message.message_id}
    assert script.ops("update_model") == [] and relay._last_model_update_uri is None
    assert relay._is_updating_model is False
    cleared = ("DEBUG", "[PolicyRelay] Cleared model update in-progress flag") in relay_logs()
    assert cleared == isinstance(data.get("model_uri"), int)


@pytest.mark.parametrize("registry, updated", [([], []), (["__schema_probe__"], []), (["a", "__schema_probe__"], [1])])
async def test_a_successful_update_is_remembered_and_skips_the_probe(make_relay, script, relay_logs, registry,
                                                                   updated):
    relay = await make_relay()
    for uid in registry:
        await relay.get_or_create_agent_processor(uid)
    message = msg({"type": "update_model", "model_uri": ""}, correlation_id="c1")
    reply = await relay.process_message(message)
    assert reply == {"type": "update_model_response", "status": "success", "model_uri": "",
                     "message_id": message.message_id, "correlation_id": "c1"}
    assert list(reply) == ["type", "status", "model_uri", "message_id", "correlation_id"]
    assert [e[2] for e in script.ops("update_model")] == updated
    assert relay._last_model_update_uri == "" and relay._awaiting_first_step_after_model_update is True
    assert ("INFO", f"[PolicyRelay] Applied new model weights to {len(registry)} agent processor(s).") in relay_logs()
    assert ("INFO", "[PolicyRelay] Received new model weights update: model_uri=") in relay_logs()


async def test_a_cancelled_update_lowers_the_barrier_even_while_draining(make_relay, script):
    relay = await make_relay(schema_ready=True)
    step_gate = script.close("compute_step")
    in_flight = asyncio.create_task(relay.process_message(msg(step_data(), unique_id="a")))
    await wait_until(lambda: script.ops("compute_step"))
    updating = asyncio.create_task(relay.process_message(update()))
    await wait_until(lambda: relay._is_updating_model)
    updating.cancel()
    with pytest.raises(asyncio.CancelledError):
        await updating
    assert relay._is_updating_model is False and not relay._active_processing_cond.locked()
    del script.gates["compute_step"]
    assert (await relay.process_message(msg(step_data(), unique_id="b")))["type"] == "step"
    step_gate.set()
    await in_flight
    assert relay._active_processing_count == 0


async def test_a_cancelled_update_after_the_drain_releases_lock_and_barrier(make_relay, script):
    relay = await make_relay()
    await relay.get_or_create_agent_processor("a")
    script.close("update_model")
    updating = asyncio.create_task(relay.process_message(update()))
    await wait_until(lambda: script.ops("update_model"))
    updating.cancel()
    with pytest.raises(asyncio.CancelledError):
        await updating
    assert relay._is_updating_model is False and not relay._model_update_lock.locked()


async def test_admission_and_exit_keep_the_count(make_relay):
    relay = await make_relay()
    assert await relay._try_begin_processing() is True and relay._active_processing_count == 1
    relay._is_updating_model = True
    assert await relay._try_begin_processing() is False and relay._active_processing_count == 1
    await relay._end_processing()
    await relay._end_processing()
    assert relay._active_processing_count == 0


async def test_the_bounded_wait(make_relay):
    relay = await make_relay()
    relay._is_updating_model = True
    assert await relay._wait_for_model_update(0) is None
    assert await relay._wait_for_model_update(-1.0) is None
    assert await relay._wait_for_model_update(0.01) is None and relay._is_updating_model
    waiter = asyncio.create_task(relay._wait_for_model_update())
    async with relay._active_processing_cond:  # a wake-up with the flag still up sends it back to wait
        relay._active_processing_cond.notify_all()
    await asyncio.sleep(0)
    assert not waiter.done()
    async with relay._active_processing_cond:
        relay._is_updating_model = False
        relay._active_processing_cond.notify_all()
    await waiter
    assert not relay._active_processing_cond.locked()
