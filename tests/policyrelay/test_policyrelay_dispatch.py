"""The dispatcher and the step and reset requests, driven by direct process_message calls."""

import asyncio

import pytest

from policyrelay_support import REQUIRED_KEYS, RESULT_KEYS, STEP_REPLY_KEYS, msg, step_data


def error_reply(text, message):
    return {"type": "error", "error": text, "message_id": message.message_id}


async def test_nothing_is_handled_before_init(make_relay, script, relay_logs):
    relay = await make_relay(initialized=False, schema_ready=True)
    assert await relay.process_message(msg(step_data(), unique_id="a")) is None
    assert relay.agent_processors == {} and script.created == []
    assert ("WARNING", "PolicyRelay not initialized, skipping message") in relay_logs()


@pytest.mark.parametrize("data", [{}, {"type": None}, {"result": {}}])
async def test_a_message_without_type_is_skipped(make_relay, script, relay_logs, data):
    relay = await make_relay(schema_ready=True)
    message = msg(data, unique_id="a")
    assert await relay.process_message(message) is None
    assert script.created == []
    assert ("DEBUG", f"[PolicyRelay] Skipping message without type field: {message.message_id}") in relay_logs()


async def test_a_step_before_the_schema_lock_is_refused_but_a_reset_is_handled(make_relay, script, relay_logs):
    relay = await make_relay()
    step = msg(step_data(), unique_id="a")
    assert await relay.process_message(step) == error_reply(
        "Step received before training observation schema was ready", step)
    assert script.created == [] and relay._processing_locks == {} and relay._active_processing_count == 0
    assert ("ERROR", "[PolicyRelay] Received a step for unique_id=a before the training observation schema was "
                     "ready — the pre-flight barrier was bypassed. Rejecting.") in relay_logs()
    assert await relay.process_message(msg({"type": "reset"}, unique_id="a", correlation_id="ep-1")) is None
    assert list(relay.agent_processors) == ["a"] and relay._current_episode_by_unique == {"a": "ep-1"}


async def test_the_step_reply_wraps_the_twelve_key_result(make_relay, script):
    relay = await make_relay(schema_ready=True)
    # the component's mapping has its own order, an extra key and lacks the optional ones
    script.step_result = {"extra": 1, **{k: k.upper() for k in reversed(REQUIRED_KEYS)}, "policy_action": 3}
    message = msg(step_data(sim_id="s0", episode_id="ep", connection_urls={"x": "u"}), unique_id="sim-0",
                  correlation_id="corr")
    reply = await relay.process_message(message)
    assert list(reply) == STEP_REPLY_KEYS
    assert list(reply["result"]) == RESULT_KEYS
    assert reply["result"] == {**{k: None for k in RESULT_KEYS}, **{k: k.upper() for k in REQUIRED_KEYS},
                               "policy_action": 3}
    assert reply == {**reply, "type": "step", "sim_id": "s0", "episode_id": "ep", "connection_urls": {"x": "u"},
                     "message_id": message.message_id, "correlation_id": "corr", "episode_step": 1, "done": False}
    bare = await relay.process_message(msg(step_data()))
    assert (bare["sim_id"], bare["episode_id"], bare["connection_urls"], bare["correlation_id"]) == (None,) * 4
    assert list(relay.agent_processors) == ["sim-0", "default"]


@pytest.mark.parametrize("extra, handed_on, replied", [
    ({}, None, [1, 2]),
    ({"step_number": 4}, 4, [1, 2]),
    ({"episode_step": 7, "step_number": 4}, 7, [7, 7]),
    ({"episode_step": None, "step_number": 4}, None, [None, None]),
])
async def test_step_numbers(make_relay, script, extra, handed_on, replied):
    relay = await make_relay(schema_ready=True)
    replies = [await relay.process_message(msg(step_data(**extra), unique_id="a")) for _ in range(2)]
    assert [r["episode_step"] for r in replies] == replied
    assert [kw["episode_step"] for kw in script.step_kwargs] == [handed_on, handed_on]
    assert relay._episode_step_by_unique == {"a": 2}


@pytest.mark.parametrize("sim_result, expected", [
    ({"sim_sensors": {"k": 1}},
     {"sim_sensors": {"k": 1}, "sim_reward": 0.0, "sim_terminated": False, "truncated": False, "info": {},
      "previous_action": None}),
    ({"sim_sensors": [1], "sim_reward": None, "sim_terminated": True, "truncated": None, "info": {"i": 1},
      "action": 1},
     {"sim_sensors": [1], "sim_reward": None, "sim_terminated": True, "truncated": None, "info": {"i": 1},
      "previous_action": 1}),
])
async def test_compute_step_gets_the_sim_result_with_defaults_for_absent_keys(make_relay, script, sim_result,
                                                                              expected):
    relay = await make_relay(schema_ready=True)
    await relay.process_message(msg({"type": "step", "result": sim_result}))
    assert script.step_kwargs == [{**expected, "episode_step": None}]


def tuple_of(n):
    return lambda kwargs: tuple(range(n))


@pytest.mark.parametrize("data, step_result, text, computed, counted", [
    ({"type": "step"}, None, "'result'", False, 0),
    ({"type": "step", "result": {"sim_sensors": None}}, None, "sim_sensors is required for step request", False, 0),
    ({"type": "step", "result": [1]}, None, "the step request's 'result' must be an object, not list", False, 0),
    (step_data(), tuple_of(6), "compute_step returned a tuple of 6 values; expected 7 (action, sensors_filtered, "
     "korva_obs, teacher_reward, teacher_success, teacher_terminated, truncated)", True, 0),
    (step_data(), tuple_of(8), None, True, 0),
    (step_data(), {k: 1 for k in REQUIRED_KEYS if k != "action"}, "'action'", True, 1),
    (step_data(), 5, "'int' object is not subscriptable", True, 1),
])
async def test_a_failed_step_travels_as_the_result_of_a_step_reply(make_relay, script, relay_logs, capsys, data,
                                                                  step_result, text, computed, counted):
    relay = await make_relay(schema_ready=True)
    script.step_result = step_result
    message = msg(data, unique_id="a")
    reply = await relay.process_message(message)
    assert list(reply) == STEP_REPLY_KEYS and reply["type"] == "step" and reply["done"] is False
    assert reply["result"]["type"] == "error" and reply["result"]["message_id"] == message.message_id
    if text is not None:
        assert reply["result"] == error_reply(text, message)
    assert ("ERROR", f"Error in step request: {reply['result']['error']}") in relay_logs()
    assert reply["result"]["error"] in capsys.readouterr().err  # the error with its stack trace
    assert bool(script.ops("compute_step")) == computed
    assert relay._episode_step_by_unique.get("a", 0) == counted
    assert relay._active_processing_count == 0 and not relay._processing_locks["a"].locked()


async def test_a_component_failure_in_compute_step_keeps_done_from_the_component(make_relay, script):
    relay = await make_relay(schema_ready=True)
    script.failures["compute_step"] = RuntimeError("policy exploded")
    message = msg(step_data(), unique_id="a")
    reply = await relay.process_message(message)
    assert reply["result"] == error_reply("policy exploded", message)
    assert script.ops("is_done", "call") == [("is_done", "call", 1)]


async def test_a_seven_tuple_fills_the_required_keys(make_relay, script):
    relay = await make_relay(schema_ready=True)
    script.step_result = tuple_of(7)
    reply = await relay.process_message(msg(step_data()))
    assert reply["result"] == {**{k: None for k in RESULT_KEYS}, **dict(zip(REQUIRED_KEYS, range(7)))}


@pytest.mark.parametrize("request_type", [
    "error", "action_space_info_response", "set_scenario_response", "get_scenario_response",
    # the simulator relay's other answers to control requests reach this relay the same way
    "make_response", "action_space_sample_response", "get_render_response", "close_response",
])
async def test_notices_and_simulator_responses_are_not_answered(make_relay, script, relay_logs, request_type):
    relay = await make_relay()
    assert await relay.process_message(msg({"type": request_type, "error": "boom"}, unique_id="sim-1")) is None
    assert list(relay.agent_processors) == ["sim-1"]
    expected = ("[PolicyRelay] Received error message: boom" if request_type == "error"
                else f"[PolicyRelay] Ignoring metadata response: {request_type}")
    assert ("DEBUG", expected) in relay_logs()
    assert not relay_logs("WARNING")


@pytest.mark.parametrize("request_type, text", [("", "Unknown request type: "),
                                                ("bogus", "Unknown request type: bogus"),
                                                (5, "Unknown request type: 5")])
async def test_an_unknown_type_creates_the_component_and_gets_an_error_reply(make_relay, script, relay_logs,
                                                                           request_type, text):
    relay = await make_relay()
    message = msg({"type": request_type})
    assert await relay.process_message(message) == error_reply(text, message)
    assert list(relay.agent_processors) == ["default"]
    assert ("WARNING", text) in relay_logs()


async def test_a_failing_component_creation_never_blocks_the_next_message(make_relay, script, relay_logs):
    relay = await make_relay(schema_ready=True)
    script.failures["init"] = RuntimeError("no GPU")
    message = msg(step_data(), unique_id="a")
    assert await relay.process_message(message) == error_reply("no GPU", message)
    assert ("ERROR", f"Error processing message {message.message_id}: no GPU") in relay_logs()
    assert relay.agent_processors == {} and relay._active_processing_count == 0
    del script.failures["init"]
    assert (await relay.process_message(msg(step_data(), unique_id="a")))["type"] == "step"
    assert len(script.created) == 2 and list(relay.agent_processors) == ["a"]


async def test_bad_handler_results_and_bad_messages_get_error_replies(make_relay, script):
    relay = await make_relay()

    async def wrong(request_data, message, agent_processor, unique_id):
        return ["not", "a", "reply"]

    relay._handle_reset_request = wrong
    message = msg({"type": "reset"})
    reply = await relay.process_message(message)
    assert reply == error_reply("a handler returned a list where a reply dict or None was expected", message)
    assert await relay.process_message(object()) == {
        "type": "error", "error": "'object' object has no attribute 'message_id'", "message_id": None}


async def test_connection_urls_of_episode_messages_are_merged_into_the_context(make_relay):
    relay = await make_relay()
    relay.context.connection_urls.update({"a": "1", "b": "2"})
    await relay.process_message(msg({"type": "reset", "connection_urls": {"b": "3", "c": "4"}}))
    await relay.process_message(msg({"type": "reset", "connection_urls": {}}))
    assert relay.context.connection_urls == {"a": "1", "b": "3", "c": "4"}


@pytest.mark.parametrize("request_type", ["reset", "step"])
@pytest.mark.parametrize("urls", [["ab", "cd"], [["k", "v"], "bad"], "ab", 5, True])
async def test_connection_urls_that_are_not_an_object_are_refused_and_change_nothing(make_relay, script, relay_logs,
                                                                                     request_type, urls):
    relay = await make_relay(schema_ready=True)
    relay.context.connection_urls.update({"a": "1"})
    data = step_data() if request_type == "step" else {"type": "reset"}
    message = msg({**data, "connection_urls": urls}, unique_id="sim-0")
    reply = await relay.process_message(message)
    text = f"connection_urls must be an object mapping names to URLs, not {type(urls).__name__}"
    assert reply == error_reply(text, message)
    assert ("ERROR", f"Error processing message {message.message_id}: {text}") in relay_logs()
    assert relay.context.connection_urls == {"a": "1"}
    assert script.created == [] and relay._policy_less_logged_unique_ids == set()
    assert relay._active_processing_count == 0


async def test_reset_records_the_correlation_id_or_a_unique_made_up_episode(make_relay, script, relay_logs,
                                                                        monkeypatch):
    relay = await make_relay()
    await relay.process_message(msg({"type": "reset"}, unique_id="a", correlation_id="corr-1"))
    assert relay._current_episode_by_unique == {"a": "corr-1"} and relay._episode_step_by_unique == {"a": 0}
    loop = asyncio.get_running_loop()
    ids = []
    for clock in (1234.2, 1234.9, 1234.5, 1235.0):
        monkeypatch.setattr(loop, "time", lambda clock=clock: clock)
        await relay.process_message(msg({"type": "reset"}, unique_id="a", correlation_id=""))
        ids.append(relay._current_episode_by_unique["a"])
    monkeypatch.undo()
    assert ids == ["episode_1234", "episode_1234_2", "episode_1234_3", "episode_1235"]
    assert ("DEBUG", "[PolicyRelay] Reset completed for unique_id=a episode=episode_1235") in relay_logs()


async def test_a_failed_reset_changes_nothing(make_relay, script, relay_logs):
    relay = await make_relay(schema_ready=True)
    await relay.process_message(msg({"type": "reset"}, unique_id="a", correlation_id="ep-1"))
    await relay.process_message(msg(step_data(), unique_id="a"))
    script.failures["reset"] = RuntimeError("stuck")
    message = msg({"type": "reset"}, unique_id="a", correlation_id="ep-2")
    assert await relay.process_message(message) == error_reply("stuck", message)
    assert relay._episode_step_by_unique == {"a": 1} and relay._current_episode_by_unique == {"a": "ep-1"}
    assert ("ERROR", "Error in reset request: stuck") in relay_logs()


async def test_the_policy_less_notice_is_written_once_per_unique_id(make_relay, script, relay_logs):
    relay = await make_relay(schema_ready=True)
    for uid in ("a", "a", "b"):
        await relay.process_message(msg(step_data(), unique_id=uid))
    relay.agent_processors["c"] = type("WithPolicy", (), {"policy": object()})()
    relay._note_policy_less_step("c")
    notices = [m for _, m in relay_logs("INFO") if "No policy loaded yet" in m]
    assert notices == [f"[PolicyRelay] No policy loaded yet for unique_id={uid}; answering steps without an action "
                       "(discovery) until the first model update." for uid in ("a", "b")]
    assert relay._policy_less_logged_unique_ids == {"a", "b"}


async def test_only_the_first_step_after_a_model_update_is_logged(make_relay, script, relay_logs):
    relay = await make_relay(schema_ready=True)
    await relay.process_message(msg({"type": "update_model", "model_uri": "m1"}))
    script.failures["compute_step"] = RuntimeError("x")  # the flag is cleared even by a failing step
    await relay.process_message(msg(step_data(episode_id="e1")))
    await relay.process_message(msg(step_data(), unique_id="b"))
    firsts = [m for _, m in relay_logs("INFO") if "First step request" in m]
    assert firsts == ["[PolicyRelay] First step request received after model update (unique_id=default, "
                      "episode_id=e1, model_uri=m1)."]


async def test_overrides_run_through_the_object(make_relay, script):
    relay = await make_relay(schema_ready=True)

    async def step_override(request_data, message, agent_processor, unique_id):
        return {"override": unique_id}

    relay._handle_step_request = step_override
    reply = await relay.process_message(msg(step_data(), unique_id="z"))
    assert reply["result"] == {"override": "z"} and reply["episode_step"] == 0
