"""One relay of the chain in a process of its own, for tests that kill it.

    KORVA_REDIS_URL=URL KORVA_RUN_ID=RUN python relay_child.py ROLE EXEC_LOG [KILL_AT]

Every message its handler takes is written to EXEC_LOG as "<role> <pid> <message id> <type>". With KILL_AT "type:n" the
process kills itself (SIGKILL) right after the reply to the n-th message of that type is published and before it is
acknowledged. It prints "ready" once it serves, and stops when its standard input closes.
"""

import asyncio
import os
import signal
import sys

from korva_core.episodes import nodes
from korva_core.utils.process_util import stop_when_closed


def instrument(relay, role: str, log_path: str, kill_at: str | None) -> None:
    kind, _, nth = (kill_at or "").partition(":")
    counted = {"n": 0}
    doomed: set[str] = set()
    handle, acknowledge = relay.process_message, relay.acknowledge_messages
    log = open(log_path, "a", buffering=1)

    async def process_message(message):
        log.write(f"{role} {os.getpid()} {message.message_id} {message.data.get('type')}\n")
        reply = await handle(message)
        if kind and message.data.get("type") == kind:
            counted["n"] += 1
            if counted["n"] == int(nth):
                doomed.add(message.message_id)
        return reply

    async def acknowledge_messages(message_ids):
        if doomed.intersection(message_ids):
            os.kill(os.getpid(), signal.SIGKILL)
        return await acknowledge(message_ids)

    relay.process_message = process_message
    relay.acknowledge_messages = acknowledge_messages


async def main(role: str, log_path: str, kill_at: str | None) -> None:
    url, run_id, env_id = os.environ["KORVA_REDIS_URL"], os.environ["KORVA_RUN_ID"], "CartPole-v1"
    streams = nodes.chain_streams(env_id, run_id)
    if role == "sim":
        relay = nodes.make_sim_relay(url, env_id, streams)
    elif role == "perceptor":
        relay = nodes.make_perceptor_relay(url, streams, nodes.perceptors_for(env_id))
    else:
        relay = nodes.make_agent_relay(url, streams, perceptors=nodes.perceptors_for(env_id))
    instrument(relay, role, log_path, kill_at)
    stopping = asyncio.Event()
    stop_when_closed(sys.stdin.fileno(), stopping)
    running = await nodes.RunningNodes(relay).start()
    print("ready", flush=True)
    try:
        await stopping.wait()
    finally:
        await running.stop()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else None))
