"""Construction, initialisation, the component registry, the relay-wide reset and the queries."""

import logging

import pytest

from korva_core.networking.sim.v2 import worldrelay
from korva_core.networking.sim.v2.worldrelay import WorldRelay
from korva_core.networking.streamhub import StreamHub

LOGGER = "korva_core.networking.sim.v2.worldrelay"


def test_module_binds_a_concrete_relay_class_on_the_stream_core():
    assert issubclass(WorldRelay, StreamHub) and not WorldRelay.__abstractmethods__
    assert worldrelay.StreamHub is StreamHub
    assert worldrelay.logger is logging.getLogger(LOGGER)
    members = [n for n, v in vars(WorldRelay).items() if callable(v) and not n.startswith("__")]
    assert members == [
        "init", "_get_or_create_sim_component", "process_message", "_handle_make_request", "_handle_reset_request",
        "_handle_step_request", "_handle_sensor_space_info_request", "_space_to_json",
        "_handle_action_space_info_request", "_handle_action_space_sample_request", "_handle_set_scenario_request",
        "_handle_get_scenario_request", "_handle_get_render_request", "_handle_close_request", "reset",
        "is_compute_done", "get_name", "get_sim_count", "get_sim_ids", "get_sim_component_for_sim_id",
        "get_all_sim_components", "is_initialized"]


def test_defaults_reach_the_base_and_the_state_starts_empty(monkeypatch):
    seen = {}
    base_init = StreamHub.__init__

    def recording_init(self, **kw):
        seen.update(kw)
        base_init(self, **kw)

    monkeypatch.setattr(StreamHub, "__init__", recording_init)
    relay = WorldRelay()
    assert seen == {"redis_url": "redis://localhost:6379", "input_topic": "korva.sim.input",
                    "output_topic": "korva.sim.output", "consumer_group": "korva-sim-consumer-group",
                    "consumer_name": None, "processor_idle_timeout": 300, "max_in_flight_messages": 256}
    assert relay.env_init == {} and relay.sim_components == {} and relay.sim_done_state == {}
    assert relay._episode_step == 0 and relay._current_episode_id is None
    assert relay.assigned_sim_id is None and relay.scale_via_cluster is False
    assert relay.is_initialized() is False and relay.get_name() == "WorldRelay"
    assert relay.consumer_name.startswith("consumer-") and relay.redis_client is None


@pytest.mark.parametrize("kwargs, group, idle", [
    ({"assigned_sim_id": "s1"}, "korva-sim-consumer-group-s1", 300),
    ({"assigned_sim_id": "", "consumer_group": "g"}, "g", 300),
    ({"consumer_group": "g", "assigned_sim_id": "s9", "processor_idle_timeout": 2.9}, "g-s9", 2),
])
def test_pairing_suffixes_the_group_and_numbers_are_truncated(kwargs, group, idle):
    relay = WorldRelay(**kwargs)
    assert relay.consumer_group == group and relay.processor_idle_timeout == idle
    assert relay.assigned_sim_id == kwargs["assigned_sim_id"]


def test_positional_order_and_env_init_identity():
    env = {"sim_address": "tcp://sim:5555"}
    relay = WorldRelay(env, "redis://h:1", "in", "out", "grp", "me", 7, "s1", 1, 9)
    assert relay.env_init is env
    assert (relay.redis_url, relay.input_topic, relay.output_topic, relay.consumer_group, relay.consumer_name,
            relay.processor_idle_timeout, relay.assigned_sim_id, relay.scale_via_cluster,
            relay.max_in_flight_messages) == ("redis://h:1", "in", "out", "grp-s1", "me", 7, "s1", True, 9)
    empty = {}
    assert WorldRelay(empty).env_init is not empty


@pytest.mark.parametrize("kwargs", [
    {"env_init": ["sim_image"]},
    {"input_topic": None},
    {"output_topic": 5},
    {"processor_idle_timeout": "300"},
    {"processor_idle_timeout": None},
    {"assigned_sim_id": 7},
    {"max_in_flight_messages": "many"},
    {"consumer_name": b"me"},
])
def test_rejected_arguments_raise_type_error(kwargs):
    with pytest.raises(TypeError):
        WorldRelay(**kwargs)


async def test_init_of_a_paired_relay_creates_its_component_once(sims, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    env = {"sim_image": "gymnasium:CartPole-v1"}
    relay = WorldRelay(env_init=env, assigned_sim_id="s1")
    await relay.init()
    [component] = sims.created
    assert (component.sim_id, component.env_init, component.calls) == ("s1", env, [("init",)])
    assert relay.get_sim_component_for_sim_id("s1") is component and relay.is_initialized() is True
    lines = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert lines == ["Created new sim component for sim_id: s1", "WorldRelay initialized"]

    caplog.clear()
    await relay.init()
    assert len(sims.created) == 1
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == ["WorldRelay initialized"]


@pytest.mark.parametrize("assigned", [None, ""])
async def test_init_of_an_unpaired_relay_creates_nothing(sims, assigned):
    relay = WorldRelay(assigned_sim_id=assigned)
    await relay.init()
    assert relay.is_initialized() is True and sims.created == [] and relay.get_sim_count() == 0


@pytest.mark.parametrize("failing", ["construct", "init"])
async def test_failed_component_creation_registers_nothing_and_is_retried(sims, caplog, failing):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    sims.fail[failing] = RuntimeError("simulator unreachable")
    relay = WorldRelay(assigned_sim_id="s1")
    with pytest.raises(RuntimeError, match="simulator unreachable"):
        await relay.init()
    assert relay.is_initialized() is True and relay.get_sim_count() == 0
    assert "WorldRelay initialized" not in caplog.text and "Created new sim component" not in caplog.text

    del sims.fail[failing]
    component = await relay._get_or_create_sim_component("s1")
    assert relay.get_all_sim_components() == {"s1": component}
    assert await relay._get_or_create_sim_component("s1") is component
    assert component.calls == [("init",)]


async def test_concurrent_requests_for_a_new_sim_share_one_component(sims):
    import asyncio

    relay = WorldRelay()
    first, second = await asyncio.gather(relay._get_or_create_sim_component("s1"),
                                         relay._get_or_create_sim_component("s1"))
    assert first is second and len(sims.created) == 1 and relay._sim_creation_locks == {}


async def test_failed_creations_leave_no_creation_lock_behind(sims):
    sims.fail["init"] = RuntimeError("simulator unreachable")
    relay = WorldRelay()
    for n in range(200):
        with pytest.raises(RuntimeError):
            await relay._get_or_create_sim_component(f"s{n}")
    assert relay._sim_creation_locks == {}
    assert relay._sim_creation_waiting == {}


@pytest.mark.parametrize("second", ["succeeds", "fails", "is-cancelled-while-waiting"])
async def test_a_failed_creation_leaves_its_lock_to_a_waiting_caller_then_drops_it(monkeypatch, second):
    import asyncio

    outcomes = ["fail", "fail" if second == "fails" else "ok"]
    creating = []
    overlaps = []

    class Sim:
        def __init__(self, sim_id=None, env_init=None):
            self.sim_id = sim_id

        def get_sim_id(self):
            return self.sim_id

        async def init(self):
            overlaps.append(len(creating))
            creating.append(self)
            await asyncio.sleep(0.01)
            creating.remove(self)
            if outcomes.pop(0) == "fail":
                raise RuntimeError("simulator unreachable")

    monkeypatch.setattr(worldrelay, "SimComponent", Sim)
    relay = WorldRelay()
    first = asyncio.ensure_future(relay._get_or_create_sim_component("s1"))
    await asyncio.sleep(0)
    waiter = asyncio.ensure_future(relay._get_or_create_sim_component("s1"))
    await asyncio.sleep(0)
    if second == "is-cancelled-while-waiting":
        waiter.cancel()
    results = await asyncio.gather(first, waiter, return_exceptions=True)
    assert isinstance(results[0], RuntimeError)
    if second == "succeeds":
        assert results[1] is relay.get_sim_component_for_sim_id("s1")
    elif second == "fails":
        assert isinstance(results[1], RuntimeError) and relay.get_sim_count() == 0
    else:
        assert isinstance(results[1], asyncio.CancelledError) and outcomes == ["ok"]
    assert set(overlaps) == {0}  # never two creations of one sim at once
    assert relay._sim_creation_locks == {}
    assert relay._sim_creation_waiting == {}


async def test_queries_see_the_registry(relay, sims):
    a = await relay._get_or_create_sim_component("a")
    sims.reported_ids.update({"b": None, "c": "", "d": "other"})
    for sim_id in "bcd":
        await relay._get_or_create_sim_component(sim_id)
    assert relay.get_sim_count() == 4
    assert relay.get_sim_ids() == ["a", "", "other"]
    snapshot = relay.get_all_sim_components()
    await relay._get_or_create_sim_component("e")
    snapshot.pop("a")
    assert list(snapshot) == ["b", "c", "d"] and relay.get_sim_component_for_sim_id("a") is a
    assert relay.get_sim_component_for_sim_id("zz") is None and relay.get_sim_count() == 5
    with pytest.raises(TypeError):
        relay.get_sim_component_for_sim_id(3)
    with pytest.raises(TypeError):
        await relay._get_or_create_sim_component(None)


async def test_reset_resets_each_component_in_order_and_zeroes_the_counter(relay, sims):
    for sim_id in ("a", "b", "c"):
        await relay._get_or_create_sim_component(sim_id)
    relay._episode_step = 5
    sims.log.clear()
    assert await relay.reset() is None
    assert [(sim, op) for sim, op, *_ in sims.log] == [("a", "reset"), ("b", "reset"), ("c", "reset")]
    assert relay._episode_step == 0

    relay._episode_step = 4
    sims.log.clear()
    sims.by_id("b")[0].fail["reset"] = ValueError("b broke")
    with pytest.raises(ValueError, match="b broke"):
        await relay.reset()
    assert [(sim, op) for sim, op, *_ in sims.log] == [("a", "reset"), ("b", "reset")]
    assert relay._episode_step == 4


async def test_reset_fails_when_a_component_is_registered_meanwhile(relay, sims):
    await relay._get_or_create_sim_component("a")
    component = relay.get_sim_component_for_sim_id("a")

    async def reset_and_register():
        relay.sim_components["late"] = object()
        return None

    component.reset = reset_and_register
    relay._episode_step = 3
    with pytest.raises(RuntimeError, match="changed size"):
        await relay.reset()
    assert relay._episode_step == 3


async def test_reset_keeps_the_done_lock_and_is_compute_done_stays_false(relay, message):
    await relay.process_message(message({"type": "step", "sim_id": "a", "action": 1, "done": True}))
    await relay.reset()
    assert relay.sim_done_state == {"a": True}
    assert await relay.is_compute_done() is False
