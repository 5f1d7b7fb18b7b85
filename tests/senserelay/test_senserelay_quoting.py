"""The perceptor relay on a real redis-server given requests that carry 16 MB values: its log lines, what it prints
and its replies quote a piece of each value, and the reply still names the fault."""

import logging

import pytest

from korva_core.networking.remote_perceptor.v2.perceptors import cartpole_perceptors

from senserelay_support import cartpole_obs
from shared_support import HUGE, HUGE_SIZE, assert_quoted_in_bounds


def step(sensors):
    return {"type": "step", "result": {"sim_sensors": sensors, "sim_reward": 1.0}, "episode_id": "ep-1"}


@pytest.mark.parametrize("payload, unique_id, correlation_id, faults", [
    ({"type": HUGE}, None, None, ["Unknown request type: xxxxxxxxxx", HUGE_SIZE]),
    ({"type": "perceive", "obs": {HUGE: [1.0]}}, None, None, ["which the observation lacks (has ['xxxxxxxxxx"]),
    ({"type": "perceive", "obs": cartpole_obs(omega=HUGE)}, HUGE, HUGE,
     ["the sensor 'pole_angular_velocity' holds ['xxxxxxxxxx"]),
    (step(cartpole_obs(angle=HUGE)), "sim-0", None, ["the sensor 'pole_angle' holds ['xxxxxxxxxx"]),
    ({"type": "reset", "episode_id": HUGE}, HUGE, None, None),
    ({"type": "sensor_space_info_response", "result": {"type": HUGE}, "sim_id": "sim-0"}, "sim-0", None, None),
], ids=["type", "sensor name", "sensor value", "step", "reset", "space type"])
async def test_a_huge_request_value_is_quoted_in_a_few_words(
        stream_relay, running, caplog, capsys, payload, unique_id, correlation_id, faults):
    relay = stream_relay(perceptor_impls=cartpole_perceptors())
    async with running(relay) as node:
        caplog.set_level(logging.DEBUG, logger="korva_core")
        capsys.readouterr()
        entry = await node.send(payload, unique_id=unique_id, correlation_id=correlation_id)
        await node.handled(entry)
        replies = [reply for reply, _ in await node.replies(1 if faults else 0)]

    assert_quoted_in_bounds(caplog, capsys, replies)
    if faults:
        [reply] = replies
        error = reply["result"]["perception_error"] if reply["type"] == "step" else reply["error"]
        assert [fault for fault in faults if fault not in error] == [], error[:400]
        assert reply["message_id"] == entry
