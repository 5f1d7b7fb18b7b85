"""A stream node in a process of its own, for tests whose node loses a connection or is killed.

    python node_child.py URL INPUT OUTPUT GROUP HANDLED_LOG

It answers {"n": n} with {"n": n, "message_id": <the entry's id>}, as the relays' replies name their entry, and writes
the id of every entry its handler takes to HANDLED_LOG, a line each. A request {"hang": true} it never answers: its
handler waits there for ever, for a test that kills it in the middle of a request. A request {"passed": true,
"message_id": M, ...} it passes on unchanged, as a relay passes on another node's reply, naming its reply by
("passed", M). It prints "ready" once it serves, and stops when its standard input closes.
"""

import asyncio
import sys

from korva_core.networking.streamhub import StreamHub
from korva_core.utils.process_util import stop_when_closed


class AnsweringNode(StreamHub):
    def __init__(self, handled_log, **kwargs):
        super().__init__(**kwargs)
        self.log = open(handled_log, "a", buffering=1)

    async def process_message(self, message):
        self.log.write(f"{message.message_id}\n")
        if message.data.get("hang"):
            await asyncio.Event().wait()
        if message.data.get("passed"):
            return message.data
        return {"n": message.data.get("n"), "message_id": message.message_id}

    def _reply_name(self, data, message_id):
        passed = data.get("passed") and isinstance(data.get("message_id"), str)
        return ("passed", data["message_id"]) if passed else message_id


async def main(url, input_topic, output_topic, group, handled_log):
    node = AnsweringNode(handled_log, redis_url=url, input_topic=input_topic, output_topic=output_topic,
                         consumer_group=group, consumer_name="child")
    stopping = asyncio.Event()
    stop_when_closed(sys.stdin.fileno(), stopping)
    task = asyncio.create_task(node.start())
    while not node._is_running:
        if task.done():
            task.result()
        await asyncio.sleep(0.01)
    print("ready", flush=True)
    await stopping.wait()
    await node.stop()
    await task


if __name__ == "__main__":
    asyncio.run(main(*sys.argv[1:6]))
