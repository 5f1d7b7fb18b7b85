"""Networking: stream nodes, their Redis client and the host components they drive.

``RemoteAgentGatehouse`` is the teacher-server interface (``remote_agent.gatehouse.Gatehouse``), loaded on first
access so that importing a stream node does not load teacher serving. ``NoTeacherError`` is what a teacher server's
implementation raises for a request that needs a teacher while it holds none (before ``make``, after ``close``);
``NotATeacherClassError`` what it raises for a plug-in whose class is not written against ``TutorBase``.
"""

from __future__ import annotations

from typing import Any

__all__ = ["NoTeacherError", "NotATeacherClassError", "RemoteAgentGatehouse"]


class NoTeacherError(RuntimeError):
    """A hook (or a reset) reached a teacher server that holds no teacher: the caller has to make one first."""


class NotATeacherClassError(TypeError):
    """The class a plug-in URL names (or holds) is not written against ``TutorBase``: the URL names no teacher that
    a teacher server serves."""


def __getattr__(name: str) -> Any:
    if name == "RemoteAgentGatehouse":
        from korva_core.networking.remote_agent.gatehouse import Gatehouse

        globals()[name] = Gatehouse
        return Gatehouse
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
