"""The step dataset: schema, part files, the flush on a worker thread, the drain, and the merge at shutdown."""

import asyncio
import os
import re
import shutil

import pytest

from korva_core.networking.remote_historian.v2 import recordkeeper as rk

from recordkeeper_support import feed, message, read_parquet, step_record


def records(n, episode="ep", obs_len=3, act_len=2, first=1):
    return [step_record(episode, first + i, [float(first + i)] * obs_len, [float(i)] * act_len) for i in range(n)]


@pytest.fixture
async def node(make_node):
    node = make_node()
    await node.init()
    return node


def parts(node):
    """The files of the node's parts directory, but the lock its owner holds."""
    if not os.path.isdir(node._parts_dir):
        return []
    return sorted(name for name in os.listdir(node._parts_dir) if name != ".lock")


def steps_of(path):
    return [row[3] for row in read_parquet(path)[1]]


async def test_each_drain_writes_one_part_file_with_one_schema(node):
    for batch in range(3):
        await feed(node, records(4, first=batch * 4 + 1))
        await node._drain_pending()
    assert parts(node) == ["part-00000.parquet", "part-00001.parquet", "part-00002.parquet"]
    schemas = {tuple(read_parquet(os.path.join(node._parts_dir, p))[0]) for p in parts(node)}
    assert len(schemas) == 1
    assert node._writer is None and len(node._pending_rows) == 0
    await node.disconnect()
    assert steps_of(node._output_file) == list(range(1, 13))


async def test_empty_drains_and_flushes_write_nothing(node):
    await node._drain_pending()
    assert node._flush_lock is None  # no width yet
    await feed(node, records(1))
    await node._drain_pending()
    await node._drain_pending()
    node._flush_rows([])
    assert parts(node) == ["part-00000.parquet"] and node._part_index == 1


async def test_rows_wait_until_both_widths_are_fixed(node):
    await feed(node, [step_record("ep", i + 1, [1.0, 2.0], None) for i in range(3)])
    await node._drain_pending()
    assert len(node._pending_rows) == 3 and parts(node) == []
    await feed(node, records(1, obs_len=2, act_len=1, first=4))
    await node._drain_pending()
    columns, rows = read_parquet(os.path.join(node._parts_dir, "part-00000.parquet"))
    assert [c[0] for c in columns][10:] == ["s_0", "s_1", "a_0"]
    assert [r[-1] for r in rows] == [None, None, None, 0.0]


@pytest.mark.parametrize("raw_json", [False, True])
async def test_schema_columns(make_node, raw_json):
    node = make_node(include_raw_json=raw_json)
    await node.init()
    record = step_record("ep", 1, {"Speed": 1.0, "speed": 2.0, "x y": 3.0}, [1, 2, 3, 4])
    await feed(node, [record])
    await node.disconnect()
    columns, rows = read_parquet(node._output_file)
    names = [c[0] for c in columns][10:]
    assert names == ["speed", "speed_1", "x_y", "a_0", "a_1", "a_2", "a_3"] + (
        ["sim_data_json", "skill_data_json"] if raw_json else [])
    assert node._obs_fields == ["speed", "speed_1", "x_y"]
    if raw_json:
        import json
        assert json.loads(rows[0][-2]) == record["sim_data"] and json.loads(rows[0][-1]) == record["skill_data"]


async def test_names_that_do_not_match_the_width_give_s_columns(node):
    node._obs_dim = 3
    node._act_dim = 1
    node._obs_names = ["a", "b"]
    node._pending_rows.append({"run_id": "r", "sim_id": None, "episode_id": None, "step_number": 1,
                               "timestamp": 1.0, "skill_name": None, "scenario": None, "reward": 0.0,
                               "episode_end": None, "termination_reason": None, "_obs_vec": [1, 2, 3, 4],
                               "_action_vec": [], "_sim_data": {}, "_skill_data": {}})
    await node._drain_pending()
    columns, rows = read_parquet(os.path.join(node._parts_dir, "part-00000.parquet"))
    assert [c[0] for c in columns][10:] == ["s_0", "s_1", "s_2", "a_0"]
    assert rows[0][10:] == (1.0, 2.0, 3.0, None)


def test_a_row_whose_adding_fails_leaves_nothing_for_the_next():
    # A buffered row whose observation fails half-way through: none of it stays, not even the values read before
    # the failure, which the next row took in as its first observation values.
    def failing():
        yield 1.0
        raise ValueError("no more")

    row = {"run_id": "r", "sim_id": "s", "episode_id": "e", "step_number": 1, "timestamp": 1.0, "skill_name": None,
           "scenario": None, "reward": 0.0, "episode_end": None, "termination_reason": None, "_obs_vec": [7.0],
           "_action_vec": [8.0], "_sim_data": {}, "_skill_data": {}}
    buffer = rk.RowBuffer()
    with pytest.raises(ValueError, match="no more"):
        buffer.append(dict(row, run_id="bad", _obs_vec=failing()))
    buffer.append(row)
    assert [(r["run_id"], r["_obs_vec"], r["_action_vec"]) for r in buffer] == [("r", [7.0], [8.0])]


async def test_sensors_named_like_other_columns_get_columns_of_their_own(make_node):
    node = make_node(include_raw_json=True)
    await node.init()
    names = ["reward", "a_0", "Step Number", "sim_data_json", "speed"]
    record = step_record("ep", 1, [1.0, 2.0, 3.0, 4.0, 5.0], [9.0])
    record["sim_data"]["result"]["sensor_names"] = names
    await feed(node, [record])
    await node.disconnect()
    columns = [c[0] for c in read_parquet(node._output_file)[0]]
    assert columns[10:] == ["reward_0", "a_0_1", "step_number_2", "sim_data_json_3", "speed", "a_0",
                            "sim_data_json", "skill_data_json"]
    assert node._obs_fields == columns[10:15]
    import pyarrow.parquet as pq  # selects columns by name: refuses two of one name
    table = pq.read_table(node._output_file, columns=["reward", "reward_0", "a_0", "a_0_1"])
    assert table.to_pylist() == [{"reward": 0.5, "reward_0": 1.0, "a_0": 9.0, "a_0_1": 2.0}]


async def test_lone_surrogates_are_written_as_their_escapes(make_node):
    node = make_node(skill_name="walk")
    await node.init()
    record = step_record("ep\udc80", 1, [1.0], [2.0], scenario={"k\ud800": "\udcff"})
    record["sim_data"]["sim_id"] = "s\ud800x\U0001F600"
    await feed(node, [record])
    await node.process_message(message({"type": "skill_training_started", "skill_name": "sk\udc80"}))
    await node.process_message(message({"type": "ppo_training_result", "mean_reward": 1.0}))
    assert len(node._pending_rows) == 0
    await node.disconnect()
    row = read_parquet(node._output_file)[1][0]
    assert row[1:3] == ("s\\ud800x\U0001F600", "ep\\udc80")
    assert row[6] == "{'k\\ud800': '\\udcff'}"
    assert [r[2] for r in read_parquet(node._cycle_output_file)[1]] == ["walk", "sk\\udc80"]


async def test_a_list_of_row_dicts_writes_the_same_file_as_the_buffer(node, tmp_path):
    await feed(node, records(5))
    as_dicts = [dict(row) for row in node._pending_rows]
    await node._drain_pending()
    node._flush_rows(as_dicts)
    a, b = (read_parquet(os.path.join(node._parts_dir, p)) for p in parts(node))
    assert a == b


async def test_an_overridden_materializer_is_used(make_node):
    class Tagged(rk.RecordKeeper):
        def _materialize_row(self, row):
            out = super()._materialize_row(row)
            out["scenario"] = "tagged"
            return out

    node = Tagged(output_path=make_node().output_path)
    await node.init()
    await feed(node, records(2))
    await node.disconnect()
    assert [r[6] for r in read_parquet(node._output_file)[1]] == ["tagged", "tagged"]


async def test_a_failed_flush_keeps_its_rows_for_the_next(node, caplog):
    await feed(node, records(3))
    # The parts directory is a plain file for one flush: opening the part fails.
    shutil.rmtree(node._parts_dir)
    open(node._parts_dir, "w").close()
    await node._drain_pending()
    assert len(node._pending_rows) == 3 and node._writer is None
    assert any(m.startswith("[RecordKeeper] Parquet flush of 3 rows failed; rows kept for the next flush: ")
               for m in caplog.messages)
    # The same failure again (a full disk, tried every flush interval) is counted, and said with its count at most
    # every report interval.
    for _ in range(4):
        await node._drain_pending()
    said = [m for m in caplog.messages if "Parquet flush" in m]
    assert len(said) == 1 and len(node._pending_rows) == 3
    node.read_error_report_interval = 0.0
    await node._drain_pending()
    said = [m for m in caplog.messages if "Parquet flush" in m]
    assert len(said) == 2 and re.search(r"\(5 more failure\(s\) in [0-9.]+s\)$", said[1]), said
    node.read_error_report_interval = 60.0
    await node._drain_pending()
    os.remove(node._parts_dir)
    await feed(node, records(2, first=4))
    await node._drain_pending()
    assert "[RecordKeeper] Parquet flush works again after 1 more failure(s) not logged one by one" in caplog.messages
    await node.disconnect()
    assert steps_of(node._output_file) == [1, 2, 3, 4, 5]


async def test_a_part_that_failed_while_written_is_set_aside(make_node):
    class FailsOnce(rk.RecordKeeper):
        failed = False

        def _materialize_row(self, row):
            if not FailsOnce.failed:
                FailsOnce.failed = True
                raise ValueError("broken row")
            return super()._materialize_row(row)

    node = FailsOnce(output_path=make_node().output_path)
    await node.init()
    await feed(node, records(2))
    await node._drain_pending()
    assert parts(node) == ["part-00000.parquet.failed"] and node._writer is None
    await node._drain_pending()
    assert parts(node) == ["part-00000.parquet.failed", "part-00001.parquet"]
    await node.disconnect()
    assert steps_of(node._output_file) == [1, 2] and not os.path.exists(node._parts_dir)


async def test_parts_merge_in_number_order(node):
    node._part_index = 99_999
    await feed(node, records(2))
    await node._drain_pending()
    await feed(node, records(2, first=3))
    await node._drain_pending()
    assert parts(node) == ["part-100000.parquet", "part-99999.parquet"]
    await node.disconnect()
    assert steps_of(node._output_file) == [1, 2, 3, 4]


@pytest.mark.parametrize("foreign", [None, {"compression": "zstd"}, {"write_page_index": True}])
async def test_the_merge_keeps_every_row_group_in_order(node, foreign):
    # Parts written as the historian writes them are copied as stored; a part written with other settings makes
    # the merge read and write the rows again. Either way every row, value and statistic arrives in order.
    import pyarrow.parquet as pq

    for batch in range(3):
        await feed(node, records(4, first=batch * 4 + 1))
        await node._drain_pending()
    expected = read_parquet(os.path.join(node._parts_dir, "part-00000.parquet"))[1]
    if foreign is not None:
        path = os.path.join(node._parts_dir, "part-00001.parquet")
        table = pq.read_table(path)
        os.remove(path)
        pq.write_table(table, path, **foreign)
    await node.disconnect()
    columns, rows = read_parquet(node._output_file)
    assert [r[3] for r in rows] == list(range(1, 13)) and rows[:4] == expected
    meta = pq.ParquetFile(node._output_file).metadata
    assert meta.num_row_groups == 3 and [meta.row_group(g).num_rows for g in range(3)] == [4, 4, 4]
    stats = meta.row_group(2).column(3).statistics
    assert (stats.min, stats.max) == (9, 12)
    assert pq.read_schema(node._output_file).names == node._schema.names


async def test_overlapping_disconnects_write_every_row_once(node, caplog):
    await feed(node, records(3))
    first = asyncio.create_task(node.disconnect())
    while len(node._pending_rows):
        await asyncio.sleep(0)
    # Rows that arrive while the first shutdown's flush runs (the loop still handling its reply): no failure, the
    # second shutdown writes them.
    await feed(node, records(2, first=4))
    second = asyncio.create_task(node.disconnect())
    await asyncio.gather(first, second)
    assert steps_of(node._output_file) == [1, 2, 3, 4, 5]
    assert [r.getMessage() for r in caplog.records if r.levelname == "ERROR"] == []
    # A repeated disconnect with new rows keeps the earlier ones too; one without changes nothing.
    await feed(node, records(1, first=6))
    await node.disconnect()
    before = open(node._output_file, "rb").read()
    await node.disconnect()
    assert open(node._output_file, "rb").read() == before
    assert steps_of(node._output_file) == [1, 2, 3, 4, 5, 6]
    # Parts directories its own merges removed and later writes made again are no removal under it.
    assert [r.getMessage() for r in caplog.records if "was removed" in r.getMessage()] == []


async def test_a_final_file_written_by_someone_else_is_not_replaced(node, caplog):
    await feed(node, records(2))
    with open(node._output_file, "wb") as f:
        f.write(b"someone else's")
    with pytest.raises(RuntimeError, match="could not be merged"):  # its rows stay in their part
        await node.disconnect()
    assert open(node._output_file, "rb").read() == b"someone else's"
    assert parts(node) == ["part-00000.parquet"]
    assert any("Failed to compact 1 part file(s)" in m and "not written by this historian" in m
               for m in caplog.messages)


async def test_a_corrupt_part_stays_on_disk_and_the_stop_says_its_rows_are_not_in_the_file(node, caplog):
    await feed(node, records(2))
    await node._drain_pending()
    with open(os.path.join(node._parts_dir, "part-00001.parquet"), "wb") as f:
        f.write(b"not parquet")
    # The merge fails (as on a full disk): the rows are in their parts, not in the final file, and the stop says so
    # as any stop that leaves rows out of its final files does.
    with pytest.raises(RuntimeError, match=f"the part files in {re.escape(node._parts_dir)} could not be merged "
                                           f"into {re.escape(node._output_file)} "):
        await node.disconnect()
    line = next(m for m in caplog.messages if m.startswith("[RecordKeeper] Failed to compact"))
    assert line.startswith(f"[RecordKeeper] Failed to compact 2 part file(s) from {node._parts_dir} into "
                           f"{node._output_file}; leaving parts on disk: ")
    assert parts(node) == ["part-00000.parquet", "part-00001.parquet"] and not os.path.exists(node._output_file)


async def test_a_parts_directory_without_parquet_files_is_removed(node):
    with open(os.path.join(node._parts_dir, "notes.txt"), "w") as f:
        f.write("x")
    await node.disconnect()
    assert not os.path.exists(node._parts_dir) and not os.path.exists(node._output_file)


async def test_rows_without_an_action_are_written_without_action_columns_at_shutdown(node, caplog):
    await feed(node, [step_record("ep", 1, [1.0], None), step_record("ep", 2, [1.0], None)])
    await node.disconnect()
    assert caplog.messages.count("[RecordKeeper] No step record so far carried an action: the rows are written "
                                 "without action columns") == 1
    columns, rows = read_parquet(node._output_file)
    assert [c for c, _ in columns if c.startswith("a_")] == [] and [(r[2], r[3]) for r in rows] == [("ep", 1),
                                                                                                  ("ep", 2)]


@pytest.mark.parametrize("missing, key, column", [("action", "action", "a_"), ("observation", "obs", "s_")])
async def test_vectors_after_a_width_fixed_at_zero_are_dropped_with_one_warning(node, caplog, missing, key, column):
    # The first rows went out before any record carried the vector: its width is 0 for the historian's life, and
    # the vectors of later records are dropped, counted, and told by one warning, not a line each.
    def rows(first, count, carried):
        vector = [1.0, 2.0] if carried else None
        return [step_record("ep", step, vector if missing == "observation" else [1.0],
                            vector if missing == "action" else [1.0]) for step in range(first, first + count)]

    await feed(node, rows(1, 2, carried=False))
    await node.disconnect()
    for first, count in ((3, 5), (8, 3)):
        await feed(node, rows(first, count, carried=True))
        await node.disconnect()
    assert not [m for m in caplog.messages if "exceeds schema" in m]
    dropped = [m for m in caplog.messages if f"{missing}(s) dropped" in m]
    assert dropped == [f"[RecordKeeper] 5 {missing}(s) dropped: no step record had carried one when the first rows "
                       f"were written, so the dataset has no {missing} columns; later ones are dropped too (counted "
                       f"in _dropped_vectors)"]
    assert node._dropped_vectors == {key: 8}
    columns, table = read_parquet(node._output_file)
    assert not [c for c, _ in columns if c.startswith(column)] and [r[3] for r in table] == list(range(1, 11))


async def test_disconnect_before_init_writes_nothing(make_node, out_dir):
    node = make_node()
    await node.disconnect()
    assert not out_dir.exists()


async def test_an_error_closing_a_left_open_writer_ends_disconnect(node):
    class Broken:
        def close(self):
            raise OSError("disk gone")

    node._writer = Broken()
    await feed(node, records(1))
    with pytest.raises(OSError, match="disk gone"):
        await node.disconnect()
    assert os.path.isdir(node._parts_dir)
