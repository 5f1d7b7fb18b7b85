"""The demo and its node processes as a user runs them: a bad environment or an unreachable server, Redis
restarting (or going away for good) during a run, and the Redis password kept off every command line."""

import collections
import json
import os
import queue
import re
import socket
import subprocess
import sys
import threading

import pytest
import redis

from korva_core.episodes.demo import NodeProcesses
from korva_core.episodes.nodes import EPISODES

DEMO = [sys.executable, "-m", "korva_core.episodes.demo"]


def _closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Demo:
    """The demo in a process of its own; its output lines are collected as they come."""

    def __init__(self, *args, cwd):
        self.proc = subprocess.Popen([*DEMO, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     cwd=cwd, env={**os.environ, "PYTHONUNBUFFERED": "1"})
        self.lines: "queue.Queue[str]" = queue.Queue()
        self.out: list[str] = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line)

    def wait_for(self, text, patience=60):
        """Waits until an output line holds `text` (a hang guard, not a timing)."""
        while True:
            line = self.lines.get(timeout=patience)
            self.out.append(line)
            if text in line:
                return line

    def finish(self, patience=120):
        err = self.proc.stderr.read()
        self.proc.wait(patience)
        while not self.lines.empty():
            self.out.append(self.lines.get())
        return self.proc.returncode, "".join(self.out), err


@pytest.mark.parametrize("args, line", [
    (["--env", "NoSuchEnv-v0"], "demo stopped: unknown environment 'NoSuchEnv-v0': "),
    (["--redis-url", "redis://127.0.0.1:{port}/0"], "demo stopped: cannot reach Redis at redis://127.0.0.1:{port}/0: "),
    (["--redis-url", "redis://:hunter2@127.0.0.1:{port}/0"],
     "demo stopped: cannot reach Redis at redis://:***@127.0.0.1:{port}/0: "),
    # URLs the client cannot read, shown without their passwords and not as something else.
    (["--redis-url", "default:hunter2@127.0.0.1:{port}"],
     "demo stopped: cannot use the Redis URL default:***@127.0.0.1:{port}: it is not one of redis://"),
    (["--redis-url", "127.0.0.1:{port}"], "demo stopped: cannot use the Redis URL 127.0.0.1:{port}: "),
    (["--redis-url", "redis://:hun/ter2@127.0.0.1:{port}"],
     "demo stopped: cannot use the Redis URL redis://:***@127.0.0.1:{port}: "),
])
def test_a_bad_environment_or_an_unreachable_server_ends_the_demo_with_one_line(args, line, tmp_path):
    port = _closed_port()
    result = subprocess.run([*DEMO, *[a.format(port=port) for a in args]], capture_output=True, text=True,
                            cwd=tmp_path, timeout=60)
    assert result.returncode == 1
    assert "Traceback" not in result.stdout + result.stderr
    assert "hunter" not in result.stdout + result.stderr and "ter2" not in result.stdout + result.stderr
    errors = result.stderr.strip().splitlines()
    assert len(errors) == 1 and errors[0].startswith(line.format(port=port))


@pytest.mark.parametrize("persistence", [True, False])
def test_the_demo_rides_out_a_redis_restart(own_redis, tmp_path, persistence):
    server = own_redis(persistence=persistence)
    demo = Demo("--redis-url", server.url, "--episodes", "4", "--max-steps", "150", "--output",
                str(tmp_path / "out"), cwd=tmp_path)
    demo.wait_for("episode 1:")
    server.stop()  # the run goes on to the model update and episode 2, and meets the closed server
    demo.wait_for("went away")
    server.start()
    code, out, err = demo.finish()
    assert code == 0, err
    assert "Traceback" not in out + err
    assert f"Redis at {server.url} went away" in out
    # The table lists every episode.
    assert all(f"\n{n:>7}  " in out for n in range(1, 5))
    if persistence:
        assert " again" not in out
        # The historian took back what the outage left pending: every episode record in the stream recorded once.
        recorded = re.findall(r"^(\S+)\s+(\d+)\s+\d+$", out.split("recorded by the historian")[1], re.M)
        client = redis.Redis.from_url(server.url)
        try:
            records = collections.Counter(json.loads(fields[b"data"])["sim_data"]["episode_id"]
                                          for _, fields in client.xrange(EPISODES))
        finally:
            client.close()
        assert {episode: int(rows) for episode, rows in recorded} == records and len(records) == 4
    else:
        # The server came back empty: the request under way was lost, and its part of the run starts again.
        assert f"Redis at {server.url} came back without this run's entries" in out


def test_the_demo_stops_with_one_line_when_redis_stays_away(own_redis, tmp_path):
    server = own_redis()
    demo = Demo("--redis-url", server.url, "--episodes", "50", "--redis-wait", "1", "--output",
                str(tmp_path / "out"), cwd=tmp_path)
    demo.wait_for("episode 1:")
    server.stop()
    code, out, err = demo.finish()
    assert code == 1
    assert "Traceback" not in out + err
    # Above it, the nodes' own log lines: each failure once, then summaries.
    assert err.count("demo stopped") == 1 and err.strip().splitlines()[-1].startswith(
        f"demo stopped: Redis at {server.url} has been away for more than 1 s: ")


async def test_node_processes_get_the_redis_url_through_their_environment(own_redis):
    server = own_redis(extra_args=["--requirepass", "s3cret-pw"])
    nodes = NodeProcesses(f"redis://:s3cret-pw@127.0.0.1:{server.port}/0", "CartPole-v1")
    try:
        await nodes.start()  # both connected: the URL reached them
        for proc in nodes.procs:
            with open(f"/proc/{proc.pid}/cmdline", "rb") as f:
                assert b"s3cret-pw" not in f.read()
            assert not any("s3cret-pw" in str(arg) for arg in proc.args)
    finally:
        await nodes.stop()
