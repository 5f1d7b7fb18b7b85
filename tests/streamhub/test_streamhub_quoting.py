"""The stream core given entries that carry 16 MB values: its log lines quote a piece of each value."""

import json
import logging
import re

import pytest

from shared_support import HUGE, HUGE_SIZE, Running, assert_quoted_in_bounds
from streamhub_support import EchoNode


@pytest.mark.parametrize("fields, line", [
    ({"data": json.dumps({"n": 1}), "unique_id": HUGE},
     rf"Processing message: id=\S+, unique_id=x+\.\.\. \({HUGE_SIZE}\)$"),
    ({"data": json.dumps({"fail": HUGE})},
     rf"^Error processing message \S+: asked to fail: x+\.\.\. \({len(HUGE) + 15} characters\)$"),
    ({"data": "{}", "timestamp": HUGE}, r"^Error parsing message \S+: not a decimal number: 'x+'\.\.\. \("),
], ids=["unique_id", "handler error", "timestamp"])
async def test_a_huge_entry_value_is_quoted_in_a_few_words(redis, redis_url, streams, caplog, capsys, fields, line):
    node = EchoNode(redis_url=redis_url, input_topic=streams.name("in"), output_topic=streams.name("out"),
                    consumer_group=streams.name("group"))
    async with Running(node, redis) as running:
        caplog.set_level(logging.DEBUG, logger="korva_core")
        capsys.readouterr()
        entry = (await redis.xadd(node.input_topic, fields)).decode()
        await running.handled(entry)
    assert_quoted_in_bounds(caplog, capsys)
    assert any(re.search(line, record.getMessage()) for record in caplog.records), line
