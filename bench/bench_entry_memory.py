"""Peak resident memory of a simulator relay reading one entry of many small objects, beside one of the same size
that is a plain string, in one run.

    python bench/bench_entry_memory.py [--megabytes 16]

Each side runs in a fresh process (so neither sees the other's peak): a simulator relay on a real Redis reads one
entry whose data is {"type": "step", "items": [{}, {}, ...]} (or {"type": "step", "text": "xx..."}) of that many
megabytes, answers or refuses it, and the process reports how far its peak resident set rose above
its mark before the entry came.
"""

import argparse
import subprocess
import sys

from bench_streamhub import start_redis
from smoke import SMOKE

CHILD = r"""
import asyncio, resource, sys
import redis.asyncio as aioredis
from korva_core.networking.sim.v2.worldrelay import WorldRelay

url, side, size = sys.argv[1], sys.argv[2], int(sys.argv[3])

def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024

async def main():
    n = size * 1024 * 1024
    if side == "objects":
        data = b'{"type": "step", "items": [' + b"{}," * (n // 3 - 12) + b"{}]}"
    else:
        data = b'{"type": "step", "text": "' + b"x" * (n - 28) + b'"}'
    client = aioredis.Redis.from_url(url, protocol=2)
    relay = WorldRelay({"env_id": "CartPole-v1"}, url, f"bench.entry.{side}.in", f"bench.entry.{side}.out")
    await relay.init()
    task = asyncio.create_task(relay.start())
    while not relay._is_running:
        await asyncio.sleep(0.01)
    await asyncio.sleep(0.5)
    mark = peak_mb()
    entry_id = await client.xadd(relay.input_topic, {"data": data, "timestamp": "0", "unique_id": "sim-0"})
    del data
    # Read and acknowledged: answered, or refused as an entry that cannot be decoded.
    while not [g for g in await client.xinfo_groups(relay.input_topic)
               if g["last-delivered-id"] == entry_id and g["pending"] == 0]:
        await asyncio.sleep(0.01)
    await relay.stop()
    await task
    await client.aclose()
    print(f"{peak_mb() - mark:.0f} {mark:.0f}")

asyncio.run(main())
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--megabytes", type=int, default=1 if SMOKE else 16)
    args = parser.parse_args()
    proc, url = start_redis()
    try:
        for side in ("string", "objects"):
            out = subprocess.run([sys.executable, "-c", CHILD, url, side, str(args.megabytes)], capture_output=True,
                                 text=True, timeout=300)
            if out.returncode != 0:
                sys.stderr.write(out.stderr)
                raise SystemExit(f"the {side} side failed")
            rise, mark = out.stdout.split()
            print(f"{args.megabytes} MiB entry of {'{}, ' if side == 'objects' else 'one string'}: peak RSS "
                  f"+{rise} MB above {mark} MB")
    finally:
        proc.terminate()
        proc.wait()


if __name__ == "__main__":
    sys.exit(main())
