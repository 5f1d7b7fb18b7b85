"""A node whose publish reached the server but whose answer was lost with the connection: the reply stands on the
output stream, the node cannot tell it from one that never arrived, and it keeps it to publish again. It looks for it
first, so every request gets one reply. The node runs in a process of its own behind a proxy that drops its
connection right after forwarding the chosen XADD."""

import json
import sys
from collections import Counter
from pathlib import Path

import pytest
import redis as sync_redis

from shared_support import AnswerLosingProxy, ChildProcess, wait_until

CHILD = Path(__file__).with_name("node_child.py")


def child_node(url, streams, log):
    return ChildProcess([sys.executable, str(CHILD), url, streams.name("in"), streams.name("out"),
                         streams.name("group"), str(log)])


@pytest.fixture
def proxy(redis_server):
    made = AnswerLosingProxy(redis_server["port"]).start()
    yield made
    made.close()


# What the server loses besides the answer: nothing (the entry comes back with the node's recovery), or the consumer
# group (destroyed right then: the group is made again after the entry, which does not come back, and the node
# publishes the replies it kept at once).
# The reply: the node's own, naming its entry, or another node's reply passed on unchanged, which names that
# node's request (the node tells the two apart by their names).
@pytest.mark.parametrize("passed_on", [False, True], ids=["own reply", "reply passed on"])
@pytest.mark.parametrize("group_lost", [False, True], ids=["entry comes back", "group lost with it"])
async def test_a_reply_whose_answer_was_lost_is_published_once(
        group_lost, passed_on, proxy, redis_server, redis, streams, tmp_path):
    topic, out, group = streams.name("in"), streams.name("out"), streams.name("group")

    def destroy_group():
        with sync_redis.Redis(port=redis_server["port"]) as client:
            client.xgroup_destroy(topic, group)

    proxy.lose_answer(out, nth=3, then=destroy_group if group_lost else None)
    log = tmp_path / "handled.log"
    node = child_node(proxy.url, streams, log)
    try:
        await node.ready()
        requests = []
        named = []  # what each reply names
        for n in range(1, 7):
            data = {"n": n, "passed": True, "message_id": f"origin-{n}"} if passed_on else {"n": n}
            requests.append((await redis.xadd(topic, {"data": json.dumps(data)})).decode())
            named.append(data["message_id"] if passed_on else requests[-1])

            async def answered(name=named[-1]):
                return any(json.loads(f[b"data"])["message_id"] == name for _, f in await redis.xrange(out))

            await wait_until(answered, f"the reply to request {n}")

        async def settled():
            groups = {g["name"].decode(): g for g in await redis.xinfo_groups(topic)}
            return group in groups and groups[group]["pending"] == 0

        await wait_until(settled, "nothing pending")
    finally:
        node.stop()
    assert proxy.lost == 1
    replies = Counter(json.loads(f[b"data"])["message_id"] for _, f in await redis.xrange(out))
    assert replies == {name: 1 for name in named}
    assert Counter(log.read_text().split()) == {entry_id: 1 for entry_id in requests}
