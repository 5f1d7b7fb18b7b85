"""Helpers every suite shares: waiting until a condition holds, a node's loop run as a task with its streams at
hand, and a module's log records. Test modules import them by name (tests/ is on the import path, as each suite's
folder is)."""

import asyncio
import json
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
