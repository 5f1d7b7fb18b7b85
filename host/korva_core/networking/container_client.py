"""The client of a spawned perceptor or controller container: connects over gRPC to its server.

These containers speak protocols of their own that this host layer does not implement; the client only knows
when the server accepts connections (``init()`` fails until then, so a caller can retry) and closes again.
"""

from __future__ import annotations

import asyncio

import grpc

READY_TIMEOUT_S = 5.0  # how long init() waits for the server to accept


class ContainerClient:
    def __init__(self, *, kind: str, run_id: str, sim_id: str, env_id: str, address: str, remote_url: str):
        self.kind = kind
        self.run_id = run_id
        self.sim_id = sim_id
        self.env_id = env_id
        self.address = address
        self.remote_url = remote_url
        self._channel: grpc.aio.Channel | None = None

    def __repr__(self) -> str:
        return f"<{self.kind} client {self.address} sim_id={self.sim_id!r}>"

    async def init(self) -> None:
        """Completes once the server accepts the connection; on failure the channel is closed again."""
        self._channel = grpc.aio.insecure_channel(self.address)
        try:
            await asyncio.wait_for(self._channel.channel_ready(), READY_TIMEOUT_S)
        except BaseException:
            await self.aclose()
            raise

    async def aclose(self) -> None:
        channel, self._channel = self._channel, None
        if channel is not None:
            await channel.close()


def make_factory(kind: str):
    def make(*, run_id: str, sim_id: str, env_id: str, address: str, remote_url: str,
             protocol: str = "grpc") -> ContainerClient:
        if protocol != "grpc":
            raise ValueError(f"unknown {kind} protocol {protocol!r}; only 'grpc' is served")
        return ContainerClient(kind=kind, run_id=run_id, sim_id=sim_id, env_id=env_id, address=address,
                               remote_url=remote_url)

    make.__doc__ = f"A client of the {kind} container at ``address``; nothing connects until ``init()``."
    return make
