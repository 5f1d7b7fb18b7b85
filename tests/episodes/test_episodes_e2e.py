"""Episodes through the simulator relay and the agent relay over a real redis-server, driven by the host's
episode loop."""

import asyncio
import json
import logging
import os
import socket
import time

import pytest

from korva_core.episodes.nodes import RunningNodes, Streams, make_sim_relay
from korva_core.episodes.runner import EpisodeRunner, RedisRefused, RedisUnavailable
from korva_core.networking.config.agent_processor_context import build_context
from korva_core.networking.remote_agent.v2.agent_component import (
    AgentComponent,
    save_cartpole_controller,
    save_linear_policy,
)
from korva_core.networking.remote_agent.v2.policyrelay import PolicyRelay
from korva_core.networking.sim.v2.worldrelay import WorldRelay

AGENT_RESULT_KEYS = ["action", "top_orchestrator_action", "policy_action", "sensors_filtered", "korva_obs",
                     "teacher_reward", "teacher_success", "teacher_terminated", "truncated", "policy_observation",
                     "_agent_action_space_json", "_agent_action_space_resolved"]
AGENT_REPLY_KEYS = ["type", "result", "sim_id", "episode_id", "connection_urls", "message_id", "correlation_id",
                    "episode_step", "done"]
SIM_STEP_KEYS = ["type", "result", "sim_id", "episode_id", "request_id", "message_id", "correlation_id",
                 "episode_step"]
SIM_RESULT_KEYS = ["sim_sensors", "sim_reward", "sim_terminated", "truncated", "info"]


@pytest.fixture
def models(tmp_path):
    return {
        "left": save_linear_policy(os.path.join(tmp_path, "left.json"), [[0, 0, 0, 0], [0, 0, 0, 0]], [1, 0]),
        "controller": save_cartpole_controller(os.path.join(tmp_path, "controller.json")),
    }


@pytest.fixture
def wiring(streams):
    return Streams(sim_input=streams.name("sim.in"), sim_output=streams.name("sim.out"),
                   agent_output=streams.name("agent.out"))


def relays(redis_url, wiring, component_cls=AgentComponent, group_suffix=""):
    sim = WorldRelay({"env_id": "CartPole-v1"}, redis_url, wiring.sim_input, wiring.sim_output,
                     consumer_group=f"sim-group{group_suffix}")
    agent = PolicyRelay(build_context("cartpole-agent"), component_cls, redis_url, wiring.sim_output,
                        wiring.agent_output, consumer_group=f"agent-group{group_suffix}")
    return sim, agent


@pytest.fixture
async def running(redis_url, wiring):
    nodes = await RunningNodes(*relays(redis_url, wiring)).start()
    yield nodes
    await nodes.stop()


async def test_episodes_through_both_relays(running, redis_url, wiring, redis, models):
    async with EpisodeRunner(redis_url, episodes_stream=None, **vars(wiring)) as runner:
        setup = await runner.setup("CartPole-v1")
        schema = setup["schema"]
        assert list(schema) == ["type", "request_id", "message_id", "correlation_id", "result"]
        assert list(schema["result"]) == ["observation_space", "action_space"]
        assert setup["make"]["type"] == "make_response" and setup["make"]["episode_step"] == 0
        await runner.update_model(models["controller"])
        results = [await runner.run_episode(max_steps=60) for _ in range(2)]

    for result in results:
        assert result.steps == 60 and result.termination == "step limit"
        for n, reply in enumerate(result.replies):
            assert list(reply) == AGENT_REPLY_KEYS and reply["type"] == "step"
            assert list(reply["result"]) == AGENT_RESULT_KEYS
            assert reply["sim_id"] == "sim-0" and reply["episode_id"] == result.episode_id
            assert reply["episode_step"] == n and reply["result"]["action"] in (0, 1)
    # The simulator's step messages, as the agent relay read them.
    sim_steps = [json.loads(f[b"data"]) for _, f in await redis.xrange(wiring.sim_output)]
    step_messages = [m for m in sim_steps if m["type"] == "step"]
    assert len(step_messages) == 2 * 61
    for message in step_messages:
        assert list(message) == SIM_STEP_KEYS and list(message["result"]) == SIM_RESULT_KEYS


async def test_model_update_between_episodes_takes_effect(running, redis_url, wiring, models):
    async with EpisodeRunner(redis_url, episodes_stream=None, **vars(wiring)) as runner:
        await runner.setup("CartPole-v1")
        await runner.update_model(models["left"])
        first = await runner.run_episode()
        assert {r["result"]["action"] for r in first.replies[:-1]} == {0}  # always pushes left
        assert first.terminated and first.steps < 30

        await runner.update_model(models["controller"])
        second = await runner.run_episode(max_steps=200)
    assert second.steps == 200  # the controller balances the pole
    assert {r["result"]["action"] for r in second.replies} == {0, 1}


class BlockingComponent(AgentComponent):
    """Blocks the first time it computes step number `block_at`, until released."""

    block_at = 5
    entered: asyncio.Event
    release: asyncio.Event

    async def compute_step(self, **kwargs):
        if kwargs["episode_step"] == self.block_at and not BlockingComponent.release.is_set():
            BlockingComponent.entered.set()
            await BlockingComponent.release.wait()
        return await super().compute_step(**kwargs)


async def test_cancelled_relay_restarts_and_no_step_is_lost(redis_url, wiring, redis, models):
    BlockingComponent.entered, BlockingComponent.release = asyncio.Event(), asyncio.Event()
    sim, agent = relays(redis_url, wiring, BlockingComponent)
    nodes = await RunningNodes(sim, agent).start()
    agent_task = nodes.tasks[1]
    try:
        async with EpisodeRunner(redis_url, episodes_stream=None, **vars(wiring)) as runner:
            await runner.setup("CartPole-v1")
            await runner.update_model(models["controller"])
            episode = asyncio.create_task(runner.run_episode(max_steps=20))
            await asyncio.wait_for(BlockingComponent.entered.wait(), 10)
            agent_task.cancel()  # mid-episode, while the step of step number 5 is being computed
            with pytest.raises(asyncio.CancelledError):
                await agent_task
            pending = await redis.xpending(wiring.sim_output, agent.consumer_group)
            assert pending["pending"] >= 1
            BlockingComponent.release.set()
            nodes.tasks[1] = asyncio.create_task(agent.start())  # the same relay, started again
            result = await asyncio.wait_for(episode, 30)
    finally:
        await nodes.stop()
    assert result.steps == 20
    assert [r["episode_step"] for r in result.replies] == list(range(21))
    assert (await redis.xpending(wiring.sim_output, agent.consumer_group))["pending"] == 0

@pytest.mark.parametrize("which, refusal", [
    (0, "the simulator relay lost its set-up (reset() must be called before step(); a relay that restarted?)"),
    (1, "the agent relay lost its set-up (Step received before training observation schema was ready; a relay that "
        "restarted?)"),
], ids=["simulator", "agent"])
async def test_a_relay_that_restarted_gets_its_set_up_again_and_the_episode_starts_again(
        redis_url, redis, streams, wiring, models, which, refusal):
    nodes = await RunningNodes(*relays(redis_url, wiring)).start()
    said = []
    restarted = False

    async def restart_the_relay(result, reply):
        nonlocal restarted
        if result.steps == 5 and not restarted:  # as a relay process killed and started again: all its state gone
            restarted = True
            nodes.tasks[which].cancel()
            await asyncio.gather(nodes.tasks[which], return_exceptions=True)
            fresh = relays(redis_url, wiring)[which]
            await fresh.init()
            nodes.relays = tuple(fresh if i == which else relay for i, relay in enumerate(nodes.relays))
            nodes.tasks[which] = asyncio.create_task(fresh.start())
            while not fresh._is_running:
                await asyncio.sleep(0.01)

    try:
        async with EpisodeRunner(redis_url, episodes_stream=streams.name("episodes"), on_setup_again=said.append,
                                 **vars(wiring)) as runner:
            await runner.setup("CartPole-v1")
            await runner.update_model(models["controller"])
            result = await runner.run_episode(max_steps=50, on_step=restart_the_relay)
            after = await runner.run_episode(max_steps=50)
    finally:
        await nodes.stop()
    # The episode given up is named, at the step refused, with the records it left; the one that ran instead is a
    # new episode.
    [given_up] = result.abandoned
    assert said == [f"{refusal}: {given_up} given up at its step 6 (6 step records of it written); set-up, model "
                    f"update and a new episode (1 of 3)"]
    assert given_up != result.episode_id and after.abandoned == []
    records = [json.loads(f[b"data"]) for _, f in await redis.xrange(streams.name("episodes"))]
    assert [r["step_number"] for r in records if r["episode_id"] == given_up] == list(range(6))
    # The new episode is whole, with the model it had: the controller balances the pole.
    for episode in (result, after):
        assert episode.steps == 50 and [r["episode_step"] for r in episode.replies] == list(range(51))
        assert {r["result"]["action"] for r in episode.replies} == {0, 1}


async def test_set_up_runs_again_a_bounded_number_of_times(monkeypatch):
    from korva_core.episodes.runner import SCHEMA_NOT_READY, SetupLost

    runner = EpisodeRunner("redis://127.0.0.1:1/0", setups_again=2)
    calls = []

    async def refused(*args):
        calls.append("episode")
        raise SetupLost("agent", SCHEMA_NOT_READY)

    async def record(name):
        calls.append(name)

    monkeypatch.setattr(runner, "_episode", refused)
    monkeypatch.setattr(runner, "setup", lambda *a, **k: record("setup"))
    monkeypatch.setattr(runner, "update_model", lambda uri: record(f"model {uri}"))
    with pytest.raises(SetupLost):
        await runner.run_episode()
    assert calls == ["episode"]  # no set-up of its own to run again
    runner._setup_args, runner._model_uri, calls[:] = ("CartPole-v1", 30.0), "m.json", []
    with pytest.raises(SetupLost):
        await runner.run_episode()
    assert calls == ["episode", "setup", "model m.json", "episode", "setup", "model m.json", "episode"]


@pytest.mark.parametrize("url, shown", [
    # The client would read port 4242 and the path "/hun@...", and its errors would name localhost:4242.
    ("redis://:4242/hun@127.0.0.1:1/0", "redis://:***@127.0.0.1:1/0"),
    ("redis://user:4242?hun@127.0.0.1:1/0", "redis://user:***@127.0.0.1:1/0"),
    ("redis://:4242#hun@127.0.0.1:1", "redis://:***@127.0.0.1:1"),
])
def test_a_runner_refuses_a_url_whose_password_the_client_would_misread(url, shown):
    with pytest.raises(ValueError) as refused:
        EpisodeRunner(url)
    assert str(refused.value) == (f"cannot use the Redis URL {shown}: a '/', '?' or '#' before its last '@' must be "
                                  f"percent-encoded (in a password: %2F, %3F, %23)")
    assert "4242" not in str(refused.value) and "hun" not in str(refused.value)
    EpisodeRunner(url.replace("/hun", "%2Fhun").replace("?hun", "%3Fhun").replace("#hun", "%23hun"))  # encoded


@pytest.mark.parametrize("url, path", [
    ("redis://127.0.0.1:1/abc", "/abc"),  # the client would use database 0
    ("redis://127.0.0.1:1/0/1", "/0/1"),  # ... or read it as database 1 and 0, 10
    ("rediss://127.0.0.1:1/1x", "/1x"),
])
def test_a_runner_refuses_a_url_whose_path_names_no_database(url, path):
    with pytest.raises(ValueError) as refused:
        EpisodeRunner(url)
    assert str(refused.value) == (f"cannot use the Redis URL {url}: its path {path!r} names no database (the path is "
                                  f"a database number, /0 say, or nothing)")
    for fine in ("redis://127.0.0.1:1", "redis://127.0.0.1:1/", "redis://127.0.0.1:1/12", "unix:///run/redis.sock"):
        EpisodeRunner(fine)


WRONGPASS = "invalid username-password pair or user is disabled."


@pytest.mark.parametrize("told", [True, False], ids=["on_outage", "logged"])
async def test_a_runner_refused_by_the_server_fails_at_once_in_one_line(own_redis, caplog, told):
    server = own_redis(extra_args=["--requirepass", "right-one"])
    lines = []
    started = time.monotonic()
    with pytest.raises(RedisRefused) as refused:
        async with EpisodeRunner(f"redis://:wrong-one@127.0.0.1:{server.port}/0",
                                 on_outage=lines.append if told else None):
            pass
    assert time.monotonic() - started < 5  # a hang guard: not the 30 s a server that is not there gets
    assert str(refused.value) == f"cannot reach Redis at redis://:***@127.0.0.1:{server.port}/0: {WRONGPASS}"
    assert lines == [] and [r for r in caplog.records if r.levelno >= logging.WARNING] == []


@pytest.mark.parametrize("told", [True, False], ids=["on_outage", "logged"])
async def test_a_runner_waits_within_its_bound_for_a_server_not_there_at_its_start(own_redis, caplog, told):
    server = own_redis()
    server.stop()
    lines = []
    said = lines.append if told else None

    def waiting_lines():
        if told:
            return lines
        return [r.getMessage() for r in caplog.records if r.name == "korva_core.episodes.runner"]

    refused = f"Error 111 connecting to 127.0.0.1:{server.port}. Connection refused."
    started = time.monotonic()
    with pytest.raises(RedisUnavailable) as unavailable:
        async with EpisodeRunner(server.url, redis_wait=1, on_outage=said):
            pass
    assert 1 <= time.monotonic() - started < 6
    assert str(unavailable.value) == f"cannot reach Redis at {server.url} (waited 1 s for it): {refused}"
    assert waiting_lines() == [f"Redis at {server.url} is not there ({refused}): waiting up to 1 s for it"]

    # A server that comes within the bound: the runner goes on with it.
    lines.clear()
    caplog.clear()
    opening = asyncio.create_task(EpisodeRunner(server.url, redis_wait=60, on_outage=said).__aenter__())
    while not waiting_lines():
        await asyncio.sleep(0.01)
    await asyncio.to_thread(server.start)
    runner = await asyncio.wait_for(opening, 30)
    try:
        assert await runner.command(lambda: runner.client.ping())
    finally:
        await runner.close()
    assert len(waiting_lines()) == 1


class FailsOnceTheSimulationEnded(AgentComponent):
    """An agent that cannot compute a terminal step (as when the perceptor relay could not perceive it)."""

    async def compute_step(self, **kwargs):
        if kwargs["sim_terminated"]:
            raise ValueError("nothing to compute on")
        return await super().compute_step(**kwargs)


async def test_a_terminal_step_the_agent_could_not_compute_still_ends_the_episode(redis_url, wiring, models):
    nodes = await RunningNodes(*relays(redis_url, wiring, FailsOnceTheSimulationEnded)).start()
    try:
        async with EpisodeRunner(redis_url, episodes_stream=None, **vars(wiring)) as runner:
            await runner.setup("CartPole-v1")
            await runner.update_model(models["left"])  # the pole falls
            results = [await runner.run_episode(max_steps=100) for _ in range(2)]  # the second starts afresh
    finally:
        await nodes.stop()
    for result in results:
        assert result.terminated and 0 < result.steps < 100 and result.total_return == result.steps
        *stepped, last = result.replies
        assert [reply["result"]["action"] for reply in stepped] == [0] * len(stepped)
        assert "nothing to compute on" in json.dumps(last)


async def test_stopping_a_relay_that_is_still_connecting_cancels_its_retries(caplog):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        closed = s.getsockname()[1]
    nodes = RunningNodes(make_sim_relay(f"redis://127.0.0.1:{closed}/0", "CartPole-v1"))
    starting = asyncio.create_task(nodes.start())
    while not nodes.tasks:
        await asyncio.sleep(0.01)
    await nodes.stop()  # its retries (1, 2, 4, 8 s ...) would go on, and stop() would wait 10 s for them
    assert nodes.tasks[0].cancelled()
    assert caplog.text.count("Failed to connect to Redis (attempt") <= 2
    with pytest.raises(asyncio.CancelledError):
        await starting
