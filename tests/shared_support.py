"""Helpers every suite shares: waiting until a condition holds, a node's loop run as a task with its streams at
hand, a module's log records, a node in a child process, a proxy in front of the Redis server that loses the
answer to a chosen XADD, and a server made to refuse writes. Test modules import them by name (tests/ is on the
import path, as each suite's folder is)."""

import asyncio
import json
import os
import socket
import subprocess
import threading
import time


async def wait_until(predicate, what="the condition", timeout=10.0, interval=0.01):
    """Polls predicate() (plain or a coroutine function) until its value is true and gives that value back; fails the
    test with an AssertionError after `timeout` seconds. A hang guard, not a timing."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if asyncio.iscoroutine(value):
            value = await value
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} never came within {timeout} s")
        await asyncio.sleep(interval)


def log_records(caplog, logger, level=None):
    """The records of `logger` that caplog holds as (levelname, message) pairs, formatted; only `level` when given."""
    return [(r.levelname, r.getMessage()) for r in caplog.records
            if r.name == logger and (level is None or r.levelname == level)]


class Running:
    """A node's start() as a task, running once the context is entered (after the node's init() when `init`), stopped
    and awaited on exit; with `redis`, helpers that feed its input stream and read its output stream."""

    def __init__(self, node, redis=None, *, init=False):
        self.node, self.redis, self.init = node, redis, init
        self.last_id = "0-0"
        self.task = None

    async def __aenter__(self):
        if self.init:
            await self.node.init()
        self.task = asyncio.create_task(self.node.start())
        # A stop before the loop has set its run flag would not end it.
        await wait_until(lambda: self.node._is_running or self.task.done(), "the node's loop")
        if self.task.done():
            self.task.result()
        return self

    async def __aexit__(self, *exc):
        await self.node.stop()
        await asyncio.wait_for(self.task, 30)

    async def send(self, payload, unique_id=None, correlation_id=None, stream=None):
        """Appends an entry as the stream core writes one (timestamp "0"); gives its id."""
        fields = {"data": json.dumps(payload), "timestamp": "0"}
        if correlation_id:
            fields["correlation_id"] = correlation_id
        if unique_id:
            fields["unique_id"] = unique_id
        return (await self.redis.xadd(stream or self.node.input_topic, fields)).decode()

    async def replies(self, count, stream=None, timeout=20.0):
        """The next `count` entries of the output stream as (payload, fields) pairs; a hang guard, not a timing."""
        out = []
        deadline = time.monotonic() + timeout
        while len(out) < count and time.monotonic() < deadline:
            batch = await self.redis.xread({stream or self.node.output_topic: self.last_id}, count=count - len(out),
                                           block=50)
            for _stream, entries in batch:
                for entry_id, fields in entries:
                    self.last_id = entry_id
                    decoded = {k.decode(): v.decode() for k, v in fields.items()}
                    out.append((json.loads(decoded["data"]), decoded))
        assert len(out) == count, f"expected {count} replies, got {out}"
        return out

    async def no_more_replies(self):
        batch = await self.redis.xread({self.node.output_topic: self.last_id}, block=100)
        assert batch == []

    async def handled(self, entry_id):
        """Waits until the node's group has delivered the input entry `entry_id` and nothing is pending."""
        group = self.node.consumer_group

        async def done():
            groups = {g["name"].decode(): g for g in await self.redis.xinfo_groups(self.node.input_topic)}
            return (group in groups and _id_ge(groups[group]["last-delivered-id"].decode(), entry_id)
                    and groups[group]["pending"] == 0)

        await wait_until(done, f"entry {entry_id} handled")

    async def delivered(self, redis, stream, count):
        """Waits until the node's group has delivered `count` entries of `stream` and none is being handled."""
        group = self.node.consumer_group

        async def done():
            info = {_text(g["name"]): g for g in await redis.xinfo_groups(stream)}
            g = info.get(group)
            return g is not None and g["entries-read"] is not None and g["entries-read"] >= count

        await wait_until(done, f"{count} entries of {stream} delivered")
        # The entry in hand finishes before the next read.
        await asyncio.sleep(0.05)


def _id_ge(a, b):
    return tuple(map(int, a.split("-"))) >= tuple(map(int, b.split("-")))


def _text(value):
    return value.decode() if isinstance(value, bytes) else value


# A request value of 16 MB. A node's log lines, what it prints and its replies quote a piece of such a value and
# its size, never the whole of it.
HUGE = "x" * (16 << 20)
HUGE_SIZE = f"str of {len(HUGE)} characters"
QUOTED_BOUND = 4_000


def assert_quoted_in_bounds(caplog, capsys, replies=()):
    """Every log line that caplog holds (formatted, a traceback included), what went to standard output and error
    and each published reply payload are a few KB at most."""
    lines = [caplog.handler.format(record) for record in caplog.records]
    longest = max(lines, key=len, default="")
    assert len(longest) < QUOTED_BOUND, f"a log line of {len(longest)} characters: {longest[:300]}"
    printed = capsys.readouterr()
    assert len(printed.out) + len(printed.err) < 10 * QUOTED_BOUND, f"printed: {printed.err[:300]}"
    for reply in replies:
        assert len(json.dumps(reply)) < QUOTED_BOUND, f"a reply of {len(json.dumps(reply))} characters"


class ChildProcess:
    """A node in a process of its own that prints "ready" once it serves and stops when its standard input closes
    (the tests' *_child.py scripts)."""

    def __init__(self, args, env=None):
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)

    async def ready(self):
        line = await asyncio.to_thread(self.proc.stdout.readline)
        assert line.strip() == b"ready", f"the node did not start: {line!r}"

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class AnswerLosingProxy:
    """A TCP proxy in front of a redis-server, in a thread of its own, that forwards every command and its answer,
    but for the XADDs it is told to lose: such a command is forwarded, the server applies it, and the client's
    connection is dropped once the server answered, without that answer. What the client sees is a connection lost
    in the middle of its XADD, which it cannot tell from one that never reached the server.

        proxy = AnswerLosingProxy(port).start()
        proxy.lose_answer(stream, nth=3, then=callback)  # the answer to the 3rd XADD on `stream` from now on
        ... proxy.url ...
        proxy.close()

    `then` (optional) runs in the proxy's thread after the server answered and before the client's connection is
    dropped. `lost` counts the answers lost. A client sends one command at a time on a connection (no pipelining),
    so the server's next bytes after a forwarded command are its answer."""

    def __init__(self, port):
        self.port = port
        self.lost = 0
        self._rules = []  # [stream, XADDs still to let through, then]
        self._lock = threading.Lock()
        self._loop = None
        self._server = None
        self._thread = None
        self.url = None

    def start(self):
        ready = threading.Event()

        def run():
            self._loop = asyncio.new_event_loop()
            self._server = self._loop.run_until_complete(
                asyncio.start_server(self._serve, "127.0.0.1", 0, family=socket.AF_INET))
            self.url = f"redis://127.0.0.1:{self._server.sockets[0].getsockname()[1]}/0"
            ready.set()
            self._loop.run_forever()

        self._thread = threading.Thread(target=run, name="answer-losing-proxy", daemon=True)
        self._thread.start()
        ready.wait(10)
        return self

    def lose_answer(self, stream, nth=1, then=None):
        with self._lock:
            self._rules.append([stream.encode() if isinstance(stream, str) else stream, nth, then])

    def close(self):
        if self._loop is None:
            return

        async def shut():
            self._server.close()
            for task in asyncio.all_tasks():
                if task is not asyncio.current_task():
                    task.cancel()

        asyncio.run_coroutine_threadsafe(shut(), self._loop).result(10)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(10)
        self._loop.close()
        self._loop = None

    def _to_lose(self, command):
        """The rule whose XADD this is when its answer is to be lost (its count used up), else None."""
        if len(command) < 2 or command[0].upper() != b"XADD":
            return None
        with self._lock:
            for rule in self._rules:
                if rule[0] == command[1]:
                    rule[1] -= 1
                    if rule[1] == 0:
                        self._rules.remove(rule)
                        return rule
        return None

    async def _serve(self, client_reader, client_writer):
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", self.port)
        except OSError:
            client_writer.close()
            return
        losing = []  # the rule of the command whose answer is to be lost

        async def to_server():
            pending = b""
            while data := await client_reader.read(65536):
                pending += data
                while (parsed := _resp_command(pending)) is not None:
                    size, command = parsed
                    rule = self._to_lose(command)
                    if rule is not None:
                        losing.append(rule)
                    server_writer.write(pending[:size])
                    pending = pending[size:]
                    if rule is not None:
                        await server_writer.drain()
                        return  # nothing more from this client: its connection is about to drop
                await server_writer.drain()

        async def to_client():
            while data := await server_reader.read(65536):
                if losing:
                    then = losing[0][2]
                    if then is not None:
                        then()
                    self.lost += 1
                    return
                client_writer.write(data)
                await client_writer.drain()

        tasks = [asyncio.ensure_future(to_server()), asyncio.ensure_future(to_client())]
        try:
            await asyncio.wait(tasks, return_when=asyncio.FIRST_COMPLETED)
            if losing:
                await tasks[1]  # until the server answered
        except (ConnectionError, asyncio.CancelledError):
            pass
        finally:
            for task in tasks:
                task.cancel()
            for writer in (client_writer, server_writer):
                writer.close()


def _resp_command(buffer):
    """(its size in bytes, its parts) of the first whole command in `buffer` (a RESP array of bulk strings, as
    clients send commands), or None while it is not all there."""
    end = buffer.find(b"\r\n")
    if end < 0:
        return None
    if not buffer.startswith(b"*"):  # an inline command
        return end + 2, buffer[:end].split()
    position, parts = end + 2, []
    for _ in range(int(buffer[1:end])):
        end = buffer.find(b"\r\n", position)
        if end < 0:
            return None
        start = end + 2
        size = int(buffer[position + 1:end])
        if len(buffer) < start + size + 2:
            return None
        parts.append(buffer[start:start + size])
        position = start + size + 2
    return position, parts


class WriteRefusal:
    """Makes a server of a test's own (own_redis, started with ``WriteRefusal.server_args(kind)``) refuse writes, and
    take them again, as a server does in the field:

    * "out of memory": its memory limit reached (``maxmemory``), then raised;
    * "failed save": a save that fails (its folder gone, as a full disk fails it) while ``stop-writes-on-bgsave-error``
      holds (MISCONF), then a save that works;
    * "replica": turned replica of a primary it cannot reach (READONLY; it keeps its data), then a primary again;
    * "no XADD": the node's user "relay" loses XADD (an ACL), then gets it back.

    `said` is a piece of the server's text for it; `admin` a client of the default user."""

    KINDS = ("out of memory", "failed save", "replica", "no XADD")
    SAID = {"out of memory": "command not allowed when used memory > 'maxmemory'",
            "failed save": "MISCONF Redis is configured to save RDB snapshots",
            "replica": "You can't write against a read only replica.",
            "no XADD": "no permissions to run the 'xadd' command"}

    @staticmethod
    def server_args(kind):
        # The save's folder is a protected setting (Redis 7).
        return ("--enable-protected-configs", "yes") if kind == "failed save" else ()

    def __init__(self, kind, server, admin):
        self.kind, self.server, self.admin = kind, server, admin
        self.said = self.SAID[kind]
        self._unreachable = None

    async def begin(self):
        admin = self.admin
        if self.kind == "out of memory":
            await admin.execute_command("CONFIG", "SET", "maxmemory", "1")
        elif self.kind == "failed save":
            gone = os.path.join(self.server.workdir, "gone")
            os.mkdir(gone)
            await admin.execute_command("CONFIG", "SET", "save", "3600 1")
            await admin.execute_command("CONFIG", "SET", "dir", gone)
            os.rmdir(gone)
            await admin.execute_command("BGSAVE")
            await self._saved("err")
        elif self.kind == "replica":
            # A port this test holds and nobody listens on: the server never reaches its primary, and keeps its data.
            self._unreachable = socket.socket()
            self._unreachable.bind(("127.0.0.1", 0))
            await admin.execute_command("REPLICAOF", "127.0.0.1", str(self._unreachable.getsockname()[1]))
        else:
            await admin.execute_command("ACL", "SETUSER", "relay", "-xadd")

    async def end(self):
        admin = self.admin
        if self.kind == "out of memory":
            await admin.execute_command("CONFIG", "SET", "maxmemory", "0")
        elif self.kind == "failed save":
            await admin.execute_command("CONFIG", "SET", "dir", self.server.workdir)
            await admin.execute_command("BGSAVE")
            await self._saved("ok")
            await admin.execute_command("CONFIG", "SET", "save", "")
        elif self.kind == "replica":
            await admin.execute_command("REPLICAOF", "NO", "ONE")
            self._unreachable.close()
        else:
            await admin.execute_command("ACL", "SETUSER", "relay", "+xadd")

    async def _saved(self, status):
        async def done():
            info = await self.admin.info("persistence")
            return not info["rdb_bgsave_in_progress"] and info["rdb_last_bgsave_status"] == status

        await wait_until(done, f"a save with status {status}")

    async def refused_commands(self):
        """How many commands the server has refused (of any client)."""
        stats = await self.admin.info("commandstats")
        return sum(int(stat.get("rejected_calls", 0)) for stat in stats.values())
