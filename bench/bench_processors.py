"""What idle per-unique-id processors cost a node, beside the same node without processors, in one run.

    python bench/bench_processors.py [--ids 100 500] [--window 5]

For each count of unique ids (0 first: the baseline) a node runs its own loop on a real redis-server with that
many processors created and idle, and the run reports, over a window of idle time:

- threads of the process and its resident memory;
- idle CPU of the process (cores: CPU seconds per wall second) and of redis-server;
- the node loop's lateness: how late a 5 ms sleep on the node's event loop wakes (mean, 99th percentile, max);
then, once the window is over:
- the node's own round trip: an entry on its input stream until its reply is on the output stream (every
  processor reads and acknowledges that entry as well, so this is not idle);
- a processor's reaction: an entry for one unique id until that processor's reply is on the output stream;
- the node's stop: how long `stop()` takes, and whether every processor thread has ended after it.
Ratios are against the baseline of the same run.

Then a new id's first message on a long stream: a node whose handler creates a processor for each new unique id
(`_detect_new_unique_id`, then `_create_processor_for_unique_id`) reads the end of an input stream that holds
`--history` entries already; for each of `--new-ids` ids, one entry, and the time until that id's processor has
answered it, beside the node's own answer to an entry without a unique id on the same stream.

    python bench/bench_processors.py --first-only [--history 10000] [--new-ids 10]
"""

import os

# Tiny matrices: BLAS worker threads would only spin beside the event loop and Redis.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse
import asyncio
import json
import resource
import statistics
import sys
import threading
import time

import redis.asyncio as aioredis
from bench_streamhub import start_redis
from smoke import SMOKE

from korva_core.networking.streamhub import StreamHub


class EchoNode(StreamHub):
    """The node's own loop answers every message with its payload; its processors answer with their echo."""

    async def process_message(self, message):
        return message.data


def rss_mb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def cpu_seconds_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


async def lateness_probe(stop, samples, period=0.005):
    loop = asyncio.get_running_loop()
    while not stop.is_set():
        start = loop.time()
        await asyncio.sleep(period)
        samples.append(loop.time() - start - period)


async def wait_for_entry(client, stream, after, match, patience=30.0):
    """Reads `stream` after entry id `after` until an entry whose payload satisfies `match`; returns its id."""
    deadline = time.monotonic() + patience
    last = after
    while time.monotonic() < deadline:
        reply = await client.xread({stream: last}, block=100)
        for _stream, entries in reply or []:
            for entry_id, fields in entries:
                last = entry_id
                if match(json.loads(fields[b"data"])):
                    return entry_id
    raise TimeoutError(f"no matching entry on {stream}")


async def round_trip(client, node, n, after, mark):
    """Entries for the node's own loop (no unique id) one after another; seconds each until its reply."""
    times = []
    for i in range(n):
        start = time.perf_counter()
        await client.xadd(node.input_topic, {"data": json.dumps({"probe": f"{mark}-{i}"}), "timestamp": "0"})
        after = await wait_for_entry(client, node.output_topic, after,
                                     lambda p, want=f"{mark}-{i}": p.get("probe") == want)
        times.append(time.perf_counter() - start)
    return times, after


async def reaction(client, node, ids, after, patience=30.0):
    """One entry per unique id in `ids`, one after another; seconds each until that processor's echo."""
    times = []
    for uid in ids:
        start = time.perf_counter()
        await client.xadd(node.input_topic, {"data": json.dumps({"for": uid}), "timestamp": "0", "unique_id": uid})
        after = await wait_for_entry(client, node.output_topic, after,
                                     lambda p, want=uid: p.get("processed") and p.get("unique_id") == want, patience)
        times.append(time.perf_counter() - start)
    return times, after


class CreatingNode(StreamHub):
    """Creates a processor for each unique id it meets, as host code does; answers entries without one itself."""

    async def process_message(self, message):
        unique_id = self._detect_new_unique_id(message)
        if unique_id is not None:
            await self._create_processor_for_unique_id(unique_id)
        return None if message.unique_id else message.data


async def first_messages(url, history, new_ids, tag):
    """Seconds from each new id's first entry to its processor's answer, and from an entry without an id to the
    node's own answer, on an input stream holding `history` entries already."""
    client = aioredis.Redis.from_url(url, protocol=2)
    node = CreatingNode(redis_url=url, input_topic=f"{tag}.in", output_topic=f"{tag}.out", consumer_group=f"{tag}.g",
                        consumer_name="bench", processor_idle_timeout=3600)
    text = json.dumps({"history": True})
    for start in range(0, history, 1000):
        pipe = client.pipeline(transaction=False)
        for i in range(start, min(history, start + 1000)):
            pipe.xadd(node.input_topic, {"data": text, "timestamp": "0", "unique_id": f"old-{i % 50}"})
        await pipe.execute()
    # The node reads on from the stream's end; its processors are what is measured.
    await client.xgroup_create(node.input_topic, node.consumer_group, id="$")
    task = asyncio.create_task(node.start())
    while not node._is_running:
        await asyncio.sleep(0.01)
    trips, after = await round_trip(client, node, 3, "0-0", "first")
    reacts, after = await reaction(client, node, [f"new-{i}" for i in range(new_ids)], after, patience=600.0)
    await node.stop()
    await asyncio.wait_for(task, 30)
    await client.aclose()
    return trips, reacts


def ms(values):
    return f"mean {statistics.mean(values) * 1e3:7.2f} ms  max {max(values) * 1e3:7.2f} ms"


async def scenario(url, count, window, redis_pid, tag):
    client = aioredis.Redis.from_url(url, protocol=2)
    node = EchoNode(redis_url=url, input_topic=f"{tag}.in", output_topic=f"{tag}.out", consumer_group=f"{tag}.g",
                    consumer_name="bench")
    task = asyncio.create_task(node.start())
    while not node._is_running:
        await asyncio.sleep(0.01)
    started = time.perf_counter()
    for i in range(count):
        assert await node._create_processor_for_unique_id(f"id-{i}")
    # Every processor has its group once it is reading.
    while count and len(await client.xinfo_groups(node.input_topic)) < count + 1:
        await asyncio.sleep(0.05)
    ready = time.perf_counter() - started
    await asyncio.sleep(1.0)  # settle

    stop_probe = asyncio.Event()
    late = []
    probe = asyncio.create_task(lateness_probe(stop_probe, late))
    wall0, cpu0, redis0 = time.perf_counter(), time.process_time(), cpu_seconds_of(redis_pid)
    await asyncio.sleep(window)
    wall = time.perf_counter() - wall0
    cpu = (time.process_time() - cpu0) / wall
    redis_cpu = (cpu_seconds_of(redis_pid) - redis0) / wall
    stop_probe.set()
    await probe
    threads, rss = threading.active_count(), rss_mb()

    # Not idle any more: every processor reads (and acknowledges) each of these entries too.
    trips, after = await round_trip(client, node, 10, "0-0", "trip")

    reacts = []
    if count:
        picks = [f"id-{i}" for i in range(0, count, max(1, count // 10))][:10]
        reacts, after = await reaction(client, node, picks, after)

    processor_threads = [p.thread for p in node.processors.values()]
    stop_start = time.perf_counter()
    await node.stop()
    stop_time = time.perf_counter() - stop_start
    alive_after_stop = sum(t.is_alive() for t in processor_threads)
    await asyncio.wait_for(task, 30)
    await client.aclose()
    late_sorted = sorted(late)
    return {
        "ids": count, "ready": ready, "threads": threads, "rss": rss, "cpu": cpu, "redis_cpu": redis_cpu,
        "late_mean": statistics.mean(late), "late_p99": late_sorted[int(len(late_sorted) * 0.99) - 1],
        "late_max": late_sorted[-1], "trips": trips, "reacts": reacts, "stop": stop_time,
        "alive_after_stop": alive_after_stop,
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ids", type=int, nargs="+", default=[10] if SMOKE else [100, 500])
    parser.add_argument("--window", type=float, default=0.5 if SMOKE else 5.0,
                        help="seconds of idle time measured per count")
    parser.add_argument("--history", type=int, default=500 if SMOKE else 10000,
                        help="entries on the input stream before a new id's first message")
    parser.add_argument("--new-ids", type=int, default=2 if SMOKE else 10)
    parser.add_argument("--first-only", action="store_true", help="only the first message of new ids")
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8 * max(args.ids) + 256)), hard))

    proc, url = start_redis(extra_args=("--maxclients", "10000"))
    results = []
    try:
        for count in [] if args.first_only else [0, *args.ids]:
            results.append(asyncio.run(scenario(url, count, args.window, proc.pid, f"bench{os.getpid()}.{count}")))
            time.sleep(0.5)
        trips, reacts = asyncio.run(first_messages(url, args.history, args.new_ids, f"bench{os.getpid()}.first"))
    finally:
        proc.terminate()
        proc.wait()
    print(f"a new id's first message on a stream of {args.history} entries: {ms(reacts)}   (the node's own answer "
          f"on that stream: {ms(trips)}; x{statistics.mean(reacts) / statistics.mean(trips):.1f})")
    if not results:
        return

    base = results[0]
    for r in results:
        print(f"{r['ids']:4d} idle ids: {r['threads']:4d} threads   RSS {r['rss']:7.1f} MB "
              f"(+{r['rss'] - base['rss']:6.1f})   created and reading in {r['ready']:5.2f} s")
        print(f"      idle CPU: process {r['cpu']:5.3f} cores (baseline {base['cpu']:5.3f}, "
              f"+{r['cpu'] - base['cpu']:5.3f})   redis-server {r['redis_cpu']:5.3f} cores")
        print(f"      node loop lateness (5 ms sleeps): mean {r['late_mean'] * 1e3:6.2f} ms  "
              f"p99 {r['late_p99'] * 1e3:6.2f} ms  max {r['late_max'] * 1e3:7.2f} ms   "
              f"(p99 x{r['late_p99'] / base['late_p99']:.1f} of baseline)")
        print(f"      node round trip (every processor reads the entry too): {ms(r['trips'])}   (mean x"
              f"{statistics.mean(r['trips']) / statistics.mean(base['trips']):.1f} of baseline)")
        if r["reacts"]:
            print(f"      processor reaction to a new entry: {ms(r['reacts'])}")
        print(f"      stop(): {r['stop']:5.2f} s, processor threads alive after it: {r['alive_after_stop']}")


if __name__ == "__main__":
    sys.exit(main())
