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


class SilentNode(EchoNode):
    """A node whose own loop answers nothing, so only processors publish."""

    async def process_message(self, message):
        return None


class HangingNode(SilentNode):
    """Processors answer at once, except an entry {"hang": true}: its handler blocks the processor's thread (and so
    its event loop) until the test releases it."""

    def __init__(self, *args, release, **kwargs):
        super().__init__(*args, **kwargs)
        self.release = release
        self.hanging = set()

    async def _process_message_in_thread(self, event_msg, processor):
        if event_msg.data.get("hang"):
            self.hanging.add(processor.unique_id)
            self.release.wait()
        return await super()._process_message_in_thread(event_msg, processor)


def entry_payload(entry):
    """(payload, fields) of an XRANGE entry."""
    _, fields = entry
    return json.loads(fields[b"data"]), fields




class PerIdNode(SilentNode):
    """Does what host code does with per-unique-id processors: each message to _detect_new_unique_id, then
    _create_processor_for_unique_id for each id it reports. Its processors answer with the default echo, which names
    the entry as "message_id"; `answered` counts the handler's calls per entry id. A message whose payload has
    "hold" waits here, before its detection, until the test sets `go_on` (an asyncio.Event)."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.answered = {}
        self.go_on = None

    async def process_message(self, message):
        self.handled.append(message)
        if message.data.get("hold"):
            await self.go_on.wait()
        unique_id = self._detect_new_unique_id(message)
        if unique_id is not None:
            assert await self._create_processor_for_unique_id(unique_id)
        return None

    async def _process_message_in_thread(self, event_msg, processor):
        self.answered[event_msg.message_id] = self.answered.get(event_msg.message_id, 0) + 1
        return await super()._process_message_in_thread(event_msg, processor)
