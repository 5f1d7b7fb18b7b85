"""From episode step records to rows: the parts of a record, the chains, sensor names and widths, episode end and
reason; the value and name normalisers."""

import logging

import pytest

from korva_core.networking.remote_historian.v2 import recordkeeper as rk

from recordkeeper_support import message, read_parquet


@pytest.fixture
async def node(make_node):
    node = make_node(skill_name="walk")
    await node.init()
    return node


async def row_of(node, record, timestamp=7.5):
    await node.process_message(message(record, timestamp))
    return node._pending_rows[-1]


async def test_an_empty_record_is_one_row(node):
    row = await row_of(node, {})
    assert row == {"run_id": "run-1", "sim_id": None, "episode_id": None, "step_number": None, "timestamp": 7.5,
                   "skill_name": "walk", "scenario": None, "reward": 0.0, "episode_end": None,
                   "termination_reason": None, "_obs_vec": [], "_action_vec": [], "_sim_data": {},
                   "_skill_data": {}}
    assert node._obs_dim is None and node._act_dim is None


@pytest.mark.parametrize("record, key, value", [
    ({"sim_data": {"episode_id": "e1"}, "skill_data": {"episode_id": "e2"}}, "episode_id", "e1"),
    ({"episode_id": 0, "sim_data": {"episode_id": ""}, "skill_data": {"episode_id": 12}}, "episode_id", "12"),
    ({"step_number": 0}, "step_number", None),
    ({"skill_data": {"episode_step": 0}}, "step_number", 0),
    ({"step_number": 3.9}, "step_number", 3),
    ({"step_number": " 3 "}, "step_number", 3),
    ({"sim_data": {"episode_step": 4}, "skill_data": {"step_number": 9}}, "step_number", 9),
    ({"skill_data": {"sim_id": "s2"}, "sim_data": {"result": {"sim_id": "s3"}}}, "sim_id", "s2"),
    ({"run_id": "mine"}, "run_id", "mine"),
    ({"timestamp": "12.5"}, "timestamp", 12.5),
    ({"scenario": {"level": 2, "name": "a"}}, "scenario", "{'level': 2, 'name': 'a'}"),
    ({"sim_data": {"result": {"info": {"scenario": 1e-05}}}}, "scenario", "1e-05"),
    ({"sim_data": {"result": {"scenario": 3.0}}}, "scenario", "3.0"),
    ({"skill_data": {"result": {"scenario": [1, "x", None]}}}, "scenario", "[1, 'x', None]"),
    ({"skill_data": {"teacher_reward": None, "result": {"teacher_reward": 2.0}}}, "reward", 0.0),
    ({"skill_data": {"result": {"teacher_reward": 2}}}, "reward", 2.0),
    ({"agent_data": {"result": {"teacher_reward": True}}}, "reward", 1.0),
])
async def test_chains_and_conversions(node, record, key, value):
    assert (await row_of(node, record))[key] == value


@pytest.mark.parametrize("sim_result, skill_data, end, reason", [
    ({"truncated": True}, {"result": {"teacher_terminated": True}}, "terminated", "agent_terminated"),
    ({}, {"result": {"teacher_success": True}}, None, "succeeded"),
    ({}, {"teacher_success": False, "result": {"teacher_success": True}}, None, None),
    ({"sim_terminated": True}, {}, "terminated", "sim_terminated"),
    ({"terminated": 1}, {}, "terminated", "sim_terminated"),
    ({"truncated": True}, {}, "truncated", "sim_truncated"),
    ({"sim_truncated": True}, {}, "truncated", "sim_truncated"),
    ({}, {"result": {"truncated": True}}, "truncated", "sim_truncated"),
    ({}, {"done": True}, "truncated", "agent_done"),
    ({}, {}, None, None),
])
async def test_episode_end_and_reason(node, sim_result, skill_data, end, reason):
    row = await row_of(node, {"sim_data": {"result": sim_result}, "skill_data": skill_data})
    assert (row["episode_end"], row["termination_reason"]) == (end, reason)


@pytest.mark.parametrize("sim_data, skill_result, vector, names", [
    ({"result": {"sim_sensors": {"b": 2, "a": 1}}}, {}, [2, 1], ["b", "a"]),
    ({"result": {"sim_sensors": {"b": 2, "a": 1}}}, {"sensor_names": ["a", "c"]}, [1, None], ["a", "c"]),
    ({"result": {"sim_sensors": [1.5], "sensor_names": [None, "x"]}}, {}, [1.5], ["x"]),
    ({"result": {"sim_sensors": {"a": 1}}}, {"sensor_names": [None]}, [1], None),
    ({"observation": [], "result": {"sim_sensors": [4, 5]}}, {}, [4, 5], None),
    ({"result": {"sim_sensors": [], "observation": [7]}}, {}, [], None),
    ({"result": {"sim_sensors": [], "observation": [7]}}, {"korva_obs": {"x": 1}}, [1], ["x"]),
    ({"result": {"observation": [7]}}, {}, [7], None),
    ({"result": {"sim_sensors": {"z": 1, "y": 2}}}, {}, [1, 2], ["z", "y"]),
    ({"result": {"sim_sensors": "abc"}}, {}, [None], None),
    ({"result": {"sim_sensors": [[1, 2], [3]]}}, {}, [None, 3], None),
])
async def test_observation_vector_and_names(node, sim_data, skill_result, vector, names):
    row = await row_of(node, {"sim_data": sim_data, "skill_data": {"result": skill_result}})
    assert row["_obs_vec"] == [None if v is None else float(v) for v in vector]
    assert node._obs_names == names


@pytest.mark.parametrize("action, vector", [
    ({"b": 1, "a": 2}, [2.0, 1.0]), (5, [5.0]), ("up", [None]), ([1, True, "2.5", None], [1.0, 1.0, 2.5, None]),
    (None, []),
])
async def test_action_vector(node, action, vector):
    row = await row_of(node, {"skill_data": {"result": {"action": action}}})
    assert row["_action_vec"] == vector


async def test_a_count_mismatch_warns_once(node, caplog):
    caplog.set_level(logging.DEBUG, logger=rk.__name__)
    await row_of(node, {"sim_data": {"result": {"sim_sensors": [1, 2, 3], "sensor_names": ["x", "y"]}}})
    await row_of(node, {"sim_data": {"result": {"sim_sensors": [1, 2, 3], "sensor_names": ["x", "y"]}}})
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert warnings == ["[RecordKeeper] Sensor name count (2) does not match observation length (3); falling back "
                        "to s_* columns."]
    await row_of(node, {"sim_data": {"result": {"sim_sensors": {"p": 1, "q": 2, "r": 3}}}})
    await row_of(node, {"sim_data": {"result": {"sim_sensors": {"u": 1, "v": 2, "w": 3}}}})
    assert "[RecordKeeper] Sensor name schema mismatch detected; ignoring." in caplog.messages
    assert node._obs_names == ["p", "q", "r"]


async def test_a_schema_mismatch_warns_once_then_logs_at_debug(node, caplog):
    caplog.set_level(logging.DEBUG, logger=rk.__name__)
    for names in (["a", "b"], ["c", "d"], ["e", "f"]):
        await row_of(node, {"sim_data": {"result": {"sim_sensors": dict(zip(names, [1, 2]))}}})
    messages = caplog.messages
    assert messages.count("[RecordKeeper] Sensor name schema mismatch detected; keeping initial schema to preserve "
                          "historian columns.") == 1
    assert messages.count("[RecordKeeper] Sensor name schema mismatch detected; ignoring.") == 1
    assert node._obs_names == ["a", "b"]


async def test_widths_are_fixed_once(node):
    await row_of(node, {"sim_data": {"result": {"sim_sensors": [1, 2, 3, 4]}}})
    await row_of(node, {"sim_data": {"result": {"sim_sensors": {"a": 1, "b": 2, "c": 3, "d": 4, "e": 5}}},
                        "skill_data": {"result": {"action": [1]}}})
    assert (node._obs_dim, node._act_dim) == (4, 1)
    assert node._obs_names == ["a", "b", "c", "d", "e"]
    await node.disconnect()
    columns, rows = read_parquet(node._output_file)
    assert [c[0] for c in columns][10:] == ["s_0", "s_1", "s_2", "s_3", "a_0"]
    assert rows[1][10:] == (1.0, 2.0, 3.0, 4.0, 1.0)


async def test_training_boundary_notices(make_node):
    node = make_node()
    await node.init()
    await node.process_message(message({"type": "skill_training_started", "skill_name": "a", "total_cycles": 5}))
    await node.process_message(message({"type": "skill_training_started", "skill_name": "a"}))
    assert (node._current_skill_name, node._cycle_indices, node._skill_total_cycles) == ("a", {"a": 0}, {"a": 5})
    await node.process_message(message({"type": "skill_training_started"}))
    assert node._current_skill_name is None and node._cycle_indices == {"a": 0, "": 0}
    assert (await row_of(node, {}))["skill_name"] is None
    assert len(node._pending_rows) == 1


@pytest.mark.parametrize("payload, is_result", [
    ({"type": "ppo_training_result"}, True), ({"training_result": {}}, True), ({"training_result": "x"}, False),
    ({"type": "other"}, False),
])
def test_training_result_payloads(payload, is_result):
    assert rk.RecordKeeper()._is_training_result_payload(payload) is is_result


@pytest.mark.parametrize("record", [
    {"sim_data": [1, 2]}, {"sim_data": {"result": "text"}}, {"skill_data": {"result": [1]}},
    {"step_number": "3.5"}, {"sim_data": {"result": {"info": [1]}}}, {"timestamp": "soon"},
])
async def test_records_that_fail(node, record):
    with pytest.raises((TypeError, ValueError)):
        await node.process_message(message(record))
    assert len(node._pending_rows) == 0


async def test_a_payload_that_is_no_object_is_skipped(node, caplog):
    class Message:
        data = [1, 2]
        timestamp = 1.0

    await node.process_message(Message())
    assert caplog.messages == ["[RecordKeeper] Invalid step payload: list"] and len(node._pending_rows) == 0


async def test_patched_normalisers_are_used(node, monkeypatch):
    monkeypatch.setattr(rk, "_normalize_vector", lambda value: [42])
    row = await row_of(node, {"sim_data": {"result": {"sim_sensors": [1, 2]}}})
    assert row["_obs_vec"] == [42.0] and row["_action_vec"] == [42.0]


# ------------------------------------------------------------------ normalisers --

@pytest.mark.parametrize("value, expected", [
    (None, ""), ("Speed", "speed"), ("  Sensor A  ", "sensor_a"), ("x.y/z", "x_y_z"), ("Temp (°C)", "temp_c"),
    ("pos_", "pos"), ("a__b", "a__b"), ("ÄÖ", ""), ("---", ""), ("", ""),
])
def test_normalize_field_name(value, expected):
    assert rk._normalize_field_name(value) == expected


@pytest.mark.parametrize("names, expected", [
    (["Speed", "speed", "", "x y"], ["speed", "speed_1", "s_2", "x_y"]), (["a", "A", "a"], ["a", "a_1", "a_2"]),
    ([None, "s_0"], ["s_0", "s_0_1"]), ([], []), (["a", "a_1", "a"], ["a", "a_1", "a_2"]),
    (["a_1", "a", "a"], ["a_1", "a", "a_2"]), (["b", "b_1", "b"], ["b", "b_1", "b_2"]),
])
def test_normalize_sensor_names(names, expected):
    out = rk._normalize_sensor_names(names)
    assert out == expected and len(set(out)) == len(out)


@pytest.mark.parametrize("value, expected", [
    (None, []), ([1, [2, 3]], [1, [2, 3]]), ((1, 2), [1, 2]), ({"b": 1, "a": 2}, [2, 1]), (5, [5]), ("up", ["up"]),
])
def test_normalize_vector(value, expected):
    assert rk._normalize_vector(value) == expected


@pytest.mark.parametrize("value, expected", [
    (None, None), ([2.5], 2.5), ([[2]], 2.0), ([1, 2], None), ([], None), (" 7 ", 7.0), ("abc", None), ({}, None),
    (True, 1.0), (False, 0.0), (3, 3.0), ("-inf", float("-inf")), ("1_000.5", 1000.5), (10**400, None),
])
def test_coerce_float(value, expected):
    assert rk._coerce_float(value) == expected


def nested(value, depth):
    for _ in range(depth):
        value = [value]
    return value


def test_coerce_float_opens_one_element_arrays_of_any_depth():
    assert rk._coerce_float(nested(2, 100_000)) == 2.0
    assert rk._coerce_float(nested([1, 2], 100_000)) is None
    looped = []
    looped.append(looped)
    assert rk._coerce_float(nested(looped, 3)) is None


async def test_a_deeply_nested_observation_element_is_one_value(node):
    row = await row_of(node, {"sim_data": {"observation": [nested(2, 100_000), 1.5]}, "skill_data": {"action": [1]}})
    assert row["_obs_vec"] == [2.0, 1.5]


def test_coerce_vector(caplog):
    node = rk.RecordKeeper()
    assert node._coerce_vector([1, 2, 3], 2, "obs") == [1.0, 2.0]
    assert caplog.messages == ["[RecordKeeper] obs vector length 3 exceeds schema 2; truncating"]
    caplog.clear()
    assert node._coerce_vector([1], 3, "action") == [1.0, None, None] and caplog.messages == []
    assert node._coerce_vector([], 0, "obs") == []
    with pytest.raises(TypeError):
        node._coerce_vector((1,), 1, "obs")


@pytest.mark.parametrize("raw_json", [False, True])
def test_materialize_row(raw_json):
    node = rk.RecordKeeper(include_raw_json=raw_json)
    node._obs_dim, node._act_dim, node._obs_fields = 4, 2, ["x", "y"]
    row = {"run_id": "r", "sim_id": None, "episode_id": "e", "step_number": 1, "timestamp": 1.0,
           "skill_name": None, "scenario": None, "reward": 0.5, "episode_end": None, "termination_reason": None,
           "_obs_vec": [1, "2"], "_action_vec": [True, 1, 2], "_sim_data": {}, "_skill_data": {"b": 1, "a": [1]}}
    out = node._materialize_row(row)
    expected = {k: v for k, v in row.items() if not k.startswith("_")}
    expected.update({"x": 1.0, "y": 2.0, "s_2": None, "s_3": None, "a_0": 1.0, "a_1": 1.0})
    if raw_json:
        expected.update({"sim_data_json": "{}", "skill_data_json": '{"b": 1, "a": [1]}'})
    assert out == expected and list(out) == list(expected)
    with pytest.raises(KeyError):
        node._materialize_row({"run_id": "r"})
