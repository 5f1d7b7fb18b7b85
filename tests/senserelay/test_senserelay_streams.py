"""The perceptor relay as a node on a real redis-server, between the simulator relay and the agent relay."""

import asyncio
import json
import logging
import math

import pytest

from korva_core.episodes.nodes import RunningNodes, Streams
from korva_core.episodes.runner import EpisodeRunner, RelayError
from korva_core.networking.config.agent_processor_context import build_context
from korva_core.networking.remote_agent.v2.agent_component import AgentComponent, save_linear_policy
from korva_core.networking.remote_agent.v2.policyrelay import PolicyRelay
from korva_core.networking.remote_perceptor.v2.perceptors import cartpole_perceptors
from korva_core.networking.remote_perceptor.v2.senserelay import SenseRelay
from korva_core.networking.sim.v2.worldrelay import WorldRelay
from korva_core.orchestration.perceptor import PerceptorSchema

from senserelay_support import CARTPOLE_KEYS, LOGGER, STEP_KEYS, STEP_RESULT_KEYS
from shared_support import wait_until

FEATURES = ["pole_momentum_sign", "cart_offset", "pole_angle_change"]
# The CartPole controller reading the perceptor's pole_angle_change in place of the angular velocity.
CONTROLLER = [[0.0] * 7, [0.1, 0.5, 10.0, 0.0, 0.0, 0.0, 100.0]]


@pytest.fixture
def wiring(streams):
    return Streams(sim_input=streams.name("sim.in"), sim_output=streams.name("sim.out"),
                   agent_input=streams.name("perceptor.out"), agent_output=streams.name("agent.out"))


def sim_relay(redis_url, wiring):
    return WorldRelay({"env_id": "CartPole-v1"}, redis_url, wiring.sim_input, wiring.sim_output,
                      consumer_group=f"{wiring.sim_input}-group")


def perceptor_relay(redis_url, wiring, perceptors, name="perceptor", output=None):
    return SenseRelay(perceptor_impls=perceptors, redis_url=redis_url, input_topic=wiring.sim_output,
                      output_topic=output or wiring.agent_input, consumer_group=f"{wiring.sim_output}-{name}")


def agent_relay(redis_url, wiring, perceptors):
    context = build_context("cart", perceptors=perceptors, perceptors_handled_externally=True)
    return PolicyRelay(context, AgentComponent, redis_url, wiring.agent_input, wiring.agent_output,
                       consumer_group=f"{wiring.agent_input}-group")


async def entries(redis, stream):
    return [(fields, json.loads(fields[b"data"])) for _, fields in await redis.xrange(stream)]


async def test_episodes_step_through_the_perceptor_relay_and_the_agent_sees_its_features(
        redis_url, redis, wiring, tmp_path):
    controller = save_linear_policy(tmp_path / "controller.json", CONTROLLER, [0.0, 0.0])
    perceptor = perceptor_relay(redis_url, wiring, cartpole_perceptors())
    nodes = await RunningNodes(sim_relay(redis_url, wiring), perceptor,
                               agent_relay(redis_url, wiring, cartpole_perceptors())).start()
    try:
        async with EpisodeRunner(redis_url, episodes_stream=None, **vars(wiring)) as runner:
            setup = await runner.setup("CartPole-v1")
            await runner.update_model(controller)
            episodes = [await runner.run_episode(max_steps=40) for _ in range(3)]
    finally:
        await nodes.stop()

    observation_space = setup["schema"]["result"]["observation_space"]
    assert list(observation_space["spaces"]) == CARTPOLE_KEYS + FEATURES
    for episode in episodes:
        assert episode.steps == 40 and episode.termination == "step limit"  # balanced with the perceived feature
        for reply in episode.replies:
            assert list(reply["result"]["sensors_filtered"]) == CARTPOLE_KEYS + FEATURES
            assert len(reply["result"]["policy_observation"]) == 7

    # What the agent read is what the perceptor derived from the simulator's observation of the same step.
    sim_steps = {p["correlation_id"]: p for _, p in await entries(redis, wiring.sim_output) if p["type"] == "step"}
    perceived = [(f, p) for f, p in await entries(redis, wiring.agent_input) if p["type"] == "step"]
    assert len(perceived) == len(sim_steps) == 3 * 41
    for fields, step in perceived:
        assert list(step) == STEP_KEYS and list(step["result"]) == STEP_RESULT_KEYS
        source = sim_steps[step["correlation_id"]]
        assert (fields[b"unique_id"], fields[b"correlation_id"].decode()) == (b"sim-0", step["correlation_id"])
        assert {k: step[k] for k in ("sim_id", "episode_id", "episode_step")} == {
            k: source[k] for k in ("sim_id", "episode_id", "episode_step")}
        sensors, raw = step["result"]["sim_sensors"], source["result"]["sim_sensors"]
        assert {k: sensors[k] for k in CARTPOLE_KEYS} == raw
        omega = raw["pole_angular_velocity"][0]
        assert sensors["pole_momentum_sign"] == [math.copysign(1.0, omega) if omega else 0.0]
        assert sensors["cart_offset"] == [pytest.approx(max(-1.0, min(1.0, raw["cart_position"][0] / 2.4)))]
        for key in ("sim_reward", "sim_terminated", "truncated", "info"):
            assert step["result"][key] == source["result"][key]

    # A new episode id reset the session's perceptors: each episode's first change is measured from nothing.
    firsts = [s for _, s in perceived if s["episode_step"] == 0]
    assert [s["result"]["sim_sensors"]["pole_angle_change"] for s in firsts] == [[0.0]] * 3
    component = perceptor.perceptor_components["sim-0"]
    assert list(perceptor.perceptor_components) == ["sim-0"] and component.resets == 2
    assert perceptor._current_episode_per_session["sim-0"] == episodes[-1].episode_id


async def test_two_perceptor_relays_augment_the_sensor_space_and_lock_the_agent_s_schema(redis_url, redis, wiring,
                                                                                       caplog):
    caplog.set_level(logging.WARNING, logger=LOGGER)
    momentum, offset = cartpole_perceptors()[:2]
    agent = agent_relay(redis_url, wiring, [momentum, offset])
    first = perceptor_relay(redis_url, wiring, [momentum], name="first")
    second = perceptor_relay(redis_url, wiring, [offset], name="second")
    nodes = await RunningNodes(sim_relay(redis_url, wiring), first, agent).start()
    later = None
    try:
        async with EpisodeRunner(redis_url, episodes_stream=None, **vars(wiring)) as runner:
            await runner.request_sim({"type": "make", "env_id": "CartPole-v1"}, "make_response")
            space = (await runner.request_sim({"type": "sensor_space_info", "request_id": "r1"},
                                              "sensor_space_info_response"))["result"]
            await runner.request_agent({"type": "set_sensor_space", "sensor_space": space},
                                       "set_sensor_space_response")
            await runner.request_agent({"type": "set_sensors", "sensors": [{"name": k} for k in CARTPOLE_KEYS]},
                                       "set_sensors_response")
            await runner.request_agent({"type": "set_action_space",
                                        "action_space": {"type": "Discrete", "n": 2, "start": 0}},
                                       "set_action_space_response")
            await wait_until(lambda: agent._received_perceptor_names == {"pole_momentum_sign"}, "the first reply")
            assert not agent._schema_ready.is_set()  # one of the two perceptors has reported
            # The second relay's group starts at the stream's beginning: it reads the same simulator reply.
            later = await RunningNodes(second).start()
            await asyncio.wait_for(agent._schema_ready.wait(), 20)
    finally:
        if later is not None:
            await later.stop()
        await nodes.stop()

    replies = [p for _, p in await entries(redis, wiring.agent_input) if p["type"] == "sensor_space_info_response"]
    assert [r["perceptor_names"] for r in replies] == [["pole_momentum_sign"], ["cart_offset"]]
    for reply, feature in zip(replies, ["pole_momentum_sign", "cart_offset"]):
        assert list(reply["result"]["spaces"]) == CARTPOLE_KEYS + [feature]
        assert (reply["sim_id"], reply["request_id"]) == (None, "r1")  # the simulator's reply names no sim_id
    assert agent._received_perceptor_names == {"pole_momentum_sign", "cart_offset"}
    assert list(agent._locked_training_observation_space.spaces) == CARTPOLE_KEYS + [
        "pole_momentum_sign", "cart_offset"]
    assert agent._locked_observation_flat_shape == (6,)
    # The simulator's make reply passed through each relay as it came, with its ids; nothing was answered with an
    # error, and the action space reply was dropped.
    [(made_fields, made)] = [(f, p) for f, p in await entries(redis, wiring.sim_output) if p["type"] == "make_response"]
    passed = [(f, p) for f, p in await entries(redis, wiring.agent_input) if p["type"] == "make_response"]
    assert passed == [(made_fields | {b"timestamp": f[b"timestamp"], b"data": f[b"data"]}, made) for f, _ in passed]
    assert len(passed) == 2 and made_fields[b"correlation_id"] and made_fields[b"unique_id"]
    assert [p for _, p in await entries(redis, wiring.agent_input) if p["type"] == "error"] == []
    assert not [r for r in caplog.records if r.levelno >= logging.WARNING and r.name == LOGGER]


class FailingPerceptor:
    name = "fragile"

    def output_space(self):
        from korva_core import spaces as ks

        return ks.Dict([("fragile", ks.Box(-1.0, 1.0, (1,)))])

    async def perceive(self, obs):
        if "pole_angle" not in obs:
            raise KeyError("the fragile perceptor needs pole_angle")
        return {"fragile": [0.0]}


async def test_a_failed_perception_reaches_the_agent_as_a_failed_step_and_the_relay_goes_on(
        redis_url, redis, wiring, running):
    relay = perceptor_relay(redis_url, wiring, [FailingPerceptor()])
    async with running(relay) as node:
        bad = await node.send({"type": "step", "sim_id": "sim-0", "episode_id": "e1", "episode_step": 3,
                               "result": {"sim_sensors": {"cart_position": [0.0]}, "sim_reward": 1.0}},
                              unique_id="sim-0", correlation_id="c-bad")
        good = await node.send({"type": "step", "sim_id": "sim-0", "episode_id": "e1", "episode_step": 4,
                                "result": {"sim_sensors": {"pole_angle": [0.1]}}}, unique_id="sim-0")
        unknown = await node.send({"type": "teleport"}, unique_id="sim-0")
        (failed, failed_fields), (perceived, _), (refused, _) = await node.replies(3)
    assert failed == {"type": "step",
                      "result": {"sim_sensors": None, "sim_reward": 1.0, "sim_terminated": False, "truncated": False,
                                 "info": {}, "perception_error": "'the fragile perceptor needs pole_angle'"},
                      "sim_id": "sim-0", "episode_id": "e1", "message_id": bad, "correlation_id": "c-bad",
                      "episode_step": 3}
    assert (failed_fields["unique_id"], failed_fields["correlation_id"]) == ("sim-0", "c-bad")
    assert perceived["message_id"] == good
    assert perceived["result"]["sim_sensors"] == {"pole_angle": [0.1], "fragile": [0.0]}
    assert refused == {"type": "error", "error": "Unknown request type: teleport", "message_id": unknown}
    assert (await redis.xpending(relay.input_topic, relay.consumer_group))["pending"] == 0


async def test_a_failed_perception_makes_the_agent_answer_with_an_error_not_an_action(redis_url, redis, wiring):
    agent = agent_relay(redis_url, wiring, [])
    agent.context.perceptors_handled_externally = False
    perceptor = perceptor_relay(redis_url, wiring, [FailingPerceptor()])
    nodes = await RunningNodes(perceptor, agent).start()
    try:
        async with EpisodeRunner(redis_url, episodes_stream=None, **vars(wiring)) as runner:
            space = {"type": "Dict", "spaces": {"cart_position": {"type": "Box", "low": [-5.0], "high": [5.0],
                                                                   "shape": [1], "dtype": "float32"}}}
            await runner.request_agent({"type": "set_sensor_space", "sensor_space": space},
                                       "set_sensor_space_response")
            await runner.request_agent({"type": "set_sensors", "sensors": [{"name": "cart_position"}]},
                                       "set_sensors_response")
            await runner.request_agent({"type": "set_action_space",
                                        "action_space": {"type": "Discrete", "n": 2, "start": 0}},
                                       "set_action_space_response")
            await runner.send(wiring.sim_output, {"type": "step", "sim_id": "sim-0",
                                                  "result": {"sim_sensors": {"cart_position": [0.0]}}}, "c-1")
        reply = None
        for _ in range(400):
            found = [json.loads(f[b"data"]) for _, f in await redis.xrange(wiring.agent_output)
                     if f.get(b"correlation_id") == b"c-1"]
            if found:
                reply = found[0]
                break
            await asyncio.sleep(0.05)
    finally:
        await nodes.stop()
    assert reply["type"] == "step" and reply["result"]["type"] == "error"
    assert reply["result"]["error"] == "perception failed: 'the fragile perceptor needs pole_angle'"


class FallenPolePerceptor:
    """Perceives an upright pole; fails on the observation of a pole that has fallen (the episode's last)."""

    name = "upright"

    def output_space(self):
        from korva_core import spaces as ks

        return ks.Dict([("upright", ks.Box(-1.0, 1.0, (1,)))])

    async def perceive(self, obs):
        # CartPole's own bounds: a looser one let a last step through whose angle lay between the two.
        if abs(obs["pole_angle"][0]) > 12 * 2 * math.pi / 360 or abs(obs["cart_position"][0]) > 2.4:
            raise ValueError("the pole has fallen")
        return {"upright": [1.0]}


async def test_a_last_step_whose_perception_failed_still_ends_the_episode(redis_url, redis, wiring, tmp_path):
    # A policy that always pushes one way: the pole falls within a few dozen steps.
    controller = save_linear_policy(tmp_path / "controller.json", [[0.0] * 5, [0.0] * 5], [1.0, 0.0])
    perceptor = perceptor_relay(redis_url, wiring, [FallenPolePerceptor()])
    nodes = await RunningNodes(sim_relay(redis_url, wiring), perceptor,
                               agent_relay(redis_url, wiring, [FallenPolePerceptor()])).start()
    try:
        async with EpisodeRunner(redis_url, episodes_stream=None, **vars(wiring)) as runner:
            await runner.setup("CartPole-v1")
            await runner.update_model(controller)
            episode = await runner.run_episode(max_steps=200)
    finally:
        await nodes.stop()
    assert episode.termination == "terminated" and 1 <= episode.steps < 200
    assert episode.total_return == episode.steps  # the last step's reward counted too
    last = episode.replies[-1]["result"]
    assert last == {"type": "error", "error": "perception failed: the pole has fallen",
                    "message_id": episode.replies[-1]["message_id"]}
    assert all("action" in reply["result"] for reply in episode.replies[:-1])


async def test_a_failed_simulator_step_reaches_the_agent_and_the_episode_loop_at_once(
        redis_url, redis, wiring, tmp_path, monkeypatch):
    from korva_core.networking.sim.v2.sim_component import SimComponent

    real_step = SimComponent.step

    async def failing_third_step(self, action):
        if self.step_count == 2:
            raise RuntimeError("the simulator crashed")
        return await real_step(self, action)

    monkeypatch.setattr(SimComponent, "step", failing_third_step)
    controller = save_linear_policy(tmp_path / "controller.json", CONTROLLER, [0.0, 0.0])
    nodes = await RunningNodes(sim_relay(redis_url, wiring), perceptor_relay(redis_url, wiring, cartpole_perceptors()),
                               agent_relay(redis_url, wiring, cartpole_perceptors())).start()
    try:
        # A reply time-out far longer than the test: the failure must come from the step itself.
        async with EpisodeRunner(redis_url, episodes_stream=None, reply_timeout=600, **vars(wiring)) as runner:
            await runner.setup("CartPole-v1")
            await runner.update_model(controller)
            with pytest.raises(RelayError, match="^simulator step failed: the simulator crashed$"):
                await runner.run_episode(max_steps=200)
    finally:
        await nodes.stop()
    def failed_steps(found):
        return [data["result"]["error"] for _, data in found
                if data["type"] == "step" and data["result"].get("type") == "error"]

    assert failed_steps(await entries(redis, wiring.agent_input)) == ["the simulator crashed"]
    assert failed_steps(await entries(redis, wiring.agent_output)) == ["sim_sensors is required for step request"]


def test_perceptor_definitions_are_the_agent_s_declared_names():
    assert [p.name for p in cartpole_perceptors()] == FEATURES
    assert all(isinstance(p, PerceptorSchema) for p in cartpole_perceptors())
