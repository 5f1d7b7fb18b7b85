"""The perceptor relay restarted over entries it answered but did not acknowledge: every reply stands once on its
output, the simulator's replies it passes on as they came (which name the simulator's request, not the relay's own
entry) included."""

import json
from collections import Counter

import pytest

from senserelay_support import cartpole_obs
from shared_support import Running, wait_until

PASSED_ON = ["make_response", "action_space_sample_response", "set_scenario_response", "get_scenario_response",
             "get_render_response", "close_response"]


def simulator_reply(reply_type, message_id):
    """A simulator's reply as the perceptor relay reads it: its "message_id" names the request on the simulator's
    input stream."""
    return {"type": reply_type, "result": {"made": "sim-0"}, "sim_id": "sim-0", "episode_id": "e",
            "message_id": message_id, "correlation_id": f"c-{message_id}", "episode_step": 0}


PERCEIVE = {"type": "perceive", "obs": cartpole_obs(0.1)}


async def published(redis, stream):
    return Counter((reply["type"], reply["message_id"])
                   for reply in (json.loads(f[b"data"]) for _, f in await redis.xrange(stream)))


async def recovered(relay):
    await wait_until(lambda: not relay._recover_pending, "the claim round's end")


@pytest.mark.parametrize("unacknowledged", ["acknowledgement refused", "stopped before acknowledging"])
async def test_a_passed_on_reply_stands_once_after_restarts_that_left_its_entry_pending(
        redis_server, redis, user, stream_relay, scripted, script, streams, unacknowledged):
    url = None
    if unacknowledged == "acknowledgement refused":
        url = f"redis://{await user('-xack')}:pw@127.0.0.1:{redis_server['port']}/0"

    def relay(n):
        made = stream_relay(consumer_name=f"process-{n}", **({"redis_url": url} if url else {}))
        if unacknowledged == "stopped before acknowledging":
            async def killed_before_acknowledging(message_ids):
                return None

            made.acknowledge_messages = killed_before_acknowledging
        return made

    # The simulator's request ids, whose replies the relay passes on; a few its own requests between them.
    sim_ids = [f"{1_700_000_000_000 + n}-0" for n in range(len(PASSED_ON))]
    first = relay(0)
    async with Running(first, redis, init=True) as running:
        for reply_type, sim_id in zip(PASSED_ON, sim_ids):
            await running.send(simulator_reply(reply_type, sim_id), unique_id="sim-0")
            await running.send(PERCEIVE, unique_id="sim-0")
        await running.replies(2 * len(PASSED_ON))
    own = {message_id for (reply_type, message_id) in await published(redis, first.output_topic)
           if reply_type == "perceive_response"}
    assert len(own) == len(PASSED_ON)

    for n in (1, 2, 3):  # each process finds every entry pending still
        again = relay(n)
        async with Running(again, redis, init=True) as running:
            marker = await running.send(PERCEIVE, unique_id="sim-0")
            await recovered(again)
            await wait_until(lambda: len(script.ops("perceive")) == len(PASSED_ON) + n, "the new request's reply")
        own.add(marker)

    expected = {**{(t, sim_id): 1 for t, sim_id in zip(PASSED_ON, sim_ids)},
                **{("perceive_response", message_id): 1 for message_id in own}}
    assert await published(redis, first.output_topic) == expected
    assert len(script.ops("perceive")) == len(PASSED_ON) + 3


# Ids of two streams can be equal: a simulator's request id that a passed-on reply names may be the id of one of the
# relay's own entries. Each case: the relay's input entries (id, payload), those a process before it answered (their
# replies on the output), and what the output then holds once, by (type, "message_id").
@pytest.mark.parametrize("entries, answered", [
    # An unanswered passed-on reply naming the id of an answered request: passed on, once.
    ([("5000-1", PERCEIVE), ("5000-2", simulator_reply("make_response", "5000-1"))], ["5000-1"]),
    # A passed-on reply on the output naming the id of an unanswered request: that request is handled, once, and
    # the reply is not passed on again.
    ([("5000-0", simulator_reply("make_response", "5000-1")), ("5000-1", PERCEIVE)], ["5000-0"]),
    # Both answered, and both unanswered.
    ([("5000-0", simulator_reply("close_response", "5000-1")), ("5000-1", PERCEIVE)], ["5000-0", "5000-1"]),
    ([("5000-0", simulator_reply("close_response", "5000-1")), ("5000-1", PERCEIVE)], []),
], ids=["passed-on entry unanswered", "own entry unanswered", "both answered", "neither answered"])
async def test_a_passed_on_reply_and_an_own_reply_naming_the_same_id_are_told_apart(
        redis, stream_relay, scripted, script, entries, answered):
    relay = stream_relay(consumer_name="restarted")
    topic, group, out = relay.input_topic, relay.consumer_group, relay.output_topic
    await redis.xgroup_create(topic, group, id="0", mkstream=True)
    for entry_id, payload in entries:
        await redis.xadd(topic, {"data": json.dumps(payload), "timestamp": "0", "unique_id": "sim-0"}, id=entry_id)
    await redis.xreadgroup(group, "gone", {topic: ">"})  # delivered to a process that is gone
    for entry_id, payload in entries:
        if entry_id in answered:
            reply = payload if payload["type"] != "perceive" else {"type": "perceive_response", "result": {},
                                                                   "message_id": entry_id}
            await redis.xadd(out, {"data": json.dumps(reply), "timestamp": "0"})
    async with Running(relay, redis, init=True):
        await recovered(relay)

        async def settled():
            return (await redis.xpending(topic, group))["pending"] == 0

        await wait_until(settled, "every entry acknowledged")
    handled_own = [entry_id for entry_id, payload in entries if payload is PERCEIVE and entry_id not in answered]
    assert len(script.ops("perceive")) == len(handled_own)
    expected = Counter(("perceive_response", entry_id) if payload is PERCEIVE else (payload["type"],
                                                                                    payload["message_id"])
                       for entry_id, payload in entries)
    assert await published(redis, out) == expected
