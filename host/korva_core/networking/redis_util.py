"""The Redis client that every stream node uses."""

from __future__ import annotations

import re
import socket
import sys
from urllib.parse import unquote, urlparse

from redis.asyncio import Redis
from redis.asyncio.connection import UnixDomainSocketConnection, parse_url
from redis.asyncio.retry import Retry
from redis.backoff import NoBackoff
from redis.exceptions import RedisError

from korva_core.utils.redaction import reads_two_ways, redacted_text, redacted_url

__all__ = ["async_client_from_url", "redacted_url", "unreadable_url"]

# No asyncio timer around a command. redis-py wraps each send in asyncio.wait_for and each read in a timeout
# context when a socket timeout is set; before Python 3.12 wait_for returns the result of a send that finished in
# the same loop turn as a task.cancel() and drops the cancellation, so a node cancelled under load went on
# running (most cancellations hung on 3.10). Reads need no timer: the nodes' reads block on the server for a
# bounded time, and TCP keepalive notices a server that vanished.
_COMMAND_TIMEOUT = None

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
    that fails is not tried again by the client. An option the connection cannot take fails here, as a
    TypeError, not on the first command: no wait for the server ever mends it.
    """
    if (shape := _reply_shape_problem(url)) is not None:
        raise ValueError(shape)
    client = Redis.from_url(url, decode_responses=False, protocol=2, retry=Retry(NoBackoff(), _RETRIES),
                            **_socket_options(url))
    # Set after from_url, whose URL query options would otherwise override them.
    client.connection_pool.connection_kwargs.update(socket_timeout=_COMMAND_TIMEOUT,
                                                    socket_connect_timeout=_CONNECT_TIMEOUT)
    client.connection_pool.make_connection()  # made, not connected: its options checked
    return client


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
