"""The historian's throughput into Parquet beside a Python historian doing the same work with pyarrow, through Redis
beside the per-entry acknowledging loop it had and beside a producer of many simulations, and its resident memory
over a long run, in one run.

    python bench/bench_recordkeeper.py [--rows N] [--cycle K] [--redis-rows R] [--sims 16,64]
        [--producer-rates P,0] [--producer-seconds T] [--memory-rows M] [--orphan-rows O,O'] [--only SECTIONS]

Records carry 16-value observations and 4-value actions, as the host's episode loop writes them (a simulator step
message and an agent step reply); a training result closes a cycle every K records, which writes the cycle's rows
as one part file; the shutdown merges the parts into the final file.

The baseline is a Python historian that does what the historian does, written as plain Python: the same
derivation from an episode step record to a buffered row (the chains, names, vectors and conversions of the
record handler), the same row maps at the flush (the vectors fitted to the widths, the values as doubles),
Table.from_pylist and a ParquetWriter per part file, and a merge that reads the parts a row group at a time into a
ParquetWriter. Both sides use the same writer settings: Snappy, statistics, format 2.6 with version 1 data pages,
no page index, the Arrow schema stored, dictionary encoding on the text columns and the step number only, one row
group per part. duckdb checks that both final files hold the same columns and rows.

1. Own work, from decoded records (as the stream loop hands them over) to the final file: the whole path, and each
   part of it (record to buffered row; buffered rows to a part file; the merge) beside the baseline's.
2. Writing alone: the same buffered rows to a part file, the historian's flush beside pyarrow writing them from
   Python row dictionaries (Table.from_pylist and ParquetWriter; the row maps are made before the clock starts).
3. Through Redis: R records standing on a stream of a real Redis server, recorded (read, written as part files of
   K rows, acknowledged) by the running node, whose loop acknowledges the entries of each part file with one XACK
   once the part is synced; beside the loop the historian had, written with redis-py: XREADGROUP (COUNT 10) and
   one awaited XACK per entry, nothing else (its round trips alone); the fastest of three runs each, taking turns.
   And beside the Python historian behind that loop.
4. Beside a producer: a process of S simulations, each writing its episode step records one awaited XADD at a time
   at an even share of P records a second (or as fast as it goes), for T seconds, while the node records them: the
   producer's rate, the node's, and the node's lag (records on the stream it has not read yet) sampled every 0.1 s.
5. Resident memory of the node over M records through Redis with no training result (its rows go out by size),
   the stream trimmed behind it: after the first part, in the middle and at the end (after the merge).
6. Adoption: a historian in a process of its own records O records and is killed, every part committed (then
   another of O' records whose commits never get through); a new historian in the same folder adopts its parts
   directory: the seconds until it is merged, the rows in the final file, the entries left pending, and the
   resident memory before, at its peak and after.

`--only redis,adoption` runs those sections alone.
"""

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse
import asyncio
import json
import re
import shutil
import sys
import tempfile
import time

import duckdb
import pyarrow as pa
import pyarrow.parquet as pq
import redis.asyncio as aioredis
from smoke import SMOKE

from korva_core.networking.remote_historian.v2 import recordkeeper as rk
from korva_core.networking.streamhub import EventMessage
from korva_core.utils.process_util import free_loopback_port, start_redis_server, stop_process

OBS, ACT, EPISODE = 16, 4, 200
RESULT = {"type": "ppo_training_result", "mean_reward": 1.0, "training_result": {"status": "success"}}


def record(i):
    episode, step = divmod(i, EPISODE)
    last = step == EPISODE - 1
    return {
        "sim_data": {"type": "step", "sim_id": "sim-0", "episode_id": f"ep-{episode}", "episode_step": step + 1,
                     "result": {"sim_sensors": [((i * 7 + k) % 101) / 10.0 for k in range(OBS)], "sim_reward": 1.0,
                                "sim_terminated": last, "truncated": False, "info": {}}},
        "skill_data": {"type": "step", "episode_id": f"ep-{episode}", "done": last,
                       "result": {"action": [((i + k) % 7) / 3.0 for k in range(ACT)], "teacher_reward": 0.25}},
    }


def encoded(i):
    """Record i as the stream carries it."""
    return json.dumps(record(i)).encode()


def decoded(i):
    """Record i as the stream loop hands it to the handler."""
    return EventMessage(message_id=f"{i + 1}-0", timestamp=1000.0 + i, data=json.loads(encoded(i)))


# ------------------------------------------------------- the Python historian --

def _text(value):
    return None if value is None else str(value)


def _integer(value):
    if value is None:
        return None
    return int(value, 10) if isinstance(value, str) else int(value)


def _double(value):
    return None if value is None else float(value)


def _object(value, what):
    if not value:
        return {}
    if not isinstance(value, dict):
        raise TypeError(f"{what} is not a JSON object")
    return value


def _normalize_vector(value):
    if value is None:
        return []
    if isinstance(value, list):
        return value
    if isinstance(value, dict):
        return [value[k] for k in sorted(value)]
    if isinstance(value, tuple):
        return list(value)
    return [value]


def _normalize_field_name(value):
    if value is None:
        return ""
    return re.sub(r"[^A-Za-z0-9_]+", "_", value.strip()).strip("_").lower()


def _normalize_sensor_names(names):
    out, taken = [], set()
    for i, name in enumerate(names):
        candidate = _normalize_field_name(name) or f"s_{i}"
        if candidate in taken:
            candidate = f"{candidate}_{i}"
        taken.add(candidate)
        out.append(candidate)
    return out


def _coerce_float(value):
    if value is None:
        return None
    if isinstance(value, list) and len(value) == 1:
        return _coerce_float(value[0])
    if isinstance(value, bool):
        return 1.0 if value else 0.0
    if isinstance(value, (int, float)):
        return float(value)
    if isinstance(value, str):
        try:
            return float(value)
        except ValueError:
            return None
    return None


class PythonHistorian:
    """The historian's record handler, flush and merge as a Python historian would write them."""

    def __init__(self, run_id, parts_dir, final_path, props):
        self.run_id = run_id
        self._current_skill_name = None
        self.include_raw_json = False
        self._obs_dim = self._act_dim = self._obs_names = self._obs_fields = self._schema = None
        self._warned_obs_name_mismatch = False
        self._pending_rows = []
        self._parts_dir, self._output_file, self._props = parts_dir, final_path, props
        self._part_index = 0

    async def process_message(self, message):
        payload = message.data or {}
        if not isinstance(payload, dict):
            return
        if payload.get("type") == "ppo_training_result" or isinstance(payload.get("training_result"), dict):
            return
        sim_data = _object(payload.get("sim_data"), "sim_data")
        skill_data = _object(payload.get("skill_data") or payload.get("agent_data"), "skill_data")
        sim_result = _object(sim_data.get("result"), "result") or sim_data
        skill_result = _object(skill_data.get("result"), "result") or skill_data

        observation = sim_data.get("observation") or sim_result.get("sim_sensors")
        if observation is None:
            observation = sim_result.get("observation")
        action = skill_data["action"] if "action" in skill_data else skill_result.get("action")
        declared = skill_result.get("sensor_names") or sim_result.get("sensor_names")
        if isinstance(declared, list) and declared:
            names = [n if isinstance(n, str) else str(n) for n in declared if n is not None]
        elif isinstance(observation, dict) and observation:
            names = list(observation)
        else:
            names = []
        if isinstance(observation, dict):
            obs_vec = [observation.get(n) for n in names] if names else list(observation.values())
        else:
            obs_vec = _normalize_vector(observation)
        if not obs_vec:
            korva_obs = skill_result.get("korva_obs")
            if isinstance(korva_obs, dict) and korva_obs:
                names, obs_vec = list(korva_obs), list(korva_obs.values())
        if obs_vec and names and len(names) != len(obs_vec):
            self._warned_obs_name_mismatch = True
            names = []
        act_vec = _normalize_vector(action)
        if self._obs_dim is None and obs_vec:
            self._obs_dim = len(obs_vec)
        if self._act_dim is None and act_vec:
            self._act_dim = len(act_vec)
        if names:
            normalized = _normalize_sensor_names(names)
            if self._obs_names is None and len(normalized) == len(obs_vec):
                self._obs_names = normalized

        step = payload.get("step_number") or sim_data.get("step_number") or skill_data.get("step_number")
        if step is None:
            step = payload.get("episode_step") or sim_data.get("episode_step") or skill_data.get("episode_step")
        reward = skill_data["teacher_reward"] if "teacher_reward" in skill_data else skill_result.get("teacher_reward")
        teacher_terminated = bool(skill_result.get("teacher_terminated"))
        sim_terminated = bool(sim_result.get("sim_terminated") or sim_result.get("terminated"))
        truncated = bool(sim_result.get("sim_truncated") or sim_result.get("truncated")
                         or skill_result.get("truncated"))
        agent_done = bool(skill_data.get("done"))
        success = skill_data["teacher_success"] if "teacher_success" in skill_data \
            else skill_result.get("teacher_success")
        if teacher_terminated:
            reason = "agent_terminated"
        elif success:
            reason = "succeeded"
        elif sim_terminated:
            reason = "sim_terminated"
        elif truncated:
            reason = "sim_truncated"
        elif agent_done:
            reason = "agent_done"
        else:
            reason = None
        scenario = payload.get("scenario") or sim_result.get("scenario") or skill_result.get("scenario")
        if not scenario:
            scenario = _object(sim_result.get("info"), "info").get("scenario")
        self._pending_rows.append({
            "run_id": _text(payload.get("run_id") or sim_data.get("run_id") or skill_data.get("run_id")
                            or self.run_id),
            "sim_id": _text(sim_data.get("sim_id") or skill_data.get("sim_id") or sim_result.get("sim_id")),
            "episode_id": _text(payload.get("episode_id") or sim_data.get("episode_id")
                                or skill_data.get("episode_id")),
            "step_number": _integer(step),
            "timestamp": _double(payload.get("timestamp") or message.timestamp),
            "skill_name": _text(self._current_skill_name),
            "scenario": _text(scenario),
            "reward": 0.0 if reward is None else float(reward),
            "episode_end": "terminated" if teacher_terminated or sim_terminated
            else "truncated" if truncated or agent_done else None,
            "termination_reason": reason,
            "_obs_vec": obs_vec, "_action_vec": act_vec, "_sim_data": sim_data, "_skill_data": skill_data,
        })

    def _coerce_vector(self, vector, target_len, label):
        vector = list(vector)
        if len(vector) > target_len:
            vector = vector[:target_len]
        else:
            vector += [None] * (target_len - len(vector))
        return [_coerce_float(v) for v in vector]

    def _materialize_row(self, row):
        out = {k: v for k, v in row.items() if not k.startswith("_")}
        obs = self._coerce_vector(row["_obs_vec"], self._obs_dim or 0, "obs")
        act = self._coerce_vector(row["_action_vec"], self._act_dim or 0, "action")
        fields = self._obs_fields or []
        for i, v in enumerate(obs):
            out[fields[i] if i < len(fields) else f"s_{i}"] = v
        for i, v in enumerate(act):
            out[f"a_{i}"] = v
        return out

    def drain(self):
        """The rows buffered since the last drain, written as one part file: (materialise, table+write) seconds."""
        if self._schema is None:
            names = self._obs_names if self._obs_names and len(self._obs_names) == self._obs_dim else \
                [f"s_{i}" for i in range(self._obs_dim)]
            self._obs_fields = names
            self._schema = step_schema(names, self._act_dim)
        rows, self._pending_rows = self._pending_rows, []
        t0 = time.perf_counter()
        maps = [self._materialize_row(r) for r in rows]
        t1 = time.perf_counter()
        write_part(maps, self._schema, os.path.join(self._parts_dir, f"part-{self._part_index:05d}.parquet"),
                   self._props)
        self._part_index += 1
        return t1 - t0, time.perf_counter() - t1

    def merge(self):
        parts = sorted(os.listdir(self._parts_dir), key=lambda n: int(n[5:-8]))
        with pq.ParquetWriter(self._output_file, self._schema, **self._props) as writer:
            for name in parts:
                part = pq.ParquetFile(os.path.join(self._parts_dir, name))
                for g in range(part.num_row_groups):
                    table = part.read_row_group(g)
                    writer.write_table(table, row_group_size=max(table.num_rows, 1))
        shutil.rmtree(self._parts_dir)


TEXT_COLUMNS = ["run_id", "sim_id", "episode_id", "skill_name", "scenario", "episode_end", "termination_reason"]


def step_schema(obs_fields, act_dim):
    fields = [("run_id", pa.string()), ("sim_id", pa.string()), ("episode_id", pa.string()),
              ("step_number", pa.int64()), ("timestamp", pa.float64()), ("skill_name", pa.string()),
              ("scenario", pa.string()), ("reward", pa.float64()), ("episode_end", pa.string()),
              ("termination_reason", pa.string())]
    fields += [(name, pa.float64()) for name in obs_fields] + [(f"a_{k}", pa.float64()) for k in range(act_dim)]
    return pa.schema(fields)


def writer_settings():
    """The historian's writer settings, as ParquetWriter's options."""
    return dict(compression="snappy", use_dictionary=TEXT_COLUMNS + ["step_number"], write_statistics=True,
                version="2.6", data_page_version="1.0", write_page_index=False, store_schema=True)


def write_part(maps, schema, path, props):
    table = pa.Table.from_pylist(maps, schema=schema)
    with pq.ParquetWriter(path, schema, **props) as writer:
        writer.write_table(table, row_group_size=max(table.num_rows, 1))


# ------------------------------------------------------------------ helpers --

def rss_mib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def same_files(a, b):
    con = duckdb.connect()
    try:
        cols = [con.execute("DESCRIBE SELECT * FROM read_parquet(?)", [p]).fetchall() for p in (a, b)]
        diff = con.execute("SELECT count(*) FROM ((SELECT * FROM read_parquet(?) EXCEPT ALL SELECT * FROM "
                           "read_parquet(?)) UNION ALL (SELECT * FROM read_parquet(?) EXCEPT ALL SELECT * FROM "
                           "read_parquet(?)))", [a, b, b, a]).fetchone()[0]
        counts = [con.execute("SELECT count(*) FROM read_parquet(?)", [p]).fetchone()[0] for p in (a, b)]
    finally:
        con.close()
    return cols[0] == cols[1] and diff == 0 and counts[0] == counts[1], counts[0]


def us(seconds, rows):
    return f"{seconds / rows * 1e6:7.2f} us/row"


# --------------------------------------------------------------- 1. own work --

async def historian_own(n, cycle, out):
    """Seconds of the historian's handler, flushes and merge for n decoded records."""
    node = rk.RecordKeeper(output_path=out, training_results_topic=None)
    await node.init()
    handler = flush = 0.0
    for start in range(0, n, cycle):
        messages = [decoded(i) for i in range(start, min(n, start + cycle))]
        t = time.perf_counter()
        for m in messages:
            await node.process_message(m)
        handler += time.perf_counter() - t
        del messages
        t = time.perf_counter()
        await node.process_message(EventMessage(message_id="r-0", timestamp=0.0, data=dict(RESULT)))
        flush += time.perf_counter() - t
    t = time.perf_counter()
    await node.disconnect()
    return handler, flush, time.perf_counter() - t, node._output_file


async def python_own(n, cycle, out):
    """The same for the Python historian: (handler, materialise, table+write, merge) seconds."""
    os.makedirs(os.path.join(out, "parts"))
    hist = PythonHistorian("bench", os.path.join(out, "parts"), os.path.join(out, "python.parquet"), writer_settings())
    handler = materialise = write = 0.0
    for start in range(0, n, cycle):
        messages = [decoded(i) for i in range(start, min(n, start + cycle))]
        t = time.perf_counter()
        for m in messages:
            await hist.process_message(m)
        handler += time.perf_counter() - t
        del messages
        m, w = hist.drain()
        materialise += m
        write += w
    t = time.perf_counter()
    hist.merge()
    return handler, materialise, write, time.perf_counter() - t, hist._output_file


# ---------------------------------------------------------- 2. writing alone --

async def writing_alone(n, out, repeat=5):
    """Seconds to write the same n buffered rows as one part file, the fastest of `repeat` writes each: the
    historian's flush, pyarrow from the row maps."""
    node = rk.RecordKeeper(output_path=out, training_results_topic=None)
    await node.init()
    hist = PythonHistorian("bench", out, None, writer_settings())
    for i in range(n):
        await node.process_message(decoded(i))
        await hist.process_message(decoded(i))
    hist._obs_fields = [f"s_{k}" for k in range(OBS)]
    maps = [hist._materialize_row(r) for r in hist._pending_rows]
    schema = step_schema(hist._obs_fields, ACT)
    native = python = float("inf")
    for _ in range(repeat):
        batch = node._pending_rows
        t = time.perf_counter()
        node._flush_rows(batch)
        native = min(native, time.perf_counter() - t)
        t = time.perf_counter()
        write_part(maps, schema, os.path.join(out, "pyarrow.parquet"), writer_settings())
        python = min(python, time.perf_counter() - t)
    equal, _ = same_files(os.path.join(node._parts_dir, "part-00000.parquet"), os.path.join(out, "pyarrow.parquet"))
    return native, python, equal


# ----------------------------------------------------------- 3. through Redis --

def start_redis():
    """(process, its folder, URL) of a redis-server of the benchmark's own, which ends with the benchmark however it
    ends."""
    port = free_loopback_port()
    workdir = tempfile.mkdtemp(prefix="korva-bench-redis-")
    return start_redis_server(port, workdir), workdir, f"redis://127.0.0.1:{port}/0"


async def fill(client, stream, first, count):
    pipe = client.pipeline(transaction=False)
    for i in range(first, first + count):
        pipe.xadd(stream, {b"data": encoded(i), b"timestamp": repr(1000.0 + i).encode()})
        if len(pipe) >= 1000:
            await pipe.execute()
    await pipe.execute()


async def python_loop(client, stream, group, hist, expected, flush_every):
    """The loop the historian had, in Python: XREADGROUP (COUNT 10, BLOCK 1), each entry decoded, handed to `hist`
    (None: nothing) and acknowledged with an XACK of its own before the next; `hist` writes a part file every
    `flush_every` rows. Returns when `expected` entries have been handled."""
    seen = 0
    while seen < expected:
        reply = await client.xreadgroup(group, "c", {stream: ">"}, count=10, block=1)
        for name, entries in reply or []:
            for entry_id, fields in entries:
                if hist is not None:
                    data = json.loads(fields.get(b"data", b"{}").decode())
                    message = EventMessage(message_id=entry_id.decode(),
                                           timestamp=float(fields.get(b"timestamp", b"0").decode()), data=data,
                                           correlation_id=None, unique_id=None)
                    await hist.process_message(message)
                    if len(hist._pending_rows) >= flush_every:
                        hist.drain()
                await client.xack(name, group, entry_id)
                seen += 1


async def read_count(client, stream, group):
    """How many entries of `stream` the group has read."""
    for g in await client.xinfo_groups(stream):
        if g["name"] in (group, group.encode()):
            return g["entries-read"] or 0
    return 0


async def node_through_redis(client, url, n, cycle, out):
    """Seconds until n records standing on a stream are read, written and acknowledged by the node."""
    stream = f"bench.{time.time_ns()}.episodes"
    await fill(client, stream, 0, n)
    node = rk.RecordKeeper(url, stream, stream, "bench-group", out, training_results_topic=None)
    node.flush_rows = cycle
    await node.init()
    t = time.perf_counter()
    task = asyncio.create_task(node.start())
    while await read_count(client, stream, "bench-group") < n or \
            (await client.xpending(stream, "bench-group"))["pending"]:
        if task.done():
            task.result()
        await asyncio.sleep(0.002)
    seconds = time.perf_counter() - t
    await node.stop()
    await task
    await client.delete(stream)
    return seconds


async def loop_through_redis(client, n, cycle, hist):
    """The same through the old loop, `hist` behind it (None: nothing)."""
    stream = f"bench.{time.time_ns()}.old"
    await fill(client, stream, 0, n)
    await client.xgroup_create(stream, "g", id="0")
    t = time.perf_counter()
    await python_loop(client, stream, "g", hist, n, cycle)
    if hist is not None and hist._pending_rows:
        hist.drain()
    seconds = time.perf_counter() - t
    await client.delete(stream)
    return seconds


async def through_redis(url, n, cycle, out, repeat=3):
    """Seconds until n records that stand on a stream are recorded (read, written to part files of `cycle` rows and
    acknowledged): by the node (one XACK per part file) and by the old loop alone (reads and one awaited XACK per
    entry, nothing else), the fastest of `repeat` runs each, taking turns; and by the Python historian behind that
    loop, once."""
    client = aioredis.Redis.from_url(url, decode_responses=False, protocol=2)
    native = old = float("inf")
    for k in range(repeat):
        native = min(native, await node_through_redis(client, url, n, cycle, os.path.join(out, f"node-{k}")))
        old = min(old, await loop_through_redis(client, n, cycle, None))
    os.makedirs(os.path.join(out, "python-parts"))
    hist = PythonHistorian("bench", os.path.join(out, "python-parts"), os.path.join(out, "python.parquet"),
                           writer_settings())
    python = await loop_through_redis(client, n, cycle, hist)
    await client.aclose()
    return native, old, python


# ------------------------------------------------------------ 4. beside a producer --

PRODUCER = """
import asyncio, sys, time
sys.path.insert(0, {bench!r})
import redis.asyncio as aioredis
from bench_recordkeeper import encoded

async def sim(client, stream, k, sims, rate, until, counts):
    period = sims / rate if rate > 0 else 0.0
    i, due = k, time.monotonic()
    while time.monotonic() < until:
        await client.xadd(stream, {{b"data": encoded(i), b"timestamp": repr(time.time()).encode()}})
        counts[k] += 1
        i += sims
        due += period
        if period and due > time.monotonic():
            await asyncio.sleep(due - time.monotonic())

async def main(url, stream, sims, rate, seconds):
    client = aioredis.Redis.from_url(url, decode_responses=False, protocol=2)
    counts = [0] * sims
    started = time.monotonic()
    await asyncio.gather(*(sim(client, stream, k, sims, rate, started + seconds, counts) for k in range(sims)))
    print(sum(counts), time.monotonic() - started, flush=True)
    await client.aclose()

asyncio.run(main(sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5])))
"""


async def beside_producer(url, sims, rate, seconds, out):
    """The node recording what a producer process of `sims` simulations writes at `rate` records a second for
    `seconds`: (records written, producer seconds, node rows/s while the producer ran, the lag samples, seconds the
    node needed after the producer ended)."""
    client = aioredis.Redis.from_url(url, decode_responses=False, protocol=2)
    tag = time.time_ns()
    stream = f"bench.{tag}.episodes.{sims}"
    node = rk.RecordKeeper(url, stream, stream, "bench-group", out, training_results_topic=None)
    await node.init()
    task = asyncio.create_task(node.start())
    while not node._is_running:
        await asyncio.sleep(0.001)
    producer = await asyncio.create_subprocess_exec(
        sys.executable, "-c", PRODUCER.format(bench=os.path.dirname(os.path.abspath(__file__))), url, stream,
        str(sims), str(rate), str(seconds), stdout=asyncio.subprocess.PIPE)
    lags = []
    t0 = time.perf_counter()
    read_at_start = None
    while producer.returncode is None:
        length, read = await client.xlen(stream), await read_count(client, stream, "bench-group")
        if read_at_start is None and length:
            read_at_start, t0 = read, time.perf_counter()
        lags.append(max(length - read, 0))
        try:
            await asyncio.wait_for(producer.wait(), 0.1)
        except asyncio.TimeoutError:
            pass
    read_during = await read_count(client, stream, "bench-group") - (read_at_start or 0)
    during = time.perf_counter() - t0
    written, produced_in = (await producer.stdout.read()).split()
    t1 = time.perf_counter()
    while await read_count(client, stream, "bench-group") < int(written):
        await asyncio.sleep(0.005)
    after = time.perf_counter() - t1
    await node.stop()
    await task
    await client.delete(stream)
    await client.aclose()
    return int(written), float(produced_in), read_during / during, lags, after


# ---------------------------------------------------------------- 6. adoption --

# A historian of its own process that records what stands on a stream and is then killed, leaving its parts
# directory for another historian to adopt: committed (its commits done) or not (no commit gets through).
ORPHAN = """
import asyncio, os, sys
from korva_core import settings
from korva_core.networking.remote_historian.v2 import recordkeeper as rk

async def main(url, stream, out, rows, committed):
    settings.settings.RUN_ID = "orphan"
    node = rk.RecordKeeper(url, stream, stream, "bench-group", out, training_results_topic=None)
    node.flush_rows = min(10_000, max(rows // 10, 100))
    if not committed:
        from korva_core.networking import streamhub

        client_from_url = streamhub.redis_util.async_client_from_url

        def hanging(url):
            client = client_from_url(url)

            async def refuse(*args, **kwargs):
                raise streamhub.RedisConnectionError("the commit never gets through")

            evaluate = client.eval

            async def refuse_commits(script, *args):
                # The commit is the script that acknowledges; the others (claims, a group made again) go through.
                if "XACK" in script:
                    await refuse()
                return await evaluate(script, *args)

            client.xack = refuse
            client.eval = refuse_commits
            return client

        streamhub.redis_util.async_client_from_url = hanging
    await node.init()
    task = asyncio.create_task(node.start())
    while sum(1 for e in os.scandir(node._parts_dir) if e.name.endswith(".parquet")) * node.flush_rows < rows:
        if task.done():
            task.result()
        await asyncio.sleep(0.05)
    while node._uncommitted_parts and committed:
        await asyncio.sleep(0.05)
    print("written", flush=True)
    await asyncio.Event().wait()

asyncio.run(main(sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5] == "1"))
"""


class PeakRss:
    """The resident memory's peak while it runs (sampled every millisecond on a thread of its own), in MiB."""

    def __enter__(self):
        import threading

        self.before = self.peak = rss_mib()
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._sample, daemon=True)
        self.thread.start()
        return self

    def _sample(self):
        while not self.done.wait(0.001):
            self.peak = max(self.peak, rss_mib())

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join()
        self.after = rss_mib()


async def adoption_run(url, rows, out, committed):
    """A historian's parts directory of `rows` rows left by a killed one (`committed`: every part committed, else
    none), adopted by a new historian in the same folder: (seconds until the directory is merged, the resident
    memory before, at its peak and after, rows in the final file, entries left pending)."""
    client = aioredis.Redis.from_url(url, decode_responses=False, protocol=2)
    stream = f"bench.{time.time_ns()}.orphan"
    await fill(client, stream, 0, rows)
    await client.xgroup_create(stream, "bench-group", id="0")
    child = await asyncio.create_subprocess_exec(sys.executable, "-c", ORPHAN, url, stream, out, str(rows),
                                                 "1" if committed else "0", stdout=asyncio.subprocess.PIPE)
    try:
        assert (await child.stdout.readline()).strip() == b"written"
    finally:
        child.kill()
        await child.wait()
    orphan = [os.path.join(out, name) for name in os.listdir(out) if name.endswith(".parts")]
    node = rk.RecordKeeper(url, stream, stream, "bench-group", out, training_results_topic=None)
    node.claim_min_idle = 3600.0  # the orphan's entries are the adoption's alone
    await node.init()
    with PeakRss() as memory:
        t = time.perf_counter()
        task = asyncio.create_task(node.start())
        while any(os.path.exists(d) for d in orphan):
            if task.done():
                task.result()
            await asyncio.sleep(0.001)
        seconds = time.perf_counter() - t
        await node.stop()
        await task
    merged = [os.path.join(out, name) for name in os.listdir(out)
              if name.endswith(".parquet") and "cycle_summary" not in name]
    recorded = sum(pq.ParquetFile(path).metadata.num_rows for path in merged)
    left = (await client.xpending(stream, "bench-group"))["pending"]
    await client.delete(stream)
    await client.aclose()
    return seconds, memory.before, memory.peak, memory.after, recorded, left


# ------------------------------------------------------------------ 5. memory --

async def memory_run(url, n, out):
    """RSS (MiB) of the node after its first part, in the middle and after the merge, for n records through Redis
    with no training result; the stream is trimmed behind what the node has read."""
    client = aioredis.Redis.from_url(url, decode_responses=False, protocol=2)
    stream = f"bench.{time.time_ns()}.memory"
    node = rk.RecordKeeper(url, stream, stream, "bench-group", out, training_results_topic=None)
    await node.init()
    task = asyncio.create_task(node.start())
    while not node._is_running:
        await asyncio.sleep(0.001)
    chunk = min(node.flush_rows, n)
    samples = []
    middle = (n // 2) // chunk * chunk
    t = time.perf_counter()
    for first in range(0, n, chunk):
        await fill(client, stream, first, min(chunk, n - first))
        while await read_count(client, stream, "bench-group") < first + chunk:
            if task.done():
                task.result()
            await asyncio.sleep(0.005)
        # What the node has read goes from the stream: Redis would hold every record otherwise.
        last = await client.xrevrange(stream, count=1)
        await client.xtrim(stream, minid=last[0][0], approximate=False)
        if first in (chunk, middle):
            samples.append((first + chunk, rss_mib(), pa.total_allocated_bytes(), len(node._pending_rows)))
    await node.stop()
    await task
    seconds = time.perf_counter() - t
    samples.append((n, rss_mib(), pa.total_allocated_bytes(), len(node._pending_rows)))
    parts = pq.ParquetFile(node._output_file).metadata
    await client.delete(stream)
    await client.aclose()
    return samples, seconds, parts.num_rows, parts.num_row_groups


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=2_000 if SMOKE else 200_000)
    parser.add_argument("--cycle", type=int, default=500 if SMOKE else 10_000)
    parser.add_argument("--redis-rows", type=int, default=1_000 if SMOKE else 20_000)
    parser.add_argument("--sims", type=lambda text: [int(n) for n in text.split(",")], default=[16, 64])
    parser.add_argument("--producer-rates", type=lambda text: [float(r) for r in text.split(",")],
                        default=[2_500.0, 0.0], help="records/s of the whole producer (0: as fast as it goes)")
    parser.add_argument("--producer-seconds", type=float, default=1.0 if SMOKE else 10.0)
    parser.add_argument("--memory-rows", type=int, default=2_000 if SMOKE else 1_000_000)
    parser.add_argument("--orphan-rows", type=lambda text: [int(n) for n in text.split(",")],
                        default=[2_000, 1_000] if SMOKE else [1_000_000, 100_000],
                        help="rows of the committed orphan, then of the uncommitted one (section 6)")
    parser.add_argument("--only", type=lambda text: set(text.split(",")),
                        default={"own", "writing", "redis", "producer", "memory", "adoption"},
                        help="the sections to run, of own, writing, redis, producer, memory, adoption")
    args = parser.parse_args()
    rk.settings.RUN_ID = "bench"
    n, cycle = args.rows, args.cycle
    tmp = tempfile.mkdtemp(prefix="korva-bench-historian-")
    try:
        print(f"records: {OBS}-value observations, {ACT}-value actions; a cycle (one part file) every {cycle}")
        if "own" in args.only:
            own_work(n, cycle, tmp)
        if "writing" in args.only:
            native, python, equal = asyncio.run(writing_alone(cycle, os.path.join(tmp, "writing")))
            print(f"\n2. writing alone, {cycle} buffered rows to one part file, fastest of 5 "
                  f"(files equal by duckdb: {equal})")
            print(f"   historian flush {us(native, cycle)}, pyarrow from row dictionaries {us(python, cycle)}: "
                  f"ratio {python / native:.2f}x")
        if args.only & {"redis", "producer", "memory", "adoption"}:
            proc, workdir, url = start_redis()
            try:
                with_redis(args, url, cycle, tmp)
            finally:
                stop_process(proc)
                shutil.rmtree(workdir, ignore_errors=True)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def own_work(n, cycle, tmp):
    h_handler, h_flush, h_merge, h_final = asyncio.run(historian_own(n, cycle, os.path.join(tmp, "own")))
    p_handler, p_mat, p_write, p_merge, p_final = asyncio.run(python_own(n, cycle, os.path.join(tmp, "python")))
    equal, count = same_files(h_final, p_final)
    h_total, p_total = h_handler + h_flush + h_merge, p_handler + p_mat + p_write + p_merge
    print(f"\n1. own work, {n} rows from decoded records to the final file "
          f"(files equal by duckdb: {equal}, {count} rows)")
    print(f"   {'':32}{'historian':>16}{'Python historian':>20}{'ratio':>9}")
    for label, h, p in [("record -> buffered row", h_handler, p_handler),
                        ("buffered rows -> part files", h_flush, p_mat + p_write),
                        ("merge of the parts", h_merge, p_merge),
                        ("whole path", h_total, p_total)]:
        print(f"   {label:<32}{us(h, n):>16}{us(p, n):>20}{p / h:8.2f}x")
    print(f"   whole path: historian {n / h_total:,.0f} rows/s, Python historian {n / p_total:,.0f} rows/s; "
          f"the Python flush is {us(p_mat, n)} of row maps and {us(p_write, n)} of from_pylist + write")


def with_redis(args, url, cycle, tmp):
    if "redis" in args.only:
        r = args.redis_rows
        native, old, python = asyncio.run(through_redis(url, r, cycle, os.path.join(tmp, "redis")))
        print(f"\n3. through Redis, {r} records standing on the stream, read, written and committed")
        print(f"   historian node              {r / native:10,.0f} rows/s (one commit per part file; fastest of 3)")
        print(f"   old loop, per-entry XACK    {r / old:10,.0f} rows/s (reads and XACKs alone; fastest of 3): "
              f"the node runs at {old / native:.2f}x it")
        print(f"   Python historian, that loop {r / python:10,.0f} rows/s: ratio {python / native:.2f}x")

    if "producer" in args.only:
        print(f"\n4. beside a producer for {args.producer_seconds:g} s (each simulation one awaited XADD per "
              f"step), paced at {', '.join(f'{r:,.0f}' for r in args.producer_rates if r > 0)} records/s"
              f"{' and as fast as it goes' if 0 in args.producer_rates else ''}")
        for rate, sims in [(rate, sims) for rate in args.producer_rates for sims in args.sims]:
            written, produced_in, node_rate, lags, after = asyncio.run(
                beside_producer(url, sims, rate, args.producer_seconds, os.path.join(tmp, f"producer-{sims}")))
            half = len(lags) // 2
            pace = f"{rate:>6,.0f}/s" if rate > 0 else "unpaced"
            print(f"   {pace}, {sims:>3} sims: producer {written / produced_in:8,.0f} records/s, "
                  f"node {node_rate:8,.0f} "
                  f"rows/s; lag max {max(lags, default=0):,} (first half {max(lags[:half], default=0):,}, "
                  f"second half {max(lags[half:], default=0):,}), at the end {lags[-1] if lags else 0:,}; "
                  f"caught up {after:.2f} s after the producer")

    if "memory" in args.only:
        samples, seconds, rows, groups = asyncio.run(memory_run(url, args.memory_rows, os.path.join(tmp, "memory")))
        print(f"\n5. resident memory over {args.memory_rows:,} records through Redis, no training result "
              f"({rows:,} rows in {groups} parts merged; {args.memory_rows / seconds:,.0f} rows/s)")
        for label, (at, mib, arrow_bytes, buffered) in zip(("start", "middle", "end"), samples):
            print(f"   {label:<6} (row {at:>9,}): {mib:7.1f} MiB  (Arrow's pool {arrow_bytes / 2**20:.1f} MiB, "
                  f"{buffered:,} rows buffered)")

    if "adoption" in args.only:
        print("\n6. adoption of a killed historian's parts directory by a new historian in the same folder")
        for rows, committed in zip(args.orphan_rows, (True, False)):
            seconds, before, peak, after, recorded, left = asyncio.run(
                adoption_run(url, rows, os.path.join(tmp, f"orphan-{rows}-{committed}"), committed))
            kind = "every part committed" if committed else "no part committed"
            print(f"   {rows:>9,} rows, {kind}: merged in {seconds:.2f} s, {recorded:,} rows in the final file, "
                  f"{left:,} entries left pending; resident memory {before:.1f} MiB before, {peak:.1f} at its peak "
                  f"(+{peak - before:.1f}), {after:.1f} after")


if __name__ == "__main__":
    main()
