"""Steps of an episode through the simulator relay and the agent relay, beside the wire, its transport floor and
its ceiling, all measured in one run against one local redis-server.

    python bench/bench_episode.py [--steps N]

Rows, time per step:
  relays      the host's episode loop stepping CartPole through both relays, all in this process
  chain       the demo's chain, the perceptor relay between the two (one more hop), all in this process
  processes   the demo's chain as its --processes runs it, each relay in a process of its own, beside chain
  floor       the same Redis traffic per step (the host's XADD and XREAD, and for each hop an XREADGROUP of 10,
              one XADD and one XACK) made by plain redis-py calls that pass pre-built replies on: no node logic
  wire        the same eight commands with the same payloads, one after the other on a blocking socket with
              pre-built commands and hiredis' parser: the round trips themselves
  ceiling     the same components stepped directly in one process: no Redis, no nodes
Then the share of each part of a relays step, each measured on its own (none is a difference of two rows): the
wire; the client library (redis-py making the step's eight commands over an in-memory connection that answers
at once); the event loop (one wake-up per command on a socket that a peer makes readable); the nodes (both
relays' handlers with components that answer at once, plus the stream core's own cost for two messages on an
in-memory fake client, JSON included); the components (the ceiling). What they do not account for is shown as
the rest: the host loop's own Python and the hand-overs between its tasks.
"""

import os

# Tiny matrices: BLAS worker threads would only spin beside the event loop and Redis.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse
import asyncio
import json
import socket
import sys
import tempfile
import time
import uuid

import hiredis
import redis.asyncio as aioredis
from redis.asyncio.connection import Connection, ConnectionPool

sys.path.insert(0, os.path.dirname(__file__))

from bench_streamhub import fake_costs, start_redis  # noqa: E402
from smoke import SMOKE  # noqa: E402

from korva_core import _toolkit_probe as probe  # noqa: E402
from korva_core.episodes.demo import NodeProcesses, check_env, policies  # noqa: E402
from korva_core.episodes.nodes import (  # noqa: E402
    RunningNodes,
    Streams,
    chain_streams,
    make_agent_relay,
    make_chain,
    make_sim_relay,
    perceptors_for,
)
from korva_core.episodes.runner import EpisodeRunner  # noqa: E402
from korva_core.networking.config.agent_processor_context import build_context  # noqa: E402
from korva_core.networking.json_encoder import JsonEncoder  # noqa: E402
from korva_core.networking.redis_util import async_client_from_url  # noqa: E402
from korva_core.networking.remote_agent.v2.agent_component import (  # noqa: E402
    AgentComponent,
    save_cartpole_controller,
)
from korva_core.networking.sim.v2.sim_component import SimComponent  # noqa: E402

ENV = "CartPole-v1"


def part_rounds(n):
    """Rounds of a part of a step measured on its own."""
    return min(n, 100) if SMOKE else n



def streams(tag):
    return Streams(sim_input=f"{tag}.sim.in", sim_output=f"{tag}.sim.out", agent_output=f"{tag}.agent.out")


async def timed_episode(url, wiring, model, steps):
    """The host's episode loop through relays already running: set-up, model, a warm-up episode, then the timed
    one. Returns the wall and CPU time per step and the timed episode's agent replies."""
    async with EpisodeRunner(url, episodes_stream=None, **vars(wiring)) as runner:
        await runner.setup(ENV)
        await runner.update_model(model)
        await runner.run_episode(max_steps=50)  # warm-up
        start, cpu = time.perf_counter(), time.process_time()
        result = await runner.run_episode(max_steps=steps)
        elapsed, cpu = time.perf_counter() - start, time.process_time() - cpu
    return elapsed / (result.steps + 1), cpu / (result.steps + 1), result.replies


async def through_relays(url, steps, model):
    wiring = streams(f"relays-{uuid.uuid4().hex[:8]}")
    nodes = await RunningNodes(make_sim_relay(url, ENV, wiring), make_agent_relay(url, wiring)).start()
    try:
        return await timed_episode(url, wiring, model, steps)
    finally:
        await nodes.stop()


async def through_chain(url, steps, model):
    """The demo's chain (simulator, perceptor and agent relays), all in this process."""
    tag = f"chain-{uuid.uuid4().hex[:8]}"
    wiring = Streams(**{**vars(streams(tag)), "agent_input": f"{tag}.perceived"})
    nodes = await RunningNodes(*make_chain(url, ENV, wiring)).start()
    try:
        return (await timed_episode(url, wiring, model, steps))[0]
    finally:
        await nodes.stop()


async def through_processes(url, steps, model):
    """The demo's chain as its --processes runs it, each relay in a process of its own; the host loop here."""
    nodes = await NodeProcesses(url, ENV).start()
    try:
        return (await timed_episode(url, chain_streams(ENV), model, steps))[0]
    finally:
        await nodes.stop()


def resp(*parts):
    """One command in the Redis protocol."""
    out = [b"*%d\r\n" % len(parts)]
    for part in parts:
        data = part if isinstance(part, bytes) else str(part).encode()
        out.append(b"$%d\r\n%s\r\n" % (len(data), data))
    return b"".join(out)


def entry_fields(payload, correlation_id="step-1"):
    return [b"data", json.dumps(payload).encode(), b"timestamp", repr(time.time()).encode(),
            b"correlation_id", correlation_id.encode(), b"unique_id", b"sim-0"]


def wire(url, steps, step_request, sim_message, agent_reply):
    """A step's eight round trips on a blocking socket. Returns the time per step and the raw replies of one
    step (in command order), which the client-library row replays."""
    host, port = url.split("//")[1].split("/")[0].split(":")
    tag = f"wire-{uuid.uuid4().hex[:8]}".encode()
    sim_in, sim_out, agent_out = tag + b".sim.in", tag + b".sim.out", tag + b".agent.out"
    sock = socket.create_connection((host, int(port)))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    reader = hiredis.Reader()

    def call(command):
        sock.sendall(command)
        raw = []
        while True:
            reply = reader.gets()
            if reply is not False:
                return reply, b"".join(raw)
            chunk = sock.recv(65536)
            raw.append(chunk)
            reader.feed(chunk)

    call(resp(b"XGROUP", b"CREATE", sim_in, b"gs", b"$", b"MKSTREAM"))
    call(resp(b"XGROUP", b"CREATE", sim_out, b"ga", b"$", b"MKSTREAM"))
    call(resp(b"XADD", agent_out, b"*", *entry_fields({})))
    last = {sim_out: b"0-0", agent_out: b"0-0"}
    request, sim_fields, agent_fields = entry_fields(step_request), entry_fields(sim_message), entry_fields(agent_reply)
    raws = []
    start = None

    def do(command):
        reply, raw = call(command)
        raws.append(raw)
        return reply

    for n in range(steps + 50):
        if n == 50:  # warm-up done
            start = time.perf_counter()
        raws = []
        do(resp(b"XADD", sim_in, b"*", *request))
        sim_id = do(resp(b"XREADGROUP", b"GROUP", b"gs", b"c", b"COUNT", 10, b"BLOCK", 500, b"STREAMS", sim_in,
                         b">"))[0][1][0][0]
        do(resp(b"XADD", sim_out, b"*", *sim_fields))
        do(resp(b"XACK", sim_in, b"gs", sim_id))
        out_id = do(resp(b"XREADGROUP", b"GROUP", b"ga", b"c", b"COUNT", 10, b"BLOCK", 500, b"STREAMS", sim_out,
                         b">"))[0][1][0][0]
        do(resp(b"XADD", agent_out, b"*", *agent_fields))
        do(resp(b"XACK", sim_out, b"ga", out_id))
        for stream, entries in do(resp(b"XREAD", b"COUNT", 100, b"BLOCK", 500, b"STREAMS", sim_out, agent_out,
                                       last[sim_out], last[agent_out])):
            last[stream] = entries[-1][0]
    elapsed = time.perf_counter() - start
    for key in (sim_in, sim_out, agent_out):
        call(resp(b"DEL", key))
    sock.close()
    return elapsed / steps, raws


class _AnsweringWriter:
    """Stands in for a connection's socket: each drained command is answered at once with the next reply."""

    def __init__(self, reader, replies):
        self.reader, self.replies, self.n = reader, replies, 0

    def write(self, data):
        pass

    def writelines(self, data):
        pass

    async def drain(self):
        self.reader.feed_data(self.replies[self.n % len(self.replies)])
        self.n += 1

    def close(self):
        pass

    async def wait_closed(self):
        pass

    def is_closing(self):
        return False


class _MemoryConnection(Connection):
    replies: list = []

    async def connect_check_health(self, check_health=True, retry_socket_connect=True):
        if self.is_connected:
            return
        self._reader = asyncio.StreamReader()
        self._writer = _AnsweringWriter(self._reader, self.replies)
        self._parser.on_connect(self)


async def client_cost(replies, step_request, sim_message, agent_reply, rounds):
    """redis-py making one step's eight commands (the relays' and the host loop's calls, with their arguments)
    over a connection that answers each at once: the client library's own time per step."""
    _MemoryConnection.replies = replies
    pool = ConnectionPool(connection_class=_MemoryConnection, protocol=2, socket_timeout=None)
    client = aioredis.Redis(connection_pool=pool)
    request = dict(zip(*[iter(entry_fields(step_request))] * 2))
    sim_fields = dict(zip(*[iter(entry_fields(sim_message))] * 2))
    agent_fields = dict(zip(*[iter(entry_fields(agent_reply))] * 2))

    async def step():
        await client.xadd("sim.in", request)
        await client.xreadgroup("gs", "c", {"sim.in": ">"}, count=10, block=500)
        await client.xadd("sim.out", sim_fields)
        await client.xack("sim.in", "gs", b"1-0")
        await client.xreadgroup("ga", "c", {"sim.out": ">"}, count=10, block=500)
        await client.xadd("agent.out", agent_fields)
        await client.xack("sim.out", "ga", b"1-0")
        await client.xread({"sim.out": b"1-0", "agent.out": b"1-0"}, count=100, block=500)

    for _ in range(200):
        await step()
    start = time.perf_counter()
    for _ in range(rounds):
        await step()
    elapsed = time.perf_counter() - start
    await client.aclose()
    return elapsed / rounds


async def loop_cost(replies, rounds):
    """One event-loop wake-up per command: a stream over a socketpair waits for the reply, which a peer sends from
    a loop callback once the wait has begun (asyncio's selector, the transport's read and the reader's wake-up)."""
    a, b = socket.socketpair()
    reader, writer = await asyncio.open_connection(sock=a)
    loop = asyncio.get_running_loop()

    async def step():
        for reply in replies:
            loop.call_soon(b.send, reply)
            await reader.readexactly(len(reply))

    for _ in range(200):
        await step()
    start = time.perf_counter()
    for _ in range(rounds):
        await step()
    elapsed = time.perf_counter() - start
    writer.close()
    b.close()
    return elapsed / rounds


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
                    data = fields.get(b"data", b"")
                    if data.startswith(b'{"type": "close"'):  # the runner's close, once its run is over
                        reply = {"data": b'{"type": "close_response"}', "timestamp": repr(time.time())}
                    elif self.answers(data):
                        reply = {"data": self.reply, "timestamp": repr(time.time())}
                    else:
                        continue
                    if b"correlation_id" in fields:
                        reply["correlation_id"] = fields[b"correlation_id"]
                    reply["unique_id"] = b"sim-0"
                    await self.client.xadd(self.output_topic, reply)
            if acks:
                await self.client.xack(self.input_topic, self.group, *acks)


async def floor(url, steps, sim_message, agent_reply):
    wiring = streams(f"floor-{uuid.uuid4().hex[:8]}")
    # A client per hop, as each node has its own: the nodes' client.
    clients = [async_client_from_url(url) for _ in range(2)]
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


async def handler_cost(rounds):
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


def json_cost(messages, rounds):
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
    parser.add_argument("--steps", type=int, default=30 if SMOKE else 500)
    parser.add_argument("--rounds", type=int, default=1 if SMOKE else 3)
    args = parser.parse_args()
    model = save_cartpole_controller(os.path.join(tempfile.mkdtemp(), "controller.json"))
    # The demo's controller, which reads the perceptor's feature.
    _weak, perceived_model, _ = policies(tempfile.mkdtemp(), check_env(ENV), [p.name for p in perceptors_for(ENV)])
    proc, url = start_redis()
    best = {name: (float("inf"), float("inf")) for name in ("relays", "floor")}
    chain = processes = wire_time = float("inf")
    try:
        # Alternated, best of each: the machine's own latency drifts.
        for _ in range(args.rounds):
            wall, cpu, replies = asyncio.run(through_relays(url, args.steps, model))
            best["relays"] = (min(best["relays"][0], wall), min(best["relays"][1], cpu))
            agent_reply = replies[len(replies) // 2]
            sim_message = {
                "type": "step",
                "result": {"sim_sensors": {"cart_position": [0.01], "cart_velocity": [0.2], "pole_angle": [0.03],
                                           "pole_angular_velocity": [0.1]},
                           "sim_reward": 1.0, "sim_terminated": False, "truncated": False, "info": {}},
                "sim_id": "sim-0", "episode_id": agent_reply["episode_id"], "request_id": "step-1",
                "message_id": "1-0", "correlation_id": "step-1", "episode_step": 7}
            step_request = {"type": "step", "sim_id": "sim-0", "action": 1, "done": False, "step_number": 7,
                            "episode_id": agent_reply["episode_id"], "request_id": "step-1"}
            wall, cpu = asyncio.run(floor(url, args.steps, sim_message, agent_reply))
            best["floor"] = (min(best["floor"][0], wall), min(best["floor"][1], cpu))
            chain = min(chain, asyncio.run(through_chain(url, args.steps, perceived_model)))
            processes = min(processes, asyncio.run(through_processes(url, args.steps, perceived_model)))
            wire_step, raw_replies = wire(url, args.steps, step_request, sim_message, agent_reply)
            wire_time = min(wire_time, wire_step)
    finally:
        proc.terminate()
    relays, floor_time = best["relays"], best["floor"]
    ceiling_time = asyncio.run(ceiling(args.steps, model, SimSpaces.sensor, SimSpaces.action))
    json_time = json_cost([step_request, sim_message, sim_message, agent_reply], part_rounds(2000))
    handlers = asyncio.run(handler_cost(part_rounds(5000)))
    core = fake_costs(part_rounds(5000))
    core_own = core["node"] - core["null"]  # per message, the handler's own call included
    nodes_own = handlers + 2 * core_own
    client = asyncio.run(client_cost(raw_replies, step_request, sim_message, agent_reply, part_rounds(3000)))
    loop = asyncio.run(loop_cost(raw_replies, part_rounds(3000)))
    print(f"per step ({args.steps}-step CartPole-v1 episodes, best of {args.rounds} alternated rounds):")
    print(f"  {'':9} {'wall':>9} {'CPU':>9}   {'/ wire':>6}")
    print(f"  {'relays':9} {relays[0] * 1e6:7.0f}us {relays[1] * 1e6:7.0f}us   {relays[0] / wire_time:6.2f}   "
          f"({1 / relays[0]:.0f} steps/s), all in this process")
    print(f"  {'chain':9} {chain * 1e6:7.0f}us {'':>9}   {'':>6}   ({1 / chain:.0f} steps/s), the demo's three relays "
          f"(perceptor relay included), all in this process")
    print(f"  {'processes':9} {processes * 1e6:7.0f}us {'':>9}   {'':>6}   ({1 / processes:.0f} steps/s), the same "
          f"three relays each in a process of its own: {processes / chain:.2f} of chain")
    print(f"  {'floor':9} {floor_time[0] * 1e6:7.0f}us {floor_time[1] * 1e6:7.0f}us   {floor_time[0] / wire_time:6.2f}"
          f"   plain redis-py, same traffic")
    print(f"  {'wire':9} {wire_time * 1e6:7.0f}us {'':>9}   {1:6.2f}   the eight round trips on a blocking socket")
    print(f"  {'ceiling':9} {ceiling_time * 1e6:7.0f}us {'':>9}   {'':>6}   the components alone "
          f"({1 / ceiling_time:.0f} steps/s)")
    print("where a step's time goes through the relays (all in this process), each part measured on its own:")
    parts = [("the wire: eight round trips", wire_time),
             ("client library: redis-py's eight commands", client),
             ("event loop: one wake-up per command", loop),
             ("nodes: both relays' handlers, stream core", nodes_own),
             ("components: simulation, policy, teacher", ceiling_time)]
    for name, value in parts:
        print(f"  {name:44} {value * 1e6:7.1f}us  {value / relays[0] * 100:5.1f}%")
    rest = relays[0] - sum(value for _, value in parts)
    print(f"  {'the rest: host loop, hand-overs between tasks':44} {rest * 1e6:7.1f}us  {rest / relays[0] * 100:5.1f}%"
          f"   (what the parts above leave)")
    print(f"  for scale: native JSON of this path's four messages, read and written once each: {json_time * 1e6:.1f}us")
    print(f"nodes' own time per step: {nodes_own * 1e6:.1f}us = {nodes_own / floor_time[0]:.3f} of the floor "
          f"(goal <= 0.25)")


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
