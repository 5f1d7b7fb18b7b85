"""Redis restarted in the middle of a run: episodes of many sims stepping through both relays while the server
is stopped and started again on the same port, with and without persistence.

    python bench/bench_restart.py [--sims 16] [--runs 10] [--down 3]

With persistence (an append-only file) every run must lose no step (each episode's steps executed once each, in
order, every request answered once) and leave nothing pending in either relay's group. Without persistence the
server comes back empty: the runners start their episodes again, and the row gives the time from the start of
the server to the first step answered after it.
"""

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse
import asyncio
import json
import logging
import shutil
import sys
import tempfile
import time
import uuid
from dataclasses import dataclass, field

from smoke import SMOKE

from korva_core.episodes.nodes import RunningNodes, Streams, make_agent_relay, make_sim_relay
from korva_core.episodes.runner import EpisodeLost, EpisodeRunner
from korva_core.networking.redis_util import async_client_from_url
from korva_core.networking.remote_agent.v2.agent_component import save_cartpole_controller
from korva_core.utils.process_util import free_loopback_port, start_redis_server, stop_process


class Server:
    """A redis-server on a fixed loopback port that can be stopped and started again."""

    def __init__(self, persistence: bool) -> None:
        self.port = free_loopback_port()
        self.workdir = tempfile.mkdtemp(prefix="korva-drill-")
        self.persistence = persistence
        self.url = f"redis://127.0.0.1:{self.port}/0"
        self.proc = None

    def start(self) -> "Server":
        self.proc = start_redis_server(self.port, self.workdir, persistence=self.persistence)
        return self

    def stop(self) -> None:
        if self.proc is not None:
            stop_process(self.proc)
            self.proc = None

    def close(self) -> None:
        self.stop()
        shutil.rmtree(self.workdir, ignore_errors=True)


@dataclass
class DrillResult:
    episodes: int = 0
    steps: int = 0
    faults: list[str] = field(default_factory=list)  # a lost or repeated step, a wrong count, an entry left pending
    restarted_episodes: int = 0  # episodes the runners started again (the server came back empty)
    served_again: float | None = None  # seconds from the server's start to the first step answered after it


async def drill(server: Server, model: str, *, sims: int, episodes: int, steps: int, restart_at: int,
                down: float) -> DrillResult:
    """`sims` runners, each running `episodes` episodes of `steps` steps (the controller balances the pole, so
    every episode runs to the step limit); once `restart_at` steps are done the server stops for `down` s."""
    tag = f"drill-{uuid.uuid4().hex[:8]}"
    wiring = Streams(sim_input=f"{tag}.sim.in", sim_output=f"{tag}.sim.out", agent_output=f"{tag}.agent.out")
    sim_relay, agent_relay = make_sim_relay(server.url, "CartPole-v1", wiring), make_agent_relay(server.url, wiring)
    nodes = await RunningNodes(sim_relay, agent_relay).start()
    out = DrillResult()
    runners = [EpisodeRunner(server.url, sim_id=f"sim-{i}", episodes_stream=None, reply_timeout=60,
                             **vars(wiring)) for i in range(sims)]
    done_steps = 0
    restart: asyncio.Task | None = None
    started_at = [0.0]

    async def outage():
        server.stop()
        await asyncio.sleep(down)
        server.start()
        started_at[0] = time.monotonic()

    def on_step(_result, _reply):
        nonlocal done_steps, restart
        done_steps += 1
        if restart is None and done_steps >= restart_at:
            restart = asyncio.create_task(outage())
        if started_at[0] and out.served_again is None:
            out.served_again = time.monotonic() - started_at[0]

    async def run(runner: EpisodeRunner):
        results = []
        for _ in range(episodes):
            while True:
                try:
                    results.append(await runner.run_episode(max_steps=steps, on_step=on_step))
                    break
                except EpisodeLost:
                    out.restarted_episodes += 1
        return results

    try:
        for runner in runners:
            await runner.open()
        await runners[0].setup("CartPole-v1")
        await runners[0].update_model(model)  # the other sims' agent components load it when they are made
        per_runner = await asyncio.gather(*(run(runner) for runner in runners))
        if restart is not None:
            await restart
        check = async_client_from_url(server.url)
        try:
            for runner, results in zip(runners, per_runner):
                for result in results:
                    out.episodes += 1
                    out.steps += result.steps
                    numbers = [reply["episode_step"] for reply in result.replies]
                    if result.steps != steps or numbers != list(range(steps + 1)):
                        out.faults.append(f"{runner.sim_id} {result.episode_id}: steps {numbers}")
            # Each executed step once: the simulator's step messages of every finished episode (kept when the
            # server keeps its data).
            finished = {r.episode_id for results in per_runner for r in results}
            counts: dict[str, int] = {}
            for _, fields in await check.xrange(wiring.sim_output):
                payload = json.loads(fields[b"data"])
                if payload.get("type") == "step" and payload.get("episode_id") in finished:
                    counts[payload["episode_id"]] = counts.get(payload["episode_id"], 0) + 1
            for episode_id in finished if server.persistence else ():
                if counts.get(episode_id) != steps + 1:  # the reset's and one per step
                    out.faults.append(f"{episode_id}: {counts.get(episode_id)} step messages")
            # Nothing left pending: the groups settle once the last batches are acknowledged.
            for stream, relay in ((wiring.sim_input, sim_relay), (wiring.sim_output, agent_relay)):
                for _ in range(500):
                    pending = (await check.xpending(stream, relay.consumer_group))["pending"]
                    if pending == 0:
                        break
                    await asyncio.sleep(0.01)
                if pending:
                    out.faults.append(f"{pending} entries left pending on {stream}")
        finally:
            await check.aclose()
    finally:
        for runner in runners:
            await runner.close()
        await nodes.stop()
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sims", type=int, default=2 if SMOKE else 16)
    parser.add_argument("--runs", type=int, default=1 if SMOKE else 10)
    parser.add_argument("--episodes", type=int, default=1 if SMOKE else 3)
    parser.add_argument("--steps", type=int, default=20 if SMOKE else 60)
    parser.add_argument("--down", type=float, default=0.5 if SMOKE else 3.0)
    args = parser.parse_args()
    # The relays log each outage as it happens; here only the outcome counts.
    for name in ("korva_core.networking.streamhub", "korva_core.networking.sim.v2.worldrelay",
                 "korva_core.networking.remote_agent.v2.policyrelay"):
        logging.getLogger(name).setLevel(logging.CRITICAL)
    model = save_cartpole_controller(os.path.join(tempfile.mkdtemp(), "controller.json"))
    restart_at = args.sims * args.steps  # about a third into the run
    print(f"{args.sims} sims x {args.episodes} episodes x {args.steps} steps, Redis down {args.down:g} s "
          f"after {restart_at} steps")
    faulty = 0
    for persistence in (True, False):
        clean = 0
        for n in range(args.runs):
            server = Server(persistence).start()
            try:
                started = time.perf_counter()
                result = asyncio.run(drill(server, model, sims=args.sims, episodes=args.episodes, steps=args.steps,
                                           restart_at=restart_at, down=args.down))
            finally:
                server.close()
            ok = not result.faults and (result.restarted_episodes == 0 or not persistence)
            clean += ok
            served = f"{result.served_again:.2f} s" if result.served_again is not None else "-"
            print(f"  {'persistence' if persistence else 'no persistence':15} run {n + 1:2}: {result.episodes} "
                  f"episodes, {result.steps} steps, episodes started again {result.restarted_episodes}, first step "
                  f"answered {served} after the server's start, {time.perf_counter() - started:.1f} s"
                  + ("" if ok else f"  FAULTS: {result.faults[:3]}"))
        print(f"{'with' if persistence else 'without'} persistence: {clean} of {args.runs} runs lost no step and "
              f"left nothing pending")
        faulty += args.runs - clean
    sys.exit(1 if faulty else 0)  # a run that lost a step or left an entry pending is a failed drill


if __name__ == "__main__":
    main()
