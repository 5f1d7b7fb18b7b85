"""A server out of memory (its maxmemory reached) refuses the episode loop's writes without applying them: the loop
waits for it as for a server that went away, and sends each refused write again once memory is there."""

import asyncio
import json
from collections import Counter

import pytest
import redis.asyncio as aioredis

from korva_core.episodes.nodes import RunningNodes
from korva_core.episodes.runner import EpisodeRunner, RedisUnavailable

from test_episodes_e2e import models, relays, wiring  # noqa: F401  (fixtures)

FULL = ("CONFIG", "SET", "maxmemory", "1")
FREED = ("CONFIG", "SET", "maxmemory", "0")


@pytest.fixture
async def server(own_redis):
    made = own_redis()
    admin = aioredis.Redis.from_url(made.url, protocol=2)
    yield made, admin
    await admin.execute_command(*FREED)
    await admin.aclose()


def filling_at(admin, step: int, freed_after: float | None):
    """An on_step callback that makes the server refuse writes once `step` steps are done, and frees it again
    `freed_after` seconds later (never: None)."""
    lifts = []

    async def on_step(result, _reply):
        if result.steps == step and not lifts:
            await admin.execute_command(*FULL)
            lifts.append(None if freed_after is None else asyncio.ensure_future(free(freed_after)))

    async def free(after):
        await asyncio.sleep(after)
        await admin.execute_command(*FREED)

    return on_step, lifts


async def test_writes_refused_for_lack_of_memory_are_sent_again_once_memory_is_freed(
        server, wiring, streams, models):
    made, admin = server
    episodes = streams.name("episodes")
    outages = []
    on_step, lifts = filling_at(admin, 3, freed_after=1.5)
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
    assert "maxmemory" in outages[0]
    assert [r.steps for r in results] == [10, 10]
    for name in (wiring.sim_input, wiring.sim_output, wiring.agent_output, episodes):
        written = Counter(fields.get(b"correlation_id") for _, fields in await admin.xrange(name))
        assert [key for key, n in written.items() if n > 1] == [], f"written twice on {name}"
    records = Counter((json.loads(fields[b"data"])["episode_id"], json.loads(fields[b"data"])["step_number"])
                      for _, fields in await admin.xrange(episodes))
    assert records == {(r.episode_id, step): 1 for r in results for step in range(r.steps + 1)}


async def test_a_server_refusing_writes_beyond_the_wait_is_given_up(server, wiring, streams, models):
    made, admin = server
    outages = []
    on_step, lifts = filling_at(admin, 2, freed_after=None)
    running = await RunningNodes(*relays(made.url, wiring)).start()
    try:
        async with EpisodeRunner(made.url, episodes_stream=streams.name("episodes"), redis_wait=1.0,
                                 on_outage=outages.append, **vars(wiring)) as runner:
            await runner.setup()
            await runner.update_model(models["controller"])
            with pytest.raises(RedisUnavailable, match=r"has refused writes for more than 1 s: .*maxmemory"):
                await runner.run_episode(max_steps=10, on_step=on_step)
    finally:
        await admin.execute_command(*FREED)
        await running.stop()
    assert lifts == [None] and len(outages) == 1 and "refuses writes" in outages[0]
