"""Stream node throughput and own cost, beside a plain-Python asyncio loop doing the same work, in one run.

    python bench/bench_streamhub.py [--messages N]

1. Real Redis: messages per second through an echo node (trivial Python handler) and through a plain-Python
   loop making the same Redis calls with the same client (XREADGROUP of 10, one XADD per reply, one XACK per batch).
2. In-memory fake client: CPU time per message of the node and of the Python loop, each minus a loop that only
   calls the fake (the fake's own cost), i.e. the part the node's code controls.
"""

import os

# Tiny matrices: BLAS worker threads would only spin beside the event loop and Redis.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse
import asyncio
import json
import sys
import tempfile
import time

import redis.asyncio as aioredis
from smoke import SMOKE

from korva_core.networking import redis_util
from korva_core.networking.json_encoder import JsonEncoder
from korva_core.networking.streamhub import EventMessage, StreamHub
from korva_core.utils.process_util import free_loopback_port, start_redis_server

PAYLOAD = {
    "type": "step",
    "result": {
        "sim_sensors": {"cart_position": [0.0123], "cart_velocity": [-0.2], "pole_angle": [0.031],
                        "pole_angular_velocity": [0.44]},
        "sim_reward": 1.0, "sim_terminated": False, "truncated": False, "info": {},
    },
    "sim_id": "sim-0", "episode_id": "episode_12", "request_id": None, "message_id": "1-0",
    "correlation_id": "corr-1", "episode_step": 17,
}


class EchoNode(StreamHub):
    async def process_message(self, message):
        return message.data


class PythonLoop:
    """What the node does, written as a plain asyncio loop over the same client calls."""

    def __init__(self, client, input_topic, output_topic, group, consumer):
        self.client, self.input_topic, self.output_topic = client, input_topic, output_topic
        self.group, self.consumer = group, consumer
        self.running = True

    async def process_message(self, message):
        return message.data

    def decode(self, entry_id, fields):
        data = json.loads(fields.get(b"data", b"{}").decode("utf-8"))
        timestamp = float(fields.get(b"timestamp", b"0").decode("utf-8"))
        correlation_id = fields.get(b"correlation_id", b"").decode("utf-8") or None
        unique_id = fields.get(b"unique_id", b"").decode("utf-8") or None
        return EventMessage(message_id=entry_id.decode("utf-8"), timestamp=timestamp, data=data,
                            correlation_id=correlation_id, unique_id=unique_id)

    async def publish(self, data, correlation_id, unique_id):
        fields = {"data": json.dumps(data, cls=JsonEncoder), "timestamp": repr(time.time())}
        if correlation_id:
            fields["correlation_id"] = correlation_id
        if unique_id:
            fields["unique_id"] = unique_id
        entry_id = await self.client.xadd(self.output_topic, fields)
        return entry_id.decode("utf-8")

    async def run(self):
        while self.running:
            reply = await self.client.xreadgroup(self.group, self.consumer, {self.input_topic: ">"}, count=10,
                                                 block=500)
            acks = []
            for _stream, entries in reply:
                for entry_id, fields in entries:
                    message = self.decode(entry_id, fields)
                    out = await self.process_message(message)
                    if out is not None:
                        uid = message.unique_id or out.get("sim_id")
                        await self.publish(out, message.correlation_id, uid)
                    acks.append(message.message_id)
            if acks:
                await self.client.xack(self.input_topic, self.group, *acks)


# ------------------------------------------------------------------ real Redis --

def start_redis(extra_args=()):
    """(process, URL) of a redis-server of the benchmark's own, which ends with the benchmark however it ends."""
    port = free_loopback_port()
    proc = start_redis_server(port, tempfile.mkdtemp(prefix="korva-bench-redis-"), extra_args=extra_args)
    return proc, f"redis://127.0.0.1:{port}/0"


async def fill(client, topic, n):
    text = json.dumps(PAYLOAD)
    pipe = client.pipeline(transaction=False)
    for i in range(n):
        pipe.xadd(topic, {"data": text, "timestamp": "1.0", "correlation_id": f"c{i}", "unique_id": "sim-0"})
    await pipe.execute()


async def wait_for_replies(client, topic, n):
    while await client.xlen(topic) < n:
        await asyncio.sleep(0.005)


async def redis_throughput(url, n, tag):
    client = aioredis.Redis.from_url(url, protocol=2)
    results = {}
    # Node.
    node = EchoNode(redis_url=url, input_topic=f"{tag}.node.in", output_topic=f"{tag}.node.out",
                    consumer_group=f"{tag}.node.g")
    await fill(client, node.input_topic, n)
    start = time.perf_counter()
    task = asyncio.create_task(node.start())
    await wait_for_replies(client, node.output_topic, n)
    results["node"] = n / (time.perf_counter() - start)
    await node.stop()
    await task
    # Plain Python loop, same client factory.
    loop_client = redis_util.async_client_from_url(url)
    await loop_client.xgroup_create(f"{tag}.py.in", f"{tag}.py.g", id="0", mkstream=True)
    await fill(client, f"{tag}.py.in", n)
    py = PythonLoop(loop_client, f"{tag}.py.in", f"{tag}.py.out", f"{tag}.py.g", "consumer-py")
    start = time.perf_counter()
    task = asyncio.create_task(py.run())
    await wait_for_replies(client, f"{tag}.py.out", n)
    results["python"] = n / (time.perf_counter() - start)
    py.running = False
    await task
    await loop_client.aclose()
    await client.aclose()
    return results


# -------------------------------------------------------------------- fake client --

class FakeClient:
    """Hands out pre-built batches of 10 entries; records XADDs; ends the run when empty."""

    def __init__(self, n, on_empty):
        fields = {b"data": json.dumps(PAYLOAD).encode(), b"timestamp": b"1.0", b"correlation_id": b"corr",
                  b"unique_id": b"sim-0"}
        self.batches = [[[b"in", [(f"{i + j}-0".encode(), fields) for j in range(10)]]] for i in range(0, n, 10)]
        self.on_empty = on_empty
        self.added = 0

    async def ping(self):
        return True

    async def xgroup_create(self, *args, **kwargs):
        return True

    async def xautoclaim(self, *args, **kwargs):
        return [b"0-0", [], []]

    async def xreadgroup(self, *args, **kwargs):
        if self.batches:
            return self.batches.pop()
        self.on_empty()
        return []

    async def xadd(self, name, fields):
        self.added += 1
        return b"1-0"

    async def xack(self, *args):
        return len(args) - 2

    async def aclose(self):
        pass


async def null_loop(fake):
    """Only the fake's own calls, as many as a run makes."""
    stop = [False]
    fake.on_empty = lambda: stop.__setitem__(0, True)
    while not stop[0]:
        reply = await fake.xreadgroup()
        for _stream, entries in reply:
            for _entry_id, _fields in entries:
                await fake.xadd("out", {})
        await fake.xack("in", "g", *range(10))


def cpu_per_message(make_coro_and_fake, n, rounds=5):
    best = float("inf")
    for _ in range(rounds):
        coro, fake = make_coro_and_fake()
        start = time.process_time()
        asyncio.run(coro)
        elapsed = time.process_time() - start
        assert fake.added == n, (fake.added, n)
        best = min(best, elapsed / n)
    return best


def fake_costs(n):
    def node_run():
        node = EchoNode(input_topic="in", output_topic="out")
        fake = FakeClient(n, lambda: setattr(node, "_is_running", False))
        original = redis_util.async_client_from_url
        redis_util.async_client_from_url = lambda url: fake

        async def run():
            try:
                await node.start()
            finally:
                redis_util.async_client_from_url = original
                await node.stop()

        return run(), fake

    def python_run():
        fake = FakeClient(n, None)
        loop = PythonLoop(fake, "in", "out", "g", "c")
        fake.on_empty = lambda: setattr(loop, "running", False)
        return loop.run(), fake

    def null_run():
        fake = FakeClient(n, None)
        return null_loop(fake), fake

    null = cpu_per_message(null_run, n)
    node = cpu_per_message(node_run, n)
    python = cpu_per_message(python_run, n)
    return {"null": null, "node": node, "python": python}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--messages", type=int, default=200 if SMOKE else 20_000)
    args = parser.parse_args()

    costs = fake_costs(args.messages)
    node_own, python_own = costs["node"] - costs["null"], costs["python"] - costs["null"]
    print(f"fake client ({args.messages} messages), CPU per message:")
    print(f"  fake's own calls   {costs['null'] * 1e6:7.2f} us")
    print(f"  node               {costs['node'] * 1e6:7.2f} us   own {node_own * 1e6:6.2f} us")
    print(f"  python loop        {costs['python'] * 1e6:7.2f} us   own {python_own * 1e6:6.2f} us")
    print(f"  node own / python own = {node_own / python_own:.2f}")

    proc, url = start_redis()
    try:
        n = max(2_000, args.messages // 4)
        rates = asyncio.run(redis_throughput(url, n, f"bench{os.getpid()}"))
    finally:
        proc.terminate()
    print(f"real redis ({n} messages): node {rates['node']:8.0f} msg/s   python loop {rates['python']:8.0f} msg/s"
          f"   ratio {rates['node'] / rates['python']:.2f}")


if __name__ == "__main__":
    sys.exit(main())
