"""Per-unique-id processors under churn: many short-lived ids on a long stream, as host code creates them (each
message goes to _detect_new_unique_id, each id it reports to _create_processor_for_unique_id)."""

import asyncio
import json
import os
import threading

import pytest

from korva_core.networking import redis_util

from shared_support import wait_until
from streamhub_support import HangingNode

HISTORY = 3000  # entries on the input stream before the churn starts


class CreatingNode(HangingNode):
    """Creates a processor for each unique id it meets; answers nothing itself. An entry {"hang": true} blocks its
    processor's handler until `release` is set."""

    def __init__(self, *args, release=None, **kwargs):
        super().__init__(*args, release=release or threading.Event(), **kwargs)

    async def process_message(self, message):
        self.handled.append(message)
        unique_id = self._detect_new_unique_id(message)
        if unique_id is not None:
            assert await self._create_processor_for_unique_id(unique_id)
        return None


@pytest.fixture
def release():
    event = threading.Event()
    yield event
    event.set()


@pytest.fixture
def deliveries(monkeypatch):
    """consumer name -> ids of the entries its reads were handed, in order, for every processor client made."""
    seen = {}
    original = redis_util.async_client_from_url

    def factory(url):
        client = original(url)
        xreadgroup = client.xreadgroup

        async def recorded(groupname, consumername, streams, **kwargs):
            reply = await xreadgroup(groupname, consumername, streams, **kwargs)
            for _stream, entries in reply or []:
                seen.setdefault(consumername, []).extend(entry_id.decode() for entry_id, _ in entries)
            return reply

        client.xreadgroup = recorded
        return client

    monkeypatch.setattr(redis_util, "async_client_from_url", factory)
    return seen


async def fill_history(redis, topic, n, with_ids=210):
    """`n` entries of none, as a long-running stream holds them, the last `with_ids` of them of other ids. (Each
    processor reads every entry after its id's first one, one at a time: a few of them reading thousands under the
    GIL would only time the machine.)"""
    pipe = redis.pipeline(transaction=False)
    for i in range(n):
        fields = {"data": json.dumps({"old": i}), "timestamp": "0"}
        if i >= n - with_ids and i % 3:
            fields["unique_id"] = f"old-{i % 7}"
        pipe.xadd(topic, fields)
    await pipe.execute()


def threads_and_fds():
    return len(os.listdir("/proc/self/task")), len(os.listdir("/proc/self/fd"))


async def group_names(redis, topic):
    return sorted(g["name"].decode() for g in await redis.xinfo_groups(topic))


async def answered_ids(redis, out):
    """unique id -> how many processor answers the output stream holds for it."""
    counts = {}
    for _, fields in await redis.xrange(out):
        payload = json.loads(fields[b"data"])
        if payload.get("processed"):
            counts[payload["unique_id"]] = counts.get(payload["unique_id"], 0) + 1
    return counts


async def test_churn_of_unique_ids_leaves_no_processor_thread_fd_or_group_behind(make_node, redis, streams,
                                                                                 deliveries):
    topic, out = streams.name("in"), streams.name("out")
    await fill_history(redis, topic, HISTORY)
    node = make_node(cls=CreatingNode, processor_idle_timeout=1)
    await make_node.run(node)
    await wait_until(lambda: len(node.handled) == HISTORY, "the node reading the history", timeout=60)
    await wait_until(lambda: not node.processors, "the history's processors cleaned up", timeout=30)
    before = threads_and_fds()

    for wave in range(3):
        first_entries = {}
        for i in range(15):
            unique_id = f"w{wave}-{i}"
            first_entries[unique_id] = (await redis.xadd(topic, {"data": json.dumps({"n": i}), "timestamp": "0",
                                                                 "unique_id": unique_id})).decode()
        await wait_until(lambda: _all_answered(redis, out, first_entries), "every id answered", timeout=60)
        await wait_until(lambda: not node.processors, "the idle clean-up", timeout=30)
        # Each processor was handed its own first entry first: nothing of the stream's history.
        firsts = {name.rsplit("-", 1)[0].split(f"{node.consumer_name}-", 1)[1]: ids[0]
                  for name, ids in deliveries.items() if f"-w{wave}-" in name}
        assert firsts == first_entries
        # (A history id's processor swept while reading on keeps its group: its id has entries it did not answer.)
        assert [g for g in await group_names(redis, topic) if "-w" in g] == []
        await wait_until(lambda: all(now <= then for now, then in zip(threads_and_fds(), before)),
                         f"threads and fds back to {before} after wave {wave}", timeout=10)
    counts = await answered_ids(redis, out)
    assert {u: n for u, n in counts.items() if u.startswith("w")} == {f"w{w}-{i}": 1 for w in range(3)
                                                                      for i in range(15)}


async def _all_answered(redis, out, first_entries):
    counts = await answered_ids(redis, out)
    return all(counts.get(unique_id) for unique_id in first_entries)


async def test_a_processor_that_ends_with_an_entry_of_its_id_unread_keeps_its_group_for_the_next(
        make_node, redis, streams, release):
    topic, out, group = streams.name("in"), streams.name("out"), f"{streams.name('group')}-w"
    node = make_node(cls=CreatingNode, release=release, processor_idle_timeout=1)
    await make_node.run(node)

    async def send(payload):
        entry_id = (await redis.xadd(topic, {"data": json.dumps(payload), "timestamp": "0",
                                             "unique_id": "w"})).decode()
        await wait_until(lambda: entry_id in [m.message_id for m in node.handled], "the node reading it")
        return entry_id

    await send({"n": 1, "hang": True})
    await wait_until(lambda: node.hanging == {"w"}, "the handler hanging")
    first = node.processors["w"]
    second = await send({"n": 2})  # comes while the processor is held in its handler: never read by it
    # Stopped while its handler still holds the first entry; the handler returns meanwhile.
    stopping = asyncio.create_task(asyncio.to_thread(node._stop_processor, "w"))
    await wait_until(lambda: not first.is_running, "the stop under way")
    release.set()
    await stopping
    assert not first.thread.is_alive() and "w" not in node.processors
    assert group in await group_names(redis, topic)

    # The next message of the id makes a processor that reads on where the group stands.
    third = await send({"n": 3})
    await wait_until(lambda: _answers(redis, out, 3), "three answers")
    answers = [json.loads(f[b"data"]) for _, f in await redis.xrange(out)]
    assert [a["original_data"]["n"] for a in answers] == [1, 2, 3]
    assert [a["message_id"] for a in answers[1:]] == [second, third]
    # Idle, it is cleaned up, and its group goes with it this time.
    await wait_until(lambda: "w" not in node.processors, "the idle clean-up", timeout=10)
    await wait_until(lambda: _no_group(redis, topic, group), "the group removed")


async def _answers(redis, out, n):
    return await redis.xlen(out) >= n


async def _answered(redis, out, unique_id, n):
    return (await answered_ids(redis, out)).get(unique_id) == n


async def _no_group(redis, topic, group):
    return group not in await group_names(redis, topic)


@pytest.mark.parametrize("stop", ["_stop_processor", "node's stop"])
async def test_a_stopped_processor_removes_its_group_and_a_new_one_starts_at_its_first_message(
        make_node, redis, streams, deliveries, stop):
    topic, out, group = streams.name("in"), streams.name("out"), f"{streams.name('group')}-w"
    await fill_history(redis, topic, 200)
    node = make_node(cls=CreatingNode)
    task = await make_node.run(node)
    entry = (await redis.xadd(topic, {"data": '{"n": 1}', "timestamp": "0", "unique_id": "w"})).decode()
    await wait_until(lambda: _answered(redis, out, "w", 1), "the answer")
    assert group in await group_names(redis, topic)
    if stop == "_stop_processor":
        node._stop_processor("w")
        assert "w" not in node.processors and "w" not in node.unique_ids
        assert group not in await group_names(redis, topic)
        # The id comes back: a new processor, whose first entry is that new message.
        again = (await redis.xadd(topic, {"data": '{"n": 2}', "timestamp": "0", "unique_id": "w"})).decode()
        await wait_until(lambda: _answered(redis, out, "w", 2), "the second answer")
        assert [ids[0] for name, ids in deliveries.items() if "-w-" in name] == [entry, again]
    else:
        await node.stop()
        await task
        assert group not in await group_names(redis, topic)
