"""The gRPC transport of a teacher server: a ``HostCore`` that answers the remote teacher protocol over
``grpc.aio`` on one port.

    server = GrpcTeacherServer(HostShim, "127.0.0.1", 1337)
    await server.start()                 # runs the set-up of init() first, then serves
    await server.wait_for_termination()  # or: await server.stop(grace)

Each RPC goes to the adapter's operation of the same name. An error becomes the call's status (refused plug-in
source: PERMISSION_DENIED; missing plug-in: NOT_FOUND; request bytes that decode to no value, or a plug-in URL that
names no loadable teacher: INVALID_ARGUMENT; a hook or reset while the server holds no teacher (before make, after
close, or at a restarted server): FAILED_PRECONDITION; not implemented: UNIMPLEMENTED; anything else, an error raised
by the teacher: UNKNOWN, logged with its traceback) with "<error type>: <text>" as details; the server goes on
serving.
"""

from __future__ import annotations

import asyncio
import errno
import socket
from typing import Any

import grpc

from korva_core.networking import NoTeacherError
from korva_core.networking.deserializer import MalformedValueError
from korva_core.networking.remote_agent.hostcore import HostCore
from korva_core.proto.vantorium.v1 import main_pb2_grpc
from korva_core.utils.logger import get_logger
from korva_core.utils.plugin_util import PluginNotFound, PluginNotLoadable, PluginSourceRefused

logger = get_logger(__name__)

# Large observations (images) travel as JSON: allow messages well beyond gRPC's 4 MiB default.
MAX_MESSAGE_BYTES = 64 * 1024 * 1024
CHANNEL_OPTIONS = [
    ("grpc.max_send_message_length", MAX_MESSAGE_BYTES),
    ("grpc.max_receive_message_length", MAX_MESSAGE_BYTES),
]
# gRPC lets a second server bind a port that one allowing port sharing holds, and splits the connections
# between them: a teacher server holds its port alone.
SERVER_OPTIONS = [*CHANNEL_OPTIONS, ("grpc.so_reuseport", 0)]


def _refuse_a_port_in_use(host: str, port: int) -> None:
    """Raises OSError when another socket listens on host:port, before gRPC tries (and logs its own failure)."""
    try:
        addresses = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM, flags=socket.AI_PASSIVE)
    except socket.gaierror:
        return  # gRPC reports a host it cannot resolve
    for family, kind, proto, _, address in addresses:
        with socket.socket(family, kind, proto) as probe:
            probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # as gRPC binds
            try:
                probe.bind(address)
            except OSError as exc:
                if exc.errno == errno.EADDRINUSE:
                    raise OSError(f"teacher server cannot listen on {host}:{port}: the port is in use") from None


def status_for(exc: BaseException) -> grpc.StatusCode:
    """The caller is blamed only for what it sent (request bytes that decode to no value, or a plug-in URL that
    names no source or teacher the server may load) and for asking before it made a teacher. Whatever the teacher
    (or its plug-in's code) raises, a TypeError or ValueError included, is the server's UNKNOWN."""
    if isinstance(exc, PluginSourceRefused):
        return grpc.StatusCode.PERMISSION_DENIED
    if isinstance(exc, PluginNotFound):
        return grpc.StatusCode.NOT_FOUND
    if isinstance(exc, (MalformedValueError, PluginNotLoadable)):
        return grpc.StatusCode.INVALID_ARGUMENT
    if isinstance(exc, NoTeacherError):
        return grpc.StatusCode.FAILED_PRECONDITION
    if isinstance(exc, NotImplementedError):
        return grpc.StatusCode.UNIMPLEMENTED
    return grpc.StatusCode.UNKNOWN


class _Servicer(main_pb2_grpc.RemoteAgentServiceServicer):
    def __init__(self, core: HostCore):
        self._core = core

    async def _answer(self, operation: str, request: Any, context: grpc.aio.ServicerContext) -> Any:
        try:
            return await getattr(self._core, operation)(request)
        except Exception as exc:  # one bad request never stops the server
            code = status_for(exc)
            if code is grpc.StatusCode.UNKNOWN:
                logger.error("Teacher request %s failed: %s: %s", operation, type(exc).__name__, exc, exc_info=exc)
            else:
                logger.warning("Teacher request %s refused: %s: %s", operation, type(exc).__name__, exc)
            # Status details travel as UTF-8: a lone surrogate in the error's text ("\udc80") is written as its
            # escape, else the status could not be sent and the request would never be answered.
            details = f"{type(exc).__name__}: {exc}".encode("utf-8", "backslashreplace").decode("utf-8")
            await context.abort(code, details)

    async def Make(self, request, context):
        return await self._answer("make", request, context)

    async def Reset(self, request, context):
        return await self._answer("reset", request, context)

    async def Close(self, request, context):
        return await self._answer("close", request, context)

    async def ComputeReward(self, request, context):
        return await self._answer("compute_reward", request, context)

    async def ComputeActionMask(self, request, context):
        return await self._answer("compute_action_mask", request, context)

    async def ComputeSuccessCriteria(self, request, context):
        return await self._answer("compute_success_criteria", request, context)

    async def ComputeTermination(self, request, context):
        return await self._answer("compute_termination", request, context)

    async def TransformSensors(self, request, context):
        return await self._answer("transform_sensors", request, context)

    async def TransformAction(self, request, context):
        return await self._answer("transform_action", request, context)

    async def FilteredSensorSpace(self, request, context):
        return await self._answer("filtered_sensor_space", request, context)

    async def GetCustomActionSpace(self, request, context):
        return await self._answer("get_custom_action_space", request, context)


class GrpcTeacherServer(HostCore):
    """Serves the implementation (normally ``HostShim``) over gRPC on ``host``:``port`` (port 0: any free port;
    ``port`` then holds the one bound once ``start()`` ran)."""

    async def init(self) -> None:
        if self.port:
            _refuse_a_port_in_use(self.host, self.port)
        server = grpc.aio.server(options=SERVER_OPTIONS)
        main_pb2_grpc.add_RemoteAgentServiceServicer_to_server(_Servicer(self), server)
        try:
            bound = server.add_insecure_port(f"{self.host}:{self.port}")
        except RuntimeError:  # gRPC's "Failed to bind to address"
            bound = 0
        if not bound:
            await server.stop(None)
            raise OSError(f"teacher server cannot listen on {self.host}:{self.port}")
        self.port = bound
        self._server = server

    async def start(self) -> None:
        await self._await_init()
        await self._server.start()
        logger.info("Teacher server %s listening on %s:%d", self.id, self.host, self.port)

    async def stop(self, grace: float | None = None) -> None:
        await self._await_init()
        if self._server is not None:
            await self._server.stop(grace)

    async def wait_for_termination(self) -> None:
        await self._server.wait_for_termination()

    # The request operations: the adapter's own bodies decode, call the teacher and encode.
    async def make(self, req):
        return await super().make(req)

    async def reset(self, req=None):
        return await super().reset(req)

    async def close(self, req=None):
        return await super().close(req)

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
