"""What the processes a command starts share: ending with the process that started them."""

from __future__ import annotations

import asyncio
import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import time
from typing import Callable, Sequence

_PR_SET_PDEATHSIG = 1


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


def stop_when_stdin_closes(stopping: asyncio.Event, warn: Callable[[str], None]) -> None:
    """``--stop-on-stdin-close``: ``stop_when_closed`` on standard input when it is a pipe or socket, the only
    kinds whose end says that the starting process went away. Any other (closed, a file, ``/dev/null``, which
    the event loop cannot watch and which tell nothing of the starter) leaves the process serving, and ``warn``
    gets one line saying why the option has nothing to watch."""
    stdin = sys.stdin
    try:
        fd = stdin.fileno() if stdin is not None else -1
        kind = os.fstat(fd).st_mode if fd >= 0 else None
    except (OSError, ValueError, AttributeError):  # closed: Python's None, or a stand-in without a descriptor
        kind = None
    if kind is None:
        what = "closed"
    elif stat.S_ISFIFO(kind) or stat.S_ISSOCK(kind):
        stop_when_closed(fd, stopping)
        return
    elif stat.S_ISREG(kind):
        what = "a file"
    elif stat.S_ISDIR(kind):
        what = "a folder"
    elif stat.S_ISCHR(kind) and os.isatty(fd):
        stop_when_closed(fd, stopping)  # a terminal: its end (Ctrl-D, a hang-up) stops the process
        return
    else:
        what = "a device such as /dev/null"
    warn(f"--stop-on-stdin-close has nothing to watch: standard input is {what}, not a pipe from the starting "
         f"process; serving until SIGTERM or SIGINT")


def ending_with_this_process() -> Callable[[], None] | None:
    """A ``preexec_fn`` for ``subprocess.Popen``: Linux's parent-death signal, SIGTERM for the child when the
    process that starts it ends, however it ends (SIGKILL included); None where there is none.

    The signal follows the thread that starts the child: start it from the main thread (or one that lives as long
    as the process)."""
    try:
        import ctypes

        prctl = ctypes.CDLL(None, use_errno=True).prctl
    except (OSError, AttributeError):
        return None
    parent = os.getpid()

    def end_with_parent() -> None:
        prctl(_PR_SET_PDEATHSIG, int(signal.SIGTERM))
        if os.getppid() != parent:  # the parent ended before the signal was armed
            os._exit(1)

    return end_with_parent


def free_loopback_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _answers(port: int, unix_socket: str | None = None) -> bool:
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=0.2) if unix_socket is None else \
            socket.socket(socket.AF_UNIX)
        with s:
            if unix_socket is not None:
                s.settimeout(0.2)
                s.connect(unix_socket)
            s.sendall(b"PING\r\n")
            return s.recv(16).startswith((b"+PONG", b"-NOAUTH"))
    except OSError:
        return False


def start_redis_server(port: int, workdir: str, *, persistence: bool = False, extra_args: Sequence[str] = (),
                       new_session: bool = False, timeout: float = 10.0,
                       unix_socket: str | None = None) -> subprocess.Popen:
    """A redis-server on 127.0.0.1:``port`` keeping its files (and its log, redis.log) in ``workdir``, once it
    answers; with ``persistence`` an append-only file, without it nothing on disk. It ends with this process
    (see ``ending_with_this_process``); ``new_session`` keeps a terminal's Ctrl-C away from it. With
    ``unix_socket`` (a path) it listens there too, and only there with ``port`` 0. Raises RuntimeError when
    redis-server is not installed or does not start in ``timeout`` seconds."""
    binary = shutil.which("redis-server")
    if binary is None:
        raise RuntimeError("redis-server is not installed")
    log = os.path.join(workdir, "redis.log")
    command = [binary, "--port", str(port), "--bind", "127.0.0.1", "--dir", workdir, "--logfile", log,
               "--loglevel", "warning", "--save", "", "--appendonly", "yes" if persistence else "no",
               *(["--unixsocket", unix_socket] if unix_socket else []), *extra_args]
    # setpriv arms the parent-death signal after the fork in a program of its own: a preexec_fn runs Python in the
    # forked child, which can deadlock on a lock another thread of this process held at the fork (gRPC's threads,
    # a sanitizer's allocator).
    setpriv = shutil.which("setpriv")
    preexec = None
    if setpriv is not None:
        command = [setpriv, "--pdeathsig", "TERM", "--", *command]
    else:
        preexec = ending_with_this_process()
    proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=new_session, preexec_fn=preexec)
    deadline = time.monotonic() + timeout
    try:
        while not _answers(port, unix_socket):
            if proc.poll() is not None or time.monotonic() > deadline:
                where = f"on port {port}" if unix_socket is None else f"on {unix_socket}"
                raise RuntimeError(f"redis-server did not start {where}" + _tail(log))
            time.sleep(0.02)
    except BaseException:  # Ctrl-C while waiting included
        stop_process(proc)
        raise
    return proc


def _tail(log: str) -> str:
    try:
        with open(log, errors="replace") as f:
            said = f.read()[-2000:].strip()
    except OSError:
        return ""
    return f": {said}" if said else ""


def stop_process(proc: subprocess.Popen, timeout: float = 10.0) -> None:
    """SIGTERM, and SIGKILL after ``timeout`` seconds; returns once the process has ended."""
    if proc.poll() is None:
        proc.terminate()
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
