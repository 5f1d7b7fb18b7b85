"""Historian throughput into Parquet beside pyarrow writing the same rows from Python row dictionaries, and the
historian's resident memory over a long run, in one run.

    python bench/bench_recordkeeper.py [--rows N] [--cycle K] [--memory-rows M] [--redis-rows R]

Records carry 16-value observations and 4-value actions; a training result closes a cycle every K records, which
writes the cycle's rows as one part file; the shutdown merges the parts into the final file.

1. Own work: episode step records (decoded, as the stream loop hands them over) through the historian's handler,
   its flushes and its merge into the final file, beside pyarrow building the same rows from Python row dictionaries
   (Table.from_pylist per cycle, one ParquetWriter). duckdb checks that both files hold the same columns and rows.
2. Through Redis: records on a real Redis server to the merged file through the running node (stream loop, decode,
   one XACK per entry), beside the transport floor: a plain redis-py loop making the same reads and XACKs and
   nothing else.
3. Resident memory of the historian at the start, middle and end of M records (cycles of K), merge included.
"""

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse
import asyncio
import json
import shutil
import socket
import subprocess
import tempfile
import time

import duckdb
import pyarrow as pa
import pyarrow.parquet as pq
import redis.asyncio as aioredis

from korva_core.networking.remote_historian.v2 import recordkeeper as rk
from korva_core.networking.streamhub import EventMessage

OBS, ACT, EPISODE = 16, 4, 200


def record(i):
    episode, step = divmod(i, EPISODE)
    last = step == EPISODE - 1
    return {
        "sim_data": {"type": "step", "sim_id": "sim-0", "episode_id": f"ep-{episode}", "episode_step": step + 1,
                     "result": {"sim_sensors": [((i * 7 + k) % 101) / 10.0 for k in range(OBS)], "sim_reward": 1.0,
                                "sim_terminated": last, "truncated": False, "info": {}}},
        "skill_data": {"type": "step", "episode_id": f"ep-{episode}", "done": last,
                       "result": {"action": [((i + k) % 7) / 3.0 for k in range(ACT)], "teacher_reward": 0.25}},
    }


def row_dict(i, timestamp):
    """The row the historian writes for record(i), as a Python row dictionary."""
    episode, step = divmod(i, EPISODE)
    last = step == EPISODE - 1
    r = record(i)
    row = {"run_id": "bench", "sim_id": "sim-0", "episode_id": f"ep-{episode}", "step_number": step + 1,
           "timestamp": timestamp, "skill_name": None, "scenario": None, "reward": 0.25,
           "episode_end": "terminated" if last else None, "termination_reason": "sim_terminated" if last else None}
    for k, v in enumerate(r["sim_data"]["result"]["sim_sensors"]):
        row[f"s_{k}"] = v
    for k, v in enumerate(r["skill_data"]["result"]["action"]):
        row[f"a_{k}"] = v
    return row


def schema():
    fields = [("run_id", pa.string()), ("sim_id", pa.string()), ("episode_id", pa.string()),
              ("step_number", pa.int64()), ("timestamp", pa.float64()), ("skill_name", pa.string()),
              ("scenario", pa.string()), ("reward", pa.float64()), ("episode_end", pa.string()),
              ("termination_reason", pa.string())]
    fields += [(f"s_{k}", pa.float64()) for k in range(OBS)] + [(f"a_{k}", pa.float64()) for k in range(ACT)]
    return pa.schema(fields)


def rss_mib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


RESULT = {"type": "ppo_training_result", "mean_reward": 1.0, "training_result": {"status": "success"}}


async def historian_own(n, cycle, out, memory=None):
    """Seconds spent in the historian's handler, flushes and merge for n records; RSS samples when asked."""
    node = rk.RecordKeeper(output_path=out, training_results_topic=None)
    await node.init()
    spent = 0.0
    samples = []
    for start in range(0, n, cycle):
        # Decoded records, as the stream loop hands them over (not timed: the stream core's part).
        messages = [EventMessage(message_id=f"{i + 1}-0", timestamp=1000.0 + i, data=json.loads(json.dumps(record(i))))
                    for i in range(start, min(n, start + cycle))]
        result = EventMessage(message_id="r-0", timestamp=0.0, data=dict(RESULT))
        t = time.perf_counter()
        for m in messages:
            await node.process_message(m)
        await node.process_message(result)
        spent += time.perf_counter() - t
        if memory is not None and start in memory:
            samples.append((start, rss_mib()))
    t = time.perf_counter()
    await node.disconnect()
    spent += time.perf_counter() - t
    if memory is not None:
        samples.append((n, rss_mib()))
    return spent, node._output_file, samples


def pyarrow_baseline(n, cycle, path):
    sch = schema()
    spent = 0.0
    writer = pq.ParquetWriter(path, sch)
    for start in range(0, n, cycle):
        rows = [row_dict(i, 1000.0 + i) for i in range(start, min(n, start + cycle))]
        t = time.perf_counter()
        writer.write_table(pa.Table.from_pylist(rows, schema=sch))
        spent += time.perf_counter() - t
    t = time.perf_counter()
    writer.close()
    return spent + time.perf_counter() - t


def same_files(a, b):
    con = duckdb.connect()
    cols = [con.execute("DESCRIBE SELECT * FROM read_parquet(?)", [p]).fetchall() for p in (a, b)]
    diff = con.execute("SELECT count(*) FROM ((SELECT * FROM read_parquet(?) EXCEPT ALL SELECT * FROM read_parquet(?))"
                       " UNION ALL (SELECT * FROM read_parquet(?) EXCEPT ALL SELECT * FROM read_parquet(?)))",
                       [a, b, b, a]).fetchone()[0]
    counts = [con.execute("SELECT count(*) FROM read_parquet(?)", [p]).fetchone()[0] for p in (a, b)]
    return cols[0] == cols[1] and diff == 0 and counts[0] == counts[1], counts[0]


def start_redis():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    workdir = tempfile.mkdtemp()
    proc = subprocess.Popen([shutil.which("redis-server"), "--port", str(port), "--bind", "127.0.0.1", "--save", "",
                             "--appendonly", "no", "--dir", workdir], stdout=subprocess.DEVNULL)
    time.sleep(0.3)
    return proc, workdir, f"redis://127.0.0.1:{port}/0"


async def fill(client, stream, first, count):
    pipe = client.pipeline(transaction=False)
    for i in range(first, first + count):
        pipe.xadd(stream, {b"data": json.dumps(record(i)).encode(), b"timestamp": repr(1000.0 + i).encode()})
        if len(pipe) >= 1000:
            await pipe.execute()
    await pipe.execute()


async def read_count(client, stream, group):
    for g in await client.xinfo_groups(stream):
        if g["name"] in (group, group.encode()):
            return g["entries-read"] or 0
    return 0


async def through_redis(url, n, cycle, out):
    """Seconds for n records through the node and through the floor loop. Records go out one cycle at a time,
    each cycle's training result once its records are read (as a trainer ends a cycle after its steps), so
    Redis and the buffer stay bounded; both sides write the same entries."""
    client = aioredis.Redis.from_url(url, decode_responses=False, protocol=2)
    tag = time.time_ns()
    stream, results = f"bench.{tag}.episodes", f"bench.{tag}.results"
    node = rk.RecordKeeper(url, stream, stream, "bench-group", out, training_results_topic=results)
    await node.init()
    t = time.perf_counter()
    task = asyncio.create_task(node.start())
    while not node._is_running:
        await asyncio.sleep(0.001)
    for first in range(0, n, cycle):
        count = min(cycle, n - first)
        await fill(client, stream, first, count)
        while await read_count(client, stream, "bench-group") < first + count:
            if task.done():
                task.result()
            await asyncio.sleep(0.005)
        await client.xadd(results, {b"data": json.dumps(RESULT).encode(), b"timestamp": b"0"})
    while (await client.xpending(stream, "bench-group"))["pending"] or \
            await read_count(client, results, "bench-group") < (n + cycle - 1) // cycle:
        await asyncio.sleep(0.005)
    await node.stop()
    await task
    seconds = time.perf_counter() - t

    # The floor: the same entries, reads and acknowledgements, nothing else.
    floor_stream, floor_results = stream + ".floor", results + ".floor"
    for s in (floor_stream, floor_results):
        await client.xgroup_create(s, "g", id="0", mkstream=True)
    t = time.perf_counter()
    for first in range(0, n, cycle):
        count = min(cycle, n - first)
        await fill(client, floor_stream, first, count)
        seen = 0
        while seen < count:
            reply = await client.xreadgroup("g", "c", {floor_stream: ">", floor_results: ">"}, count=10, block=1)
            for name, entries in reply or []:
                for entry_id, _fields in entries:
                    await client.xack(name, "g", entry_id)
                    seen += name == floor_stream.encode()
        await client.xadd(floor_results, {b"data": json.dumps(RESULT).encode(), b"timestamp": b"0"})
    floor = time.perf_counter() - t
    await client.aclose()
    return seconds, floor, node._output_file


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=200_000)
    parser.add_argument("--cycle", type=int, default=10_000)
    parser.add_argument("--memory-rows", type=int, default=1_000_000)
    parser.add_argument("--redis-rows", type=int, default=50_000)
    args = parser.parse_args()
    rk.settings.RUN_ID = "bench"
    tmp = tempfile.mkdtemp(prefix="korva-bench-historian-")
    try:
        print(f"records: {OBS}-value observations, {ACT}-value actions; a cycle (one part file) every {args.cycle}")
        own, final, _ = asyncio.run(historian_own(args.rows, args.cycle, os.path.join(tmp, "own")))
        base_path = os.path.join(tmp, "pyarrow.parquet")
        base = pyarrow_baseline(args.rows, args.cycle, base_path)
        equal, count = same_files(final, base_path)
        print(f"\n1. own work, {args.rows} rows (handler + flushes + merge vs from_pylist + ParquetWriter)")
        print(f"   historian: {args.rows / own:12,.0f} rows/s")
        print(f"   pyarrow:   {args.rows / base:12,.0f} rows/s (from Python row dictionaries)")
        print(f"   ratio:     {base / own:12.2f}x    files equal by duckdb: {equal} ({count} rows)")

        proc, workdir, url = start_redis()
        try:
            seconds, floor, _ = asyncio.run(through_redis(url, args.redis_rows, args.cycle, os.path.join(tmp, "redis")))
        finally:
            proc.terminate()
            proc.wait()
            shutil.rmtree(workdir, ignore_errors=True)
        print(f"\n2. through Redis, {args.redis_rows} records on the stream to the merged file")
        print(f"   historian node:   {args.redis_rows / seconds:10,.0f} rows/s")
        print(f"   transport floor:  {args.redis_rows / floor:10,.0f} rows/s (the same XREADGROUPs and XACKs alone)")
        print(f"   pyarrow (own work, above): {args.rows / base:10,.0f} rows/s: "
              f"ratio {(args.redis_rows / seconds) / (args.rows / base):.2f}x")

        m = args.memory_rows
        marks = {0, (m // 2) // args.cycle * args.cycle}
        _, _, samples = asyncio.run(historian_own(m, args.cycle, os.path.join(tmp, "memory"), memory=marks))
        print(f"\n3. resident memory over {m} rows")
        for label, (at, mib) in zip(("start", "middle", "end"), samples):
            print(f"   {label:<6} (row {at:>9,}): {mib:8.1f} MiB")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
