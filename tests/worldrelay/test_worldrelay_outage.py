"""The simulator relay across a Redis restart with persistence: a step whose reply could not be published is
answered once the server is back, and only once."""

import asyncio
import json
import logging

from korva_core.networking.redis_util import async_client_from_url
from korva_core.networking.sim.v2.worldrelay import WorldRelay

from shared_support import wait_until


async def test_a_step_whose_reply_was_lost_is_answered_after_the_restart_and_only_once(
        own_redis, sims, streams, sim_streams, run_relay, caplog):
    server = own_redis(persistence=True)
    client = async_client_from_url(server.url)
    s = sim_streams()
    s.redis = client  # this test's own server
    relay = WorldRelay(redis_url=server.url, input_topic=s.input, output_topic=s.output,
                       consumer_group=streams.name("group"))
    await relay.init()
    await run_relay(relay)
    caplog.set_level(logging.ERROR, logger="korva_core.networking.streamhub")
    await s.send({"type": "reset", "sim_id": "s1", "episode_id": "e1"})
    assert (await s.reply())[1]["episode_step"] == 0

    component = sims.by_id("s1")[0]
    gate, steps = asyncio.Event(), []
    real_step = component.step

    async def gated_step(action):
        steps.append(action)
        await gate.wait()
        return await real_step(action)

    component.step = gated_step
    step_id = await s.send({"type": "step", "sim_id": "s1", "action": 1, "step_number": 0, "episode_id": "e1"},
                           correlation_id="step-0")
    await wait_until(lambda: steps)
    server.stop()  # the step runs while the server goes away: its reply cannot be published
    gate.set()
    await wait_until(lambda: any(r.getMessage().startswith("Error publishing message") for r in caplog.records))
    await client.aclose()
    server.start()

    client = async_client_from_url(server.url)
    try:
        s.redis = client
        fields, reply = await s.reply()
        assert reply["type"] == "step" and reply["message_id"] == step_id and reply["episode_step"] == 1
        assert fields["correlation_id"] == "step-0" and reply["result"]["sim_reward"] == 1.0
        assert steps == [1]  # the sim stepped once

        # A duplicate of a step whose reply was published is ignored, as before.
        caplog.set_level(logging.WARNING, logger="korva_core.networking.sim.v2.worldrelay")
        await s.send({"type": "step", "sim_id": "s1", "action": 1, "step_number": 0, "episode_id": "e1"})
        await s.send({"type": "get_scenario", "sim_id": "s1"})
        assert (await s.reply())[1]["type"] == "get_scenario_response"
        assert steps == [1]
        assert "[WorldRelay] Ignoring duplicate step 0 for sim_id=s1 episode=e1 (sim is at step 1)" in [
            r.getMessage() for r in caplog.records]
        for _ in range(500):  # acknowledged after its batch
            if (await client.xpending(s.input, streams.name("group")))["pending"] == 0:
                break
            await asyncio.sleep(0.01)
        assert (await client.xpending(s.input, streams.name("group")))["pending"] == 0
        assert [json.loads(f[b"data"])["type"] for _, f in await client.xrange(s.output)] == [
            "step", "step", "get_scenario_response"]
    finally:
        await client.aclose()
