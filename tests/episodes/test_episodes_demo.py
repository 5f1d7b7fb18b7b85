"""The demo and its node processes as a user runs them: bad values and an environment it cannot drive, an
unreachable server, Redis restarting (or going away for good) during a run, the Redis password kept off every
command line, two runs on one server, and Ctrl-C in a terminal."""

import asyncio
import collections
import json
import os
import pty
import queue
import re
import select
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path
from urllib.parse import quote

import duckdb
import pytest
import redis

from korva_core.episodes import demo, nodes
from korva_core.episodes.demo import NodeProcesses
from korva_core.episodes.nodes import REDIS_URL_VARIABLE, run_names

DEMO = [sys.executable, "-m", "korva_core.episodes.demo"]


def _closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Demo:
    """The demo in a process of its own; its output lines are collected as they come."""

    def __init__(self, *args, cwd, env=()):
        self.proc = subprocess.Popen([*DEMO, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     cwd=cwd, env={**os.environ, "PYTHONUNBUFFERED": "1", **dict(env)})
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
    # Not waited for (--redis-wait 0): one PING.
    (["--redis-url", "redis://127.0.0.1:{port}/0", "--redis-wait", "0"],
     "demo stopped: cannot reach Redis at redis://127.0.0.1:{port}/0: "),
    (["--redis-url", "redis://:hunter2@127.0.0.1:{port}/0", "--redis-wait", "0"],
     "demo stopped: cannot reach Redis at redis://:***@127.0.0.1:{port}/0: "),
    # Environments the demo cannot drive, refused before anything starts.
    (["--env", "Blackjack-v1"], "demo stopped: cannot drive Blackjack-v1: observation 'state' is a Tuple"),
    (["--env", "LunarLander-v3"], "demo stopped: cannot drive LunarLander-v3: DependencyNotInstalled: "),
    # An output folder that cannot be one.
    (["--output", "{file}/out"], "demo stopped: the historian's output folder '{file}/out' cannot be created: "),
])
def test_a_bad_environment_or_an_unreachable_server_ends_the_demo_with_one_line(args, line, tmp_path):
    port = _closed_port()
    (tmp_path / "file").write_text("")
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    line = line.format(port=port, file=tmp_path / "file")
    result = subprocess.run([*DEMO, *[a.format(port=port, file=tmp_path / "file") for a in args]],
                            capture_output=True, text=True, cwd=tmp_path, timeout=60,
                            env={**os.environ, "TMPDIR": str(temporary)})
    assert result.returncode == 1
    assert list(temporary.iterdir()) == []  # no temporary folder left
    assert "Traceback" not in result.stdout + result.stderr
    assert "hunter" not in result.stdout + result.stderr and "ter2" not in result.stdout + result.stderr
    errors = result.stderr.strip().splitlines()
    assert len(errors) == 1 and errors[0].startswith(line)


@pytest.mark.parametrize("url, line", [
    # URLs the client cannot read, shown without their passwords and not as something else.
    ("default:hunter2@127.0.0.1:{port}", "cannot use the Redis URL default:***@127.0.0.1:{port}: it is not one of "
                                         "redis://"),
    ("127.0.0.1:{port}", "cannot use the Redis URL 127.0.0.1:{port}: "),
    ("redis://:hun/ter2@127.0.0.1:{port}", "cannot use the Redis URL redis://:***@127.0.0.1:{port}: "),
    # One the client reads another way: port 1 and the path "/ter2@...", and it would name localhost:1.
    ("redis://:1/ter2@127.0.0.1:{port}", "cannot use the Redis URL redis://:***@127.0.0.1:{port}: a '/', '?' or '#' "
                                         "before its last '@' must be percent-encoded"),
    # Query options the client cannot take: one that redis:// has not, one it has no such option for, a value of
    # one it cannot read.
    ("redis://:hunter2@127.0.0.1:{port}/0?ssl_cert_reqs=bogus", "cannot use the Redis URL redis://:***@127.0.0.1:"
     "{port}/0?ssl_cert_reqs=bogus: the client takes no option 'ssl_cert_reqs' for a redis:// URL"),
    ("rediss://127.0.0.1:{port}/0?ssl_cert_reqs=bogus", "cannot use the Redis URL rediss://127.0.0.1:{port}/0?"
     "ssl_cert_reqs=bogus: Invalid SSL Certificate Requirements Flag: bogus"),
    ("redis://127.0.0.1:{port}/0?colour=blue", "cannot use the Redis URL redis://127.0.0.1:{port}/0?colour=blue: the "
                                               "client takes no option 'colour' for a redis:// URL"),
    ("redis://127.0.0.1:{port}/0?socket_timeout=soon", "cannot use the Redis URL redis://127.0.0.1:{port}/0?"
     "socket_timeout=soon: the value of its option 'socket_timeout' is not one the client can read"),
    # Options the client takes that change the replies' shape, which every stream read would then fail on.
    ("redis://:hunter2@127.0.0.1:{port}/0?protocol=3", "cannot use the Redis URL redis://:***@127.0.0.1:{port}/0?"
     "protocol=3: its option 'protocol' changes the shape of replies"),
    ("redis://127.0.0.1:{port}/0?decode_responses=False", "cannot use the Redis URL redis://127.0.0.1:{port}/0?"
     "decode_responses=False: its option 'decode_responses' changes the shape of replies"),
    # A unix socket's URL with a host, which the client would read as the socket /redis.sock, or without a path;
    # one with an option a socket's connection does not take.
    ("unix://:hunter2@run/redis.sock", "cannot use the Redis URL unix://:***@run/redis.sock: a unix:// URL names no "
                                       "host, only the socket's absolute path: unix:///path/to/redis.sock"),
    ("unix://", "cannot use the Redis URL unix://: a unix:// URL names no host"),
    ("unix:///run/redis.sock?socket_keepalive=1", "cannot use the Redis URL unix:///run/redis.sock?socket_keepalive=1"
                                                  ": the client takes no option 'socket_keepalive' for a unix:// URL"),
])
@pytest.mark.parametrize("given", ["option", "environment"])
def test_a_url_the_client_cannot_take_is_refused_as_a_bad_value(url, line, given, tmp_path):
    port = _closed_port()
    url, line = url.format(port=port), line.format(port=port)
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    result = subprocess.run([*DEMO, *(["--redis-url", url] if given == "option" else [])], capture_output=True,
                            text=True, cwd=tmp_path, timeout=60,
                            env={**os.environ, "TMPDIR": str(temporary), REDIS_URL_VARIABLE: url})
    assert result.returncode == 2 and result.stdout == ""
    assert list(temporary.iterdir()) == [] and not (tmp_path / "historian_output").exists()
    assert "hunter" not in result.stderr and "ter2" not in result.stderr
    said = result.stderr.strip().splitlines()
    assert said[0].startswith("usage: ") and said[-1].startswith(f"python -m korva_core.episodes.demo: error: {line}")
    assert not [text for text in said[1:-1] if not text.startswith(" ")]  # the rest of the usage


def test_the_demo_waits_within_its_redis_wait_for_a_server_not_there_yet(own_redis, tmp_path):
    server = own_redis()
    server.stop()
    refused = f"Error 111 connecting to 127.0.0.1:{server.port}. Connection refused."
    started = time.monotonic()
    result = subprocess.run([*DEMO, "--redis-url", server.url, "--redis-wait", "1", "--output", str(tmp_path)],
                            capture_output=True, text=True, cwd=tmp_path, timeout=60)
    assert time.monotonic() - started < 20  # a hang guard: the wait is a second
    assert result.returncode == 1
    assert result.stdout.splitlines() == [f"Redis at {server.url} is not there ({refused}): waiting up to 1 s for it"]
    assert result.stderr.strip().splitlines() == [
        f"demo stopped: cannot reach Redis at {server.url} (waited 1 s for it): {refused}"]

    # A server that comes within the wait: the run goes on with it.
    demo = Demo("--redis-url", server.url, "--episodes", "1", "--max-steps", "20", "--output", str(tmp_path),
                cwd=tmp_path)
    demo.wait_for("waiting up to 30 s for it")
    server.start()
    code, out, err = demo.finish()
    assert code == 0, err
    assert "  episode 1: " in out and "recorded by the historian" in out


# Root writes into any folder whatever its mode: the demo runs without that power.
AS_A_USER = ["setpriv", "--bounding-set=-dac_override,-dac_read_search"] if os.geteuid() == 0 else []


@pytest.mark.parametrize("output, line", [
    ("{tmp}/file", "the historian's output folder '{tmp}/file' is not a folder: it is a file"),
    ("{tmp}/link", "the historian's output folder '{tmp}/link' is not a folder: it is a link to 'nowhere', "
                   "which does not exist"),
    ("{tmp}/file/out", "the historian's output folder '{tmp}/file/out' cannot be created: '{tmp}/file' is not a "
                       "folder (it is a file)"),
    ("{tmp}/read-only", "the historian's output folder '{tmp}/read-only' is not writable: permission denied"),
    ("{tmp}/read-only/out/deeper", "the historian's output folder '{tmp}/read-only/out/deeper' cannot be created: "
                                   "'{tmp}/read-only' is not writable (permission denied)"),
    # procfs takes no new entries and says "No such file or directory" of a folder that is there.
    ("/proc/1", "the historian's output folder '/proc/1' is not writable: it takes no new files"),
    ("/proc/1/out", "the historian's output folder '/proc/1/out' cannot be created: '/proc/1' takes no new folders"),
])
def test_an_output_folder_the_historian_cannot_use_is_named_with_what_is_wrong(output, line, tmp_path):
    (tmp_path / "file").write_text("kept")
    (tmp_path / "link").symlink_to("nowhere")
    (tmp_path / "read-only").mkdir(mode=0o555)
    before = sorted(p.name for p in tmp_path.rglob("*"))
    output = output.format(tmp=tmp_path)
    result = subprocess.run([*AS_A_USER, *DEMO, "--output", output], capture_output=True, text=True, cwd=tmp_path,
                            timeout=60)
    assert result.returncode == 1
    assert result.stderr.strip().splitlines() == [f"demo stopped: {line.format(tmp=tmp_path)}"]
    assert "Traceback" not in result.stdout
    assert sorted(p.name for p in tmp_path.rglob("*")) == before and (tmp_path / "file").read_text() == "kept"


@pytest.mark.parametrize("output", ["historian_output", "{tmp}/out"], ids=["relative", "absolute"])
def test_the_demo_started_in_a_deleted_folder_needs_it_only_for_a_relative_output(output, redis_url, tmp_path):
    gone = tmp_path / "gone"
    gone.mkdir()
    output = output.format(tmp=tmp_path)
    # Started in a folder removed since: its working directory is gone.
    result = subprocess.run(["sh", "-c", 'cd "$0" && rmdir "$0" && exec "$@"', str(gone), *DEMO, "--redis-url",
                             redis_url, "--episodes", "1", "--max-steps", "5", "--output", output, "--quiet"],
                            capture_output=True, text=True, timeout=60)
    assert "Traceback" not in result.stdout + result.stderr
    if output == "historian_output":
        assert result.returncode == 1 and result.stderr.strip().splitlines() == [
            "demo stopped: the historian's output folder 'historian_output' cannot be created: it would be in the "
            "working directory, which was deleted (an absolute --output goes elsewhere)"]
    else:
        assert result.returncode == 0, result.stderr
        assert len(list((tmp_path / "out").glob("v2_recordkeeper_*.parquet"))) == 1


@pytest.mark.parametrize("persistence", [True, False])
def test_the_demo_rides_out_a_redis_restart(own_redis, tmp_path, persistence):
    server = own_redis(persistence=persistence)
    demo = Demo("--redis-url", server.url, "--episodes", "4", "--max-steps", "150", "--output",
                str(tmp_path / "out"), "--run-id", "restart", "--keep-streams", cwd=tmp_path)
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
                                          for _, fields in client.xrange(run_names("CartPole-v1", "restart").episodes))
        finally:
            client.close()
        assert {episode: int(rows) for episode, rows in recorded} == records and len(records) == 4
    elif f"Redis at {server.url} came back without this run's entries" not in out:
        # The server came back empty, but a relay had read the request under way before and answered it on the new
        # server: the run went on with that reply (a lost one would have ended the demo in a reply time-out).
        assert "again" not in out
    else:
        # The request under way was lost with the server's entries: that part of the run starts again.
        assert "again" in out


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


def _crash(server):
    """Kills a test's redis-server outright: what its append-only file holds stays."""
    server.proc.kill()
    server.proc.wait()
    server.proc = None


@pytest.mark.parametrize("moment", [0.2, 0.35, 0.5, "run ", "steps per second"],
                         ids=["0.2s-in", "0.35s-in", "0.5s-in", "at-its-first-line", "at-the-table"])
def test_the_demo_waits_for_redis_gone_at_its_start_or_at_its_end(own_redis, tmp_path, moment):
    # Its start (the mark of its run, the streams it drops, the backlog it counts) and its end (the historian's
    # last reads and commits, the streams it deletes, its mark) ride out the outage as its episodes do. (A server
    # on a unix socket of the test's own: a port it gave up could be another test's when it starts again.)
    server = own_redis(persistence=True, extra_args=["--appendfsync", "always"], unix_socket=True)
    run_id = f"gone-{os.getpid()}-{abs(hash(moment))}"
    demo = Demo("--redis-url", server.url, "--redis-wait", "15", "--episodes", "2", "--max-steps", "30", "--run-id",
                run_id, "--output", "out", cwd=tmp_path)
    if isinstance(moment, str):
        demo.wait_for(moment)  # the line it prints as it drops its relays' streams, or its table
    else:
        time.sleep(moment)
    _crash(server)
    time.sleep(3)
    server.start()
    code, out, err = demo.finish()
    assert code == 0, out + err
    assert "Traceback" not in out + err and "demo stopped" not in err
    rows, path = recorded_by(out)
    table = [int(steps) for steps in re.findall(r"^\s+\d+\s+(\d+)\s+-?[\d.]+\s", out, re.M)]
    assert [int(n) for _, n in rows] == [steps + 1 for steps in table] and len(table) == 2
    assert not list((tmp_path / "out").glob("*.parts"))
    client = redis.Redis(unix_socket_path=server.socket)
    try:
        assert client.keys(f"korva.{run_id}.*") == []  # its streams and its mark, gone
    finally:
        client.close()
    if moment == "steps per second":
        assert f"Redis at {server.url} went away" in out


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


@pytest.mark.parametrize("password", ["p", "x9.Lq*(7)+[Vt]{2}|^$"])
def test_a_wrong_password_is_refused_in_the_servers_words_without_showing_it(own_redis, tmp_path, password):
    server = own_redis(extra_args=["--requirepass", "the-right-one"])
    url = f"redis://:{quote(password, safe='')}@127.0.0.1:{server.port}/0"
    result = subprocess.run([*DEMO, "--redis-url", url, "--output", str(tmp_path / "out")], capture_output=True,
                            text=True, cwd=tmp_path, timeout=60)
    assert result.returncode == 1
    assert result.stderr.strip().splitlines() == [
        f"demo stopped: cannot reach Redis at redis://:***@127.0.0.1:{server.port}/0: "
        "invalid username-password pair or user is disabled."]
    assert len(password) == 1 or quote(password, safe="") not in result.stderr and password not in result.stderr


@pytest.mark.parametrize("processes", [[], ["--processes"]], ids=["relays-in-process", "node-processes"])
def test_the_demo_runs_on_a_redis_server_reached_by_its_unix_socket(own_redis, tmp_path, processes):
    # Only a socket, no port to fall back on; the password where a user keeps it.
    server = own_redis(unix_socket=True, extra_args=["--requirepass", "s3cret-pw"])
    result = subprocess.run([*DEMO, "--episodes", "2", "--max-steps", "20", "--output", "out", *processes],
                            capture_output=True, text=True, cwd=tmp_path, timeout=120,
                            env={**os.environ, REDIS_URL_VARIABLE: f"unix://:s3cret-pw@{server.socket}?db=3"})
    assert result.returncode == 0, result.stderr
    assert "s3cret" not in result.stdout + result.stderr and "Traceback" not in result.stdout + result.stderr
    # The runner, the relays and the historian all went through the socket: the steps are recorded.
    rows, path = recorded_by(result.stdout)
    table = [int(steps) for steps in re.findall(r"^\s+\d+\s+(\d+)\s+-?[\d.]+\s", result.stdout, re.M)]
    assert [int(n) for _, n in rows] == [steps + 1 for steps in table] and len(table) == 2
    assert (tmp_path / path).is_file()
    client = redis.Redis(unix_socket_path=server.socket, password="s3cret-pw", db=3)
    try:
        assert client.keys("korva.*") == []  # its streams, deleted at the end, were in the URL's database
    finally:
        client.close()


def test_a_node_serves_a_redis_server_reached_by_its_unix_socket(own_redis):
    server = own_redis(unix_socket=True)
    node = subprocess.Popen([*KORVA_NODE, "sim", "--redis-wait", "0"], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env={**os.environ, REDIS_URL_VARIABLE: server.url})
    try:
        assert node.stdout.readline() == "sim node ready\n", node.stderr.read() if node.poll() is not None else ""
        client = redis.Redis(unix_socket_path=server.socket)
        try:
            assert client.xinfo_groups("korva.sim.input")  # its consumer group, made through the socket
        finally:
            client.close()
        node.terminate()
        assert node.wait(30) == 0
        assert node.stderr.read() == ""
    finally:
        node.kill()
        node.wait()


# ------------------------------------------------------------------------------------ command line --

@pytest.mark.parametrize("args, error", [
    (["--episodes", "0"], "argument --episodes: must be at least 1, got 0"),
    (["--episodes", "-1"], "argument --episodes: must be at least 1, got -1"),
    (["--episodes", "2.5"], "argument --episodes: not a whole number: '2.5'"),
    (["--max-steps", "0"], "argument --max-steps: must be at least 1, got 0"),
    (["--max-steps", "-20"], "argument --max-steps: must be at least 1, got -20"),
    (["--redis-wait", "-1"], "argument --redis-wait: must be a finite number of seconds, 0 or more, got '-1'"),
    (["--redis-wait", "nan"], "argument --redis-wait: must be a finite number of seconds"),
    (["--redis-wait", "inf"], "argument --redis-wait: must be a finite number of seconds"),
    (["--redis-wait", "soon"], "argument --redis-wait: not a number of seconds: 'soon'"),
    (["--run-id", "../x"], "argument --run-id: 1 to 64 letters, digits, '-' or '_'"),
    (["--run-id", "a b"], "argument --run-id: 1 to 64 letters, digits, '-' or '_'"),
    (["--verbose", "--quiet"], "argument -q/--quiet: not allowed with argument -v/--verbose"),
])
def test_bad_values_are_refused_as_argparse_refuses_them(args, error, capsys):
    with pytest.raises(SystemExit) as exit:
        demo.parse_args(args)
    assert exit.value.code == 2
    assert f": error: {error}" in capsys.readouterr().err.strip().splitlines()[-1]


@pytest.mark.parametrize("url, args, error", [
    ("redis://127.0.0.1:1/0", ["perceptor", "--env", "Acrobot-v1"],
     "error: Acrobot-v1 has no perceptors: there is nothing for a perceptor node to run"),
    # A URL the client cannot read: refused without the client's words, which quote a piece of the password.
    # A password holding a '/', which the client reads as a port and a path: said as such, not as a malformed URL.
    ("redis://:hun/ter2@127.0.0.1:1/0", ["sim"], "error: cannot use the Redis URL redis://:***@127.0.0.1:1/0: a '/', "
                                                 "'?' or '#' before its last '@' must be percent-encoded"),
    ("default:hunter2@127.0.0.1:1", ["agent"], "error: cannot use the Redis URL default:***@127.0.0.1:1: "),
    ("redis://:4242/hun@127.0.0.1:1/0", ["sim"], "error: cannot use the Redis URL redis://:***@127.0.0.1:1/0: a '/', "
                                                 "'?' or '#' before its last '@' must be percent-encoded"),
    # A path that names no database, which the client would take for database 0.
    ("redis://127.0.0.1:1/abc", ["sim"], "error: cannot use the Redis URL redis://127.0.0.1:1/abc: its path '/abc' "
                                         "names no database"),
    # A query option the client cannot take (on its first command, a TypeError).
    ("redis://:hunter2@127.0.0.1:1/0?ssl_cert_reqs=bogus", ["agent"], "error: cannot use the Redis URL redis://:***@"
     "127.0.0.1:1/0?ssl_cert_reqs=bogus: the client takes no option 'ssl_cert_reqs' for a redis:// URL"),
    ("unix://hunter2@tmp/redis.sock", ["sim"], "error: cannot use the Redis URL unix://***@tmp/redis.sock: a unix:// "
                                               "URL names no host"),
    # Environments the demo refuses, refused as the demo refuses them.
    ("redis://127.0.0.1:1/0", ["sim", "--env", "Nope-v0"], "error: unknown environment 'Nope-v0': "),
    ("redis://127.0.0.1:1/0", ["agent", "--env", "Blackjack-v1"],
     "error: cannot drive Blackjack-v1: observation 'state' is a Tuple"),
])
def test_a_node_the_runner_cannot_run_is_refused_in_one_line(url, args, error, capsys, monkeypatch):
    monkeypatch.setenv(REDIS_URL_VARIABLE, url)
    with pytest.raises(SystemExit) as exit:
        nodes.main(args)
    assert exit.value.code == 2
    err = capsys.readouterr().err
    assert error in err.strip().splitlines()[-1] and "hun" not in err


KORVA_NODE = [sys.executable, "-m", "korva_core.episodes.nodes"]


@pytest.mark.parametrize("server_args, said", [
    (["--requirepass", "right-one"], "invalid username-password pair or user is disabled."),
    # RESP3's HELLO would take any password here, the nodes' RESP2 AUTH does not: the node was started five times over.
    ([], "AUTH <password> called without any password configured for the default user. Are you sure your "
         "configuration is correct?"),
])
def test_a_node_refused_by_the_server_stops_at_once_with_one_line(own_redis, server_args, said):
    server = own_redis(extra_args=server_args)
    started = time.monotonic()
    result = subprocess.run([*KORVA_NODE, "sim"], capture_output=True, text=True, timeout=60,
                            env={**os.environ, REDIS_URL_VARIABLE: f"redis://:wrong-one@127.0.0.1:{server.port}/0"})
    assert time.monotonic() - started < 20  # a hang guard (the process's start included): not 151 s of retries
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr.splitlines() == [f"sim node stopped: cannot reach Redis at redis://:***@127.0.0.1:"
                                          f"{server.port}/0: {said}"]


@pytest.mark.parametrize("refusal", ["failed save", "replica"])
async def test_a_node_started_while_the_server_takes_no_writes_waits_for_it_and_serves(own_redis, client_for,
                                                                                      refusal):
    from shared_support import WriteRefusal

    server = own_redis(extra_args=WriteRefusal.server_args(refusal))
    refusing = WriteRefusal(refusal, server, client_for(server.url))
    await refusing.begin()
    node = subprocess.Popen([*KORVA_NODE, "sim", "--redis-wait", "60"], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env={**os.environ, REDIS_URL_VARIABLE: server.url})
    try:
        waiting = await asyncio.to_thread(node.stderr.readline)
        assert f"Redis at {server.url} takes no writes (" in waiting and "waiting up to 60 s for it" in waiting, waiting
        assert node.poll() is None
        await refusing.end()
        assert await asyncio.to_thread(node.stdout.readline) == "sim node ready\n"
        node.terminate()
        assert await asyncio.to_thread(node.wait, 30) == 0
    finally:
        node.kill()
        node.wait()


@pytest.mark.parametrize("rules, refused", [
    (["-xadd"], "XADD on korva.sim.output: this user has no permissions to run the 'xadd' command"),
    (["-xreadgroup"], "XREADGROUP on korva.sim.input: this user has no permissions to run the 'xreadgroup' command"),
    (["resetkeys", "~korva.sim.input"],
     "XADD on korva.sim.output: this user has no permissions to access one of the keys used as arguments"),
    (["-xack"], None),  # a node without XACK serves (its entries stay pending)
])
def test_a_node_whose_user_may_not_run_a_command_it_needs_stops_at_once_with_one_line(own_redis, rules, refused):
    server = own_redis()
    admin = redis.Redis.from_url(server.url)
    admin.execute_command("ACL", "SETUSER", "relay", "on", ">pw", "~*", "&*", "+@all", *rules)
    admin.close()
    url = f"redis://relay:pw@127.0.0.1:{server.port}/0"
    node = subprocess.Popen([*KORVA_NODE, "sim"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env={**os.environ, REDIS_URL_VARIABLE: url})
    try:
        if refused is None:
            assert node.stdout.readline() == "sim node ready\n"
            node.terminate()
            assert node.wait(30) == 0
        else:
            out, err = node.communicate(timeout=60)
            assert (node.returncode, out) == (1, "")
            assert err.splitlines() == [f"sim node stopped: Redis at redis://relay:***@127.0.0.1:{server.port}/0 "
                                        f"does not let this node run {refused}"]
    finally:
        node.kill()
        node.wait()


def test_a_node_waits_within_its_bound_for_a_server_not_there_yet(own_redis):
    server = own_redis()
    server.stop()
    refused = f"Error 111 connecting to 127.0.0.1:{server.port}. Connection refused."
    waiting = f"Redis at {server.url} is not there ({refused}): waiting up to 1 s for it"
    result = subprocess.run([*KORVA_NODE, "agent", "--redis-wait", "1"], capture_output=True, text=True, timeout=60,
                            env={**os.environ, REDIS_URL_VARIABLE: server.url})
    assert (result.returncode, result.stdout) == (1, "")
    [line, last] = result.stderr.splitlines()
    assert LOG_LINE.match(line) and line.endswith(f" WARNING [agent node] korva_core.episodes.nodes: {waiting}")
    assert last == f"agent node stopped: cannot reach Redis at {server.url} (waited 1 s for it): {refused}"

    # A server that comes within the bound (30 s by default): the node serves it.
    node = subprocess.Popen([*KORVA_NODE, "sim"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env={**os.environ, REDIS_URL_VARIABLE: server.url})
    try:
        assert "waiting up to 30 s for it" in node.stderr.readline()
        server.start()
        assert node.stdout.readline() == "sim node ready\n"
        node.terminate()
        assert node.wait(30) == 0
    finally:
        node.kill()
        node.wait()


def test_a_node_given_a_password_on_its_command_line_warns_of_it():
    url = f"redis://:s3cret-pw@127.0.0.1:{_closed_port()}/0"
    result = subprocess.run([*KORVA_NODE, "sim", "--redis-url", url, "--redis-wait", "0"], capture_output=True,
                            text=True, timeout=60)
    assert result.returncode == 1 and "s3cret" not in result.stderr
    warning, stopped = result.stderr.splitlines()
    assert warning.endswith(f"WARNING [sim node] korva_core.episodes.nodes: the Redis URL given with --redis-url "
                            f"carries a password, which every local user can read on a command line: give it in "
                            f"${REDIS_URL_VARIABLE} instead")
    assert stopped.startswith("sim node stopped: cannot reach Redis at redis://:***@127.0.0.1:")
    # Without a password, or from the environment: nothing to warn of.
    for args, env in ((["--redis-url", url.replace(":s3cret-pw@", "")], {}), ([], {REDIS_URL_VARIABLE: url})):
        result = subprocess.run([*KORVA_NODE, "sim", *args, "--redis-wait", "0"], capture_output=True, text=True,
                                timeout=60, env={**os.environ, **env})
        assert result.returncode == 1 and len(result.stderr.splitlines()) == 1, result.stderr


BIN = os.path.dirname(sys.executable)
DEMO_OPTIONS = ("--episodes", "--max-steps", "--env", "--redis-wait", "--output")


@pytest.mark.parametrize("command, prog, defaults", [
    ([sys.executable, "-m", "korva_core.episodes.demo"], "python -m korva_core.episodes.demo", DEMO_OPTIONS),
    ([os.path.join(BIN, "korva-demo")], "korva-demo", DEMO_OPTIONS),
    ([os.path.join(BIN, "korva-node")], "korva-node", ("--env", "--redis-wait")),
    ([sys.executable, "-m", "korva_core.episodes.nodes"], "python -m korva_core.episodes.nodes", ("--env",)),
    ([os.path.join(BIN, "korva-teacher-server")], "korva-teacher-server", ("--host", "--port")),
    ([sys.executable, "-m", "korva_core.networking.remote_agent.isolation_server"],
     "python -m korva_core.networking.remote_agent.isolation_server", ("--host", "--port")),
])
def test_the_commands_are_installed_and_their_help_names_them_and_tells_every_default(command, prog, defaults):
    result = subprocess.run([*command, "--help"], capture_output=True, text=True, timeout=60,
                            env={**os.environ, REDIS_URL_VARIABLE: "redis://:s3cret@127.0.0.1:1/0"})
    assert result.returncode == 0, result.stderr
    assert re.match(rf"usage: {prog}\s", result.stdout)
    text = re.sub(r"\n {8,}", " ", result.stdout)  # an option's help on one line
    options = re.findall(r"^  (-[-\w, ]+?)(?: [A-Z_]+)?  +(.+)$", text, re.M)
    assert options and all(text for _, text in options)  # every option says what it does
    for option in defaults:
        assert re.search(rf"^  {option} \S+ +.*\(default: [^)]+", text, re.M), option
    # Plain text: no markup of the code's documentation.
    assert "``" not in result.stdout and "s3cret" not in result.stdout


# ------------------------------------------------------------------------------- runs on one server --

LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} (DEBUG|INFO|WARNING|ERROR|CRITICAL) "
                      r"(\[[\w ]+\] )?[\w.]+: ")


def recorded_by(out):
    """The (episode id, rows) lines the demo printed from the historian's file, and the file's path."""
    path = re.search(r"^recorded by the historian \((.+)\):$", out, re.M).group(1)
    return re.findall(r"^(episode-\S+)\s+(\d+)\s+\d+$", out.split("recorded by the historian")[1], re.M), path


def test_two_demos_on_one_redis_each_record_only_their_own_episodes_and_leave_no_streams(redis_server, tmp_path):
    url = redis_server["url"]
    common = ["--redis-url", url, "--episodes", "3", "--max-steps", "40"]
    # One in this process, verbose; one a process per relay, quiet; both write into the same folder.
    first = Demo(*common, "-v", cwd=tmp_path)
    second = Demo(*common, "--processes", "--quiet", cwd=tmp_path)
    (code1, out1, err1), (code2, out2, err2) = first.finish(), second.finish()
    assert (code1, code2) == (0, 0), err1 + err2
    run1, run2 = (re.search(r"^run (demo-[0-9a-f]{8}):", out1, re.M).group(1),
                  f"demo-{Path(recorded_by(out2)[1]).stem.rsplit('-', 1)[1]}")
    assert run1 != run2
    for out, run in ((out1, run1), (out2, run2)):
        rows, path = recorded_by(out)
        assert Path(path).name == f"v2_recordkeeper_{run}.parquet"
        con = duckdb.connect()
        try:
            in_file = con.execute("SELECT episode_id, count(*), min(sim_id), max(sim_id) FROM read_parquet(?) "
                                  "GROUP BY episode_id ORDER BY min(timestamp)", [str(tmp_path / path)]).fetchall()
        finally:
            con.close()
        # Its three episodes, each with one row per step and the reset's, all of its own simulation.
        table = [int(steps) for steps in re.findall(r"^\s+\d+\s+(\d+)\s+-?[\d.]+\s", out, re.M)]
        assert [(e, int(n)) for e, n in rows] == [(e, n) for e, n, _, _ in in_file]
        assert [n for _, n, _, _ in in_file] == [steps + 1 for steps in table] and len(table) == 3
        assert {(low, high) for *_, low, high in in_file} == {(f"sim-{run}", f"sim-{run}")}
    assert not set(e for e, _ in recorded_by(out1)[0]) & set(e for e, _ in recorded_by(out2)[0])
    # Each deleted its streams.
    client = redis.Redis.from_url(url)
    try:
        assert client.keys(f"korva.{run1}.*") == [] and client.keys(f"korva.{run2}.*") == []
    finally:
        client.close()
    # Log lines say their level and logger; the verbose run shows the nodes' state changes, the quiet one nothing.
    assert err1 and all(LOG_LINE.match(line) for line in err1.splitlines()), err1
    assert " INFO " in err1 and err2 == ""
    assert "set-up:" in out1 and "set-up:" not in out2 and "steps per second" in out2


# A folder named with characters a path pattern would expand, and the folder that pattern would reach instead.
@pytest.mark.parametrize("output, elsewhere", [
    ("~/kt", "home/kt"),  # what bash leaves of --output=~/kt; HOME is the test's "home"
    ("res[1]", "res1"),
    ("out*", "out-earlier"),
], ids=["tilde", "brackets", "star"])
def test_the_demo_reads_back_the_very_file_its_historian_wrote(redis_url, tmp_path, output, elsewhere):
    run_id = f"exact-{os.getpid()}"
    # An earlier run's file of the same run id where the pattern leads.
    decoy = tmp_path / elsewhere / f"v2_recordkeeper_{run_id}.parquet"
    decoy.parent.mkdir(parents=True)
    con = duckdb.connect()
    try:
        con.execute(f"COPY (SELECT 'episode-earlier' AS episode_id, 0 AS step_number, 0.0 AS timestamp) "
                    f"TO '{decoy}' (FORMAT parquet)")
    finally:
        con.close()
    before = decoy.read_bytes()
    demo = Demo(f"--output={output}", "--redis-url", redis_url, "--run-id", run_id, "--episodes", "2",
                "--max-steps", "20", cwd=tmp_path, env={"HOME": str(tmp_path / "home")})
    code, out, err = demo.finish()
    assert code == 0, err
    rows, path = recorded_by(out)
    assert path == f"{output}/v2_recordkeeper_{run_id}.parquet"
    assert (tmp_path / path).is_file() and decoy.read_bytes() == before
    # Its own episodes, as its table shows them.
    table = [int(steps) for steps in re.findall(r"^\s+\d+\s+(\d+)\s+-?[\d.]+\s", out, re.M)]
    assert [int(n) for _, n in rows] == [steps + 1 for steps in table] and len(table) == 2
    assert "episode-earlier" not in out


def _children(pid):
    """Process ids of a process's children."""
    with open(f"/proc/{pid}/task/{pid}/children") as f:
        return [int(child) for child in f.read().split()]


def test_the_demos_own_redis_ending_stops_it_at_once_saying_where_the_recorded_rows_are(tmp_path):
    run_id = f"server-ended-{os.getpid()}"
    # --redis-wait: the wait for a server that went away, which its own server ending needs not.
    demo = Demo("--episodes", "1000", "--max-steps", "50", "--run-id", run_id, "--output", "out", "--redis-wait",
                "10", cwd=tmp_path)
    demo.wait_for("episode 2:")
    [server] = [pid for pid in _children(demo.proc.pid) if open(f"/proc/{pid}/comm").read() == "redis-server\n"]
    os.kill(server, signal.SIGKILL)
    code, out, err = demo.finish()
    assert code == 1 and "Traceback" not in out + err and "wrote no step file" not in out + err
    last = err.strip().splitlines()[-1]
    said = re.fullmatch(r"demo stopped: the demo's own Redis server ended \(killed by SIGKILL\): the (\d+) step rows "
                        r"its historian wrote stay in (\d+) part files? in '(.+)', which the next run with --output "
                        r"out merges into their file 'v2_recordkeeper_(.+)\.parquet'; the records it had not read "
                        r"were lost with it", last)
    assert said, last
    rows, parts, folder = int(said.group(1)), int(said.group(2)), tmp_path / said.group(3)
    assert folder.parent == tmp_path / "out" and said.group(4) == run_id
    assert len(list(folder.glob("part-*.parquet"))) == parts and rows > 0
    # Which is true: the next run with that output folder merges them into their file, every step once.
    again = subprocess.run([*DEMO, "--episodes", "1", "--max-steps", "5", "--quiet", "--output", "out"],
                           capture_output=True, text=True, cwd=tmp_path, timeout=120)
    assert again.returncode == 0, again.stderr
    assert not folder.exists()
    con = duckdb.connect()
    try:
        merged = con.execute("SELECT count(*), count(DISTINCT (episode_id, step_number)) FROM read_parquet(?)",
                             [str(tmp_path / "out" / f"v2_recordkeeper_{run_id}.parquet")]).fetchone()
    finally:
        con.close()
    assert merged == (rows, rows)


# ---------------------------------------------------------------------------------- a closed output --

@pytest.mark.parametrize("server, quiet, processes", [
    ("own", False, False),  # its first line, before the run: "redis: a server of the demo's own ..."
    ("given", False, False),  # its first line, in the run: "run RUN: ..."
    ("own", True, False),  # its first line, the table, once every episode ran
    ("own", True, True),
], ids=["before-the-run", "in-the-run", "at-the-table", "at-the-table-processes"])
def test_a_closed_output_ends_the_demo_quietly_and_cleanly(redis_url, tmp_path, server, quiet, processes):
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    run_id = f"closed-{os.getpid()}"
    read, write = os.pipe()
    os.close(read)  # nobody reads: every write finds the pipe closed, as after `korva-demo | head -2`
    try:
        result = subprocess.run(
            [*DEMO, "--episodes", "3", "--max-steps", "30", "--run-id", run_id, *["--quiet"] * quiet,
             *["--processes"] * processes, *["--redis-url", redis_url] * (server == "given")],
            stdout=write, stderr=subprocess.PIPE, text=True, cwd=tmp_path, timeout=120,
            env={**os.environ, "TMPDIR": str(temporary)})
    finally:
        os.close(write)
    # As a command ended by its closed output: SIGPIPE's status, not a word on standard error.
    assert (result.returncode, result.stderr) == (141, "")
    # Nothing left behind: temporary folders, node processes, the historian's parts.
    assert list(temporary.iterdir()) == [] and _node_processes(run_id) == []
    output = tmp_path / "historian_output"
    files = [p.name for p in output.iterdir()]
    if not quiet:
        assert files == []  # it stopped before its first episode
        return
    # Its historian's file holds every step of its three episodes.
    assert files == [f"v2_recordkeeper_{run_id}.parquet"]
    con = duckdb.connect()
    try:
        steps = con.execute("SELECT list(step_number ORDER BY step_number) FROM read_parquet(?) GROUP BY episode_id",
                            [str(output / files[0])]).fetchall()
    finally:
        con.close()
    assert len(steps) == 3 and all(numbers == list(range(len(numbers))) for numbers, in steps)


# ------------------------------------------------------------------------------------------- Ctrl-C --

# Takes the terminal on standard input as its controlling terminal (it leads a session of its own), then becomes
# the demo: Ctrl-C typed there reaches it. Started through Popen, without forking this threaded process in Python.
TAKE_TERMINAL = ("import fcntl, os, sys, termios; fcntl.ioctl(0, termios.TIOCSCTTY, 0); "
                 "os.execv(sys.executable, [sys.executable, *sys.argv[1:]])")


class TerminalDemo:
    """The demo in a pseudo-terminal of its own, as a user starts it in a shell: Ctrl-C there reaches it."""

    def __init__(self, *args, cwd, tmpdir):
        self.fd, terminal = pty.openpty()
        try:
            self.proc = subprocess.Popen([sys.executable, "-c", TAKE_TERMINAL, *DEMO[1:], *args], stdin=terminal,
                                         stdout=terminal, stderr=terminal, cwd=cwd, start_new_session=True,
                                         env={**os.environ, "TMPDIR": str(tmpdir), "PYTHONUNBUFFERED": "1"})
        finally:
            os.close(terminal)
        self.out = ""

    def _read(self, patience):
        ready, _, _ = select.select([self.fd], [], [], patience)
        if not ready:
            raise TimeoutError(f"the demo said nothing for {patience} s:\n{self.out}")
        try:
            data = os.read(self.fd, 65536)
        except OSError:  # the demo ended and closed the terminal
            data = b""
        self.out += data.decode(errors="replace").replace("\r\n", "\n")
        return bool(data)

    def wait_for(self, text, patience=60):
        """Waits until the output holds `text` (a hang guard, not a timing)."""
        while text not in self.out:
            if not self._read(patience):
                raise AssertionError(f"the demo ended before {text!r}:\n{self.out}")

    def ctrl_c(self):
        os.write(self.fd, b"\x03")

    def finish(self, patience=60):
        while self._read(patience):
            pass
        code = self.proc.wait(patience)
        os.close(self.fd)
        return code, self.out


def _port_closed(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return False
    except OSError:
        return True


def _node_processes(run_id):
    """Processes of this run's relays still alive (their environment names the run)."""
    alive = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if f"KORVA_RUN_ID={run_id}".encode() in f.read().split(b"\0"):
                    alive.append(pid)
        except OSError:
            pass
    return alive


@pytest.mark.parametrize("processes", [False, True], ids=["tasks", "processes"])
@pytest.mark.parametrize("moment", ["set-up:", "episode 2:"], ids=["during-set-up", "mid-run"])
def test_one_ctrl_c_stops_the_run_cleanly(processes, moment, tmp_path):
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    demo = TerminalDemo("--episodes", "1000", "--max-steps", "100", "--run-id", f"ctrl-c-{os.getpid()}",
                        *["--processes"] * processes, cwd=tmp_path, tmpdir=temporary)
    demo.wait_for(moment)
    port = int(re.search(r"at redis://127\.0\.0\.1:(\d+)/0", demo.out).group(1))
    demo.ctrl_c()
    code, out = demo.finish()
    assert code == 130, out
    for noise in ("Traceback", "Task exception", "leaked", "Error", "WARNING"):
        assert noise not in out
    # What was done, then "stopped".
    assert out.rstrip().endswith("\nstopped")
    finished = re.findall(r"^\s+(\d+)\s+(\d+)\s+[\d.]+\s+(terminated|truncated|step limit)\s", out, re.M)
    if moment == "episode 2:":
        assert len(finished) >= 1 and "recorded by the historian" in out
        # The historian merged its parts into its file, which holds every finished episode.
        rows, _ = recorded_by(out)
        assert [int(n) for _, n in rows[:len(finished)]] == [int(steps) + 1 for _, steps, _ in finished]
    files = [p.name for p in (tmp_path / "historian_output").iterdir()]
    assert files in ([], [f"v2_recordkeeper_ctrl-c-{os.getpid()}.parquet"])  # no parts left
    # Its temporary folders, its Redis server and its node processes are gone.
    assert list(temporary.iterdir()) == [] and _port_closed(port)
    assert _node_processes(f"ctrl-c-{os.getpid()}") == []


@pytest.mark.parametrize("processes", [False, True], ids=["tasks", "processes"])
@pytest.mark.parametrize("moment", ["set-up:", "episode 2:"], ids=["during-set-up", "mid-run"])
def test_sigterm_stops_the_run_as_the_first_ctrl_c_does(processes, moment, tmp_path):
    # What timeout, service managers and job schedulers send.
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    run_id = f"sigterm-{os.getpid()}"
    demo = Demo("--episodes", "1000", "--max-steps", "100", "--run-id", run_id, *["--processes"] * processes,
                cwd=tmp_path, env={"TMPDIR": str(temporary)})
    port = int(re.search(r"at redis://127\.0\.0\.1:(\d+)/0", demo.wait_for("redis:")).group(1))
    demo.wait_for(moment)
    demo.proc.send_signal(signal.SIGTERM)
    code, out, err = demo.finish()
    assert code == 143, out + err
    for noise in ("Traceback", "Task exception", "leaked", "Error", "WARNING"):
        assert noise not in out + err
    assert "stopping on SIGTERM" in out and out.rstrip().endswith("\nstopped")
    finished = re.findall(r"^\s+(\d+)\s+(\d+)\s+[\d.]+\s+(terminated|truncated|step limit)\s", out, re.M)
    if moment == "episode 2:":
        assert len(finished) >= 1 and "recorded by the historian" in out
        # The historian merged its parts into its file, which holds every finished episode.
        rows, _ = recorded_by(out)
        assert [int(n) for _, n in rows[:len(finished)]] == [int(steps) + 1 for _, steps, _ in finished]
    files = [p.name for p in (tmp_path / "historian_output").iterdir()]
    assert files in ([], [f"v2_recordkeeper_{run_id}.parquet"])  # no parts left
    # Its temporary folders, its Redis server and its node processes are gone.
    assert list(temporary.iterdir()) == [] and _port_closed(port)
    assert _node_processes(run_id) == []


def _node_process(run_id, role):
    """The process id of this run's node process of a role."""
    [pid] = [int(pid) for pid in _node_processes(run_id)
             if f" {role} ".encode() in open(f"/proc/{pid}/cmdline", "rb").read().replace(b"\0", b" ")]
    return pid


@pytest.mark.parametrize("role", ["sim", "perceptor", "agent"])
def test_ctrl_c_stops_the_run_with_a_node_process_frozen(role, tmp_path):
    run_id = f"frozen-{os.getpid()}"
    demo = Demo("--episodes", "1000", "--max-steps", "50", "--processes", "--run-id", run_id, "-v", cwd=tmp_path)
    demo.wait_for("episode 2:")
    node = _node_process(run_id, role)
    os.kill(node, signal.SIGSTOP)  # the episode under way waits for it
    demo.proc.send_signal(signal.SIGINT)
    code, out, err = demo.finish()
    assert code == 130 and out.rstrip().endswith("\nstopped"), out + err
    assert "Traceback" not in out + err and " WARNING " not in err and " ERROR " not in err
    # The table of the finished episodes, all recorded.
    finished = re.findall(r"^\s+(\d+)\s+(\d+)\s+[\d.]+\s+(terminated|truncated|step limit)\s", out, re.M)
    rows, _ = recorded_by(out)
    assert len(finished) >= 2 and [int(n) for _, n in rows[:len(finished)]] == [int(s) + 1 for _, s, _ in finished]
    # The frozen node went on to its own stop, as the others did, and none is left.
    for each in ("sim", "perceptor", "agent"):
        assert f"INFO [{each} node] korva_core.episodes.nodes: {each} node stopped" in err
    assert _node_processes(run_id) == []


@pytest.mark.parametrize("processes", [False, True], ids=["tasks", "processes"])
def test_a_second_ctrl_c_quits_at_once(processes, tmp_path):
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    run_id = f"quit-{os.getpid()}"
    demo = TerminalDemo("--episodes", "1000", "--max-steps", "100", "--run-id", run_id,
                        *["--processes"] * processes, cwd=tmp_path, tmpdir=temporary)
    demo.wait_for("episode 1:")
    port = int(re.search(r"at redis://127\.0\.0\.1:(\d+)/0", demo.out).group(1))
    # Its historian has written a part file (every 2 s); meanwhile its terminal is read, which it writes to.
    deadline = time.monotonic() + 60
    while not list((tmp_path / "historian_output").glob("*.parts/part-*")):
        assert time.monotonic() < deadline, "no part file written"
        if select.select([demo.fd], [], [], 0.05)[0]:
            demo._read(1)
    demo.ctrl_c()
    demo.wait_for("stopping")
    demo.ctrl_c()
    code, out = demo.finish()
    assert code == 130 and out.rstrip().endswith("stopped at once"), out
    assert "Traceback" not in out and "leaked" not in out
    # The temporary folders and the processes it started go with it (the Redis server once it has ended).
    assert list(temporary.iterdir()) == [] and _node_processes(run_id) == []
    for _ in range(200):  # a hang guard: the server was killed, not waited for
        if _port_closed(port):
            break
        time.sleep(0.05)
    assert _port_closed(port)
    # Its historian's parts stay (unless it merged them before the second Ctrl-C), and it says what becomes of them,
    # and how many step records, in no part yet, went with its server.
    output = tmp_path / "historian_output"
    folders = [p for p in output.iterdir() if p.name.endswith(".parts")]
    files = [f.name for folder in folders for f in folder.glob("part-*")]
    said = re.search(r"^(\d+) step records? its historian had not written (?:was|were) lost with the demo's own "
                     r"Redis server\n", out, re.M)
    lost = int(said.group(1)) if said else 0
    records = said.group(0) if said else ""
    if folders:
        assert (f"\nthe historian's parts folders stay in 'historian_output' with {len(files)} part "
                f"file{'s' * (len(files) != 1)}: the next run with --output historian_output merges them into their "
                f"file and removes the folders\n{records}stopped at once") in out
    else:
        assert "parts folders" not in out and f"\n{records}stopped at once" in out
    # Which is true.
    again = subprocess.run([*DEMO, "--episodes", "1", "--max-steps", "5", "--quiet"], capture_output=True, text=True,
                           cwd=tmp_path, timeout=120, env={**os.environ, "TMPDIR": str(temporary)})
    assert again.returncode == 0, again.stderr
    left = [p.name for p in output.iterdir()]
    assert not [name for name in left if name.endswith(".parts")]
    assert not files or f"v2_recordkeeper_{run_id}.parquet" in left
    # What its file holds and what was said lost are every record its episode loop wrote.
    recorded = 0
    if f"v2_recordkeeper_{run_id}.parquet" in left:
        con = duckdb.connect()
        try:
            recorded, = con.execute("SELECT count(*) FROM read_parquet(?)",
                                    [str(output / f"v2_recordkeeper_{run_id}.parquet")]).fetchone()
        finally:
            con.close()
    least = _records_written(out)  # its progress may go on a step after "stopping", before the cancellation lands
    assert least <= recorded + lost <= least + 1, (recorded, lost, least)


def test_a_second_ctrl_c_on_a_given_server_says_which_run_records_what_it_left_pending(redis_url, tmp_path):
    run_id = f"quit-given-{os.getpid()}"
    demo = Demo("--redis-url", redis_url, "--episodes", "1000", "--max-steps", "100", "--run-id", run_id,
                cwd=tmp_path)
    demo.wait_for("episode 1:")
    _wait_for(lambda: list((tmp_path / "historian_output").glob("*.parts/part-*")), "a part file")
    demo.proc.send_signal(signal.SIGINT)
    demo.wait_for("stopping")
    demo.proc.send_signal(signal.SIGINT)
    code, out, err = demo.finish()
    assert code == 130 and out.rstrip().endswith("stopped at once"), out + err
    said = re.search(rf"\n(\d+) step records? its historian had not recorded stays? pending on Redis at "
                     rf"{re.escape(redis_url)}: only a run with --run-id {run_id} \(and --output historian_output\) "
                     rf"records (?:it|them)\nstopped at once", out)
    assert said, out
    names = run_names("CartPole-v1", run_id)
    client = redis.Redis.from_url(redis_url)
    try:
        [group] = client.xinfo_groups(names.episodes)
        assert int(said.group(1)) == group["pending"] + group["lag"] > 0
        written = {(record["episode_id"], record["step_number"]) for record in
                   (json.loads(fields[b"data"]) for _, fields in client.xrange(names.episodes))}
        client.delete(names.lease)  # the mark of a demo that quit lapses 10 s after; no need to wait for that here
    finally:
        client.close()
    # Which is true: such a run records them, each once, beside its own.
    again = subprocess.run([*DEMO, "--redis-url", redis_url, "--run-id", run_id, "--episodes", "1", "--max-steps",
                            "5", "--quiet"], capture_output=True, text=True, cwd=tmp_path, timeout=120)
    assert again.returncode == 0, again.stderr
    files = sorted(str(p) for p in (tmp_path / "historian_output").glob(f"v2_recordkeeper_{run_id}*.parquet"))
    con = duckdb.connect()
    try:
        rows = con.execute("SELECT episode_id, step_number FROM read_parquet(?)", [files]).fetchall()
    finally:
        con.close()
    assert len(rows) == len(set(rows)) and written <= set(rows) and len(rows) == len(written) + 6


def _wait_for(check, what, patience=60):
    """Waits until check() holds (a hang guard, not a timing)."""
    deadline = time.monotonic() + patience
    while not check():
        assert time.monotonic() < deadline, f"no {what}"
        time.sleep(0.05)


def _records_written(out):
    """The step records the episode loop had written, as far as its progress on a terminal shows: one per step and
    the reset's of each finished episode, and those of the episode under way up to its last step shown (the loop
    may have written the next one)."""
    finished, under_way = [], None
    for piece in re.split(r"[\r\n]", out.replace("^C", "")):  # the terminal's echo of a Ctrl-C, between two prints
        if done := re.fullmatch(r"  episode (\d+): (\d+) steps, return .*", piece):
            finished.append(int(done.group(2)))
            under_way = None
        elif step := re.fullmatch(r"  episode (\d+): step (\d+)", piece):
            under_way = int(step.group(2))
    return sum(steps + 1 for steps in finished) + (0 if under_way is None else under_way + 1)


# ------------------------------------------------------------------------------------------- kill -9 --

def _gone(check, patience=30):
    """Waits until check() holds (a hang guard, not a timing)."""
    deadline = time.monotonic() + patience
    while not check():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def test_a_node_process_killed_stops_the_demo_with_one_line_naming_it(tmp_path):
    run_id = f"node-killed-{os.getpid()}"
    demo = Demo("--episodes", "1000", "--max-steps", "100", "--processes", "--run-id", run_id, cwd=tmp_path)
    demo.wait_for("episode 1:")
    agent = next(pid for pid in _node_processes(run_id)
                 if b" agent " in open(f"/proc/{pid}/cmdline", "rb").read().replace(b"\0", b" "))
    os.kill(int(agent), signal.SIGKILL)
    code, out, err = demo.finish()
    assert code == 1 and "Traceback" not in out + err
    assert err.strip().splitlines()[-1] == "demo stopped: the agent node process ended (exit status -9)"
    assert "recorded by the historian" in out and _node_processes(run_id) == []


def test_the_demo_killed_takes_its_node_processes_and_redis_server_with_it(tmp_path):
    run_id = f"demo-killed-{os.getpid()}"
    demo = Demo("--episodes", "1000", "--max-steps", "100", "--processes", "--run-id", run_id, cwd=tmp_path)
    port = int(re.search(r"at redis://127\.0\.0\.1:(\d+)/0", demo.wait_for("redis:")).group(1))
    demo.wait_for("episode 1:")
    demo.proc.kill()
    demo.proc.wait()
    assert _gone(lambda: _node_processes(run_id) == []) and _gone(lambda: _port_closed(port))
