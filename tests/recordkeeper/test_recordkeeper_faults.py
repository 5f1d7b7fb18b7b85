"""Every record recorded exactly once under faults: adopters killed at random moments or stopped while Redis is away, a
peer frozen past claim_min_idle, historians of one group in folders of their own killed right after a part, a full
disk, a consumer group destroyed and a stream deleted under running historians (and written again within the same
millisecond), the README's trim after a peer took over a killed or frozen historian's entries, a group lost twice
while a frozen historian holds entries, directory syncs that fail, and records without an action.

Each test ends with the same check, by an independent reader (duckdb): every record written appears once in the
final step files of the folders, every counted training result once in their cycle summaries, no parts directory is
left, and nothing is left pending in the group. KORVA_SOAK=1 multiplies the rounds."""

import asyncio
import os
import random
import shutil
import signal
import subprocess
import uuid

import pytest

from recordkeeper_support import (
    Feed,
    PendingRowsWatch,
    consumer_pending,
    delivered,
    entry_fields,
    exactly_once_problems,
    finish,
    historian,
    id_key,
    kill_at_next_part,
    last_delivered,
    parts_left,
    pending_count,
    recorded_steps,
    report,
    settle,
    settled,
    step_parts,
)
from shared_support import Running, wait_until

SOAK = os.environ.get("KORVA_SOAK") == "1"


def rounds(default, soaked):
    return soaked if SOAK else default


FAST = ("--flush-interval", "0.1", "--claim-min-idle", "0.3")


# --------------------------------------------------- adopters killed --

async def orphan(children, url, folder, feed):
    """A historian killed while its first part files wait for their commit: a step part and a cycle part on
    disk whose entries are pending, and records it never read."""
    first = await children(url, folder, "--flush-rows", "100", "--flush-interval", "60", "--hang-acks").start()
    await feed.records("first", 15)
    await feed.result()  # the rows go out with its summary row, and the commit hangs
    await wait_until(lambda: step_parts(first.parts_dir) and step_parts(first.cycle_parts_dir), "the first parts")
    await feed.records("first", 10)
    first.kill()
    return first


async def test_adopters_killed_at_random_moments_record_each_entry_once(redis_url, redis, streams, out_dir, feed,
                                                                        children, make_node):
    # Each adopter takes over what the ones before it left (their parts directories and pending entries), gets new
    # records and results, and is killed after a random moment: in its adoption, its claims, a part's write or its
    # commit; every third one with commits that never return. A last historian finishes.
    kills = rounds(10, 40)
    killed = [await orphan(children, redis_url, out_dir, feed)]
    delays = []
    for i in range(kills):
        rng = random.Random(f"adopter-{i}")
        await feed.records(f"round-{i}", 10)
        if i % 2 == 0:
            await feed.result()
        hang = ["--hang-acks"] if i % 3 == 1 else []
        adopter = await children(redis_url, out_dir, "--flush-rows", "7", *FAST, *hang).start()
        delays.append(round(rng.uniform(0.0, 1.0), 3))
        await asyncio.sleep(delays[-1])
        adopter.kill()
        killed.append(adopter)
    await finish(make_node, redis, feed, out_dir)
    problems = await exactly_once_problems(redis, streams.name("group"), feed, out_dir)
    assert not problems, report(problems, killed, f"kills after {delays} s")


@pytest.mark.parametrize("outage", ["redis stays", "redis away during the adoption", "redis away after it"])
async def test_an_adopter_stopped_while_redis_is_away_leaves_nothing_recorded_twice(
        outage, own_redis, client_for, streams, out_dir, children, make_node):
    # A historian runs when another one beside it is killed with its first part files on disk and their entries
    # pending. Redis goes away (its append-only file keeps the streams) before the next round of adoption, which
    # then finds those parts with no commit possible, or after the adoption was through; the adopter is stopped
    # cleanly while Redis is away. The last historian comes with Redis.
    server = own_redis(persistence=True)
    feed = Feed(client_for(server.url), streams.name("episodes"), streams.name("results"))
    adopter = await children(server.url, out_dir, "--flush-rows", "7", "--flush-interval", "0.1",
                             "--claim-min-idle", "1").start()
    first = await children(server.url, out_dir, "--flush-interval", "0.1", "--hang-acks").start()
    await feed.records("first", 15)
    await feed.result()
    await feed.records("first", 15)
    await wait_until(lambda: step_parts(first.parts_dir), "the killed one's first part")
    first.kill()
    if outage == "redis away after it":
        async def taken_over():
            return not any([await consumer_pending(feed.redis, stream, streams.name("group"), first.consumer)
                            for stream in (feed.episodes, feed.results)])

        await wait_until(taken_over, "the killed one's entries taken over")
    if outage != "redis stays":
        server.stop()
        # The adoption may come while Redis is away, or wait for it.
        await settle(lambda: not os.path.isdir(first.parts_dir), timeout=3.0)
    await adopter.stop()
    if outage != "redis stays":
        server.start()
        feed.redis = client_for(server.url)
    await finish(make_node, feed.redis, feed, out_dir, redis_url=server.url)
    problems = await exactly_once_problems(feed.redis, streams.name("group"), feed, out_dir)
    assert not problems, report(problems, [first, adopter])


# ------------------------------------------------------- a frozen peer --

CLAIM_MIN_IDLE = 2.0


@pytest.mark.parametrize("folders, frozen", [
    ("one folder", 3 * CLAIM_MIN_IDLE),
    ("two folders", 3 * CLAIM_MIN_IDLE),
    ("one folder", 0.3),
], ids=["one folder, frozen past claim_min_idle", "two folders, frozen past claim_min_idle", "frozen briefly"])
async def test_a_peer_frozen_past_claim_min_idle_records_nothing_twice(folders, frozen, redis_url, redis, streams,
                                                                       tmp_path, feed, children):
    # Both write their rows every 1.2 s, so a live one's entries wait less than claim_min_idle. The frozen one holds
    # rows it read and has not written; the other claims their entries meanwhile and records them.
    dirs = [tmp_path / "a", tmp_path / ("a" if folders == "one folder" else "b")]
    options = ("--flush-interval", "1.2", "--claim-min-idle", str(CLAIM_MIN_IDLE))
    peers = [await children(redis_url, d, *options).start() for d in dirs]
    stop = asyncio.Event()
    flow = asyncio.create_task(feed.flow(stop, "ep", pause=0.01, result_every=20))
    try:
        async def holds_entries():
            consumers = await redis.xinfo_consumers(streams.name("episodes"), streams.name("group"))
            return any(c["name"].decode() == peers[0].consumer and c["pending"] >= 10 for c in consumers)

        for _ in range(rounds(1, 4)):
            await wait_until(holds_entries, "entries held by the one to freeze")
            peers[0].send(signal.SIGSTOP)
            await asyncio.sleep(frozen)
            peers[0].send(signal.SIGCONT)
            await asyncio.sleep(1.0)
    finally:
        peers[0].send(signal.SIGCONT)
        stop.set()
        await flow
    await settle(lambda: settled(redis, streams.name("group"), feed))
    for peer in peers:
        await peer.stop()
    problems = await exactly_once_problems(redis, streams.name("group"), feed, *set(dirs))
    assert not problems, report(problems, peers)


# ------------------------------------------- killed right after a part --

@pytest.mark.parametrize("consumer", ["new consumer", "same consumer"])
async def test_a_historian_killed_right_after_a_part_in_a_folder_of_its_own(consumer, redis_url, redis, streams,
                                                                            tmp_path, feed, children):
    # Two historians of one group, each in a folder of its own. One is killed as soon as a new part file of its
    # stands in its parts directory (before or just after the commit of its entries), and started again in
    # its folder after a pause of up to 1.5 s (under its consumer name, or a new one, as a restarted service may be);
    # the peer runs on, and claims the entries that wait longer than a second.
    options = ("--flush-rows", "10", "--flush-interval", "0.2", "--claim-min-idle", "1")
    folder, peer_folder = tmp_path / "a", tmp_path / "b"
    name = f"restarted-{uuid.uuid4().hex[:6]}"
    peer = await children(redis_url, peer_folder, *options).start()
    victim = await children(redis_url, folder, *options, consumer=name).start()
    started = [peer, victim]
    stop = asyncio.Event()
    flow = asyncio.create_task(feed.flow(stop, "ep", pause=0.003, result_every=30))
    kills = rounds(5, 20)
    try:
        for i in range(kills):
            rng = random.Random(f"part-kill-{i}")
            fired = kill_at_next_part(victim, delay=rng.choice([0.0, rng.uniform(0.0, 0.02)]))
            await wait_until(fired.is_set, "a new part and the kill")
            victim.kill()
            await asyncio.sleep(rng.uniform(0.0, 1.5))  # a supervisor's pause before the restart
            victim = await children(redis_url, folder, *options,
                                    consumer=name if consumer == "same consumer" else None).start()
            started.append(victim)
    finally:
        stop.set()
        await flow
    await settle(lambda: settled(redis, streams.name("group"), feed))
    await victim.stop()
    await peer.stop()
    problems = await exactly_once_problems(redis, streams.name("group"), feed, folder, peer_folder)
    assert not problems, report(problems, started)


# --------------------------------------------------------- a full disk --

@pytest.fixture
def small_disk(tmp_path):
    """A 16 MiB tmpfs of the test's own: (its folder, fill(), free()); fill() writes a file until no byte more
    fits, free() removes it."""
    mount = tmp_path / "disk"
    mount.mkdir()
    try:
        made = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m", "tmpfs", str(mount)],
                              capture_output=True, text=True)
    except FileNotFoundError:
        pytest.skip("no mount command: a small file system cannot be made here")
    if made.returncode != 0:
        pytest.skip(f"mounting a tmpfs is not permitted here: {made.stderr.strip()}")
    filler = mount / "filler"

    def fill():
        with open(filler, "wb", buffering=0) as f:
            for size in (1 << 20, 1 << 12, 1):
                try:
                    while True:
                        f.write(b"\0" * size)
                except OSError:
                    pass

    def free():
        filler.unlink()

    try:
        yield mount, fill, free
    finally:
        subprocess.run(["umount", "-l", str(mount)], capture_output=True)


@pytest.mark.parametrize("freed", ["while it runs", "after a failed stop"])
async def test_training_results_on_a_full_disk_are_each_summarised_once(freed, small_disk, redis_url, redis,
                                                                        streams, feed, children, make_node):
    # The rows and summary rows cannot be written while the disk is full; its flushes by interval keep failing (far
    # fewer rows than flush_rows: it may read on). Space again while it runs, or only after a stop that could not write
    # them (which must say so), and a new historian in the folder.
    disk, fill, free = small_disk
    folder = disk / "out"
    child = await children(redis_url, folder, "--flush-rows", "1000", "--flush-interval", "0.2").start()
    fill()
    for _ in range(4):
        await feed.records("ep", 5)
        await feed.result()
    assert os.statvfs(disk).f_bavail == 0, "the filler left space on the disk"
    await settle(lambda: delivered(redis, streams.name("group"), feed), timeout=5.0)
    await asyncio.sleep(1.0)  # some flushes by interval, each refused
    problems = []
    if freed == "while it runs":
        free()
        await settle(lambda: settled(redis, streams.name("group"), feed))
        await child.stop()
    else:
        if await child.stop() == 0:
            problems.append("the stop with the disk full exited 0: it did not say that rows were not written")
        free()
        await finish(make_node, redis, feed, folder)
    problems += await exactly_once_problems(redis, streams.name("group"), feed, folder)
    assert not problems, report(problems, [child])


# ------------------------------------------- a group or a stream lost --

@pytest.mark.parametrize("folders", ["one folder", "two folders"])
@pytest.mark.parametrize("loss", ["group destroyed", "stream deleted"])
async def test_a_group_or_stream_lost_under_two_historians(loss, folders, redis_url, redis, streams, tmp_path, feed,
                                                           children):
    # Records keep coming while the group is destroyed, again and again; the stream is deleted once its records are
    # all delivered, and written to again.
    dirs = [tmp_path / "a", tmp_path / ("a" if folders == "one folder" else "b")]
    episodes, group = streams.name("episodes"), streams.name("group")
    options = ("--flush-interval", "0.2", "--claim-min-idle", "1")
    peers = await asyncio.gather(*(children(redis_url, d, *options).start() for d in dirs))
    for i in range(rounds(8, 32)):
        stop = asyncio.Event()
        flow = asyncio.create_task(feed.flow(stop, f"round-{i}", pause=0.002, result_every=20))
        try:
            await asyncio.sleep(0.3)
            if loss == "group destroyed":
                await redis.xgroup_destroy(episodes, group)
        finally:
            stop.set()
            await flow
        if loss == "stream deleted":
            await wait_until(lambda: delivered(redis, group, feed), "the stream's records delivered")
            await redis.delete(episodes)
    stop = asyncio.Event()
    flow = asyncio.create_task(feed.flow(stop, "last", pause=0.002, result_every=20))
    await asyncio.sleep(0.3)
    stop.set()
    await flow
    await settle(lambda: settled(redis, group, feed))
    for peer in peers:
        await peer.stop()
    if loss == "group destroyed":  # each record one entry: a copy in a file is the historians'
        assert await redis.xlen(episodes) == len(feed.steps), "the stream holds entries the feed did not write"
    problems = await exactly_once_problems(redis, group, feed, *set(dirs))
    assert not problems, report(problems, peers)


async def until_delivered(redis, stream, group, entry_id, timeout=10.0):
    """Polls, without pause (each poll is a round trip), until the group delivered `entry_id`: the next command then
    follows the historian's read closely. A hang guard."""
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    while True:
        seen = await last_delivered(redis, stream, group)
        if seen is not None and seen >= id_key(entry_id):
            return
        assert loop.time() < deadline, f"entry {entry_id} never delivered within {timeout} s"


async def test_records_written_again_within_the_millisecond_the_stream_went(redis, streams, feed, make_node):
    # Right after the historian read the last entry, the stream is deleted and the next records written in one
    # round trip: the new stream's ids can fall in the millisecond of the last id read, at or below it.
    episodes, group = streams.name("episodes"), streams.name("group")
    node = await historian(make_node, flush_interval=0.2)
    at_or_below = 0
    async with Running(node):
        for i in range(rounds(25, 400)):
            if feed.last_step_id is not None:  # the stream of the round before, made again by the historian
                await until_delivered(redis, episodes, group, feed.last_step_id)
            # One record while the historian waits on the stream: it takes it as it comes.
            await feed.records(f"lead-{i}", 1)
            last = feed.last_step_id
            await until_delivered(redis, episodes, group, last)
            batch = feed.next_records(f"round-{i}", 3)
            pipe = redis.pipeline(transaction=False)
            pipe.delete(episodes)
            for _, _, payload in batch:
                pipe.xadd(episodes, entry_fields(payload))
            replies = await pipe.execute()
            for (episode, step, _), entry_id in zip(batch, replies[1:]):
                feed.note(episode, step, entry_id)
            at_or_below += id_key(replies[1]) <= id_key(last)
        await settle(lambda: settled(redis, group, feed))
    problems = await exactly_once_problems(redis, group, feed, node.output_path)
    assert not problems, report(problems, note=f"{at_or_below} round(s) wrote ids at or below the last one read")


# ----------------------------------------------- directory syncs fail --

SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

/* Every fifth fsync() of a directory fails with EIO (and says so on standard error). */
static int directory_syncs;

int fsync(int fd) {
    static int (*real)(int);
    struct stat st;
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) &&
        __atomic_add_fetch(&directory_syncs, 1, __ATOMIC_SEQ_CST) % 5 == 0) {
        static const char said[] = "fsync-shim: a directory's fsync fails with EIO\n";
        (void)!write(2, said, sizeof said - 1);
        errno = EIO;
        return -1;
    }
    return real(fd);
}
"""


@pytest.fixture
def failing_directory_syncs(tmp_path):
    """The environment of a child whose every fifth directory fsync() fails with EIO (an LD_PRELOAD shim)."""
    compiler = shutil.which("cc")
    if compiler is None:
        pytest.skip("no C compiler for the fsync shim")
    source, shim = tmp_path / "fsync_shim.c", tmp_path / "fsync_shim.so"
    source.write_text(SHIM)
    made = subprocess.run([compiler, "-shared", "-fPIC", "-o", str(shim), str(source), "-ldl"],
                          capture_output=True, text=True)
    if made.returncode != 0:
        pytest.skip(f"the fsync shim does not build: {made.stderr.strip()}")
    # After what is preloaded already (a sanitizer's runtime must come first).
    preload = ":".join(p for p in (os.environ.get("LD_PRELOAD"), str(shim)) if p)
    return dict(os.environ, LD_PRELOAD=preload)


async def test_directory_syncs_failing_after_a_parts_rename_record_nothing_twice(
        failing_directory_syncs, redis_url, redis, streams, out_dir, feed, children, make_node):
    child = await children(redis_url, out_dir, "--flush-rows", "10", "--flush-interval", "0.2",
                           env=failing_directory_syncs).start()
    for _ in range(5):
        await feed.records("ep", 30)
        await feed.result()
    await settle(lambda: settled(redis, streams.name("group"), feed))
    await child.stop()
    assert "fsync-shim" in child.log(), "no directory fsync failed: the shim was not in the way"
    # What its stop could not finish (a merge whose sync failed), a historian without the shim does.
    await finish(make_node, redis, feed, out_dir)
    problems = await exactly_once_problems(redis, streams.name("group"), feed, out_dir)
    assert not problems, report(problems, [child])


# ------------------------------------------------- records without an action --

def without_action_key(record):
    del record["skill_data"]["result"]["action"]


def with_null_action(record):
    record["skill_data"]["result"]["action"] = None


def without_skill_result(record):
    del record["skill_data"]["result"]


@pytest.mark.parametrize("change", [without_action_key, with_null_action, without_skill_result],
                         ids=["no action", "action null", "no skill result"])
async def test_records_without_an_action_stay_bounded_and_are_recorded_once(change, redis, streams, feed, out_dir,
                                                                            make_node):
    # No action width is ever fixed. The rows must still go out every flush_rows rows (the buffer holds no more than
    # that and a read's worth), and a clean stop write them all, or say that it could not.
    flush_rows, group = 50, streams.name("group")
    node = await historian(make_node, flush_rows=flush_rows, flush_interval=60.0)
    task = asyncio.create_task(node.start())
    await wait_until(lambda: node._is_running or task.done(), "the historian's loop")
    try:
        with PendingRowsWatch(node) as watch:
            await feed.records("ep", rounds(600, 6000), change)
            await wait_until(lambda: delivered(redis, group, feed), "every record delivered")
            await asyncio.sleep(0.05)  # the last read handled
    finally:
        stop_error = None
        try:
            await node.stop()
        except Exception as error:
            stop_error = error
        try:
            await asyncio.wait_for(task, 30)
        except Exception as error:
            stop_error = stop_error or error
    problems = []
    if watch.most > flush_rows + 10:
        problems.append(f"it held {watch.most} rows in memory (flush_rows {flush_rows})")
    found = await exactly_once_problems(redis, group, feed, out_dir)
    if stop_error is None:
        problems += found
    else:
        # A stop that says it could not write rows leaves their entries pending for a later historian: those rows
        # are missing from the file, and none is there twice.
        steps = recorded_steps(out_dir)
        missing = len(set(feed.steps) - set(steps))
        if any(n > 1 for n in steps.values()) or await pending_count(redis, feed.episodes, group) != missing:
            problems += [f"the stop raised {stop_error!r}"] + found
    assert not problems, "\n".join(problems)


# ------------------------------------------------ the README's trimming --

async def readme_trim(redis, stream, group):
    """XTRIM ... MINID as the README tells long runs to: with an id older than any entry still pending in the group,
    past the newest entry when none is. Gives the number of entries trimmed."""
    summary = await redis.xpending(stream, group)
    if summary["pending"]:
        minid = summary["min"]
    else:
        newest = await redis.xrevrange(stream, count=1)
        if not newest:
            return 0
        ms, seq = id_key(newest[0][0])
        minid = f"{ms}-{seq + 1}"
    return await redis.xtrim(stream, minid=minid, approximate=False)


async def taken_over(redis, feed, group, consumer):
    """Whether `consumer` holds nothing on either stream and the group holds nothing pending."""
    for stream in (feed.episodes, feed.results):
        if await consumer_pending(redis, stream, group, consumer) or await pending_count(redis, stream, group):
            return False
    return True


FAULTS = ["killed after its parts", "frozen past claim_min_idle"]


async def victim_holding(fault, redis_url, redis, feed, group, folder, peer_folder, children, while_held=None):
    """Historians of one group in folders of their own, the victim holding entries it has not committed: killed right
    after its step and cycle parts were written (its commits never return), or frozen with rows it has read.
    while_held() runs then, before the peer can take them over; the peer then takes them over once they wait past
    claim_min_idle, and commits them. Gives (victim, peer, every child started)."""
    fast = ("--flush-interval", "0.2", "--claim-min-idle", "1")
    started = []
    if fault == "killed after its parts":
        victim = await children(redis_url, folder, "--flush-interval", "60", "--hang-acks").start()
        started.append(victim)
        await feed.records("victim", 40)
        await feed.result()  # its summary row and the rows before it go out, and the commits hang
        await wait_until(lambda: step_parts(victim.parts_dir) and step_parts(victim.cycle_parts_dir),
                         "the victim's parts")
        victim.kill()
        if while_held:
            await while_held()
        peer = await children(redis_url, peer_folder, *fast).start()
        started.append(peer)
    else:
        peer = await children(redis_url, peer_folder, *fast).start()
        victim = await children(redis_url, folder, "--flush-interval", "60", "--claim-min-idle", "1").start()
        started += [peer, victim]
        peer.send(signal.SIGSTOP)  # so that the victim reads every record
        await feed.records("victim", 40)
        await wait_until(lambda: consumer_pending(redis, feed.episodes, group, victim.consumer),
                         "the records held by the victim")
        await wait_until(lambda: delivered(redis, group, feed), "every record delivered")
        victim.send(signal.SIGSTOP)
        if while_held:
            await while_held()
        peer.send(signal.SIGCONT)
    await feed.records("after", 20)
    await feed.result()
    await wait_until(lambda: taken_over(redis, feed, group, victim.consumer), "the victim's entries taken over",
                     timeout=30.0)
    return victim, peer, started


async def victim_back(fault, victim, peer, redis_url, redis, feed, group, folder, children, started):
    """The victim back (started again in its folder, which it adopts, or continued), more records and a result, and
    the victim and the peer stopped once everything is recorded."""
    if fault == "killed after its parts":
        victim = await children(redis_url, folder, "--flush-interval", "0.2", "--claim-min-idle", "1").start()
        started.append(victim)
    else:
        victim.send(signal.SIGCONT)
    await feed.records("last", 10)
    await feed.result()
    await settle(lambda: settled(redis, group, feed))
    await settle(lambda: not [d for d in parts_left(folder) if d not in (victim.parts_dir, victim.cycle_parts_dir)])
    for child in (victim, peer):
        await child.stop()


@pytest.mark.parametrize("fault", FAULTS)
async def test_the_readme_trim_after_a_peer_took_over_keeps_every_row_once(fault, redis_url, redis, streams, tmp_path,
                                                                           feed, children):
    # The victim's entries, taken over and committed by the peer, are then trimmed from both streams as the README
    # advises, so they are neither in the streams nor pending. The victim's rows must go: after the kill when its
    # restart adopts its folder, after the freeze when it goes on and commits.
    group = streams.name("group")
    folder, peer_folder = tmp_path / "a", tmp_path / "b"
    victim, peer, started = await victim_holding(fault, redis_url, redis, feed, group, folder, peer_folder, children)
    trimmed = [await readme_trim(redis, stream, group) for stream in (feed.episodes, feed.results)]
    assert trimmed[0] >= 40 and trimmed[1] >= 1, f"the trim left the victim's entries: {trimmed}"
    await victim_back(fault, victim, peer, redis_url, redis, feed, group, folder, children, started)
    problems = await exactly_once_problems(redis, group, feed, folder, peer_folder)
    assert not problems, report(problems, started, f"{trimmed} entries trimmed")


@pytest.mark.parametrize("fault", FAULTS)
async def test_entries_deleted_while_a_lost_historian_holds_them_keep_its_rows_once(fault, redis_url, redis, streams,
                                                                                    tmp_path, feed, children):
    # While the victim is killed or frozen, a third of its records (and the training result it holds, if any) are
    # deleted from the streams (XDEL). The peer's claim passes them: the server drops a deleted entry from the pending
    # list and names it apart. The victim's rows are their only copies and stay, once; those of the others go.
    group = streams.name("group")
    info = await redis.info("server")
    if int(str(info["redis_version"]).split(".")[0]) < 7:
        pytest.skip("a server older than 7.0 hands deleted entries over as they are")
    folder, peer_folder = tmp_path / "a", tmp_path / "b"
    deleted = []

    async def delete_some():
        for stream, every in ((feed.episodes, 3), (feed.results, 1)):
            ids = [entry_id for entry_id, _ in await redis.xrange(stream)][::every]
            if ids:
                assert await redis.xdel(stream, *ids) == len(ids)
                deleted.append(len(ids))

    victim, peer, started = await victim_holding(fault, redis_url, redis, feed, group, folder, peer_folder, children,
                                                 while_held=delete_some)
    await victim_back(fault, victim, peer, redis_url, redis, feed, group, folder, children, started)
    problems = await exactly_once_problems(redis, group, feed, folder, peer_folder)
    assert not problems, report(problems, started, f"{deleted} entries deleted")


def without_generations(part):
    """Rewrites a part file's footer as historians before generations wrote it: its header names none."""
    import json

    import pyarrow.parquet as pq

    table = pq.read_table(part)
    metadata = {k: v for k, v in pq.ParquetFile(part).metadata.metadata.items() if k != b"ARROW:schema"}
    header = json.loads(metadata[b"korva.recordkeeper.part"])
    del header["generations"]
    metadata[b"korva.recordkeeper.part"] = json.dumps(header).encode()
    pq.write_table(table.replace_schema_metadata(metadata), part)
    written = pq.ParquetFile(part).metadata.metadata
    assert b"korva.recordkeeper.entries" in written and b"generations" not in written[b"korva.recordkeeper.part"]


async def test_parts_whose_footer_names_no_generation_are_adopted_as_before(redis_url, redis, streams, out_dir, feed,
                                                                           children):
    # A historian killed with its parts uncommitted and their entries pending, the parts' footers as an earlier
    # historian wrote them; its successor commits them for it.
    victim = await children(redis_url, out_dir, "--flush-interval", "60", "--hang-acks").start()
    await feed.records("victim", 20)
    await feed.result()
    await wait_until(lambda: step_parts(victim.parts_dir) and step_parts(victim.cycle_parts_dir), "the victim's parts")
    victim.kill()
    for folder in (victim.parts_dir, victim.cycle_parts_dir):
        for name in step_parts(folder):
            without_generations(os.path.join(folder, name))
    successor = await children(redis_url, out_dir, *FAST).start()
    await feed.records("after", 10)
    await settle(lambda: settled(redis, streams.name("group"), feed))
    await successor.stop()
    problems = await exactly_once_problems(redis, streams.name("group"), feed, out_dir)
    assert not problems, report(problems, [victim, successor])


# ------------------------------------------------- a group lost twice --

async def group_exists(redis, stream, group):
    return await last_delivered(redis, stream, group) is not None


async def test_a_group_lost_twice_while_a_frozen_historian_holds_entries_records_them_once(redis_url, redis, streams,
                                                                                           tmp_path, feed, children):
    # The holder reads records and is frozen before it commits them. The group is destroyed; the peer makes it again
    # after its own newest read, which is before them, receives them and commits them. The group is destroyed again,
    # and made again after them. The holder goes on and commits what it read: each record once.
    episodes, group = streams.name("episodes"), streams.name("group")
    holder = await children(redis_url, tmp_path / "a", "--flush-interval", "60", "--claim-min-idle", "60").start()
    peer = await children(redis_url, tmp_path / "b", "--flush-interval", "0.2", "--claim-min-idle", "60").start()
    peer.send(signal.SIGSTOP)  # the holder reads them all
    await feed.records("held", 30)
    await wait_until(lambda: delivered(redis, group, feed), "the records delivered")
    await wait_until(lambda: consumer_pending(redis, episodes, group, holder.consumer), "the records held")
    holder.send(signal.SIGSTOP)
    try:
        await redis.xgroup_destroy(episodes, group)
        peer.send(signal.SIGCONT)
        await wait_until(lambda: settled(redis, group, feed), "the peer's commit of the held records")
        await redis.xgroup_destroy(episodes, group)
        await wait_until(lambda: group_exists(redis, episodes, group), "the group made again")
    finally:
        holder.send(signal.SIGCONT)
        peer.send(signal.SIGCONT)
    await feed.records("after", 10)
    await feed.result()
    await settle(lambda: settled(redis, group, feed))
    for child in (holder, peer):
        await child.stop()
    problems = await exactly_once_problems(redis, group, feed, tmp_path / "a", tmp_path / "b")
    assert not problems, report(problems, [holder, peer])


# ------------------------------------------- a group gone at start-up --

@pytest.mark.parametrize("loss", ["groups destroyed", "stream deleted and written again"])
async def test_a_historian_started_after_its_group_went_reads_nothing_recorded_twice(loss, redis_url, redis, streams,
                                                                                     out_dir, feed, children):
    # A historian records and stops cleanly. While none runs, the groups are destroyed (the stream and its ledger stay)
    # and more is written, or the episodes stream is deleted and written again. The next historian must not read
    # what the first recorded a second time, nor miss what came while none ran.
    group = streams.name("group")
    first = await children(redis_url, out_dir, *FAST).start()
    await feed.records("first", 30)
    await feed.result()
    await feed.records("first", 10)
    await settle(lambda: settled(redis, group, feed))
    assert await first.stop() == 0, report(["the first stop failed"], [first])
    if loss == "groups destroyed":
        for stream in (feed.episodes, feed.results):
            assert await redis.xgroup_destroy(stream, group)
        await feed.result()
    else:
        await redis.delete(feed.episodes)
    await feed.records("meanwhile", 10)
    second = await children(redis_url, out_dir, *FAST).start()
    await feed.records("after", 10)
    await feed.result()
    await settle(lambda: settled(redis, group, feed))
    await second.stop()
    problems = await exactly_once_problems(redis, group, feed, out_dir)
    assert not problems, report(problems, [first, second])
