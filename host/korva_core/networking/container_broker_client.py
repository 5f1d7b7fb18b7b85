"""The compute-broker client, as a local process broker: each "container" is a process on this machine.

``spawn`` starts the server that the image names (from a fixed table: an image never chooses an arbitrary command)
on a free loopback port and answers with its id and address at once; the caller connects with retries until the
server accepts. ``release`` stops a process (SIGTERM, then SIGKILL after a grace period) and waits for it;
``close`` releases what is left. A requested id that is running already gives that process (get-or-create).

Images known by default: the remote agent image serves a teacher (``isolation_server``), which loads plug-ins
from the folders that this process's settings allow (``KORVA_PLUGIN_DIRS``); the perceptor and controller images
have no local server here and are refused.
"""

from __future__ import annotations

import asyncio
import os
import signal
import socket
import sys
import uuid
from collections.abc import Mapping, Sequence
from dataclasses import dataclass

from korva_core.settings import settings
from korva_core.utils.logger import get_logger

logger = get_logger(__name__)

# `python -m MODULE` in the caller's working directory, with nothing of that folder importable: -m (and -c) put
# the working directory first on sys.path, where an `asyncio.py` (or `runpy.py`, which -m imports) would be run
# in the server, and Python 3.10 has no -P. This drops that entry, and any other that names the same folder
# however it is spelled ('.', './', its absolute path, a link to it), before anything is imported from sys.path.
# (The environment's PYTHONPATH is cleared of such entries too: the interpreter's own start-up imports from it.)
RUN_MODULE = ("import os, sys\n"
              "def _here(entry):\n"
              "    try:\n"
              "        return os.path.samefile(entry or '.', '.')\n"
              "    except (OSError, ValueError):\n"
              "        return False\n"
              "sys.path[:] = [entry for entry in sys.path if not _here(entry)]\n"
              "del _here\n"
              "import runpy\n"
              "runpy.run_module(sys.argv.pop(1), run_name='__main__', alter_sys=True)\n")
# The server's standard input is a pipe that only this process holds: the server stops when it closes, so a
# process that ends without releasing its containers (an exit, a crash, SIGKILL) leaves none running.
TEACHER_SERVER = (sys.executable, "-c", RUN_MODULE, "korva_core.networking.remote_agent.isolation_server",
                  "--stop-on-stdin-close")
DEFAULT_COMMANDS: dict[str, tuple[str, ...]] = {
    "korvainc/remote-agent:latest": TEACHER_SERVER,
}
STOP_GRACE_S = 10.0


def _names_the_working_folder(entry: str) -> bool:
    """Whether a PYTHONPATH entry names the working directory: empty, '.', './', its absolute path, a link to it."""
    try:
        return os.path.samefile(entry or ".", ".")
    except (OSError, ValueError):  # no such folder (yet), or a NUL in the entry
        return False


def _without_the_working_folder(environment: dict[str, str]) -> None:
    """Drops from ``environment``'s PYTHONPATH every entry that names the working directory, which the server
    shares with this process: the interpreter imports its own start-up modules (codecs, encodings, os, site) from
    there before any code of the server runs."""
    entries = environment.get("PYTHONPATH", "").split(os.pathsep)
    kept = [entry for entry in entries if not _names_the_working_folder(entry)]
    if kept:
        environment["PYTHONPATH"] = os.pathsep.join(kept)
    else:
        environment.pop("PYTHONPATH", None)


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@dataclass
class _Container:
    container_id: str
    container_type: str
    address: str
    process: asyncio.subprocess.Process


class ContainerBrokerClient:
    def __init__(self, job_id: str, *, commands: Mapping[str, Sequence[str]] | None = None):
        self.job_id = job_id
        self._commands = {image: tuple(cmd) for image, cmd in (commands or DEFAULT_COMMANDS).items()}
        self._containers: dict[str, _Container] = {}
        self._closed = False

    @property
    def running(self) -> list[str]:
        """Ids of the containers whose process is running."""
        return [cid for cid, c in self._containers.items() if c.process.returncode is None]

    async def spawn(self, *, container_type: str, image: str, internal_port: int, container_id: str | None = None,
                    env: Mapping[str, str] | None = None) -> dict[str, str]:
        if self._closed:
            raise RuntimeError("the container broker client is closed")
        command = self._commands.get(image)
        if command is None:
            raise ValueError(f"image {image!r} has no local server (known: {sorted(self._commands)})")
        if container_id is not None and container_id in self._containers:
            existing = self._containers[container_id]
            if existing.process.returncode is None:
                return {"container_id": existing.container_id, "address": existing.address}
            del self._containers[container_id]
        cid = container_id or f"korva-{self.job_id}-{uuid.uuid4().hex[:8]}"
        port = _free_port()
        # The container's own variables over this process's environment; the listening address is local. A
        # server allows the plug-in folders this process allows (its working directory is none of its business).
        environment = dict(os.environ)
        environment["KORVA_PLUGIN_DIRS"] = os.pathsep.join(os.path.abspath(d) for d in settings.KORVA_PLUGIN_DIRS)
        environment.update({str(k): str(v) for k, v in (env or {}).items()})
        environment.update(HOST="127.0.0.1", PORT=str(port))
        _without_the_working_folder(environment)
        process = await asyncio.create_subprocess_exec(
            *command, env=environment, stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.DEVNULL,
            start_new_session=True)
        address = f"127.0.0.1:{port}"
        self._containers[cid] = _Container(cid, container_type, address, process)
        logger.info("Started local %s container %s (pid %d, internal port %d) at %s", container_type, cid,
                    process.pid, internal_port, address)
        return {"container_id": cid, "address": address}

    async def release(self, container_id: str) -> None:
        """Stops the container's process and waits for it; an id that is not running is released already."""
        container = self._containers.get(container_id)
        if container is None:
            return
        process = container.process
        if process.returncode is None:
            process.send_signal(signal.SIGTERM)
            try:
                await asyncio.wait_for(process.wait(), STOP_GRACE_S)
            except asyncio.TimeoutError:
                process.kill()
                await process.wait()
        # Forgotten only once stopped: a release cut short leaves it for close().
        if self._containers.get(container_id) is container:
            del self._containers[container_id]
        logger.info("Released local container %s (exit code %s)", container_id, process.returncode)

    async def close(self) -> None:
        self._closed = True
        for container_id in list(self._containers):
            await self.release(container_id)
