"""What the processes a command starts share: ending with the process that started them."""

from __future__ import annotations

import asyncio
import os


def stop_when_closed(fd: int, stopping: asyncio.Event) -> None:
    """Sets ``stopping`` once ``fd`` (a pipe that only the starting process writes to, usually standard input)
    reaches its end: the starting process closed it or ended, however it ended (SIGKILL included)."""
    loop = asyncio.get_running_loop()

    def readable() -> None:
        try:
            data = os.read(fd, 4096)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if not data:
            loop.remove_reader(fd)
            stopping.set()

    loop.add_reader(fd, readable)
