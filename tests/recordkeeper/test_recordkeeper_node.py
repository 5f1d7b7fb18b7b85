"""The historian's construction, output names, stream loop and shutdown, through a real Redis server."""

import asyncio
import logging
import os

import pytest

from korva_core.networking.remote_historian.v2 import recordkeeper as rk

from recordkeeper_support import _text, add, feed, read_parquet, step_record
from shared_support import Running, wait_until

STEP_COLUMNS = [("run_id", "VARCHAR"), ("sim_id", "VARCHAR"), ("episode_id", "VARCHAR"), ("step_number", "BIGINT"),
                ("timestamp", "DOUBLE"), ("skill_name", "VARCHAR"), ("scenario", "VARCHAR"), ("reward", "DOUBLE"),
                ("episode_end", "VARCHAR"), ("termination_reason", "VARCHAR")]


# ---------------------------------------------------------------- construction --

def test_defaults(run_id):
    node = rk.RecordKeeper()
    assert (node.input_topic, node.output_topic, node.consumer_group) == ("korva.episodes", "korva.episodes",
                                                                          "korva-historian-group")
    assert node.training_results_topic == "korva.ppo.training_results"
    assert node.output_path == "./historian_output"
    assert node.include_raw_json is False and node.run_id == "run-1"
    assert (node._callback_url, node._job_id, node.skill_name, node.total_cycles) == (None, None, None, None)
    assert node.consumer_name.startswith("consumer-")
    assert len(node._pending_rows) == 0 and node._part_index == 0 and node._is_initialized is False


@pytest.mark.parametrize("url, stored", [("http://svc/", "http://svc"), ("http://svc///", "http://svc"),
                                         ("http://a/b/", "http://a/b"), ("///", ""), ("", None), (None, None)])
def test_callback_url_loses_trailing_slashes(url, stored):
    assert rk.RecordKeeper(callback_url=url)._callback_url == stored


def test_argument_kinds():
    node = rk.RecordKeeper(include_raw_json="yes", total_cycles=12.9)
    assert node.include_raw_json is True and node.total_cycles == 12
    with pytest.raises(TypeError):
        rk.RecordKeeper(total_cycles="12")
    with pytest.raises(TypeError):
        rk.RecordKeeper(output_path=None)


@pytest.mark.parametrize("value, expected", [
    ("exp 7/a+b", "exp-7-a-b"), ("a  //b", "a-b"), ("v1.2_x-y", "v1.2_x-y"), (" a ", "-a-"), ("+/*", "-"),
    (None, "unknown"), ("", "unknown"), ("päd", "p-d"),
])
def test_sanitize_filename(value, expected):
    assert rk._sanitize_filename(value) == expected


async def test_output_names(tmp_path, monkeypatch):
    monkeypatch.setattr(rk.settings, "RUN_ID", "exp 7/a+b")
    node = rk.RecordKeeper(output_path=str(tmp_path), skill_name="pick & place")
    await node.init()
    base = str(tmp_path / "v2_recordkeeper_exp-7-a-b_pick-place")
    assert node._output_file == base + ".parquet" and node._parts_dir == base + ".parquet.parts"
    assert node._cycle_output_file == base + "_cycle_summary.parquet"
    assert node._cycle_parts_dir == base + "_cycle_summary.parquet.parts"
    assert node._is_initialized is True


@pytest.mark.parametrize("taken", ["file", "directory"])
async def test_an_existing_name_gets_the_time(tmp_path, monkeypatch, taken):
    monkeypatch.setattr(rk.settings, "RUN_ID", "r1")
    existing = tmp_path / "v2_recordkeeper_r1.parquet"
    existing.mkdir() if taken == "directory" else existing.write_bytes(b"x")
    before = int(__import__("time").time())
    node = rk.RecordKeeper(output_path=str(tmp_path))
    await node.init()
    name = os.path.basename(node._output_file)
    assert name.startswith("v2_recordkeeper_r1_") and name.endswith(".parquet")
    assert int(name[len("v2_recordkeeper_r1_"):-len(".parquet")]) >= before
    assert node._cycle_output_file == str(tmp_path / "v2_recordkeeper_r1_cycle_summary.parquet")


async def test_a_stale_parts_directory_is_left_alone(tmp_path, monkeypatch):
    # An earlier run's parts directory under the plain name: this run takes other names and never touches it.
    monkeypatch.setattr(rk.settings, "RUN_ID", "r1")
    stale = tmp_path / "v2_recordkeeper_r1.parquet.parts"
    stale.mkdir()
    (stale / "part-00000.parquet").write_bytes(b"not ours")
    node = rk.RecordKeeper(output_path=str(tmp_path))
    await node.init()
    assert node._parts_dir != str(stale)
    await node.disconnect()
    assert (stale / "part-00000.parquet").read_bytes() == b"not ours"
    assert not (tmp_path / "v2_recordkeeper_r1.parquet").exists()


async def test_init_twice_keeps_its_names(tmp_path, run_id):
    node = rk.RecordKeeper(output_path=str(tmp_path))
    await node.init()
    first = (node._output_file, node._cycle_output_file)
    await node.init()
    assert (node._output_file, node._cycle_output_file) == first


async def test_historians_of_one_process_never_share_a_file(tmp_path, run_id):
    # Same folder, run id and skill: each takes names of its own, so neither shutdown takes the other's rows.
    first, second = (rk.RecordKeeper(output_path=str(tmp_path)) for _ in range(2))
    await first.init()
    await second.init()
    await feed(first, [step_record("ep-a", step, [1.0], [0.0]) for step in range(5)])
    await feed(second, [step_record("ep-b", step, [1.0], [0.0]) for step in range(7)])
    await first.disconnect()
    await second.disconnect()
    assert len({first._output_file, second._output_file, first._cycle_output_file, second._cycle_output_file}) == 4
    assert [row[2] for row in read_parquet(first._output_file)[1]] == ["ep-a"] * 5
    assert [row[2] for row in read_parquet(second._output_file)[1]] == ["ep-b"] * 7
    # A later one neither appends to their files nor replaces them.
    third = rk.RecordKeeper(output_path=str(tmp_path))
    await third.init()
    assert third._output_file not in (first._output_file, second._output_file)


@pytest.mark.parametrize("path_kind", ["file", "empty"])
async def test_init_fails_on_a_bad_output_path(tmp_path, path_kind):
    target = tmp_path / "f"
    target.write_text("x")
    node = rk.RecordKeeper(output_path=str(target) if path_kind == "file" else "")
    with pytest.raises(OSError):
        await node.init()
    assert node._is_initialized is False


@pytest.mark.parametrize("too_long", ["skill name", "output path"])
async def test_init_refused_for_a_path_too_long_leaves_nothing_it_made(tmp_path, run_id, too_long):
    # The step parts directory fits and the cycle one does not (a name past 255 bytes, a path past 4095): the
    # start-up is refused, and neither that directory nor the output folders made on the way stay behind.
    base = len("v2_recordkeeper_run-1_")  # the skill's name follows
    if too_long == "skill name":
        out, skill = tmp_path / "out", "s" * (255 - len(".parquet.parts") - base - 1)
    else:
        length = 4095 - len("/v2_recordkeeper_run-1.parquet.parts") - 5
        out, skill = tmp_path / "deep", None
        while len(str(out)) < length:
            out = out / ("d" * min(200, length - len(str(out)) - 1))
    assert len(str(out)) <= 4095 - len("/v2_recordkeeper_run-1.parquet.parts")
    node = rk.RecordKeeper(output_path=str(out), skill_name=skill)
    with pytest.raises((OSError, RuntimeError), match="too long"):
        await node.init()
    assert node._is_initialized is False
    assert os.listdir(tmp_path) == []
    # The names stay free: a historian with a path that fits takes them at once.
    node = rk.RecordKeeper(output_path=str(tmp_path / "out"))
    await node.init()
    assert sorted(os.listdir(tmp_path / "out")) == ["v2_recordkeeper_run-1.parquet.parts",
                                                   "v2_recordkeeper_run-1_cycle_summary.parquet.parts"]


# ------------------------------------------------------------------ stream loop --

async def test_records_through_the_stream_to_one_final_file(make_node, redis, streams):
    node = make_node()
    await node.init()
    episodes = streams.name("episodes")
    for step in range(5):
        await add(redis, episodes, step_record("ep-1", step, [0.1 * step, 1.0, 2.0], [step, 1 - step]),
                  timestamp=1000.0 + step)
    async with Running(node) as running:
        await running.delivered(redis, episodes, 5)
        assert len(node._pending_rows) == 5
    # Every entry was acknowledged; the shutdown wrote one final file and removed the parts.
    assert (await redis.xpending(episodes, node.consumer_group))["pending"] == 0
    assert not os.path.exists(node._parts_dir)
    columns, rows = read_parquet(node._output_file)
    assert columns == STEP_COLUMNS + [("s_0", "DOUBLE"), ("s_1", "DOUBLE"), ("s_2", "DOUBLE"), ("a_0", "DOUBLE"),
                                      ("a_1", "DOUBLE")]
    # The step count 0 is empty, and no later lookup has one: null.
    assert rows == [("run-1", "sim-0", "ep-1", step or None, 1000.0 + step, None, None, 0.5, None, None, 0.1 * step,
                     1.0, 2.0, float(step), float(1 - step)) for step in range(5)]


async def test_groups_created_and_existing(make_node, redis, streams, caplog):
    caplog.set_level(logging.DEBUG, logger=rk.__name__)
    node = make_node()
    async with Running(node):
        pass
    groups = {s: [_text(g["name"]) for g in await redis.xinfo_groups(s)]
              for s in (streams.name("episodes"), streams.name("results"))}
    assert groups == {s: [node.consumer_group] for s in groups}
    caplog.clear()
    async with Running(make_node()):
        pass
    assert sum("already exists for topic" in r.getMessage() for r in caplog.records) == 2


async def test_without_a_results_stream_only_episodes_are_read(make_node, redis, streams):
    node = make_node(training_results_topic="")
    async with Running(node):
        pass
    assert not await redis.exists(streams.name("results"))


async def test_a_results_group_starts_at_the_end(make_node, redis, streams):
    results = streams.name("results")
    await add(redis, results, {"type": "ppo_training_result", "mean_reward": 1.0})
    node = make_node(skill_name="s", total_cycles=3)
    await node.init()
    async with Running(node) as running:
        await add(redis, results, {"type": "ppo_training_result", "mean_reward": 2.0})
        await running.delivered(redis, results, 2)
    assert node._cycle_indices == {"s": 1}


async def test_an_undecodable_entry_stays_pending_and_the_next_is_handled(make_node, redis, streams, caplog):
    node = make_node()
    await node.init()
    episodes = streams.name("episodes")
    bad = await redis.xadd(episodes, {b"data": b"{not json", b"timestamp": b"1.0"})
    await add(redis, episodes, step_record("ep", 0, [1.0], [1.0]))
    await redis.xadd(episodes, {b"timestamp": b"2.5"})  # no data: an empty record
    async with Running(node) as running:
        await running.delivered(redis, episodes, 3)
    pending = await redis.xpending_range(episodes, node.consumer_group, "-", "+", 10)
    assert [p["message_id"] for p in pending] == [bad]
    assert any(r.getMessage().startswith(f"[RecordKeeper] Error processing message {bad.decode()}: ")
               for r in caplog.records)
    _, rows = read_parquet(node._output_file)
    assert [r[2] for r in rows] == ["ep", None]
    # An entry without data is no unreadable one: the row of an empty record, with its timestamp, and no line.
    assert rows[1] == ("run-1", None, None, None, 2.5, None, None, 0.0, None, None, None, None)
    assert [r for r in caplog.records if r.levelname != "DEBUG" and "Error processing" not in r.getMessage()] == []


async def test_messages_before_init_are_acknowledged_and_skipped(make_node, redis, streams, caplog):
    node = make_node()
    episodes = streams.name("episodes")
    await add(redis, episodes, step_record("ep", 0, [1.0], [1.0]))
    async with Running(node) as running:
        await running.delivered(redis, episodes, 1)
    assert (await redis.xpending(episodes, node.consumer_group))["pending"] == 0
    assert "[RecordKeeper] Not initialized; skipping message" in caplog.messages
    assert node._output_file is None


async def test_start_fails_when_the_group_cannot_be_made(make_node, redis, streams):
    await redis.set(streams.name("episodes"), "a string, not a stream")
    node = make_node()
    with pytest.raises(Exception, match="WRONGTYPE"):
        await node.start()
    assert node._is_running is False


async def test_a_read_error_pauses_and_the_loop_goes_on(make_node, redis, streams, caplog):
    node = make_node()
    async with Running(node):
        await redis.xgroup_destroy(streams.name("episodes"), node.consumer_group)
        await asyncio.sleep(0.3)
        assert node._is_running
    errors = [m for m in caplog.messages if m.startswith("[RecordKeeper] Error reading messages: ")]
    assert 1 <= len(errors) <= 5  # one per 0.1 s pause


async def test_a_shutdown_asked_for_is_no_read_error(own_redis, client_for, make_node, caplog):
    # stop() and then disconnect() while the loop's read waits on a paused server: the shutdown closes the client
    # under the read, and the loop ends without an error line (a read that fails while it runs is still one, above).
    server = own_redis()
    node = make_node(redis_url=server.url)
    await node.init()
    task = asyncio.create_task(node.start())
    await wait_until(lambda: node._is_running)
    await client_for(server.url).execute_command("CLIENT", "PAUSE", "2000", "ALL")
    await asyncio.sleep(0.1)  # the loop's next read waits on the pause
    await node.stop()
    await node.disconnect()
    await asyncio.wait_for(task, 10)
    assert [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING] == []
