"""The Redis client that every stream node uses."""

from __future__ import annotations

import asyncio
import re
import socket
import sys
import time
import weakref
from urllib.parse import unquote, urlparse

from redis.asyncio import Redis
from redis.asyncio.connection import (
    BlockingConnectionPool,
    Connection,
    SSLConnection,
    UnixDomainSocketConnection,
    parse_url,
)
from redis.asyncio.retry import Retry
from redis.backoff import NoBackoff
from redis.exceptions import OutOfMemoryError, ReadOnlyError, RedisError, ResponseError
from redis.exceptions import TimeoutError as RedisTimeoutError

from korva_core.utils.redaction import reads_two_ways, redacted_text, redacted_url

__all__ = ["QUIET_AGAIN_LIMIT", "SILENCE_LIMIT", "STOPPING_SILENT_LIMIT", "async_client_from_url", "hurry",
           "read_cut", "redacted_url", "unreadable_url", "writes_refused_for_now"]

# No asyncio timer around a command. redis-py wraps each send in asyncio.wait_for and each read in a timeout
# context when a socket timeout is set; before Python 3.12 wait_for returns the result of a send that finished in
# the same loop turn as a task.cancel() and drops the cancellation, so a node cancelled under load went on
# running (most cancellations hung on 3.10). A silent server is noticed by a watchdog instead (below).
_COMMAND_TIMEOUT = None

# How long a server may leave a command unanswered (beyond the BLOCK time it was given) before its connection
# counts as lost. TCP keepalive does not notice a server that stopped answering but keeps its connections open
# (a frozen process: its kernel answers the probes), nor does it run while a command waits for its reply.
SILENCE_LIMIT = 5.0
# The same for a server that has been silent, until it answers again, and for any server once the process stops.
QUIET_AGAIN_LIMIT = 1.0
# For a server that has been silent once the process stops: its clean-up gives up on it at once.
STOPPING_SILENT_LIMIT = 0.25

# The servers (by address) whose connection was cut for silence and that have not answered since.
_silent: set[str] = set()

# Commands whose reply the server may hold without end (a blocking pop's timeout of 0), or after which the
# connection waits for what the server pushes (MONITOR, a subscription): their replies are not watched.
_UNBOUNDED = frozenset({b"BLPOP", b"BRPOP", b"BRPOPLPUSH", b"BLMOVE", b"BLMPOP", b"BZPOPMIN", b"BZPOPMAX",
                        b"BZMPOP", b"WAIT", b"WAITAOF", b"MONITOR", b"SUBSCRIBE", b"PSUBSCRIBE", b"SSUBSCRIBE"})

# Below 3.12 the connect timeout is the async-timeout package's context, which turns a cancellation that lands
# in the same loop turn as its deadline into a TimeoutError; from 3.12 on it is asyncio.timeout, which does not.
# A refused connection fails at once either way.
_CONNECT_TIMEOUT = 5.0 if sys.version_info >= (3, 12) else None


# A failed command fails at once. The nodes have their own rules for a lost connection (a failed read marks the
# group's delivered entries for recovery and waits before reading again; a reply that could not be published is
# kept); the client's own retries would hide a read whose entries were delivered and then lost (they would stay
# pending for good) and send a write again that the server may have done already.
_RETRIES = 0


# The path of a redis:// or rediss:// URL: nothing, or one database number.
_DATABASE_PATH = re.compile(r"(/\d*)?")


def _keepalive_options() -> dict[int, int]:
    """Probes after 10 s of silence, every 3 s, 3 of them: a vanished server ends a read within about 20 s."""
    options = {}
    for name, value in (("TCP_KEEPIDLE", 10), ("TCP_KEEPINTVL", 3), ("TCP_KEEPCNT", 3)):
        if hasattr(socket, name):
            options[getattr(socket, name)] = value
    return options


def _block_time(args: tuple) -> float | None:
    """How long the server may hold the command ``args`` before it answers, in seconds; None: without end."""
    kind = _KINDS.get(args[0]) if isinstance(args[0], (str, bytes)) else None
    if kind is None:
        name = args[0]
        name = (name.encode() if isinstance(name, str) else bytes(name)).upper()
        kind = "read" if name in (b"XREAD", b"XREADGROUP") else "unbounded" if name in _UNBOUNDED else "plain"
        if isinstance(args[0], (str, bytes)) and len(_KINDS) < 1000:
            _KINDS[args[0]] = kind
    if kind == "plain":
        return 0.0
    if kind == "unbounded":
        return None
    for i in range(1, len(args) - 1):
        arg = args[i]
        if isinstance(arg, (str, bytes)) and arg.upper() in ("BLOCK", b"BLOCK"):
            block = int(args[i + 1])
            return block / 1000 if block > 0 else None
    return 0.0


# What each command name (as written by the caller) is: "plain", "read" (XREAD, XREADGROUP) or "unbounded".
_KINDS: dict[str | bytes, str] = {}


class _Watched:
    """A connection whose replies (and sends large enough to wait for room) may take SILENCE_LIMIT seconds (a
    blocking read its BLOCK time more); past that the connection is cut and the command fails with the client's
    TimeoutError, as after a dropped connection (its caller knows that a command whose answer is lost may have
    been applied). Once a server was silent, its commands get QUIET_AGAIN_LIMIT seconds until one of them is
    answered: a frozen server costs each later try (a reconnection, a node's next read) about a second, not the
    whole limit; so does every command of a process that is stopping (``hurry``), and a silent server's
    STOPPING_SILENT_LIMIT there.

    A command notes when it began, and one sweep per event loop, ten times a second while commands wait, cuts
    those past their limit by aborting their transport: no timer per command (which would cost more than the rest
    of the watch), and no timeout around the awaited call, so a cancellation of the command's task is never turned
    into anything else."""

    _block: float | None = 0.0  # of the command whose reply is read next
    _cut = False
    _started = 0.0  # when the step under way (a send or a reply) began, on _clock; 0: none under way
    _extra = 0.0  # the BLOCK time it may take beyond the limit
    _sweep_loop: asyncio.AbstractEventLoop | None = None  # the loop of the last command, and its sweep
    _sweep: "_Sweep | None" = None

    def pack_command(self, *args):
        self._block = _block_time(args)
        return super().pack_command(*args)

    def _limit(self) -> float:
        if _silent and self._host_error() in _silent:
            return STOPPING_SILENT_LIMIT if _hurried else QUIET_AGAIN_LIMIT
        return QUIET_AGAIN_LIMIT if _hurried else SILENCE_LIMIT

    def _cut_off(self) -> None:
        writer = self._writer
        if writer is not None:
            self._cut = True
            writer.transport.abort()

    async def _watched(self, extra: float, step, answer: bool):
        if self._started:  # the handshake of a connection made for a command: watched with it
            return await step
        loop = asyncio.get_running_loop()
        if self._sweep_loop is loop:
            sweep = self._sweep
        else:
            sweep = _sweeps.get(loop)
            if sweep is None:
                sweep = _sweeps[loop] = _Sweep()
            self._sweep_loop, self._sweep = loop, sweep
        if not sweep.scheduled:
            sweep.start(loop)
        waiting = sweep.waiting
        self._cut = False
        self._extra = extra
        self._started = _clock()
        waiting.add(self)
        try:
            result = await step
        except Exception:
            if self._cut:
                _silent.add(self._host_error())
                waited = _clock() - self._started
                raise RedisTimeoutError(f"Redis at {self._host_error()} did not answer within {waited:.3g} s "
                                        f"(the connection was closed)") from None
            raise
        finally:
            self._started = 0.0
            waiting.discard(self)
        if self._cut:  # the answer came as the sweep cut the connection: it is cut all the same
            await self.disconnect(nowait=True)
        elif answer and _silent:
            _silent.discard(self._host_error())
        return result

    async def send_packed_command(self, command, check_health=True):
        send = super().send_packed_command(command, check_health)
        # A send waits only for a full transport buffer (64 KiB): redis-py packs a command that large in several
        # pieces, a smaller one in one.
        if isinstance(command, list) and len(command) > 1:
            return await self._watched(0.0, send, False)
        return await send

    async def read_response(self, disable_decoding=False, timeout=None, **kwargs):
        read = super().read_response(disable_decoding, timeout, **kwargs)
        # A read given a timeout of its own (a pub/sub poll) keeps it.
        if timeout is not None or self._block is None:
            return await read
        return await self._watched(self._block, read, True)


# How often a loop's sweep looks for commands past their deadline while some wait.
_SWEEP = 0.1


class _Sweep:
    """The commands of one event loop that wait for their server; it runs every _SWEEP seconds while there are
    any (threads have loops of their own). Kept for the loop's life; it holds nothing while no command waits."""

    __slots__ = ("waiting", "scheduled", "due")

    def __init__(self) -> None:
        self.waiting: set[_Watched] = set()
        self.scheduled = False
        self.due = 0.0

    def start(self, loop: asyncio.AbstractEventLoop) -> None:
        self.scheduled = True
        self.due = _clock() + _SWEEP
        loop.call_later(_SWEEP, self)

    def __call__(self) -> None:
        now = _clock()
        late = now - self.due
        if late > _SWEEP:
            # This loop was held up (a handler that kept it, the process stopped): that time is no silence of
            # the server, whose answer may be waiting unread.
            for connection in self.waiting:
                if connection._started:
                    connection._started += late
        for connection in [c for c in self.waiting if c._started and c._started + c._limit() + c._extra <= now]:
            self.waiting.discard(connection)
            connection._cut_off()
        self.scheduled = False
        if self.waiting:
            self.start(asyncio.get_running_loop())


# When a command began, on a clock of its own (a loop's clock may be another).
_clock = time.monotonic
_sweeps: "weakref.WeakKeyDictionary[asyncio.AbstractEventLoop, _Sweep]" = weakref.WeakKeyDictionary()
_hurried = False


def hurry() -> None:
    """This process is stopping: from now on every command of the clients ``async_client_from_url`` made gets
    QUIET_AGAIN_LIMIT seconds (beyond its BLOCK time), STOPPING_SILENT_LIMIT on a server that has been silent, and
    those under way that have waited that long already are cut at their loop's next sweep, so that a silent
    server holds up no node's or clean-up's stop for long. Callable from any thread and from a signal handler."""
    global _hurried
    _hurried = True


class _WatchedConnection(_Watched, Connection):
    pass


class _WatchedSSLConnection(_Watched, SSLConnection):
    pass


class _WatchedUnixConnection(_Watched, UnixDomainSocketConnection):
    pass


_WATCHED = {Connection: _WatchedConnection, SSLConnection: _WatchedSSLConnection,
            UnixDomainSocketConnection: _WatchedUnixConnection}


def _socket_options(url: str) -> dict:
    """TCP keepalive for a connection over the network. A unix socket takes no such options (its connection class
    refuses them), nor needs them: a server that ends closes it at once."""
    if parse_url(url).get("connection_class") is UnixDomainSocketConnection:
        return {}
    return {"socket_keepalive": True, "socket_keepalive_options": _keepalive_options()}


def _reply_shape_problem(url: str) -> str | None:
    """Why ``url``'s query would change the shape of replies, or None: the nodes read bytes in RESP2 shapes, and
    the URL's options override the client's, so they would fail on their first read (a map where a list is read,
    text where bytes are)."""
    options = parse_url(url)
    # (The client takes any text given for decode_responses, "False" too, as true.)
    if options.get("protocol") not in (None, 2) or "decode_responses" in options:
        name = "decode_responses" if "decode_responses" in options else "protocol"
        return (f"cannot use the Redis URL {redacted_url(url)}: its option {name!r} changes the shape of replies, "
                f"which the stream nodes read as RESP2 bytes (leave it out)")
    return None


def async_client_from_url(url: str) -> Redis:
    """An asyncio Redis client for ``url`` (redis://, rediss://, unix://, with or without a password).

    Replies are byte strings in RESP2 shapes (the shapes the stream nodes read); the hiredis parser is used
    when it is installed. Nothing connects until the first command. Commands run without asyncio timers (a
    task cancelled in the middle of one always ends), whatever timeouts the URL's query asks for, and a command
    that fails is not tried again by the client. A server that leaves a command unanswered for SILENCE_LIMIT
    seconds (beyond an XREAD's or XREADGROUP's BLOCK time) loses the connection: the command raises the client's
    TimeoutError. An option the connection cannot take fails here, as a TypeError, not on the first command: no
    wait for the server ever mends it.
    """
    if (shape := _reply_shape_problem(url)) is not None:
        raise ValueError(shape)
    # A command finding every connection of the pool in use waits for one to come free: a burst of our own (many
    # answers published at once) would otherwise fail with "Too many connections", a refusal of our own making.
    pool = BlockingConnectionPool.from_url(url, timeout=None, decode_responses=False, protocol=2,
                                           retry=Retry(NoBackoff(), _RETRIES), **_socket_options(url))
    client = Redis.from_pool(pool)
    # Set after from_url, whose URL query options would otherwise override them.
    pool = client.connection_pool
    pool.connection_kwargs.update(socket_timeout=_COMMAND_TIMEOUT, socket_connect_timeout=_CONNECT_TIMEOUT)
    pool.connection_class = _WATCHED.get(pool.connection_class, pool.connection_class)
    pool.make_connection()  # made, not connected: its options checked
    return client


def writes_refused_for_now(error: BaseException) -> bool:
    """Whether the server refused a command because it takes no writes for now, from any client: out of memory
    (``maxmemory``), a failed save while ``stop-writes-on-bgsave-error`` holds (MISCONF: a full disk, a folder it
    cannot write), or a replica (READONLY). Nothing was applied, and the same command is taken once memory is freed,
    a save works or the server is a primary again. The stream nodes' toolkit reads the same replies so."""
    if isinstance(error, (OutOfMemoryError, ReadOnlyError)):
        return True
    return isinstance(error, ResponseError) and str(error).startswith("MISCONF ")


def read_cut(error: BaseException) -> bool:
    """Whether the server cut a blocking read (UNBLOCKED: it turned replica, or CLIENT UNBLOCK): nothing was read,
    and the next read meets the server as it is now."""
    return isinstance(error, ResponseError) and str(error).startswith("UNBLOCKED ")


def unreadable_url(url: str) -> str | None:
    """Why the Redis client cannot read ``url`` as it is written, or None. In words of its own: the client's may
    quote a piece of a password it could not place (a ``/`` in it taken for the path, the rest for a port, or the
    host it then fails to reach).

    A ``/``, ``?`` or ``#`` in a password is said first: the client reads the URL another way, and the redacted URL
    would look as valid as any. A path that names no database (``/abc``, ``/0/1``) is refused: the client would
    quietly use database 0 (or 1 and 0 read as 10). So are query options the client cannot take (one it has no
    such option for, one that redis:// has not, as ``ssl_cert_reqs``, a value it cannot read): it would fail on its
    first command with a TypeError. A unix:// URL with a host (``unix://run/redis.sock``), which the client would
    read as the socket ``/redis.sock``, or without a path is refused too."""
    if reads_two_ways(url):
        return (f"cannot use the Redis URL {redacted_url(url)}: a '/', '?' or '#' before its last '@' must be "
                f"percent-encoded (in a password: %2F, %3F, %23)")
    try:
        parse_url(url)
    except ValueError as error:
        option = re.match(r"Invalid value for '(\w+)'", str(error))
        if option:
            return f"cannot use the Redis URL {redacted_url(url)}: the value of its option {option[1]!r} is not one " \
                   f"the client can read"
        return (f"cannot use the Redis URL {redacted_url(url)}: it is not one of redis://[[user]:password@]host"
                f"[:port][/db], rediss://... or unix:///path")
    parsed = urlparse(url)
    if (shape := _reply_shape_problem(url)) is not None:
        return shape
    if parsed.scheme in ("redis", "rediss") and not _DATABASE_PATH.fullmatch(unquote(parsed.path)):
        return (f"cannot use the Redis URL {redacted_url(url)}: its path {unquote(parsed.path)!r} names no "
                f"database (the path is a database number, /0 say, or nothing)")
    if parsed.scheme == "unix" and (parsed.hostname or not parsed.path):
        # The client reads only the path of a unix:// URL: unix://run/redis.sock would be /redis.sock.
        return (f"cannot use the Redis URL {redacted_url(url)}: a unix:// URL names no host, only the socket's "
                f"absolute path: unix:///path/to/redis.sock (three slashes)")
    # The client made as the nodes make it (a connection made, not connected): its options are checked there.
    try:
        async_client_from_url(url)
    except TypeError as error:
        option = re.search(r"keyword argument '(\w+)'", str(error))
        name = repr(option[1]) if option else "of its query"
        return f"cannot use the Redis URL {redacted_url(url)}: the client takes no option {name} for a " \
               f"{parsed.scheme}:// URL"
    except (ValueError, RedisError) as error:
        return f"cannot use the Redis URL {redacted_url(url)}: {redacted_text(' '.join(str(error).split()), url)}"
    return None
