"""A per-unique-id node as a process of its own, for tests that stop or kill it mid-traffic:
per_id_node_process.py URL INPUT OUTPUT GROUP CONSUMER. It prints "serving" once its loop runs and stops on SIGTERM."""

import asyncio
import signal
import sys

from streamhub_support import PerIdNode


async def main(url, topic, out, group, consumer):
    node = PerIdNode(redis_url=url, input_topic=topic, output_topic=out, consumer_group=group,
                     consumer_name=consumer, processor_idle_timeout=1)
    stopping = asyncio.Event()
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stopping.set)
    task = asyncio.create_task(node.start())
    while not node._is_running:
        await asyncio.sleep(0.01)
    print("serving", flush=True)
    await stopping.wait()
    await node.stop()
    await asyncio.wait_for(task, 10)


if __name__ == "__main__":
    asyncio.run(main(*sys.argv[1:6]))
