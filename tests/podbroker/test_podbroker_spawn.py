"""Spawning, connecting with retries on the loop's clock, and releasing, against a recording broker."""

import asyncio
import inspect
import logging

import pytest

from korva_core.networking import podbroker
from korva_core.networking.podbroker import PodBroker
from korva_core.settings import settings

LOGGER = "korva_core.networking.podbroker"


def test_class_shape():
    names = ["_get_broker", "_spawn_and_connect", "_connect_with_retry", "agent", "perceptor", "controller",
             "release", "release_all"]
    assert [n for n in vars(PodBroker) if n in names] == names
    for name in names:
        assert isinstance(vars(PodBroker)[name], classmethod), name
        assert inspect.iscoroutinefunction(getattr(PodBroker, name)) is (name != "_get_broker"), name
    assert str(inspect.signature(PodBroker.agent)) == (
        "(plugin_url, container_id=None, image=None, connect_timeout=30.0)")
    assert inspect.signature(PodBroker._spawn_and_connect).parameters["connect_timeout"].default == 180.0
    assert vars(PodBroker)["_spawned"] == {} and vars(PodBroker)["_broker_client"] is None


async def test_spawn_connect_on_the_third_attempt_and_release(broker, clients, clock, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    clients.accept_on = 3
    client = await PodBroker.agent("file:///plugins/teacher.py")
    [made] = broker.made
    assert made.job_id == "job-1" and PodBroker._broker_client is made
    [spawn] = [call for call in made.calls if call[0] == "spawn"]
    assert spawn[1] == {"container_type": "remote_agent", "image": "korvainc/remote-agent:latest",
                        "internal_port": 1337, "container_id": None,
                        "env": {"HOST": "0.0.0.0", "PORT": "1337", "KORVA_ENV": str(settings.KORVA_ENV)}}
    assert list(spawn[1]["env"]) == ["HOST", "PORT", "KORVA_ENV"]
    assert PodBroker._spawned == {"c-1": "remote_agent"}
    assert client is clients.made[2] and len(clients.made) == 3
    assert client.kwargs == {"run_id": "v2-broker", "sim_id": "remote_agent", "env_id": "v2-remote_agent",
                             "address": "10.0.0.1:1337", "remote_url": "file:///plugins/teacher.py",
                             "protocol": "grpc"}
    assert clock.sleeps == [1.0, 1.0]
    # Clients that did not connect let go of their connection; the connected one is handed over open.
    assert [c.closed for c in clients.made] == [1, 1, 0]
    lines = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert lines == ["Spawned remote_agent container: id=c-1 address=10.0.0.1:1337",
                     "Connected to remote_agent at 10.0.0.1:1337 (attempt 3)"]

    await PodBroker.release("c-1")
    assert made.calls[-1] == ("release", "c-1") and PodBroker._spawned == {}


@pytest.mark.parametrize("helper, container_type, port", [
    ("agent", "remote_agent", 1337), ("perceptor", "remote_perceptor", 1337),
    ("controller", "remote_controller", 1440),
])
async def test_the_three_helpers(broker, clients, clock, helper, container_type, port):
    client = await getattr(PodBroker, helper)("u", container_id="named-1", image="mine:2", connect_timeout=5)
    spawn = broker.made[0].calls[0][1]
    assert (spawn["container_type"], spawn["image"], spawn["internal_port"], spawn["container_id"]) == \
        (container_type, "mine:2", port, "named-1")
    assert spawn["env"]["PORT"] == str(port) and client.kwargs["sim_id"] == container_type
    assert PodBroker._spawned == {"named-1": container_type}


async def test_a_time_out_names_type_address_time_attempts_and_the_last_error(broker, clients, clock):
    clients.accept_on = 10**9
    clients.init_takes = 0.25
    with pytest.raises(RuntimeError) as info:
        await PodBroker._spawn_and_connect("remote_agent", "u", connect_timeout=3)
    attempts = len(clients.made)
    assert str(info.value) == (f"Timed out connecting to remote_agent at 10.0.0.1:1337 after 3.0s "
                               f"({attempts} attempts): connection refused")
    # Each attempt has the time left, and the last pause ends at the deadline, not past it.
    assert attempts == 3 and clock.sleeps == [1.0, 1.0, 0.25] and clock.now == 1003.0
    assert clock.bounds == [podbroker.SPAWN_TIMEOUT_S, 3.0, 1.75, 0.5]
    assert all(c.closed == 1 for c in clients.made)
    assert PodBroker._spawned == {"c-1": "remote_agent"}  # still registered, so release_all reaches it


@pytest.mark.parametrize("timeout", [0, -1.5])
async def test_no_attempt_without_time(broker, clients, clock, timeout):
    with pytest.raises(RuntimeError) as info:
        await PodBroker.agent("u", connect_timeout=timeout)
    assert str(info.value) == f"Timed out connecting to remote_agent at 10.0.0.1:1337 after {float(timeout)}s " \
                              f"(0 attempts): None"
    assert clients.made == [] and PodBroker._spawned == {"c-1": "remote_agent"}


async def test_environment_of_the_container(broker, clients, clock, monkeypatch):
    monkeypatch.setenv("KORVA_PLATFORM_URL", "https://platform")
    monkeypatch.setenv("KORVA_ENV", "")
    monkeypatch.setattr(settings, "KORVA_ENV", type("Env", (), {"value": "staging"})())
    await PodBroker._spawn_and_connect("remote_agent", "u", image="", extra_env={"PORT": "9", "EXTRA": "1"})
    spawn = broker.made[0].calls[0][1]
    assert list(spawn["env"].items()) == [("HOST", "0.0.0.0"), ("PORT", "9"),
                                          ("KORVA_PLATFORM_URL", "https://platform"), ("KORVA_ENV", "staging"),
                                          ("EXTRA", "1")]
    assert spawn["image"] == "korvainc/remote-agent:latest"
    monkeypatch.setenv("KORVA_ENV", "prod")
    await PodBroker.perceptor("u")
    assert broker.made[0].calls[-1][1]["env"]["KORVA_ENV"] == "prod"


async def test_refusals_before_anything_is_spawned(broker, clients, clock, monkeypatch):
    with pytest.raises(ValueError, match="not a valid DNS label"):
        await PodBroker.agent("u", container_id="Bad_Name")
    assert broker.made == []  # refused before the broker client exists
    with pytest.raises(KeyError):
        await PodBroker._spawn_and_connect("remote_planner", "u")
    assert broker.made[0].calls == []  # the broker client exists, nothing was spawned
    monkeypatch.setattr(PodBroker, "_broker_client", None)
    monkeypatch.delenv("KORVA_JOB_ID")
    with pytest.raises(RuntimeError, match="KORVA_JOB_ID must be set"):
        await PodBroker.agent("u")
    assert PodBroker._broker_client is None and PodBroker._spawned == {}
    with pytest.raises(ValueError, match="^Unknown container_type: remote_planner$"):
        await PodBroker._connect_with_retry("remote_planner", "a", "u", 1)


@pytest.mark.parametrize("call", [
    lambda: PodBroker.agent(None),
    lambda: PodBroker.agent("u", container_id=3),
    lambda: PodBroker.agent("u", connect_timeout="30"),
    lambda: PodBroker._spawn_and_connect("remote_agent", "u", extra_env=[("A", "1")]),
    lambda: PodBroker._connect_with_retry("remote_agent", "a", "u"),
    lambda: PodBroker.release(7),
])
def test_argument_checks_at_the_call(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize("reply", [{"address": "a"}, {"container_id": "c"}])
async def test_a_reply_without_id_or_address_registers_nothing(broker, clients, clock, reply):
    PodBroker._get_broker().reply = reply
    with pytest.raises(KeyError):
        await PodBroker.agent("u")
    assert PodBroker._spawned == {}


async def test_a_failing_spawn_or_client_factory(broker, clients, clock, monkeypatch):
    PodBroker._get_broker().fail["spawn"] = OSError("no capacity")
    with pytest.raises(OSError, match="no capacity"):
        await PodBroker.agent("u")
    assert PodBroker._spawned == {}
    del PodBroker._broker_client.fail["spawn"]

    def broken(**kwargs):
        raise ValueError("bad address")

    from korva_core.networking.remote_agent import client as agent_client
    monkeypatch.setattr(agent_client, "make", broken)
    with pytest.raises(ValueError, match="bad address"):
        await PodBroker.agent("u")
    assert PodBroker._spawned == {"c-2": "remote_agent"} and clock.sleeps == []


async def test_a_cancelled_connection_closes_its_client(broker, clients, monkeypatch):
    hold = asyncio.Event()

    async def hanging_init(self):
        await hold.wait()

    make = clients.factory("agent")

    def hanging(**kwargs):
        client = make(**kwargs)
        client.init = hanging_init.__get__(client)
        return client

    from korva_core.networking.remote_agent import client as agent_client
    monkeypatch.setattr(agent_client, "make", hanging)
    task = asyncio.ensure_future(PodBroker.agent("u", connect_timeout=60))
    for _ in range(5):
        await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert [c.closed for c in clients.made] == [1]


async def test_release_of_an_unregistered_id_still_reaches_the_broker(broker):
    PodBroker._spawned["kept"] = "remote_agent"
    await PodBroker.release("other")
    assert PodBroker._broker_client.calls == [("release", "other")] and PodBroker._spawned == {"kept": "remote_agent"}
    PodBroker._broker_client.fail[("release", "kept")] = OSError("busy")
    with pytest.raises(OSError):
        await PodBroker.release("kept")
    assert PodBroker._spawned == {"kept": "remote_agent"}


async def test_release_all_without_containers_leaves_the_broker_client_alone(broker):
    existing = PodBroker._get_broker()
    await PodBroker.release_all()
    assert PodBroker._broker_client is existing and existing.calls == []
    PodBroker._broker_client = None
    await PodBroker.release_all()
    assert broker.made == [existing]


async def test_release_all_keeps_what_failed_and_closes_the_client(broker, caplog):
    caplog.set_level(logging.WARNING, LOGGER)
    PodBroker._spawned.update({"first": "remote_agent", "second": "remote_controller"})
    client = PodBroker._get_broker()
    client.fail[("release", "first")] = OSError("busy")
    await PodBroker.release_all()
    assert client.calls == [("release", "first"), ("release", "second"), ("close",)]
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == \
        ["Failed to release container first: busy"]
    assert PodBroker._spawned == {"first": "remote_agent"}  # left for a later release
    assert PodBroker._broker_client is None
    await PodBroker.release_all()  # a new client releases what is left
    assert broker.made[-1] is not client and broker.made[-1].calls == [("release", "first"), ("close",)]
    assert PodBroker._spawned == {}


async def test_a_failing_close_still_drops_the_client(broker):
    PodBroker._spawned["c"] = "remote_agent"
    PodBroker._get_broker().fail["close"] = OSError("close failed")
    with pytest.raises(OSError, match="close failed"):
        await PodBroker.release_all()
    assert PodBroker._broker_client is None and PodBroker._spawned == {}


async def test_the_registry_is_shared_by_the_process(broker, clients, clock):
    first, second = await asyncio.gather(PodBroker.agent("u", container_id="a-1"),
                                         PodBroker.controller("u", container_id="b-1"))
    assert PodBroker._spawned == {"a-1": "remote_agent", "b-1": "remote_controller"} and len(broker.made) == 1
    assert podbroker.PodBroker is PodBroker
