"""An agent relay process (korva-node) that stops (SIGTERM) or dies (SIGKILL) while a schema information request
waits for its schema: the request stays pending, and the next agent relay process answers it, once."""

import asyncio
import json
import os
import signal
import subprocess
import sys
import threading
import uuid

import pytest

from korva_core import spaces as ks
from korva_core.episodes import nodes

from shared_support import wait_until

ENV = "Acrobot-v1"  # no perceptors: the agent relay reads the simulator's output, and the pushes lock its schema


class AgentNode:
    """``korva-node agent`` with every message logged (-vv); its log lines are gathered as they come."""

    def __init__(self, url, run_id):
        env = {**os.environ, nodes.REDIS_URL_VARIABLE: url, nodes.RUN_ID_VARIABLE: run_id}
        self.proc = subprocess.Popen([sys.executable, "-m", "korva_core.episodes.nodes", "agent", "--env", ENV, "-vv"],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=env, text=True)
        self.lines = []
        threading.Thread(target=lambda: self.lines.extend(self.proc.stderr), daemon=True).start()

    async def ready(self):
        line = await asyncio.to_thread(self.proc.stdout.readline)
        assert line == "agent node ready\n", f"the node did not start: {line!r} {self.lines[-5:]}"

    def handling(self, entry_id):
        """How many times the relay's handler took the entry."""
        return sum(f"[PolicyRelay] Processing message: id={entry_id}," in line for line in self.lines)

    def end(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


async def pending_ids(redis, stream, group):
    return [entry["message_id"].decode() for entry in await redis.xpending_range(stream, group, "-", "+", 100)]


async def replies(redis, stream):
    return [(json.loads(fields[b"data"]), fields) for _, fields in await redis.xrange(stream)]


@pytest.mark.parametrize("sig, returncode", [(signal.SIGKILL, -signal.SIGKILL), (signal.SIGTERM, 0)])
async def test_a_schema_request_waiting_when_the_agent_relay_ends_is_answered_once_by_the_next(
        sig, returncode, redis_url, redis):
    run_id = f"schema-{uuid.uuid4().hex[:8]}"
    streams = nodes.chain_streams(ENV, run_id)
    agent_input, group = streams.agent_reads(), "korva-agent-consumer-group"
    shape = await asyncio.to_thread(nodes.check_env, ENV)
    first = AgentNode(redis_url, run_id)
    second = None
    try:
        await first.ready()
        # Nothing has told the relay its spaces yet: the request waits for the schema.
        asked = (await redis.xadd(agent_input, {
            "data": json.dumps({"type": "training_observation_space_info", "request_id": "schema", "timeout_s": 60}),
            "timestamp": "0", "correlation_id": "c-schema"})).decode()
        await wait_until(lambda: first.handling(asked), "the request in the relay's hands")
        first.proc.send_signal(sig)
        assert await asyncio.to_thread(first.proc.wait, 30) == returncode
        assert await pending_ids(redis, agent_input, group) == [asked]
        assert await replies(redis, streams.agent_output) == []

        second = AgentNode(redis_url, run_id)
        await second.ready()
        sensors = ks.Dict([(key, ks.Box(-10.0, 10.0, (size,))) for key, size in shape.sensor_sizes.items()])
        for push in ({"type": "set_action_space", "action_space": shape.action_space.to_json()},
                     {"type": "set_sensor_space", "sensor_space": sensors.to_json()},
                     {"type": "set_sensors", "sensors": [{"name": key} for key in shape.sensor_sizes]}):
            await redis.xadd(agent_input, {"data": json.dumps(push), "timestamp": "0"})

        async def settled():
            return len(await redis.xrange(streams.agent_output)) >= 4 and not await pending_ids(
                redis, agent_input, group)

        await wait_until(settled, "the pushes answered and nothing pending", timeout=30)
        second.proc.terminate()
        assert await asyncio.to_thread(second.proc.wait, 30) == 0
        assert second.handling(asked) == 1
        answers = [(reply, fields) for reply, fields in await replies(redis, streams.agent_output)
                   if reply["type"] == "training_observation_space_info_response"]
        assert len(answers) == 1
        [(reply, fields)] = answers
        assert (reply["request_id"], reply["message_id"], fields[b"correlation_id"]) == ("schema", asked, b"c-schema")
        assert reply["result"]["action_space"] == shape.action_space.to_json()
        assert len(reply["result"]["observation_space"]["spaces"]) == len(shape.sensor_sizes)
    finally:
        first.end()
        if second is not None:
            second.proc.terminate()
            second.end()
