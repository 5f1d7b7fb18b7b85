"""Networking: stream nodes, their Redis client and the host components they drive.

``RemoteAgentGatehouse`` is the teacher-server interface (``remote_agent.gatehouse.Gatehouse``), loaded on first
access so that importing a stream node does not load teacher serving.
"""

from __future__ import annotations

from typing import Any

__all__ = ["RemoteAgentGatehouse"]


def __getattr__(name: str) -> Any:
    if name == "RemoteAgentGatehouse":
        from korva_core.networking.remote_agent.gatehouse import Gatehouse

        globals()[name] = Gatehouse
        return Gatehouse
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
