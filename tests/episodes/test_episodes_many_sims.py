"""Many simulations stepped by one host process: the runners share one reader of the output streams, which hands
each entry to its runner; a runner that stops waiting (cancelled, say) lets the others read on."""

import asyncio
import collections
import os

import pytest

from korva_core.episodes import runner as runner_module
from korva_core.episodes.nodes import RunningNodes, Streams, make_agent_relay, make_sim_relay
from korva_core.episodes.runner import EpisodeRunner
from korva_core.networking.redis_util import async_client_from_url
from korva_core.networking.remote_agent.v2.agent_component import save_cartpole_controller


@pytest.fixture
def wiring(streams):
    return Streams(sim_input=streams.name("sim.in"), sim_output=streams.name("sim.out"),
                   agent_output=streams.name("agent.out"))


@pytest.fixture
async def running(redis_url, wiring):
    nodes = await RunningNodes(make_sim_relay(redis_url, "CartPole-v1", wiring),
                               make_agent_relay(redis_url, wiring)).start()
    yield nodes
    await nodes.stop()


@pytest.fixture
async def set_up(running, redis_url, wiring, tmp_path):
    """The chain set up and the controller loaded (the other sims' agent components load it when they are made)."""
    async with EpisodeRunner(redis_url, episodes_stream=None, **vars(wiring)) as runner:
        await runner.setup("CartPole-v1")
        await runner.update_model(save_cartpole_controller(os.path.join(tmp_path, "controller.json")))


@pytest.fixture
def entries_read(monkeypatch):
    """Counts, per stream, the entries that the episode loop's XREADs returned in this process."""
    read = collections.Counter()

    def counting_client(url):
        client = async_client_from_url(url)
        xread = client.xread

        async def counted(streams, **kwargs):
            reply = await xread(streams, **kwargs)
            for stream, entries in reply or ():
                read[stream.decode()] += len(entries)
            return reply

        client.xread = counted
        return client

    monkeypatch.setattr(runner_module, "async_client_from_url", counting_client)
    return read


async def test_each_entry_is_read_once_and_reaches_its_own_runner(set_up, redis_url, wiring, redis, entries_read):
    runners = [EpisodeRunner(redis_url, sim_id=f"sim-{i}", episodes_stream=None, **vars(wiring)) for i in range(6)]
    try:
        for runner in runners:
            await runner.open()

        async def episodes(runner):
            return [await runner.run_episode(max_steps=15) for _ in range(2)]

        results = await asyncio.gather(*(episodes(runner) for runner in runners))
    finally:
        for runner in runners:
            await runner.close()
    for runner, episodes_of_runner in zip(runners, results):
        assert len({result.episode_id for result in episodes_of_runner}) == 2
        for result in episodes_of_runner:
            assert result.steps == 15
            assert [reply["episode_step"] for reply in result.replies] == list(range(16))
            assert {(reply["sim_id"], reply["episode_id"]) for reply in result.replies} == {
                (runner.sim_id, result.episode_id)}
    # One reader for the six runners: no entry of either output stream was read twice.
    for stream in (wiring.sim_output, wiring.agent_output):
        assert 0 < entries_read[stream] <= await redis.xlen(stream)


async def test_a_cancelled_runner_that_was_reading_hands_the_reading_on(set_up, redis_url, wiring):
    silent = EpisodeRunner(redis_url, sim_id="sim-silent", episodes_stream=None, **vars(wiring))
    stepping = EpisodeRunner(redis_url, sim_id="sim-stepping", episodes_stream=None, reply_timeout=10, **vars(wiring))
    await silent.open()
    await stepping.open()
    reader = silent._reader
    assert stepping._reader is reader
    try:
        # A reset of the agent is never answered: the silent runner waits, and reads for both.
        waiting = asyncio.create_task(silent.request_agent({"type": "reset", "sim_id": "sim-silent"}, "reset_reply",
                                                           timeout=60))
        while not reader.reading:
            await asyncio.sleep(0.001)
        episode = asyncio.create_task(stepping.run_episode(max_steps=30))
        while stepping._mailbox not in reader.waiting:  # the stepping runner waits for the silent one's reads
            await asyncio.sleep(0)
        waiting.cancel()
        with pytest.raises(asyncio.CancelledError):
            await waiting
        result = await episode  # read on by the stepping runner; it would wait out its reply time-out otherwise
        assert result.steps == 30
    finally:
        await silent.close()
        await stepping.close()
    # The last runner to leave closed the reader; a runner that comes later starts its own.
    assert reader.client is None
    async with EpisodeRunner(redis_url, episodes_stream=None, **vars(wiring)) as later:
        assert later._reader is not reader
