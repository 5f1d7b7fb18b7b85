"""A server that takes no writes for now (its maxmemory reached, a save that failed, turned replica) refuses the
episode loop's writes without applying them: the loop waits for it as for a server that went away, and sends each
refused write again once the server takes writes."""

import asyncio
import json
from collections import Counter

import pytest
import redis.asyncio as aioredis

from korva_core.episodes.nodes import RunningNodes
from korva_core.episodes.runner import EpisodeRunner, RedisUnavailable

from shared_support import WriteRefusal, wait_until
from test_episodes_e2e import models, relays, wiring  # noqa: F401  (fixtures)

# The ways a server refuses every client's writes for now (a user without XADD is refused at start-up instead).
FOR_NOW = ["out of memory", "failed save", "replica"]


@pytest.fixture(params=FOR_NOW)
async def server(request, own_redis):
    made = own_redis(extra_args=WriteRefusal.server_args(request.param))
    admin = aioredis.Redis.from_url(made.url, protocol=2)
    refusal = WriteRefusal(request.param, made, admin)
    yield made, admin, refusal
    await admin.aclose()


def filling_at(refusal, step: int, freed_after: float | None):
    """An on_step callback that makes the server refuse writes once `step` steps are done, and take them again
    `freed_after` seconds later (never: None)."""
    lifts = []

    async def on_step(result, _reply):
        if result.steps == step and not lifts:
            await refusal.begin()
            lifts.append(None if freed_after is None else asyncio.ensure_future(free(freed_after)))

    async def free(after):
        await asyncio.sleep(after)
        await refusal.end()

    return on_step, lifts


async def test_writes_refused_for_now_are_sent_again_once_the_server_takes_writes(
        server, wiring, streams, models):
    made, admin, refusal = server
    episodes = streams.name("episodes")
    outages = []
    on_step, lifts = filling_at(refusal, 3, freed_after=1.5)
    running = await RunningNodes(*relays(made.url, wiring)).start()
    try:
        async with EpisodeRunner(made.url, episodes_stream=episodes, on_outage=outages.append,
                                 **vars(wiring)) as runner:
            await runner.setup()
            await runner.update_model(models["controller"])
            results = [await runner.run_episode(max_steps=10, on_step=on_step if n == 0 else None)
                       for n in range(2)]
    finally:
        await running.stop()
        await asyncio.gather(*[lift for lift in lifts if lift is not None])
    assert len(lifts) == 1 and len(outages) == 1 and "refuses writes" in outages[0], outages
    assert refusal.said in outages[0]
    assert [r.steps for r in results] == [10, 10]
    for name in (wiring.sim_input, wiring.sim_output, wiring.agent_output, episodes):
        written = Counter(fields.get(b"correlation_id") for _, fields in await admin.xrange(name))
        assert [key for key, n in written.items() if n > 1] == [], f"written twice on {name}"
    records = Counter((json.loads(fields[b"data"])["episode_id"], json.loads(fields[b"data"])["step_number"])
                      for _, fields in await admin.xrange(episodes))
    assert records == {(r.episode_id, step): 1 for r in results for step in range(r.steps + 1)}


async def test_a_server_refusing_writes_beyond_the_wait_is_given_up(server, wiring, streams, models):
    made, admin, refusal = server
    outages = []
    on_step, lifts = filling_at(refusal, 2, freed_after=None)
    running = await RunningNodes(*relays(made.url, wiring)).start()
    try:
        async with EpisodeRunner(made.url, episodes_stream=streams.name("episodes"), redis_wait=1.0,
                                 on_outage=outages.append, **vars(wiring)) as runner:
            await runner.setup()
            await runner.update_model(models["controller"])
            with pytest.raises(RedisUnavailable, match="has refused writes for more than 1 s: ") as given_up:
                await runner.run_episode(max_steps=10, on_step=on_step)
    finally:
        await refusal.end()
        await running.stop()
    assert refusal.said in str(given_up.value)
    assert lifts == [None] and len(outages) == 1 and "refuses writes" in outages[0]


async def test_a_wait_for_a_reply_outlasts_a_blocking_read_the_server_cuts(own_redis, wiring):
    # A server cuts a blocking XREAD with an error reply (UNBLOCKED) as it turns replica (then it also closes the
    # connection, which may come first: an outage) or when an administrator unblocks the client (CLIENT UNBLOCK ...
    # ERROR, here: the connection stays). Nothing was read: the reader reads on, no outage, no failed wait.
    made = own_redis()
    admin = aioredis.Redis.from_url(made.url, protocol=2)
    outages = []
    try:
        async with EpisodeRunner(made.url, on_outage=outages.append, **vars(wiring)) as runner:
            correlation_id = f"close-{runner._run}-1"
            waiting = asyncio.ensure_future(runner.take(wiring.sim_output, correlation_id, ("close_response",), 30))

            async def blocked_reader():
                return [c["id"] for c in await admin.client_list() if c["cmd"] == "xread" and "b" in c["flags"]]

            [reader] = await wait_until(blocked_reader, "the reader's blocking read")
            assert await admin.execute_command("CLIENT", "UNBLOCK", reader, "ERROR") == 1
            await wait_until(blocked_reader, "the reader reading again")
            await admin.xadd(wiring.sim_output, {"data": json.dumps({"type": "close_response"}),
                                                 "correlation_id": correlation_id})
            assert (await waiting) == {"type": "close_response"}
    finally:
        await admin.aclose()
    assert outages == []
