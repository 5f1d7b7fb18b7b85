"""What the nodes' Redis client pays to notice a silent server: the same commands on the client
(redis_util.async_client_from_url, each send and reply watched by a loop timer) and on that client with the
watch taken off (the same pool, redis-py's plain connection class), in alternated rounds against one local
redis-server.

    python bench/bench_silence_watch.py [--commands N] [--rounds R]

Rows, wall and CPU time (this process's) per command (best round):
  watched     the nodes' client
  plain       the same client without the watch: the baseline
Commands: the node's step traffic, one after the other: XADD, XREADGROUP (COUNT 10, BLOCK 5) and XACK.
"""

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse
import asyncio
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))

from bench_streamhub import start_redis  # noqa: E402
from redis.asyncio.connection import Connection  # noqa: E402
from smoke import SMOKE  # noqa: E402

from korva_core.networking.redis_util import async_client_from_url  # noqa: E402


async def steps(client, stream, n):
    """n commands (n // 3 rounds of XADD, XREADGROUP, XACK); (wall, CPU) seconds per command."""
    start, cpu = time.perf_counter(), time.process_time()
    for _ in range(n // 3):
        await client.xadd(stream, {"data": b'{"n": 1}'})
        reply = await client.xreadgroup("g", "c", {stream: ">"}, count=10, block=5)
        await client.xack(stream, "g", *[entry_id for _, entries in reply for entry_id, _ in entries])
    count = n // 3 * 3
    return (time.perf_counter() - start) / count, (time.process_time() - cpu) / count


async def main_async(args):
    proc, url = start_redis()
    try:
        watched = async_client_from_url(url)
        plain = async_client_from_url(url)
        plain.connection_pool.connection_class = Connection
        best = {"watched": [float("inf")] * 2, "plain": [float("inf")] * 2}
        for name, client in (("watched", watched), ("plain", plain)):
            await client.xgroup_create(f"{name}.in", "g", id="0", mkstream=True)
            await steps(client, f"{name}.in", 300)  # connected and warm
        for _ in range(args.rounds):
            for name, client in (("watched", watched), ("plain", plain)):
                best[name] = [min(a, b) for a, b in zip(best[name], await steps(client, f"{name}.in", args.commands))]
        await watched.aclose()
        await plain.aclose()
    finally:
        proc.terminate()
    (wall, cpu), (plain_wall, plain_cpu) = best["watched"], best["plain"]
    print(f"per command (XADD, XREADGROUP, XACK in turn; best of {args.rounds} alternated rounds of "
          f"{args.commands}):    wall        CPU")
    print(f"  watched   {wall * 1e6:7.1f}us {cpu * 1e6:7.1f}us   {wall / plain_wall:.3f} / {cpu / plain_cpu:.3f} "
          f"of plain")
    print(f"  plain     {plain_wall * 1e6:7.1f}us {plain_cpu * 1e6:7.1f}us")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--commands", type=int, default=30 if SMOKE else 3_000)
    parser.add_argument("--rounds", type=int, default=1 if SMOKE else 20)
    asyncio.run(main_async(parser.parse_args()))


if __name__ == "__main__":
    main()
