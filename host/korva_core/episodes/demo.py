"""Episodes of a real gymnasium simulation stepped through the simulator relay and the agent relay over Redis,
recorded by the episode historian.

    python -m korva_core.episodes.demo [--episodes N] [--redis-url URL] [--processes] [--env ENV_ID] [--output DIR]

Starts its own redis-server on a free loopback port unless --redis-url names one, runs both relays (as tasks of
this process, or each in a process of its own with --processes), hands the agent relay a weak policy for the
first episode and a balancing controller after it, and prints a table of the episodes and the steps per
second. The historian records every step in a Parquet file in DIR (default ./historian_output); at the end the
demo reads it back with duckdb and prints the rows per episode. Ctrl-C stops the nodes cleanly.
"""

from __future__ import annotations

import os

# Tiny matrices: BLAS worker threads would only spin beside the event loop and Redis.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse
import asyncio
import contextlib
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from korva_core.episodes.nodes import RunningNodes, Streams, caught_up, make_agent_relay, make_historian, make_sim_relay
from korva_core.episodes.runner import EpisodeResult, EpisodeRunner
from korva_core.networking.remote_agent.v2.agent_component import save_cartpole_controller, save_linear_policy


@contextlib.contextmanager
def local_redis():
    """A redis-server on a free loopback port, without persistence."""
    binary = shutil.which("redis-server")
    if binary is None:
        raise SystemExit("redis-server is not installed (scripts/demo installs it), or pass --redis-url")
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    workdir = tempfile.mkdtemp(prefix="korva-demo-redis-")
    # A session of its own: Ctrl-C reaches only the demo, which stops the nodes before the server.
    proc = subprocess.Popen([binary, "--port", str(port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
                             "--dir", workdir], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    try:
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                break
            except OSError:
                if proc.poll() is not None or time.monotonic() > deadline:
                    raise SystemExit("redis-server did not start")
                time.sleep(0.05)
        yield f"redis://127.0.0.1:{port}/0"
    finally:
        proc.terminate()
        proc.wait(5)
        shutil.rmtree(workdir, ignore_errors=True)


class NodeProcesses:
    """Both relays, each in a process of its own."""

    def __init__(self, redis_url: str, env_id: str) -> None:
        self.procs = [subprocess.Popen([sys.executable, "-m", "korva_core.episodes.nodes", role, "--redis-url",
                                        redis_url, "--env", env_id], stdout=subprocess.PIPE, text=True,
                                       start_new_session=True)
                      for role in ("sim", "agent")]

    async def start(self) -> "NodeProcesses":
        for proc in self.procs:
            line = await asyncio.to_thread(proc.stdout.readline)
            if "ready" not in line:
                raise RuntimeError("a node process failed to start")
        return self

    async def stop(self) -> None:
        for proc in self.procs:
            proc.terminate()
        for proc in self.procs:
            await asyncio.to_thread(proc.wait, 15)


def print_table(results: list[EpisodeResult], seconds: float) -> None:
    print()
    print(f"{'episode':>7}  {'steps':>6}  {'return':>8}  {'ended by':<10}  {'seconds':>8}")
    for i, r in enumerate(results, 1):
        print(f"{i:>7}  {r.steps:>6}  {r.total_return:>8.1f}  {r.termination:<10}  {r.seconds:>8.2f}")
    steps = sum(r.steps for r in results)
    if seconds > 0:
        print(f"\n{steps} steps in {seconds:.2f} s: {steps / seconds:.0f} steps per second through both relays")


def print_recorded(path: str | None) -> None:
    """Rows per episode of the historian's merged file, read back with duckdb."""
    if not path or not os.path.exists(path):
        print("\nthe historian wrote no step file")
        return
    import duckdb

    con = duckdb.connect()
    try:
        rows = con.execute("SELECT episode_id, count(*), max(step_number) FROM read_parquet(?) GROUP BY episode_id "
                           "ORDER BY min(timestamp)", [path]).fetchall()
    finally:
        con.close()
    print(f"\nrecorded by the historian ({path}):")
    print(f"{'episode id':<32}  {'rows':>6}  {'last step':>9}")
    for episode_id, count, last in rows:
        print(f"{str(episode_id):<32}  {count:>6}  {str(last):>9}")


async def run(args) -> list[EpisodeResult]:
    results: list[EpisodeResult] = []
    models = tempfile.mkdtemp(prefix="korva-demo-models-")
    weak = save_linear_policy(os.path.join(models, "weak.json"), [[0, 0, 0, 0], [0, 0, 0, 0]], [1, 0])
    controller = save_cartpole_controller(os.path.join(models, "controller.json"))
    if args.processes:
        nodes = NodeProcesses(args.redis_url, args.env)
    else:
        nodes = RunningNodes(make_sim_relay(args.redis_url, args.env), make_agent_relay(args.redis_url))
    historian = make_historian(args.redis_url, args.output)
    recording = RunningNodes(historian)
    await recording.start()
    await nodes.start()
    started = time.perf_counter()
    try:
        async with EpisodeRunner(args.redis_url, **vars(Streams())) as runner:
            print("set-up: make, spaces and sensors, waiting for the agent's observation schema ...", flush=True)
            await runner.setup(args.env)
            await runner.update_model(weak)
            print("model: a weak policy for episode 1, the balancing controller after it", flush=True)

            def progress(result: EpisodeResult, _reply) -> None:
                if sys.stdout.isatty():
                    print(f"\r  episode {len(results) + 1}: step {result.steps}", end="", flush=True)

            for episode in range(args.episodes):
                result = await runner.run_episode(max_steps=args.max_steps, on_step=progress)
                results.append(result)
                print(f"\r  episode {episode + 1}: {result.steps} steps, return {result.total_return:.1f}, "
                      f"{result.termination}", flush=True)
                if episode == 0:
                    await runner.update_model(controller)
    finally:
        seconds = time.perf_counter() - started
        await nodes.stop()
        shutil.rmtree(models, ignore_errors=True)
        print_table(results, seconds)
        # The historian writes its file when it stops, once it has read every record.
        await caught_up(historian)
        await recording.stop()
        print_recorded(historian._output_file)
    return results


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--episodes", type=int, default=5)
    parser.add_argument("--max-steps", type=int, default=500)
    parser.add_argument("--env", default="CartPole-v1")
    parser.add_argument("--redis-url", default=None, help="an existing Redis server (default: start one)")
    parser.add_argument("--processes", action="store_true", help="run each relay in a process of its own")
    parser.add_argument("--output", default="historian_output", help="the historian's output folder")
    args = parser.parse_args(argv)
    try:
        if args.redis_url:
            asyncio.run(run(args))
        else:
            with local_redis() as url:
                args.redis_url = url
                asyncio.run(run(args))
    except KeyboardInterrupt:
        print("\nstopped")
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main())
