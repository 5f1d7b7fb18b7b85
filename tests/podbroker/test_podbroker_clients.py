"""The client factories of perceptor and controller containers: init() completes once a server accepts."""

import asyncio

import grpc
import pytest

from korva_core.networking import container_client
from korva_core.networking.remote_controller import client as controller_client
from korva_core.networking.remote_perceptor import client as perceptor_client


@pytest.mark.parametrize("factory", [perceptor_client.make, controller_client.make])
async def test_init_waits_for_a_server_and_fails_without_one(factory, monkeypatch):
    server = grpc.aio.server()
    port = server.add_insecure_port("127.0.0.1:0")
    await server.start()
    try:
        client = factory(run_id="r", sim_id="remote_perceptor", env_id="e", address=f"127.0.0.1:{port}",
                         remote_url="u", protocol="grpc")
        await client.init()
        await client.aclose()
    finally:
        await server.stop(None)
    monkeypatch.setattr(container_client, "READY_TIMEOUT_S", 0.2)
    client = factory(run_id="r", sim_id="s", env_id="e", address=f"127.0.0.1:{port}", remote_url="u")
    with pytest.raises(asyncio.TimeoutError):
        await client.init()
    assert client._channel is None
    with pytest.raises(ValueError, match="protocol"):
        factory(run_id="r", sim_id="s", env_id="e", address="a", remote_url="u", protocol="http")
