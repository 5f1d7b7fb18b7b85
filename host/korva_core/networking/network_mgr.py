"""The network manager a concrete trainer sets up: the nodes of a run and their connections."""

from __future__ import annotations

from typing import Any


class NetworkMgr:
    """Holds the connection URLs and the nodes a trainer created; a concrete trainer fills it."""

    def __init__(self, connection_urls: dict[str, str] | None = None) -> None:
        self.connection_urls: dict[str, str] = dict(connection_urls or {})
        self.nodes: list[Any] = []
