"""The Redis client that every stream node uses."""

from __future__ import annotations

from redis.asyncio import Redis


def async_client_from_url(url: str) -> Redis:
    """An asyncio Redis client for ``url`` (redis://, rediss://, with or without a password).

    Replies are byte strings in RESP2 shapes (the shapes the stream nodes read); the hiredis parser is used
    when it is installed. Nothing connects until the first command.
    """
    return Redis.from_url(url, decode_responses=False, protocol=2)
