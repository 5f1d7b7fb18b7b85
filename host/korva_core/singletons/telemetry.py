"""Product telemetry: named events with a payload.

This host layer sends nothing anywhere: events are kept in memory (``events``) unless the settings opt out of
telemetry; ``calls`` records every call, opted out or not.
"""

from __future__ import annotations

from typing import Any

from korva_core import settings as settings_module


class Telemetry:
    def __init__(self) -> None:
        self.calls: list[tuple[str, Any]] = []
        self.events: list[tuple[str, Any]] = []

    @property
    def enabled(self) -> bool:
        return not settings_module.settings.KORVA_TELEMETRY_OPT_OUT

    def track(self, event_name: str, payload: dict[str, Any] | None = None) -> None:
        self.calls.append((event_name, payload))
        if self.enabled:
            self.events.append((event_name, payload))

    def clear(self) -> None:
        self.calls.clear()
        self.events.clear()


telemetry = Telemetry()
