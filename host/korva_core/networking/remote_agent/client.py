"""The client of a remote teacher server (the transport of ``isolation_server``).

``make(...)`` returns a client at once; ``await client.init()`` connects and makes the teacher of
``remote_url`` on the server (it fails while the server does not accept, so a caller can retry). The client then
offers the teacher hook contract: each hook encodes its arguments with ``Serializer``, sends one request and
decodes the answer with ``Deserializer``. ``reset()`` and ``close()`` are the server's (a new teacher, no
teacher); ``aclose()`` closes the connection. Every call has a deadline (``MAKE_TIMEOUT_S`` for making the teacher,
``REQUEST_TIMEOUT_S`` for the others): one the server does not answer in time fails with DEADLINE_EXCEEDED.

The protocol carries the plug-in URL as UTF-8 text, which has no form for a lone surrogate (how Python shows a
file name's undecodable byte): ``make`` refuses such a URL, saying where it holds one, before anything is sent.
"""

from __future__ import annotations

from typing import Any

import grpc

from korva_core.networking.deserializer import Deserializer
from korva_core.networking.serializer import Serializer
from korva_core.proto.vantorium.v1 import main_pb2 as proto
from korva_core.proto.vantorium.v1 import main_pb2_grpc

# Every call has a deadline, so that a caller never waits for ever on a server that does not answer: these
# settings, read when a client is made (a client's own `make_timeout` and `request_timeout` override them).
# Making a teacher may download its plug-in (plugin_util.DOWNLOAD_TIMEOUT_S) and run its import.
MAKE_TIMEOUT_S = 120.0
REQUEST_TIMEOUT_S = 60.0
_SETTING = object()  # a timeout left to the settings above

MAX_MESSAGE_BYTES = 64 * 1024 * 1024
CHANNEL_OPTIONS = [
    ("grpc.max_send_message_length", MAX_MESSAGE_BYTES),
    ("grpc.max_receive_message_length", MAX_MESSAGE_BYTES),
]


class RemoteTeacherError(RuntimeError):
    """A request that the teacher server answered with an error (``code``: the gRPC status code)."""

    def __init__(self, method: str, code: grpc.StatusCode, details: str):
        super().__init__(f"{method} failed ({code.name}): {details}")
        self.code = code
        self.details = details


def _travelling_url(url: str) -> str:
    """``url``, once it is sure to fit the protocol's UTF-8 text; a ValueError saying why it does not."""
    if isinstance(url, str):
        try:
            url.encode("utf-8")
        except UnicodeEncodeError as error:
            raise ValueError(
                f"the plug-in URL cannot be sent to a teacher server: its character {error.start} is the lone "
                f"surrogate U+{ord(url[error.start]):04X} (an undecodable byte of a file name, say), which the "
                "protocol's UTF-8 text cannot carry") from None
    return url


class GrpcRemoteAgentClient:
    def __init__(self, *, run_id: str, sim_id: str, env_id: str, address: str, remote_url: str,
                 make_timeout: Any = _SETTING, request_timeout: Any = _SETTING):
        """``make_timeout`` and ``request_timeout``: seconds of a Make and of every other call (default: the
        module's ``MAKE_TIMEOUT_S`` and ``REQUEST_TIMEOUT_S`` as they are now; None waits without a deadline)."""
        remote_url = _travelling_url(remote_url)
        self.run_id = run_id
        self.sim_id = sim_id
        self.env_id = env_id
        self.address = address
        self.remote_url = remote_url
        self.make_timeout = MAKE_TIMEOUT_S if make_timeout is _SETTING else make_timeout
        self.request_timeout = REQUEST_TIMEOUT_S if request_timeout is _SETTING else request_timeout
        self._channel: grpc.aio.Channel | None = None
        self._stub: main_pb2_grpc.RemoteAgentServiceStub | None = None

    def __repr__(self) -> str:
        return f"<GrpcRemoteAgentClient {self.address} sim_id={self.sim_id!r}>"

    async def _call(self, method: str, request: Any, timeout: Any = _SETTING) -> Any:
        if self._stub is None:
            raise RuntimeError("the remote teacher client is not connected: await init() first")
        try:
            return await getattr(self._stub, method)(
                request, timeout=self.request_timeout if timeout is _SETTING else timeout)
        except grpc.aio.AioRpcError as exc:
            raise RemoteTeacherError(method, exc.code(), exc.details() or "") from None

    async def init(self) -> None:
        """Connects and makes the teacher; on failure the connection is closed again."""
        if self._channel is None:
            self._channel = grpc.aio.insecure_channel(self.address, options=CHANNEL_OPTIONS)
            self._stub = main_pb2_grpc.RemoteAgentServiceStub(self._channel)
        try:
            await self._call("Make", proto.RemoteAgentMakeRequest(remote_url=self.remote_url), self.make_timeout)
        except BaseException:
            await self.aclose()
            raise

    async def aclose(self) -> None:
        channel, self._channel, self._stub = self._channel, None, None
        if channel is not None:
            await channel.close()

    async def reset(self) -> None:
        await self._call("Reset", proto.RemoteAgentResetRequest())

    async def close(self) -> None:
        await self._call("Close", proto.RemoteAgentCloseRequest())

    async def compute_reward(self, transformed_sensors: Any, action: Any, sim_reward: Any) -> Any:
        req = proto.ComputeRewardRequest(transformed_sensors=Serializer.serialize(transformed_sensors),
                                         action=Serializer.serialize(action),
                                         sim_reward=Serializer.serialize(sim_reward))
        return Deserializer.deserialize((await self._call("ComputeReward", req)).reward)

    async def compute_action_mask(self, transformed_sensors: Any, action: Any) -> Any:
        req = proto.ComputeActionMaskRequest(transformed_sensors=Serializer.serialize(transformed_sensors),
                                             action=Serializer.serialize(action))
        return Deserializer.deserialize((await self._call("ComputeActionMask", req)).action_mask)

    async def compute_success_criteria(self, transformed_sensors: Any, action: Any) -> bool:
        req = proto.ComputeSuccessCriteriaRequest(transformed_sensors=Serializer.serialize(transformed_sensors),
                                                  action=Serializer.serialize(action))
        return (await self._call("ComputeSuccessCriteria", req)).success_criteria

    async def compute_termination(self, transformed_sensors: Any, action: Any) -> bool:
        req = proto.ComputeTerminationRequest(transformed_sensors=Serializer.serialize(transformed_sensors),
                                              action=Serializer.serialize(action))
        return (await self._call("ComputeTermination", req)).termination

    async def transform_sensors(self, sensors: Any, action: Any) -> Any:
        req = proto.TransformSensorRequest(transformed_sensors=Serializer.serialize(sensors),
                                           action=Serializer.serialize(action))
        return Deserializer.deserialize((await self._call("TransformSensors", req)).transformed_sensors)

    async def transform_action(self, transformed_sensors: Any, action: Any) -> Any:
        req = proto.TransformActionRequest(transformed_sensors=Serializer.serialize(transformed_sensors),
                                           action=Serializer.serialize(action))
        return Deserializer.deserialize((await self._call("TransformAction", req)).transformed_action)

    async def filtered_sensor_space(self) -> Any:
        reply = await self._call("FilteredSensorSpace", proto.FilteredSensorSpaceRequest())
        return Deserializer.deserialize(reply.filtered_sensors)

    async def get_custom_action_space(self) -> Any:
        reply = await self._call("GetCustomActionSpace", proto.GetCustomActionSpaceRequest())
        if not reply.HasField("action_space"):
            return None
        return Deserializer.deserialize_gym_space(reply.action_space)


def make(*, run_id: str, sim_id: str, env_id: str, address: str, remote_url: str,
         protocol: str = "grpc") -> GrpcRemoteAgentClient:
    """A client of the teacher server at ``address`` (host:port) that will make the teacher of ``remote_url``;
    nothing connects until ``init()``. Only the "grpc" protocol exists."""
    if protocol != "grpc":
        raise ValueError(f"unknown remote agent protocol {protocol!r}; only 'grpc' is served")
    return GrpcRemoteAgentClient(run_id=run_id, sim_id=sim_id, env_id=env_id, address=address,
                                 remote_url=remote_url)
