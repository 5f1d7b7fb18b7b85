"""Historians one after another in this process, each stopped by disconnect() from other tasks while its loop runs.

    python stopping_child.py REDIS_URL OUTPUT_DIR PREFIX ROUNDS SEED [--flush-interval S] [--callers N]

Round i runs a historian on the streams PREFIX.i.episodes and PREFIX.i.results (group PREFIX.i.group) with its output
in OUTPUT_DIR/i. Records flow in bursts (and a training result in half the rounds) from the start of its loop until
its stop has returned; after a random 0-0.15 s, 1 to N tasks await disconnect() at once, beside the loop's own
closing disconnect(), and in some rounds one more after that. One round in ten is stopped while start() is still
connecting, before any record. Each round prints one JSON line: the records and results written (with their entry
ids), the errors raised by disconnect() or start(), and whether the historian was still alive after gc.collect().
What an interpreter that leaks native objects says at exit goes to standard error.
"""

import argparse
import asyncio
import gc
import json
import random
import time
import weakref


def record(episode, step):
    return {
        "sim_data": {"type": "step", "sim_id": "sim-0", "episode_id": episode, "episode_step": step,
                     "result": {"sim_sensors": [float(step), 1.0], "sim_reward": 1.0, "sim_terminated": False,
                                "truncated": False, "info": {}}},
        "skill_data": {"type": "step", "episode_id": episode, "done": False,
                       "result": {"action": [0.5], "teacher_reward": 0.5}},
    }


def fields(payload):
    return {b"data": json.dumps(payload).encode(), b"timestamp": repr(time.time()).encode()}


async def one_round(args, redis, index, rng):
    from korva_core.networking.remote_historian.v2.recordkeeper import RecordKeeper

    prefix = f"{args.prefix}.{index}"
    episodes, results, group = f"{prefix}.episodes", f"{prefix}.results", f"{prefix}.group"
    node = RecordKeeper(args.redis_url, episodes, episodes, group, f"{args.output_dir}/{index}",
                        training_results_topic=results)
    node.flush_interval = args.flush_interval
    await node.init()
    task = asyncio.create_task(node.start())
    during_start_up = rng.random() < 0.1
    if during_start_up:
        await asyncio.sleep(0)  # start() has begun to connect
    else:
        while not node._is_running and not task.done():
            await asyncio.sleep(0.001)
    episode = f"ep-{index}"
    steps, rewards = [], []  # [step, entry id], [mean reward, entry id]
    result_after = rng.randrange(1, 60) if rng.random() < 0.5 else None
    stop_writing = asyncio.Event()

    async def write():
        step = 0
        while not stop_writing.is_set():
            pipe = redis.pipeline(transaction=False)
            burst = rng.randrange(1, 12)
            for _ in range(burst):
                step += 1
                pipe.xadd(episodes, fields(record(episode, step)))
            ids = await pipe.execute()
            steps.extend([step - burst + 1 + i, entry_id.decode()] for i, entry_id in enumerate(ids))
            if result_after is not None and not rewards and step >= result_after:
                reward = 0.5 + index
                entry_id = await redis.xadd(results, fields({"type": "ppo_training_result", "mean_reward": reward}))
                rewards.append([reward, entry_id.decode()])
            await asyncio.sleep(rng.random() * 0.01)

    writer = None
    if not during_start_up:
        writer = asyncio.create_task(write())
        await asyncio.sleep(rng.random() * 0.15)
    callers = rng.randrange(1, args.callers + 1)
    outcomes = await asyncio.gather(*(node.disconnect() for _ in range(callers)), return_exceptions=True)
    if rng.random() < 0.3:  # once more, after the stop
        outcomes += await asyncio.gather(node.disconnect(), return_exceptions=True)
    errors = [f"disconnect(): {type(o).__name__}: {o}" for o in outcomes if isinstance(o, BaseException)]
    # A hang guard: a loop that goes on after its stop is a failure to report, not to wait for.
    await asyncio.wait({task}, timeout=30)
    hung = not task.done()
    if hung:
        errors.append("start() still ran 30 s after its stop")
        task.cancel()
    loop_outcome = (await asyncio.gather(task, return_exceptions=True))[0]
    stop_writing.set()
    if writer is not None:
        await writer
    if isinstance(loop_outcome, BaseException) and not hung:
        errors.append(f"start(): {type(loop_outcome).__name__}: {loop_outcome}")
    alive = weakref.ref(node)
    del node, task, writer
    gc.collect()
    return {"round": index, "episodes": episodes, "results": results, "group": group, "episode": episode,
            "steps": steps, "rewards": rewards, "callers": callers, "during_start_up": during_start_up,
            "errors": errors, "alive": alive() is not None}


async def main(args):
    from korva_core.networking.redis_util import async_client_from_url

    rng = random.Random(args.seed)
    redis = async_client_from_url(args.redis_url)
    try:
        for index in range(args.rounds):
            print(json.dumps(await one_round(args, redis, index, rng)), flush=True)
    finally:
        await redis.aclose()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    for name in ("redis_url", "output_dir", "prefix"):
        parser.add_argument(name)
    parser.add_argument("rounds", type=int)
    parser.add_argument("seed", type=int)
    parser.add_argument("--flush-interval", type=float, default=0.05)
    parser.add_argument("--callers", type=int, default=3)
    asyncio.run(main(parser.parse_args()))
