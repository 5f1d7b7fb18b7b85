"""Helpers of the historian's tests: Redis entries and reading Parquet back with duckdb (an independent reader)."""

import json
import time

import duckdb


async def add(redis, stream, payload, **fields):
    """Appends an entry the way the stream core writes one: data, timestamp, then the ids."""
    entry = {b"data": json.dumps(payload).encode(), b"timestamp": repr(fields.pop("timestamp", time.time())).encode()}
    entry.update({k.encode(): v.encode() for k, v in fields.items()})
    return await redis.xadd(stream, entry)


def _text(value):
    return value.decode() if isinstance(value, bytes) else value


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
