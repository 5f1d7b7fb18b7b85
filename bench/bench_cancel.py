"""Cancellations that never end: a node's start() task, and a bare loop on a Redis client, cancelled at random
points of their reads, acknowledgements and publishes under load, against one local redis-server.

    python bench/bench_cancel.py [--runs N] [--baseline M]

A cancelled task that has not ended within --bound seconds has had its cancellation swallowed: it is counted as
a hang (then stopped by other means). Rows:
  client      a bare XADD / XREADGROUP / XACK loop on the nodes' client (redis_util.async_client_from_url)
  node        an echo node's start() while a feeder keeps its input stream busy
  redis-py    the bare loop on redis-py's default client (its socket timeout on), the baseline, M runs
"""

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse
import asyncio
import logging
import platform
import random
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))

import redis  # noqa: E402
import redis.asyncio as aioredis  # noqa: E402
from bench_streamhub import start_redis  # noqa: E402
from smoke import SMOKE  # noqa: E402

from korva_core.networking.redis_util import async_client_from_url  # noqa: E402
from korva_core.networking.streamhub import StreamHub  # noqa: E402


class EchoNode(StreamHub):
    async def process_message(self, message):
        return message.data

    def _start_cleanup_thread(self):
        pass


async def ends(task, bound):
    """True when the cancelled task ended with its cancellation within the bound."""
    task.cancel()
    done, _ = await asyncio.wait({task}, timeout=bound)
    return bool(done) and task.cancelled()


async def bare_loops(url, runs, bound, make_client, rng, tag):
    hangs = 0
    client = make_client(url)
    await client.xgroup_create(f"{tag}.in", "g", id="0", mkstream=True)
    for _ in range(runs):
        running = [True]

        async def loop():
            while running[0]:
                await client.xadd(f"{tag}.in", {"data": b"{}"})
                reply = await client.xreadgroup("g", "c", {f"{tag}.in": ">"}, count=10, block=5)
                ids = [entry_id for _, entries in reply for entry_id, _ in entries]
                if ids:
                    await client.xack(f"{tag}.in", "g", *ids)

        task = asyncio.create_task(loop())
        await asyncio.sleep(rng.uniform(0, 0.01))
        if not await ends(task, bound):
            hangs += 1
            running[0] = False
            await asyncio.wait({task}, timeout=bound)
            await client.aclose()
            client = make_client(url)
    await client.aclose()
    return hangs


async def nodes(url, runs, bound, rng, tag):
    hangs = 0
    feeder_client = async_client_from_url(url)

    async def feed():
        while True:
            await feeder_client.xadd(f"{tag}.in", {"data": b'{"n": 1}'})
            await asyncio.sleep(0.0005)

    feeder = asyncio.create_task(feed())
    for _ in range(runs):
        node = EchoNode(redis_url=url, input_topic=f"{tag}.in", output_topic=f"{tag}.out", consumer_group="g",
                        consumer_name="c")
        task = asyncio.create_task(node.start())
        while not (node._is_running or task.done()):
            await asyncio.sleep(0.001)
        await asyncio.sleep(rng.uniform(0, 0.01))
        ok = await ends(task, bound)
        node._is_running = False
        if not ok:
            hangs += 1
            await asyncio.wait({task}, timeout=bound)
    feeder.cancel()
    await asyncio.wait({feeder})
    await feeder_client.aclose()
    return hangs


async def main_async(args):
    # Every node start re-claims what the cancelled one left pending: that warning is expected here.
    logging.getLogger("korva_core.networking.streamhub").setLevel(logging.ERROR)
    proc, url = start_redis()
    rng = random.Random(args.seed)
    rows = []
    try:
        for name, runs, run in (
            ("client", args.runs, lambda: bare_loops(url, args.runs, args.bound, async_client_from_url, rng, "c")),
            ("node", args.runs, lambda: nodes(url, args.runs, args.bound, rng, "n")),
            ("redis-py", args.baseline,
             lambda: bare_loops(url, args.baseline, args.bound, lambda u: aioredis.Redis.from_url(u, protocol=2),
                                rng, "b")),
        ):
            if runs <= 0:
                continue
            start = time.perf_counter()
            hangs = await run()
            rows.append((name, hangs, runs, time.perf_counter() - start))
    finally:
        proc.terminate()
    print(f"Python {platform.python_version()}, redis-py {redis.__version__}: "
          f"cancellations that never ended (bound {args.bound:g} s)")
    for name, hangs, runs, seconds in rows:
        print(f"  {name:9} {hangs:5d} of {runs:5d}   ({seconds:.1f} s)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=20 if SMOKE else 1000)
    parser.add_argument("--baseline", type=int, default=5 if SMOKE else 100)
    parser.add_argument("--bound", type=float, default=2.0)
    parser.add_argument("--seed", type=int, default=22)
    asyncio.run(main_async(parser.parse_args()))


if __name__ == "__main__":
    main()
