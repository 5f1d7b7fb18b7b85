"""The commands users start, as console scripts of korva-core-host: korva-demo and korva-node.

Each takes Ctrl-C over before its modules load (a quarter of a second): until the command's own handling starts,
a Ctrl-C ends the process quietly, as nothing has started yet.
"""

from __future__ import annotations

import os
import signal
import sys


def _stop_quietly(signum, frame) -> None:
    try:
        os.write(sys.stdout.fileno(), b"\nstopped\n")
    except OSError:  # its reader went away (korva-demo | head): ended all the same
        pass
    os._exit(130)


def loading_quietly() -> None:
    signal.signal(signal.SIGINT, _stop_quietly)


def demo() -> int:
    loading_quietly()
    from korva_core.episodes.demo import main

    return main()


def node() -> int:
    loading_quietly()
    from korva_core.episodes.nodes import main

    return main()
