"""The agent relay as a node on a real redis-server, with the real agent component and a cart-pole policy."""

import asyncio
import logging
from types import SimpleNamespace

from korva_core import spaces as ks
from korva_core.networking.config.agent_processor_context import AgentDefinition, make_context_factory
from korva_core.networking.remote_agent.v2.agent_component import save_cartpole_controller
from korva_core.networking.remote_agent.v2.policyrelay import EventMessage
from korva_core.orchestration.orchestration import Orchestration

from policyrelay_support import CARTPOLE_KEYS, RESULT_KEYS, STEP_REPLY_KEYS, cart_context, cartpole_obs, cartpole_space
from shared_support import wait_until

SENSORS = [{"name": key} for key in CARTPOLE_KEYS]


async def push_schema(node, action_space=None):
    """The three pushes of a training run; returns their replies."""
    ids = [await node.send({"type": "set_sensor_space", "sensor_space": cartpole_space().to_json()}),
           await node.send({"type": "set_sensors", "sensors": SENSORS}, correlation_id="c-sensors"),
           await node.send({"type": "set_action_space",
                            "action_space": action_space or {"type": "Discrete", "n": 2, "start": 0}})]
    replies = [payload for payload, _ in await node.replies(3)]
    return ids, replies


async def test_the_pushes_lock_the_schema_and_open_the_step_gate(stream_relay, running):
    relay = stream_relay(context=cart_context(sim_sensor_space=None, action_space=None))
    async with running(relay) as node:
        early = await node.send({"type": "step", "result": {"sim_sensors": cartpole_obs()}}, unique_id="sim-0")
        (refused, _), = await node.replies(1)
        ids, replies = await push_schema(node)
        await node.send({"type": "step", "result": {"sim_sensors": cartpole_obs()}}, unique_id="sim-0")
        (step, _), = await node.replies(1)

    assert refused == {"type": "error", "error": "Step received before training observation schema was ready",
                       "message_id": early}
    assert replies == [
        {"type": "set_sensor_space_response", "status": "success", "message_id": ids[0], "correlation_id": None},
        {"type": "set_sensors_response", "status": "success", "message_id": ids[1], "correlation_id": "c-sensors"},
        {"type": "set_action_space_response", "status": "success", "message_id": ids[2], "correlation_id": None}]
    assert relay._schema_ready.is_set() and relay._locked_observation_flat_shape == (4,)
    assert relay._locked_action_space == ks.Discrete(2)
    assert [s.name for s in relay.context.orchestration.sensors] == CARTPOLE_KEYS
    assert step["type"] == "step" and step["result"]["korva_obs"] == {"observation": [0.0] * 4, "action_mask": [1, 1]}


async def test_model_reset_and_steps_over_the_streams(stream_relay, running, tmp_path):
    model = save_cartpole_controller(tmp_path / "controller.json")
    relay = stream_relay()
    async with running(relay) as node:
        await push_schema(node)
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
    assert "missing from the step's sim_sensors" in bad["result"]["error"]

    assert unknown == {"type": "error", "error": "Unknown request type: teleport", "message_id": unknown_id}
    assert unknown_fields["unique_id"] == "sim-1"
    assert relay._current_episode_by_unique == {"sim-0": "ep-1"}
    assert list(relay.agent_processors) == ["sim-0", "sim-1"]


def perceptor_reply(name, output_key):
    space = ks.Dict([*cartpole_space().spaces.items(), (output_key, ks.Box(0.0, 1.0, (1,)))])
    return {"type": "sensor_space_info_response", "result": space.to_json(), "perceptor_names": [name],
            "sim_id": "0", "request_id": "r"}


async def test_perceptor_replies_merge_and_lock_once_every_perceptor_reported(stream_relay, running):
    context = cart_context(perceptors_handled_externally=True,
                           perceptors=[SimpleNamespace(name="alpha"), SimpleNamespace(name="beta")])
    relay = stream_relay(context=context)
    async with running(relay) as node:
        await push_schema(node)
        assert not relay._schema_ready.is_set()  # no perceptor has reported
        answered = await node.send({"type": "training_observation_space_info", "request_id": "q-1"},
                                   unique_id="sim-0", correlation_id="c-q1")
        timing_out = await node.send({"type": "training_observation_space_info", "request_id": "q-2",
                                      "timeout_s": 0.001})
        (timed_out, timed_out_fields), = await node.replies(1)
        await node.send(perceptor_reply("alpha", "p1"))
        early = await node.send({"type": "step", "result": {"sim_sensors": cartpole_obs()}})
        (refused, _), = await node.replies(1)
        await node.send(perceptor_reply("beta", "p2"))
        (info, info_fields), = await node.replies(1)
        await node.no_more_replies()  # the sensor-space replies are not answered

    assert timed_out == {"type": "training_observation_space_info_response", "request_id": "q-2",
                         "message_id": timing_out, "correlation_id": None, "result": None,
                         "error": "Training observation schema did not settle within 0.001s"}
    assert "correlation_id" not in timed_out_fields
    assert refused["error"] == "Step received before training observation schema was ready"
    assert refused["message_id"] == early
    assert list(relay._discovered_vantorium_sensor_space.spaces) == [*CARTPOLE_KEYS, "p1", "p2"]
    assert relay._received_perceptor_names == {"alpha", "beta"}
    assert relay._locked_observation_flat_shape == (6,)
    assert info == {"type": "training_observation_space_info_response", "request_id": "q-1", "message_id": answered,
                    "correlation_id": "c-q1",
                    "result": {"observation_space": relay._locked_training_observation_space.to_json(),
                               "action_space": {"type": "Discrete", "n": 2, "start": 0}}}
    assert list(info["result"]["observation_space"]["spaces"]) == [*CARTPOLE_KEYS, "p1", "p2"]
    assert (info_fields["correlation_id"], info_fields["unique_id"]) == ("c-q1", "sim-0")
    assert relay._background_tasks == set()


async def test_the_broadcast_locks_a_relay_without_perceptor_replies(stream_relay, running):
    context = cart_context(perceptors_handled_externally=True, perceptors=[SimpleNamespace(name="alpha")])
    resolved = ks.Dict([*cartpole_space().spaces.items(), ("p1", ks.Box(0.0, 1.0, (2,)))])
    relay = stream_relay(context=context)
    async with running(relay) as node:
        await push_schema(node)
        broadcast = await node.send({"type": "training_observation_space_broadcast",
                                     "observation_space": resolved.to_json()})
        await node.handled(broadcast)
        await node.no_more_replies()
    assert relay._schema_ready.is_set() and relay._discovered_space_is_final is True
    assert relay._locked_training_observation_space == resolved and relay._locked_observation_flat_shape == (6,)
    assert relay._received_perceptor_names == set()


async def test_a_training_boundary_switches_the_agent(stream_relay, running, tmp_path):
    orchestration = Orchestration(["cart", "pole"])
    known = make_context_factory([AgentDefinition("cart"), AgentDefinition("pole")], orchestration=orchestration,
                                 connection_urls={"broker": "new"})

    async def factory(agent_name):  # "alias" resolves to an agent of another name
        return await known("cart" if agent_name == "alias" else agent_name)

    old = cart_context(connection_urls={"broker": "old", "sim": "s"})
    relay = stream_relay(context=old, context_factory=factory)
    model = save_cartpole_controller(tmp_path / "controller.json")
    async with running(relay) as node:
        await push_schema(node)
        await node.send({"type": "update_model", "model_uri": model})
        await node.send({"type": "reset"}, unique_id="sim-0")
        await node.replies(1)
        switch = await node.send({"type": "skill_training_started", "skill_name": "pole", "total_cycles": 3,
                                  "checkpoint_uris": {"cart": "file:///ckpt/cart", "ghost": "x"}},
                                 correlation_id="boundary")
        alias = await node.send({"type": "skill_training_started", "skill_name": "alias"})
        ghost = await node.send({"type": "skill_training_started", "skill_name": "ghost"})
        step = await node.send({"type": "step", "result": {"sim_sensors": cartpole_obs()}}, unique_id="sim-0")
        (switched, _), (resolved, _), (missing, _), (refused, _) = await node.replies(4)

    assert switched == {"type": "skill_training_started_response", "status": "success", "skill_name": "pole",
                        "message_id": switch, "correlation_id": "boundary"}
    assert resolved == {"type": "error", "error": "context_factory resolved 'cart' for requested agent 'alias'",
                        "message_id": alias}
    assert missing == {"type": "error", "error": "context_factory returned no agent context for 'ghost'",
                       "message_id": ghost}
    assert refused == {"type": "error", "error": "Step received before training observation schema was ready",
                       "message_id": step}
    assert relay.context is not old and relay.context.agent.get_name() == "pole"
    assert relay.context.connection_urls == {"broker": "new", "sim": "s"}
    assert orchestration.get_node_by_name("cart").checkpoint_uri == "file:///ckpt/cart"
    assert relay.agent_processors == {} and relay._last_model_update_uri is None
    assert relay._is_updating_model is False and not relay._model_update_lock.locked()


async def test_stop_ends_the_pending_information_requests(stream_relay, running, redis):
    # The loop closes the relay's client once it stops: a responder that went on would publish through it, opening
    # a connection that nobody closes.
    relay = stream_relay(context=cart_context(action_space=None))
    async with running(relay) as node:
        pending = await node.send({"type": "training_observation_space_info", "request_id": "q-1"})
        [responder] = await wait_until(lambda: set(relay._background_tasks), "the responder")
    # The set loses the task in its done-callback, which runs after the task is done.
    await wait_until(lambda: not relay._background_tasks, "the responder gone from the set")
    assert responder.cancelled()
    # Unanswered, the request stays pending, for the relay that serves next.
    [entry] = await redis.xpending_range(relay.input_topic, relay.consumer_group, "-", "+", 10)
    assert entry["message_id"].decode() == pending

    # A request of the batch that the stop let finish starts no responder either.
    late = EventMessage(message_id="9-0", timestamp=0.0, data={"type": "training_observation_space_info"})
    assert await relay.process_message(late) is None and relay._background_tasks == set()

    connections = {client["id"] for client in await redis.client_list()}
    relay._lock_schema({"filtered_vantorium_sensor_space": None, "action_space": None})
    others = asyncio.all_tasks() - {asyncio.current_task()}
    if others:  # whatever the lock released has run
        await asyncio.wait(others, timeout=10)
    assert await redis.xlen(relay.output_topic) == 0
    assert {client["id"] for client in await redis.client_list()} <= connections  # none opened since the stop

    # Started again, the relay answers requests as before, and the one left pending, once.
    async with running(relay) as node:
        asked = await node.send({"type": "training_observation_space_info", "request_id": "q-2"})
        replies = sorted((reply["request_id"], reply["message_id"], reply["result"] is not None)
                         for reply, _ in await node.replies(2))
        await node.handled(asked)
        await node.no_more_replies()
    assert replies == [("q-1", pending, True), ("q-2", asked, True)]


async def test_an_answer_the_server_refuses_goes_out_once_the_server_takes_it(
        stream_relay, running, redis, redis_server, user, caplog):
    name = await user()
    relay = stream_relay(context=cart_context(action_space=None),
                         redis_url=f"redis://{name}:pw@127.0.0.1:{redis_server['port']}/0")
    caplog.set_level(logging.ERROR, logger="korva_core.networking.streamhub")
    async with running(relay) as node:
        asked = await node.send({"type": "training_observation_space_info", "request_id": "q-1"})
        await wait_until(lambda: relay._background_tasks, "the responder")
        await redis.execute_command("ACL", "SETUSER", name, "-xadd")
        refused_before = await refused_xadds(redis)
        relay._lock_schema({"filtered_vantorium_sensor_space": None, "action_space": None})

        def refused():
            return [r for r in caplog.records if r.getMessage().startswith("[StreamHub] Redis refuses this node's")]

        async def refused_again():
            return await refused_xadds(redis) >= refused_before + 3

        # The responder's publish, then the kept reply's, refused: the request stays pending meanwhile.
        await wait_until(refused_again, "refused tries")
        assert await redis.xlen(relay.output_topic) == 0
        [entry] = await redis.xpending_range(relay.input_topic, relay.consumer_group, "-", "+", 10)
        assert entry["message_id"].decode() == asked
        await redis.execute_command("ACL", "SETUSER", name, "+xadd")
        [(reply, fields)] = await node.replies(1)
        await node.handled(asked)
        await node.no_more_replies()
    assert (reply["type"], reply["request_id"], reply["message_id"]) == (
        "training_observation_space_info_response", "q-1", asked)
    assert len(refused()) == 1 and "no permissions to run the 'xadd' command" in refused()[0].getMessage()


async def refused_xadds(redis):
    """How many XADDs the server has refused, of any client."""
    return int((await redis.info("commandstats")).get("cmdstat_xadd", {}).get("rejected_calls", 0))


async def test_a_time_out_that_is_no_number_of_seconds_in_range_is_answered_at_once(stream_relay, running):
    # NaN and 1e300 were never answered (NaN failed the responder, 1e300 waited for ever), nor were inf and -1.
    relay = stream_relay(context=cart_context(action_space=None))
    given = [float("nan"), 1e300, float("inf"), -1]
    async with running(relay) as node:
        asked = [await node.send({"type": "training_observation_space_info", "request_id": f"q-{n}", "timeout_s": t},
                                 correlation_id=f"c-{n}") for n, t in enumerate(given)]
        # Each responder publishes its own reply: in any order.
        replies = {fields["correlation_id"]: reply for reply, fields in await node.replies(len(given))}
    assert [(replies[f"c-{n}"]["type"], replies[f"c-{n}"]["message_id"]) for n in range(len(given))] == [
        ("error", entry) for entry in asked]
    assert [replies[f"c-{n}"]["error"].rsplit(" ", 1)[1] for n in range(len(given))] == ["nan", "1e+300", "inf", "-1.0"]
    assert relay._background_tasks == set()


async def test_many_waiting_information_requests_are_all_answered_once_without_an_error(
        stream_relay, running, redis, caplog):
    # Their answers are published at once when the schema locks: far more than the client's pool of connections.
    relay = stream_relay(context=cart_context(action_space=None))
    caplog.set_level(logging.INFO)
    count = 2000
    async with running(relay) as node:
        async with redis.pipeline(transaction=False) as pipe:
            for n in range(count):
                pipe.xadd(relay.input_topic, {"data": f'{{"type": "training_observation_space_info", '
                                                      f'"request_id": "q-{n}"}}', "timestamp": "0"})
            asked = [entry.decode() for entry in await pipe.execute()]
        await wait_until(lambda: len(relay._background_tasks) == count, "every request waiting", timeout=120)
        relay._lock_schema({"filtered_vantorium_sensor_space": None, "action_space": None})
        replies = await node.replies(count, timeout=120)
        await node.handled(asked[-1])
        await node.no_more_replies()
    assert sorted(reply["message_id"] for reply, _ in replies) == sorted(asked)
    assert {reply["request_id"] for reply, _ in replies} == {f"q-{n}" for n in range(count)}
    assert all(reply["result"] is not None for reply, _ in replies)
    assert [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING] == []
