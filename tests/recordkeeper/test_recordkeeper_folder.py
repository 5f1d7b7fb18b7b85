"""The output folder removed under a running historian (rm -rf, as a clean-up job or a user might): the rows
acknowledged after the removal reach a final file once, through that historian's stop or, after a kill -9, through
its successor; the acknowledged rows that went with the folder are said (and counted exactly), and the stop does not
report a clean success."""

import asyncio
import logging
import os
import random
import re
import shutil
from collections import Counter

import pytest

from korva_core.networking.remote_historian.v2 import recordkeeper as rk

from recordkeeper_support import (
    Feed,
    exactly_once_problems,
    finish,
    historian,
    kill_at_next_part,
    log_lines,
    parts_left,
    read_parquet,
    recorded_steps,
    report,
    settle,
    settled,
    step_parts,
    summary_rewards,
)
from shared_support import wait_until

LOGGER = rk.__name__

FAST = ("--flush-interval", "0.1", "--claim-min-idle", "0.3")

# A removal under way as the historian looks finds the directory still there, without its lock (and may take the
# lock the historian makes again with it).
REMOVED = re.compile(r"\[RecordKeeper\] (?:Parts directory|The lock of parts directory) (?P<dir>\S+) was removed "
                     r"while the historian ran(?: \(its output folder \S+ with it\))?: (?P<rows>\d+) acknowledged "
                     r"row\(s\) in (?P<parts>\d+) part file\(s\) went with it; it (?:is made again, with its lock, "
                     r"for the rows to come|is locked again|could not be locked again \(.*\))")


def removals(text):
    """{parts directory: acknowledged rows that went with it} from the removal lines of a log."""
    went = Counter()
    for line in text.splitlines():
        if found := REMOVED.search(line):
            went[found["dir"]] += int(found["rows"])
    return went


async def remove_mid_run(child, feed, folder, rng):
    """Lets records and results flow until parts of both datasets are committed, removes the output folder while
    they flow on, and lets them flow on for a while: gives (the records written before the removal, the results
    written before it) and the task of the flow, still running (its stop event as `flow.stop`)."""
    stop = asyncio.Event()
    flow = asyncio.create_task(feed.flow(stop, "ep", pause=0.003, result_every=20))
    flow.stop = stop
    await wait_until(lambda: len(step_parts(child.parts_dir)) >= 2 and step_parts(child.cycle_parts_dir),
                     "parts of both datasets")
    await asyncio.sleep(rng.uniform(0.0, 0.1))  # anywhere between two flushes
    steps, results = len(feed.steps), len(feed.rewards)
    while folder.exists():  # as `rm -rf` run again when a file came in while it ran
        shutil.rmtree(folder, ignore_errors=True)
    await wait_until(lambda: step_parts(child.parts_dir), "a part after the removal", timeout=20)
    return steps, results, flow


def check_recorded(feed, folder, removed_at, results_at, went):
    """Problems with what the folder's final files hold: every record and result written after the removal once,
    none twice, and exactly those the log said went with the removed parts missing."""
    problems = []
    steps = recorded_steps(folder)
    if twice := {k: n for k, n in steps.items() if n > 1}:
        problems.append(f"recorded twice: {sorted(twice)[:8]}")
    if missing := [s for s in feed.steps[removed_at:] if s not in steps]:
        problems.append(f"{len(missing)} record(s) written after the removal missing: {missing[:8]}")
    lost = len(set(feed.steps) - set(steps))
    step_dir = next((d for d in went if "_cycle_summary" not in d), None)
    if lost != went.get(step_dir, 0):
        problems.append(f"{lost} record(s) missing, the log said {dict(went)}")
    rewards = summary_rewards(folder)
    if extra := rewards - Counter(feed.rewards):
        problems.append(f"summary rows recorded twice: {sorted(extra.elements())}")
    if missing := [r for r in feed.rewards[results_at:] if r not in rewards]:
        problems.append(f"results written after the removal missing: {missing}")
    cycle_dir = next((d for d in went if "_cycle_summary" in d), None)
    if (lost := len(feed.rewards) - sum(rewards.values())) != went.get(cycle_dir, 0):
        problems.append(f"{lost} summary row(s) missing, the log said {dict(went)}")
    return problems


@pytest.mark.parametrize("seed", range(2))
async def test_a_folder_removed_mid_run_then_a_stop_records_what_came_after_and_fails(seed, redis_url, redis, streams,
                                                                                     tmp_path, feed, children):
    rng = random.Random(f"removed-stop-{seed}")
    folder = tmp_path / "out"
    child = await children(redis_url, folder, *FAST).start()
    removed_at, results_at, flow = await remove_mid_run(child, feed, folder, rng)
    await asyncio.sleep(0.5)  # several flushes into the directories made again
    flow.stop.set()
    await flow
    await settle(lambda: settled(redis, streams.name("group"), feed))
    status = await child.stop()
    log = child.log()
    went = removals(log)
    problems = check_recorded(feed, folder, removed_at, results_at, went)
    if status != 3 or "acknowledged row(s) went with" not in log.split("stop failed: ", 1)[-1]:
        problems.append(f"the stop ended with status {status} without saying what went")
    if set(went) != {child.parts_dir, child.cycle_parts_dir}:
        problems.append(f"the removal lines name {dict(went)}")
    if parts_left(folder):
        problems.append(f"parts directories left: {parts_left(folder)}")
    problems += [p for p in await exactly_once_problems(redis, streams.name("group"), feed, folder)
                 if "left pending" in p]
    assert not problems, report(problems, [child])


@pytest.mark.parametrize("seed", range(3))
async def test_a_folder_removed_mid_run_then_a_kill_leaves_its_successor_every_later_row(
        seed, redis_url, redis, streams, tmp_path, feed, children, make_node, caplog):
    # Killed as a part written into the directory made again after the removal lands, or a moment after (its commit
    # under way); a successor in the same folder adopts that directory and claims what the dead one left pending.
    rng = random.Random(f"removed-kill-{seed}")
    folder = tmp_path / "out"
    child = await children(redis_url, folder, *FAST).start()
    removed_at, results_at, flow = await remove_mid_run(child, feed, folder, rng)
    await asyncio.sleep(rng.uniform(0.2, 0.5))
    fired = kill_at_next_part(child, delay=rng.choice([0.0, rng.uniform(0.0, 0.02)]))
    await wait_until(fired.is_set, "a new part and the kill")
    child.kill()
    flow.stop.set()
    await flow
    caplog.set_level(logging.WARNING, logger="korva_core.networking.remote_historian.v2.recordkeeper")
    await finish(make_node, redis, feed, folder)
    went = removals(child.log())
    problems = check_recorded(feed, folder, removed_at, results_at, went)
    if unowned := log_lines(caplog, logging.WARNING, "Parts directory"):
        problems.append(f"the successor found directories without their lock: {unowned}")
    problems += [p for p in await exactly_once_problems(redis, streams.name("group"), feed, folder)
                 if "left pending" in p or "directories left" in p]
    assert not problems, report(problems, [child])


async def test_a_parts_directory_whose_lock_alone_was_removed_is_locked_again_and_loses_nothing(
        redis_url, redis, streams, tmp_path, feed, children, make_node, caplog):
    # Only the lock file goes: the parts stay, nothing went, and the directory is an owner's again at once, so that
    # its successor adopts it after a kill.
    folder = tmp_path / "out"
    child = await children(redis_url, folder, *FAST).start()
    await feed.records("ep", 30)
    await feed.result()
    await wait_until(lambda: step_parts(child.parts_dir) and step_parts(child.cycle_parts_dir), "parts")
    os.remove(os.path.join(child.parts_dir, ".lock"))
    await feed.records("ep", 30)
    await wait_until(lambda: os.path.exists(os.path.join(child.parts_dir, ".lock")), "the lock taken again")
    await settle(lambda: settled(redis, streams.name("group"), feed))
    child.kill()
    caplog.set_level(logging.WARNING, logger="korva_core.networking.remote_historian.v2.recordkeeper")
    await finish(make_node, redis, feed, folder)
    assert f"The lock of parts directory {child.parts_dir} was removed while the historian ran: 0 acknowledged " \
           "row(s) in 0 part file(s) went with it; it is locked again" in child.log()
    assert not log_lines(caplog, logging.WARNING, "Parts directory")
    problems = await exactly_once_problems(redis, streams.name("group"), feed, folder)
    assert not problems, report(problems, [child])


async def test_parts_removed_before_their_commit_are_recorded_again_once(own_redis, client_for, streams, tmp_path,
                                                                       make_node, caplog):
    # Redis goes away as a training result's parts are written (a step part and a cycle part), so their commits
    # wait; the folder is removed meanwhile. Once Redis is back, neither part is committed: its step records are
    # read again and recorded once, its summary row is written again (behind the metadata row, which went too),
    # and only the rows acknowledged before are said to have gone.
    server = own_redis(persistence=True)
    client = client_for(server.url)
    feed = Feed(client, streams.name("episodes"), streams.name("results"))
    folder = tmp_path / "out"
    gate = asyncio.Event()

    class Gated(rk.RecordKeeper):
        async def process_message(self, message):
            if message.data.get("mean_reward") == 1.5:  # the second result
                await gate.wait()
            return await super().process_message(message)

    caplog.set_level(logging.INFO, logger=LOGGER)
    node = await historian(lambda **kw: Gated(**{k: getattr(make_node(), k) for k in (
        "input_topic", "output_topic", "consumer_group")}, training_results_topic=streams.name("results"), **kw),
        redis_url=server.url, output_path=str(folder), flush_interval=60.0, claim_min_idle=60.0)
    task = asyncio.create_task(node.start())
    await wait_until(lambda: node._is_running)
    await feed.records("before", 10)
    await feed.result()  # its rows go out with its summary row
    await wait_until(lambda: settled(client, node.consumer_group, feed))
    await feed.records("during", 10)
    await feed.result()  # held in the handler, with the ten rows in memory
    await wait_until(lambda: len(node._pending_rows) == 10)
    await asyncio.to_thread(server.stop)
    gate.set()
    await wait_until(lambda: log_lines(caplog, logging.WARNING, "Could not commit"), "a commit that waits")
    shutil.rmtree(folder)
    node.flush_interval = 0.1  # the rows read again go out without waiting for a result
    await asyncio.to_thread(server.start)
    client = client_for(server.url)
    feed.redis = client
    await wait_until(lambda: settled(client, node.consumer_group, feed), "every entry committed", timeout=30)
    await node.stop()
    with pytest.raises(RuntimeError, match=r"10 acknowledged row\(s\) went with 1 part file\(s\) removed from "):
        await asyncio.wait_for(task, 30)
    assert log_lines(caplog, logging.WARNING, "Part file ") == [
        f"[RecordKeeper] Part file {node._cycle_parts_dir}/part-00001.parquet was removed before its commit: the "
        "summary row of cycle 2 is written again",
        f"[RecordKeeper] Part file {node._parts_dir}/part-00001.parquet was removed before its commit: its 10 "
        "recorded entr(ies) stay unacknowledged and are read again"]
    assert recorded_steps(folder) == {("during", step): 1 for step in range(1, 11)}
    _, cycles = read_parquet(node._cycle_output_file)
    assert [(r[0], r[1], r[4]) for r in cycles] == [(0, None, True), (2, feed.rewards[1], False)]
    assert not parts_left(folder)
    problems = [p for p in await exactly_once_problems(client, node.consumer_group, feed, folder) if "pending" in p]
    assert not problems


GONE_MARKS = re.compile(r"\[RecordKeeper\] Parts directory (?P<dir>\S+) of a historian that is gone was removed "
                        r"before it was merged: (?P<parts>\d+) committed part file\(s\) went with it")


async def marks_keys(redis, streams):
    """The commit-marks keys of the test's group."""
    prefix = f"{streams.name('episodes')}.historian.{streams.name('group')}."
    keys = [k.decode() if isinstance(k, bytes) else k for k in await redis.keys(prefix + "*")]
    return sorted(k for k in keys if re.fullmatch(r"[0-9a-f]{16}", k[len(prefix):]))


async def test_a_folder_removed_then_a_kill_before_the_next_part_is_said_by_the_successor_once(
        redis_url, redis, streams, tmp_path, feed, children, make_node, caplog):
    # The historian dies before it sees its folder gone: it says nothing, its committed parts went with the folder
    # and its marks name them. Its successor says so, once, and lets the marks go; later rows are recorded once.
    folder = tmp_path / "out"
    child = await children(redis_url, folder, *FAST).start()
    await feed.records("ep", 40)
    await feed.result()
    await wait_until(lambda: step_parts(child.parts_dir) and step_parts(child.cycle_parts_dir), "parts")
    await settle(lambda: settled(redis, streams.name("group"), feed))
    dead_marks = await marks_keys(redis, streams)
    committed = {d: len(step_parts(d)) for d in (child.parts_dir, child.cycle_parts_dir)}
    shutil.rmtree(folder)
    child.kill()  # nothing came since its last commit: it writes and looks at nothing before it dies
    removed_at, results_at = len(feed.steps), len(feed.rewards)
    await feed.records("ep", 40)
    await feed.result()
    caplog.set_level(logging.WARNING, logger=LOGGER)
    await finish(make_node, redis, feed, folder)
    said = {m["dir"]: int(m["parts"]) for line in log_lines(caplog, logging.ERROR, "Parts directory")
            if (m := GONE_MARKS.search(line))}
    problems = []
    if "was removed while the historian ran" in child.log():
        problems.append("the historian saw the removal before its kill: the test did not test what it meant to")
    if len(dead_marks) != 1 or said != committed:
        problems.append(f"marks {dead_marks}: the successor said {said}, the parts committed were {committed}")
    if left := await marks_keys(redis, streams):
        problems.append(f"marks left after the successor's stop: {left}")
    if missing := [s for s in feed.steps[removed_at:] if s not in recorded_steps(folder)]:
        problems.append(f"{len(missing)} record(s) written after the removal missing: {missing[:8]}")
    if twice := [s for s, n in recorded_steps(folder).items() if n > 1]:
        problems.append(f"recorded twice: {twice[:8]}")
    if missing := [r for r in feed.rewards[results_at:] if r not in summary_rewards(folder)]:
        problems.append(f"results written after the removal missing: {missing}")
    caplog.clear()
    await finish(make_node, redis, feed, folder)
    if again := [line for line in caplog.messages if GONE_MARKS.search(line)]:
        problems.append(f"a second successor said it again: {again}")
    assert not problems, report(problems, [child])
