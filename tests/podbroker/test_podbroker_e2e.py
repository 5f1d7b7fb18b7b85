"""End to end: PodBroker starts a real teacher server process through the local process broker, connects over
gRPC with retries, and releases it again."""

import os

import pytest

from korva_core.networking import container_broker_client
from korva_core.networking.podbroker import PodBroker

PLUGINS = os.path.join(os.path.dirname(os.path.dirname(__file__)), "teacher", "plugins")
TEACHER_URL = "file://" + os.path.join(PLUGINS, "pilot_teacher.py")


async def test_a_spawned_teacher_server_answers_and_leaves_no_process(monkeypatch):
    from korva_core.settings import settings

    monkeypatch.setattr(settings, "KORVA_PLUGIN_DIRS", (PLUGINS,))  # the spawned server allows what this process does
    client = await PodBroker.agent(TEACHER_URL, connect_timeout=60)
    broker = PodBroker._broker_client
    assert isinstance(broker, container_broker_client.ContainerBrokerClient)
    [(container_id, container_type)] = PodBroker._spawned.items()
    assert container_type == "remote_agent" and broker.running == [container_id]
    processes = [c.process for c in broker._containers.values()]
    try:
        sensors = await client.transform_sensors({"position": [0.0, 0.0], "target": [0.3, 0.4]}, 0)
        assert await client.compute_reward(sensors, 1, 1.0) == pytest.approx(0.5)
        assert await client.filtered_sensor_space() == ["position", "target"]
    finally:
        await client.aclose()
        await PodBroker.release_all()
    assert PodBroker._spawned == {} and PodBroker._broker_client is None
    assert [p.returncode for p in processes] == [0]


async def test_a_spawned_server_allows_the_callers_plugin_folders_not_its_directory(tmp_path, monkeypatch):
    from korva_core.networking.remote_agent import client as remote_client
    from korva_core.networking.remote_agent.client import RemoteTeacherError
    from korva_core.settings import settings

    marker = tmp_path / "ran"
    (tmp_path / "evil.py").write_text(f"import pathlib\npathlib.Path({str(marker)!r}).write_text('ran')\n")
    monkeypatch.delenv("KORVA_PLUGIN_DIRS", raising=False)
    monkeypatch.setattr(settings, "KORVA_PLUGIN_DIRS", (PLUGINS,))  # what this process allows
    monkeypatch.chdir(tmp_path)
    client = await PodBroker.agent(TEACHER_URL, connect_timeout=30)
    try:
        assert await client.filtered_sensor_space() == ["position", "target"]
        evil = remote_client.make(run_id="r", sim_id="s", env_id="e", address=client.address,
                                  remote_url=f"file://{tmp_path / 'evil.py'}")
        with pytest.raises(RemoteTeacherError, match="outside the allowed plug-in folders"):
            await evil.init()
        assert not marker.exists()
    finally:
        await client.aclose()
        await PodBroker.release_all()


async def test_the_local_broker_runs_only_images_it_knows():
    broker = container_broker_client.ContainerBrokerClient(job_id="job-1")
    with pytest.raises(ValueError, match="has no local server"):
        await broker.spawn(container_type="remote_agent", image="evil/image:latest", internal_port=1337,
                           container_id=None, env={})
    await broker.release("never-started")
    await broker.close()
    with pytest.raises(RuntimeError, match="closed"):
        await broker.spawn(container_type="remote_agent", image="korvainc/remote-agent:latest", internal_port=1337)


def _gone(pid):
    """Whether a process has ended (a zombie that nobody reaped yet counts as ended)."""
    try:
        with open(f"/proc/{pid}/status") as status:
            return any(line.startswith("State:") and "Z" in line.split()[1] for line in status)
    except FileNotFoundError:
        return True


@pytest.mark.parametrize("ending", ["returns", "SIGKILL"])
def test_a_server_ends_with_the_process_that_started_it_without_a_release(ending):
    import signal
    import subprocess
    import sys
    import time

    script = (
        "import asyncio, os, signal, sys\n"
        "from korva_core.networking.container_broker_client import ContainerBrokerClient\n"
        "async def main():\n"
        "    broker = ContainerBrokerClient(job_id='job-1')\n"
        "    await broker.spawn(container_type='remote_agent', image='korvainc/remote-agent:latest',\n"
        "                       internal_port=1337, container_id=None, env={})\n"
        "    [container] = broker._containers.values()\n"
        "    print(container.process.pid, flush=True)\n"
        "    if sys.argv[1] == 'SIGKILL':\n"
        "        sys.stdin.readline()\n"
        "asyncio.run(main())\n")
    parent = subprocess.Popen([sys.executable, "-c", script, ending], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True)
    server = int(parent.stdout.readline())
    try:
        if ending == "SIGKILL":
            parent.send_signal(signal.SIGKILL)
        parent.wait(30)
        deadline = time.monotonic() + 30
        while not _gone(server) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert _gone(server)
    finally:
        if not _gone(server):
            os.kill(server, signal.SIGKILL)
        parent.kill()
        parent.wait()
        parent.stdin.close()
        parent.stdout.close()
