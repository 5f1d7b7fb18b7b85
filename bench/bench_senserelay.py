"""The perceptor relay's own time per step beside the transport floor of the hop it adds to a step's road, in one
run against one local redis-server.

    python bench/bench_senserelay.py [--messages N] [--rounds R]

Own time per step, measured directly (CPU time, no Redis):
  handler     SenseRelay.process_message turning a sim step message into a perceived step message, with a
              component whose perceptor answers at once (the session's component exists, debug logging off)
  core        the stream core's own cost for one step-sized message: reading, decoding, publishing with its JSON,
              acknowledging, on an in-memory fake client (bench_streamhub's measure)
Floor of one more hop (real redis-server, wall time per message, a driver that sends one message and waits for it):
  direct      the driver appends a step message and reads it back from the same stream: no hop
  plain hop   the driver appends to stream A; a plain redis-py hop (XREADGROUP of 10, one XADD of a pre-built
              reply, one XACK) passes it on to stream B, where the driver reads it
  floor       plain hop - direct: what one more hop costs with no node logic at all
For scale, the real relay as the hop (relay hop - direct) is printed too; it holds the floor and the relay's own
time, and machine noise. Goal: handler + core at most a tenth of the floor.
"""

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse
import asyncio
import json
import sys
import time
import uuid

sys.path.insert(0, os.path.dirname(__file__))

import redis.asyncio as aioredis  # noqa: E402
from bench_streamhub import PAYLOAD, fake_costs, start_redis  # noqa: E402
from smoke import SMOKE  # noqa: E402

from korva_core.networking.remote_perceptor.v2 import senserelay  # noqa: E402
from korva_core.networking.streamhub import EventMessage  # noqa: E402


class InstantComponent:
    """A session's perceptor pipeline whose one perceptor answers at once with a feature."""

    def __init__(self, **kwargs):
        self.sensors = kwargs["sensors"]
        self.perceptors = []

    async def init(self):
        pass

    async def perceive(self, obs):
        return {**obs, "feature": [1.0]}

    async def reset(self):
        pass


def fields_of(payload, n):
    return {"data": json.dumps(payload), "timestamp": repr(time.time()), "correlation_id": f"c-{n}",
            "unique_id": "sim-0"}


async def handler_cost(rounds):
    relay = senserelay.SenseRelay()
    await relay.init()
    messages = [EventMessage(message_id=f"{n}-0", timestamp=0.0, data=PAYLOAD, correlation_id="c", unique_id="sim-0")
                for n in range(rounds)]
    await relay.process_message(messages[0])  # the session's component is made once
    reply = await relay.process_message(messages[1])
    assert reply["type"] == "step" and reply["result"]["sim_sensors"]["feature"] == [1.0], reply
    start = time.process_time()
    for message in messages:
        await relay.process_message(message)
    return (time.process_time() - start) / rounds


class PlainHop:
    def __init__(self, client, source, target, group):
        self.client, self.source, self.target, self.group = client, source, target, group
        self.running = True
        self.reply = json.dumps(PAYLOAD).encode()

    async def run(self):
        await self.client.xgroup_create(self.source, self.group, id="0", mkstream=True)
        while self.running:
            batch = await self.client.xreadgroup(self.group, "plain", {self.source: ">"}, count=10, block=100)
            acks = []
            for _stream, entries in batch:
                for entry_id, fields in entries:
                    acks.append(entry_id)
                    await self.client.xadd(self.target, {"data": self.reply, "timestamp": repr(time.time()),
                                                         "correlation_id": fields[b"correlation_id"],
                                                         "unique_id": b"sim-0"})
            if acks:
                await self.client.xack(self.source, self.group, *acks)


async def ping_pong(driver, send_to, read_from, n):
    """Wall time per message: send one, wait until it (or its reply) is on `read_from`."""
    got = await driver.xrevrange(read_from, count=1)
    last = got[0][0] if got else b"0-0"
    elapsed = 0.0
    for i in range(n):
        start = time.perf_counter()
        await driver.xadd(send_to, fields_of(PAYLOAD, i))
        while True:
            reply = await driver.xread({read_from: last}, count=1, block=2000)
            if reply:
                last = reply[0][1][-1][0]
                break
        elapsed += time.perf_counter() - start
    return elapsed / n


async def hop_times(url, n):
    tag = f"bench-sense-{uuid.uuid4().hex[:8]}"
    driver = aioredis.Redis.from_url(url, protocol=2)
    hop_client = aioredis.Redis.from_url(url, protocol=2)
    out = {}
    try:
        await ping_pong(driver, f"{tag}.direct", f"{tag}.direct", 200)
        out["direct"] = await ping_pong(driver, f"{tag}.direct", f"{tag}.direct", n)

        hop = PlainHop(hop_client, f"{tag}.plain.a", f"{tag}.plain.b", "plain")
        task = asyncio.create_task(hop.run())
        await ping_pong(driver, hop.source, hop.target, 200)
        out["plain"] = await ping_pong(driver, hop.source, hop.target, n)
        hop.running = False
        await task

        relay = senserelay.SenseRelay(redis_url=url, input_topic=f"{tag}.relay.a", output_topic=f"{tag}.relay.b",
                                      consumer_group="relay")
        await relay.init()
        task = asyncio.create_task(relay.start())
        while not relay._is_running:
            await asyncio.sleep(0.01)
        await ping_pong(driver, relay.input_topic, relay.output_topic, 200)
        out["relay"] = await ping_pong(driver, relay.input_topic, relay.output_topic, n)
        await relay.stop()
        await task
    finally:
        await driver.aclose()
        await hop_client.aclose()
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--messages", type=int, default=50 if SMOKE else 2000)
    parser.add_argument("--rounds", type=int, default=1 if SMOKE else 3)
    args = parser.parse_args()
    senserelay.PerceptorComponent = InstantComponent
    proc, url = start_redis()
    best = {"direct": float("inf"), "plain": float("inf"), "relay": float("inf")}
    try:
        for _ in range(args.rounds):  # alternated, best of each: the machine's own latency drifts
            for key, value in asyncio.run(hop_times(url, args.messages)).items():
                best[key] = min(best[key], value)
    finally:
        proc.terminate()
    handler = min(asyncio.run(handler_cost(args.messages * 5)) for _ in range(args.rounds))
    core = fake_costs(5000)
    core_own = core["node"] - core["null"]
    own = handler + core_own
    floor = best["plain"] - best["direct"]
    print(f"perceptor relay, per step ({args.messages} messages, best of {args.rounds} alternated rounds):")
    print("  own time, measured directly (CPU):")
    print(f"    handler (perceptor answering at once)   {handler * 1e6:7.1f}us")
    print(f"    stream core, one step-sized message      {core_own * 1e6:7.1f}us")
    print(f"    together                                 {own * 1e6:7.1f}us")
    print("  one more hop on a real redis-server (wall per message):")
    print(f"    driver alone (append, read back)         {best['direct'] * 1e6:7.0f}us")
    print(f"    through a plain redis-py hop             {best['plain'] * 1e6:7.0f}us")
    print(f"    floor of the hop (difference)            {floor * 1e6:7.0f}us")
    print(f"    through the perceptor relay              {best['relay'] * 1e6:7.0f}us   "
          f"(relay hop {(best['relay'] - best['direct']) * 1e6:.0f}us: floor, own time and noise)")
    print(f"relay's own time per step = {own / floor:.3f} of the floor of one more hop (goal <= 0.1)")


if __name__ == "__main__":
    sys.exit(main())
