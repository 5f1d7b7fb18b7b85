"""process_message: the initialisation gate, sim-id routing, pairing, the dispatch table and its error replies."""

import asyncio
import logging

import pytest

from korva_core.networking.sim.v2.worldrelay import WorldRelay

LOGGER = "korva_core.networking.sim.v2.worldrelay"


def lines(caplog, level=None):
    return [r.getMessage() for r in caplog.records
            if r.name == LOGGER and (level is None or r.levelno == level)]


async def test_nothing_is_handled_before_init(sims, message, caplog):
    relay = WorldRelay()
    assert await relay.process_message(message({"type": "reset", "sim_id": "a"})) is None
    assert lines(caplog, logging.WARNING) == ["WorldRelay not initialized, skipping message"]
    assert sims.created == []


@pytest.mark.parametrize("data, unique_id, sim_id", [
    ({"type": "get_scenario", "sim_id": "s1"}, "u1", "s1"),
    ({"type": "get_scenario", "sim_id": ""}, "u1", "u1"),
    ({"type": "get_scenario", "sim_id": 0}, "u1", "u1"),
    ({"type": "get_scenario"}, None, "default"),
    ({"type": "get_scenario", "sim_id": None}, "", "default"),
])
async def test_sim_id_comes_from_the_payload_then_the_unique_id(relay, sims, message, data, unique_id, sim_id):
    reply = await relay.process_message(message(data, unique_id=unique_id))
    assert reply["type"] == "get_scenario_response"
    assert [s.sim_id for s in sims.created] == [sim_id]


@pytest.mark.parametrize("data, unique_id, served", [
    ({"type": "get_scenario", "sim_id": "s2"}, "s1", False),
    ({"type": "get_scenario"}, None, False),
    ({"type": "get_scenario", "sim_id": 7}, None, False),
    ({"type": "get_scenario"}, "s1", True),
    ({"type": "get_scenario", "sim_id": "s1"}, "zz", True),
])
async def test_a_paired_relay_drops_other_sims_without_a_reply(sims, message, caplog, data, unique_id, served):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    relay = WorldRelay(assigned_sim_id="s1")
    await relay.init()
    reply = await relay.process_message(message(data, unique_id=unique_id))
    assert [s.sim_id for s in sims.created] == ["s1"]
    if served:
        assert reply["type"] == "get_scenario_response"
    else:
        assert reply is None
        assert lines(caplog)[-1].startswith("[WorldRelay] Ignoring message for sim_id=")
        assert lines(caplog)[-1].endswith(" (assigned=s1)")


async def test_payload_without_type_is_skipped(relay, sims, message, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    assert await relay.process_message(message({"sim_id": "a", "type": None}, message_id="5-0")) is None
    assert lines(caplog)[-1] == "[WorldRelay] Skipping message without type field: 5-0"
    assert sims.created == []


@pytest.mark.parametrize("type_, error", [
    ("", "Unknown request type: "),
    ("teleport", "Unknown request type: teleport"),
    (42, "Unknown request type: 42"),
    (["step"], "Unknown request type: ['step']"),
])
async def test_unknown_types_get_an_error_reply(relay, sims, message, caplog, type_, error):
    reply = await relay.process_message(message({"type": type_, "sim_id": "a"}, message_id="9-1",
                                                correlation_id="c"))
    assert reply == {"type": "error", "error": error, "message_id": "9-1"}
    assert list(reply) == ["type", "error", "message_id"]
    assert lines(caplog, logging.WARNING) == [error]
    assert [s.sim_id for s in sims.created] == ["a"]  # the component comes first


@pytest.mark.parametrize("data, logged", [
    ({"type": "error", "sim_id": "a"}, "Unknown error"),
    ({"type": "error", "sim_id": "a", "error": "agent fell over"}, "agent fell over"),
])
async def test_error_notices_are_logged_never_answered(relay, sims, message, caplog, data, logged):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    assert await relay.process_message(message(data)) is None
    assert f"[WorldRelay] Received error message: {logged}" in lines(caplog, logging.DEBUG)
    assert [s.sim_id for s in sims.created] == ["a"]


@pytest.mark.parametrize("sim_id", [5, ["a"], {"a": 1}])
async def test_non_text_sim_id_gets_the_catch_all_reply(relay, sims, message, caplog, capsys, sim_id):
    reply = await relay.process_message(message({"type": "reset", "sim_id": sim_id}, message_id="3-0",
                                                correlation_id="c"))
    assert reply["type"] == "error" and reply["message_id"] == "3-0" and "correlation_id" not in reply
    assert "sim_id" in reply["error"] and sims.created == []
    assert lines(caplog, logging.ERROR) == [f"Error processing message 3-0: {reply['error']}"]
    assert "TypeError" in capsys.readouterr().err


async def test_failing_component_creation_is_answered_and_retried(relay, sims, message, caplog, capsys):
    sims.fail["init"] = ConnectionError("no simulator at sim:5555")
    reply = await relay.process_message(message({"type": "reset", "sim_id": "a"}, message_id="1-0"))
    assert reply == {"type": "error", "error": "no simulator at sim:5555", "message_id": "1-0"}
    assert lines(caplog, logging.ERROR) == ["Error processing message 1-0: no simulator at sim:5555"]
    assert "ConnectionError: no simulator at sim:5555" in capsys.readouterr().err
    assert relay.get_sim_count() == 0

    del sims.fail["init"]
    reply = await relay.process_message(message({"type": "reset", "sim_id": "a"}))
    assert reply["type"] == "step" and relay.get_sim_count() == 1 and len(sims.created) == 2


async def test_an_override_returning_a_non_dict_is_answered_not_published(sims, message):
    class Odd(WorldRelay):
        async def _handle_get_render_request(self, request_data, message, sim_component):
            return ["not", "a", "reply"]

        async def _handle_close_request(self, request_data, message, sim_component):
            return None

    relay = Odd()
    await relay.init()
    reply = await relay.process_message(message({"type": "get_render", "sim_id": "a"}, message_id="2-0"))
    assert reply["type"] == "error" and reply["message_id"] == "2-0" and "list" in reply["error"]
    assert await relay.process_message(message({"type": "close", "sim_id": "a"})) is None


async def test_overridden_handlers_are_the_ones_dispatched(sims, message):
    calls = []

    class Custom(WorldRelay):
        async def _handle_step_request(self, request_data, message, sim_component):
            calls.append((request_data["action"], sim_component.sim_id))
            self._episode_step = 41
            return {"custom": True}

    relay = Custom()
    await relay.init()
    reply = await relay.process_message(message({"type": "step", "sim_id": "a", "action": 3, "episode_id": ""},
                                                correlation_id="c9"))
    assert calls == [(3, "a")]
    assert reply == {"type": "step", "result": {"custom": True}, "sim_id": "a", "episode_id": None,
                     "request_id": None, "message_id": reply["message_id"], "correlation_id": "c9",
                     "episode_step": 41}


@pytest.mark.parametrize("data, op", [
    ({"type": "reset", "scenario": {"seed": 1}}, "set_scenario"),
    ({"type": "reset"}, "reset"),
    ({"type": "step", "action": 1}, "step"),
    ({"type": "get_render"}, "get_render"),
    ({"type": "close"}, "init"),
])
async def test_cancellation_passes_every_handler(relay, sims, message, data, op):
    sims.fail[op] = asyncio.CancelledError()
    with pytest.raises(asyncio.CancelledError):
        await relay.process_message(message({**data, "sim_id": "a"}))
