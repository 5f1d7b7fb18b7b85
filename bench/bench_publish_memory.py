"""Peak resident memory of publishing one huge payload, beside json.dumps + XADD with the same client, in one run.

    python bench/bench_publish_memory.py [--megabytes 32]

Each side runs in a fresh process (so neither sees the other's peak): it builds the payload, notes its resident
set, publishes once on a real Redis, and reports how far its peak resident set rose above that mark.
"""

import argparse
import json
import subprocess
import sys

from bench_streamhub import start_redis
from smoke import SMOKE

CHILD = r"""
import asyncio, json, resource, sys
from korva_core.networking import redis_util
from korva_core.networking.json_encoder import JsonEncoder
from korva_core.networking.streamhub import StreamHub

url, side, size = sys.argv[1], sys.argv[2], int(sys.argv[3])

class Node(StreamHub):
    async def process_message(self, message):
        return None

def rss_mb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024

def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024

async def main():
    payload = {"type": "blob", "text": "x" * (size * 1024 * 1024)}
    node = Node(redis_url=url, output_topic="bench.memory." + side)
    await node.connect()
    client = node.redis_client
    await client.ping()
    base = rss_mb()
    if side == "node":
        await node.publish_message(payload)
    else:
        await client.xadd(node.output_topic, {"data": json.dumps(payload, cls=JsonEncoder), "timestamp": "1.0"})
    print(json.dumps({"base": base, "peak": peak_mb()}))
    await node.disconnect()

asyncio.run(main())
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--megabytes", type=int, default=2 if SMOKE else 32)
    args = parser.parse_args()
    proc, url = start_redis()
    try:
        results = {}
        for side in ("python", "node"):
            out = subprocess.run([sys.executable, "-c", CHILD, url, side, str(args.megabytes)], check=True,
                                 capture_output=True, text=True).stdout
            results[side] = json.loads(out)
        for side, label in (("python", "json.dumps + XADD"), ("node", "publish_message")):
            r = results[side]
            print(f"{label:>20}: peak {r['peak']:7.1f} MB, {r['peak'] - r['base']:7.1f} MB above the payload's mark")
        rise = {s: results[s]["peak"] - results[s]["base"] for s in results}
        print(f"ratio of the rises (node / python): {rise['node'] / rise['python']:.2f}")
    finally:
        proc.terminate()
        proc.wait()


if __name__ == "__main__":
    main()
