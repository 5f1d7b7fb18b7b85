"""A user's teacher plug-in served over real gRPC on loopback through HostCore and HostShim."""

import asyncio
import os
import re
import signal
import subprocess
import sys

import grpc
import numpy as np
import pytest

from korva_core import spaces as ks
from korva_core.networking.remote_agent import client as remote_client
from korva_core.networking.remote_agent.client import RemoteTeacherError
from korva_core.networking.remote_agent.isolation_server.grpc_server import GrpcTeacherServer
from korva_core.networking.remote_agent.isolation_server.hostshim import HostShim
from korva_core.settings import settings

from teacher_support import PLUGINS

TEACHER_URL = "file://" + os.path.join(PLUGINS, "pilot_teacher.py")
SENSORS = {"position": np.array([0.0, 0.0], dtype=np.float32), "target": [0.3, 0.4]}


@pytest.fixture
def allowed(monkeypatch):
    monkeypatch.setattr(settings, "KORVA_PLUGIN_DIRS", (PLUGINS,))


@pytest.fixture
async def server(allowed):
    core = GrpcTeacherServer(HostShim, "127.0.0.1", 0)
    await core.start()
    yield core
    await core.stop(None)


def client_for(core, url=TEACHER_URL):
    return remote_client.make(run_id="run", sim_id="sim-1", env_id="env", address=f"127.0.0.1:{core.port}",
                              remote_url=url, protocol="grpc")


@pytest.fixture
async def teacher(server):
    client = client_for(server)
    await client.init()
    yield client
    await client.aclose()


async def test_every_hook_end_to_end_matches_the_teacher_in_process(server, teacher):
    from korva_core.utils.plugin_util import load_from_url

    _, cls, _ = await load_from_url(TEACHER_URL)
    local = cls()
    transformed = await teacher.transform_sensors(SENSORS, 0)
    expected = await local.transform_sensors(SENSORS, 0)
    assert list(transformed) == ["offset"] and transformed["offset"].dtype == np.float32
    np.testing.assert_array_equal(transformed["offset"], expected["offset"])
    assert await teacher.compute_reward(transformed, 1, 0.5) == await local.compute_reward(expected, 1, 0.5)
    assert await teacher.compute_action_mask(transformed, 1) == [True, False, True]
    assert await teacher.compute_success_criteria(transformed, 1) is False
    assert await teacher.compute_termination(transformed, 1) is False
    action = await teacher.transform_action(transformed, 2)
    assert action.dtype == np.float32 and action.tolist() == pytest.approx([0.1, 0.0])
    assert await teacher.filtered_sensor_space() == ["position", "target"]
    space = await teacher.get_custom_action_space()
    assert isinstance(space, ks.Discrete) and space.n == 3
    served = server.hostshim.impl_cls_instance
    assert type(served).__name__ == "PilotTeacher" and str(served) == "Teacher: pilot"
    assert len(served.rewards) == 1


async def test_reset_and_close_reach_the_served_teacher(server, teacher):
    transformed = await teacher.transform_sensors(SENSORS, 0)
    for _ in range(3):
        await teacher.compute_reward(transformed, 0, 0.0)
    assert await teacher.compute_termination(transformed, 0) is True
    await teacher.reset()
    assert await teacher.compute_termination(transformed, 0) is False
    await teacher.close()
    assert server.hostshim.impl_cls_instance is None
    for request in (teacher.get_custom_action_space(), teacher.compute_reward(transformed, 0, 0.0)):
        with pytest.raises(RemoteTeacherError) as info:
            await request
        assert info.value.code is grpc.StatusCode.FAILED_PRECONDITION
    await teacher.reset()
    assert await teacher.filtered_sensor_space() == ["position", "target"]


NO_TEACHER = "NoTeacherError: HostShim holds no teacher: make one (or reset after close) first"
NO_CLASS = "NoTeacherError: HostShim has no teacher class: make one first"
NEEDS_A_TEACHER = [
    lambda t: t.filtered_sensor_space(),
    lambda t: t.compute_action_mask({"offset": [0.0]}, 0),
    lambda t: t.compute_reward({"offset": [0.0]}, 0, 0.0),
    lambda t: t.compute_success_criteria({"offset": [0.0]}, 0),
    lambda t: t.compute_termination({"offset": [0.0]}, 0),
    lambda t: t.transform_sensors(SENSORS, 0),
    lambda t: t.transform_action({"offset": [0.0]}, 0),
    lambda t: t.get_custom_action_space(),
]


async def _never_made(server, client):
    # Connected, but no Make was ever sent.
    client._channel = grpc.aio.insecure_channel(client.address)
    client._stub = remote_client.main_pb2_grpc.RemoteAgentServiceStub(client._channel)
    return server


async def _closed(server, client):
    await client.init()
    await client.close()
    return server


async def _restarted(server, client):
    await client.init()
    port = server.port
    await server.stop(None)
    again = GrpcTeacherServer(HostShim, "127.0.0.1", port)
    await again.start()
    return again


@pytest.mark.parametrize("situation, reset_details", [
    (_never_made, NO_CLASS),
    (_closed, None),
    (_restarted, NO_CLASS),
], ids=["never made", "closed", "restarted"])
async def test_a_request_while_the_server_holds_no_teacher_is_the_callers_precondition(server, situation,
                                                                                       reset_details, caplog):
    client = client_for(server)
    serving = await situation(server, client)
    try:
        for request in NEEDS_A_TEACHER:
            with pytest.raises(RemoteTeacherError) as info:
                await request(client)
            assert (info.value.code, info.value.details) == (grpc.StatusCode.FAILED_PRECONDITION, NO_TEACHER)
        if reset_details is None:
            await client.reset()
        else:
            with pytest.raises(RemoteTeacherError) as info:
                await client.reset()
            assert (info.value.code, info.value.details) == (grpc.StatusCode.FAILED_PRECONDITION, reset_details)
        # Refused, not failed: a warning without a traceback, and the caller's make brings the teacher back.
        refusals = [r for r in caplog.records if "NoTeacherError" in r.getMessage()]
        assert refusals and all(r.levelname == "WARNING" and r.exc_info is None for r in refusals)
        await client.init()
        assert await client.filtered_sensor_space() == ["position", "target"]
    finally:
        await client.aclose()
        if serving is not server:
            await serving.stop(None)


async def test_a_url_outside_the_allowed_sources_is_refused_with_nothing_loaded(server, tmp_path):
    marker = tmp_path / "ran"
    outside = tmp_path / "evil.py"
    outside.write_text(f"import pathlib\npathlib.Path({str(marker)!r}).write_text('ran')\n")
    for url in (str(outside), f"file://{outside}", "https://plugins.example/teacher.py"):
        client = client_for(server, url)
        with pytest.raises(RemoteTeacherError) as info:
            await client.init()
        assert info.value.code is grpc.StatusCode.PERMISSION_DENIED, url
        assert "not allowed" in info.value.details or "outside" in info.value.details
    assert not marker.exists()
    assert server.hostshim.impl_cls is None and server.hostshim.impl_cls_instance is None


async def test_bad_request_bytes_are_an_invalid_argument_and_the_server_goes_on(server, teacher):
    from korva_core.proto.vantorium.v1 import main_pb2 as proto

    with pytest.raises(RemoteTeacherError) as info:
        await teacher._call("ComputeReward", proto.ComputeRewardRequest(transformed_sensors=b"\x80garbage"))
    assert info.value.code is grpc.StatusCode.INVALID_ARGUMENT and "UTF-8" in info.value.details
    assert await teacher.filtered_sensor_space() == ["position", "target"]


async def test_a_request_value_that_cannot_be_built_is_an_invalid_argument(server, teacher):
    from korva_core.proto.vantorium.v1 import main_pb2 as proto

    text_array = b'{"__korva__": "ndarray", "dtype": "float32", "shape": [1], "data": ["x"]}'
    with pytest.raises(RemoteTeacherError) as info:
        await teacher._call("ComputeTermination", proto.ComputeTerminationRequest(transformed_sensors=text_array))
    assert info.value.code is grpc.StatusCode.INVALID_ARGUMENT and "malformed encoded value" in info.value.details
    assert server.hostshim.impl_cls_instance.rewards == []


async def test_a_hook_error_whose_text_has_a_lone_surrogate_is_answered(server, teacher):
    async def fails(transformed_sensors, action):
        raise ValueError("bad sensor \udc80 name")

    server.hostshim.impl_cls_instance.compute_termination = fails
    with pytest.raises(RemoteTeacherError) as info:
        await asyncio.wait_for(teacher.compute_termination({"offset": [0.0]}, 0), 10)
    assert info.value.code is grpc.StatusCode.UNKNOWN
    assert info.value.details == "ValueError: bad sensor \\udc80 name"
    assert await teacher.filtered_sensor_space() == ["position", "target"]


async def _raises_type_error(transformed_sensors, action, sim_reward):
    raise TypeError("the teacher's own mistake")


async def _raises_value_error(transformed_sensors, action, sim_reward):
    raise ValueError("math domain error")


def _sync_hook(transformed_sensors, action, sim_reward):  # forgot async: returns a float, not an awaitable
    return 1.0


@pytest.mark.parametrize("hook, details", [
    (_raises_type_error, "TypeError: the teacher's own mistake"),
    (_raises_value_error, "ValueError: math domain error"),
    (_sync_hook, "TypeError: object float can't be used in 'await' expression"),
])
async def test_an_error_of_the_teacher_is_the_servers_not_the_callers(server, teacher, hook, details, caplog):
    server.hostshim.impl_cls_instance.compute_reward = hook
    with pytest.raises(RemoteTeacherError) as info:
        await teacher.compute_reward({"offset": [0.0, 0.0]}, 0, 1.0)
    assert info.value.code is grpc.StatusCode.UNKNOWN and info.value.details == details
    [record] = [r for r in caplog.records if "compute_reward failed" in r.getMessage()]
    assert record.levelname == "ERROR" and record.exc_info is not None
    assert await teacher.filtered_sensor_space() == ["position", "target"]


async def test_a_transport_awaiting_init_itself_builds_one_grpc_server(allowed, monkeypatch):
    made = []
    build = grpc.aio.server
    monkeypatch.setattr(grpc.aio, "server", lambda *args, **kwargs: made.append(build(*args, **kwargs)) or made[-1])
    core = GrpcTeacherServer(HostShim, "127.0.0.1", 0)  # built on the running loop: its init() has started
    await core.init()
    await core.start()
    try:
        client = client_for(core)
        await client.init()
        assert await client.filtered_sensor_space() == ["position", "target"]
        await client.aclose()
    finally:
        await core.stop(None)
    assert made == [core._server]


NOT_A_TUTOR = """
class Teacher:
    async def compute_reward(self, transformed_sensors, action, sim_reward): return 1.0
    async def compute_success_criteria(self, transformed_sensors, action): return False
    async def transform_action(self, transformed_sensors, action): return action
    async def filtered_sensor_space(self): return []
"""
LACKS_A_HOOK = """
from korva_core.orchestration.agent.tutorbase import TutorBase

class Teacher(TutorBase):
    async def compute_reward(self, transformed_sensors, action, sim_reward): return 1.0
    async def transform_action(self, transformed_sensors, action): return action
    async def filtered_sensor_space(self): return []
"""


@pytest.mark.parametrize("source, code, details", [
    (NOT_A_TUTOR, grpc.StatusCode.INVALID_ARGUMENT,
     "NotATeacherClassError: the plug-in's teacher class <class 'korva_plugin_.*Teacher'> does not derive from "
     "TutorBase"),
    (LACKS_A_HOOK, grpc.StatusCode.INVALID_ARGUMENT,
     "PluginNotLoadable: teacher plug-in .*: class Teacher lacks the hook compute_success_criteria"),
])
async def test_a_plugin_class_that_is_no_teacher_is_refused_saying_why(server, monkeypatch, tmp_path, source, code,
                                                                       details):
    monkeypatch.setattr(settings, "KORVA_PLUGIN_DIRS", (PLUGINS, str(tmp_path)))
    (tmp_path / "teacher.py").write_text(source)
    client = client_for(server, f"file://{tmp_path / 'teacher.py'}")
    with pytest.raises(RemoteTeacherError) as info:
        await client.init()
    assert info.value.code is code and re.fullmatch(details, info.value.details), info.value.details
    assert server.hostshim.impl_cls is None


async def test_a_client_fails_to_init_while_nothing_listens_and_closes_its_channel(server):
    client = remote_client.make(run_id="r", sim_id="s", env_id="e", address="127.0.0.1:1", remote_url=TEACHER_URL)
    with pytest.raises(RemoteTeacherError) as info:
        await client.init()
    assert info.value.code is grpc.StatusCode.UNAVAILABLE and client._channel is None
    with pytest.raises(ValueError, match="protocol"):
        remote_client.make(run_id="r", sim_id="s", env_id="e", address="a", remote_url="u", protocol="http")


async def test_a_plugin_url_the_protocol_cannot_carry_is_refused_before_anything_is_sent(server):
    # The protocol's remote_url is UTF-8 text; hook values travel as JSON, which escapes a lone surrogate.
    url = TEACHER_URL.replace("pilot_teacher", "pilot_\udcff_teacher")
    with pytest.raises(ValueError) as info:
        client_for(server, url)
    position = url.index("\udcff")
    assert str(info.value) == (
        f"the plug-in URL cannot be sent to a teacher server: its character {position} is the lone surrogate U+DCFF "
        "(an undecodable byte of a file name, say), which the protocol's UTF-8 text cannot carry")
    assert info.value.__cause__ is None and info.value.__suppress_context__
    assert server.hostshim.remote_url is None


async def test_a_port_in_use_is_refused_in_process(server):
    second = GrpcTeacherServer(HostShim, "127.0.0.1", server.port)
    with pytest.raises(OSError, match=f"cannot listen on 127.0.0.1:{server.port}: the port is in use"):
        await second.start()
    stranger = grpc.aio.server()  # gRPC's default options share ports that allow it: the teacher's does not
    with pytest.raises(RuntimeError):
        stranger.add_insecure_port(f"127.0.0.1:{server.port}")
    await stranger.stop(None)
    client = client_for(server)
    await client.init()
    assert await client.filtered_sensor_space() == ["position", "target"]
    await client.aclose()


async def test_the_entry_point_fails_with_one_line_on_a_port_in_use(server):
    process = await asyncio.create_subprocess_exec(
        sys.executable, "-m", "korva_core.networking.remote_agent.isolation_server", "--host", "127.0.0.1",
        "--port", str(server.port), "--plugin-dir", PLUGINS,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        out, err = await asyncio.wait_for(process.communicate(), 60)
    finally:
        if process.returncode is None:
            process.kill()
            await process.wait()
    assert process.returncode == 1 and out == b""
    assert err.decode().splitlines() == [f"teacher server cannot listen on 127.0.0.1:{server.port}: the port is in use"]


@pytest.mark.parametrize("host, reason", [
    ("999.1.1.1", "the host is no address of this machine and no name that resolves ("),
    ("nonexistent.invalid", "the host is no address of this machine and no name that resolves ("),
    ("", "the host is empty (give an address, or :: or 0.0.0.0 for every one)"),
    ("192.0.2.1", "192.0.2.1 is no address of this machine"),  # TEST-NET-1: never a local address
    # Shorthand IPv4 forms: the system's resolver takes them, gRPC's takes them for names that do not resolve.
    ("0", "give an IPv4 address as four decimal numbers (0 stands for 0.0.0.0)"),
    ("00", "give an IPv4 address as four decimal numbers (00 stands for 0.0.0.0)"),
    ("127.1", "give an IPv4 address as four decimal numbers (127.1 stands for 127.0.0.1)"),
    ("0x7f000001", "give an IPv4 address as four decimal numbers (0x7f000001 stands for 127.0.0.1)"),
    ("2130706433", "give an IPv4 address as four decimal numbers (2130706433 stands for 127.0.0.1)"),
    ("010.0.0.1", "give an IPv4 address as four decimal numbers (010.0.0.1 stands for 8.0.0.1)"),
    ("[::1]", "give the IPv6 address without brackets (::1)"),
])
def test_the_entry_point_says_in_one_line_why_it_cannot_listen(host, reason):
    # One line with the reason, nothing of gRPC's own (its "Failed to add port" log line).
    result = subprocess.run([sys.executable, "-m", "korva_core.networking.remote_agent.isolation_server",
                             "--host", host, "--port", "0", "--plugin-dir", PLUGINS],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 1 and result.stdout == ""
    where = f"[{host}]:0" if ":" in host and not host.startswith("[") else f"{host}:0"
    assert len(result.stderr.splitlines()) == 1, result.stderr
    assert result.stderr.startswith(f"teacher server cannot listen on {where}: {reason}"), result.stderr


async def test_the_entry_point_serves_a_teacher_process():
    env = dict(os.environ, PYTHONUNBUFFERED="1")
    process = subprocess.Popen(
        [sys.executable, "-m", "korva_core.networking.remote_agent.isolation_server", "--host", "127.0.0.1",
         "--port", "0", "--plugin-dir", PLUGINS],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        line = await asyncio.wait_for(asyncio.to_thread(process.stdout.readline), 60)
        assert line.startswith("listening on 127.0.0.1:"), process.stderr.read() if not line else line
        address = line.split()[-1]
        client = remote_client.make(run_id="r", sim_id="s", env_id="e", address=address, remote_url=TEACHER_URL)
        await client.init()
        transformed = await client.transform_sensors(SENSORS, 0)
        assert await client.compute_reward(transformed, 0, 1.0) == pytest.approx(0.5)
        await client.aclose()
        process.send_signal(signal.SIGTERM)
        assert await asyncio.to_thread(process.wait, 30) == 0
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        process.stdout.close()
        process.stderr.close()


def _entry_point(*args, cwd=None):
    env = {k: v for k, v in os.environ.items() if k != "KORVA_PLUGIN_DIRS"}
    env["PYTHONUNBUFFERED"] = "1"
    return subprocess.Popen([sys.executable, "-m", "korva_core.networking.remote_agent.isolation_server", *args],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env, cwd=cwd)


async def test_plugin_dirs_given_are_the_only_ones_allowed(tmp_path):
    marker = tmp_path / "ran"
    (tmp_path / "evil.py").write_text(f"import pathlib\npathlib.Path({str(marker)!r}).write_text('ran')\n")
    process = _entry_point("--host", "127.0.0.1", "--port", "0", "--plugin-dir", PLUGINS, cwd=tmp_path)
    try:
        line = await asyncio.wait_for(asyncio.to_thread(process.stdout.readline), 60)
        assert line.startswith("listening on "), process.stderr.read() if not line else line
        address = line.split()[-1]
        evil = remote_client.make(run_id="r", sim_id="s", env_id="e", address=address,
                                  remote_url=f"file://{tmp_path / 'evil.py'}")
        with pytest.raises(RemoteTeacherError) as info:
            await evil.init()  # a file of the working directory: no longer allowed beside the folder given
        assert info.value.code is grpc.StatusCode.PERMISSION_DENIED and not marker.exists()
        client = remote_client.make(run_id="r", sim_id="s", env_id="e", address=address, remote_url=TEACHER_URL)
        await client.init()
        assert await client.filtered_sensor_space() == ["position", "target"]
        await client.aclose()
    finally:
        process.kill()
        process.wait()
        process.stdout.close()
        process.stderr.close()


def test_the_help_says_which_folders_are_allowed():
    process = _entry_point("--help")
    out, _ = process.communicate(timeout=60)
    assert process.returncode == 0
    assert "only ones allowed" in " ".join(out.split()) and "working directory" in out
