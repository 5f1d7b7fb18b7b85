"""Serves one teacher over gRPC until SIGTERM, SIGINT or SIGHUP.

    python -m korva_core.networking.remote_agent.isolation_server [--host H] [--port P] [--plugin-dir DIR]...
        [--max-bytes-in-flight BYTES]

Host and port default to the HOST and PORT environment variables (as a spawned container gets them), else
127.0.0.1 and 1337; port 0 takes any free port, and a port outside 0 to 65535 is refused (exit code 2, as every
argument argparse refuses). Once serving it prints one line on standard output, "listening on HOST:PORT" (an IPv6
host in brackets), with the port actually bound; a port that another server holds ends it at once with one
line on standard error and exit code 1. Teacher plug-ins load only from the --plugin-dir folders when any are given;
without one, from the folders of KORVA_PLUGIN_DIRS, else the working directory (see korva_core.utils.plugin_util);
a --plugin-dir that is no folder is refused. Nothing a request causes ends the server (its errors are answered and
logged); SIGTERM, SIGINT and SIGHUP stop it (one line in the log, for the first of them): the requests under way get
STOP_GRACE_S to end (those left are ended UNAVAILABLE by gRPC), and the process ends at most END_GRACE_S later with
its exit code, whatever threads its hooks left running, also while a hook blocks the event loop (both counted from
the signal; native code that holds the interpreter, such as decoding a large request of numbers, holds them up).
"""

from __future__ import annotations

import argparse
import asyncio
import concurrent.futures
import logging
import os
import signal
import sys
import threading
import time

from korva_core.utils.logger import get_logger
from korva_core.utils.process_util import stop_when_stdin_closes

logger = get_logger("korva_core.networking.remote_agent.isolation_server")  # __name__ is "__main__" when run

# Once stopping, the requests under way get this long to end (seconds); then what they left (a task that outlives
# its cancellation, a thread of the loop's executor still in a blocking call, a thread a hook started) gets
# END_GRACE_S more, after which the process ends without them: both counted from the signal.
STOP_GRACE_S = 1.0
END_GRACE_S = 1.0
# What the process's own end may take beyond that (its last log lines) before the bound cuts it short.
END_SLACK_S = 0.5


def _port(text: str) -> int:
    try:
        port = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is no port number") from None
    if not 0 <= port <= 65535:
        raise argparse.ArgumentTypeError(f"{port} is outside the ports 0 to 65535")
    return port


def _byte_count(text: str) -> int:
    try:
        count = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is no number of bytes") from None
    if count < 1:
        raise argparse.ArgumentTypeError(f"{count} is not a positive number of bytes")
    from korva_core.networking.remote_agent.isolation_server import grpc_server

    if count > grpc_server.MAX_BYTES_IN_FLIGHT_LIMIT:
        raise argparse.ArgumentTypeError(f"{count} is more than the {grpc_server.MAX_BYTES_IN_FLIGHT_LIMIT} bytes "
                                         "(1 TiB) a server can bound")
    return count


def _folder(text: str) -> str:
    if not os.path.isdir(text):
        what = "is no folder" if os.path.exists(text) else "does not exist"
        raise argparse.ArgumentTypeError(f"{text!r} {what}")
    return text


def _bytes_in_flight_help() -> str:
    from korva_core.networking.remote_agent.isolation_server import grpc_server

    return (f"the bytes of the requests served at once, at most: one past it waits for its turn, and "
            f"{grpc_server.WAITING_FACTOR} times as many bytes may wait (beyond: RESOURCE_EXHAUSTED); decoding takes "
            f"up to some 30 times a request's size in memory; at most {grpc_server.MAX_BYTES_IN_FLIGHT_LIMIT} (1 TiB) "
            f"(default: {grpc_server.MAX_BYTES_IN_FLIGHT}, twice the largest request)")


def _arguments(argv: list[str] | None) -> argparse.Namespace:
    # The command as typed: korva-teacher-server (argparse's own name for it), or python -m and the module.
    module = "python -m korva_core.networking.remote_agent.isolation_server"
    parser = argparse.ArgumentParser(prog=module if sys.argv[0].endswith(".py") else None,
                                     description="Serve a teacher plug-in over gRPC.")
    parser.add_argument("--host", default=os.environ.get("HOST") or "127.0.0.1",
                        help="the address to listen on, IPv4 or IPv6 (:: for every address) (default: %(default)s, "
                             "from HOST when set)")
    # A text default goes through _port as a given value does: a bad PORT is refused in the same words.
    parser.add_argument("--port", type=_port, default=os.environ.get("PORT") or "1337",
                        help="the port to listen on, 0 for any free one (default: %(default)s, from PORT when set)")
    parser.add_argument("--plugin-dir", action="append", type=_folder, default=[], metavar="DIR",
                        help="a folder teacher plug-ins may load from (repeatable); the folders given are the only "
                             "ones allowed (default: the working directory, or the folders of KORVA_PLUGIN_DIRS "
                             "when set)")
    parser.add_argument("--max-bytes-in-flight", type=_byte_count, default=None, metavar="BYTES",
                        help=_bytes_in_flight_help())
    parser.add_argument("--historian-moniker", default=None,
                        help="enable the telemetry historian with this moniker (default: not enabled)")
    parser.add_argument("--stop-on-stdin-close", action="store_true",
                        help="stop when standard input closes: a process that starts the server on a pipe ends it "
                             "by ending, however it ends; an input that is no pipe (a file, /dev/null, closed) "
                             "leaves it serving, with a warning (default: off)")
    return parser.parse_args(argv)


async def _main(args: argparse.Namespace) -> int:
    from korva_core.networking.remote_agent.isolation_server.grpc_server import GrpcTeacherServer, address_of
    from korva_core.networking.remote_agent.isolation_server.hostshim import HostShim

    # SIGTERM and SIGINT are this process's own before any request can arrive: each only sets `stopping`, so
    # the server stops cleanly, and a KeyboardInterrupt inside a request can only be the request's (answered).
    stopping = asyncio.Event()
    _stop_on_signals(asyncio.get_running_loop(), stopping)
    server = GrpcTeacherServer(HostShim, args.host, args.port, historian_moniker_mqtt=args.historian_moniker)
    try:
        await server.start()
    except OSError as exc:  # the port is taken, or the address is not this machine's
        print(exc, file=sys.stderr, flush=True)
        return 1
    print(f"listening on {address_of(server.host, server.port)}", flush=True)
    if args.stop_on_stdin_close:
        stop_when_stdin_closes(stopping, lambda text: logger.warning("%s", text))
    await stopping.wait()
    began = _stop_began_at()
    # The grace counts from the signal, also when the loop took it up late (held up by a hook).
    await server.stop(max(0.0, began + STOP_GRACE_S - time.monotonic()))
    return 0


# When the stop began (time.monotonic()): the signal's arrival, else when the loop took the stop up.
_stop_began: float | None = None


def _stop_began_at() -> float:
    global _stop_began
    if _stop_began is None:
        _stop_began = time.monotonic()
    return _stop_began


def _stop_on_signals(loop: asyncio.AbstractEventLoop, stopping: asyncio.Event) -> None:
    """SIGTERM, SIGINT and SIGHUP set ``stopping`` and arm the bound on the whole stop. The handlers are Python's
    own, not the loop's (which run only once the loop gets control back): Python runs them in the main thread between
    bytecodes, also while a hook blocks the loop (a ``time.sleep`` in an async hook), so that the process ends all
    the same, STOP_GRACE_S + END_GRACE_S after the signal, with its exit code."""
    first = threading.Lock()  # taken by the first signal
    logged = threading.Event()  # the stopping line is in the log

    def log_stopping(signal_name: str) -> None:
        logger.info("Teacher server stopping on %s", signal_name)
        logged.set()

    def on_signal(signum, frame):
        # The first signal stops the server; others (SIGTERM, SIGINT and SIGHUP at once, say) change nothing. A
        # handler may run inside another's, between any two bytecodes: taking a lock without waiting tells the first
        # in one step.
        if not first.acquire(blocking=False):
            return
        _stop_began_at()
        # Logged from the loop: the logging locks may be held by the code this handler interrupted. (A loop held
        # up never logs it: the process's bounded end writes it then.)
        loop.call_soon_threadsafe(log_stopping, signal.Signals(signum).name)
        loop.call_soon_threadsafe(stopping.set)
        timer = threading.Timer(STOP_GRACE_S + END_GRACE_S, _end_held_up, args=(signal.Signals(signum).name, logged))
        timer.daemon = True
        timer.name = "teacher-server-stop-bound"
        timer.start()

    # SIGHUP (the terminal that started the server closed) stops it as SIGTERM does.
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, on_signal)


# Set once the server has stopped and the process's own bounded end is under way.
_ending = threading.Event()


def _end_held_up(signal_name: str, logged: threading.Event | None = None) -> None:
    """Ends the process whose stop is held up (its event loop blocked by a request): a line straight to standard
    error, not through logging, whose locks the blocked thread may hold (after the stopping line, if the loop
    never logged it), then the exit code of a stop. An end already under way, whose waits end now too, gets
    END_SLACK_S more before it is cut short."""
    if _ending.is_set():
        time.sleep(END_SLACK_S)
    line = (f"Teacher server stops without waiting for its event loop, held up by a request since "
            f"{signal_name}\n")
    if logged is not None and not logged.is_set():
        line = f"Teacher server stopping on {signal_name}\n{line}"
    try:
        os.write(sys.stderr.fileno(), line.encode("utf-8", "backslashreplace"))
    except (OSError, ValueError, AttributeError):
        pass
    os._exit(0)


def main(argv: list[str] | None = None) -> int:
    args = _arguments(argv)
    logging.basicConfig(level=logging.INFO, stream=sys.stderr,
                        format="%(asctime)s %(levelname)s %(name)s: %(message)s")
    if args.max_bytes_in_flight is not None:
        from korva_core.networking.remote_agent.isolation_server import grpc_server

        grpc_server.MAX_BYTES_IN_FLIGHT = args.max_bytes_in_flight
    if args.plugin_dir:
        from korva_core.settings import settings

        # In place of the default, not beside it; fixed now, whatever the working directory becomes.
        settings.KORVA_PLUGIN_DIRS = tuple(os.path.abspath(folder) for folder in args.plugin_dir)
    return _run(_main(args))


def _run(main_coroutine) -> int:
    """``asyncio.run(main_coroutine)``, except that its end waits for nothing that requests left behind beyond
    END_GRACE_S: asyncio.run waits for every task it cancels and for the threads of the loop's executor, and the
    interpreter's exit for every thread that is not a daemon, each for as long as a hook's blocking call lasts
    (for ever, say)."""
    loop = asyncio.new_event_loop()
    # The loop's executor (asyncio.to_thread, name look-ups) is this one, so that its end is not waited for.
    executor = concurrent.futures.ThreadPoolExecutor(thread_name_prefix="teacher-server-executor")
    loop.set_default_executor(executor)
    asyncio.set_event_loop(loop)
    try:
        code = loop.run_until_complete(main_coroutine)
        _ending.set()
        ends_by = (time.monotonic() + END_GRACE_S if _stop_began is None
                   else max(time.monotonic(), _stop_began + STOP_GRACE_S + END_GRACE_S))
        left = _cancel_what_is_left(loop, ends_by)
    finally:
        executor.shutdown(wait=False, cancel_futures=True)
        asyncio.set_event_loop(None)
        loop.close()
    threads = _threads_still_running(ends_by)
    if left or threads:
        logger.warning("Teacher server stops without waiting for %s", ", ".join(
            [f"{len(left)} request task(s) that outlived their cancellation"] * bool(left)
            + [f"the thread(s) {', '.join(sorted(t.name for t in threads))}"] * bool(threads)))
        # The interpreter's exit would wait for every thread that is not a daemon: end here, the output flushed.
        logging.shutdown()
        for stream in (sys.stdout, sys.stderr):
            try:
                stream.flush()
            except (OSError, ValueError):
                pass
        os._exit(code)
    return code


def _cancel_what_is_left(loop: asyncio.AbstractEventLoop, ends_by: float) -> set[asyncio.Task]:
    """Cancels the loop's remaining tasks, runs it until they end or ``ends_by``, then closes its asynchronous
    generators in what time is left (as asyncio.run does, with no end): the tasks still running then."""
    tasks = asyncio.all_tasks(loop)
    for task in tasks:
        task.cancel()
    left = _run_until(loop, tasks, ends_by)
    _run_until(loop, {loop.create_task(loop.shutdown_asyncgens())}, ends_by)
    return left


def _run_until(loop: asyncio.AbstractEventLoop, tasks: set[asyncio.Task], ends_by: float) -> set[asyncio.Task]:
    if not tasks:
        return set()
    done, pending = loop.run_until_complete(asyncio.wait(tasks, timeout=max(0.0, ends_by - time.monotonic())))
    for task in done:  # told as asyncio.run tells them
        if not task.cancelled() and task.exception() is not None:
            loop.call_exception_handler({"message": "unhandled exception during teacher server shutdown",
                                         "exception": task.exception(), "task": task})
    return pending


def _threads_still_running(ends_by: float) -> list[threading.Thread]:
    """The threads that the interpreter's exit would wait for, once each had until ``ends_by`` to end."""
    left = []
    for thread in threading.enumerate():
        if thread is threading.current_thread() or thread.daemon:
            continue
        thread.join(max(0.0, ends_by - time.monotonic()))
        if thread.is_alive():
            left.append(thread)
    return left


if __name__ == "__main__":
    sys.exit(main())
