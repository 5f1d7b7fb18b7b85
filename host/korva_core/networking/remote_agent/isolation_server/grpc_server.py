"""The gRPC transport of a teacher server: a ``HostCore`` that answers the remote teacher protocol over
``grpc.aio`` on one port.

    server = GrpcTeacherServer(HostShim, "127.0.0.1", 1337)
    await server.start()                 # runs the set-up of init() first, then serves
    await server.wait_for_termination()  # or: await server.stop(grace)

Each RPC goes to the adapter's operation of the same name, and every request is answered. An error becomes the
call's status (refused plug-in source: PERMISSION_DENIED; missing plug-in: NOT_FOUND; request bytes that decode to
no request or value, or a plug-in URL that names no loadable teacher (a class that is no TutorBase included):
INVALID_ARGUMENT; a hook or reset while the server holds no teacher (before make, after close or a failed make, or
at a restarted server): FAILED_PRECONDITION; a request that did not come in within its time (see READ_TURN_S):
DEADLINE_EXCEEDED; more request bytes waiting for their turn than may wait (see MAX_BYTES_IN_FLIGHT), or more calls
at once than the server takes (see ``bounds``; answered by gRPC itself): RESOURCE_EXHAUSTED; anything else, an
error raised by the teacher or its plug-in's code (also NotImplementedError, SystemExit, KeyboardInterrupt,
CancelledError and any other exception) and a result too large for a message: UNKNOWN, logged with its traceback)
with "<error type>: <text>" as details, cut to a few KB (the log has the text's first 64 K characters and its
length); the server goes on serving.
"""

from __future__ import annotations

import asyncio
import collections
import concurrent.futures
import contextlib
import errno
import signal
import socket
import sys
import threading
import types
from typing import Any, Awaitable, Callable

import grpc

from korva_core.networking import NotATeacherClassError, NoTeacherError
from korva_core.networking.deserializer import Decoded, Deserializer, MalformedValueError
from korva_core.networking.remote_agent.hostcore import HostCore
from korva_core.proto.vantorium.v1 import main_pb2 as proto
from korva_core.utils.logger import get_logger
from korva_core.utils.plugin_util import PluginNotFound, PluginNotLoadable, PluginSourceRefused
from korva_core.utils.quoting import clipped, quoted

logger = get_logger(__name__)

# Large observations (images) travel as JSON: allow messages well beyond gRPC's 4 MiB default.
MAX_MESSAGE_BYTES = 64 * 1024 * 1024
CHANNEL_OPTIONS = [
    ("grpc.max_send_message_length", MAX_MESSAGE_BYTES),
    ("grpc.max_receive_message_length", MAX_MESSAGE_BYTES),
]
# A call's request bytes reach the server only once the call reads them (see _Servicer.receive): until then
# HTTP/2 flow control holds a call to the window that gRPC announces for it, STREAM_WINDOW_BYTES, which stays at that
# without gRPC's probing of the link's bandwidth (which widens it to megabytes for every call at once).
STREAM_WINDOW_BYTES = 64 * 1024
# gRPC lets a second server bind a port that one allowing port sharing holds, and splits the connections
# between them: a teacher server holds its port alone.
SERVER_OPTIONS = [*CHANNEL_OPTIONS, ("grpc.so_reuseport", 0), ("grpc.http2.bdp_probe", 0),
                  ("grpc.http2.lookahead_bytes", STREAM_WINDOW_BYTES)]
# A failed request's status details, as they travel (percent-encoded), at most: well within gRPC's 8 KiB of
# metadata, beyond which the status itself fails.
MAX_DETAILS_BYTES = 4096
# A failed request's error text in the log, at most (characters), with its whole length: the log of a request is
# bounded however long the text (a request's value quoted whole in an error, say).
MAX_LOGGED_CHARS = 64 * 1024
# A plug-in URL, at most (characters): far beyond a path's 4096 bytes, each percent-encoded.
MAX_URL_CHARS = 64 * 1024
# The bytes (as they arrived) of the requests that are decoded and served at once, at most: decoding multiplies a
# request's size in memory (up to some 30 times, for JSON of many empty objects), so this bounds the memory that
# requests take whatever their number. A request past it waits for its turn (one alone always runs), while the
# waiting ones hold at most WAITING_FACTOR times as many bytes (undecoded, they take about their size); a request
# past that is answered RESOURCE_EXHAUSTED. Read when a server starts; twice the largest message, so that one of
# that size runs at once beside the usual small requests.
MAX_BYTES_IN_FLIGHT = 2 * MAX_MESSAGE_BYTES
WAITING_FACTOR = 4
# The largest bound a server takes: far beyond any machine's memory, and well within what gRPC can count of the
# calls at once that follow from it (a C int, see ``bounds``).
MAX_BYTES_IN_FLIGHT_LIMIT = 1 << 40
# A call reads its request in a turn of its own (see ``bounds``). A call whose request has not come in READ_TURN_S
# after its turn began loses the turn as soon as another call waits for one, and any call whose request has not
# come in REQUEST_DELIVERY_S after its turn began is ended: either way its caller gets DEADLINE_EXCEEDED. So calls
# that send nothing, or send slowly, never keep the others from being read. A request of the largest size comes in
# within READ_TURN_S over a link of some 600 Mbit/s.
READ_TURN_S = 1.0
REQUEST_DELIVERY_S = 60.0
# A request larger than this (as it arrived) is taken apart and has its fields decoded on a thread of the
# server's own, so that the event loop answers other calls meanwhile (decoding 60 MiB of JSON takes seconds); a
# smaller one costs less to decode than the thread's hop, and is decoded on the loop.
INLINE_DECODE_BYTES = 64 * 1024
DECODE_THREADS = 2
# A server's stop waits for the tasks of the calls it ended, at most this long (seconds; see _Servicer.calls_ended).
CALLS_END_S = 1.0
# The request fields that the request adapter decodes (those a message has).
DECODED_FIELDS = ("transformed_sensors", "action", "sim_reward")
# Calls at once, at most: a call past them is answered RESOURCE_EXHAUSTED by gRPC before any of its request is read.
# A call waiting for its turn to read its request holds up to STREAM_WINDOW_BYTES of it, so that these hold at most
# MAX_BYTES_IN_FLIGHT between them (at least MIN_CALLS, enough for the calls of a trainer's clients at once).
MIN_CALLS = 64


def bounds() -> tuple[int, int]:
    """(calls at once, calls reading their requests at once) for the bound on the bytes in flight as it is now.
    A call reading its request may receive up to MAX_MESSAGE_BYTES: the calls reading hold at most as many bytes
    as may wait for their turn, WAITING_FACTOR * MAX_BYTES_IN_FLIGHT (one alone always reads)."""
    return (max(MIN_CALLS, MAX_BYTES_IN_FLIGHT // STREAM_WINDOW_BYTES),
            max(1, WAITING_FACTOR * MAX_BYTES_IN_FLIGHT // MAX_MESSAGE_BYTES))

# The adapter's operation that answers each RPC of the protocol.
OPERATIONS = {
    "Make": "make", "Reset": "reset", "Close": "close", "ComputeReward": "compute_reward",
    "ComputeActionMask": "compute_action_mask", "ComputeSuccessCriteria": "compute_success_criteria",
    "ComputeTermination": "compute_termination", "TransformSensors": "transform_sensors",
    "TransformAction": "transform_action", "FilteredSensorSpace": "filtered_sensor_space",
    "GetCustomActionSpace": "get_custom_action_space",
}


def address_of(host: str, port: int) -> str:
    """host:port as gRPC (and a client) reads it: an IPv6 address in brackets."""
    return f"[{host}]:{port}" if ":" in host and not host.startswith("[") else f"{host}:{port}"


def _refuse_an_address_it_cannot_bind(host: str, port: int) -> None:
    """Raises OSError, in one line with the reason, for a host:port the server cannot listen on (no host, a name
    that does not resolve, an address not this machine's, a port in use or not allowed), before gRPC tries: gRPC
    would log its own line and give no reason."""
    where = f"teacher server cannot listen on {address_of(host, port)}"
    if not host.strip():
        raise OSError(f"{where}: the host is empty (give an address, or :: or 0.0.0.0 for every one)")
    if host.startswith("[") and host.endswith("]"):
        raise OSError(f"{where}: give the IPv6 address without brackets ({host[1:-1]})")
    # The shorthand IPv4 forms (0, 127.1, 0x7f000001, 2130706433) resolve here but not in gRPC's resolver, which
    # takes them for names; written out they are not always what was meant (010.1 is 8.0.0.1).
    try:
        socket.inet_pton(socket.AF_INET, host)
    except OSError:
        try:
            dotted = socket.inet_ntoa(socket.inet_aton(host))
        except OSError:
            pass
        else:
            raise OSError(f"{where}: give an IPv4 address as four decimal numbers ({host} stands for {dotted})")
    try:
        addresses = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM, flags=socket.AI_PASSIVE)
    except (socket.gaierror, UnicodeError) as exc:
        reason = exc.strerror if isinstance(exc, socket.gaierror) and exc.strerror else str(exc)
        raise OSError(f"{where}: the host is no address of this machine and no name that resolves ({reason})") \
            from None
    for family, kind, protocol, _, address in addresses:
        with socket.socket(family, kind, protocol) as probe:
            probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # as gRPC binds
            try:
                probe.bind(address)
            except OSError as exc:
                if exc.errno == errno.EADDRINUSE:
                    raise OSError(f"{where}: the port is in use") from None
                if exc.errno == errno.EADDRNOTAVAIL:
                    raise OSError(f"{where}: {address[0]} is no address of this machine") from None
                if exc.errno == errno.EACCES:
                    raise OSError(f"{where}: not permitted (a port below 1024 needs privileges)") from None
                raise OSError(f"{where}: {exc.strerror or exc}") from None


def status_for(exc: BaseException) -> grpc.StatusCode:
    """The caller is blamed only for what it sent (request bytes that decode to no request or value, or a plug-in
    URL that names no source or teacher the server may load) and for asking before it made a teacher. Whatever the
    teacher (or its plug-in's code) raises, a TypeError, ValueError or NotImplementedError included, and whatever
    else that ends it (SystemExit, KeyboardInterrupt, CancelledError, ...), is the server's UNKNOWN."""
    if isinstance(exc, PluginSourceRefused):
        return grpc.StatusCode.PERMISSION_DENIED
    if isinstance(exc, PluginNotFound):
        return grpc.StatusCode.NOT_FOUND
    if isinstance(exc, (MalformedValueError, PluginNotLoadable, NotATeacherClassError, UndecodableRequest)):
        return grpc.StatusCode.INVALID_ARGUMENT
    if isinstance(exc, NoTeacherError):
        return grpc.StatusCode.FAILED_PRECONDITION
    if isinstance(exc, RequestNotDelivered):
        return grpc.StatusCode.DEADLINE_EXCEEDED
    if isinstance(exc, ServerBusy):
        return grpc.StatusCode.RESOURCE_EXHAUSTED
    return grpc.StatusCode.UNKNOWN


class UndecodableRequest(ValueError):
    """Request bytes that are no message of the request's type (bad wire format, a text field that is no UTF-8)."""


class ServerBusy(RuntimeError):
    """The requests that wait for their turn hold as many bytes as may wait: the caller may try again later."""


class RequestNotDelivered(TimeoutError):
    """A call's request did not come in within its time (see READ_TURN_S)."""


class ResultTooLarge(RuntimeError):
    """The teacher's result makes a response larger than a message may be."""


class _Undecodable:
    """What a call's request came to when it holds no message of its type, or did not come in: the handler
    refuses it."""

    def __init__(self, error: UndecodableRequest | RequestNotDelivered):
        self.error = error


def _lenient(message: Any):
    """A request decoder that does not fail inside gRPC (which would answer without the server's say): (the
    request, or an ``_Undecodable``; the size of its bytes)."""

    def decode(data: bytes) -> tuple[Any, int]:
        try:
            return message.FromString(data), len(data)
        except Exception as exc:  # protobuf's DecodeError, or anything its parser raises
            return _Undecodable(UndecodableRequest(f"the request is no {message.DESCRIPTOR.name}: {exc}")), len(data)

    return decode


class _ByteBudget:
    """The bytes of the requests that run at once, at most ``limit``, a request alone excepted; a request that does
    not fit waits, in order of arrival, while the waiting ones hold at most ``waiting_limit`` bytes in all, and
    fails with ServerBusy beyond. One that fits runs at once, even while larger ones wait: a large request never
    holds up the small ones behind it."""

    def __init__(self, limit: int, waiting_limit: int):
        self.limit = limit
        self.waiting_limit = waiting_limit
        self.running = 0
        self.waiting = 0
        self._queue: collections.deque[tuple[int, asyncio.Future]] = collections.deque()

    def _fits(self, size: int) -> bool:
        return self.running == 0 or self.running + size <= self.limit

    async def acquire(self, size: int) -> None:
        if self._fits(size):
            self.running += size
            return
        if self.waiting + size > self.waiting_limit:
            raise ServerBusy(f"the teacher server is busy: the requests waiting for their turn hold {self.waiting} "
                             f"bytes, and this one's {size} would pass the {self.waiting_limit} that may wait")
        entry = (size, asyncio.get_running_loop().create_future())
        self._queue.append(entry)
        self.waiting += size
        try:
            await entry[1]
        except asyncio.CancelledError:
            if not entry[1].cancelled():  # its turn had come
                self.release(size)
            elif entry in self._queue:  # still waiting (its caller gone, the server stopping)
                self._queue.remove(entry)
                self.waiting -= size
                self._admit()
            raise

    def release(self, size: int) -> None:
        self.running -= size
        self._admit()

    def _admit(self) -> None:
        while self._queue and (self._queue[0][1].cancelled() or self._fits(self._queue[0][0])):
            size, turn = self._queue.popleft()
            self.waiting -= size
            if not turn.cancelled():  # (a cancelled one is gone: its caller's task has yet to learn it)
                self.running += size
                turn.set_result(None)


class _Turn:
    """A call's turn to read its request: since when it holds it, whether it still reads, and ``lost``, done once
    the turn is taken back."""

    __slots__ = ("since", "reading", "lost", "peer")

    def __init__(self, loop: asyncio.AbstractEventLoop, peer: str):
        self.since = loop.time()
        self.reading = True
        self.lost = loop.create_future()
        self.peer = peer


class _ReadingTurns:
    """At most ``count`` calls read their requests at once. A turn that comes free goes to the waiting call whose
    connection (``peer``) holds the fewest turns, of those the one whose connection was given a turn least
    recently, then the earliest: one client's calls, however many, queue behind each other, not ahead of other
    clients. A connection new to the server counts as given its turn just before the latest turn given when its
    first call began to wait: a connection opened for each call gains nothing over one that is served (a new one
    ahead of every connection served before would starve those for as long as clients open new ones), and a call
    that waits has its turn once the connections that went longer without one have had theirs. While one waits,
    the turn of the call that has read longest without its request coming in is taken back once READ_TURN_S have
    passed since it began (one for each call waiting): a call that sends nothing, or sends slowly, holds a turn
    only while no other call needs it."""

    def __init__(self, count: int):
        self.count = count
        self._held: list[_Turn] = []  # in the order given
        self._waiting: list[tuple[str, asyncio.Future]] = []  # (peer, waiter) in order of arrival
        self._timer: asyncio.TimerHandle | None = None
        self._given = 0  # turns given so far
        # When each connection was last given a turn, in turns given (of those still here); for one new to the
        # server, half a turn before the latest turn given when its first call began to wait.
        self._last_given: dict[str, float] = {}

    async def acquire(self, peer: str = "") -> _Turn:
        if len(self._held) < self.count and not self._waiting:
            return self._give(peer)
        waiter = asyncio.get_running_loop().create_future()
        self._waiting.append((peer, waiter))
        self._last_given.setdefault(peer, self._given - 0.5)
        self._watch()
        try:
            return await waiter
        except asyncio.CancelledError:
            if waiter.done() and not waiter.cancelled():  # its turn had come
                self.release(waiter.result())
            else:
                with contextlib.suppress(ValueError):
                    self._waiting.remove((peer, waiter))
                self._watch()
            raise

    def release(self, turn: _Turn) -> None:
        with contextlib.suppress(ValueError):
            self._held.remove(turn)
        while self._waiting and len(self._held) < self.count:
            peer, waiter = self._next_waiting()
            if not waiter.done():  # (a cancelled one is gone: its caller's task has yet to learn it)
                waiter.set_result(self._give(peer))
        self._watch()

    def _next_waiting(self) -> tuple[str, asyncio.Future]:
        held = collections.Counter(turn.peer for turn in self._held)
        last = self._last_given
        # min keeps the first of equals: the earliest call.
        return self._waiting.pop(min(range(len(self._waiting)),
                                     key=lambda i: (held[self._waiting[i][0]], last[self._waiting[i][0]])))

    def _give(self, peer: str) -> _Turn:
        turn = _Turn(asyncio.get_running_loop(), peer)
        self._held.append(turn)
        self._given += 1
        self._last_given[peer] = self._given
        if len(self._last_given) > 4 * self.count + len(self._waiting):  # forget connections that are gone
            here = {turn.peer for turn in self._held} | {peer for peer, _ in self._waiting}
            self._last_given = {peer: at for peer, at in self._last_given.items() if peer in here}
        return turn

    def _watch(self) -> None:
        if self._timer is not None:
            self._timer.cancel()
            self._timer = None
        being_given_back = sum(turn.lost.done() for turn in self._held)
        if len(self._held) - being_given_back < self.count or len(self._waiting) <= being_given_back:
            return
        reading = [turn for turn in self._held if turn.reading and not turn.lost.done()]
        if reading:
            self._timer = asyncio.get_running_loop().call_at(reading[0].since + READ_TURN_S, self._take_back,
                                                             reading[0])

    def _take_back(self, turn: _Turn) -> None:
        self._timer = None
        if turn.reading and not turn.lost.done():
            turn.lost.set_result(None)
        self._watch()


def _decoded_fields(request: Any, fields: tuple[str, ...]) -> types.SimpleNamespace:
    """The request with its fields decoded, as the request adapter reads them (see ``Decoded``)."""
    return types.SimpleNamespace(**{name: Decoded(Deserializer.deserialize(getattr(request, name)))
                                    for name in fields})


# Decoded values are let go of in pieces of this many items: freeing millions of objects at once holds the
# interpreter (and so the event loop) for as long (half a second for 60 MiB of "[{},{},...]").
LET_GO_PIECE = 1024


def _let_go(fields: types.SimpleNamespace) -> None:
    """Drops the decoded fields (see ``_decoded_fields``) a piece at a time, on a decoding thread: the interpreter
    switches threads between the pieces. A list or dict is taken apart only when nothing else holds it (the teacher
    may have kept it); a smaller one, or any other value, goes whole."""
    pending = []
    for field in list(vars(fields).values()):
        pending.append(field.value)
        field.value = None
    vars(fields).clear()
    while pending:
        item = pending.pop()
        if type(item) not in (list, dict) or sys.getrefcount(item) > 2:  # held elsewhere too: only let go of it
            continue
        while item:
            if type(item) is list:
                piece = item[-LET_GO_PIECE:]
                del item[-LET_GO_PIECE:]
            else:
                piece = [item.popitem()[1] for _ in range(min(LET_GO_PIECE, len(item)))]
            # Those of its values that are large lists or dicts are taken apart in turn (looked at one by one only
            # where the whole piece's types and sizes do not rule it out).
            kinds = set(map(type, piece))
            if not kinds.isdisjoint((list, dict)) and not (kinds <= {list, dict} and max(map(len, piece)) <= 64):
                pending.extend(value for value in piece if type(value) in (list, dict) and len(value) > 64)
            del piece


def _text_of(exc: BaseException) -> str:
    """The error's own text (which may be as long as a request: only a bounded part of it is copied from here)."""
    try:
        return str(exc)
    except BaseException:  # an error whose own text fails (in any way) is still answered
        return "<the error's text cannot be made>"


# Bytes that a status's details carry percent-encoded, three for one: all outside printable ASCII, and "%".
_ESCAPED_ON_THE_WIRE = bytes([*range(0x20), 0x25, *range(0x7F, 0x100)])


def _wire_cost(text: str) -> int:
    """The bytes ``text`` takes as a status's details, once its lone surrogates are escaped."""
    data = text.encode("utf-8", "backslashreplace")
    return len(data) + 2 * (len(data) - len(data.translate(None, _ESCAPED_ON_THE_WIRE)))


def _escaped(text: str) -> str:
    return text.encode("utf-8", "backslashreplace").decode("utf-8")


def bounded_details(head: str, text: str = "") -> str:
    """``head`` and ``text`` as a status's details: lone surrogates escaped (details travel as UTF-8), and cut,
    with a mark that says so, once the encoded form would pass ``MAX_DETAILS_BYTES`` (gRPC's metadata is limited
    to 8 KiB and fails the whole status beyond it). Every character takes at least a byte, so no more of ``text``
    than that is looked at: the cost is the same for a text of any length."""
    length = len(head) + len(text)
    part = head + text[:MAX_DETAILS_BYTES]
    if length <= MAX_DETAILS_BYTES and _wire_cost(part) <= MAX_DETAILS_BYTES:
        return _escaped(part)
    where = ("the whole text is in the teacher server's log" if len(text) <= MAX_LOGGED_CHARS
             else "more is in the teacher server's log")
    mark = f" [cut: {{}} of {length} characters shown; {where}]"
    budget = MAX_DETAILS_BYTES - _wire_cost(mark) - 16  # the count's digits
    # The longest beginning that fits: the cost grows with the length.
    low, high = 0, len(part)
    while low < high:
        middle = (low + high + 1) // 2
        if _wire_cost(part[:middle]) <= budget:
            low = middle
        else:
            high = middle - 1
    return _escaped(part[:low]) + mark.format(low)


def _logged(exc: BaseException, text: str) -> str:
    return f"{type(exc).__name__}: {clipped(text, MAX_LOGGED_CHARS)}"


def _as_logged(exc: BaseException) -> BaseException:
    """A stand-in of ``exc`` for a log record's traceback: the same traceback, type name and chain of causes, each
    text cut as the log line's is, and ``exc``'s own left out (the log line has it): the traceback a log handler
    writes is bounded whatever the texts' lengths."""
    made: dict[int, BaseException] = {}
    pending = [(exc, None, "")]
    while pending:
        original, copy_of, link = pending.pop()
        if id(original) in made:  # the cause is the context too, or a cycle
            setattr(copy_of, link, made[id(original)])
            continue
        kind = type(original)
        stand_in_class = type(kind.__name__, (Exception,), {"__module__": kind.__module__,
                                                            "__qualname__": kind.__qualname__})
        stand_in = stand_in_class() if original is exc else stand_in_class(clipped(_text_of(original),
                                                                                   MAX_LOGGED_CHARS))
        stand_in.__traceback__ = original.__traceback__
        stand_in.__suppress_context__ = original.__suppress_context__
        made[id(original)] = stand_in
        if copy_of is not None:
            setattr(copy_of, link, stand_in)
        for link_name in ("__cause__", "__context__"):
            linked = getattr(original, link_name)
            if linked is not None and id(linked) not in made:
                pending.append((linked, stand_in, link_name))
    return made[id(exc)]


# Ctrl-C of a process that embeds a server, told apart from a KeyboardInterrupt that a request raises: while a
# server runs, Python's default SIGINT handler is stood in for by one that counts before it does the same. (The
# korva-teacher-server command handles SIGINT itself: a KeyboardInterrupt there is always a request's.)
_sigint_count = 0
_sigint_watchers = 0


def _count_sigint(signum, frame):
    global _sigint_count
    _sigint_count += 1
    signal.default_int_handler(signum, frame)


def _watch_sigint() -> bool:
    global _sigint_watchers
    if threading.current_thread() is not threading.main_thread():
        return False
    handler = signal.getsignal(signal.SIGINT)
    if handler is signal.default_int_handler:
        signal.signal(signal.SIGINT, _count_sigint)
    elif handler is not _count_sigint:
        return False  # the process handles SIGINT its own way: a KeyboardInterrupt is not Ctrl-C's
    _sigint_watchers += 1
    return True


def _unwatch_sigint() -> None:
    global _sigint_watchers
    _sigint_watchers -= 1
    if (_sigint_watchers == 0 and threading.current_thread() is threading.main_thread()
            and signal.getsignal(signal.SIGINT) is _count_sigint):
        signal.signal(signal.SIGINT, signal.default_int_handler)


async def _settled(operation: Callable[[Any], Awaitable[Any]], request: Any) -> tuple[bool, Any]:
    """(True, result) or (False, the error): whatever the operation raises is the request's outcome, the errors
    that would end a task or the whole event loop included (SystemExit, KeyboardInterrupt, CancelledError,
    GeneratorExit). Only a Ctrl-C that reached this process while the request ran goes on as it came."""
    interrupts = _sigint_count
    try:
        return True, await operation(request)
    except BaseException as exc:
        if isinstance(exc, KeyboardInterrupt) and _sigint_count != interrupts:
            raise
        return False, exc


class _Servicer:
    """Answers each RPC through the adapter's operation of the same name: its result, or a status for its error."""

    def __init__(self, core: HostCore, budget: _ByteBudget, turns: _ReadingTurns,
                 decoding: concurrent.futures.ThreadPoolExecutor):
        self._core = core
        self._budget = budget
        self._turns = turns
        self._decoding = decoding
        self.calls: set[asyncio.Task] = set()  # gRPC's task of each call under way, which runs its handler
        self.stopping = False  # whether the server's stop began: it ends the calls under way

    def track(self, call: asyncio.Task) -> None:
        self.calls.add(call)
        call.add_done_callback(self.calls.discard)

    async def calls_ended(self, timeout: float) -> None:
        """Returns once the tasks of the calls under way have ended, or after ``timeout``. gRPC's stop cancels them
        and returns before they have ended, a few turns of the loop later; cancelled again meanwhile, by whatever
        ends the loop (asyncio.run, the command's own end), gRPC's own task around each (which awaits it, and so
        ends with it) logs an error with tracebacks."""
        calls = {call for call in self.calls if not call.done()}
        if calls:
            await asyncio.wait(calls, timeout=timeout)

    async def receive(self, context: grpc.aio.ServicerContext, decode: Callable[[bytes], tuple[Any, int]]
                      ) -> tuple[Any, int]:
        """The call's request (see ``_lenient``), read once the call has its turn: a call's bytes come in only as it
        reads them, so the requests received but not yet counted by the budget are bounded by the number of
        turns, whatever the number of calls. A large one is taken apart on a thread, still in its turn. (Read
        from the context: gRPC's request iterator would hold on to the request as long as the call.)"""
        turn = await self._turns.acquire(context.peer())
        reading = asyncio.ensure_future(context.read())
        try:
            done, _ = await asyncio.wait({reading, turn.lost}, timeout=REQUEST_DELIVERY_S,
                                         return_when=asyncio.FIRST_COMPLETED)
            if reading not in done:
                bound = (f"{READ_TURN_S:g} s of its turn to be read, while other calls waited for theirs"
                         if turn.lost.done() else f"{REQUEST_DELIVERY_S:g} s of its turn to be read")
                return _Undecodable(RequestNotDelivered(f"the request did not come in within {bound}")), 0
            turn.reading = False
            try:
                received = reading.result()
            except Exception:
                if self.stopping:
                    raise asyncio.CancelledError from None
                raise
            if received is grpc.aio.EOF:
                if self.stopping:
                    # Most likely the stop ended the call (gRPC answers it UNAVAILABLE) before its request came: it
                    # ends as a call that gRPC cancels does, not as one whose caller sent none.
                    raise asyncio.CancelledError
                return _Undecodable(UndecodableRequest("the call carried no request")), 0
            if len(received) <= INLINE_DECODE_BYTES:
                return decode(received)
            return await asyncio.get_running_loop().run_in_executor(self._decoding, decode, received)
        finally:
            reading.cancel()
            self._turns.release(turn)

    async def answer(self, operation: str, received: tuple[Any, int], context: grpc.aio.ServicerContext) -> Any:
        request, size = received
        if isinstance(request, _Undecodable):
            ok, outcome = False, request.error
        else:
            try:
                await self._budget.acquire(size)
            except ServerBusy as exc:
                ok, outcome = False, exc
            else:
                ok, outcome = await self._run(operation, request, size)
        if ok:
            size_of = getattr(outcome, "ByteSize", None)
            if size_of is None or size_of() <= MAX_MESSAGE_BYTES:
                return outcome
            ok, outcome = False, ResultTooLarge(
                f"the teacher's result makes a response of {size_of()} bytes, more than the {MAX_MESSAGE_BYTES} a "
                "message may carry")
        del request, received  # a refused request's bytes go now, not once its status is sent
        code = status_for(outcome)
        text = _text_of(outcome)
        if code is grpc.StatusCode.UNKNOWN:
            logger.error("Teacher request %s failed: %s", operation, _logged(outcome, text),
                         exc_info=_as_logged(outcome))
        else:
            logger.warning("Teacher request %s refused: %s", operation, _logged(outcome, text))
        details = bounded_details(f"{type(outcome).__name__}: ", text)
        # The error's traceback holds the frames that raised it, and their locals the request and its decoded
        # values; abort's own error holds this frame, and gRPC keeps that in a reference cycle, which only a
        # collection of the cycles would free (an idle server has none): the error goes now.
        del outcome, text
        await context.abort(code, details)

    async def _run(self, operation: str, request: Any, size: int) -> tuple[bool, Any]:
        # In a task of its own, so that a CancelledError the request raises is told apart from this call's
        # cancellation (its client gone, the server stopping), which cancels the request and ends here. Its bytes
        # count until the task ends and its fields' decoding, when on a thread, is done: what it decoded lives as
        # long.
        served = getattr(self._core, operation)
        fields = ()
        if size > INLINE_DECODE_BYTES:
            fields = tuple(name for name in DECODED_FIELDS if name in request.DESCRIPTOR.fields_by_name)
        decoding = None
        if fields:
            decoding = self._decoding.submit(_decoded_fields, request, fields)
            decoded = asyncio.wrap_future(decoding)

            async def served(_, operation=served):
                nonlocal decoding, decoded
                try:
                    values = await decoded
                except BaseException:
                    # Both futures hold the error (bytes that decode to no value), which holds this frame and
                    # through it the request's bytes: no cycle through them keeps it after its call.
                    decoding = None
                    raise
                finally:
                    decoded = None
                try:
                    return await operation(values)
                finally:
                    # Its bytes count until what it decoded is gone.
                    decoding = self._decoding.submit(_let_go, values)
                    del values

        task = asyncio.ensure_future(_settled(served, request))
        task.add_done_callback(lambda _: self._release(size, decoding))
        try:
            return await asyncio.shield(task)
        except asyncio.CancelledError:
            task.cancel()
            raise

    def _release(self, size: int, decoding: concurrent.futures.Future | None) -> None:
        if decoding is None or decoding.done():
            self._budget.release(size)
            return
        loop = asyncio.get_running_loop()

        def decoded(_):
            with contextlib.suppress(RuntimeError):  # the loop closed: nothing is left to give the bytes back to
                loop.call_soon_threadsafe(self._budget.release, size)

        decoding.add_done_callback(decoded)


def _add_service(server: grpc.aio.Server, servicer: _Servicer) -> None:
    """The protocol's RPCs on ``server``, each decoding its request without failing (see ``_lenient``)."""
    service = proto.DESCRIPTOR.services_by_name["RemoteAgentService"]
    handlers = {}
    for method in service.methods:
        operation = OPERATIONS[method.name]

        # Each request is one message on the wire, read by the handler (a stream of requests to gRPC) as bytes: the
        # handler decides when its bytes come in, and where they are decoded.
        async def handle(_, context, operation=operation, decode=_lenient(getattr(proto, method.input_type.name))):
            servicer.track(asyncio.current_task())
            return await servicer.answer(operation, await servicer.receive(context, decode), context)

        handlers[method.name] = grpc.stream_unary_rpc_method_handler(
            handle, response_serializer=getattr(proto, method.output_type.name).SerializeToString)
    # Not as registered methods too: gRPC reads a registered method's request before its handler runs.
    server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler(service.full_name, handlers),))


class GrpcTeacherServer(HostCore):
    """Serves the implementation (normally ``HostShim``) over gRPC on ``host``:``port`` (port 0: any free port;
    ``port`` then holds the one bound once ``start()`` ran)."""

    _watching_sigint = False  # whether this server counts Ctrl-C (see _watch_sigint)
    _make_failed = False  # whether the latest make failed: no teacher is served until one succeeds
    _decoding: concurrent.futures.ThreadPoolExecutor | None = None

    async def init(self) -> None:
        _refuse_an_address_it_cannot_bind(self.host, self.port)
        calls, readers = bounds()
        server = grpc.aio.server(options=SERVER_OPTIONS, maximum_concurrent_rpcs=calls)
        self._budget = _ByteBudget(MAX_BYTES_IN_FLIGHT, WAITING_FACTOR * MAX_BYTES_IN_FLIGHT)
        self._decoding = concurrent.futures.ThreadPoolExecutor(DECODE_THREADS,
                                                               thread_name_prefix="teacher-server-decode")
        self._turns = _ReadingTurns(readers)
        self._servicer = _Servicer(self, self._budget, self._turns, self._decoding)
        _add_service(server, self._servicer)
        try:
            bound = server.add_insecure_port(address_of(self.host, self.port))
        except RuntimeError:  # gRPC's "Failed to bind to address"
            bound = 0
        if not bound:
            await server.stop(None)
            self._decoding.shutdown(wait=False)
            raise OSError(f"teacher server cannot listen on {address_of(self.host, self.port)}")
        self.port = bound
        self._server = server

    async def start(self) -> None:
        await self._await_init()
        await self._server.start()
        if not self._watching_sigint:
            self._watching_sigint = _watch_sigint()
        logger.info("Teacher server %s listening on %s", self.id, address_of(self.host, self.port))

    async def stop(self, grace: float | None = None) -> None:
        """Stops serving: the calls under way get ``grace`` seconds to end (None: none), then gRPC ends those left
        with UNAVAILABLE; returns once their tasks have ended (at most CALLS_END_S later)."""
        await self._await_init()
        if self._server is not None:
            self._servicer.stopping = True
            await self._server.stop(grace)
            await self._servicer.calls_ended(CALLS_END_S)
        if self._decoding is not None:
            self._decoding.shutdown(wait=False, cancel_futures=True)
        if self._watching_sigint:
            self._watching_sigint = False
            _unwatch_sigint()

    async def wait_for_termination(self) -> None:
        await self._server.wait_for_termination()

    # The request operations: the adapter's own bodies decode, call the teacher and encode.
    async def make(self, req):
        # A URL of megabytes names no plug-in, and the loader's checks of it and its error's text would cost in
        # proportion on the event loop, every other client waiting: it is refused before, as a request that
        # decodes to none is, changing nothing.
        url = getattr(req, "remote_url", None)
        if isinstance(url, str) and len(url) > MAX_URL_CHARS:
            raise PluginNotLoadable(f"teacher plug-in URL {quoted(url)} is longer than a plug-in URL can be (at most "
                                    f"{MAX_URL_CHARS} characters)")
        # The teacher is that of the latest make to begin. A make that fails (or is given up) leaves no teacher:
        # neither the one an earlier make made (its caller asked for another) nor one of a class whose teacher
        # could not be made (reset is refused until a make succeeds); unless a make began since, whose outcome
        # stands. A make that ends after a later one began leaves that one's teacher (or none) in place.
        self._makes_begun += 1
        mine = self._makes_begun
        try:
            response = await super().make(req)
        except BaseException:
            if mine == self._makes_begun:
                self._make_failed = True
                self._made = None
                await self.hostshim.close()
            raise
        if mine == self._makes_begun:
            self._make_failed = False
            self._made = (mine, self._teacher_held())
        elif self._made is not None and self._made[0] > mine:
            self._hold(self._made[1])
        elif self._make_failed:
            await self.hostshim.close()
        return response

    # What the implementation holds of its teacher, which a make that ends late would replace.
    _HELD = ("remote_url", "impl_cls_module", "impl_cls", "deps", "impl_cls_instance")
    _makes_begun = 0
    _made: tuple[int, dict[str, Any]] | None = None  # (the latest make that succeeded, what it left held since)

    def _teacher_held(self) -> dict[str, Any]:
        return {name: getattr(self.hostshim, name) for name in self._HELD if hasattr(self.hostshim, name)}

    def _hold(self, held: dict[str, Any]) -> None:
        for name, value in held.items():
            setattr(self.hostshim, name, value)

    def _note_held(self) -> None:
        if self._made is not None:
            self._made = (self._made[0], self._teacher_held())

    async def reset(self, req=None):
        if self._make_failed:
            raise NoTeacherError("the teacher server's latest make failed: make a teacher first")
        try:
            return await super().reset(req)
        finally:
            self._note_held()

    async def close(self, req=None):
        try:
            return await super().close(req)
        finally:
            self._note_held()

    async def compute_reward(self, req=None):
        return await super().compute_reward(req)

    async def compute_action_mask(self, req=None):
        return await super().compute_action_mask(req)

    async def compute_success_criteria(self, req=None):
        return await super().compute_success_criteria(req)

    async def compute_termination(self, req=None):
        return await super().compute_termination(req)

    async def transform_sensors(self, req=None):
        return await super().transform_sensors(req)

    async def transform_action(self, req=None):
        return await super().transform_action(req)

    async def filtered_sensor_space(self, req=None):
        return await super().filtered_sensor_space(req)

    async def get_custom_action_space(self, req=None):
        # HostShim answers it without a teacher as for a teacher that keeps the simulator's action space: the
        # caller learns that there is none, as from every other hook.
        if getattr(self.hostshim, "impl_cls_instance", self) is None:
            raise NoTeacherError("HostShim holds no teacher: make one (or reset after close) first")
        return await super().get_custom_action_space(req)


async def serve(host: str, port: int, *, ready: asyncio.Event | None = None, **kwargs: Any) -> None:
    """Runs a teacher server until cancelled; stops it with a short grace period on the way out."""
    from korva_core.networking.remote_agent.isolation_server.hostshim import HostShim

    server = GrpcTeacherServer(HostShim, host, port, **kwargs)
    await server.start()
    if ready is not None:
        ready.set()
    try:
        await server.wait_for_termination()
    finally:
        await asyncio.shield(server.stop(1.0))
