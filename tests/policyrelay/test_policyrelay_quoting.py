"""The agent relay on a real redis-server given requests that carry 16 MB values: its log lines, what it prints and
its replies quote a piece of each value, and the reply still names the fault."""

import logging

import pytest

from policyrelay_support import CARTPOLE_KEYS, cartpole_obs, cartpole_space
from shared_support import HUGE, HUGE_SIZE, assert_quoted_in_bounds

# The pushes that lock the schema, so that steps are computed.
SCHEMA = [({"type": "set_sensor_space", "sensor_space": cartpole_space().to_json()}, None, 1),
          ({"type": "set_sensors", "sensors": [{"name": key} for key in CARTPOLE_KEYS]}, None, 1),
          ({"type": "set_action_space", "action_space": {"type": "Discrete", "n": 2, "start": 0}}, None, 1)]
COMPONENT = [({"type": "reset"}, "sim-0", 0)]  # a component, made without a reply
LONG = "x" * (1 << 20)  # an id of 1 MB


@pytest.mark.parametrize("before, payload, unique_id, faults", [
    ([], {"type": HUGE}, None, ["Unknown request type: xxxxxxxxxx", HUGE_SIZE]),
    ([], {"type": "step", "result": {"sim_sensors": cartpole_obs()}}, HUGE,
     ["Step received before training observation schema was ready"]),
    ([({"type": "reset"}, HUGE, 0)], {"type": "update_model", "model_uri": "/no/such/policy.json"}, None,
     ["Failed to update 1 component(s): xxxxxxxxxx", HUGE_SIZE, "No such file"]),
    ([({"type": "reset"}, f"{n}-{LONG}", 0) for n in range(9)],  # a few of the ids and their count
     {"type": "update_model", "model_uri": "/no/such/policy.json"}, None,
     ["Failed to update 9 component(s): 0-xxxxxxxxxx", f"(str of {len(LONG) + 2} characters): [Errno 2]"]),
    (COMPONENT, {"type": "update_model", "model_uri": HUGE}, None, ["Failed to update 1 component(s): sim-0: "]),
    ([], {"type": "skill_training_started", "skill_name": HUGE}, None,
     ["Cannot switch active agent from 'cart' to 'xxxxxxxxxx", HUGE_SIZE]),
    (SCHEMA, {"type": "step", "result": {"sim_sensors": None, "perception_error": HUGE}}, "sim-0",
     ["perception failed: xxxxxxxxxx", HUGE_SIZE]),
    (SCHEMA, {"type": "step", "result": {"sim_sensors": {**cartpole_obs(), "pole_angle": HUGE}}}, "sim-0",
     ["sensor 'pole_angle' holds 'xxxxxxxxxx", HUGE_SIZE]),
    ([], {"type": "training_observation_space_info", "request_id": HUGE, "timeout_s": -1}, None,
     ["timeout_s must be a number of seconds"]),
    ([], {"type": "error", "error": HUGE}, HUGE, None),
], ids=["type", "unique_id", "component id", "many component ids", "model_uri", "skill_name", "perception error",
        "sensor value", "request_id", "error notice"])
async def test_a_huge_request_value_is_quoted_in_a_few_words(
        stream_relay, running, caplog, capsys, before, payload, unique_id, faults):
    relay = stream_relay()
    async with running(relay) as node:
        for request, request_unique_id, replies in before:
            entry = await node.send(request, unique_id=request_unique_id)
            await node.handled(entry)
            await node.replies(replies)
        caplog.set_level(logging.DEBUG, logger="korva_core")
        capsys.readouterr()
        entry = await node.send(payload, unique_id=unique_id)
        await node.handled(entry)
        replies = [reply for reply, _ in await node.replies(1 if faults else 0)]
        await node.no_more_replies()

    assert_quoted_in_bounds(caplog, capsys, replies)
    if faults:
        [reply] = replies
        error = reply["error"] if reply["type"] == "error" else reply["result"]["error"]
        assert [fault for fault in faults if fault not in error] == [], error[:400]
        assert entry in (reply["message_id"], reply.get("result", {}).get("message_id"))
