"""The README's main command: episodes through the chain simulator relay -> perceptor relay -> agent relay, on any
classic-control environment, each run on streams of its own."""

import asyncio
import errno
import functools
import json
import logging
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import duckdb
import pyarrow.parquet
import pytest
import redis.asyncio

from korva_core.episodes import demo, nodes
from korva_core.episodes.nodes import (
    PERCEPTOR_OUTPUT,
    SIM_OUTPUT,
    RunningNodes,
    caught_up,
    chain_streams,
    make_chain,
    make_historian,
    perceptors_for,
    run_names,
)


def test_the_chain_puts_the_perceptor_relay_between_the_simulator_and_the_agent():
    sim, perceptor, agent = make_chain("redis://127.0.0.1:1/0", "CartPole-v1")
    assert (type(sim).__name__, type(perceptor).__name__, type(agent).__name__) == (
        "WorldRelay", "SenseRelay", "PolicyRelay")
    assert (sim.output_topic, perceptor.input_topic) == (SIM_OUTPUT, SIM_OUTPUT)
    assert (perceptor.output_topic, agent.input_topic) == (PERCEPTOR_OUTPUT, PERCEPTOR_OUTPUT)
    assert agent.context.perceptors_handled_externally is True
    assert [p.name for p in agent.context.orchestration.perceptors] == [p.name for p in perceptor.perceptor_impls]
    # Without perceptors, the agent reads the simulator's output.
    sim, agent = make_chain("redis://127.0.0.1:1/0", "MountainCar-v0")
    assert agent.input_topic == sim.output_topic and perceptors_for("MountainCar-v0") == []
    assert chain_streams("MountainCar-v0").agent_input is None


def test_a_run_id_gives_the_run_streams_and_a_simulation_of_its_own():
    names = run_names("CartPole-v1", "r-1")
    assert names.all_streams() == ["korva.r-1.sim.input", "korva.r-1.sim.output", "korva.r-1.perceptor.output",
                                   "korva.r-1.agent.output", "korva.r-1.episodes"]
    assert names.sim_id == "sim-r-1"
    sim, perceptor, agent = make_chain("redis://127.0.0.1:1/0", "CartPole-v1", names.streams)
    assert (sim.input_topic, agent.output_topic) == ("korva.r-1.sim.input", "korva.r-1.agent.output")
    # Without one, the fixed names.
    assert run_names("Acrobot-v1").all_streams() == ["korva.sim.input", "korva.sim.output", "korva.agent.output",
                                                     "korva.episodes"]
    for bad in ("", "a b", "-x", "a.b", "x" * 65, "a/b"):
        with pytest.raises(ValueError, match="run id"):
            run_names("CartPole-v1", bad)


def recorded(path):
    """(episode id, sim id, rows) of the historian's file."""
    con = duckdb.connect()
    try:
        return con.execute("SELECT episode_id, any_value(sim_id), count(*) FROM read_parquet(?) GROUP BY episode_id "
                           "ORDER BY min(timestamp)", [str(path)]).fetchall()
    finally:
        con.close()


@pytest.mark.parametrize("processes, db", [(False, 1), (True, 2)], ids=["tasks", "processes"])
async def test_the_demo_table_shows_the_agent_saw_the_perceptor_features(redis_server, capfd, tmp_path, processes,
                                                                         db, redis):
    args = demo.parse_args(["--episodes", "2", "--max-steps", "30", "--redis-url",
                            f"redis://127.0.0.1:{redis_server['port']}/{db}", "--output", str(tmp_path)]
                           + ["--processes"] * processes)
    results = await demo.run(args)
    out, err = capfd.readouterr()
    assert results[0].terminated  # the weak policy
    assert results[1].steps == 30 and results[1].termination == "step limit"  # the controller reading the feature
    rows = re.findall(r"^\s+(\d+)\s+(\d+)\s+[\d.]+\s+\S+.*?(\d+)/(\d+) observations$", out, re.M)
    assert [(int(e), int(s), int(seen), int(of)) for e, s, seen, of in rows] == [
        (1, results[0].steps, results[0].steps + 1, results[0].steps + 1), (2, 30, 31, 31)]
    assert "perceptor features: pole_momentum_sign, cart_offset, pole_angle_change" in out
    assert "through the three relays" in out
    # The make reply reaches only the runner: the perceptor relay joins the chain after it.
    assert "Unknown request type" not in err and "WARNING" not in err
    # The historian's file is named after the run and holds its episodes.
    assert [(e, sim, n) for e, sim, n in recorded(tmp_path / f"v2_recordkeeper_{args.run_id}.parquet")] == [
        (r.episode_id, f"sim-{args.run_id}", r.steps + 1) for r in results]
    # The run's streams are gone.
    assert await redis.keys(f"korva.{args.run_id}.*") == []


async def test_the_file_says_how_each_episode_ended_and_its_rewards_add_up_to_its_return(redis_url, tmp_path):
    # The weak policy lets the pole fall; the controller balances it until the step limit.
    args = demo.parse_args(["--episodes", "2", "--max-steps", "30", "--redis-url", redis_url, "--output",
                            str(tmp_path), "--quiet"])
    results = await demo.run(args)
    assert [r.termination for r in results] == ["terminated", "step limit"]
    con = duckdb.connect()
    try:
        rows = con.execute("SELECT episode_id, step_number, reward, episode_end, termination_reason FROM "
                           "read_parquet(?) ORDER BY timestamp", [str(tmp_path / f"v2_recordkeeper_{args.run_id}"
                                                                          f".parquet")]).fetchall()
    finally:
        con.close()
    for result, end in zip(results, [("terminated", "sim_terminated"), ("truncated", "sim_truncated")]):
        episode = [row[1:] for row in rows if row[0] == result.episode_id]
        assert [step for step, *_ in episode] == list(range(result.steps + 1))
        # Only its last row says how it ended: the simulation ended it, no teacher (the demo's agent has none).
        assert [tuple(row[2:]) for row in episode] == [(None, None)] * result.steps + [end]
        # Without a teacher the agent passes the environment's reward on: the table's return is their sum.
        assert sum(reward for _, reward, *_ in episode) == pytest.approx(result.total_return)


@pytest.mark.parametrize("env_id, sensors, actions", [
    ("Acrobot-v1", ["cos_theta1", "sin_theta1", "cos_theta2", "sin_theta2", "theta1_velocity", "theta2_velocity"],
     {0, 1, 2}),
    ("Pendulum-v1", ["cos_theta", "sin_theta", "angular_velocity"], (-2.0, 2.0)),  # a Box action: a torque
    ("FrozenLake-v1", ["state"], {0, 1, 2, 3}),  # a Discrete observation
])
async def test_the_demo_runs_any_classic_environment_with_policies_sized_from_its_spaces(
        redis_url, tmp_path, env_id, sensors, actions, redis):
    args = demo.parse_args(["--env", env_id, "--episodes", "2", "--max-steps", "12", "--redis-url", redis_url,
                            "--output", str(tmp_path), "--keep-streams", "--quiet"])
    results = await demo.run(args)
    assert len(results) == 2 and all(0 < r.steps <= 12 for r in results)
    path = str(tmp_path / f"v2_recordkeeper_{args.run_id}.parquet")
    assert [n for *_, n in recorded(path)] == [r.steps + 1 for r in results]
    # Every step recorded the environment's sensors and an action of its space, the first episode's policy and the
    # second's (the last row of each is its closing request, without an action).
    con = duckdb.connect()
    try:
        columns = [c[0] for c in con.execute("DESCRIBE SELECT * FROM read_parquet(?)", [path]).fetchall()]
        taken = [a for (a,) in con.execute("SELECT a_0 FROM read_parquet(?) WHERE a_0 IS NOT NULL", [path]).fetchall()]
    finally:
        con.close()
    assert columns[10:] == [*sensors, "a_0"]
    assert len(taken) >= sum(r.steps for r in results)
    if isinstance(actions, set):
        assert set(taken) <= actions
    else:
        assert all(actions[0] <= a <= actions[1] for a in taken) and len(set(taken)) > 1
    # Kept as asked, with the ledger the historian keeps beside its episodes stream; its commit marks are gone.
    names = run_names(env_id, args.run_id)
    ledger = f"{names.episodes}.historian.korva-historian-group"
    assert sorted(k.decode() for k in await redis.keys(f"korva.{args.run_id}.*")) == sorted(
        [*names.all_streams(), ledger])
    await redis.delete(*names.all_streams(), ledger)


async def test_a_run_whose_historian_wrote_no_file_fails_and_keeps_its_records_for_a_run_with_its_run_id(
        redis_url, tmp_path, redis, capsys, monkeypatch):
    out = tmp_path / "out"
    args = demo.parse_args(["--episodes", "3", "--max-steps", "150", "--redis-url", redis_url, "--output", str(out),
                            "--quiet"])
    with monkeypatch.context() as patch:
        # Its historian never catches up (no flush succeeds): the run need not wait its whole half minute for that.
        patch.setattr(demo, "caught_up", functools.partial(demo.caught_up, timeout=5.0))
        run = asyncio.create_task(demo.run(args))
        names = run_names(args.env, args.run_id)
        while not await redis.xlen(names.episodes):  # the historian's first records are on their way
            await asyncio.sleep(0.01)
        shutil.rmtree(out)
        out.write_text("")  # its folder is gone: the file cannot be written
        with pytest.raises(demo.DemoError, match="historian") as failed:
            await run
    # The records it could not write stay pending in its group, and the streams that hold them stay.
    pending = await redis.xpending_range(names.episodes, "korva-historian-group", "-", "+", 100_000)
    assert pending
    assert sorted(k.decode() for k in await redis.keys(f"korva.{args.run_id}.*")) == sorted(names.all_streams())
    assert f"this run's streams are kept ({len(pending)} step records unrecorded): a run with --run-id " \
           f"{args.run_id} records what its historian did not" in str(failed.value)
    left = set()
    for entry in pending:
        (_, fields), = await redis.xrange(names.episodes, entry["message_id"], entry["message_id"])
        record = json.loads(fields[b"data"])
        left.add((record["episode_id"], record["step_number"]))

    # Its folder back, a run with the same run id records them beside its own, and then removes the streams.
    out.unlink()
    again = demo.parse_args(["--episodes", "1", "--max-steps", "20", "--redis-url", redis_url, "--output", str(out),
                             "--run-id", args.run_id])
    capsys.readouterr()
    results = await demo.run(again)
    said = capsys.readouterr().out
    assert f"an earlier run of {args.run_id} left {len(pending)} step records unrecorded" in said
    rows = duckdb.connect().execute("SELECT episode_id, step_number FROM read_parquet(?)",
                                    [str(out / f"v2_recordkeeper_{args.run_id}.parquet")]).fetchall()
    assert left <= set(rows) and len(rows) == len(set(rows)) == len(left) + results[0].steps + 1
    assert await redis.keys(f"korva.{args.run_id}.*") == []


async def test_with_the_demos_own_server_the_records_its_historian_could_not_write_are_said_lost(tmp_path,
                                                                                                  monkeypatch, caplog):
    out = tmp_path / "out"
    monkeypatch.delenv(nodes.REDIS_URL_VARIABLE, raising=False)
    args = demo.parse_args(["--episodes", "3", "--max-steps", "150", "--output", str(out), "--quiet"])
    assert args.own_redis
    # Where the run's table is, among the log lines.
    table = demo.print_table
    monkeypatch.setattr(demo, "print_table", lambda *given: (demo.logger.warning("the table"), table(*given)))
    names = run_names(args.env, args.run_id)
    with demo.local_redis(lambda text: None) as url:
        args.redis_url = url
        client = redis.asyncio.Redis.from_url(url)
        try:
            run = asyncio.create_task(demo.run(args))
            while not await client.xlen(names.episodes):  # the historian's first records are on their way
                await asyncio.sleep(0.01)
            shutil.rmtree(out)
            out.write_text("")  # its folder is gone: the file cannot be written
            with pytest.raises(demo.DemoError, match="historian") as failed:
                await run
            # What the server still holds of them, which goes with it.
            [group] = await client.xinfo_groups(names.episodes)
            left = group["pending"] + (group["lag"] or 0)
        finally:
            await client.aclose()
    # The run's last line says what was lost and how much, and claims nothing kept, nor anything left for another
    # historian.
    assert left and str(failed.value).endswith(
        f"; {left} step records its historian did not write are lost with the demo's own Redis server (on a server "
        f"given with --redis-url they stay for a run with the same --run-id to record)")
    assert str(failed.value).startswith(f"the historian's shutdown failed: it could not write {left} step rows into "
                                        f"{str(out)!r} (")
    assert "kept" not in str(failed.value) and "next historian" not in str(failed.value)
    # Once the episodes ended, the run did not wait for a historian whose flushes fail: its flush failed at most
    # once more before its shutdown's last try (not every 2 s for half a minute).
    # (Its flushes may all have failed before the table: none after it is right too.)
    said = [m for m in (r.getMessage() for r in caplog.records) if m == "the table" or "Parquet flush of" in m]
    assert len(said) > 1 and len(said[said.index("the table") + 1:]) <= 2, said


@pytest.mark.parametrize("environment", [{}, {nodes.REDIS_URL_VARIABLE: ""}], ids=["unset", "empty"])
def test_keep_streams_is_refused_without_a_server_of_the_users_own(environment, monkeypatch, capsys):
    monkeypatch.delenv(nodes.REDIS_URL_VARIABLE, raising=False)
    for name, value in environment.items():
        monkeypatch.setenv(name, value)
    with pytest.raises(SystemExit) as exit:
        demo.parse_args(["--keep-streams"])
    assert exit.value.code == 2
    assert capsys.readouterr().err.strip().splitlines()[-1].endswith(
        "error: argument --keep-streams: keeps streams only on a server given with --redis-url or $KORVA_REDIS_URL: "
        "the demo's own Redis server ends with the demo")
    monkeypatch.setenv(nodes.REDIS_URL_VARIABLE, "redis://127.0.0.1:1/0")
    assert demo.parse_args(["--keep-streams"]).keep_streams


async def test_a_run_id_that_is_running_on_the_server_is_refused_at_its_start(redis_url, tmp_path, redis,
                                                                              monkeypatch):
    monkeypatch.setattr(demo, "LEASE_SECONDS", 0.5)  # the running demo renews its mark many times meanwhile
    common = ["--redis-url", redis_url, "--run-id", f"twice-{time.monotonic_ns()}", "--quiet"]
    first = asyncio.create_task(demo.run(demo.parse_args([*common, "--episodes", "1000", "--max-steps", "200",
                                                          "--output", str(tmp_path / "first")])))
    names = run_names("CartPole-v1", demo.parse_args(common).run_id)
    while not await redis.xlen(names.episodes):  # it runs
        await asyncio.sleep(0.01)
    await asyncio.sleep(1.0)  # twice its mark's life
    second = demo.parse_args([*common, "--output", str(tmp_path / "second")])
    started = time.monotonic()
    with pytest.raises(demo.DemoError) as refused:
        await demo.run(second)
    assert time.monotonic() - started < 5  # at its start, not after the half minute its schema would wait
    assert str(refused.value) == (
        f"run {second.run_id} is running on Redis at {redis_url}: another demo runs it (the mark of one killed "
        f"outright lapses within 0.5 s); give this one another --run-id")
    assert not (tmp_path / "second").exists() or list((tmp_path / "second").iterdir()) == []
    # The first goes on undisturbed.
    episodes = await redis.xlen(names.episodes)
    await asyncio.sleep(0.5)
    assert not first.done() and await redis.xlen(names.episodes) > episodes
    first.cancel()
    with pytest.raises(asyncio.CancelledError):
        await first
    assert await redis.keys(f"korva.{second.run_id}.*") == []
    # Once it ended, the run id is free again.
    assert len(await demo.run(demo.parse_args([*common, "--episodes", "1", "--max-steps", "5",
                                               "--output", str(tmp_path / "again")]))) == 1


async def test_a_temporary_folder_that_takes_no_policies_is_named(redis_url, tmp_path, monkeypatch):
    def full_disk(path, weights, bias):  # a write on a full disk fails without naming its file
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))

    monkeypatch.setattr(demo, "save_linear_policy", full_disk)
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path / "tmp"))
    (tmp_path / "tmp").mkdir()
    args = demo.parse_args(["--episodes", "1", "--redis-url", redis_url, "--output", str(tmp_path / "out"), "--quiet"])
    with pytest.raises(demo.DemoError) as failed:
        await demo.run(args)
    assert re.fullmatch(rf"cannot write the agent's policies into the temporary folder "
                        rf"'{re.escape(str(tmp_path))}/tmp/korva-demo-models-\w+': no space left on device",
                        str(failed.value))
    assert list((tmp_path / "tmp").iterdir()) == []


async def test_a_run_drops_what_a_killed_run_of_its_run_id_left_to_its_relays(redis_url, tmp_path, redis, caplog):
    common = ["--redis-url", redis_url, "--run-id", f"after-kill-{time.monotonic_ns()}", "--episodes", "1",
              "--max-steps", "20", "--quiet"]
    first = demo.parse_args([*common, "--output", str(tmp_path / "first"), "--keep-streams"])
    await demo.run(first)
    # What a demo killed outright leaves (the relays of the run in its process): a request each relay had read and
    # not answered, pending in its group.
    names = run_names(first.env, first.run_id)
    for stream in (names.streams.sim_input, names.streams.sim_output, names.streams.agent_input):
        [group] = await redis.xinfo_groups(stream)
        (_, fields), = await redis.xrevrange(stream, count=1)
        await redis.xadd(stream, fields)
        await redis.xreadgroup(group["name"], "a-killed-relay", {stream: ">"})
        assert (await redis.xpending(stream, group["name"]))["pending"] == 1
    caplog.clear()
    again = demo.parse_args([*common, "--output", str(tmp_path / "again")])
    results = await demo.run(again)
    assert len(results) == 1
    # Its relays took none of them back: they were requests of episodes nobody waits for.
    assert [(r.name, r.getMessage()) for r in caplog.records if r.levelno >= logging.WARNING] == []
    assert await redis.keys(f"korva.{again.run_id}.*") == []


@pytest.mark.parametrize("value, shown", [(-0.04, "0.0"), (-0.0, "0.0"), (0.04, "0.0"), (-0.06, "-0.1"),
                                          (200.0, "200.0"), (-12.345, "-12.3")])
def test_a_return_is_shown_with_one_decimal_and_never_as_minus_zero(value, shown):
    assert demo.shown_return(value) == shown


@pytest.mark.parametrize("parse, option, message", [
    (demo.parse_args, "--output", "an empty path names no folder"),
    # Not the demo's own server in silence: an empty URL is as bad a value as an empty folder.
    (demo.parse_args, "--redis-url", "an empty URL names no server (leave the option out for the default)"),
    (lambda argv: nodes._arguments(["agent", *argv]), "--redis-url",
     "an empty URL names no server (leave the option out for the default)"),
])
def test_an_empty_output_folder_or_url_is_refused_as_argparse_refuses_bad_values(capsys, parse, option, message):
    with pytest.raises(SystemExit) as exit:
        parse([option, ""])
    assert exit.value.code == 2
    assert capsys.readouterr().err.strip().splitlines()[-1].endswith(f"error: argument {option}: {message}")


# Entries no historian can record: data that is not JSON or empty, JSON that is no record, bytes that are no text.
MALFORMED = [{"data": b"not json"}, {"data": b""}, {"data": b"[1, 2]"}, {"data": b"\xff\xfe"}]


@pytest.mark.parametrize("keep", [False, True], ids=["deleted", "kept"])
async def test_entries_the_historian_refused_are_no_step_records_left_unrecorded(redis_url, tmp_path, redis, capsys,
                                                                                 monkeypatch, keep):
    waits = []

    async def watched(node, timeout=30.0, **given):
        waits.append(await caught_up(node, timeout, **given))
        return waits[-1]

    monkeypatch.setattr(demo, "caught_up", watched)
    args = demo.parse_args(["--episodes", "2", "--max-steps", "30", "--redis-url", redis_url, "--output",
                            str(tmp_path)] + ["--keep-streams"] * keep)
    run = asyncio.create_task(demo.run(args))
    names = run_names(args.env, args.run_id)
    while not await redis.xlen(names.episodes):  # the historian reads the stream
        await asyncio.sleep(0.01)
    bad = [await redis.xadd(names.episodes, fields) for fields in MALFORMED]
    results = await run
    said = capsys.readouterr().out
    # The historian's wait ended once its step records were written, not at its time-out.
    assert waits == [True]
    assert [n for *_, n in recorded(tmp_path / f"v2_recordkeeper_{args.run_id}.parquet")] == [
        r.steps + 1 for r in results]
    line = (f"the historian could not read {len(bad)} entries of {names.episodes} (its error lines above say why) "
            f"and left them pending in its group korva-historian-group")
    assert [text for text in said.splitlines() if "could not read" in text] == [
        line + ("" if keep else "; they go with this run's streams (--keep-streams keeps them)")]
    assert "unrecorded" not in said and "records what its historian did not" not in said
    if keep:
        pending = await redis.xpending_range(names.episodes, "korva-historian-group", "-", "+", 100)
        assert [entry["message_id"] for entry in pending] == bad
        await redis.delete(*names.all_streams())
    else:
        assert await redis.keys(f"korva.{args.run_id}.*") == []


async def test_the_backlog_counts_as_refused_only_entries_still_pending_in_the_group(redis_url, streams, tmp_path,
                                                                                      redis, monkeypatch):
    monkeypatch.setattr(nodes, "PENDING_PAGE", 3)  # the group's pending list read in pages
    stream = streams.name("episodes")
    bad = [await redis.xadd(stream, fields) for fields in MALFORMED]
    historian = make_historian(redis_url, str(tmp_path), stream)
    recording = await RunningNodes(historian).start()
    try:
        assert await caught_up(historian, timeout=10)
    finally:
        await recording.stop()
    assert sorted(historian._failed_entries) == [(stream, entry.decode()) for entry in bad]
    # Entries read by no historian yet are records still to write.
    for _ in range(2):
        await redis.xadd(stream, {"data": b"{}"})
    assert await demo.unrecorded(redis_url, historian) == (2, len(bad))
    # A group made again (a server restarted without persistence) holds none of them pending any more.
    await redis.xgroup_destroy(stream, historian.consumer_group)
    await redis.xgroup_create(stream, historian.consumer_group, id="0")
    assert await demo.unrecorded(redis_url, historian) == (len(bad) + 2, 0)


@pytest.fixture
def small_disk(tmp_path):
    """A folder on a file system of 120 KiB: room for one part file of the demo's historian, not for its rows."""
    mount = tmp_path / "small"
    mount.mkdir()
    made = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=120k", "tmpfs", str(mount)], capture_output=True)
    if made.returncode != 0:
        pytest.skip(f"cannot mount a small file system here: {made.stderr.decode().strip()}")
    try:
        yield mount
    finally:
        subprocess.run(["umount", "-l", str(mount)], check=False)


def test_on_a_full_disk_the_last_line_says_which_rows_stay_for_the_next_run(small_disk, tmp_path):
    env = {name: value for name, value in os.environ.items() if name != nodes.REDIS_URL_VARIABLE}
    result = subprocess.run([sys.executable, "-m", "korva_core.episodes.demo", "--episodes", "8", "--quiet",
                             "--output", str(small_disk / "out")], capture_output=True, text=True, timeout=300,
                            env=env, cwd=tmp_path)
    assert result.returncode == 1, result.stderr
    last = result.stderr.strip().splitlines()[-1]
    assert last.startswith("demo stopped: the historian's shutdown failed: it could not write "), last
    # The part it had committed stays, and the last line says so and where, not only an error line above it.
    [folder] = [name for name in os.listdir(small_disk / "out") if name.endswith(".parts")]
    parts = [name for name in os.listdir(small_disk / "out" / folder) if name.endswith(".parquet")]
    assert parts, os.listdir(small_disk / "out" / folder)
    assert re.search(rf"; the \d+ step rows its historian had written stay in {len(parts)} part files? in "
                     rf"{re.escape(repr(str(small_disk / 'out' / folder)))}, which the next run with --output "
                     rf"{re.escape(str(small_disk / 'out'))} merges into their file ", last), last


@pytest.mark.parametrize("name", [b"out\xff", "résumé".encode()], ids=["not UTF-8", "not ASCII"])
def test_the_historian_writes_into_exactly_the_folder_named_whatever_its_bytes(redis_url, tmp_path, name):
    # Under the C locale without UTF-8 mode, Python shows both names' bytes as lone surrogates: the folder the
    # file lands in must be the one of those bytes, not of the surrogates' UTF-8 (b"out\xed\xb3\xbf").
    env = dict(os.environ, LANG="C", LC_ALL="C", PYTHONUTF8="0", **{nodes.REDIS_URL_VARIABLE: redis_url})
    result = subprocess.run([os.fsencode(sys.executable), b"-m", b"korva_core.episodes.demo", b"--episodes", b"1",
                             b"--max-steps", b"20", b"--quiet", b"--output", name], capture_output=True, timeout=300,
                            env=env, cwd=tmp_path)
    assert result.returncode == 0, result.stderr.decode(errors="backslashreplace")
    assert os.listdir(os.fsencode(tmp_path)) == [name]
    files = os.listdir(os.fsencode(tmp_path) + b"/" + name)
    assert len(files) == 1 and files[0].startswith(b"v2_recordkeeper_demo-") and files[0].endswith(b".parquet"), files
    with open(os.fsencode(tmp_path) + b"/" + name + b"/" + files[0], "rb") as file:
        assert pyarrow.parquet.read_metadata(file).num_rows > 0


@pytest.mark.parametrize("kind", ["out of memory", "failed save", "replica"])
@pytest.mark.parametrize("back", [True, False], ids=["back in time", "not back"])
async def test_the_demos_own_steps_wait_for_a_server_that_refuses_writes_for_now(kind, back, own_redis, client_for):
    # The run's mark, the streams it drops and deletes: a server that takes no writes for now is waited for within
    # --redis-wait as one that went away, said once, and the step is done once when it takes writes again.
    from shared_support import WriteRefusal

    server = own_redis(extra_args=WriteRefusal.server_args(kind))
    client = client_for(server.url)
    refusal = WriteRefusal(kind, server, client_for(server.url))
    said = []
    patience = demo.RedisPatience(server.url, 30.0 if back else 1.0, said.append)
    await refusal.begin()
    step = asyncio.ensure_future(patience(lambda: client.xadd("korva.test.stream", {"data": "x"})))
    try:
        if back:
            await asyncio.sleep(1.0)
            assert not step.done()
            await refusal.end()
            await asyncio.wait_for(step, 30)
        else:
            with pytest.raises(demo.RedisUnavailable, match=r"has refused writes for more than 1 s: .*"
                               + re.escape(refusal.said)):
                await asyncio.wait_for(step, 30)
    finally:
        if not back:
            await refusal.end()
    assert len(said) == 1, said
    line = said[0].strip()
    assert line.startswith(f"Redis at {server.url} refuses writes (") and line.endswith("); waiting for it"), line
    assert refusal.said in line
    assert await client.xlen("korva.test.stream") == (1 if back else 0)
