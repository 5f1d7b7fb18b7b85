"""An XADD that reached the server but whose answer was lost with the connection, on every road of the chain: a
proxy in front of the server drops the writer's connection right after forwarding the chosen XADD. The writer
cannot tell it from one that never arrived; each entry stands on its stream once all the same, whether it is the
episode loop's request or step record, or a relay's reply."""

import json
import uuid
from collections import Counter

import pytest

from korva_core.episodes import nodes
from korva_core.episodes.nodes import RunningNodes
from korva_core.episodes.runner import EpisodeRunner

from shared_support import AnswerLosingProxy
from test_episodes_e2e import models, relays, wiring  # noqa: F401  (fixtures)
from test_episodes_relay_kills import Relay, balancing_controller


@pytest.fixture
def proxy(redis_server):
    made = AnswerLosingProxy(redis_server["port"]).start()
    yield made
    made.close()


async def entries(redis, stream):
    return [(json.loads(fields[b"data"]), fields) for _, fields in await redis.xrange(stream)]


# The episode loop's XADD whose answer is lost: on the simulator's input (make, two space requests, the reset, then
# steps: the 8th is a step request), on the agent relay's input (four set-up requests, the model update, then a reset
# per episode: the 7th is the second episode's reset), on the episodes stream (a step record).
@pytest.mark.parametrize("road, nth", [("sim_input", 8), ("agent_input", 7), ("episodes", 5)])
async def test_the_episode_loop_writes_each_request_and_step_record_once(
        road, nth, proxy, redis_url, redis, wiring, streams, models):
    episodes = streams.name("episodes")
    stream = {"sim_input": wiring.sim_input, "agent_input": wiring.sim_output, "episodes": episodes}[road]
    proxy.lose_answer(stream, nth=nth)
    outages = []
    running = await RunningNodes(*relays(redis_url, wiring)).start()
    try:
        async with EpisodeRunner(proxy.url, episodes_stream=episodes, on_outage=outages.append,
                                 **vars(wiring)) as runner:
            await runner.setup()
            await runner.update_model(models["controller"])
            results = [await runner.run_episode(max_steps=10) for _ in range(2)]
    finally:
        await running.stop()
    assert proxy.lost == 1 and outages, "the answer was not lost"
    assert [r.steps for r in results] == [10, 10]
    for name in (wiring.sim_input, wiring.sim_output, episodes):
        written = Counter(fields.get(b"correlation_id") for _, fields in await entries(redis, name))
        assert [key for key, n in written.items() if n > 1] == [], f"written twice on {name}"
    records = Counter((data["episode_id"], data["step_number"]) for data, _ in await entries(redis, episodes))
    assert records == {(r.episode_id, step): 1 for r in results for step in range(r.steps + 1)}


# A relay whose reply's answer is lost: the simulator's 4th reply (the reset's), the perceptor's 20th and the agent's
# 20th (steps).
@pytest.mark.parametrize("role, nth", [("sim", 4), ("perceptor", 20), ("agent", 20)])
async def test_a_relay_whose_reply_lost_its_answer_replies_once(role, nth, proxy, redis_url, redis, tmp_path):
    run_id = f"lost-{uuid.uuid4().hex[:8]}"
    names = nodes.run_names("CartPole-v1", run_id)
    output = {"sim": names.streams.sim_output, "perceptor": names.streams.agent_input,
              "agent": names.streams.agent_output}
    proxy.lose_answer(output[role], nth=nth)
    log = tmp_path / "handled.log"
    relays_ = {r: Relay(r, proxy.url if r == role else redis_url, run_id, log) for r in ("sim", "perceptor", "agent")}
    try:
        for relay in relays_.values():
            await relay.ready()
        async with EpisodeRunner(redis_url, sim_id=names.sim_id, episodes_stream=None, reply_timeout=20,
                                 **vars(names.streams)) as runner:
            await runner.setup("CartPole-v1")
            await runner.update_model(balancing_controller(tmp_path / "controller.json"))
            results = [await runner.run_episode(max_steps=15) for _ in range(2)]
    finally:
        for relay in relays_.values():
            relay.stop()
    assert proxy.lost == 1
    assert [r.steps for r in results] == [15, 15]
    for relay, stream in output.items():
        # The episode loop's own requests to the agent relay stand on the perceptor's output too; they name no entry.
        replies = Counter(data["message_id"] for data, _ in await entries(redis, stream) if "message_id" in data)
        assert [entry for entry, n in replies.items() if n > 1] == [], f"the {relay} relay replied twice"
    handled = Counter(tuple(line.split()[::2]) for line in log.read_text().splitlines())  # (relay, entry id)
    assert [entry for entry, n in handled.items() if n > 1] == []
