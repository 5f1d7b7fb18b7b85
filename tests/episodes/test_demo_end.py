"""The demo's end phase meets Redis: a server restarted without persistence (no failure when the historian's file
holds every step, the records it lost counted when it does not), a frozen server (one wait of --redis-wait for the
outage, whichever step meets it, and no mark left behind that refuses the next run of the run id), and a server
gone for good while the run's streams are deleted."""

import asyncio
import os
import re
import signal
import time

import duckdb
import pytest
import redis.asyncio

from korva_core.episodes import demo
from korva_core.episodes.runner import RedisUnavailable
from korva_core.networking import redis_util

# A wait that has not ended after this long never would: a hang guard, not a timing.
HANG = 120
# How long a frozen server goes unnoticed here (the client's limit for an unanswered command, shortened).
SILENCE = 1.0
# The README's bound on the clean-up after the wait ran out, "two or three seconds", with a margin for a busy machine
# (a try on a silent server at the wait's end takes a second of it).
CLEAN_UP = 3.0 + 2.5


@pytest.fixture
def short_silence(monkeypatch):
    monkeypatch.setattr(redis_util, "SILENCE_LIMIT", SILENCE)


def arguments(url, tmp_path, *more):
    return demo.parse_args(["--redis-url", url, "--output", str(tmp_path / "out"), "--run-id",
                            f"end-{time.monotonic_ns()}", *more])


def recorded(args):
    """(episode id, step number) of each row of the run's file."""
    path = os.path.join(args.output, f"v2_recordkeeper_{args.run_id}.parquet")
    return duckdb.connect().execute("SELECT episode_id, step_number FROM read_parquet(?)", [path]).fetchall()


async def crash_and_start(server):
    """The server killed outright and started again, without its data (no persistence)."""
    def again():
        server.proc.kill()
        server.proc.wait()
        server.start()

    await asyncio.to_thread(again)


async def test_a_restart_in_the_end_phase_after_every_step_was_recorded_is_no_failure(own_redis, tmp_path,
                                                                                       monkeypatch, capsys):
    server = own_redis()
    read_all = demo.caught_up
    restarts = []

    async def caught_up_then_restarted(node, *given, **options):
        # Once the historian has read every record, the server restarts empty: the end phase's reads find
        # neither the episodes stream nor the historian's group (until the historian makes it again).
        if not restarts:
            assert await read_all(node, *given, **options)
            restarts.append(server.proc.pid)
            await crash_and_start(server)
        return await read_all(node, *given, **options)

    monkeypatch.setattr(demo, "caught_up", caught_up_then_restarted)
    args = arguments(server.url, tmp_path, "--episodes", "3", "--max-steps", "60")
    results = await asyncio.wait_for(demo.run(args), HANG)
    assert restarts and restarts != [server.proc.pid]
    rows = recorded(args)
    assert len(rows) == len(set(rows)) == sum(result.steps + 1 for result in results)
    assert {episode for episode, _ in rows} == {result.episode_id for result in results}
    assert "lost" not in capsys.readouterr().out
    client = redis.asyncio.Redis.from_url(server.url)
    try:
        assert await client.keys(f"korva.{args.run_id}.*") == []  # its streams (made again) and its mark, gone
    finally:
        await client.aclose()


async def test_a_restart_in_the_end_phase_that_lost_records_says_how_many(own_redis, tmp_path, monkeypatch):
    server = own_redis()
    held = asyncio.Event()
    made = demo.make_historian

    def held_historian(*given, **options):
        # A historian that reads a batch and then waits: the run's records stay unread on the server.
        historian = made(*given, **options)
        process = historian.process_message

        async def process_when_let(message):
            await held.wait()
            return await process(message)

        historian.process_message = process_when_let
        return historian

    read_all = demo.caught_up

    async def restarted_then_caught_up(node, *given, **options):
        if not held.is_set():
            await crash_and_start(server)
            held.set()
        return await read_all(node, *given, **options)

    monkeypatch.setattr(demo, "make_historian", held_historian)
    monkeypatch.setattr(demo, "caught_up", restarted_then_caught_up)
    args = arguments(server.url, tmp_path, "--episodes", "2", "--max-steps", "60")
    with pytest.raises(demo.DemoError) as failed:
        await asyncio.wait_for(demo.run(args), HANG)
    rows = recorded(args)
    # What the historian had read before the restart is in its file; the rest is counted in the last line.
    assert 0 < len(rows) <= 10
    table = re.findall(r"(\d+) of the (\d+) step records of this run's episodes are not in the historian's file$",
                       str(failed.value))
    assert str(failed.value).startswith(f"Redis at {server.url} lost step records before the historian read them "
                                        f"(restarted without persistence?): "), str(failed.value)
    [(missing, total)] = table
    assert int(total) - int(missing) == len(rows) and int(total) > len(rows), (table, len(rows))


@pytest.mark.parametrize("moment", ["mid-run", "end-phase"])
async def test_a_frozen_server_costs_one_redis_wait_whichever_step_meets_it(own_redis, tmp_path, monkeypatch,
                                                                            short_silence, moment):
    server = own_redis()
    wait = 4.0
    frozen_at = []

    def freeze():
        os.kill(server.proc.pid, signal.SIGSTOP)
        frozen_at.append(time.monotonic())

    if moment == "end-phase":
        # As the episodes are done: the historian's last reads, its last commits, the count of what it left, the
        # streams and the run's mark all meet the outage.
        read_all = demo.caught_up

        async def frozen_then_caught_up(node, *given, **options):
            if not frozen_at:
                freeze()
            return await read_all(node, *given, **options)

        monkeypatch.setattr(demo, "caught_up", frozen_then_caught_up)
        args = arguments(server.url, tmp_path, "--episodes", "2", "--max-steps", "50", "--redis-wait", f"{wait:g}")
    else:
        args = arguments(server.url, tmp_path, "--episodes", "1000", "--redis-wait", f"{wait:g}")
    run = asyncio.ensure_future(demo.run(args))
    try:
        if moment == "mid-run":
            client = redis.asyncio.Redis.from_url(server.url)
            try:
                while not await client.xlen(f"korva.{args.run_id}.episodes"):  # the episodes are under way
                    await asyncio.sleep(0.01)
            finally:
                await client.aclose()
            freeze()
        with pytest.raises((demo.DemoError, RedisUnavailable)) as failed:
            await asyncio.wait_for(run, HANG)
        took = time.monotonic() - frozen_at[0]
    finally:
        os.kill(server.proc.pid, signal.SIGCONT)
    # Noticed within the client's limit, the outage waited for once, then the clean-up: not a second wait.
    assert took < SILENCE + wait + CLEAN_UP, took
    # The last line says what the run stopped for (the historian's line above it what it left).
    assert str(failed.value).startswith(f"Redis at {server.url} has been away for more than 4 s: "), str(failed.value)


async def test_a_demo_a_silent_server_stopped_leaves_no_mark_once_the_server_answers(own_redis, tmp_path,
                                                                                    monkeypatch, short_silence):
    # A short mark, so that the demo stops well after the last renewal it sent to the frozen server would lapse:
    # a renewal the server runs once it answers again, after the demo has ended, must not bring the mark back.
    monkeypatch.setattr(demo, "LEASE_SECONDS", 2.0)
    server = own_redis()
    args = arguments(server.url, tmp_path, "--episodes", "1000", "--redis-wait", "1")
    run = asyncio.ensure_future(demo.run(args))
    client = redis.asyncio.Redis.from_url(server.url)
    try:
        while not await client.xlen(f"korva.{args.run_id}.episodes"):
            await asyncio.sleep(0.01)
        os.kill(server.proc.pid, signal.SIGSTOP)
        try:
            with pytest.raises(RedisUnavailable):
                await asyncio.wait_for(run, HANG)
        finally:
            os.kill(server.proc.pid, signal.SIGCONT)
        assert await client.exists(f"korva.{args.run_id}.running") == 0
        # The next run of that run id starts (and records what the stopped one left).
        again = demo.parse_args(["--redis-url", server.url, "--output", args.output, "--run-id", args.run_id,
                                 "--episodes", "1", "--max-steps", "10", "--quiet"])
        assert len(await asyncio.wait_for(demo.run(again), HANG)) == 1
    finally:
        await client.aclose()


async def test_a_server_gone_for_good_as_the_streams_are_deleted_keeps_them_and_the_run_succeeds(
        own_redis, tmp_path, monkeypatch, capsys):
    server = own_redis()
    count = demo.unrecorded
    calls = []

    async def counted_then_gone(*given):
        # Its second count is the end phase's: the historian has recorded every step; then the server goes.
        calls.append(await count(*given))
        if len(calls) == 2:
            await asyncio.to_thread(server.stop)
        return calls[-1]

    monkeypatch.setattr(demo, "unrecorded", counted_then_gone)
    args = arguments(server.url, tmp_path, "--episodes", "2", "--max-steps", "50", "--redis-wait", "1")
    results = await asyncio.wait_for(demo.run(args), HANG)
    assert len(results) == 2 and calls[-1].records == 0
    assert len(recorded(args)) == sum(result.steps + 1 for result in results)
    said = capsys.readouterr().out
    assert re.search(rf"^this run's streams stay on the server: Redis at {re.escape(server.url)} has been away for "
                     rf"more than 1 s: .* \(a run with --run-id {args.run_id} records what they may hold "
                     rf"unrecorded, and deletes them\)$", said, re.M), said
