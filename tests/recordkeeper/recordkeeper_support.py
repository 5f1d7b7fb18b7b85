"""Helpers of the historian's tests: Redis entries and reading Parquet back with duckdb (an independent reader)."""

import asyncio
import ctypes
import glob
import http.server
import json
import os
import select
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import uuid
from collections import Counter

import duckdb
from redis.exceptions import ResponseError

from shared_support import wait_until


class JobService:
    """A job service on loopback that records each POST as (path, content type, JSON body), in the order they came,
    and answers it at once with `status` ("answers"), sends its answer a byte at a time ("drips"), or never answers
    ("hangs": it holds the request until the client gives up or the service closes). `most_open`: the most requests
    it held at once, each counted until the last byte of its answer (which the client waits for) is all that is left
    to send; `given_up`: the requests whose client closed the connection while it held them."""

    def __init__(self, status=200, answer=None, mode="answers"):
        self.posts, self.status, self.answer, self.mode = [], status, answer, mode
        self.open = self.most_open = self.given_up = 0
        self.lock = threading.Lock()
        self.closing = threading.Event()
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                with service.lock:
                    service.posts.append((self.path, self.headers["Content-Type"], json.loads(body)))
                    service.open += 1
                    service.most_open = max(service.most_open, service.open)
                if service.mode == "hangs":
                    service._hold(self.connection)
                    self.close_connection = True
                    return
                answer = service.answer
                if answer is None:
                    answer = b"rejected" if service.status >= 300 else b"ok"
                self.send_response(service.status)
                self.send_header("Content-Length", str(len(answer)))
                self.end_headers()
                if service.mode == "drips":
                    for i in range(len(answer) - 1):
                        self.wfile.write(answer[i:i + 1])
                        self.wfile.flush()
                        time.sleep(0.01)
                    answer = answer[-1:]
                with service.lock:
                    service.open -= 1
                self.wfile.write(answer)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def _hold(self, connection):
        while not self.closing.is_set():
            readable, _, _ = select.select([connection], [], [], 0.05)
            if readable and not connection.recv(1, socket.MSG_PEEK):
                with self.lock:
                    self.given_up += 1
                    self.open -= 1
                return
        with self.lock:
            self.open -= 1

    def bodies(self):
        with self.lock:
            return [p[2] for p in self.posts]

    def close(self):
        self.closing.set()
        self.server.shutdown()
        self.server.server_close()


def entry_fields(payload, **fields):
    """The fields of an entry as the stream core writes one: data, timestamp, then the ids."""
    entry = {b"data": json.dumps(payload).encode(), b"timestamp": repr(fields.pop("timestamp", time.time())).encode()}
    entry.update({k.encode(): v.encode() for k, v in fields.items()})
    return entry


async def add(redis, stream, payload, **fields):
    """Appends an entry the way the stream core writes one (see entry_fields)."""
    return await redis.xadd(stream, entry_fields(payload, **fields))


def _text(value):
    return value.decode() if isinstance(value, bytes) else value


def log_lines(caplog, level, start):
    """The historian's log lines of `level` (a logging level number) that begin with "[RecordKeeper] " + start."""
    prefix = "[RecordKeeper] " + start
    return [r.getMessage() for r in caplog.records
            if r.name == "korva_core.networking.remote_historian.v2.recordkeeper" and r.levelno == level
            and r.getMessage().startswith(prefix)]


class PendingRowsWatch:
    """Within `with`: the most rows the node's buffer held (looked at on every turn of the event loop), in `most`."""

    def __init__(self, node):
        self.node, self.most, self.task = node, 0, None

    async def _watch(self):
        while True:
            self.most = max(self.most, len(self.node._pending_rows))
            await asyncio.sleep(0)

    def __enter__(self):
        self.task = asyncio.create_task(self._watch())
        return self

    def __exit__(self, *exc):
        self.task.cancel()


def rows_recorded(node):
    """Rows a running historian holds: buffered, and written to the part files of its parts directory."""
    import os

    import pyarrow.parquet as pq

    written = 0
    if node._parts_dir and os.path.isdir(node._parts_dir):
        for name in os.listdir(node._parts_dir):
            if name.endswith(".parquet"):
                written += pq.ParquetFile(os.path.join(node._parts_dir, name)).metadata.num_rows
    return len(node._pending_rows) + written


def read_parquet(path):
    """(columns as (name, type) pairs, rows as tuples) of a Parquet file, read by duckdb."""
    con = duckdb.connect()
    try:
        columns = [(r[0], r[1]) for r in con.execute("DESCRIBE SELECT * FROM read_parquet(?)", [str(path)]).fetchall()]
        rows = con.execute("SELECT * FROM read_parquet(?)", [str(path)]).fetchall()
    finally:
        con.close()
    return columns, rows


def step_record(episode, step, obs, action, **extra):
    """An episode step record as the host's episode loop writes it."""
    record = {
        "sim_data": {"type": "step", "sim_id": "sim-0", "episode_id": episode, "episode_step": step,
                     "result": {"sim_sensors": obs, "sim_reward": 1.0, "sim_terminated": False, "truncated": False,
                                "info": {}}},
        "skill_data": {"type": "step", "episode_id": episode, "done": False,
                       "result": {"action": action, "teacher_reward": 0.5}},
    }
    record.update(extra)
    return record


def message(payload, timestamp=1.0, message_id="1-0"):
    from korva_core.networking.streamhub import EventMessage

    return EventMessage(message_id=message_id, timestamp=timestamp, data=payload)


async def feed(node, records, start_ts=1000.0):
    for i, record in enumerate(records):
        await node.process_message(message(record, start_ts + i, f"{i + 1}-0"))


# ------------------------------------------------- historians in processes --

CHILD = os.path.join(os.path.dirname(__file__), "historian_child.py")


class ChildHistorian:
    """historian_child.py in a process of its own, on the streams and group of `streams` (a tests' `streams`
    fixture), with a consumer name of its own unless given; its standard error goes to a log file in `log_dir`, so
    that what it logs never fills a pipe nobody reads."""

    def __init__(self, redis_url, out_dir, streams, *options, log_dir, consumer=None, env=None):
        self.consumer = consumer or f"child-{uuid.uuid4().hex[:8]}"
        self.args = [redis_url, str(out_dir), streams.name("episodes"), streams.name("results"),
                     streams.name("group"), *options, "--consumer", self.consumer]
        self.log_path = f"{log_dir}/{self.consumer}-{uuid.uuid4().hex[:6]}.log"
        self.env = env
        self.proc = None
        self.parts_dir = None

    async def start(self, timeout=60.0):
        """Starts it and waits for its "ready" line (a hang guard); gives itself back."""
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen([sys.executable, CHILD, *self.args], stdout=subprocess.PIPE, stderr=log,
                                         env=self.env)
        out = self.proc.stdout.fileno()
        os.set_blocking(out, False)
        line = b""
        deadline = time.monotonic() + timeout
        while not line.endswith(b"\n"):
            try:
                chunk = os.read(out, 4096)
            except BlockingIOError:
                chunk = None
            if chunk == b"" or time.monotonic() > deadline:
                self.kill()
                raise RuntimeError(f"the historian did not start: {line!r}\n{self.log()}")
            if chunk:
                line += chunk
            else:
                await asyncio.sleep(0.005)
        words = line.decode().split(maxsplit=1)
        assert words[0] == "ready", line
        self.parts_dir = words[1].strip()
        return self

    @property
    def cycle_parts_dir(self):
        return self.parts_dir.replace(".parquet.parts", "_cycle_summary.parquet.parts")

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def kill(self):
        """SIGKILL, and waits for it to be gone."""
        if self.alive():
            self.proc.send_signal(signal.SIGKILL)
        self._reap()

    def send(self, number):
        if self.alive():
            self.proc.send_signal(number)

    async def stop(self, timeout=60.0):
        """SIGTERM, a clean stop; gives its exit status (3: the stop raised, see log())."""
        self.send(signal.SIGTERM)
        await wait_until(lambda: self.proc.poll() is not None, f"the stop of historian {self.consumer}", timeout)
        self._reap()
        return self.proc.returncode

    def _reap(self):
        if self.proc is not None:
            self.proc.wait()
            self.proc.stdout.close()

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()


def kill_at_next_part(child, delay=0.0, timeout=30.0):
    """Kills the child (SIGKILL) the moment a part file is renamed into its parts directory, or `delay` seconds
    after: a thread that inotify wakes, far sooner than a poll of the directory. Gives an event set once it fired."""
    in_moved_to = 0x80
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.inotify_init1(os.O_CLOEXEC)
    if fd < 0:
        raise OSError(ctypes.get_errno(), "inotify_init1")
    if libc.inotify_add_watch(fd, os.fsencode(child.parts_dir), in_moved_to) < 0:
        os.close(fd)
        raise OSError(ctypes.get_errno(), f"inotify_add_watch {child.parts_dir}")
    fired = threading.Event()
    pid = child.proc.pid

    def watch():
        deadline = time.monotonic() + timeout
        try:
            while time.monotonic() < deadline and child.proc.returncode is None:
                if not select.select([fd], [], [], 0.1)[0]:
                    continue
                data, at = os.read(fd, 65536), 0
                while at < len(data):
                    _wd, _mask, _cookie, length = struct.unpack_from("iIII", data, at)
                    name = data[at + 16:at + 16 + length].rstrip(b"\0")
                    at += 16 + length
                    if name.startswith(b"part-") and name.endswith(b".parquet"):
                        if delay:
                            time.sleep(delay)
                        os.kill(pid, signal.SIGKILL)
                        fired.set()
                        return
        finally:
            os.close(fd)

    threading.Thread(target=watch, daemon=True).start()
    return fired


# ---------------------------------------------------- records and results --

class Feed:
    """Writes unique step records ((episode, step) pairs) and counted training results (each of its own
    mean_reward) and keeps what it wrote."""

    def __init__(self, redis, episodes, results):
        self.redis, self.episodes, self.results = redis, episodes, results
        self.steps = []
        self.rewards = []
        self.last_step_id = self.last_result_id = None
        self._next = {}

    def next_records(self, episode, count, change=None):
        """The next `count` records of `episode` as (episode, step, payload), each payload changed by
        change(payload) when given; not written yet (see note)."""
        first = self._next.get(episode, 0)
        self._next[episode] = first + count
        out = []
        for step in range(first + 1, first + count + 1):
            payload = step_record(episode, step, [float(step)], [1.0])
            if change is not None:
                change(payload)
            out.append((episode, step, payload))
        return out

    def note(self, episode, step, entry_id):
        """A record written, under the entry id it got."""
        self.steps.append((episode, step))
        self.last_step_id = _text(entry_id)

    async def records(self, episode, count, change=None):
        for ep, step, payload in self.next_records(episode, count, change):
            self.note(ep, step, await add(self.redis, self.episodes, payload))

    async def result(self):
        reward = 0.5 + len(self.rewards)
        entry_id = await add(self.redis, self.results, {"type": "ppo_training_result", "mean_reward": reward})
        self.rewards.append(reward)
        self.last_result_id = _text(entry_id)
        return reward

    async def flow(self, stop, episode, pause=0.005, result_every=25):
        """Records (and a result after every `result_every`) until the event `stop` is set."""
        written = 0
        while not stop.is_set():
            await self.records(episode, 1)
            written += 1
            if result_every and written % result_every == 0:
                await self.result()
            await asyncio.sleep(pause)


# ------------------------------------------------------ what was recorded --

def final_files(out_dir):
    """The final files of a folder: its Parquet files (the parts are in directories beside them)."""
    return sorted(glob.glob(os.path.join(str(out_dir), "*.parquet")))


def _column(path, *names):
    columns, rows = read_parquet(path)
    index = [[c[0] for c in columns].index(n) for n in names]
    return [tuple(r[i] for i in index) for r in rows]


def recorded_steps(*dirs):
    """Counter of (episode_id, step_number) over every final step file of the folders."""
    return Counter(row for d in dirs for path in final_files(d) if "_cycle_summary" not in path
                   for row in _column(path, "episode_id", "step_number"))


def summary_rewards(*dirs):
    """Counter of the average_reward of every cycle-summary row (the metadata rows aside) of the folders."""
    return Counter(reward for d in dirs for path in final_files(d) if "_cycle_summary" in path
                   for reward, metadata in _column(path, "average_reward", "is_metadata") if not metadata)


def parts_left(*dirs):
    return sorted(p for d in dirs for p in glob.glob(os.path.join(str(d), "*.parts")))


async def pending_count(redis, stream, group):
    """Entries pending in the group on the stream; none when the stream or the group is gone."""
    try:
        return (await redis.xpending(stream, group))["pending"]
    except ResponseError as error:
        if "NOGROUP" in str(error) or "no such key" in str(error):
            return 0
        raise


async def consumer_pending(redis, stream, group, consumer):
    """Entries pending for one consumer of the group on the stream; none when the stream, the group or the consumer
    is gone."""
    try:
        consumers = await redis.xinfo_consumers(stream, group)
    except ResponseError:
        return 0
    return sum(c["pending"] for c in consumers if _text(c["name"]) == consumer)


async def exactly_once_problems(redis, group, feed, *dirs):
    """What keeps the folders from holding every record and counted result the feed wrote exactly once, the group
    from having nothing pending, and the folders from having no parts directory left: a list of texts, empty when
    all holds."""
    steps = recorded_steps(*dirs)
    written = set(feed.steps)
    assert len(written) == len(feed.steps), "the feed wrote a record twice"
    problems = []
    twice = {k: n for k, n in steps.items() if n > 1 and k in written}
    missing = sorted(written - set(steps))
    unknown = sorted(set(steps) - written)
    if twice or missing or unknown:
        problems.append(f"{len(written)} records written: {sum(n - 1 for n in twice.values())} extra row(s) of "
                        f"{len(twice)} record(s) recorded more than once {sorted(twice.items())[:8]}, "
                        f"{len(missing)} missing {missing[:8]}, {len(unknown)} never written {unknown[:8]}")
        if twice:
            # Where the copies are: one historian's file twice, or two historians' files.
            first = sorted(twice)[:3]
            found = {k: [os.path.relpath(path, os.path.dirname(str(d))) for d in dirs for path in final_files(d)
                         if "_cycle_summary" not in path for row in _column(path, "episode_id", "step_number")
                         if row == k] for k in first}
            problems.append(f"the copies of {first} are in {found}")
    rewards = summary_rewards(*dirs)
    if sorted(rewards.elements()) != sorted(feed.rewards):
        extra = rewards - Counter(feed.rewards)
        lost = Counter(feed.rewards) - rewards
        problems.append(f"{len(feed.rewards)} training results written, {sum(rewards.values())} summary rows: "
                        f"{sum(extra.values())} extra {sorted(extra.elements())}, {sum(lost.values())} missing "
                        f"{sorted(lost.elements())}")
    if left := parts_left(*dirs):
        problems.append(f"parts directories left: {left}")
    for stream in (feed.episodes, feed.results):
        if n := await pending_count(redis, stream, group):
            problems.append(f"{n} entr(ies) left pending on {stream}")
    return problems


def id_key(entry_id):
    """An entry id as a pair of numbers, for comparing ids."""
    ms, _, seq = _text(entry_id).partition("-")
    return int(ms), int(seq or 0)


async def last_delivered(redis, stream, group):
    """The group's last delivered id on the stream as id_key() gives it; None while the stream or the group is
    gone."""
    try:
        groups = await redis.xinfo_groups(stream)
    except ResponseError:
        return None
    for g in groups:
        if _text(g["name"]) == group:
            return id_key(g["last-delivered-id"])
    return None


async def delivered(redis, group, feed):
    """Whether the group has delivered the last record and the last training result the feed wrote."""
    for stream, last in ((feed.episodes, feed.last_step_id), (feed.results, feed.last_result_id)):
        if last is not None:
            seen = await last_delivered(redis, stream, group)
            if seen is None or seen < id_key(last):
                return False
    return True


async def settled(redis, group, feed):
    """Whether the group has delivered everything the feed wrote and holds nothing pending on either stream."""
    return (await delivered(redis, group, feed) and not await pending_count(redis, feed.episodes, group)
            and not await pending_count(redis, feed.results, group))


# --------------------------------------------- historians that finish a test --

def step_parts(parts_dir):
    """The part files written (and renamed into place) in a parts directory."""
    if not parts_dir or not os.path.isdir(parts_dir):
        return []
    return sorted(n for n in os.listdir(parts_dir) if n.endswith(".parquet") and not n.startswith("."))


async def settle(predicate, timeout=10.0):
    """Waits until predicate() holds, at most `timeout` seconds, and says whether it did: a fault can keep it from
    ever holding, and the check that follows says what went wrong."""
    try:
        await wait_until(predicate, timeout=timeout, interval=0.05)
        return True
    except AssertionError:
        return False


async def historian(make_node, flush_rows=10_000, flush_interval=0.1, claim_min_idle=0.3, **kw):
    """An initialised in-process historian of the test's group; by default it takes over, at once, what others
    left."""
    node = make_node(**kw)
    node.flush_rows, node.flush_interval, node.claim_min_idle = flush_rows, flush_interval, claim_min_idle
    await node.init()
    return node


async def finish(make_node, redis, feed, folder, **kw):
    """A last historian in `folder` that runs until everything written is delivered, nothing is pending and no other
    parts directory is left there (or a hang guard passed), then stops cleanly."""
    from shared_support import Running

    node = await historian(make_node, output_path=str(folder), **kw)
    async with Running(node):
        own = {node._parts_dir, node._cycle_parts_dir}

        async def done():
            return (await settled(redis, node.consumer_group, feed)
                    and not [d for d in parts_left(folder) if d not in own])

        await settle(done)
        await asyncio.sleep(0.3)  # one more claim round: nothing more to take
    return node


def report(problems, children=(), note=""):
    """The failure text: the problems, what the children logged, and `note`."""
    text = "\n".join(problems)
    if note:
        text += f"\n({note})"
    for child in children:
        log = child.log().strip()
        if log:
            text += f"\n--- {child.consumer} (exit {child.proc.returncode}):\n{log[-1500:]}"
    return text
