"""Cancelling a node's loop, or a bare loop on the node's Redis client, at random points of its reads,
acknowledgements and publishes always ends the task with the cancellation, within a bounded wait."""

import asyncio
import random

import pytest

from korva_core.networking.redis_util import async_client_from_url

from shared_support import wait_until
from streamhub_support import EchoNode

CANCELLATIONS = 200
# A cancelled task that has not ended after this long never will: its cancellation was swallowed.
BOUND = 5.0


class QuietNode(EchoNode):
    """An echo node without the idle clean-up thread, which plays no part here."""

    def _start_cleanup_thread(self):
        pass


async def cancel_and_wait(task):
    task.cancel()
    done, _ = await asyncio.wait({task}, timeout=BOUND)
    assert done, "a cancelled task went on running: its cancellation was swallowed"
    assert task.cancelled(), f"the task ended without its cancellation: {task}"


async def feed(client, stream):
    """Keeps the input stream busy, so cancellations land in reads that return entries, publishes and acks."""
    while True:
        await client.xadd(stream, {"data": b'{"n": 1}'})
        await asyncio.sleep(0.0005)


# Timeouts asked for in the URL do not bring back the timers around commands.
@pytest.mark.parametrize("query", ["", "?socket_timeout=5&socket_connect_timeout=5"])
async def test_a_bare_client_loop_always_ends_when_cancelled(redis_url, streams, redis, query):
    rng = random.Random(22)
    stream, group = streams.name("in"), streams.name("group")
    await redis.xgroup_create(stream, group, id="0", mkstream=True)

    async def loop(client):
        while True:
            await client.xadd(stream, {"data": b"{}"})
            reply = await client.xreadgroup(group, "c", {stream: ">"}, count=10, block=5)
            ids = [entry_id for _, entries in reply for entry_id, _ in entries]
            if ids:
                await client.xack(stream, group, *ids)

    client = async_client_from_url(redis_url + query)
    try:
        for _ in range(CANCELLATIONS):
            task = asyncio.create_task(loop(client))
            await asyncio.sleep(rng.uniform(0, 0.01))
            await cancel_and_wait(task)
    finally:
        await client.aclose()


async def test_a_node_always_ends_when_cancelled_mid_command(redis_url, streams, redis):
    rng = random.Random(14)
    feeder_client = async_client_from_url(redis_url)
    feeder = asyncio.create_task(feed(feeder_client, streams.name("in")))
    try:
        for _ in range(CANCELLATIONS):
            node = QuietNode(redis_url=redis_url, input_topic=streams.name("in"), output_topic=streams.name("out"),
                             consumer_group=streams.name("group"), consumer_name="c")
            task = asyncio.create_task(node.start())
            await wait_until(lambda: node._is_running or task.done())
            await asyncio.sleep(rng.uniform(0, 0.01))
            await cancel_and_wait(task)
            node._is_running = False
    finally:
        feeder.cancel()
        await asyncio.gather(feeder, return_exceptions=True)
        await feeder_client.aclose()
    # The node really was reading, handling and publishing while it was being cancelled.
    assert await redis.xlen(streams.name("out")) > CANCELLATIONS
