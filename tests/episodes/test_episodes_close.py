"""EpisodeRunner.close() and the simulator relay: a run that is done with its sim has the relay close it."""

import asyncio
import json
import logging

import pytest

from korva_core.episodes.nodes import RunningNodes, Streams
from korva_core.episodes.runner import EpisodeRunner
from korva_core.networking.sim.v2.worldrelay import WorldRelay

LOGGER = "korva_core.episodes.runner"


@pytest.fixture
def wiring(streams):
    return Streams(sim_input=streams.name("sim.in"), sim_output=streams.name("sim.out"),
                   agent_output=streams.name("agent.out"))


async def close_replies(redis, wiring):
    return [json.loads(f[b"data"]) for _, f in await redis.xrange(wiring.sim_output)
            if json.loads(f[b"data"]).get("type") == "close_response"]


@pytest.mark.parametrize("sim_ids, made", [
    (["sim-a"], True),
    (["sim-a", "sim-b", "sim-c"], True),
    (["sim-a"], False),  # a run that never asked the simulator anything: nothing to close, nothing made
])
async def test_close_has_the_simulator_relay_close_the_runs_sim(redis_url, redis, wiring, sim_ids, made):
    sim = WorldRelay({"env_id": "CartPole-v1"}, redis_url, wiring.sim_input, wiring.sim_output,
                     consumer_group="sim-group")
    nodes = await RunningNodes(sim).start()
    try:
        for sim_id in sim_ids:
            runner = EpisodeRunner(redis_url, sim_id=sim_id, episodes_stream=None, **vars(wiring))
            async with runner:
                if made:
                    await runner.make("CartPole-v1")
                    assert sim.sim_components[sim_id]._env is not None
            assert runner.client is None
        if made:
            assert sorted(sim.sim_components) == sorted(sim_ids)
            assert all(sim.sim_components[sim_id]._env is None for sim_id in sim_ids)
            assert len(await close_replies(redis, wiring)) == len(sim_ids)
        else:
            assert sim.sim_components == {} and await close_replies(redis, wiring) == []
    finally:
        await nodes.stop()


async def test_close_without_a_simulator_relay_ends_after_its_wait_and_says_so(redis_url, wiring, caplog):
    caplog.set_level(logging.WARNING, logger=LOGGER)
    runner = EpisodeRunner(redis_url, sim_id="sim-x", episodes_stream=None, reply_timeout=0.5, **vars(wiring))
    await runner.open()
    await runner.send(runner.sim_input, {"type": "reset", "sim_id": "sim-x"})  # nobody reads it
    await asyncio.wait_for(runner.close(), 30)  # a hang guard: the close waits for its answer 0.5 s
    assert runner.client is None and runner._reader is None
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == [
        "The simulator relay did not close sim 'sim-x' within 0.5 s: no answer"]


async def test_leaving_by_an_exception_sends_no_close_request(redis_url, redis, wiring):
    sim = WorldRelay({"env_id": "CartPole-v1"}, redis_url, wiring.sim_input, wiring.sim_output,
                     consumer_group="sim-group")
    nodes = await RunningNodes(sim).start()
    try:
        with pytest.raises(RuntimeError, match="the run failed"):
            async with EpisodeRunner(redis_url, sim_id="sim-a", episodes_stream=None, **vars(wiring)) as runner:
                await runner.make("CartPole-v1")
                raise RuntimeError("the run failed")
        assert runner.client is None and await close_replies(redis, wiring) == []
        assert sim.sim_components["sim-a"]._env is not None
    finally:
        await nodes.stop()
