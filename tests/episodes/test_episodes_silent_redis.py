"""A Redis server that stops answering but keeps its connections open (a frozen process: SIGSTOP): the nodes'
client gives each command up after its bound, the episode loop and the demo count that as an outage, a signal
stops the demo and a korva-node while the server is still silent, and once it answers again a run that was still
waiting goes on with every request and step record on its streams once."""

import asyncio
import collections
import contextlib
import json
import os
import re
import select
import signal
import subprocess
import sys
import time

import pytest
import redis.exceptions

from korva_core.episodes.nodes import REDIS_URL_VARIABLE, RunningNodes, Streams, make_agent_relay, make_sim_relay
from korva_core.episodes.runner import EpisodeRunner, RedisUnavailable
from korva_core.networking import redis_util
from korva_core.networking.redis_util import async_client_from_url
from korva_core.networking.remote_agent.v2.agent_component import save_cartpole_controller

from shared_support import wait_until

DEMO = [sys.executable, "-m", "korva_core.episodes.demo"]
NODE = [sys.executable, "-m", "korva_core.episodes.nodes"]
# A process or a wait that has not ended after this long never would: a hang guard, not a timing.
HANG = 90


@contextlib.contextmanager
def frozen(server):
    """The server's process stopped (its connections stay open, its kernel accepts new ones) until the block ends."""
    os.kill(server.proc.pid, signal.SIGSTOP)
    try:
        yield
    finally:
        os.kill(server.proc.pid, signal.SIGCONT)


def freeze(server):
    os.kill(server.proc.pid, signal.SIGSTOP)


def thaw(server):
    os.kill(server.proc.pid, signal.SIGCONT)


@pytest.fixture
def short_silence(monkeypatch):
    """A silence limit of one second in this process, so that a short freeze is one the client gives up on."""
    monkeypatch.setattr(redis_util, "SILENCE_LIMIT", 1.0)
    monkeypatch.setattr(redis_util, "_hurried", False)  # hurry() is for one process's end: undone after the test


# ------------------------------------------------------------------------------------------------ the client --

COMMANDS = {
    "ping": lambda client, stream: client.ping(),
    "xadd": lambda client, stream: client.xadd(stream, {"data": b"{}"}),
    "xreadgroup with BLOCK": lambda client, stream: client.xreadgroup("g", "c", {stream: ">"}, count=10, block=300),
    "xread with BLOCK": lambda client, stream: client.xread({stream: "$"}, block=300),
    "xack": lambda client, stream: client.xack(stream, "g", "1-1"),
}


@pytest.mark.parametrize("command", list(COMMANDS))
async def test_a_command_a_silent_server_leaves_unanswered_fails_as_a_lost_connection(own_redis, short_silence,
                                                                                     command):
    server = own_redis()
    client = async_client_from_url(server.url)
    stream = "silent.in"
    try:
        await client.xgroup_create(stream, "g", id="0", mkstream=True)
        with frozen(server):
            with pytest.raises(redis.exceptions.TimeoutError, match="did not answer within"):
                await asyncio.wait_for(COMMANDS[command](client, stream), HANG)
            # The next try is given up too (a reconnection the server's kernel accepts, then silence).
            with pytest.raises(redis.exceptions.TimeoutError, match="did not answer within"):
                await asyncio.wait_for(client.ping(), HANG)
        # Answered again, the same client serves on.
        assert await asyncio.wait_for(client.ping(), HANG) is True
    finally:
        await client.aclose()


async def test_a_blocking_read_longer_than_the_silence_limit_is_not_cut(own_redis, short_silence):
    server = own_redis()
    client = async_client_from_url(server.url)
    try:
        await client.xgroup_create("quiet.in", "g", id="0", mkstream=True)
        # The server holds both for 2.5 s, more than the limit: its BLOCK time is added to it.
        assert await client.xread({"quiet.in": "$"}, block=2500) in (None, [], {})
        assert await client.xreadgroup("g", "c", {"quiet.in": ">"}, count=1, block=2500) in (None, [], {})
    finally:
        await client.aclose()


BUSY = """local function now() local t = redis.call('TIME') return tonumber(t[1]) + tonumber(t[2]) / 1e6 end
local start = now()
while now() - start < tonumber(ARGV[1]) do end
return 1"""


async def test_a_loop_held_up_longer_than_the_limit_does_not_count_as_the_servers_silence(own_redis, monkeypatch):
    monkeypatch.setattr(redis_util, "SILENCE_LIMIT", 2.0)
    server = own_redis()
    client = async_client_from_url(server.url)
    try:
        await client.ping()
        # The server answers after 4 s; meanwhile a handler keeps this loop 3.5 s, past the limit: only the
        # time the loop runs counts.
        task = asyncio.ensure_future(client.eval(BUSY, 0, 4.0))
        await asyncio.sleep(0.1)
        time.sleep(3.5)
        assert await asyncio.wait_for(task, HANG) == 1
    finally:
        await client.aclose()


async def test_a_command_waiting_on_a_silent_server_ends_with_its_cancellation_at_once(own_redis):
    server = own_redis()
    client = async_client_from_url(server.url)
    try:
        await client.ping()
        with frozen(server):
            for call in (client.ping(), client.xread({"quiet.in": "$"}, block=100)):
                task = asyncio.ensure_future(call)
                await asyncio.sleep(0.2)
                task.cancel()
                done, _ = await asyncio.wait({task}, timeout=HANG)
                assert done and task.cancelled()
        assert await client.ping() is True
    finally:
        await client.aclose()


async def test_hurry_cuts_a_command_that_has_waited_long_and_shortens_the_next(own_redis, monkeypatch):
    monkeypatch.setattr(redis_util, "_hurried", False)
    monkeypatch.setattr(redis_util, "SILENCE_LIMIT", 3600.0)  # only hurry() can end these waits
    server = own_redis()
    client = async_client_from_url(server.url)
    try:
        await client.ping()
        with frozen(server):
            task = asyncio.ensure_future(client.ping())
            await asyncio.sleep(redis_util.QUIET_AGAIN_LIMIT + 0.5)
            assert not task.done()
            redis_util.hurry()
            with pytest.raises(redis.exceptions.TimeoutError, match="did not answer within"):
                await asyncio.wait_for(task, HANG)
            with pytest.raises(redis.exceptions.TimeoutError, match="did not answer within"):
                await asyncio.wait_for(client.ping(), HANG)
        assert await client.ping() is True
    finally:
        await client.aclose()


# ---------------------------------------------------------------------------------------- the episode loop --

WIRING = Streams(sim_input="s.sim.in", sim_output="s.sim.out", agent_output="s.agent.out")


@contextlib.asynccontextmanager
async def relays(url):
    nodes = await RunningNodes(make_sim_relay(url, "CartPole-v1", WIRING), make_agent_relay(url, WIRING)).start()
    try:
        yield nodes
    finally:
        await nodes.stop()


async def test_the_episode_loop_counts_a_silent_server_as_an_outage_within_its_redis_wait(own_redis, tmp_path):
    server = own_redis()
    outages = []
    async with relays(server.url):
        async with EpisodeRunner(server.url, episodes_stream="s.episodes", redis_wait=2,
                                 on_outage=outages.append, **vars(WIRING)) as runner:
            await runner.setup("CartPole-v1")
            await runner.update_model(save_cartpole_controller(os.path.join(tmp_path, "controller.json")))

            async def on_step(result, _reply):
                if result.steps == 10:
                    freeze(server)

            try:
                with pytest.raises(RedisUnavailable, match=r"has been away for more than 2 s: .*did not answer"):
                    await asyncio.wait_for(runner.run_episode(max_steps=1000, on_step=on_step), HANG)
            finally:
                thaw(server)
    assert len(outages) == 1 and f"Redis at {server.url} went away" in outages[0]
    assert "did not answer within" in outages[0]


async def test_an_episode_cancelled_while_its_server_is_silent_ends_at_once(own_redis, tmp_path):
    server = own_redis()
    async with relays(server.url):
        async with EpisodeRunner(server.url, episodes_stream="s.episodes", **vars(WIRING)) as runner:
            await runner.setup("CartPole-v1")
            await runner.update_model(save_cartpole_controller(os.path.join(tmp_path, "controller.json")))
            frozen_at = asyncio.Event()

            async def on_step(result, _reply):
                if result.steps == 10:
                    freeze(server)
                    frozen_at.set()

            episode = asyncio.create_task(runner.run_episode(max_steps=1000, on_step=on_step))
            try:
                await asyncio.wait_for(frozen_at.wait(), HANG)
                await asyncio.sleep(0.5)  # its next command waits for the silent server
                episode.cancel()
                done, _ = await asyncio.wait({episode}, timeout=HANG)
                assert done and episode.cancelled()
            finally:
                thaw(server)


async def test_after_a_silence_the_episodes_go_on_with_every_request_and_record_once(own_redis, short_silence,
                                                                                    tmp_path):
    server = own_redis()
    outages = []
    loop = asyncio.get_running_loop()
    inspect = async_client_from_url(server.url)
    async with relays(server.url):
        async with EpisodeRunner(server.url, episodes_stream="s.episodes", redis_wait=30,
                                 on_outage=outages.append, **vars(WIRING)) as runner:
            await runner.setup("CartPole-v1")
            await runner.update_model(save_cartpole_controller(os.path.join(tmp_path, "controller.json")))
            frozen_once = []

            async def on_step(result, _reply):
                if not frozen_once and result.steps == 15:
                    # Longer than the limit: the relays' and the loop's commands under way are given up.
                    frozen_once.append(True)
                    freeze(server)
                    loop.call_later(2.5, thaw, server)

            try:
                results = [await asyncio.wait_for(runner.run_episode(max_steps=40, on_step=on_step), HANG)
                           for _ in range(3)]
            finally:
                thaw(server)
        # Everything the relays were handed was handled and acknowledged.
        for stream in (WIRING.sim_input, WIRING.sim_output):
            for group in await inspect.xinfo_groups(stream):
                await wait_until(lambda: _none_pending(inspect, stream, group["name"]), timeout=HANG)
    try:
        assert outages and "did not answer within" in outages[0]
        assert [r.steps for r in results] == [40, 40, 40] and all(r.abandoned == [] for r in results)
        records = collections.Counter()
        for _id, fields in await inspect.xrange("s.episodes"):
            record = json.loads(fields[b"data"])
            records[record["episode_id"], record["step_number"]] += 1
        assert set(records.values()) == {1}
        assert sorted(collections.Counter(episode for episode, _ in records).values()) == [41, 41, 41]
        # Each request, and each relay's reply to it, stands on its stream once.
        for stream in (WIRING.sim_input, WIRING.sim_output, WIRING.agent_output):
            ids = collections.Counter(fields.get(b"correlation_id") for _id, fields in await inspect.xrange(stream))
            ids.pop(None, None)
            repeated = {k: n for k, n in ids.items() if n > 1}
            assert not repeated, (stream, repeated)
    finally:
        await inspect.aclose()


async def _none_pending(client, stream, group):
    return (await client.xpending(stream, group))["pending"] == 0


# ---------------------------------------------------------------------------------- the demo and korva-node --


class Process:
    """A command in a process of its own; its standard output read line by line, with a hang guard."""

    def __init__(self, command, *, cwd, env=()):
        self.proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=cwd,
                                     env={**os.environ, "PYTHONUNBUFFERED": "1", **dict(env)})
        self.out = b""

    def wait_for(self, text):
        while text.encode() not in self.out:
            ready, _, _ = select.select([self.proc.stdout], [], [], HANG)
            data = os.read(self.proc.stdout.fileno(), 65536) if ready else b""
            if not data:
                raise AssertionError(f"no {text!r} in the output:\n{self.out.decode()}")
            self.out += data

    def finish(self):
        """Waits for the process to end (the hang guard) and gives its exit status, output and error output."""
        out, err = self.proc.communicate(timeout=HANG)
        return self.proc.returncode, (self.out + out).decode(), err.decode()


def test_the_demo_says_a_silent_server_went_away_and_stops_after_its_redis_wait(own_redis, tmp_path):
    server = own_redis()
    demo = Process([*DEMO, "--redis-url", server.url, "--episodes", "1000", "--redis-wait", "2", "--output",
                    str(tmp_path / "out")], cwd=tmp_path)
    try:
        demo.wait_for("episode 1:")
        with frozen(server):
            code, out, err = demo.finish()  # while the server is still silent
    finally:
        demo.proc.kill()
    assert code == 1, out + err
    assert "Traceback" not in out + err and "Task exception" not in out + err
    assert re.search(rf"^Redis at {re.escape(server.url)} went away \(.*did not answer within .*\); waiting for it$",
                     out, re.M), out
    assert err.count("demo stopped") == 1 and err.strip().splitlines()[-1].startswith(
        f"demo stopped: Redis at {server.url} has been away for more than 2 s: "), err


@pytest.mark.parametrize("processes", [False, True], ids=["tasks", "processes"])
@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["ctrl-c", "sigterm"])
def test_a_signal_stops_the_demo_while_its_server_is_silent(own_redis, tmp_path, signum, processes):
    server = own_redis()
    run_id = f"silent-{os.getpid()}-{signum}-{processes}"
    demo = Process([*DEMO, "--redis-url", server.url, "--episodes", "1000", "--run-id", run_id, "--output",
                    str(tmp_path / "out"), *["--processes"] * processes], cwd=tmp_path)
    try:
        demo.wait_for("episode 1:")
        with frozen(server):
            demo.proc.send_signal(signum)  # within the silence, before the client gives anything up
            code, out, err = demo.finish()  # while the server is still silent
    finally:
        demo.proc.kill()
    # It stops as it does when its server has gone: cleaning up what it can, the rest said in its last line.
    assert code in (1, 128 + signum), out + err
    assert "Traceback" not in out + err and "Task exception" not in out + err
    assert "did not stop within" not in err  # its node processes stopped by themselves, none killed
    assert "stopping" in out and (out.rstrip().endswith("\nstopped") or err.count("demo stopped:") == 1)
    assert not [pid for pid in os.listdir("/proc") if pid.isdigit() and _runs(pid, run_id)]


def test_ctrl_c_after_the_outage_was_said_tells_what_failed_not_a_wait_that_never_ran_out(own_redis, tmp_path):
    server = own_redis()
    demo = Process([*DEMO, "--redis-url", server.url, "--episodes", "1000", "--output", str(tmp_path / "out")],
                   cwd=tmp_path)
    try:
        demo.wait_for("episode 1:")
        with frozen(server):
            demo.wait_for("; waiting for it")  # the outage is noticed; its wait (30 s) has hardly begun
            demo.proc.send_signal(signal.SIGINT)
            code, out, err = demo.finish()
    finally:
        demo.proc.kill()
    assert code in (1, 130), out + err
    assert "for more than 30 s" not in out + err
    last = (out + err).strip().splitlines()[-1]
    assert last == "stopped" or last.startswith("demo stopped: the historian's shutdown failed: "), out + err


def _runs(pid, run_id):
    with contextlib.suppress(OSError):
        with open(f"/proc/{pid}/environ", "rb") as f:
            return f"KORVA_RUN_ID={run_id}".encode() in f.read().split(b"\0")
    return False


@pytest.mark.parametrize("role", ["sim", "agent"])
@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["ctrl-c", "sigterm"])
def test_a_signal_stops_a_node_while_its_server_is_silent(own_redis, tmp_path, role, signum):
    server = own_redis()
    node = Process([*NODE, role, "-v"], cwd=tmp_path, env={REDIS_URL_VARIABLE: server.url, "KORVA_RUN_ID": "silent"})
    try:
        node.wait_for(f"{role} node ready")
        with frozen(server):
            node.proc.send_signal(signum)
            code, out, err = node.finish()  # while the server is still silent
    finally:
        node.proc.kill()
    assert code == 0, err
    assert "Traceback" not in err and f"{role} node stopped" in err


def test_after_a_silence_the_demo_goes_on_and_records_every_step_once(own_redis, tmp_path):
    server = own_redis()
    demo = Process([*DEMO, "--redis-url", server.url, "--episodes", "4", "--max-steps", "200", "--output",
                    str(tmp_path / "out"), "-v"], cwd=tmp_path)
    try:
        demo.wait_for("episode 1:")
        with frozen(server):
            # Past the client's limit: the commands under way are given up, the episode waits for the server.
            demo.wait_for("went away")
        code, out, err = demo.finish()
    finally:
        demo.proc.kill()
    assert code == 0, out + err
    assert "Traceback" not in out + err and "again" not in out
    finished = re.findall(r"^\s+\d+\s+(\d+)\s+[\d.]+\s+(?:terminated|truncated|step limit)\s", out, re.M)
    recorded = re.findall(r"^(episode-\S+)\s+(\d+)\s+\d+$", out.split("recorded by the historian")[1], re.M)
    assert len(finished) == 4 and [int(rows) for _, rows in recorded] == [int(steps) + 1 for steps in finished]
