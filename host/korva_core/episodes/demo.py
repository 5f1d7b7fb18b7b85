"""Episodes of a real gymnasium simulation stepped through the simulator, perceptor and agent relays over Redis,
recorded by the episode historian.

    python -m korva_core.episodes.demo [--episodes N] [--redis-url URL] [--processes] [--env ENV_ID] [--output DIR]

Starts its own redis-server on a free loopback port unless --redis-url names one, runs the relays (as tasks of
this process, or each in a process of its own with --processes): the simulator relay, the perceptor relay,
which adds CartPole features derived from each observation, and the agent relay. It hands the agent relay a weak
policy for the first episode and after it a balancing controller that reads the perceptor's "pole_angle_change"
in place of the pole's angular velocity, and prints a table of the episodes (with how many of the agent's
observations held the perceptors' features) and the steps per second. The historian records every step in a
Parquet file in DIR (default ./historian_output); at the end the demo reads it back with duckdb and prints the
rows per episode. Ctrl-C stops the nodes cleanly.

The Redis URL may also come from $KORVA_REDIS_URL (a URL with a password is better there than on a command line,
which every local user can read); the node processes of --processes get it only through their environment. When
Redis goes away during a run the demo waits for it (up to --redis-wait seconds) and goes on; an episode whose
messages Redis lost (restarted without persistence) is run again.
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

import redis.exceptions

from korva_core.episodes.nodes import (
    REDIS_URL_VARIABLE,
    RunningNodes,
    caught_up,
    chain_streams,
    make_chain,
    make_historian,
    perceptors_for,
)
from korva_core.episodes.runner import (
    EpisodeLost,
    EpisodeResult,
    EpisodeRunner,
    RedisUnavailable,
    RelayError,
    ReplyTimeout,
)
from korva_core.networking.remote_agent.v2.agent_component import (
    CARTPOLE_CONTROLLER_BIAS,
    CARTPOLE_CONTROLLER_WEIGHTS,
    save_linear_policy,
)
from korva_core.networking.sim.v2.sim_component import STATE_KEYS
from korva_core.utils.redaction import redacted_text, redacted_url

# The CartPole controller with the perceptor's pole_angle_change (the angle's change over one 0.02 s step) in
# place of the pole's angular velocity: 2·θ̇ ≈ 100·Δθ.
PERCEIVED_CONTROLLER = {"cart_position": 0.1, "cart_velocity": 0.5, "pole_angle": 10.0, "pole_angle_change": 100.0}


REDIS_AWAY = (redis.exceptions.ConnectionError, redis.exceptions.TimeoutError)


class DemoError(Exception):
    """Something the demo cannot run with: said in one line."""


def check_env(env_id: str) -> None:
    import gymnasium

    try:
        gymnasium.spec(env_id)
    except gymnasium.error.Error as error:
        raise DemoError(f"unknown environment {env_id!r}: {error}") from None


def check_redis(url: str) -> None:
    """One PING, with short time-outs, before any node starts."""
    import redis
    from redis.backoff import NoBackoff
    from redis.retry import Retry

    try:
        client = redis.Redis.from_url(url, socket_connect_timeout=3, socket_timeout=3, retry=Retry(NoBackoff(), 0))
    except ValueError:
        # The client's own text may quote a piece of a password it could not place.
        raise DemoError(f"cannot use the Redis URL {redacted_url(url)}: it is not one of redis://[[user]:password@]"
                        f"host[:port][/db], rediss://... or unix:///path") from None
    try:
        client.ping()
    except redis.exceptions.RedisError as error:
        raise DemoError(f"cannot reach Redis at {redacted_url(url)}: {redacted_text(str(error), url)}") from None
    finally:
        client.close()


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
    """The relays, each in a process of its own."""

    def __init__(self, redis_url: str, env_id: str) -> None:
        # The URL (and its password) goes through the environment, never onto a command line.
        env = {**os.environ, REDIS_URL_VARIABLE: redis_url}
        self.procs = [subprocess.Popen([sys.executable, "-m", "korva_core.episodes.nodes", role, "--env", env_id],
                                       stdout=subprocess.PIPE, text=True, start_new_session=True, env=env)
                      for role in (("sim", "perceptor", "agent") if perceptors_for(env_id) else ("sim", "agent"))]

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


def perceived(result: EpisodeResult, features: list[str]) -> int:
    """How many of the episode's agent observations held every perceptor feature."""
    return sum(1 for reply in result.replies
               if all(f in (reply.get("result", {}).get("sensors_filtered") or {}) for f in features))


def print_table(results: list[EpisodeResult], seconds: float, features: list[str]) -> None:
    print()
    print(f"{'episode':>7}  {'steps':>6}  {'return':>8}  {'ended by':<10}  {'seconds':>8}  agent saw the features")
    for i, r in enumerate(results, 1):
        saw = f"{perceived(r, features)}/{len(r.replies)} observations" if features else "(no perceptors)"
        print(f"{i:>7}  {r.steps:>6}  {r.total_return:>8.1f}  {r.termination:<10}  {r.seconds:>8.2f}  {saw}")
    if features:
        print(f"\nperceptor features: {', '.join(features)}")
    steps = sum(r.steps for r in results)
    if seconds > 0:
        relays = "the three relays" if features else "both relays"
        print(f"\n{steps} steps in {seconds:.2f} s: {steps / seconds:.0f} steps per second through {relays}")


def policies(models: str, env_id: str) -> tuple[str, str, list[str]]:
    """(weak policy, controller, perceptor features): the controller reads the perceptor's feature if there is one."""
    features = [p.name for p in perceptors_for(env_id)]
    keys = list(STATE_KEYS["CartPole"]) + features
    weak = save_linear_policy(os.path.join(models, "weak.json"), [[0.0] * len(keys)] * 2, [1, 0])
    if features:
        right = [PERCEIVED_CONTROLLER.get(key, 0.0) for key in keys]
        weights = [[0.0] * len(keys), right]
    else:
        weights = CARTPOLE_CONTROLLER_WEIGHTS
    controller = save_linear_policy(os.path.join(models, "controller.json"), weights, CARTPOLE_CONTROLLER_BIAS)
    return weak, controller, features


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
    weak, controller, features = policies(models, args.env)
    if args.processes:
        nodes = NodeProcesses(args.redis_url, args.env)
    else:
        nodes = RunningNodes(*make_chain(args.redis_url, args.env))
    historian = make_historian(args.redis_url, args.output)
    recording = RunningNodes(historian)
    await recording.start()
    await nodes.start()
    started = time.perf_counter()

    def outage(text: str) -> None:
        print(f"\n{text}", flush=True)

    lost_records = False

    async def again(what: str, step):
        """step(), run again from its start when Redis lost its messages."""
        nonlocal lost_records
        while True:
            try:
                return await step()
            except EpisodeLost as lost:
                lost_records = True
                print(f"\n{lost}: {what} again", flush=True)

    try:
        async with EpisodeRunner(args.redis_url, redis_wait=args.redis_wait, on_outage=outage,
                                 **vars(chain_streams(args.env))) as runner:
            print("set-up: make, spaces and sensors, waiting for the agent's observation schema ...", flush=True)
            await again("the set-up", lambda: runner.setup(args.env))
            await again("the model update", lambda: runner.update_model(weak))
            reads = " (it reads the perceptor's pole_angle_change)" if features else ""
            print(f"model: a weak policy for episode 1, the balancing controller after it{reads}", flush=True)

            def progress(result: EpisodeResult, _reply) -> None:
                if sys.stdout.isatty():
                    print(f"\r  episode {len(results) + 1}: step {result.steps}", end="", flush=True)

            for episode in range(args.episodes):
                result = await again(f"episode {episode + 1}",
                                     lambda: runner.run_episode(max_steps=args.max_steps, on_step=progress))
                results.append(result)
                print(f"\r  episode {episode + 1}: {result.steps} steps, return {result.total_return:.1f}, "
                      f"{result.termination}", flush=True)
                if episode == 0:
                    await again("the model update", lambda: runner.update_model(controller))
    finally:
        seconds = time.perf_counter() - started
        await nodes.stop()
        shutil.rmtree(models, ignore_errors=True)
        print_table(results, seconds, features)
        # The historian writes its file when it stops, once it has read every record (unless Redis lost some).
        try:
            if lost_records:
                print("\nRedis lost records during the run: the historian's file lacks them", flush=True)
            else:
                await caught_up(historian)
        except REDIS_AWAY:
            print("\nthe historian could not read the last records: Redis is away", flush=True)
        await recording.stop()
        print_recorded(historian._output_file)
    return results


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--episodes", type=int, default=5)
    parser.add_argument("--max-steps", type=int, default=500)
    parser.add_argument("--env", default="CartPole-v1")
    parser.add_argument("--redis-url", default=os.environ.get(REDIS_URL_VARIABLE),
                        help=f"an existing Redis server (default: ${REDIS_URL_VARIABLE}, else start one)")
    parser.add_argument("--redis-wait", type=float, default=30.0,
                        help="how long to wait for Redis when it goes away during a run (seconds)")
    parser.add_argument("--processes", action="store_true", help="run each relay in a process of its own")
    parser.add_argument("--output", default="historian_output", help="the historian's output folder")
    args = parser.parse_args(argv)
    try:
        check_env(args.env)
        if args.redis_url:
            check_redis(args.redis_url)
            asyncio.run(run(args))
        else:
            with local_redis() as url:
                args.redis_url = url
                asyncio.run(run(args))
    except KeyboardInterrupt:
        print("\nstopped")
        return 130
    except (DemoError, RedisUnavailable, RelayError, ReplyTimeout) as error:
        print(f"\ndemo stopped: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
