"""Shared helpers of the stream core's tests."""

import json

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


def entry_payload(entry):
    """(payload, fields) of an XRANGE entry."""
    _, fields = entry
    return json.loads(fields[b"data"]), fields


