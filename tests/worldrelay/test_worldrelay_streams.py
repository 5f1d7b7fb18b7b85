"""The simulator relay on real Redis streams with real gymnasium simulator components."""

from korva_core.networking.sim.v2.worldrelay import WorldRelay

STEP_KEYS = ["type", "result", "sim_id", "episode_id", "request_id", "message_id", "correlation_id", "episode_step"]
RESULT_KEYS = ["sim_sensors", "sim_reward", "sim_terminated", "truncated", "info"]
CARTPOLE_KEYS = ["cart_position", "cart_velocity", "pole_angle", "pole_angular_velocity"]


def relay_on(s, redis_url, streams, **kw):
    return WorldRelay(redis_url=redis_url, input_topic=s.input, output_topic=s.output,
                      consumer_group=streams.name("group"), **kw)


async def test_episode_runs_from_reset_to_termination_and_locks_until_the_next_reset(
        redis_url, streams, sim_streams, run_relay):
    s = sim_streams()
    relay = relay_on(s, redis_url, streams)
    await relay.init()
    await run_relay(relay)

    await s.send({"type": "set_scenario", "sim_id": "cart", "scenario": {"seed": 7}})
    assert (await s.reply())[1]["type"] == "set_scenario_response"
    reset_id = await s.send({"type": "reset", "sim_id": "cart", "episode_id": "ep-1", "request_id": 41},
                            correlation_id="corr-r")
    fields, reply = await s.reply()
    assert list(reply) == STEP_KEYS and list(reply["result"]) == RESULT_KEYS
    assert fields["unique_id"] == "cart" and fields["correlation_id"] == "corr-r"
    assert reply["sim_id"] == "cart" and reply["episode_id"] == "ep-1" and reply["request_id"] == 41
    assert reply["message_id"] == reset_id and reply["correlation_id"] == "corr-r" and reply["episode_step"] == 0
    result = reply["result"]
    assert list(result["sim_sensors"]) == CARTPOLE_KEYS
    assert result["sim_reward"] == 0.0 and isinstance(result["sim_reward"], float)
    assert result["sim_terminated"] is False and result["truncated"] is False

    # Pushing left topples the pole; the host's loop sends one step per reply, numbered from 0.
    step = 0
    while True:
        step_id = await s.send({"type": "step", "action": 0, "done": False, "step_number": step,
                                "episode_id": "ep-1"}, unique_id="cart")
        fields, reply = await s.reply()
        assert list(reply) == STEP_KEYS and list(reply["result"]) == RESULT_KEYS
        assert fields["unique_id"] == "cart" and "correlation_id" not in fields
        assert reply["message_id"] == step_id and reply["correlation_id"] is None and reply["request_id"] is None
        assert reply["sim_id"] == "cart" and reply["episode_id"] == "ep-1"
        step += 1
        assert reply["episode_step"] == step
        assert reply["result"]["sim_reward"] == 1.0 and reply["result"]["truncated"] is False
        if reply["result"]["sim_terminated"]:
            break
        assert step < 100
    assert await relay.is_compute_done() is False

    # The episode is over: done locks the sim; its steps go unanswered until a new reset.
    await s.send({"type": "step", "sim_id": "cart", "action": 0, "done": True, "episode_id": "ep-1"})
    await s.send({"type": "step", "sim_id": "cart", "action": 0, "step_number": step, "episode_id": "ep-1"})
    await s.send({"type": "get_scenario", "sim_id": "cart"})
    assert (await s.reply())[1]["type"] == "get_scenario_response"
    assert relay.sim_done_state == {"cart": True}

    await s.send({"type": "reset", "sim_id": "cart", "episode_id": "ep-2"})
    await s.send({"type": "step", "sim_id": "cart", "action": 1, "step_number": 0, "episode_id": "ep-2"})
    (_, reset2), (_, step2) = await s.replies(2)
    assert reset2["episode_id"] == "ep-2" and reset2["episode_step"] == 0
    assert step2["episode_step"] == 1 and step2["result"]["sim_terminated"] is False
    assert relay.sim_done_state == {}


async def test_control_requests_answer_through_the_streams(redis_url, streams, sim_streams, run_relay):
    s = sim_streams()
    relay = relay_on(s, redis_url, streams, env_init={"env_id": "FrozenLake-v1", "render_mode": "ansi"})
    await relay.init()
    await run_relay(relay)

    requests = [
        ({"type": "make", "run_id": "run-9"}, "corr-make"),
        ({"type": "sensor_space_info", "request_id": "req-s"}, None),
        ({"type": "action_space_info"}, "corr-a"),
        ({"type": "action_space_sample"}, None),
        ({"type": "set_scenario", "scenario": {"seed": 1}}, None),
        ({"type": "get_scenario"}, None),
        ({"type": "reset", "episode_id": "e"}, None),
        ({"type": "get_render"}, None),
        ({"type": "close"}, None),
        ({"type": "get_scenario"}, None),
        ({"type": "teleport"}, "corr-x"),
    ]
    ids = [await s.send(dict(payload, sim_id="lake"), correlation_id=corr) for payload, corr in requests]
    replies = [payload for _, payload in await s.replies(len(requests))]
    make, sensor, action, sample, set_s, get_s, _reset, render, close, after_close, unknown = replies

    assert list(make) == ["type", "result", "message_id", "correlation_id", "episode_step"]
    assert make["result"]["run_id"] == "run-9" and make["result"]["env_id"] == "FrozenLake-v1"
    assert (make["message_id"], make["correlation_id"], make["episode_step"]) == (ids[0], "corr-make", 0)
    assert list(sensor) == ["type", "result", "request_id", "message_id", "correlation_id"]
    assert sensor["type"] == "sensor_space_info_response" and sensor["request_id"] == "req-s"
    assert sensor["result"]["type"] == "Dict" and list(sensor["result"]["spaces"]) == ["state"]
    assert action["result"] == {"type": "Discrete", "n": 4, "start": 0}
    assert action["request_id"] is None and action["correlation_id"] == "corr-a"
    assert list(sample) == ["type", "result", "message_id", "correlation_id"] and sample["result"] in range(4)
    assert list(set_s) == ["type", "message_id", "correlation_id"] and set_s["type"] == "set_scenario_response"
    assert get_s["type"] == "get_scenario_response" and get_s["result"] == {"seed": 1}
    assert render["type"] == "get_render_response" and "S" in render["result"]
    assert list(close) == ["type", "message_id", "correlation_id"] and close["type"] == "close_response"
    # The closed component stays registered: it still holds the scenario set before.
    assert after_close["result"] == {"seed": 1} and after_close["message_id"] == ids[9]
    assert unknown == {"type": "error", "error": "Unknown request type: teleport", "message_id": ids[10]}
    assert relay.get_sim_ids() == ["lake"]


async def test_paired_replicas_each_answer_only_their_own_sim(redis_url, redis, streams, sim_streams, run_relay):
    s = sim_streams()
    one = WorldRelay(redis_url=redis_url, input_topic=s.input, output_topic=s.output + ".1",
                     consumer_group=streams.name("group"), assigned_sim_id="s1")
    two = WorldRelay(redis_url=redis_url, input_topic=s.input, output_topic=s.output + ".2",
                     consumer_group=streams.name("group"), assigned_sim_id="s2")
    for node in (one, two):
        await node.init()
        await run_relay(node)

    sent = [
        await s.send({"type": "get_scenario", "sim_id": "s2"}),
        await s.send({"type": "get_scenario"}),  # no sim id anywhere: "default", nobody's
        await s.send({"type": "get_scenario"}, unique_id="s1"),
        await s.send({"type": "reset", "sim_id": "s1", "episode_id": "e1"}),
        await s.send({"type": "get_scenario", "sim_id": "s3"}),
    ]
    out1 = sim_streams(s.input, s.output + ".1")
    out2 = sim_streams(s.input, s.output + ".2")
    first = [p["message_id"] for _, p in await out1.replies(2)]
    second = [p["message_id"] for _, p in await out2.replies(1)]
    # A barrier per replica: its answer to a later request shows that nothing else was published before it.
    last1 = await s.send({"type": "close", "sim_id": "s1"})
    last2 = await s.send({"type": "close", "sim_id": "s2"})
    assert (await out1.reply())[1]["message_id"] == last1
    assert (await out2.reply())[1]["message_id"] == last2

    assert first == [sent[2], sent[3]] and second == [sent[0]]
    assert one.get_sim_ids() == ["s1"] and two.get_sim_ids() == ["s2"]
    groups = {g["name"].decode() for g in await redis.xinfo_groups(s.input)}
    assert groups == {streams.name("group") + "-s1", streams.name("group") + "-s2"}


async def test_two_sims_on_one_relay_step_interleaved_without_dropping_a_step(
        redis_url, streams, sim_streams, run_relay):
    s = sim_streams()
    relay = relay_on(s, redis_url, streams)
    await relay.init()
    await run_relay(relay)

    await s.send({"type": "reset", "sim_id": "a", "episode_id": "ea"})
    await s.send({"type": "reset", "sim_id": "b", "episode_id": "eb"})
    for step in range(3):
        for sim in ("a", "b"):
            await s.send({"type": "step", "sim_id": sim, "action": step % 2, "step_number": step,
                          "episode_id": f"e{sim}"})
    # A repeated delivery of each sim's step 1 is still recognised, per sim.
    await s.send({"type": "step", "sim_id": "a", "action": 0, "step_number": 1, "episode_id": "ea"})
    await s.send({"type": "step", "sim_id": "b", "action": 0, "step_number": 1, "episode_id": "eb"})
    await s.send({"type": "get_scenario", "sim_id": "a"})

    replies = [p for _, p in await s.replies(9)]
    seen = [(p["type"], p.get("sim_id"), p.get("episode_id"), p.get("episode_step")) for p in replies]
    assert seen == [
        ("step", "a", "ea", 0), ("step", "b", "eb", 0),
        ("step", "a", "ea", 1), ("step", "b", "eb", 1),
        ("step", "a", "ea", 2), ("step", "b", "eb", 2),
        ("step", "a", "ea", 3), ("step", "b", "eb", 3),
        ("get_scenario_response", None, None, None),
    ]
    assert all(list(p["result"]) == RESULT_KEYS for p in replies[:8])


async def test_a_lone_surrogate_in_the_sim_id_still_gets_its_reply(redis_url, streams, sim_streams, run_relay):
    # No unique id on the request: the reply's routing id is its "sim_id", which UTF-8 cannot carry as it is.
    s = sim_streams()
    relay = relay_on(s, redis_url, streams)
    await relay.init()
    await run_relay(relay)
    request_id = await s.send({"type": "reset", "sim_id": "cart-\udc80", "episode_id": "ep-1"}, correlation_id="c-1")
    [(fields, reply)] = await s.replies(1, patience=1.0)
    assert reply["type"] == "step" and reply["message_id"] == request_id
    assert reply["sim_id"] == "cart-\udc80" and list(reply["result"]) == RESULT_KEYS
    assert fields["unique_id"] == "cart-\\udc80" and fields["correlation_id"] == "c-1"
