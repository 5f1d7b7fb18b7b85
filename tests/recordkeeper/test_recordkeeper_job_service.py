"""The job service behind the metrics POSTs: one that answers, one that drips its answer and one that never answers,
under a burst of training results mixed with step records through Redis. A POST never holds back a part write or an
acknowledgement, the POSTs go out one at a time in cycle order, each with the figures of its own cycle, and a stop
waits for them only within its bound."""

import asyncio

import pytest

from korva_core.networking.remote_historian.v2 import recordkeeper as rk

from recordkeeper_support import add, id_key, last_delivered, message, pending_count, read_parquet, step_record
from shared_support import Running, log_records, wait_until

CYCLES = 40
LOGGER = "korva_core.networking.remote_historian.v2.recordkeeper"


def training_result(i):
    """The result that ends cycle i (from 0): figures of its own, and every fifth without a mean reward."""
    payload = {"type": "ppo_training_result", "training_result": {"status": "success"}, "steps_per_sec": 100 + i,
               "episode_count": i, "success_rate": i / CYCLES}
    if i % 5 != 3:
        payload["mean_reward"] = 0.5 * i + 0.25
    return payload


def expected_body(i):
    """The metrics of cycle i: its own figures, the mean reward of the last cycle that had one."""
    mean = next(training_result(k)["mean_reward"] for k in range(i, -1, -1) if "mean_reward" in training_result(k))
    return {"iteration": i, "mean_reward": mean, "skill_name": "A", "total_iterations": CYCLES,
            "steps_per_sec": 100 + i, "scenario_idx": None, "reward_max": None, "reward_min": None,
            "episode_count": i, "mean_length": None, "min_length": None, "max_length": None,
            "success_rate": i / CYCLES}


async def burst(redis, node):
    """A step record before each of the results, then a few more step records, all of them on the streams at once:
    {stream: its last entry id}."""
    episodes, results = node.input_topic, node.training_results_topic
    last = {}
    for i in range(CYCLES):
        await add(redis, episodes, step_record(f"e{i}", 1, [float(i)], [0.5]))
        last[results] = await add(redis, results, training_result(i))
    for step in range(3):
        last[episodes] = await add(redis, episodes, step_record("last", step + 1, [1.0], [0.5]))
    return last


async def all_acknowledged(redis, node, last):
    """The last entry of each stream delivered to the group, and nothing pending."""
    for stream, entry_id in last.items():
        seen = await last_delivered(redis, stream, node.consumer_group)
        if seen is None or seen < id_key(entry_id) or await pending_count(redis, stream, node.consumer_group):
            return False
    return True


@pytest.mark.parametrize("mode", ["answers", "drips", "hangs"])
async def test_a_burst_of_results_is_acknowledged_whatever_the_job_service_does(make_node, redis, job_service,
                                                                                mode, caplog):
    service = job_service(mode=mode, answer=b"accepted" if mode == "drips" else None)
    node = make_node(skill_name="A", total_cycles=CYCLES, callback_url=service.url, job_id="job-1")
    if mode == "hangs":
        # Its POST hangs for longer than this test runs: only a POST that holds nothing back lets the rows through.
        node.callback_timeout = 600
    await node.init()
    async with Running(node):
        last = await burst(redis, node)
        await wait_until(lambda: all_acknowledged(redis, node, last), "every entry acknowledged", timeout=60)
        if mode == "hangs":
            # Acknowledged while the first POST still hangs, and no other one began beside it.
            assert len(service.posts) == 1 and service.given_up == 0 and service.most_open == 1
        else:
            await wait_until(lambda: len(service.posts) == CYCLES, "every POST", timeout=60)
    # Running's exit bounds the stop (30 s): a stop waits for the POSTs 5 s at most.
    assert service.most_open == 1
    bodies = service.bodies()
    assert bodies == [expected_body(i) for i in range(len(bodies))]
    _, cycles = read_parquet(node._cycle_output_file)
    assert cycles[1:] == [(i + 1, training_result(i).get("mean_reward"), "A", None, False) for i in range(CYCLES)]
    _, steps = read_parquet(node._output_file)
    assert len(steps) == CYCLES + 3
    warnings = [m for level, m in log_records(caplog, LOGGER) if level == "WARNING"]
    if mode == "hangs":
        assert warnings == ["[RecordKeeper] The job service took no more cycle metrics within 5 s of the stop: "
                            f"{CYCLES - 1} cycle metrics POST(s) not sent (cycle 2 of skill 'A' to cycle {CYCLES} of "
                            "skill 'A'); the POST of cycle 1 of skill 'A' under way ends by its time-out "
                            "(callback_timeout, 600 s)"]
        assert node._metrics_posts == [] and node._metrics_executor is None
    else:
        assert warnings == []


async def test_a_stop_waits_for_the_posts_queued_before_it(make_node, job_service):
    service = job_service()
    node = make_node(skill_name="A", total_cycles=CYCLES, callback_url=service.url, job_id="job-1")
    await node.init()
    for i in range(3):
        await node.process_message(message(training_result(i)))
    await node.disconnect()
    assert service.bodies() == [expected_body(i) for i in range(3)]


async def test_a_service_far_behind_loses_its_oldest_queued_cycles(make_node, job_service, caplog):
    service = job_service(mode="hangs")
    node = make_node(skill_name="A", total_cycles=CYCLES, callback_url=service.url, job_id="job-1")
    node.callback_timeout = 600
    await node.init()
    for i in range(102):
        await node.process_message(message({"type": "ppo_training_result", "mean_reward": float(i)}))
    # Cycle 1 is under way; 2 and 3 gave way to 101 and 102.
    assert [p[0] for p in node._metrics_posts] == [1] + list(range(4, 103))
    await node.disconnect()
    warnings = [m for level, m in log_records(caplog, LOGGER) if level == "WARNING"]
    assert warnings == [
        "[RecordKeeper] The job service is 100 cycle metrics POSTs behind: the metrics of cycle 2 of skill 'A' are "
        "dropped",
        "[RecordKeeper] The job service is 100 cycle metrics POSTs behind: the metrics of cycle 3 of skill 'A' are "
        "dropped",
        "[RecordKeeper] The job service took no more cycle metrics within 5 s of the stop: 99 cycle metrics POST(s) "
        "not sent (cycle 4 of skill 'A' to cycle 102 of skill 'A'); the POST of cycle 1 of skill 'A' under way ends "
        "by its time-out (callback_timeout, 600 s)"]
    assert [b["iteration"] for b in service.bodies()] == [0]
    assert len(read_parquet(node._cycle_output_file)[1]) == 103


async def test_an_override_of_the_callback_is_called_for_each_cycle(make_node, job_service):
    # The host's own callback runs as a task of its own; the node's, awaited, returns once its POST is answered.
    service = job_service()
    called = []

    class Historian(rk.RecordKeeper):
        async def _fire_cycle_callback(self, skill_name):
            called.append((skill_name, len(service.posts)))
            await super()._fire_cycle_callback(skill_name)
            called.append((skill_name, len(service.posts)))

    node = Historian(**{k: getattr(make_node(), k) for k in ("redis_url", "input_topic", "output_topic",
                                                             "consumer_group", "output_path")},
                     skill_name="A", callback_url=service.url, job_id="job-1")
    await node.init()
    for i in range(2):
        await node.process_message(message(training_result(i)))
        await wait_until(lambda: len(called) == 2 * (i + 1))
    assert called == [("A", 0), ("A", 1), ("A", 1), ("A", 2)]
    await node.disconnect()
    assert [b["iteration"] for b in service.bodies()] == [0, 1]
    assert asyncio.all_tasks() == {asyncio.current_task()}


def test_a_loop_closed_without_a_stop_tells_the_post_under_way_from_those_not_sent(make_node, job_service, caplog):
    # Five cycles finish and the event loop closes without a stop: the POST of cycle 1, under way on its thread,
    # reaches the service; cycles 2 to 5 are not sent, and the line says which is which.
    service = job_service(mode="hangs")
    node = make_node(skill_name="A", total_cycles=CYCLES, callback_url=service.url, job_id="job-1")
    node.callback_timeout = 1.0

    async def five_cycles():
        await node.init()
        for i in range(5):
            await node.process_message(message(training_result(i)))
        await wait_until(lambda: len(service.posts) == 1, "the first POST at the service")

    asyncio.run(five_cycles())
    warnings = [m for level, m in log_records(caplog, LOGGER) if level == "WARNING"]
    assert warnings == [
        "[RecordKeeper] 4 cycle metrics POST(s) not sent (cycle 2 of skill 'A' to cycle 5 of skill 'A'): their sender "
        "ended (cancelled); the POST of cycle 1 of skill 'A' was under way: it ends on its thread, answered or by its "
        "time-out (callback_timeout, 1.0 s)"]
    assert [b["iteration"] for b in service.bodies()] == [0]
    assert node._metrics_posts == []
