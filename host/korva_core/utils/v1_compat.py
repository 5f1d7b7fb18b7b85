"""Orchestration definitions written with the version-1 key names."""

from __future__ import annotations

from typing import Any

V1_KEYS = {
    "skills": "agents",
    "skill_selectors": "agent_orchestrators",
    "skills_coordinated": "agents_coordinated",
    "skill_groups": "agent_groups",
}


def normalize_v1_keys(obj: Any) -> Any:
    """A new definition with the version-2 names of the top-level keys, in the original order.

    A definition that is not a dictionary is returned as it is (its reader reports it). A definition that holds
    both names of one key is ambiguous and refused with a ``ValueError``.
    """
    if not isinstance(obj, dict):
        return obj
    for old, new in V1_KEYS.items():
        if old in obj and new in obj:
            raise ValueError(f"orchestration definition has both {old!r} and {new!r}")
    return {V1_KEYS.get(key, key): value for key, value in obj.items()}
