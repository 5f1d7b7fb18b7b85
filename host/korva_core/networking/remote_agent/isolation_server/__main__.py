"""Serves one teacher over gRPC until SIGTERM or SIGINT.

    python -m korva_core.networking.remote_agent.isolation_server [--host H] [--port P] [--plugin-dir DIR]...

Host and port default to the HOST and PORT environment variables (as a spawned container gets them), else
127.0.0.1 and 1337; port 0 takes any free port, and a port outside 0 to 65535 is refused (exit code 2, as every
argument argparse refuses). Once serving it prints one line on standard output, "listening on HOST:PORT" (an IPv6
host in brackets), with the port actually bound; a port that another server holds ends it at once with one
line on standard error and exit code 1. Teacher plug-ins load only from the --plugin-dir folders when any are given;
without one, from the folders of KORVA_PLUGIN_DIRS, else the working directory (see korva_core.utils.plugin_util);
a --plugin-dir that is no folder is refused. Nothing a request causes ends the server (its errors are answered and
logged); SIGTERM and SIGINT stop it.
"""

from __future__ import annotations

import argparse
import asyncio
import logging
import os
import signal
import sys

from korva_core.utils.process_util import stop_when_closed


def _port(text: str) -> int:
    try:
        port = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is no port number") from None
    if not 0 <= port <= 65535:
        raise argparse.ArgumentTypeError(f"{port} is outside the ports 0 to 65535")
    return port


def _folder(text: str) -> str:
    if not os.path.isdir(text):
        what = "is no folder" if os.path.exists(text) else "does not exist"
        raise argparse.ArgumentTypeError(f"{text!r} {what}")
    return text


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
    parser.add_argument("--historian-moniker", default=None,
                        help="enable the telemetry historian with this moniker (default: not enabled)")
    parser.add_argument("--stop-on-stdin-close", action="store_true",
                        help="stop when standard input closes: a process that starts the server on a pipe ends it "
                             "by ending, however it ends (default: off)")
    return parser.parse_args(argv)


async def _main(args: argparse.Namespace) -> int:
    from korva_core.networking.remote_agent.isolation_server.grpc_server import GrpcTeacherServer, address_of
    from korva_core.networking.remote_agent.isolation_server.hostshim import HostShim

    # SIGTERM and SIGINT are this process's own before any request can arrive: each only sets `stopping`, so
    # the server stops cleanly, and a KeyboardInterrupt inside a request can only be the request's (answered).
    stopping = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stopping.set)
    server = GrpcTeacherServer(HostShim, args.host, args.port, historian_moniker_mqtt=args.historian_moniker)
    try:
        await server.start()
    except OSError as exc:  # the port is taken, or the address is not this machine's
        print(exc, file=sys.stderr, flush=True)
        return 1
    print(f"listening on {address_of(server.host, server.port)}", flush=True)
    if args.stop_on_stdin_close:
        stop_when_closed(sys.stdin.fileno(), stopping)
    await stopping.wait()
    await server.stop(1.0)
    return 0


def main(argv: list[str] | None = None) -> int:
    args = _arguments(argv)
    logging.basicConfig(level=logging.INFO, stream=sys.stderr,
                        format="%(asctime)s %(levelname)s %(name)s: %(message)s")
    if args.plugin_dir:
        from korva_core.settings import settings

        # In place of the default, not beside it; fixed now, whatever the working directory becomes.
        settings.KORVA_PLUGIN_DIRS = tuple(os.path.abspath(folder) for folder in args.plugin_dir)
    return asyncio.run(_main(args))


if __name__ == "__main__":
    sys.exit(main())
