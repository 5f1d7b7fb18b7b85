"""_handle_perceive_request: the perceive_response, its log lines and its failures."""

import asyncio

import pytest

from senserelay_support import msg

REPLY_KEYS = ["type", "result", "message_id", "correlation_id", "episode_step"]


@pytest.fixture
async def handle(make_relay, scripted):
    """handle(data, message=None) -> the handler's reply, with a fresh component for the message's session."""
    relay = await make_relay()
    component = await relay.get_or_create_perceptor_component("s")

    async def call(data, message=None):
        message = message or msg(data, unique_id="s", correlation_id="c1")
        return message, await relay._handle_perceive_request(data, message, component)

    call.relay, call.component = relay, component
    return call


async def test_a_perceive_response(handle, script, relay_logs):
    m, reply = await handle({"obs": {"a": [1.0], "b": [2.0]}, "episode_step": 4, "step_number": 9})
    assert list(reply) == REPLY_KEYS
    assert reply == {"type": "perceive_response", "result": {"a": [1.0], "b": [2.0], "feature": [1.0]},
                     "message_id": m.message_id, "correlation_id": "c1", "episode_step": 4}
    assert relay_logs()[-3:] == [
        ("DEBUG", "[PerceptorProcessor] perceive input keys: ['a', 'b']"),
        ("DEBUG", "[PerceptorProcessor] perceive output keys: ['a', 'b', 'feature'] (perceptor-added: ['feature'])"),
        ("DEBUG", f"Perceive request completed for message_id={m.message_id} correlation_id=c1 "
                  "keys=['a', 'b', 'feature']")]


async def test_the_observation_reaches_the_component_unchanged(handle, script):
    obs = {"a": [1.0]}
    await handle({"obs": obs})
    (_, _, _, given), = script.ops("perceive")
    assert given is obs


@pytest.mark.parametrize("data, expected", [
    ({"episode_step": 4, "step_number": 9}, 4),
    ({"step_number": 9}, 9),
    ({}, None),
    ({"episode_step": None, "step_number": 9}, None),
])
async def test_episode_step(handle, data, expected):
    _, reply = await handle({"obs": {}, **data})
    assert reply["episode_step"] == expected


@pytest.mark.parametrize("data", [{}, {"obs": None}, {"episode_step": 1}])
async def test_a_missing_observation_is_refused_before_the_component(handle, script, relay_logs, capsys, data):
    m, reply = await handle(data)
    assert reply == {"type": "error", "error": "obs is required for perceive request", "message_id": m.message_id}
    assert script.ops("perceive") == []
    assert relay_logs("ERROR") == [("ERROR", f"Error in perceive request message_id={m.message_id} correlation_id=c1: "
                                             "obs is required for perceive request")]
    out = capsys.readouterr().out
    assert "Traceback" in out and "ValueError: obs is required for perceive request" in out


@pytest.mark.parametrize("obs", [False, 0, "", {}])
async def test_only_a_missing_or_null_observation_is_refused(handle, script, obs):
    script.perceived = lambda given: {"ok": [1.0]}
    _, reply = await handle({"obs": obs})
    assert reply["type"] == "perceive_response" and len(script.ops("perceive")) == 1


async def test_a_list_observation_counts_every_output_key_as_added(handle, script, relay_logs):
    script.perceived = lambda obs: {"z": 1, "y": 2}
    _, reply = await handle({"obs": [1, 2, 3]})
    assert ("DEBUG", "[PerceptorProcessor] perceive input keys: ['<list[3]>']") in relay_logs()
    assert ("DEBUG", "[PerceptorProcessor] perceive output keys: ['z', 'y'] (perceptor-added: ['y', 'z'])") \
        in relay_logs()


async def test_added_keys_are_new_keys_once_sorted(handle, script, relay_logs):
    script.perceived = lambda obs: {"b": 1, "a": 2, "p2": 3, "p1": 4}
    await handle({"obs": {"a": 1, "b": 2}})
    assert ("DEBUG", "[PerceptorProcessor] perceive output keys: ['b', 'a', 'p2', 'p1'] (perceptor-added: "
                     "['p1', 'p2'])") in relay_logs()


@pytest.mark.parametrize("perceived, output_keys, completed", [
    ([1, 2], "['<list[2]>']", "<class 'list'>"),
    (None, "[]", "<class 'NoneType'>"),
])
async def test_a_result_that_is_not_a_mapping(handle, script, relay_logs, perceived, output_keys, completed):
    script.perceived = lambda obs: perceived
    m, reply = await handle({"obs": {"a": 1}})
    assert reply["result"] == perceived and reply["type"] == "perceive_response"
    assert ("DEBUG", f"[PerceptorProcessor] perceive output keys: {output_keys} (perceptor-added: ?)") in relay_logs()
    assert ("DEBUG", f"Perceive request completed for message_id={m.message_id} correlation_id=c1 "
                     f"keys={completed}") in relay_logs()


async def test_without_correlation_id_the_reply_has_null(handle):
    m = msg({"obs": {}}, unique_id="s")
    _, reply = await handle({"obs": {}}, m)
    assert "correlation_id" in reply and reply["correlation_id"] is None


async def test_a_failing_perceive_gives_one_error_line_and_one_error_reply(handle, script, relay_logs, capsys):
    script.failures["perceive"] = RuntimeError("camera unplugged")
    m, reply = await handle({"obs": {"a": 1}})
    assert reply == {"type": "error", "error": "camera unplugged", "message_id": m.message_id}
    assert relay_logs("ERROR") == [
        ("ERROR", f"Error in perceive request message_id={m.message_id} correlation_id=c1: camera unplugged")]
    out = capsys.readouterr().out
    assert "Traceback (most recent call last)" in out and "RuntimeError: camera unplugged" in out


async def test_cancellation_passes_through(handle, script):
    gate = script.gates["perceive"] = asyncio.Event()
    task = asyncio.create_task(handle({"obs": {}}))
    await asyncio.sleep(0.01)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    gate.set()


async def test_the_request_data_may_be_any_mapping(handle):
    from types import MappingProxyType

    _, reply = await handle(MappingProxyType({"obs": {"a": 1}, "step_number": 2}), msg({}, unique_id="s"))
    assert reply["type"] == "perceive_response" and reply["episode_step"] == 2
