"""Training cycles: cycle summaries after one metadata row, the drain of a cycle's step rows, and the metrics POST to
a job service (a capturing HTTP server on loopback)."""

import asyncio
import os
import shutil

import pytest

from korva_core.networking.remote_historian.v2 import recordkeeper as rk

from recordkeeper_support import add, message, read_parquet, step_record
from shared_support import Running, wait_until

CYCLE_COLUMNS = [("cycle_index", "BIGINT"), ("average_reward", "DOUBLE"), ("skill_name", "VARCHAR"),
                 ("total_cycles", "BIGINT"), ("is_metadata", "BOOLEAN")]


def result(mean_reward=None, status="success", **stats):
    payload = {"type": "ppo_training_result", "training_result": {"status": status}, **stats}
    if mean_reward is not None:
        payload["mean_reward"] = mean_reward
    return payload


async def test_two_skills_through_redis(make_node, redis, streams, job_service):
    service = job_service()
    node = make_node(skill_name="A", total_cycles=10, callback_url=service.url, job_id="job/7?x")
    await node.init()
    episodes, results = streams.name("episodes"), streams.name("results")
    async with Running(node) as running:
        sent = 0

        async def cycle(records, outcome):
            nonlocal sent
            for r in records:
                await add(redis, episodes, r)
            sent += len(records)
            await running.delivered(redis, episodes, sent)
            await add(redis, results, outcome)

        await cycle([step_record("e1", i + 1, [1.0, 2.0], [0.5]) for i in range(3)],
                    result(1.5, steps_per_sec=100, scenario_idx=2, episode_count=4))
        await wait_until(lambda: len(service.posts) == 1)
        await add(redis, episodes, {"type": "skill_training_started", "skill_name": "B", "total_cycles": 4})
        await cycle([step_record("e2", i + 1, [3.0, 4.0], [0.25]) for i in range(2)], result(2))
        await cycle([step_record("e3", 1, [5.0, 6.0], [0.125])], result(status="failed"))
        await cycle([], result(3.0, success_rate=0.5))
        await wait_until(lambda: len(service.posts) == 3)
    # Every step row once, in order; the failed result closed no cycle.
    _, steps = read_parquet(node._output_file)
    assert [(r[2], r[5]) for r in steps] == [("e1", "A")] * 3 + [("e2", "B")] * 2 + [("e3", "B")]
    columns, cycles = read_parquet(node._cycle_output_file)
    assert columns == CYCLE_COLUMNS
    assert cycles == [(0, None, "A", 10, True), (1, 1.5, "A", None, False), (1, 2.0, "B", None, False),
                      (2, 3.0, "B", None, False)]
    paths = {p[0] for p in service.posts}
    assert paths == {"/internal/jobs/job%2F7%3Fx/cycle-metrics"}
    assert {p[1] for p in service.posts} == {"application/json"}
    bodies = [p[2] for p in service.posts]
    assert bodies[0] == {"iteration": 0, "mean_reward": 1.5, "skill_name": "A", "total_iterations": 10,
                         "steps_per_sec": 100, "scenario_idx": 2, "reward_max": None, "reward_min": None,
                         "episode_count": 4, "mean_length": None, "min_length": None, "max_length": None,
                         "success_rate": None}
    assert list(bodies[0]) == ["iteration", "mean_reward", "skill_name", "total_iterations", "steps_per_sec",
                               "scenario_idx", "reward_max", "reward_min", "episode_count", "mean_length",
                               "min_length", "max_length", "success_rate"]
    assert [(b["iteration"], b["skill_name"], b["total_iterations"], b["mean_reward"]) for b in bodies[1:]] == [
        (0, "B", 4, 2.0), (1, "B", 4, 3.0)]
    assert bodies[2]["success_rate"] == 0.5


async def test_a_rejected_callback_is_a_warning_and_nothing_is_lost(make_node, job_service, caplog):
    service = job_service(status=500)
    node = make_node(skill_name="A", callback_url=service.url, job_id="j1")
    await node.init()
    await node.process_message(message(step_record("e", 1, [1.0], [1.0])))
    await node.process_message(message(result(1.0)))
    await wait_until(lambda: any("answered HTTP 500" in m for m in caplog.messages))
    line = next(m for m in caplog.messages if "answered HTTP 500" in m)
    assert line == "[RecordKeeper] Cycle metrics callback for cycle 1 of skill 'A' answered HTTP 500: rejected"
    await node.process_message(message(result(2.0)))
    await wait_until(lambda: len(service.posts) == 2)
    await node.disconnect()
    assert len(read_parquet(node._output_file)[1]) == 1
    assert [r[0] for r in read_parquet(node._cycle_output_file)[1]] == [0, 1, 2]


async def callbacks_done():
    await wait_until(lambda: len(asyncio.all_tasks()) == 1)


@pytest.mark.parametrize("status, answer, line", [
    (200, b"a" + "\u00e9".encode() * 150, None),  # the first 200 bytes end inside a character
    (503, b"down \xff\xfe", "[RecordKeeper] Cycle metrics callback for cycle 1 of skill 'A' answered HTTP 503: "
                            "down \ufffd\ufffd"),
])
async def test_an_answer_that_is_not_utf8_is_taken_as_it_came(make_node, job_service, caplog, status, answer, line):
    service = job_service(status=status, answer=answer)
    node = make_node(skill_name="A", callback_url=service.url, job_id="j1")
    await node.init()
    await node.process_message(message(result(1.0)))
    await wait_until(lambda: len(service.posts) == 1)
    await callbacks_done()
    lines = [m for m in caplog.messages if "Cycle metrics callback" in m]
    assert lines == ([line] if line else [])


async def test_a_callback_url_with_a_nul_posts_nowhere(make_node, job_service, caplog):
    service = job_service()
    node = make_node(callback_url=service.url + "\x00/elsewhere", job_id="j")
    await node.init()
    await node.process_message(message(result(1.0)))
    await callbacks_done()
    assert service.posts == []
    assert any("Cycle metrics callback failed for cycle 1" in m and "NUL" in m for m in caplog.messages)


async def test_an_unreachable_service_is_a_warning(make_node, caplog):
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    node = make_node(callback_url=f"http://127.0.0.1:{port}", job_id="j")
    await node.init()
    await node.process_message(message(result(1.0)))
    await wait_until(lambda: any("Cycle metrics callback failed for cycle 1" in m for m in caplog.messages))


@pytest.mark.parametrize("url, job", [(None, "j"), ("http://127.0.0.1:9", None), ("///", "j")])
async def test_no_callback_without_url_and_job(make_node, url, job, monkeypatch):
    node = make_node(callback_url=url, job_id=job)
    await node.init()
    calls = []
    monkeypatch.setattr(type(node), "_fire_cycle_callback", lambda self, skill: calls.append(skill))
    await node.process_message(message(result(1.0)))
    assert calls == []


@pytest.mark.parametrize("status, counts", [("success", True), (None, True), ("", True), ("failed", False),
                                            ("Success", False), ({}, True)])
async def test_which_results_count(make_node, status, counts):
    node = make_node()
    await node.init()
    await node.process_message(message({"type": "ppo_training_result", "training_result": {"status": status}}))
    assert node._cycle_indices == ({"": 1} if counts else {})


async def test_a_result_without_training_result_counts(make_node):
    node = make_node(skill_name="s")
    await node.init()
    await node.process_message(message({"type": "ppo_training_result"}))
    await node.process_message(message({"training_result": {}}))
    assert node._cycle_indices == {"s": 2}
    assert node._last_cycle_average_reward == {}


async def test_a_text_mean_reward_fails_and_records_only_the_statistics(make_node):
    node = make_node(skill_name="s")
    await node.init()
    with pytest.raises(TypeError):
        await node.process_message(message(result("high", steps_per_sec=5)))
    assert node._last_cycle_steps_per_sec == {"s": 5} and node._cycle_indices == {}
    assert node._cycle_part_index == 0


async def test_a_failed_summary_write_is_kept_and_written_in_order(make_node, caplog):
    # The cycle parts directory is a plain file while the first two results come: their rows wait, and the next
    # flush writes them, in order, before the third's.
    node = make_node(skill_name="s")
    await node.init()
    shutil.rmtree(node._cycle_parts_dir)
    open(node._cycle_parts_dir, "w").close()
    await node.process_message(message(result(1.0)))
    await node.process_message(message(result(2.0)))
    assert [p[:3] for p in node._pending_cycles] == [("s", 1.0, 1), ("s", 2.0, 2)]
    assert node._cycle_indices == {"s": 2}
    os.remove(node._cycle_parts_dir)
    await node.process_message(message(result(3.0)))
    assert node._pending_cycles == []
    await node.disconnect()
    assert [r[:2] for r in read_parquet(node._cycle_output_file)[1]] == [(0, None), (1, 1.0), (2, 2.0), (3, 3.0)]
    assert "The summary row of cycle 1 of skill 's' could not be written" in caplog.text


async def test_a_summary_row_still_unwritten_at_shutdown_fails_the_stop(make_node, caplog):
    node = make_node(skill_name="s")
    await node.init()
    shutil.rmtree(node._cycle_parts_dir)
    open(node._cycle_parts_dir, "w").close()
    await node.process_message(message(result(1.0)))
    with pytest.raises(RuntimeError, match=r"1 cycle summary row\(s\) could not be written at shutdown"):
        await node.disconnect()


async def test_a_failed_metadata_write_keeps_the_metadata_row_first(make_node, monkeypatch):
    node = make_node(skill_name="s", total_cycles=2)
    await node.init()
    real = rk.RecordKeeper._write_cycle_metadata
    calls = []

    def flaky(self):
        calls.append(1)
        if len(calls) == 1:
            raise OSError("no space")
        return real(self)

    monkeypatch.setattr(rk.RecordKeeper, "_write_cycle_metadata", flaky)
    # The first write fails in its metadata row: the part goes aside, and the row waits for the flush that follows,
    # whose part starts with the metadata row.
    await node.process_message(message(result(1.0)))
    assert node._cycle_writer is None and node._pending_cycles == []
    await node.process_message(message(result(2.0)))
    await node.disconnect()
    assert read_parquet(node._cycle_output_file)[1] == [(0, None, "s", 2, True), (1, 1.0, "s", None, False),
                                                        (2, 2.0, "s", None, False)]
    assert os.listdir(os.path.dirname(node._cycle_output_file)).count(
        os.path.basename(node._cycle_parts_dir)) == 0


async def test_no_counted_result_writes_no_cycle_file(make_node):
    node = make_node()
    await node.init()
    await node.process_message(message(step_record("e", 1, [1.0], [1.0])))
    await node.disconnect()
    assert os.path.exists(node._output_file) and not os.path.exists(node._cycle_output_file)


async def test_cycle_operations_before_init(make_node):
    node = make_node()
    with pytest.raises(RuntimeError, match="Historian cycle schema not initialized"):
        node._ensure_cycle_writer()
    with pytest.raises(TypeError):
        node._finalize_cycle_summary("x")
    with pytest.raises(TypeError):
        node._write_cycle_summary(1.0, None)
