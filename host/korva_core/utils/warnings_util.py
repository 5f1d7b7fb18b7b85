"""Warning filters for a training run: the libraries' noise is hidden once, the project's own warnings stay."""

from __future__ import annotations

import warnings

# Modules whose deprecation notices say nothing a trainer's user can act on.
_QUIET_MODULES = (r"gymnasium(\..*)?", r"pydantic(\..*)?", r"google\.protobuf(\..*)?")

applied = 0


def apply() -> None:
    """Install the filters (once; later calls change nothing)."""
    global applied
    if applied:
        applied += 1
        return
    for module in _QUIET_MODULES:
        warnings.filterwarnings("ignore", category=DeprecationWarning, module=module)
    applied = 1
