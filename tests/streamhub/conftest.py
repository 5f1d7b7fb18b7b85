"""Fixtures of the stream core's tests: nodes built on a real redis-server."""

import asyncio

import pytest

from shared_support import wait_until
from streamhub_support import EchoNode


@pytest.fixture
async def make_node(redis_url, streams):
    """Builds nodes on this test's streams; stops every started one at the end."""
    started = []

    def make(cls=EchoNode, **kwargs):
        kwargs.setdefault("redis_url", redis_url)
        kwargs.setdefault("input_topic", streams.name("in"))
        kwargs.setdefault("output_topic", streams.name("out"))
        kwargs.setdefault("consumer_group", streams.name("group"))
        return cls(**kwargs)

    async def run(node):
        task = asyncio.create_task(node.start())
        started.append((node, task))
        await wait_until(lambda: node._is_running or task.done())
        return task

    make.run = run
    yield make
    for node, task in started:
        if not task.done():
            await node.stop()
            await asyncio.wait_for(task, 5)
