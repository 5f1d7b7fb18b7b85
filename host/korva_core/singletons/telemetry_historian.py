"""The telemetry historian: categorised records of a run, for the platform's run history.

``enable`` ties it to a run; ``sink`` never blocks its caller: a record is appended to an in-memory buffer
(bounded, oldest dropped first) that a publisher would drain. This host layer publishes nothing; ``records``
holds what was sunk while enabled, and ``calls`` records every call as ``(name, kwargs)`` for tests.
"""

from __future__ import annotations

import time
from collections import deque
from typing import Any


class TelemetryHistorian:
    MAX_RECORDS = 10_000

    def __init__(self) -> None:
        self.calls: list[tuple[str, dict[str, Any]]] = []
        self.records: deque[dict[str, Any]] = deque(maxlen=self.MAX_RECORDS)
        self.run_id: str | None = None
        self.moniker_mqtt: str | None = None
        self.topic: str | None = None
        self.source: str | None = None
        self._enabled = False

    @property
    def enabled(self) -> bool:
        return self._enabled

    def enable(self, *, run_id: Any, moniker_mqtt: Any, source: str, topic: Any = None) -> None:
        self.calls.append(("enable", {"run_id": run_id, "moniker_mqtt": moniker_mqtt, "source": source,
                                      "topic": topic}))
        self.run_id, self.moniker_mqtt, self.topic, self.source = run_id, moniker_mqtt, topic, source
        self._enabled = True

    def disable(self) -> None:
        self.calls.append(("disable", {}))
        self._enabled = False

    def sink(self, *, category: str, category_sub: str, data: Any) -> None:
        self.calls.append(("sink", {"category": category, "category_sub": category_sub, "data": data}))
        if not self._enabled:
            return
        self.records.append({"time": time.time(), "run_id": self.run_id, "source": self.source,
                             "topic": self.topic, "category": category, "category_sub": category_sub,
                             "data": data})

    def reset(self) -> None:
        """Forget every call and record and disable (for tests)."""
        self.calls.clear()
        self.records.clear()
        self.run_id = self.moniker_mqtt = self.topic = self.source = None
        self._enabled = False


telemetry_historian = TelemetryHistorian()
