"""Many simulations stepped by one host process: steps per second for 1, 4, 16 and 64 simulations, each an
episode runner of its own, through the demo's relays each in a process of its own, in one run against one local
redis-server.

    python bench/bench_sims.py [--sims 1 4 16 64] [--steps 4000] [--rounds 3]

For each count the runners step CartPole-v1 episodes (the balancing controller, so every episode runs to the step
limit) until together they made --steps steps. Rows: steps per second, beside the single simulation of the same
run; and the host process's CPU time per step, which stays flat while the host loop's work per step does not grow
with the count of simulations. Counts alternate over the rounds; each row is the best of its rounds.
"""

import os

# Tiny matrices: BLAS worker threads would only spin beside the event loop and Redis.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse
import asyncio
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))

from bench_streamhub import start_redis  # noqa: E402
from smoke import SMOKE  # noqa: E402

from korva_core.episodes.demo import NodeProcesses, check_env, policies  # noqa: E402
from korva_core.episodes.nodes import chain_streams, perceptors_for  # noqa: E402
from korva_core.episodes.runner import EpisodeRunner  # noqa: E402

ENV = "CartPole-v1"


async def step_many(url, count, total_steps, episode_steps, tag):
    """`count` runners, each with a sim of its own, stepping until they made `total_steps` steps together.
    Returns (wall seconds, host CPU seconds, steps)."""
    runners = [EpisodeRunner(url, sim_id=f"{tag}-sim-{i}", episodes_stream=None, **vars(chain_streams(ENV)))
               for i in range(count)]
    per_runner = max(1, total_steps // count)
    try:
        for runner in runners:
            await runner.open()
        # Each sim's components are made by its first episode, outside the clock.
        await asyncio.gather(*(runner.run_episode(max_steps=5) for runner in runners))

        async def run(runner):
            steps = 0
            while steps < per_runner:
                steps += (await runner.run_episode(max_steps=min(episode_steps, per_runner - steps))).steps
            return steps

        start, cpu = time.perf_counter(), time.process_time()
        steps = sum(await asyncio.gather(*(run(runner) for runner in runners)))
        return time.perf_counter() - start, time.process_time() - cpu, steps
    finally:
        for runner in runners:
            await runner.close()


async def bench(url, model, counts, total_steps, episode_steps, rounds):
    nodes = await NodeProcesses(url, ENV).start()
    best = {count: (0.0, float("inf")) for count in counts}  # steps/s, CPU per step
    try:
        async with EpisodeRunner(url, episodes_stream=None, **vars(chain_streams(ENV))) as runner:
            await runner.setup(ENV)
            await runner.update_model(model)  # the other sims' agent components load it when they are made
        for n in range(rounds):
            for count in counts:
                wall, cpu, steps = await step_many(url, count, total_steps, episode_steps, f"r{n}-n{count}")
                rate, per_step = best[count]
                best[count] = (max(rate, steps / wall), min(per_step, cpu / steps))
    finally:
        await nodes.stop()
    return best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sims", type=int, nargs="+", default=[1, 4] if SMOKE else [1, 4, 16, 64])
    parser.add_argument("--steps", type=int, default=200 if SMOKE else 4000, help="steps per count and round")
    parser.add_argument("--episode-steps", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=1 if SMOKE else 3)
    args = parser.parse_args()
    # The demo's controller, which reads the perceptor's feature.
    _weak, model, _ = policies(tempfile.mkdtemp(), check_env(ENV), [p.name for p in perceptors_for(ENV)])
    proc, url = start_redis()
    try:
        best = asyncio.run(bench(url, model, args.sims, args.steps, args.episode_steps, args.rounds))
    finally:
        proc.terminate()
    base = best[args.sims[0]][0]
    print(f"{ENV} through the simulator, perceptor and agent relays, each in a process of its own; one host process "
          f"({args.steps} steps per count, best of {args.rounds} alternated rounds):")
    print(f"  {'sims':>5} {'steps/s':>9} {'/ ' + str(args.sims[0]) + ' sim':>9} {'host CPU/step':>14}")
    for count in args.sims:
        rate, per_step = best[count]
        print(f"  {count:>5} {rate:>9.0f} {rate / base:>9.2f} {per_step * 1e6:>12.0f}us")


if __name__ == "__main__":
    main()
