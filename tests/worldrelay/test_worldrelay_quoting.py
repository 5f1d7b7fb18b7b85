"""The simulator relay on a real redis-server given requests that carry 16 MB values: its log lines, what it prints
and its replies quote a piece of each value, and the reply still names the fault."""

import logging

import pytest

from korva_core.networking.sim.v2.worldrelay import WorldRelay

from shared_support import HUGE, HUGE_SIZE, Running, assert_quoted_in_bounds


@pytest.mark.parametrize("before, payload, unique_id, fault", [
    ([], {"type": HUGE}, None, ("Unknown request type: xxxxxxxxxx", HUGE_SIZE)),
    ([], {"type": "make", "sim_id": HUGE, "env_init": {"env_id": "NoSuchEnvironment-v0"}}, None,
     "is not a registered gymnasium environment id"),
    ([], {"type": "set_scenario", "scenario": {"seed": "soon"}}, HUGE, "scenario seed must be an integer"),
    ([{"type": "reset", "sim_id": "s1"}], {"type": "step", "sim_id": "s1", "action": HUGE}, None, HUGE_SIZE),
    ([], {"type": "error", "error": HUGE}, None, None),
], ids=["type", "sim_id", "unique_id", "action", "error notice"])
async def test_a_huge_request_value_is_quoted_in_a_few_words(
        redis, redis_url, streams, caplog, capsys, before, payload, unique_id, fault):
    relay = WorldRelay(redis_url=redis_url, input_topic=streams.name("in"), output_topic=streams.name("out"),
                       consumer_group=streams.name("group"))
    async with Running(relay, redis, init=True) as node:
        for request in before:
            await node.send(request)
            await node.replies(1)
        caplog.set_level(logging.DEBUG, logger="korva_core")
        capsys.readouterr()
        entry = await node.send(payload, unique_id=unique_id)
        await node.handled(entry)
        replies = [reply for reply, _ in await node.replies(1 if fault else 0)]
        await node.no_more_replies()

    assert_quoted_in_bounds(caplog, capsys, replies)
    if fault:
        [reply] = replies
        error = reply["error"] if reply["type"] == "error" else reply["result"]["error"]
        assert all(part in error for part in ((fault,) if isinstance(fault, str) else fault))
        assert reply["message_id"] == entry
