"""Building and running the relays of an episode: in this process as tasks, or one per process.

    KORVA_REDIS_URL=URL python -m korva_core.episodes.nodes sim|perceptor|agent [--env ENV_ID]

runs one node until SIGINT or SIGTERM. The URL comes from the environment (or --redis-url for a URL without a
password): a process's command line is readable by every local user, its environment is not.

With perceptors the chain is simulator relay -> perceptor relay -> agent relay (``Streams.agent_input`` is the
perceptor relay's output); without, the agent relay reads the simulator's output.
"""

from __future__ import annotations

import os

# Tiny matrices: BLAS worker threads would only spin beside the event loop and Redis.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse
import asyncio
import signal
from dataclasses import dataclass

from korva_core.networking.config.agent_processor_context import build_context

SIM_INPUT = "korva.sim.input"
SIM_OUTPUT = "korva.sim.output"
PERCEPTOR_OUTPUT = "korva.perceptor.output"
AGENT_OUTPUT = "korva.agent.output"
AGENT_NAME = "cartpole-agent"
REDIS_URL_VARIABLE = "KORVA_REDIS_URL"
EPISODES = "korva.episodes"


@dataclass
class Streams:
    sim_input: str = SIM_INPUT
    sim_output: str = SIM_OUTPUT
    agent_output: str = AGENT_OUTPUT
    agent_input: str | None = None  # the perceptor relay's output; None: the agent reads sim_output

    def agent_reads(self) -> str:
        return self.agent_input or self.sim_output


def perceptors_for(env_id: str) -> list:
    """The perceptors the demo runs for an environment: CartPole's; none for the others."""
    from korva_core.networking.remote_perceptor.v2.perceptors import cartpole_perceptors

    return cartpole_perceptors() if env_id.split("/")[-1].startswith("CartPole-") else []


def chain_streams(env_id: str) -> Streams:
    """The default streams of the chain for an environment: with perceptors, their relay feeds the agent."""
    return Streams(agent_input=PERCEPTOR_OUTPUT if perceptors_for(env_id) else None)


def make_sim_relay(redis_url: str, env_id: str, streams: Streams = Streams()):
    from korva_core.networking.sim.v2.worldrelay import WorldRelay

    return WorldRelay({"env_id": env_id}, redis_url, streams.sim_input, streams.sim_output)


def make_perceptor_relay(redis_url: str, streams: Streams, perceptors: list):
    from korva_core.networking.remote_perceptor.v2.senserelay import SenseRelay

    if not streams.agent_input:
        raise ValueError("a perceptor relay needs its own output stream (Streams.agent_input)")
    return SenseRelay(perceptor_impls=perceptors, redis_url=redis_url, input_topic=streams.sim_output,
                      output_topic=streams.agent_input)


def make_agent_relay(redis_url: str, streams: Streams = Streams(), agent_name: str = AGENT_NAME,
                     perceptors: list | None = None):
    from korva_core.networking.remote_agent.v2.agent_component import AgentComponent
    from korva_core.networking.remote_agent.v2.policyrelay import PolicyRelay

    # Perceptors that run in their own relay: the agent's schema waits until each has reported its outputs.
    context = build_context(agent_name, perceptors=perceptors, perceptors_handled_externally=bool(perceptors))
    return PolicyRelay(context, AgentComponent, redis_url, streams.agent_reads(), streams.agent_output)


def make_chain(redis_url: str, env_id: str, streams: Streams | None = None) -> list:
    """The relays of the chain in the order of one step's road: sim, perceptor (when there are perceptors), agent."""
    streams = streams or chain_streams(env_id)
    perceptors = perceptors_for(env_id) if streams.agent_input else []
    relays = [make_sim_relay(redis_url, env_id, streams)]
    if perceptors:
        relays.append(make_perceptor_relay(redis_url, streams, perceptors))
    relays.append(make_agent_relay(redis_url, streams, perceptors=perceptors))
    return relays


def make_historian(redis_url: str, output_path: str, episodes: str = EPISODES):
    """The episode historian on the episodes stream the runner writes; no trainer here, so no results stream."""
    from korva_core.networking.remote_historian.v2.recordkeeper import RecordKeeper

    return RecordKeeper(redis_url, episodes, episodes, output_path=output_path, training_results_topic=None)


async def caught_up(node, timeout: float = 30.0) -> None:
    """Waits until a node's group has read its whole input stream and holds nothing pending."""
    client = node.redis_client
    deadline = asyncio.get_running_loop().time() + timeout
    while asyncio.get_running_loop().time() < deadline:
        length = await client.xlen(node.input_topic)
        for group in await client.xinfo_groups(node.input_topic):
            name = group["name"].decode() if isinstance(group["name"], bytes) else group["name"]
            if name == node.consumer_group and (group["entries-read"] or 0) >= length and not group["pending"]:
                return
        await asyncio.sleep(0.02)


class RunningNodes:
    """Relays started as tasks of the running event loop; stop() ends them cleanly."""

    def __init__(self, *relays) -> None:
        self.relays = relays
        self.tasks: list[asyncio.Task] = []

    async def start(self) -> "RunningNodes":
        for relay in self.relays:
            await relay.init()
            self.tasks.append(asyncio.create_task(relay.start()))
        # Each relay has its consumer group once its loop is running.
        while not all(relay._is_running for relay in self.relays):
            for task in self.tasks:
                if task.done():
                    task.result()  # a start-up failure surfaces here
            await asyncio.sleep(0.01)
        return self

    async def stop(self) -> None:
        for relay in self.relays:
            await relay.stop()
        # A loop sees its cleared flag after the read under way (500 ms) and its batch. A task that was
        # cancelled has ended already; only our own cancellation leaves asyncio.wait.
        for task in self.tasks:
            await asyncio.wait({task}, timeout=10)
            if not task.done():
                task.cancel()
                await asyncio.wait({task})
            elif not task.cancelled():
                task.result()  # a node that failed says so


async def serve(role: str, redis_url: str, env_id: str) -> None:
    streams = chain_streams(env_id)
    perceptors = perceptors_for(env_id)
    if role == "sim":
        relay = make_sim_relay(redis_url, env_id, streams)
    elif role == "perceptor":
        relay = make_perceptor_relay(redis_url, streams, perceptors)
    else:
        relay = make_agent_relay(redis_url, streams, perceptors=perceptors)
    nodes = await RunningNodes(relay).start()
    stopping = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stopping.set)
    print(f"{role} node ready", flush=True)
    await stopping.wait()
    await nodes.stop()


def main(argv=None) -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("role", choices=["sim", "perceptor", "agent"])
    parser.add_argument("--redis-url", default=None, help=f"the Redis server (default: ${REDIS_URL_VARIABLE})")
    parser.add_argument("--env", default="CartPole-v1")
    args = parser.parse_args(argv)
    redis_url = args.redis_url or os.environ.get(REDIS_URL_VARIABLE)
    if not redis_url:
        parser.error(f"set {REDIS_URL_VARIABLE} (or give --redis-url)")
    asyncio.run(serve(args.role, redis_url, args.env))


if __name__ == "__main__":
    main()
