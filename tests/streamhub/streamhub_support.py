"""Shared helpers of the stream core's tests."""

import asyncio
import json
import time

from korva_core.networking.streamhub import StreamHub


class EchoNode(StreamHub):
    """Answers every message with its payload; raises for payloads that ask for it."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.handled = []

    async def process_message(self, message):
        self.handled.append(message)
        if message.data.get("fail"):
            raise ValueError(f"asked to fail: {message.data['fail']}")
        if "reply" in message.data:
            return message.data["reply"]
        return message.data


async def wait_until(predicate, timeout=5.0, interval=0.01):
    """Polls predicate() (sync or async) until it is true; fails the test after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if asyncio.iscoroutine(value):
            value = await value
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("condition not met in time")
        await asyncio.sleep(interval)


def entry_payload(entry):
    """(payload, fields) of an XRANGE entry."""
    _, fields = entry
    return json.loads(fields[b"data"]), fields


