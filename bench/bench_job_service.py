"""The historian beside a job service that answers at once and one that never answers, in one run: a burst of
training results, each after a step record, then a few more step records, all on the streams of a real Redis server
at once, recorded by the running node, which posts each cycle's metrics to the service.

    python bench/bench_job_service.py [--results N] [--runs R]

For each service: the seconds from the last entry written until every entry is acknowledged (the later step records
go out by age, `flush_interval`, 2 s, when no result follows them), the POSTs the service had received by then, and
the seconds the stop took (it waits for the queued POSTs up to 5 s after it began); the median of R runs. The figure
that matters is the ratio of the silent service's acknowledgement time to the answering one's: a POST that holds
nothing back keeps it near 1.
"""

import argparse
import asyncio
import http.server
import json
import shutil
import statistics
import tempfile
import threading
import time

import redis.asyncio as aioredis
from smoke import SMOKE

from korva_core.networking.remote_historian.v2 import recordkeeper as rk
from korva_core.utils.process_util import free_loopback_port, start_redis_server, stop_process


class Service:
    """A job service on loopback: it answers each POST at once, or holds it until the client gives up."""

    def __init__(self, answers):
        self.posts = 0
        self.closing = threading.Event()
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                self.rfile.read(int(self.headers["Content-Length"]))
                service.posts += 1
                if not answers:
                    service.closing.wait(30)
                    self.close_connection = True
                    return
                self.send_response(200)
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"ok")

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.closing.set()
        self.server.shutdown()
        self.server.server_close()


def step(i):
    return {"sim_data": {"type": "step", "sim_id": "sim-0", "episode_id": f"ep-{i}", "episode_step": 1,
                         "result": {"sim_sensors": [float(i)] * 4}},
            "skill_data": {"type": "step", "episode_id": f"ep-{i}", "result": {"action": [0.5], "teacher_reward": 1}}}


def entry(payload):
    return {b"data": json.dumps(payload).encode(), b"timestamp": repr(time.time()).encode()}


async def acknowledged(client, group, last):
    for stream, entry_id in last.items():
        groups = {g["name"].decode(): g for g in await client.xinfo_groups(stream)}
        seen = groups.get(group, {}).get("last-delivered-id", b"0-0").decode()
        if tuple(map(int, seen.split("-"))) < tuple(map(int, entry_id.decode().split("-"))):
            return False
        if (await client.xpending(stream, group))["pending"]:
            return False
    return True


async def one_run(url, answers, results, run):
    """(seconds until every entry is acknowledged, POSTs received by then, seconds of the stop)."""
    service = Service(answers)
    out = tempfile.mkdtemp(prefix="korva-bench-jobs-")
    client = aioredis.from_url(url)
    names = {k: f"bench.jobs.{run}.{k}" for k in ("episodes", "results", "out", "group")}
    node = rk.RecordKeeper(redis_url=url, input_topic=names["episodes"], output_topic=names["out"],
                           consumer_group=names["group"], output_path=out, skill_name="A",
                           training_results_topic=names["results"], total_cycles=results,
                           callback_url=service.url, job_id="job-1")
    try:
        await node.init()
        task = asyncio.create_task(node.start())
        while not node._is_running:
            await asyncio.sleep(0.01)
        pipe = client.pipeline(transaction=False)
        for i in range(results):
            pipe.xadd(names["episodes"], entry(step(i)))
            pipe.xadd(names["results"], entry({"type": "ppo_training_result", "mean_reward": float(i)}))
        for i in range(3):
            pipe.xadd(names["episodes"], entry(step(results + i)))
        ids = await pipe.execute()
        last = {names["episodes"]: ids[-1], names["results"]: ids[-4]}
        written = time.monotonic()
        while not await acknowledged(client, names["group"], last):
            await asyncio.sleep(0.005)
        acked = time.monotonic() - written
        posts = service.posts
        began = time.monotonic()
        await node.stop()
        await task
        return acked, posts, time.monotonic() - began
    finally:
        service.close()
        await client.delete(*[names[k] for k in ("episodes", "results", "out")])
        await client.aclose()
        shutil.rmtree(out, ignore_errors=True)


async def main(args):
    port = free_loopback_port()
    workdir = tempfile.mkdtemp(prefix="korva-bench-redis-")
    process = start_redis_server(port, workdir)
    url = f"redis://127.0.0.1:{port}/0"
    try:
        print(f"{args.results} training results, each after a step record, then 3 step records; median of "
              f"{args.runs} run(s)")
        figures = {}
        for name, answers in (("answers at once", True), ("never answers", False)):
            runs = [await one_run(url, answers, args.results, f"{name[0]}{r}") for r in range(args.runs)]
            acked, posts, stop = (statistics.median(r[i] for r in runs) for i in range(3))
            figures[name] = acked
            print(f"   service {name:16} every entry acknowledged after {acked:6.2f} s ({posts:4.0f} POSTs received "
                  f"by then); the stop took {stop:5.2f} s")
        ratio = figures["never answers"] / figures["answers at once"]
        print(f"   acknowledgement beside a silent service: {ratio:.2f}x the time beside one that answers")
    finally:
        stop_process(process)
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--results", type=int, default=10 if SMOKE else 40)
    parser.add_argument("--runs", type=int, default=1 if SMOKE else 3)
    asyncio.run(main(parser.parse_args()))
