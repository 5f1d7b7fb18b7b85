"""A failed request leaves nothing of itself behind: its error's traceback holds the frames that handled it, and
so the request's bytes and decoded values, and nothing may keep that error once its call is answered (an idle
server runs no collection of reference cycles). Over real gRPC on loopback, with the cycle collector off, small
requests (decoded on the loop) and large ones (decoded on a thread) alike."""

import gc
import weakref

import grpc
import pytest

from korva_core.networking import NoTeacherError
from korva_core.networking.deserializer import MalformedValueError
from korva_core.networking.remote_agent.isolation_server import grpc_server
from korva_core.networking.remote_agent.isolation_server.grpc_server import GrpcTeacherServer
from korva_core.networking.remote_agent.isolation_server.hostshim import HostShim
from korva_core.proto.vantorium.v1 import main_pb2 as proto

from teacher_support import Recorder, until

COMPUTE_REWARD = "/vantorium.v1.RemoteAgentService/ComputeReward"
SIZES = {"small": 100, "large": 2 * grpc_server.INLINE_DECODE_BYTES // 3}  # items of "{}," (3 bytes)


class Held:
    """Stands for the decoded value in the frame of a hook that raises (a list cannot be weakly referenced)."""

    def __init__(self, value):
        self.value = value


class Raising(Recorder):
    """compute_reward raises as a hook that misreads its value does, the value (and a Held of it) in its frame."""

    held = []

    async def compute_reward(self, transformed_sensors, action, sim_reward):
        value = Held(transformed_sensors)
        Raising.held.append(weakref.ref(value))
        return transformed_sensors["position"]


@pytest.fixture
def no_collection(monkeypatch):
    # pytest's log capture keeps every record, and an error's record its traceback: the server's log goes to no
    # handler here, as to none that keeps records in a server.
    monkeypatch.setattr(grpc_server.logger, "propagate", False)
    monkeypatch.setattr(grpc_server.logger, "disabled", True)
    gc.collect()
    gc.disable()
    yield
    gc.enable()


async def served(implementation):
    core = GrpcTeacherServer(implementation, "127.0.0.1", 0)
    await core.start()
    return core


async def failed_call(core, body):
    async with grpc.aio.insecure_channel(f"127.0.0.1:{core.port}") as channel:
        call = channel.unary_unary(COMPUTE_REWARD, request_serializer=proto.ComputeRewardRequest.SerializeToString)
        with pytest.raises(grpc.aio.AioRpcError) as info:
            await call(proto.ComputeRewardRequest(transformed_sensors=body, action=b"1", sim_reward=b"0"))
    return info.value.code()


def body_of(size, whole=True):
    return b"[" + b"{}," * SIZES[size] + (b"{}]" if whole else b"{}")


def alive(kind):
    return [obj for obj in gc.get_objects() if type(obj) is kind]


@pytest.mark.parametrize("size", SIZES)
async def test_a_request_whose_hook_raises_leaves_its_value_behind_in_no_frame(no_collection, size):
    core = await served(Raising)
    try:
        Raising.held.clear()
        for _ in range(3):
            assert await failed_call(core, body_of(size)) is grpc.StatusCode.UNKNOWN
        await until(lambda: all(ref() is None for ref in Raising.held))
        assert len(Raising.held) == 3
    finally:
        await core.stop(None)


@pytest.mark.parametrize("size", SIZES)
@pytest.mark.parametrize("whole, error, code", [
    (True, NoTeacherError, grpc.StatusCode.FAILED_PRECONDITION),  # no make before
    (False, MalformedValueError, grpc.StatusCode.INVALID_ARGUMENT),  # JSON cut short
], ids=["no teacher", "invalid JSON"])
async def test_a_refused_request_leaves_its_error_behind_nowhere(no_collection, size, whole, error, code):
    core = await served(HostShim)
    try:
        for _ in range(3):
            assert await failed_call(core, body_of(size, whole)) is code
        await until(lambda: not alive(error))
    finally:
        await core.stop(None)
