"""Steps of an episode through the simulator relay and the agent relay, beside its ceiling and its transport
floor, all measured in one run against one local redis-server.

    python bench/bench_episode.py [--steps N]

Rows, time per step:
  relays      the host's episode loop stepping CartPole through both relays (the demo's path)
  ceiling     the same components stepped directly in one process: no Redis, no nodes
  floor       the same Redis traffic per step (the host's XADD and XREAD, and for each hop an XREADGROUP of 10,
              one XADD and one XACK) made by plain redis-py calls that pass pre-built replies on: no node logic
The nodes' own time is relays - floor - ceiling; the goal is at most a quarter of the floor. The breakdown
splits it further with the native JSON costs of the two hops measured on the real messages.
"""

import argparse
import asyncio
import json
import os
import sys
import tempfile
import time
import uuid

sys.path.insert(0, os.path.dirname(__file__))

from bench_streamhub import start_redis  # noqa: E402

from korva_core import _toolkit_probe as probe  # noqa: E402
from korva_core.episodes.nodes import RunningNodes, Streams, make_agent_relay, make_sim_relay  # noqa: E402
from korva_core.episodes.runner import EpisodeRunner  # noqa: E402
from korva_core.networking.config.agent_processor_context import build_context  # noqa: E402
from korva_core.networking.json_encoder import JsonEncoder  # noqa: E402
from korva_core.networking.remote_agent.v2.agent_component import (  # noqa: E402
    AgentComponent,
    save_cartpole_controller,
)
from korva_core.networking.sim.v2.sim_component import SimComponent  # noqa: E402
from korva_core.spaces import from_json  # noqa: E402


def streams(tag):
    return Streams(sim_input=f"{tag}.sim.in", sim_output=f"{tag}.sim.out", agent_output=f"{tag}.agent.out")


async def through_relays(url, steps, model):
    wiring = streams(f"relays-{uuid.uuid4().hex[:8]}")
    nodes = await RunningNodes(make_sim_relay(url, "CartPole-v1", wiring), make_agent_relay(url, wiring)).start()
    try:
        async with EpisodeRunner(url, episodes_stream=None, **vars(wiring)) as runner:
            await runner.setup("CartPole-v1")
            await runner.update_model(model)
            await runner.run_episode(max_steps=50)  # warm-up
            start, cpu = time.perf_counter(), time.process_time()
            result = await runner.run_episode(max_steps=steps)
            elapsed, cpu = time.perf_counter() - start, time.process_time() - cpu
    finally:
        await nodes.stop()
    return elapsed / (result.steps + 1), cpu / (result.steps + 1), result.replies


async def ceiling(steps, model, sensor_space, action_space):
    sim = SimComponent(sim_id="sim-0", env_init={"env_id": "CartPole-v1"})
    await sim.init()
    context = build_context("cartpole-agent", action_space=from_json(action_space),
                            sim_sensor_space=from_json(sensor_space))
    agent = AgentComponent(context)
    await agent.init()
    await agent.update_model(model)
    obs, info = await sim.reset()
    reward, terminated, truncated, action = 0.0, False, False, None
    start = time.perf_counter()
    for n in range(steps + 1):
        out = await agent.compute_step(sim_sensors=obs, sim_reward=reward, sim_terminated=terminated,
                                       truncated=truncated, info=info, previous_action=action, episode_step=n)
        action = out["action"]
        if terminated or truncated:
            obs, info = await sim.reset()
        else:
            obs, reward, terminated, truncated, info = await sim.step(action)
    return (time.perf_counter() - start) / (steps + 1)


class PlainHop:
    """One hop of the path made of plain redis-py calls: read a batch through a group, pass a pre-built reply
    on for each step message (keeping its correlation id), acknowledge the batch."""

    def __init__(self, client, input_topic, output_topic, group, reply, answers):
        self.client, self.input_topic, self.output_topic, self.group = client, input_topic, output_topic, group
        self.reply, self.answers = reply, answers
        self.running = True

    async def run(self):
        await self.client.xgroup_create(self.input_topic, self.group, id="0", mkstream=True)
        while self.running:
            batch = await self.client.xreadgroup(self.group, "plain", {self.input_topic: ">"}, count=10, block=500)
            acks = []
            for _stream, entries in batch:
                for entry_id, fields in entries:
                    acks.append(entry_id)
                    if self.answers(fields.get(b"data", b"")):
                        reply = {"data": self.reply, "timestamp": repr(time.time())}
                        if b"correlation_id" in fields:
                            reply["correlation_id"] = fields[b"correlation_id"]
                        reply["unique_id"] = b"sim-0"
                        await self.client.xadd(self.output_topic, reply)
            if acks:
                await self.client.xack(self.input_topic, self.group, *acks)


async def floor(url, steps, sim_message, agent_reply):
    import redis.asyncio as aioredis

    wiring = streams(f"floor-{uuid.uuid4().hex[:8]}")
    # A client per hop, as each node has its own.
    clients = [aioredis.Redis.from_url(url, protocol=2) for _ in range(2)]
    sim_bytes = json.dumps(sim_message).encode()
    agent_bytes = json.dumps(agent_reply).encode()
    hops = [
        # The simulator answers resets and steps, but not the closing step that carries done.
        PlainHop(clients[0], wiring.sim_input, wiring.sim_output, "floor-sim", sim_bytes,
                 lambda d: b'"done": true' not in d),
        PlainHop(clients[1], wiring.sim_output, wiring.agent_output, "floor-agent", agent_bytes,
                 lambda d: d.startswith(b'{"type": "step"')),
    ]
    tasks = [asyncio.create_task(h.run()) for h in hops]
    try:
        async with EpisodeRunner(url, episodes_stream=None, **vars(wiring)) as runner:
            await runner.run_episode(max_steps=50)  # warm-up
            start, cpu = time.perf_counter(), time.process_time()
            result = await runner.run_episode(max_steps=steps)
            elapsed, cpu = time.perf_counter() - start, time.process_time() - cpu
    finally:
        for h in hops:
            h.running = False
        await asyncio.gather(*tasks)
        for client in clients:
            await client.aclose()
    return elapsed / (result.steps + 1), cpu / (result.steps + 1)


def json_cost(messages, rounds=2000):
    """Native decode and encode of each message once, as the two hops do per step."""
    default = JsonEncoder().default
    texts = [json.dumps(m) for m in messages]
    start = time.perf_counter()
    for _ in range(rounds):
        for text in texts:
            probe.dumps(probe.loads(text), default)
    return (time.perf_counter() - start) / rounds


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--steps", type=int, default=500)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    model = save_cartpole_controller(os.path.join(tempfile.mkdtemp(), "controller.json"))
    proc, url = start_redis()
    relays = floor_time = (float("inf"), float("inf"))
    try:
        # Alternated, best of each: the machine's own latency drifts.
        for _ in range(args.rounds):
            wall, cpu, replies = asyncio.run(through_relays(url, args.steps, model))
            relays = (min(relays[0], wall), min(relays[1], cpu))
            agent_reply = replies[len(replies) // 2]
            sim_message = {
                "type": "step",
                "result": {"sim_sensors": {"cart_position": [0.01], "cart_velocity": [0.2], "pole_angle": [0.03],
                                           "pole_angular_velocity": [0.1]},
                           "sim_reward": 1.0, "sim_terminated": False, "truncated": False, "info": {}},
                "sim_id": "sim-0", "episode_id": agent_reply["episode_id"], "request_id": "step-1",
                "message_id": "1-0", "correlation_id": "step-1", "episode_step": 7}
            wall, cpu = asyncio.run(floor(url, args.steps, sim_message, agent_reply))
            floor_time = (min(floor_time[0], wall), min(floor_time[1], cpu))
    finally:
        proc.terminate()
    step_request = {"type": "step", "sim_id": "sim-0", "action": 1, "done": False, "step_number": 7,
                    "episode_id": agent_reply["episode_id"], "request_id": "step-1"}
    ceiling_time = asyncio.run(ceiling(args.steps, model, SimSpaces.sensor, SimSpaces.action))
    json_time = json_cost([step_request, sim_message, sim_message, agent_reply])
    print(f"per step ({args.steps}-step CartPole-v1 episodes, best of {args.rounds} alternated rounds):")
    print(f"  {'':8} {'wall':>9} {'CPU':>9}")
    print(f"  {'relays':8} {relays[0] * 1e6:7.0f}us {relays[1] * 1e6:7.0f}us   ({1 / relays[0]:5.0f} steps/s)")
    print(f"  {'floor':8} {floor_time[0] * 1e6:7.0f}us {floor_time[1] * 1e6:7.0f}us   plain redis-py, same traffic")
    print(f"  {'ceiling':8} {ceiling_time * 1e6:7.0f}us {'':>9}   the components alone ({1 / ceiling_time:.0f} steps/s)")
    for label, i in (("wall", 0), ("CPU", 1)):
        nodes = relays[i] - floor_time[i] - ceiling_time
        print(f"where a step's {label} time goes: Redis and the client (floor) {floor_time[i] * 1e6:.0f}us, "
              f"components {ceiling_time * 1e6:.0f}us, native JSON of both hops {json_time * 1e6:.0f}us, "
              f"other node logic and the bridge {(nodes - json_time) * 1e6:.0f}us")
        print(f"  nodes' own {label} time / floor = {nodes / floor_time[i]:.2f}  (goal <= 0.25)")


class SimSpaces:
    sensor = None
    action = None


async def _spaces():
    sim = SimComponent(sim_id="s", env_init={"env_id": "CartPole-v1"})
    await sim.init()
    SimSpaces.sensor = (await sim.sensor_space_info()).to_json()
    SimSpaces.action = (await sim.action_space_info()).to_json()


asyncio.run(_spaces())

if __name__ == "__main__":
    main()
