"""The agent relay with any Python text: lone surrogates in requests, ids and errors, at every log level;
and its module names patched by host tests."""

import logging
from unittest import mock

import pytest

from korva_core.networking.remote_agent.v2 import policyrelay

from policyrelay_support import LOGGER, msg, step_data

LONE = "lone \udc80 surrogate"


@pytest.fixture(params=[logging.DEBUG, logging.WARNING], ids=["debug", "warning"])
def level(request, caplog):
    caplog.set_level(request.param, logger=LOGGER)
    return request.param


async def test_a_failed_step_with_any_text_is_a_step_reply_carrying_the_error(make_relay, script, level, caplog,
                                                                              capsys):
    relay = await make_relay(schema_ready=True)
    script.failures["compute_step"] = RuntimeError(LONE)
    message = msg(step_data(episode_id=LONE, sim_id=LONE), unique_id=LONE, correlation_id=LONE)
    reply = await relay.process_message(message)
    assert reply["type"] == "step" and reply["episode_id"] == LONE and reply["correlation_id"] == LONE
    assert reply["result"] == {"type": "error", "error": LONE, "message_id": message.message_id}
    assert any(r.getMessage() == f"Error in step request: {LONE}" for r in caplog.records)
    assert "RuntimeError" in capsys.readouterr().err


@pytest.mark.parametrize("payload", [
    step_data(episode_id=LONE),
    {"type": "reset", "episode_id": LONE},
    {"type": "error", "error": LONE},
    {"type": LONE},
], ids=["step", "reset", "error notice", "unknown type"])
async def test_requests_with_any_text_get_their_usual_replies(make_relay, level, payload):
    relay = await make_relay(schema_ready=True)
    reply = await relay.process_message(msg(payload, unique_id=LONE, correlation_id=LONE))
    if payload["type"] == "step":
        assert reply["type"] == "step" and reply["result"].get("type") != "error"
    elif payload["type"] == LONE:
        assert reply["type"] == "error" and reply["error"] == f"Unknown request type: {LONE}"
    else:
        assert reply is None


async def test_the_module_logger_is_looked_up_when_used(make_relay):
    relay = await make_relay()
    logger = mock.Mock()
    logger.isEnabledFor.return_value = True
    with mock.patch.object(policyrelay, "logger", logger):
        await relay.process_message(msg({"type": "bogus"}))
    logger.warning.assert_called_with("Unknown request type: bogus")
