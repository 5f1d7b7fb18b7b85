"""End to end: PodBroker starts a real teacher server process through the local process broker, connects over
gRPC with retries, and releases it again."""

import os

import pytest

from korva_core.networking import container_broker_client
from korva_core.networking.podbroker import PodBroker

PLUGINS = os.path.join(os.path.dirname(os.path.dirname(__file__)), "teacher", "plugins")
TEACHER_URL = "file://" + os.path.join(PLUGINS, "pilot_teacher.py")


async def test_a_spawned_teacher_server_answers_and_leaves_no_process(monkeypatch):
    monkeypatch.setenv("KORVA_PLUGIN_DIRS", PLUGINS)  # the spawned server's allowed plug-in folder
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


async def test_the_local_broker_runs_only_images_it_knows():
    broker = container_broker_client.ContainerBrokerClient(job_id="job-1")
    with pytest.raises(ValueError, match="has no local server"):
        await broker.spawn(container_type="remote_agent", image="evil/image:latest", internal_port=1337,
                           container_id=None, env={})
    await broker.release("never-started")
    await broker.close()
    with pytest.raises(RuntimeError, match="closed"):
        await broker.spawn(container_type="remote_agent", image="korvainc/remote-agent:latest", internal_port=1337)
