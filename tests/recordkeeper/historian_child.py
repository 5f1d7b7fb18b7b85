"""A historian in a process of its own, for the tests that kill it, freeze it or give it a full disk.

    python historian_child.py REDIS_URL OUTPUT_DIR EPISODES RESULTS GROUP [--flush-rows N] [--flush-interval S]
        [--claim-min-idle S] [--stop-redis-wait S] [--consumer NAME] [--hang-acks]

Prints "ready <parts dir>" once its loop runs and then runs until it is killed, or stops cleanly on SIGTERM. A stop
that raises (rows it could not write) prints "stop failed: <error>" on standard error and exits with status 3. With
--hang-acks no commit (nor acknowledgement) ever returns: the part files are written, and the entries they hold stay
pending, as they are between a part's write and its commit.
"""

import argparse
import asyncio
import signal
import sys


def hang_acknowledgements():
    from korva_core.networking import streamhub

    factory = streamhub.redis_util.async_client_from_url

    def client_from_url(url):
        client = factory(url)

        async def hang(*args, **kwargs):
            await asyncio.Event().wait()

        evaluate = client.eval

        async def hang_commits(script, *args):
            if "XACK" in script:
                await hang()
            return await evaluate(script, *args)

        # A commit is one script (EVAL, the one that acknowledges), or an acknowledgement where scripts are refused;
        # the other scripts (a claim, a group made again) work.
        client.xack = hang
        client.eval = hang_commits
        return client

    streamhub.redis_util.async_client_from_url = client_from_url


async def main(args):
    from korva_core import settings
    from korva_core.networking.remote_historian.v2.recordkeeper import RecordKeeper

    settings.settings.RUN_ID = "killed"
    if args.hang_acks:
        hang_acknowledgements()
    node = RecordKeeper(args.redis_url, args.episodes, args.episodes, args.group, args.output_dir,
                        training_results_topic=args.results)
    node.flush_rows = args.flush_rows
    node.flush_interval = args.flush_interval
    node.claim_min_idle = args.claim_min_idle
    if args.stop_redis_wait is not None:
        node.stop_redis_wait = args.stop_redis_wait
    if args.consumer:
        node.consumer_name = args.consumer
    await node.init()
    task = asyncio.create_task(node.start())
    while not node._is_running:
        if task.done():
            task.result()
        await asyncio.sleep(0.01)
    stopping = []

    def stop():
        if not stopping:  # a second SIGTERM waits for the first stop
            stopping.append(asyncio.ensure_future(node.stop()))

    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stop)
    print("ready", node._parts_dir, flush=True)
    failure = None
    try:
        await task
    except Exception as error:  # what the stop could not do is the caller's to see
        failure = error
    if stopping:  # known only now: the SIGTERM came while the loop ran
        try:
            await stopping[0]
        except Exception as error:
            failure = failure or error
    if failure is not None:
        print(f"stop failed: {failure}", file=sys.stderr, flush=True)
        return 3
    return 0


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    for name in ("redis_url", "output_dir", "episodes", "results", "group"):
        parser.add_argument(name)
    parser.add_argument("--flush-rows", type=int, default=10_000)
    parser.add_argument("--flush-interval", type=float, default=2.0)
    parser.add_argument("--claim-min-idle", type=float, default=60.0)
    parser.add_argument("--stop-redis-wait", type=float, default=None)
    parser.add_argument("--consumer", default=None)
    parser.add_argument("--hang-acks", action="store_true")
    sys.exit(asyncio.run(main(parser.parse_args())))
