"""process_message: the gate, the request type, the session key, episode tracking, routing and the step path."""

import asyncio

import pytest

from senserelay_support import STEP_KEYS, STEP_RESULT_KEYS, cartpole_obs, msg


async def test_before_init_an_entry_yields_nothing_and_one_warning(make_relay, script, relay_logs):
    relay = await make_relay(initialized=False)
    assert await relay.process_message(msg({"type": "perceive", "obs": {}, "episode_id": "e"}, unique_id="u")) is None
    assert relay_logs() == [("WARNING", "SenseRelay not initialized, skipping message")]
    assert script.created == [] and relay._current_episode_per_session == {}


async def test_a_payload_without_type_is_a_perceive_request(make_relay, script, relay_logs):
    relay = await make_relay()
    m = msg({"obs": {"a": [1.0]}, "step_number": 3}, unique_id="u1", correlation_id="c1")
    reply = await relay.process_message(m)
    assert reply == {"type": "perceive_response", "result": {"a": [1.0], "feature": [1.0]}, "message_id": m.message_id,
                     "correlation_id": "c1", "episode_step": 3}
    assert list(reply) == ["type", "result", "message_id", "correlation_id", "episode_step"]
    assert ("DEBUG",
            f"Processing message {m.message_id} (type=perceive, session=u1, correlation_id=c1)") in relay_logs()
    assert ("DEBUG", f"Handling perceive request for session=u1 message_id={m.message_id}") in relay_logs()


async def test_a_payload_without_type_and_obs_is_answered_with_the_perceive_error(make_relay, capsys):
    relay = await make_relay()
    m = msg({}, unique_id="u1")
    assert await relay.process_message(m) == {"type": "error", "error": "obs is required for perceive request",
                                              "message_id": m.message_id}


async def test_an_action_space_reply_yields_nothing_and_touches_nothing(make_relay, script, relay_logs):
    relay = await make_relay()
    assert await relay.process_message(msg({"type": "action_space_info_response", "episode_id": "e"},
                                           unique_id="u")) is None
    assert relay_logs() == [] and script.created == [] and relay._current_episode_per_session == {}


@pytest.mark.parametrize("reply_type", ["make_response", "action_space_sample_response", "set_scenario_response",
                                        "get_scenario_response", "get_render_response", "close_response"])
async def test_a_simulator_reply_is_passed_on_as_it_came_without_session_work(make_relay, script, relay_logs,
                                                                             reply_type):
    relay = await make_relay()
    made = {"type": reply_type, "result": {"made": "sim-0"}, "sim_id": "sim-0", "episode_id": "e",
            "request_id": None, "message_id": "7-0", "correlation_id": "c-1", "episode_step": 0}
    assert await relay.process_message(msg(dict(made), unique_id="sim-0", correlation_id="c-1")) == made
    assert relay_logs() == [] and script.created == [] and relay._current_episode_per_session == {}


async def test_a_sensor_space_reply_goes_to_its_handler_without_session_work(make_relay, relay_logs):
    relay = await make_relay()
    seen = []

    async def handler(data, message):
        seen.append((data, message))
        return {"handled": True}

    relay._handle_sensor_space_info_response = handler
    m = msg({"type": "sensor_space_info_response", "episode_id": "e1", "result": {}}, unique_id="u")
    assert await relay.process_message(m) == {"handled": True}
    assert seen == [(m.data, m)]
    assert relay_logs() == [] and relay._current_episode_per_session == {}


@pytest.mark.parametrize("unique_id, correlation_id, session", [
    ("u1", "c1", "u1"),
    ("", "c1", "c1"),
    (None, "c1", "c1"),
    (None, None, "default"),
    ("", "", "default"),
])
async def test_the_session_key(make_relay, unique_id, correlation_id, session):
    relay = await make_relay()
    await relay.process_message(msg({"type": "perceive", "obs": {}, "episode_id": "e"}, unique_id=unique_id,
                                    correlation_id=correlation_id))
    assert list(relay.perceptor_components) == [session]
    assert relay._current_episode_per_session == {session: "e"}


@pytest.mark.parametrize("request_type, text", [(None, "None"), ("teleport", "teleport"), (5, "5")])
async def test_an_unknown_type_is_answered_with_an_error_after_the_session_work(make_relay, script, relay_logs,
                                                                                 request_type, text):
    relay = await make_relay()
    await relay.process_message(msg({"type": "perceive", "obs": {}, "episode_id": "e1"}, unique_id="u"))
    m = msg({"type": request_type, "episode_id": "e2"}, unique_id="u")
    reply = await relay.process_message(m)
    assert reply == {"type": "error", "error": f"Unknown request type: {text}", "message_id": m.message_id}
    assert ("WARNING", f"Unknown request type: {text}") in relay_logs()
    assert len(script.ops("reset")) == 1 and relay._current_episode_per_session == {"u": "e2"}


async def test_episode_tracking_on_one_session(make_relay, script, relay_logs):
    relay = await make_relay()

    async def send(episode_id=..., session="s"):
        data = {"type": "perceive", "obs": {}}
        if episode_id is not ...:
            data["episode_id"] = episode_id
        await relay.process_message(msg(data, unique_id=session))

    await send("e1")
    assert relay._current_episode_per_session == {"s": "e1"} and script.ops("reset") == []
    await send("e1")
    for empty in (..., None, 0, "", [], {}, False):
        await send(empty)
    assert relay._current_episode_per_session == {"s": "e1"} and script.ops("reset") == []
    await send("e2")
    assert relay._current_episode_per_session == {"s": "e2"} and len(script.ops("reset")) == 1
    new_episode = [line for line in relay_logs() if line[1].startswith("New episode")]
    assert new_episode == [("DEBUG", "New episode detected on session s: e1 \u2192 e2, resetting perceptor")]
    await send("e9", session="other")  # another session's first episode: recorded, nothing reset
    assert relay._current_episode_per_session == {"s": "e2", "other": "e9"} and len(script.ops("reset")) == 1


async def test_episode_ids_are_compared_with_their_type(make_relay, script, relay_logs):
    relay = await make_relay()
    await relay.process_message(msg({"obs": {}, "episode_id": "5"}, unique_id="s"))
    await relay.process_message(msg({"obs": {}, "episode_id": 5}, unique_id="s"))
    assert relay._current_episode_per_session == {"s": 5} and len(script.ops("reset")) == 1
    assert ("DEBUG", "New episode detected on session s: 5 \u2192 5, resetting perceptor") in relay_logs()


async def test_a_failing_new_episode_reset_is_answered_and_detected_again(make_relay, script, relay_logs):
    relay = await make_relay()
    await relay.process_message(msg({"obs": {}, "episode_id": "e1"}, unique_id="s"))
    script.failures["reset"] = RuntimeError("reset broke")
    m = msg({"obs": {}, "episode_id": "e2"}, unique_id="s", correlation_id="c")
    assert await relay.process_message(m) == {"type": "error", "error": "reset broke", "message_id": m.message_id}
    assert relay._current_episode_per_session == {"s": "e1"}
    assert ("ERROR", f"Error processing message {m.message_id} (unique_id=s, correlation_id=c): reset broke") \
        in relay_logs()
    script.failures.clear()
    await relay.process_message(msg({"obs": {}, "episode_id": "e2"}, unique_id="s"))
    assert relay._current_episode_per_session == {"s": "e2"} and len(script.ops("reset")) == 2


async def test_a_reset_entry_with_a_new_episode_resets_the_component_twice(make_relay, script):
    relay = await make_relay()
    await relay.process_message(msg({"obs": {}, "episode_id": "e1"}, unique_id="s"))
    await relay.process_message(msg({"type": "reset", "episode_id": "e2"}, unique_id="s"))
    assert len(script.ops("reset")) == 2


async def test_a_failing_component_creation_is_answered_and_the_next_message_served(make_relay, script, relay_logs):
    relay = await make_relay()
    script.failures["init"] = ValueError("no perceptors today")
    m = msg({"obs": {}}, unique_id="u", correlation_id="c")
    assert await relay.process_message(m) == {"type": "error", "error": "no perceptors today",
                                              "message_id": m.message_id}
    assert relay_logs("ERROR") == [
        ("ERROR", f"Error processing message {m.message_id} (unique_id=u, correlation_id=c): no perceptors today")]
    script.failures.clear()
    assert (await relay.process_message(msg({"obs": {}}, unique_id="u")))["type"] == "perceive_response"


async def test_a_recursion_failure_is_logged_with_its_trace(make_relay, relay_logs):
    relay = await make_relay()

    async def deep(*args):
        raise RecursionError("maximum recursion depth exceeded")

    relay._handle_perceive_request = deep
    m = msg({"obs": {}}, unique_id="u")
    reply = await relay.process_message(m)
    assert reply == {"type": "error", "error": "maximum recursion depth exceeded", "message_id": m.message_id}
    (level, line), = relay_logs("ERROR")
    head = f"RecursionError processing message {m.message_id}: maximum recursion depth exceeded\n"
    assert line.startswith(head) and "Traceback" in line and "RecursionError" in line[len(head):]


async def test_cancellation_passes_through(make_relay, script):
    relay = await make_relay()
    gate = script.gates["perceive"] = asyncio.Event()
    task = asyncio.create_task(relay.process_message(msg({"obs": {}}, unique_id="u")))
    await asyncio.sleep(0.01)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    gate.set()


# ------------------------------------------------------------------------------------------- step path --


def step(result=..., **extra):
    data = {"type": "step", **extra}
    if result is not ...:
        data["result"] = result
    return data


async def test_a_step_becomes_a_perceived_step_message(make_relay, script, relay_logs):
    relay = await make_relay()
    sensors = cartpole_obs(angle=0.1)
    m = msg(step({"sim_sensors": sensors, "sim_reward": 1.0, "sim_terminated": False, "truncated": False,
                  "info": {"k": 1}}, sim_id="sim-0", episode_id="e1", request_id="r9", episode_step=4,
                 message_id="ignored"), unique_id="sim-0", correlation_id="c1")
    reply = await relay.process_message(m)
    assert list(reply) == STEP_KEYS and list(reply["result"]) == STEP_RESULT_KEYS
    assert reply == {"type": "step",
                     "result": {"sim_sensors": {**sensors, "feature": [1.0]}, "sim_reward": 1.0,
                                "sim_terminated": False, "truncated": False, "info": {"k": 1}},
                     "sim_id": "sim-0", "episode_id": "e1", "message_id": m.message_id, "correlation_id": "c1",
                     "episode_step": 4}
    (_, _, _, observed), = script.ops("perceive")
    assert observed is m.data["result"]["sim_sensors"]  # the observation exactly as received
    lines = [line for _, line in relay_logs()]
    assert ("[PerceptorProcessor] step request: result keys=['sim_sensors', 'sim_reward', 'sim_terminated', "
            "'truncated', 'info'], sim_sensors type=dict, sim_sensors keys=" + str(list(sensors))) in lines
    assert "[PerceptorProcessor] step output sim_sensors keys: " + str(list(sensors) + ["feature"]) in lines


async def test_only_sim_sensors_gives_the_defaults(make_relay):
    relay = await make_relay()
    m = msg(step({"sim_sensors": {}}))
    reply = await relay.process_message(m)
    assert reply == {"type": "step", "result": {"sim_sensors": {"feature": [1.0]}, "sim_reward": 0.0,
                                                "sim_terminated": False, "truncated": False, "info": {}},
                     "sim_id": None, "episode_id": None, "message_id": m.message_id, "correlation_id": None,
                     "episode_step": 0}


async def test_present_values_are_copied_null_included(make_relay):
    relay = await make_relay()
    result = {"sim_sensors": {}, "sim_reward": None, "sim_terminated": None, "truncated": None, "info": None}
    reply = await relay.process_message(msg(step(result, sim_id=None, episode_id=None)))
    assert reply["result"] == {**result, "sim_sensors": {"feature": [1.0]}}
    assert (reply["sim_id"], reply["episode_id"]) == (None, None)


@pytest.mark.parametrize("extra, expected", [
    ({"episode_step": 7, "step_number": 9}, 7),
    ({"step_number": 9}, 9),
    ({}, 0),
    ({"episode_step": None, "step_number": 9}, None),
])
async def test_the_step_message_s_episode_step(make_relay, script, extra, expected):
    relay = await make_relay()
    seen = []
    original = relay._handle_perceive_request

    async def spy(data, message, component):
        seen.append(dict(data))
        return await original(data, message, component)

    relay._handle_perceive_request = spy
    reply = await relay.process_message(msg(step({"sim_sensors": {"a": [1.0]}}, **extra)))
    assert reply["episode_step"] == expected
    internal = {"type": "perceive", "obs": {"a": [1.0]},
                "episode_step": extra.get("episode_step", extra.get("step_number"))}
    assert seen == [internal] and list(seen[0]) == ["type", "obs", "episode_step"]


SIM_STEP_FAILED = {"type": "error", "error": "action is required for step request", "message_id": "1-0"}


@pytest.mark.parametrize("result", [..., {}, {"sim_sensors": None}, {"sim_reward": 1.0}, SIM_STEP_FAILED])
async def test_a_step_without_sim_sensors_is_passed_on_unperceived_with_a_warning(make_relay, script, relay_logs,
                                                                                 result):
    # The simulator's failed step (its result an error) goes on at once: the agent relay and the host see the
    # failure instead of waiting for a step that never comes.
    relay = await make_relay()
    m = msg(step(result, sim_id="sim-0", episode_id="e1", step_number=4, request_id="r1"), unique_id="u",
            correlation_id="c1")
    reply = await relay.process_message(m)
    assert list(reply) == STEP_KEYS
    assert reply == {"type": "step", "result": {} if result is ... else result, "sim_id": "sim-0", "episode_id": "e1",
                     "message_id": m.message_id, "correlation_id": "c1", "episode_step": 4}
    assert relay_logs("WARNING") == [("WARNING", "Step message missing sim_sensors, skipping perceptor processing")]
    assert list(relay.perceptor_components) == ["u"] and relay._current_episode_per_session == {"u": "e1"}
    assert script.ops("perceive") == []
    assert ("DEBUG", "[PerceptorProcessor] step request: result keys=" + str(list(result if result is not ... else {}))
            + ", sim_sensors type=None, sim_sensors keys=None") in relay_logs()


@pytest.mark.parametrize("result, kind", [(None, "NoneType"), ([1, 2], "list"), ("x", "str")])
async def test_a_step_whose_result_is_not_a_mapping_is_answered_with_an_error(make_relay, relay_logs, result, kind):
    relay = await make_relay()
    m = msg(step(result), unique_id="u")
    reply = await relay.process_message(m)
    assert list(reply) == ["type", "error", "message_id"] and reply["type"] == "error"
    assert reply["message_id"] == m.message_id and reply["error"]
    assert len(relay_logs("ERROR")) == 1
    assert (await relay.process_message(msg(step({"sim_sensors": {}}), unique_id="u")))["type"] == "step"


async def test_a_failed_perception_keeps_the_step_and_names_the_failure(make_relay, script, relay_logs, capsys):
    relay = await make_relay()
    script.failures["perceive"] = KeyError("needs pole_angle")
    m = msg(step({"sim_sensors": {"x": [1.0]}, "sim_reward": 1.5, "sim_terminated": True, "info": {"k": 1}},
                 sim_id="sim-0", episode_id="e1", episode_step=2),
            unique_id="sim-0", correlation_id="c1")
    reply = await relay.process_message(m)
    assert list(reply) == STEP_KEYS
    # No observation to compute on; the step's reward, end and info go on, and why it has no observation.
    assert reply["result"] == {"sim_sensors": None, "sim_reward": 1.5, "sim_terminated": True, "truncated": False,
                               "info": {"k": 1}, "perception_error": "'needs pole_angle'"}
    assert (reply["sim_id"], reply["episode_id"], reply["episode_step"], reply["correlation_id"]) == (
        "sim-0", "e1", 2, "c1")
    assert relay_logs("ERROR") == [
        ("ERROR", f"Error in perceive request message_id={m.message_id} correlation_id=c1: 'needs pole_angle'")]
    assert "KeyError" in capsys.readouterr().out


async def test_a_perceive_that_returns_null_gives_null_sim_sensors(make_relay, script):
    relay = await make_relay()
    script.perceived = lambda obs: None
    reply = await relay.process_message(msg(step({"sim_sensors": {"a": [1.0]}})))
    assert reply["type"] == "step" and reply["result"]["sim_sensors"] is None


async def test_a_perceive_handler_that_answers_nothing_yields_nothing(make_relay):
    relay = await make_relay()

    async def nothing(*args):
        return {}

    relay._handle_perceive_request = nothing
    assert await relay.process_message(msg(step({"sim_sensors": {"a": [1.0]}}))) is None

    async def no_result(*args):
        return {"type": "perceive_response"}

    relay._handle_perceive_request = no_result
    assert (await relay.process_message(msg(step({"sim_sensors": {"a": [1.0]}}))))["result"]["sim_sensors"] == {}
