"""_handle_reset_request: the reset reply, the settled episode id and its failures."""

import asyncio
import re

import pytest

from senserelay_support import msg

REPLY_KEYS = ["type", "sim_id", "episode_id", "message_id", "correlation_id"]


@pytest.fixture
async def relay(make_relay):
    return await make_relay()


async def handle(relay, data, **message_fields):
    message = msg(data, **message_fields)
    component = await relay.get_or_create_perceptor_component("any")
    return message, await relay._handle_reset_request(data, message, component)


async def test_a_reset_reply_with_the_payload_s_episode(relay, script, relay_logs):
    relay._episode_step = 12
    m, reply = await handle(relay, {"type": "reset", "episode_id": "ep-7", "sim_id": "sim-0"}, unique_id="u",
                            correlation_id="c")
    assert list(reply) == REPLY_KEYS
    assert reply == {"type": "reset", "sim_id": "sim-0", "episode_id": "ep-7", "message_id": m.message_id,
                     "correlation_id": "c"}
    assert relay._current_episode_per_session == {"u": "ep-7"} and relay._episode_step == 0
    assert len(script.ops("reset")) == 1
    assert relay_logs()[-2:] == [
        ("DEBUG", f"Resetting perceptor component for message_id={m.message_id} correlation_id=c"),
        ("DEBUG", f"Reset request completed for message_id={m.message_id} session=u episode_id=ep-7")]


@pytest.mark.parametrize("episode_id", [..., None, "", 0, False, [], {}])
async def test_without_an_episode_id_the_loop_clock_makes_one(relay, episode_id):
    data = {"type": "reset"}
    if episode_id is not ...:
        data["episode_id"] = episode_id
    before = int(asyncio.get_running_loop().time())
    _, reply = await handle(relay, data, unique_id="u")
    after = int(asyncio.get_running_loop().time())
    made = reply["episode_id"]
    assert made.startswith("episode_") and before <= int(made[len("episode_"):]) <= after
    assert made == f"episode_{int(made[8:])}"  # decimal, no sign or leading zeros
    assert relay._current_episode_per_session == {"u": made}


async def test_made_up_episode_ids_never_repeat(relay):
    made = [(await handle(relay, {"type": "reset"}, unique_id="u"))[1]["episode_id"] for _ in range(3)]
    assert len(set(made)) == 3
    assert all(re.fullmatch(r"episode_[1-9]\d*(_[23])?", m) for m in made)


async def test_a_payload_episode_id_that_is_not_text_is_used_unchanged(relay):
    _, reply = await handle(relay, {"episode_id": 42}, unique_id="u")
    assert reply["episode_id"] == 42 and relay._current_episode_per_session == {"u": 42}


@pytest.mark.parametrize("unique_id, correlation_id, session",
                         [("u", "c", "u"), ("", "c", "c"), (None, None, "default")])
async def test_the_episode_is_recorded_under_the_dispatcher_s_session_key(relay, unique_id, correlation_id, session):
    _, reply = await handle(relay, {"episode_id": "e"}, unique_id=unique_id, correlation_id=correlation_id)
    assert relay._current_episode_per_session == {session: "e"}
    assert reply["correlation_id"] == correlation_id and reply["sim_id"] is None


async def test_a_failing_reset_is_answered_and_leaves_the_recorded_episode(relay, script, relay_logs):
    relay._current_episode_per_session["u"] = "before"
    script.failures["reset"] = RuntimeError("stuck")
    m, reply = await handle(relay, {"episode_id": "after"}, unique_id="u", correlation_id="c")
    assert reply == {"type": "error", "error": "stuck", "message_id": m.message_id}
    assert relay._current_episode_per_session == {"u": "before"}
    assert relay_logs("ERROR") == [
        ("ERROR", f"Error in reset request message_id={m.message_id} correlation_id=c: stuck")]


async def test_the_request_data_must_be_a_dict(relay):
    component = await relay.get_or_create_perceptor_component("any")
    with pytest.raises(TypeError):
        relay._handle_reset_request(["reset"], msg({}), component)


async def test_through_the_dispatcher_the_reply_and_the_second_reset(relay, script):
    await relay.process_message(msg({"obs": {}, "episode_id": "e1"}, unique_id="u"))
    m = msg({"type": "reset", "episode_id": "e2", "sim_id": "sim-0"}, unique_id="u")
    reply = await relay.process_message(m)
    assert reply == {"type": "reset", "sim_id": "sim-0", "episode_id": "e2", "message_id": m.message_id,
                     "correlation_id": None}
    assert len(script.ops("reset")) == 2 and relay._current_episode_per_session == {"u": "e2"}
    # A reset without an id: the made-up id is what the next step is compared with.
    reply = await relay.process_message(msg({"type": "reset"}, unique_id="u"))
    made = reply["episode_id"]
    await relay.process_message(msg({"obs": {}, "episode_id": made}, unique_id="u"))
    assert len(script.ops("reset")) == 3  # the same episode: no further reset
