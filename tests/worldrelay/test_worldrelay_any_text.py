"""The simulator relay with any Python text: lone surrogates in requests, ids and errors, at every log level;
and its module names patched by host tests."""

import logging
from unittest import mock

import pytest

from korva_core.networking.sim.v2 import worldrelay

LOGGER = "korva_core.networking.sim.v2.worldrelay"
LONE = "lone \udc80 surrogate"


@pytest.fixture(params=[logging.DEBUG, logging.WARNING], ids=["debug", "warning"])
def level(request, caplog):
    caplog.set_level(request.param, logger=LOGGER)
    return request.param


async def test_a_failed_step_with_any_text_is_a_step_message_carrying_the_error(relay, sims, message, level, caplog,
                                                                                capsys):
    await relay.process_message(message({"type": "reset", "sim_id": LONE, "episode_id": LONE}))
    sims.fail["step"] = RuntimeError(LONE)
    for created in sims.created:
        created.fail["step"] = RuntimeError(LONE)
    request = message({"type": "step", "sim_id": LONE, "action": 1, "episode_id": LONE})
    reply = await relay.process_message(request)
    assert reply["type"] == "step" and reply["sim_id"] == LONE and reply["episode_id"] == LONE
    assert reply["result"] == {"type": "error", "error": LONE, "message_id": request.message_id}
    assert any(r.getMessage() == f"Error in step request: {LONE}" for r in caplog.records)
    assert "RuntimeError" in capsys.readouterr().err


@pytest.mark.parametrize("payload", [
    {"type": "reset", "sim_id": LONE, "episode_id": LONE, "request_id": LONE},
    {"type": "error", "error": LONE},
    {"type": LONE},
    {"type": "get_scenario", "sim_id": "s"},
], ids=["reset", "error notice", "unknown type", "scenario"])
async def test_requests_with_any_text_get_their_usual_replies(relay, message, level, payload):
    reply = await relay.process_message(message(payload, correlation_id=LONE, unique_id=LONE))
    if payload["type"] == "error":
        assert reply is None
    elif payload["type"] == LONE:
        assert reply["type"] == "error" and reply["error"] == f"Unknown request type: {LONE}"
    else:
        assert reply["type"] in {"step", "get_scenario_response"} and reply["correlation_id"] == LONE


async def test_the_module_logger_is_looked_up_when_used(relay, message):
    logger = mock.Mock()
    logger.isEnabledFor.return_value = True
    with mock.patch.object(worldrelay, "logger", logger):
        await relay.process_message(message({"type": "bogus"}))
    logger.warning.assert_called_with("Unknown request type: bogus")
