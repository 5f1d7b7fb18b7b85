"""The host's episode loop around a simulator relay, an optional perceptor relay and an agent relay.

The relays are wired the way the host wires them: the simulator relay reads ``sim_input`` and publishes on
``sim_output``; without a perceptor relay that is the agent relay's input, with one the perceptor relay reads it
and publishes the perceived step messages on ``agent_input``, the agent relay's input; the agent relay publishes
its replies on ``agent_output``. This runner plays the trainer and the episode manager:

* set-up (the control road): make, the simulator's space information, the space and sensor pushes to the agent
  relay, then a schema information request that returns once the agent relay has locked its training
  observation schema;
* episodes (the road of one simulation step): a reset request to the simulator relay; for every agent step
  reply, the next step request with the action, ``done``, ``step_number`` and ``episode_id``; the episode ends
  with a step request carrying ``done`` once the agent reports it done or the simulation ended (also when that
  last step failed on its way to an action). Each step is written as an episode step record (the simulator's
  step under "sim_data", the agent's under "skill_data") on the episodes stream; the last step of an episode that
  the step limit ends says "truncated" in its simulator result, as a time limit's truncation does;
* model updates between episodes.

Every request carries a correlation id of its own, which names its runner (``KIND-TAG-N``); replies are matched by
it. The output streams are read by one reader per host process and set of streams, shared by all the runners of
that process: one XREAD for every simulation, each entry handed to the runner whose tag it carries (a reader per
runner would read every entry once per runner).

Redis at start-up: ``open()`` waits for a server that is not there yet for up to ``redis_wait`` seconds (saying so
once, to ``on_outage`` or else as a warning of this module's logger), then ``RedisUnavailable``; a server that
refuses this client (a wrong password, a user without permission) gives ``RedisRefused`` at once (``reach_redis``).

Redis going away: every command waits for the server and is sent again, for up to ``redis_wait`` seconds (then
``RedisUnavailable``); a runner waiting for a reply waits as long for the shared reader. A server that stops
answering but keeps its connections open (a frozen process) has gone away once the client gives a command up
(``redis_util.SILENCE_LIMIT`` seconds beyond its BLOCK time). A server that takes no writes for now (out of memory,
``maxmemory`` reached; a failed save, MISCONF; a replica, READONLY) refuses them without applying them: it is waited
for the same way and the write sent again. An XADD whose connection
was lost may have been applied all the same (only its answer lost): before it is sent again, its stream is searched
for the entry, so each request and each step record stands there once. When the server comes back
without the run's entries (restarted without persistence), the request under way is lost: ``EpisodeLost`` says so,
and the caller starts the episode (or the set-up) again.
"""

from __future__ import annotations

import asyncio
import itertools
import json
import time
import uuid
import weakref
from dataclasses import dataclass, field
from typing import Any, Awaitable, Callable

import redis
import redis.asyncio as aioredis
import redis.exceptions
from redis.backoff import NoBackoff
from redis.retry import Retry

from korva_core.networking.json_encoder import JsonEncoder
from korva_core.networking.redis_util import (
    async_client_from_url,
    read_cut,
    redacted_url,
    unreadable_url,
    writes_refused_for_now,
)
from korva_core.utils.logger import get_logger
from korva_core.utils.redaction import redacted_text

logger = get_logger(__name__)

# A lost or silent connection: the command may work once the server is back.
_OUTAGE = (redis.exceptions.ConnectionError, redis.exceptions.TimeoutError)


def _waited_for(error: BaseException) -> bool:
    """A server that went away, or that takes no writes for now (``writes_refused_for_now``: it takes the same write
    once memory is freed, a save works or it is a primary again) is waited for."""
    return isinstance(error, _OUTAGE) or writes_refused_for_now(error)


# A server that answered and refused this client, for its password, its user or its permissions: it gives the same
# answer however long one waits. (The first two are connection errors to the client library.)
REFUSALS = (redis.exceptions.AuthenticationError, redis.exceptions.AuthorizationError,
            redis.exceptions.NoPermissionError, redis.exceptions.AuthenticationWrongNumberOfArgsError)

# Entries read per command while a stream is searched for an entry whose XADD lost its answer.
FIND_PAGE = 200

# How long one PING of the wait for a server may take, to connect and to be answered: a host that drops the
# connection attempts is not waited for longer than the caller's bound (and a few seconds).
PING_TIMEOUT = 3.0
# How long close() waits for the simulator relay's answer to its close request.
CLOSE_WAIT = 5.0


@dataclass
class EpisodeResult:
    episode_id: str
    steps: int = 0
    total_return: float = 0.0
    terminated: bool = False
    truncated: bool = False
    seconds: float = 0.0
    replies: list[dict[str, Any]] = field(default_factory=list)
    # Episodes given up before this one for a relay that restarted: the step records they wrote are partial.
    abandoned: list[str] = field(default_factory=list)

    @property
    def termination(self) -> str:
        if self.terminated:
            return "terminated"
        if self.truncated:
            return "truncated"
        return "step limit"


class ReplyTimeout(TimeoutError):
    pass


class RedisUnavailable(ConnectionError):
    """Redis stayed away longer than the runner waits for it."""


class RedisRefused(ConnectionError):
    """The Redis server refused this client (a wrong password, an unknown user, a user without permission), or
    answered with another error: waiting for it does not help."""


def _ping(url: str) -> None:
    """One PING with a client of its own, within PING_TIMEOUT; raises what the client raises. It speaks RESP2 as the
    nodes' clients do: a password sent to a server that has none is refused in RESP2's AUTH and taken in RESP3's
    HELLO, and the nodes must not meet a refusal this PING did not."""
    client = redis.Redis.from_url(url, socket_connect_timeout=PING_TIMEOUT, socket_timeout=PING_TIMEOUT,
                                  retry=Retry(NoBackoff(), 0), protocol=2)
    try:
        client.ping()  # a server whose last save failed refuses PING too (MISCONF)
        try:
            role = client.execute_command("ROLE")
        except redis.exceptions.ResponseError:  # a user without ROLE: its first write tells
            return
        if role and role[0] in (b"slave", "slave"):  # a replica takes no writes until it is a primary again
            raise redis.exceptions.ReadOnlyError("You can't write against a read only replica.")
    finally:
        client.close()


def _said(error: BaseException, url: str) -> str:
    """An error of the client in one line, without the URL's secrets."""
    return redacted_text(" ".join(str(error).split()) or type(error).__name__, url)


async def reach_redis(url: str, wait: float, on_waiting: Callable[[str], None] | None = None) -> None:
    """Returns once the Redis server at ``url`` answers a PING. A server that is not there (nothing listens on its
    port, its host is silent, it is still loading its data) is waited for up to ``wait`` seconds, said once to
    ``on_waiting``; then ``RedisUnavailable``. A server that refuses this client, or answers with another error,
    gives ``RedisRefused`` at once. A URL the client cannot read gives a ``ValueError``. Each error says it in one
    line, the URL redacted."""
    problem = unreadable_url(url)
    if problem:
        raise ValueError(problem)
    shown = redacted_url(url)
    loop = asyncio.get_running_loop()
    deadline = loop.time() + wait
    pause, told = 0.05, False
    while True:
        try:
            # In a thread: a cancellation ends the wait at once, whatever the connection attempt does.
            await asyncio.to_thread(_ping, url)
            return
        except REFUSALS as error:
            raise RedisRefused(f"cannot reach Redis at {shown}: {_said(error, url)}") from None
        except redis.exceptions.RedisError as error:
            # Not there yet, or there and taking no writes for now (a failed save, a replica, a full memory): both
            # are waited for.
            if not _waited_for(error):
                raise RedisRefused(f"cannot reach Redis at {shown}: {_said(error, url)}") from None
            left = deadline - loop.time()
            if left <= 0:
                waited = f" (waited {wait:g} s for it)" if wait > 0 else ""
                raise RedisUnavailable(f"cannot reach Redis at {shown}{waited}: {_said(error, url)}") from None
            if not told and on_waiting is not None:
                told = True
                state = "takes no writes" if writes_refused_for_now(error) else "is not there"
                on_waiting(f"Redis at {shown} {state} ({_said(error, url)}): waiting up to {wait:g} s for it")
            await asyncio.sleep(min(pause, left))
            pause = min(pause * 2, 1.0)


class RelayError(RuntimeError):
    """A relay answered a request with an error."""


class EpisodeLost(RuntimeError):
    """Redis came back without the run's entries: the request under way, and its episode, are gone."""


class SetupLost(RelayError):
    """A relay refused a step for want of what set-up or the episode's reset gave it: a relay process that restarted
    has lost them (the agent relay its spaces, sensors, schema and model; the simulator relay its simulation)."""

    def __init__(self, relay: str, error: str, episode_id: str = "", step_number: int = 0) -> None:
        super().__init__(f"the {relay} relay lost its set-up ({error}; a relay that restarted?)")
        self.episode_id = episode_id
        self.step_number = step_number  # of the refused step: the steps before it are answered and recorded


# The agent relay's refusal of a step that comes before its schema.
SCHEMA_NOT_READY = "Step received before training observation schema was ready"
# The simulator component's refusal of a step before any reset (the host layer's SimComponent).
NOT_RESET = "reset() must be called before step()"


class Mailbox:
    """What the reader found for one runner: per stream, the payloads of each correlation id."""

    def __init__(self, streams: list[str]) -> None:
        self.entries: dict[str, dict[str, list[dict[str, Any]]]] = {stream: {} for stream in streams}
        self.waiter: asyncio.Future | None = None

    def put(self, stream: str, correlation_id: str, payload: dict[str, Any]) -> None:
        self.entries[stream].setdefault(correlation_id, []).append(payload)
        self.wake()

    def take(self, stream: str, correlation_id: str, types: tuple[str, ...]) -> dict[str, Any] | None:
        found = self.entries[stream].get(correlation_id)
        for i, payload in enumerate(found or ()):
            if payload.get("type") in types:
                del found[i]
                if not found:
                    del self.entries[stream][correlation_id]
                return payload
        return None

    def wake(self) -> None:
        if self.waiter is not None and not self.waiter.done():
            self.waiter.set_result(None)

    async def wait(self, seconds: float) -> None:
        """Until the reader hands over something, or for `seconds`. A plain future and a timer: a cancellation
        always ends the wait (wait_for may drop one before Python 3.12)."""
        loop = asyncio.get_running_loop()
        self.waiter = waiter = loop.create_future()
        timer = loop.call_later(max(seconds, 0.0), self.wake)
        try:
            await waiter
        finally:
            timer.cancel()
            self.waiter = None


# The readers of each event loop, by Redis URL and streams.
_readers: "weakref.WeakKeyDictionary[asyncio.AbstractEventLoop, dict[tuple, SharedReader]]" = \
    weakref.WeakKeyDictionary()


class SharedReader:
    """Reads a set of output streams for all the runners of this process, one XREAD at a time, from the entries
    after its start on, and hands each entry to the runner whose tag its correlation id carries.

    There is no reading task: a runner that waits for a reply while nobody reads makes the next XREAD itself (so
    one simulation pays no hand-over between tasks), the others wait for their mailbox, and a runner that stops
    waiting wakes one of them to read on. ``skip_steps_on``: a stream whose answers to reset and step requests
    no runner reads (the simulator's output behind a perceptor relay: the runners read the perceived step
    messages, and only the control replies from the simulator's stream). A lost connection is waited out: its
    start and end are what every waiting runner sees, each deciding for itself how long it waits."""

    BLOCK_MS = 1000
    COUNT = 1000

    def __init__(self, redis_url: str, streams: tuple[str, ...], skip_steps_on: str | None) -> None:
        self.key = (redis_url, streams, skip_steps_on)
        self.redis_url = redis_url
        self.streams = streams
        self.skip_steps_on = skip_steps_on.encode() if skip_steps_on else None
        self.client: aioredis.Redis | None = None
        self.positions: dict[str, Any] = {}
        self.names = {stream.encode(): stream for stream in streams}
        self.mailboxes: dict[bytes, Mailbox] = {}
        self.waiting: dict[Mailbox, None] = {}  # mailboxes whose runner waits while another reads, in order
        self.reading = False
        self.outage: tuple[float, BaseException] | None = None  # since when (monotonic), and the error
        self.recoveries = 0  # outages that ended
        self._pause = 0.05
        self._starting = asyncio.Lock()

    @classmethod
    def of(cls, redis_url: str, streams: tuple[str, ...], skip_steps_on: str | None) -> "SharedReader":
        """This event loop's reader of these streams, made when there is none."""
        readers = _readers.setdefault(asyncio.get_running_loop(), {})
        reader = readers.get((redis_url, streams, skip_steps_on))
        if reader is None:
            reader = readers[(redis_url, streams, skip_steps_on)] = cls(redis_url, streams, skip_steps_on)
        return reader

    async def join(self, tag: str, mailbox: Mailbox, command: Callable[[Callable[[], Awaitable[Any]]], Any]) -> None:
        """Hands this runner's entries to `mailbox` from now on; the first runner finds where the streams end
        (`command` waits out an outage the way that runner does)."""
        self.mailboxes[tag.encode()] = mailbox
        try:
            async with self._starting:
                if self.client is None:
                    client = async_client_from_url(self.redis_url)
                    try:
                        for stream in self.streams:
                            last = await command(lambda stream=stream: client.xrevrange(stream, count=1))
                            self.positions[stream] = last[0][0] if last else b"0-0"
                    except BaseException:
                        await client.aclose()
                        raise
                    self.client = client
        except BaseException:
            await self.leave(tag)
            raise

    async def leave(self, tag: str) -> None:
        """The runner's entries are no longer read; the last runner to leave closes the reader."""
        self.mailboxes.pop(tag.encode(), None)
        if self.mailboxes:
            return
        readers = _readers.get(asyncio.get_running_loop(), {})
        if readers.get(self.key) is self:
            del readers[self.key]  # a runner that comes now starts a reader of its own
        client, self.client = self.client, None
        if client is not None:
            await client.aclose()

    async def wait(self, mailbox: Mailbox, seconds: float) -> None:
        """Until something for `mailbox` was read, or an outage began or ended, or for about `seconds`: reads
        itself when nobody else does."""
        if self.reading:
            self.waiting[mailbox] = None
            try:
                await mailbox.wait(seconds)
            finally:
                self.waiting.pop(mailbox, None)
            return
        self.reading = True
        try:
            try:
                # While the server is away a read only asks whether it is back: a silent server's read is given up
                # its BLOCK time later than another command, past the waiting runner's bound.
                block = 1 if self.outage is not None else max(1, min(int(seconds * 1000), self.BLOCK_MS))
                reply = await self.client.xread(self.positions, count=self.COUNT, block=block)
            except _OUTAGE as error:
                if self.outage is None:
                    self.outage = (time.monotonic(), error)
                    self._wake_all()
                await asyncio.sleep(max(0.0, min(self._pause, seconds)))
                self._pause = min(self._pause * 2, 1.0)
                return
            except redis.exceptions.ResponseError as error:
                # A blocking read the server cut as it turned replica: a replica serves reads.
                if not read_cut(error):
                    raise
                return
        finally:
            self.reading = False
        if self.outage is not None:
            self.outage, self._pause = None, 0.05
            self.recoveries += 1
            self._wake_all()
        for stream, entries in reply or ():
            self._route(stream, entries)

    def done_waiting(self) -> None:
        """A runner stops waiting: when nobody reads, one of those that wait takes over."""
        if not self.reading and self.waiting:
            next(iter(self.waiting)).wake()

    def _route(self, stream: bytes, entries: list) -> None:
        name = self.names[stream]
        skip_steps = stream == self.skip_steps_on
        mailboxes = self.mailboxes
        for _entry_id, fields in entries:
            correlation = fields.get(b"correlation_id")
            if not correlation:
                continue
            parts = correlation.rsplit(b"-", 2)  # KIND-TAG-N
            mailbox = mailboxes.get(parts[1]) if len(parts) == 3 else None
            if mailbox is None or (skip_steps and parts[0] in (b"step", b"reset")):
                continue
            mailbox.put(name, correlation.decode(), json.loads(fields.get(b"data", b"{}")))
        self.positions[name] = entries[-1][0]

    def _wake_all(self) -> None:
        for mailbox in self.mailboxes.values():
            mailbox.wake()


class EpisodeRunner:
    def __init__(
        self,
        redis_url: str,
        *,
        sim_id: str = "sim-0",
        sim_input: str = "korva.sim.input",
        sim_output: str = "korva.sim.output",
        agent_output: str = "korva.agent.output",
        agent_input: str | None = None,
        episodes_stream: str | None = "korva.episodes",
        reply_timeout: float = 30.0,
        redis_wait: float = 30.0,
        on_outage: Callable[[str], None] | None = None,
        setups_again: int = 3,
        on_setup_again: Callable[[str], None] | None = None,
    ) -> None:
        # Refused here, in words of its own: the client's errors may quote a piece of a password it misread.
        problem = unreadable_url(redis_url)
        if problem:
            raise ValueError(problem)
        self.redis_url = redis_url
        self.sim_id = sim_id
        self.sim_input = sim_input
        self.sim_output = sim_output
        # Without a perceptor relay the simulator's output feeds the agent.
        self.agent_input = agent_input or sim_output
        self.agent_output = agent_output
        self.episodes_stream = episodes_stream
        self.reply_timeout = reply_timeout
        self.redis_wait = redis_wait
        self.on_outage = on_outage
        # How many times one episode starts again after set-up and model update again, when a relay lost them (a
        # relay process that restarted).
        self.setups_again = setups_again
        self.on_setup_again = on_setup_again
        self._setup_args: tuple[str, float] | None = None  # (env_id, schema_timeout) of the last set-up
        self._model_uri: str | None = None  # of the last model update
        self.client: aioredis.Redis | None = None
        self._ids = itertools.count(1)
        self._run = uuid.uuid4().hex[:8]
        self._last_sent: tuple[str, Any] | None = None  # (stream, entry id) of the last request
        # Per stream, the id of the last entry this runner appended there (before its first one, the stream's last
        # entry): an XADD whose answer was lost put its entry after it, if anywhere.
        self._appended: dict[str, bytes] = {}
        self._reader: SharedReader | None = None
        self._mailbox: Mailbox | None = None
        self._recoveries_seen = 0  # the reader's outages that this runner has checked its request after
        self._outage_told = False  # on_outage has been called for the outage under way
        # When the outage under way began (time.monotonic()), None while the server answers: a caller whose next
        # steps meet the same outage (the demo's end) waits out what is left of redis_wait, not all of it again.
        self.outage_since: float | None = None
        self._sim_touched = False  # a request went to the simulator relay since the last close request

    # ----------------------------------------------------------- plumbing --

    async def open(self) -> None:
        """Waits for the server (see ``reach_redis``: up to ``redis_wait`` seconds, saying so once), then starts
        reading the run's output streams."""
        await reach_redis(self.redis_url, self.redis_wait, self._tell_waiting)
        self.client = async_client_from_url(self.redis_url)
        streams = tuple(dict.fromkeys([self.sim_output, self.agent_input, self.agent_output]))
        # Behind a perceptor relay the simulator's own step messages are not read by the runner: only its replies
        # to control requests are kept from its stream.
        skip = None if self.sim_output == self.agent_input else self.sim_output
        self._mailbox = Mailbox(list(streams))
        reader = SharedReader.of(self.redis_url, streams, skip)
        await reader.join(self._run, self._mailbox, self.command)
        self._reader, self._recoveries_seen = reader, reader.recoveries

    async def command(self, call: Callable[[], Awaitable[Any]]) -> Any:
        """call() (one client command); while the server is away, waits for it and sends the command again."""
        deadline = None
        pause = 0.05
        while True:
            try:
                result = await call()
                break
            except redis.exceptions.RedisError as error:
                if not _waited_for(error):
                    raise
                now = time.monotonic()
                if deadline is None:
                    deadline = now + self.redis_wait
                    self._tell_outage(error, now)
                elif now >= deadline:
                    raise self._unavailable(error) from None
                # The last try at the deadline: it is given up no later than a try on a silent server takes.
                await asyncio.sleep(min(pause, deadline - now))
                pause = min(pause * 2, 1.0)
        if deadline is not None:
            self._outage_over()
            await self._check_entries_kept()
        return result

    def _tell_waiting(self, text: str) -> None:
        if self.on_outage is not None:
            self.on_outage(text)
        else:
            logger.warning("%s", text)

    def _tell_outage(self, error: BaseException, since: float) -> None:
        self.outage_since = since if self.outage_since is None else min(self.outage_since, since)
        if not self._outage_told:
            self._outage_told = True
            if self.on_outage is not None:
                what = "refuses writes" if writes_refused_for_now(error) else "went away"
                self.on_outage(f"Redis at {redacted_url(self.redis_url)} {what} ({error}); waiting for it")

    def _outage_over(self) -> None:
        self._outage_told = False
        self.outage_since = None

    def _unavailable(self, error: BaseException) -> RedisUnavailable:
        what = "refused writes" if writes_refused_for_now(error) else "been away"
        return RedisUnavailable(f"Redis at {redacted_url(self.redis_url)} has {what} for more than "
                                f"{self.redis_wait:g} s: {error}")

    async def _check_entries_kept(self) -> None:
        """After an outage: the last request is still in its stream, unless the server lost its data."""
        if self._last_sent is None:
            return
        stream, entry_id = self._last_sent
        if not await self.command(lambda: self.client.xrange(stream, min=entry_id, max=entry_id)):
            self._last_sent = None
            raise EpisodeLost(f"Redis at {redacted_url(self.redis_url)} came back without this run's entries "
                              f"(restarted without persistence?)")

    async def close(self, *, close_sim: bool = True) -> None:
        """Sends the simulator relay a close request for this run's sim, when the run sent it anything (the relay
        then closes the sim's environment), waiting for its answer at most ``CLOSE_WAIT`` seconds; a close that is
        not answered is logged and does not fail. Then stops reading and closes the client. Leaving ``async with``
        by an exception (Ctrl-C's cancellation among them) sends no close request (``close_sim=False``): the relay
        may be what failed, and the way out is not held up."""
        try:
            if close_sim and self._sim_touched and self._reader is not None and self.client is not None:
                await self._close_sim()
        finally:
            await self._stop_reading()

    async def _close_sim(self) -> None:
        self._sim_touched = False
        wait = min(CLOSE_WAIT, self.reply_timeout)
        try:
            await asyncio.wait_for(self.request_sim({"type": "close"}, "close_response"), wait)
        except Exception as error:  # noqa: BLE001 - closing goes on; cancellation passes
            text = "no answer" if isinstance(error, asyncio.TimeoutError) else redacted_text(str(error), self.redis_url)
            logger.warning("The simulator relay did not close sim %r within %g s: %s", self.sim_id, wait, text)

    async def _stop_reading(self) -> None:
        reader, self._reader = self._reader, None
        try:
            if reader is not None:
                await reader.leave(self._run)
        finally:
            if self.client is not None:
                client, self.client = self.client, None
                await client.aclose()

    async def __aenter__(self) -> "EpisodeRunner":
        await self.open()
        return self

    async def __aexit__(self, *exc: Any) -> None:
        await self.close(close_sim=exc[0] is None)

    def _correlation_id(self, kind: str) -> str:
        return f"{kind}-{self._run}-{next(self._ids)}"

    async def send(self, stream: str, payload: dict[str, Any], correlation_id: str | None = None) -> str:
        """Appends a request as a stream entry: data, timestamp, correlation_id, unique_id."""
        assert self.client is not None, "open() first"
        fields: dict[str, Any] = {"data": json.dumps(payload, cls=JsonEncoder), "timestamp": repr(time.time())}
        if correlation_id:
            fields["correlation_id"] = correlation_id
        fields["unique_id"] = self.sim_id
        if stream == self.sim_input:
            self._sim_touched = True
        entry_id = await self._append(stream, fields)
        self._last_sent = (stream, entry_id)
        return entry_id.decode()

    async def _append(self, stream: str, fields: dict[str, str]) -> bytes:
        """One XADD, whose entry stands on the stream once whatever the outage: after a lost connection the server
        may have applied it and only its answer was lost, so the stream is searched for an entry with these very
        fields (the timestamp among them) before the XADD is sent again."""
        after = self._appended.get(stream)
        if after is None:
            last = await self.command(lambda: self.client.xrevrange(stream, count=1))
            after = last[0][0] if last else b"0-0"
        sent = False

        async def append() -> Any:
            nonlocal sent
            if sent:
                found = await self._find_entry(stream, fields, after)
                if found is not None:
                    return found
            sent = True
            return await self.client.xadd(stream, fields)

        entry_id = await self.command(append)
        self._appended[stream] = entry_id
        return entry_id

    async def _find_entry(self, stream: str, fields: dict[str, str], after: bytes) -> bytes | None:
        """The id of the entry of `stream` after `after` whose fields are `fields`, or None; newest first, where an
        XADD that was just applied stands."""
        wanted = {key.encode(): value.encode() for key, value in fields.items()}
        upper: bytes | str = "+"
        while True:
            page = await self.client.xrevrange(stream, max=upper, min=b"(" + after, count=FIND_PAGE)
            for entry_id, entry_fields in page:
                if entry_fields == wanted:
                    return entry_id
            if len(page) < FIND_PAGE:
                return None
            upper = b"(" + page[-1][0]

    async def take_all(self, wanted: list[tuple[str, str, tuple[str, ...]]], timeout: float) -> list[dict[str, Any]]:
        """For each (stream, correlation id, reply types), one reply that the reader found, in that order. The
        `timeout` counts while Redis is there: an outage is waited out for up to ``redis_wait`` seconds, after
        which the relays get the whole `timeout` again."""
        assert self._reader is not None, "open() first"
        reader, mailbox = self._reader, self._mailbox
        found: list[dict[str, Any] | None] = [None] * len(wanted)
        deadline = time.monotonic() + timeout
        try:
            while True:
                for i, (stream, correlation_id, types) in enumerate(wanted):
                    if found[i] is None:
                        found[i] = mailbox.take(stream, correlation_id, types)
                if all(f is not None for f in found):
                    return found  # type: ignore[return-value]
                now = time.monotonic()
                if reader.outage is not None:
                    since, error = reader.outage
                    self._tell_outage(error, since)
                    if now - since >= self.redis_wait:
                        raise self._unavailable(error)
                    await reader.wait(mailbox, since + self.redis_wait - now)
                    continue
                if self._recoveries_seen != reader.recoveries:
                    self._recoveries_seen = reader.recoveries
                    self._outage_over()
                    await self._check_entries_kept()
                    deadline = time.monotonic() + timeout
                    continue
                if now >= deadline:
                    missing = [stream for (stream, _, _), f in zip(wanted, found) if f is None]
                    raise ReplyTimeout(f"no matching reply on {', '.join(missing)} within {timeout}s")
                await reader.wait(mailbox, deadline - now)
        finally:
            reader.done_waiting()

    async def take(self, stream: str, correlation_id: str, types: tuple[str, ...], timeout: float) -> dict[str, Any]:
        return (await self.take_all([(stream, correlation_id, types)], timeout))[0]

    async def request_sim(self, payload: dict[str, Any], reply_type: str) -> dict[str, Any]:
        """A control request to the simulator relay; its reply arrives on the simulator's output stream."""
        correlation_id = self._correlation_id(payload["type"])
        await self.send(self.sim_input, {**payload, "sim_id": self.sim_id}, correlation_id)
        reply = await self.take(self.sim_output, correlation_id, (reply_type, "error"), self.reply_timeout)
        if reply.get("type") == "error":
            raise RelayError(f"{payload['type']} failed: {reply.get('error')}")
        return reply

    async def request_agent(self, payload: dict[str, Any], reply_type: str | None,
                            timeout: float | None = None) -> dict[str, Any] | None:
        """A control request to the agent relay; its reply arrives on the agent's output stream."""
        correlation_id = self._correlation_id(payload["type"])
        await self.send(self.agent_input, payload, correlation_id)
        if reply_type is None:
            return None
        reply = await self.take(self.agent_output, correlation_id, (reply_type, "error"),
                                timeout or self.reply_timeout)
        if reply.get("type") == "error":
            raise RelayError(f"{payload['type']} failed: {reply.get('error')}")
        return reply

    # -------------------------------------------------------------- set-up --

    async def make(self, env_id: str = "CartPole-v1") -> dict[str, Any]:
        """The make request: the simulator relay makes the simulation of ``env_id`` for this run."""
        return await self.request_sim({"type": "make", "run_id": self._run, "env_id": env_id,
                                       "env_init": {"env_id": env_id}}, "make_response")

    async def setup(self, env_id: str = "CartPole-v1", *, schema_timeout: float = 30.0,
                    made: dict[str, Any] | None = None) -> dict[str, Any]:
        """Make the simulation (unless ``made`` is the reply of an earlier make()), hand its spaces and sensors to
        the agent relay and wait for its schema."""
        if made is None:
            made = await self.make(env_id)
        sensor_space = (await self.request_sim({"type": "sensor_space_info", "request_id": "sensors"},
                                               "sensor_space_info_response"))["result"]
        action_space = (await self.request_sim({"type": "action_space_info", "request_id": "actions"},
                                               "action_space_info_response"))["result"]
        sensors = [{"name": key} for key in sensor_space.get("spaces", {})]
        await self.request_agent({"type": "set_action_space", "action_space": action_space},
                                 "set_action_space_response")
        await self.request_agent({"type": "set_sensor_space", "sensor_space": sensor_space},
                                 "set_sensor_space_response")
        await self.request_agent({"type": "set_sensors", "sensors": sensors}, "set_sensors_response")
        schema = await self.request_agent(
            {"type": "training_observation_space_info", "request_id": "schema", "timeout_s": schema_timeout},
            "training_observation_space_info_response", timeout=schema_timeout + self.reply_timeout)
        if schema.get("result") is None:
            raise RelayError(schema.get("error", "the agent relay did not settle its schema"))
        self._setup_args = (env_id, schema_timeout)
        return {"make": made, "sensor_space": sensor_space, "action_space": action_space, "schema": schema}

    async def update_model(self, model_uri: str) -> dict[str, Any]:
        reply = await self.request_agent({"type": "update_model", "model_uri": model_uri}, "update_model_response")
        self._model_uri = model_uri
        return reply

    async def _setup_again(self, lost: SetupLost, attempt: int) -> None:
        """Set-up and the last model update once more, for a relay that lost them."""
        env_id, schema_timeout = self._setup_args
        if self.on_setup_again is not None:
            n = lost.step_number
            recorded = f" ({n} step record{'s' * (n != 1)} of it written)" if self.episodes_stream else ""
            self.on_setup_again(f"{lost}: {lost.episode_id} given up at its step {n}{recorded}; set-up, model "
                                f"update and a new episode ({attempt} of {self.setups_again})")
        await self.setup(env_id, schema_timeout=schema_timeout)
        if self._model_uri is not None:
            await self.update_model(self._model_uri)

    # ------------------------------------------------------------ episodes --

    async def run_episode(
        self,
        *,
        max_steps: int = 1_000,
        on_step: Callable[[EpisodeResult, dict[str, Any]], Awaitable[None] | None] | None = None,
    ) -> EpisodeResult:
        """One episode: reset, then step with the agent's actions until the agent reports the episode done. When the
        agent relay or the simulator relay refuses a step for want of its set-up (it restarted), the set-up made by
        ``setup()`` and the last model update run again and a new episode (a new id) starts, up to ``setups_again``
        times; the result's ``abandoned`` names the episodes given up, whose step records on the episodes stream
        end without a last step."""
        abandoned: list[str] = []
        while True:
            try:
                result = await self._episode(max_steps, on_step)
            except SetupLost as lost:
                abandoned.append(lost.episode_id)
                if self._setup_args is None or len(abandoned) > self.setups_again:
                    raise
                await self._setup_again(lost, len(abandoned))
            else:
                result.abandoned = abandoned
                return result

    async def _episode(
        self,
        max_steps: int,
        on_step: Callable[[EpisodeResult, dict[str, Any]], Awaitable[None] | None] | None,
    ) -> EpisodeResult:
        episode_id = f"episode-{self._run}-{next(self._ids)}"
        result = EpisodeResult(episode_id)
        started = time.perf_counter()
        # The agent's component of this sim starts the episode afresh; the reset is not answered.
        await self.request_agent({"type": "reset", "sim_id": self.sim_id, "episode_id": episode_id}, None)
        correlation_id = self._correlation_id("reset")
        await self.send(self.sim_input, {"type": "reset", "sim_id": self.sim_id, "episode_id": episode_id,
                                         "request_id": correlation_id}, correlation_id)
        step_number = 0
        last_action = None
        while True:
            # The agent's reply and the simulator's step message it answers, read together.
            reply, sim_step = await self.take_all(
                [(self.agent_output, correlation_id, ("step", "error")), (self.agent_input, correlation_id, ("step",))],
                self.reply_timeout)
            sim_result = sim_step["result"]
            agent_result = reply.get("result") if reply.get("type") == "step" else None
            if sim_result.get("type") == "error":
                if sim_result.get("error") == NOT_RESET:
                    raise SetupLost("simulator", NOT_RESET, episode_id, step_number)
                failure = f"simulator step failed: {sim_result.get('error')}"
            elif sim_result.get("perception_error") is not None:  # no observation: the agent refused it
                failure = f"perception failed: {sim_result['perception_error']}"
            elif agent_result is None or agent_result.get("type") == "error":
                error = (agent_result or reply).get("error")
                if error == SCHEMA_NOT_READY:
                    raise SetupLost("agent", error, episode_id, step_number)
                failure = f"agent step failed: {error}"
            else:
                failure = None
            result.replies.append(reply)
            if step_number > 0:
                result.steps += 1
                result.total_return += float(sim_result.get("sim_reward") or 0.0)
            result.terminated = bool(sim_result.get("sim_terminated"))
            result.truncated = bool(sim_result.get("truncated"))
            # A step that failed on its way to an action (its observation could not be perceived, say) ends an
            # episode that the simulation ended anyway; any other leaves no action to go on with.
            if failure is not None and not (result.terminated or result.truncated):
                raise RelayError(failure)
            if result.steps >= max_steps and not (result.terminated or result.truncated):
                # The step limit ends the episode here: its record says so, as a time limit's truncation does,
                # where it would read as an episode that stopped anywhere (given up in an outage, say).
                sim_step = {**sim_step, "result": {**sim_result, "truncated": True}}
            await self._record(episode_id, step_number, sim_step, reply)
            if on_step is not None:
                maybe = on_step(result, reply)
                if asyncio.iscoroutine(maybe):
                    await maybe
            done = bool(reply.get("done")) or result.terminated or result.truncated or result.steps >= max_steps
            action = last_action if failure is not None else agent_result.get("action")
            if action is None and not done:
                raise RelayError("the agent answered without an action (no model loaded yet)")
            correlation_id = self._correlation_id("step")
            await self.send(self.sim_input, {"type": "step", "sim_id": self.sim_id, "action": action,
                                             "done": done, "step_number": step_number, "episode_id": episode_id,
                                             "request_id": correlation_id}, correlation_id)
            if done:
                break
            last_action = action
            step_number += 1
        result.seconds = time.perf_counter() - started
        return result

    async def _record(self, episode_id: str, step_number: int, sim_step: dict[str, Any],
                      agent_reply: dict[str, Any]) -> None:
        if not self.episodes_stream:
            return
        record = {"episode_id": episode_id, "sim_id": self.sim_id, "step_number": step_number,
                  "sim_data": sim_step, "skill_data": agent_reply}
        await self.send(self.episodes_stream, record, agent_reply.get("correlation_id"))
