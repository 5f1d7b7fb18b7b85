"""Steps of an episode through the simulator relay and the agent relay, beside its ceiling and its transport
floor, all measured in one run against one local redis-server.

    python bench/bench_episode.py [--steps N]

Rows, time per step:
  relays      the host's episode loop stepping CartPole through both relays (the demo's path)
  ceiling     the same components stepped directly in one process: no Redis, no nodes
  floor       the same Redis traffic per step (the host's XADD and XREAD, and for each hop an XREADGROUP of 10,
              one XADD and one XACK) made by plain redis-py calls that pass pre-built replies on: no node logic
The nodes' own time per step is measured directly: both relays' handlers with components that answer at
once, plus the stream core's own cost for two messages (on an in-memory fake client, JSON included); the goal
is at most a quarter of the floor. The subtraction relays - floor - ceiling is printed too, but on a machine
whose Redis round trips vary by hundreds of microseconds between runs it is mostly that noise.
"""

import os

# Tiny matrices: BLAS worker threads would only spin beside the event loop and Redis.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse
import asyncio
import json
import sys
import tempfile
import time
import uuid

sys.path.insert(0, os.path.dirname(__file__))

from bench_streamhub import fake_costs, start_redis  # noqa: E402

from korva_core import _toolkit_probe as probe  # noqa: E402
from korva_core.episodes.nodes import RunningNodes, Streams, make_agent_relay, make_sim_relay  # noqa: E402
from korva_core.episodes.runner import EpisodeRunner  # noqa: E402
from korva_core.networking.json_encoder import JsonEncoder  # noqa: E402
from korva_core.networking.config.agent_processor_context import build_context  # noqa: E402
from korva_core.networking.remote_agent.v2.agent_component import (  # noqa: E402
    AgentComponent,
    save_cartpole_controller,
)
from korva_core.networking.sim.v2.sim_component import SimComponent  # noqa: E402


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
    """The components stepped directly, the agent component holding the same observation schema bundle that
    the agent relay hands it."""
    from korva_core.networking.streamhub import EventMessage

    relay = make_agent_relay("redis://127.0.0.1:1/0", streams("ceiling"))
    await relay.init()
    for n, push in enumerate([{"type": "set_action_space", "action_space": action_space},
                              {"type": "set_sensor_space", "sensor_space": sensor_space},
                              {"type": "set_sensors", "sensors": [{"name": k} for k in sensor_space["spaces"]]}]):
        await relay.process_message(EventMessage(message_id=f"{n}-0", timestamp=0.0, data=push))
    bundle = relay._shared_observation_schema_bundle
    assert bundle is not None
    sim = SimComponent(sim_id="sim-0", env_init={"env_id": "CartPole-v1"})
    await sim.init()
    agent = AgentComponent(relay.context, observation_schema_bundle=bundle)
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


async def handler_cost(rounds=5000):
    """Both relays' handling of one step, with components that answer at once: the relays' own logic."""
    from korva_core import spaces
    from korva_core.networking.remote_agent.v2.policyrelay import PolicyRelay
    from korva_core.networking.sim.v2 import worldrelay
    from korva_core.networking.streamhub import EventMessage

    sensors = {"cart_position": [0.01], "cart_velocity": [0.2], "pole_angle": [0.03], "pole_angular_velocity": [0.1]}
    result = {"action": 1, "sensors_filtered": sensors, "korva_obs": {}, "teacher_reward": 1.0,
              "teacher_success": False, "teacher_terminated": False, "truncated": False}

    class InstantAgent:
        policy = "loaded"

        def __init__(self, context, observation_schema_bundle=None):
            pass

        async def init(self):
            pass

        async def compute_step(self, **kwargs):
            return result

        def is_done(self):
            return False

    class InstantSim:
        def __init__(self, sim_id=None, env_init=None):
            self.sim_id = sim_id

        def get_sim_id(self):
            return self.sim_id

        async def init(self):
            pass

        async def reset(self):
            return sensors, {}

        async def step(self, action):
            return sensors, 1.0, False, False, {}

    real = worldrelay.SimComponent
    worldrelay.SimComponent = InstantSim
    try:
        sim = worldrelay.WorldRelay({"env_id": "CartPole-v1"})
        agent = PolicyRelay(build_context("cartpole-agent"), InstantAgent)
        await sim.init()
        await agent.init()
        space = spaces.Dict({k: spaces.Box(-1.0, 1.0, (1,)) for k in sensors})

        def message(data, n=0):
            return EventMessage(message_id=f"{n}-0", timestamp=0.0, data=data, correlation_id="c", unique_id="sim-0")

        for push in ({"type": "set_action_space", "action_space": spaces.Discrete(2).to_json()},
                     {"type": "set_sensor_space", "sensor_space": space.to_json()},
                     {"type": "set_sensors", "sensors": [{"name": k} for k in sensors]}):
            await agent.process_message(message(push))
        sim_step = await sim.process_message(message({"type": "reset", "sim_id": "sim-0", "episode_id": "e"}))
        requests = [message({"type": "step", "sim_id": "sim-0", "action": 1, "done": False, "step_number": n,
                             "episode_id": "e"}, n) for n in range(rounds)]
        to_agent = message(sim_step)
        start = time.perf_counter()
        for request in requests:
            await sim.process_message(request)
            await agent.process_message(to_agent)
        return (time.perf_counter() - start) / rounds
    finally:
        worldrelay.SimComponent = real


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
    handlers = asyncio.run(handler_cost())
    core = fake_costs(5000)
    core_own = core["node"] - core["null"]  # per message, the handler's own call included
    direct = handlers + 2 * core_own
    print(f"per step ({args.steps}-step CartPole-v1 episodes, best of {args.rounds} alternated rounds):")
    print(f"  {'':8} {'wall':>9} {'CPU':>9}")
    print(f"  {'relays':8} {relays[0] * 1e6:7.0f}us {relays[1] * 1e6:7.0f}us   ({1 / relays[0]:5.0f} steps/s)")
    print(f"  {'floor':8} {floor_time[0] * 1e6:7.0f}us {floor_time[1] * 1e6:7.0f}us   plain redis-py, same traffic")
    print(f"  {'ceiling':8} {ceiling_time * 1e6:7.0f}us {'':>9}   the components alone ({1 / ceiling_time:.0f} steps/s)")
    print("where a step's time goes through the relays:")
    print(f"  Redis round trips and the client (the floor)   {floor_time[0] * 1e6:7.0f}us wall, "
          f"{floor_time[1] * 1e6:.0f}us CPU")
    print(f"  components (simulation, policy, teacher)       {ceiling_time * 1e6:7.0f}us")
    print(f"  both relays' handlers (instant components)     {handlers * 1e6:7.1f}us")
    print(f"  stream core and bridge, two messages           {2 * core_own * 1e6:7.1f}us   (step-sized payloads, JSON "
          f"included)")
    print(f"  for scale: native JSON of this path's four messages, read and written once each: {json_time * 1e6:.1f}us")
    print(f"nodes' own time per step, measured directly: {direct * 1e6:.1f}us = {direct / floor_time[0]:.3f} of the "
          f"floor (goal <= 0.25)")
    print(f"by subtraction, relays - floor - ceiling: {(relays[0] - floor_time[0] - ceiling_time) * 1e6:.0f}us wall "
          f"(machine noise of the Redis round trips dominates this difference)")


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
