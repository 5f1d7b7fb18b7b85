"""The agent relay as a node on a real redis-server, with the real agent component and a cart-pole policy."""

from korva_core.networking.remote_agent.v2.agent_component import save_cartpole_controller

from policyrelay_support import RESULT_KEYS, STEP_REPLY_KEYS, cartpole_obs


async def test_model_reset_and_steps_over_the_streams(stream_relay, running, tmp_path):
    model = save_cartpole_controller(tmp_path / "controller.json")
    relay = stream_relay()
    relay._schema_ready.set()  # the schema tests open this gate with real pushes
    async with running(relay) as node:
        update_id = await node.send({"type": "update_model", "model_uri": model}, correlation_id="u-1")
        await node.send({"type": "reset"}, unique_id="sim-0", correlation_id="ep-1")
        step_id = await node.send({"type": "step", "sim_id": "sim-0", "episode_id": "ep-1", "episode_step": 1,
                                   "result": {"sim_sensors": cartpole_obs(angle=0.05), "sim_reward": 1.0}},
                                  unique_id="sim-0", correlation_id="ep-1")
        bad_id = await node.send({"type": "step", "result": {"sim_sensors": {"wrong": [1.0]}}}, unique_id="sim-0")
        unknown_id = await node.send({"type": "teleport"}, unique_id="sim-1")
        (updated, update_fields), (step, step_fields), (bad, _), (unknown, unknown_fields) = await node.replies(4)
        await node.no_more_replies()  # the reset is not answered

    assert updated == {"type": "update_model_response", "status": "success", "model_uri": model,
                       "message_id": update_id, "correlation_id": "u-1"}
    assert update_fields["correlation_id"] == "u-1" and "unique_id" not in update_fields

    assert list(step) == STEP_REPLY_KEYS and list(step["result"]) == RESULT_KEYS
    assert step["result"]["action"] == 1 and step["result"]["policy_observation"] == [0.0, 0.0, 0.05, 0.0]
    assert {k: step[k] for k in STEP_REPLY_KEYS if k != "result"} == {
        "type": "step", "sim_id": "sim-0", "episode_id": "ep-1", "connection_urls": None, "message_id": step_id,
        "correlation_id": "ep-1", "episode_step": 1, "done": False}
    assert (step_fields["correlation_id"], step_fields["unique_id"]) == ("ep-1", "sim-0")

    assert bad["type"] == "step" and bad["episode_step"] == 1  # the relay's own count after the failed step
    assert bad["result"]["type"] == "error" and bad["result"]["message_id"] == bad_id
    assert bad["result"]["error"] == "the policy takes 4 inputs, the observation has 1"

    assert unknown == {"type": "error", "error": "Unknown request type: teleport", "message_id": unknown_id}
    assert unknown_fields["unique_id"] == "sim-1"
    assert relay._current_episode_by_unique == {"sim-0": "ep-1"}
    assert list(relay.agent_processors) == ["sim-0", "sim-1"]
