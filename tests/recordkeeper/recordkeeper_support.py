"""Helpers of the historian's tests: Redis entries, waiting, a running node, and reading Parquet back with duckdb
(an independent reader)."""

import asyncio
import json
import time

import duckdb


async def add(redis, stream, payload, **fields):
    """Appends an entry the way the stream core writes one: data, timestamp, then the ids."""
    entry = {b"data": json.dumps(payload).encode(), b"timestamp": repr(fields.pop("timestamp", time.time())).encode()}
    entry.update({k.encode(): v.encode() for k, v in fields.items()})
    return await redis.xadd(stream, entry)


async def wait_for(predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if asyncio.iscoroutine(value):
            value = await value
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError("condition not reached")
        await asyncio.sleep(0.01)


def _text(value):
    return value.decode() if isinstance(value, bytes) else value


class Running:
    """A node's start() as a task, stopped and awaited on exit."""

    def __init__(self, node):
        self.node = node
        self.task = None

    async def __aenter__(self):
        self.task = asyncio.create_task(self.node.start())
        await wait_for(lambda: self.node._is_running or self.task.done())
        if self.task.done():
            self.task.result()
        return self

    async def delivered(self, redis, stream, count):
        """Waits until the group has delivered `count` entries of `stream` and none is being handled."""
        group = self.node.consumer_group

        async def done():
            info = {_text(g["name"]): g for g in await redis.xinfo_groups(stream)}
            g = info.get(group)
            return g is not None and g["entries-read"] is not None and g["entries-read"] >= count

        await wait_for(done)
        # The entry in hand finishes before the next read.
        await asyncio.sleep(0.05)

    async def __aexit__(self, *exc):
        await self.node.stop()
        await asyncio.wait_for(self.task, 20)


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
