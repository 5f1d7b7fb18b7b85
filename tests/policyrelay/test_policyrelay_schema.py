"""The training observation schema: completeness, the bundle and its lock, filter keys, pushes and replies."""

import asyncio
from types import SimpleNamespace

import pytest

from korva_core import spaces as ks
from korva_core.networking.remote_agent.v2 import policyrelay
from korva_core.orchestration.sensors.sensor import SensorSchema
from korva_core.utils import space_utils

from policyrelay_support import CARTPOLE_KEYS, cart_context, cartpole_space, msg
from shared_support import wait_until

SENSORS = [SensorSchema(name=key) for key in CARTPOLE_KEYS]
BUNDLE_KEYS = ["sim_sensor_space", "action_space", "filter_keys", "vantorium_sensor_space",
               "filtered_vantorium_sensor_space", "action_mask_space", "no_action_mask", "observation_space"]


def space(*keys, width=1):
    return ks.Dict([(key, ks.Box(-1.0, 1.0, (width,))) for key in keys])


def pushed_context(**kwargs):
    kwargs.setdefault("sensors", SENSORS)
    return cart_context(**kwargs)


def perceptor_names(*names):
    return [SimpleNamespace(name=n) for n in names]


# ------------------------------------------------------------------------------------ completeness --


def context_with(external, perceptors=None, orchestration=True):
    context = SimpleNamespace()
    if external is not None:
        context.perceptors_handled_externally = external
    if orchestration:
        context.orchestration = SimpleNamespace() if perceptors is None else SimpleNamespace(perceptors=perceptors)
    return context


@pytest.mark.parametrize("context, discovered, final, received, complete", [
    (context_with(None), None, False, [], True),
    (context_with(False), None, False, [], True),
    (context_with(True, perceptor_names()), None, False, [], False),
    (context_with(True, None), space("a"), False, [], True),
    (context_with(True, []), space("a"), False, [], True),
    (context_with(True, perceptor_names("alpha", "beta")), space("a"), False, ["alpha"], False),
    (context_with(True, perceptor_names("alpha", "beta")), space("a"), False, ["alpha", "beta", "gamma"], True),
    (context_with(True, [*perceptor_names("alpha"), SimpleNamespace(), SimpleNamespace(name=None)]), space("a"),
     False, ["alpha"], True),
    (context_with(True, perceptor_names("alpha")), None, True, [], True),
    (context_with(True, perceptor_names("")), space("a"), False, [], False),
])
async def test_schema_completeness(make_relay, context, discovered, final, received, complete):
    relay = await make_relay(context=context, initialized=False)
    relay._discovered_vantorium_sensor_space = discovered
    relay._discovered_space_is_final = final
    relay._received_perceptor_names = set(received)
    assert relay._schema_is_complete() is complete


async def test_completeness_reads_the_orchestration_when_it_must(make_relay):
    relay = await make_relay(context=context_with(True, orchestration=False), initialized=False)
    relay._discovered_vantorium_sensor_space = space("a")
    with pytest.raises(AttributeError):
        relay._schema_is_complete()


class Flattens:
    def __init__(self, shape=None, error=None):
        self.shape_, self.error = shape, error

    def flatten(self):
        if self.error:
            raise self.error
        return SimpleNamespace(shape=self.shape_)


@pytest.mark.parametrize("value, shape", [
    (Flattens([7]), (7,)),
    (SimpleNamespace(shape=[2, 3]), (2, 3)),
    (None, None),
    (Flattens(error=RuntimeError("no")), None),
    (SimpleNamespace(flatten="not callable", shape=(5,)), (5,)),
    (SimpleNamespace(shape=None), None),
    (SimpleNamespace(shape=5), None),
    (space("a", "b", width=3), (6,)),
])
async def test_flat_shape_never_fails(make_relay, value, shape):
    relay = await make_relay()
    assert relay._flat_shape(value) == shape


# ----------------------------------------------------------------------------------- bundle and lock --


@pytest.mark.parametrize("action_space, mask, parts, locks", [
    (ks.Discrete(3), ks.MultiBinary(3), ["observation", "action_mask"], True),
    (ks.Box(-1.0, 1.0, (2,)), None, ["observation"], True),
    (None, None, ["observation"], False),
])
async def test_the_bundle_holds_eight_entries_and_locks_with_an_action_space(make_relay, action_space, mask, parts,
                                                                           locks):
    relay = await make_relay(context=pushed_context(action_space=action_space))
    await relay._sync_shared_observation_schema_bundle()
    bundle = relay._shared_observation_schema_bundle
    assert list(bundle) == BUNDLE_KEYS
    assert bundle["filter_keys"] == CARTPOLE_KEYS and bundle["vantorium_sensor_space"] == cartpole_space()
    assert bundle["action_space"] is action_space and bundle["action_mask_space"] == mask
    assert bundle["no_action_mask"] == (None if mask is None else [1, 1, 1])
    assert list(bundle["observation_space"].spaces) == parts
    assert bundle["observation_space"].spaces["observation"] == cartpole_space().flatten()
    assert relay._schema_ready.is_set() is locks
    assert relay._locked_observation_flat_shape == ((4,) if locks else None)


@pytest.mark.parametrize("context_kwargs", [{"sensors": []}, {"sim_sensor_space": None}])
async def test_without_sensors_or_sensor_space_nothing_is_built(make_relay, relay_logs, context_kwargs):
    relay = await make_relay(context=pushed_context(**context_kwargs))
    relay._shared_observation_schema_bundle = {"stale": True}
    await relay._sync_shared_observation_schema_bundle()
    assert relay._shared_observation_schema_bundle is None and not relay._schema_ready.is_set()
    present, count = (False, 4) if "sim_sensor_space" in context_kwargs else (True, 0)
    assert ("INFO", f"[PolicyRelay] Shared schema bundle unavailable: sim_sensor_space_present={present} "
                    f"sensor_count={count}") in relay_logs()
    assert ("INFO", "[PolicyRelay] Schema sync #1 skipped because bundle is unavailable.") in relay_logs()


async def test_a_rebuild_of_another_shape_after_the_lock_is_refused(make_relay, script, relay_logs):
    relay = await make_relay(context=pushed_context(perceptors_handled_externally=True,
                                                    perceptors=perceptor_names("alpha")))
    await relay.get_or_create_agent_processor("a")
    await relay._handle_sensor_space_info_response(
        {"result": space(*CARTPOLE_KEYS, "p1").to_json(), "perceptor_names": ["alpha"]}, msg({}))
    locked = relay._shared_observation_schema_bundle
    assert relay._locked_observation_flat_shape == (5,)
    wider = space(*CARTPOLE_KEYS, "p1", "p2")
    await relay._handle_sensor_space_info_response({"result": wider.to_json(), "perceptor_names": ["beta"]}, msg({}))
    assert ("ERROR", "[PolicyRelay] Rebuilt training observation shape (6,) does not match the locked shape (5,) — "
            "rejecting this schema rebuild; the run continues on the locked space. If the rebuild is LARGER, the "
            "schema most likely locked before a perceptor's augmented sensor_space_info_response landed (see "
            "_schema_is_complete) and every perceptor output is being dropped from the policy observation for the "
            "rest of the run — that is a bug, not a reconnect. received_perceptors=['alpha', 'beta'] "
            f"filter_keys={[*CARTPOLE_KEYS, 'p1', 'p2']}") in relay_logs()
    assert relay._shared_observation_schema_bundle is locked and relay._locked_observation_flat_shape == (5,)
    assert relay._locked_training_observation_space == locked["filtered_vantorium_sensor_space"]
    component = relay.agent_processors["a"]
    assert component.bundles[-1] is locked and len(component.bundles) == 2  # the locked bundle is pushed again
    # a resolved space handed over directly is refused the same way, but stays stored and final
    await relay.set_discovered_vantorium_sensor_space(wider)
    assert relay._discovered_vantorium_sensor_space is wider and relay._discovered_space_is_final is True
    assert relay._shared_observation_schema_bundle is locked


async def test_a_lock_without_a_shape_never_refuses_a_rebuild(make_relay):
    relay = await make_relay(context=pushed_context())
    relay._lock_schema({"action_space": ks.Discrete(2)})
    assert relay._schema_ready.is_set() and relay._locked_training_observation_space is None
    assert relay._locked_observation_flat_shape is None
    await relay._sync_shared_observation_schema_bundle()
    assert relay._shared_observation_schema_bundle["filter_keys"] == CARTPOLE_KEYS
    assert relay._locked_action_space == ks.Discrete(2)
    with pytest.raises(TypeError):
        relay._lock_schema(None)


async def test_a_held_discovered_space_is_used_as_it_is(make_relay, monkeypatch):
    async def must_not_run(*args):
        raise AssertionError("get_korva_space_info was called")

    monkeypatch.setattr(space_utils, "get_korva_space_info", must_not_run)
    relay = await make_relay(context=pushed_context())
    discovered = space(*CARTPOLE_KEYS, "extra")
    await relay.set_discovered_vantorium_sensor_space(discovered)
    assert relay._shared_observation_schema_bundle["vantorium_sensor_space"] is discovered
    assert relay._locked_observation_flat_shape == (5,)


async def test_the_sync_pushes_to_components_that_take_a_bundle(make_relay, script, relay_logs):
    relay = await make_relay(context=pushed_context())
    await relay.get_or_create_agent_processor("a")
    relay.agent_processors["plain"] = object()
    await relay._sync_shared_observation_schema_bundle()
    await relay._sync_shared_observation_schema_bundle()
    assert relay.agent_processors["a"].bundles == [relay._shared_observation_schema_bundle] * 2
    assert ("INFO", "[PolicyRelay] Schema sync #2 applying bundle to 2 processor(s).") in relay_logs()


# ------------------------------------------------------------------------------------- filter keys --


class Teacher:
    def __init__(self, keys=None, error=None):
        self.keys, self.error = keys, error

    async def filtered_sensor_space(self):
        if self.error:
            raise self.error
        return self.keys


@pytest.mark.parametrize("teacher, keys", [
    (Teacher(["pole_angle", "cart_position"]), ["pole_angle", "cart_position"]),
    (Teacher(("pole_angle",)), ("pole_angle",)),
    (Teacher([]), CARTPOLE_KEYS),
    (Teacher(None), CARTPOLE_KEYS),
    (Teacher(error=NotImplementedError("`filtered_sensor_space` method is not implemented")), CARTPOLE_KEYS),
    (None, CARTPOLE_KEYS),
    (SimpleNamespace(), CARTPOLE_KEYS),
])
async def test_a_local_teacher_chooses_the_observation_keys(make_relay, relay_logs, teacher, keys):
    context = pushed_context()
    context.agent.teacher = teacher
    relay = await make_relay(context=context)
    await relay._sync_shared_observation_schema_bundle()
    bundle = relay._shared_observation_schema_bundle
    assert bundle["filter_keys"] == keys
    assert list(bundle["filtered_vantorium_sensor_space"].spaces) == list(keys)
    failed = [m for _, m in relay_logs("DEBUG") if "Failed to compute filtered_sensor_space" in m]
    assert failed == ([f"[PolicyRelay] Failed to compute filtered_sensor_space from local agent: {teacher.error}"]
                      if isinstance(teacher, Teacher) and teacher.error else [])


def remote_context():
    context = pushed_context(remote=True)
    assert context.agent.is_remote()
    return context


async def test_a_live_component_declares_the_remote_keys(make_relay, script, relay_logs):
    relay = await make_relay(context=remote_context())
    await relay.get_or_create_agent_processor("a")
    script.declared_keys = ["pole_angle", "cart_velocity"]
    await relay._sync_shared_observation_schema_bundle()
    await relay._sync_shared_observation_schema_bundle()
    assert relay._shared_observation_schema_bundle["filter_keys"] == ["pole_angle", "cart_velocity"]
    assert relay._remote_filter_keys_cache == ["pole_angle", "cart_velocity"]
    assert len(script.ops("declared_filter_keys")) == 1 and "__schema_probe__" not in relay.agent_processors
    assert not [m for _, m in relay_logs("INFO") if "Remote teacher declared" in m]


@pytest.mark.parametrize("declared, keys, cache", [
    (["x", "", 5, "y"], ["x", "y"], ["x", "y"]),
    ({"x"}, ["x"], ["x"]),
    ([], None, []),
    ("x", None, []),
    (None, None, []),
])
async def test_the_schema_probe_asks_the_remote_teacher_once(make_relay, script, relay_logs, declared, keys, cache):
    relay = await make_relay(context=remote_context())
    script.declared_keys = declared
    assert await relay._remote_filter_keys() == keys
    assert await relay._remote_filter_keys() == keys
    assert relay._remote_filter_keys_cache == cache
    assert list(relay.agent_processors) == ["__schema_probe__"] and len(script.ops("declared_filter_keys")) == 1
    info = [m for _, m in relay_logs("INFO") if "Remote teacher declared" in m]
    assert info == ([f"[PolicyRelay] Remote teacher declared {len(keys)} observation key(s); the policy will train "
                     "on those rather than every key of the enriched space."] if keys else [])


async def test_unreachable_remote_teachers_fall_back_to_every_key(make_relay, script, relay_logs):
    relay = await make_relay(context=remote_context())
    await relay.get_or_create_agent_processor("a")
    script.failures["declared_filter_keys"] = RuntimeError("unreachable")
    script.failures["init"] = RuntimeError("no container")
    await relay._sync_shared_observation_schema_bundle()
    assert relay._shared_observation_schema_bundle["filter_keys"] == CARTPOLE_KEYS
    assert relay._remote_filter_keys_cache == [] and list(relay.agent_processors) == ["a"]
    assert ("WARNING",
            "[PolicyRelay] Could not read declared filter keys from a component: unreachable") in relay_logs()
    assert ("WARNING", "[PolicyRelay] Could not reach the remote teacher to read its declared observation keys "
                       "(no container) — falling back to the full enriched space.") in relay_logs()


# ------------------------------------------------------------------------------- pushes and replies --


@pytest.mark.parametrize("data, text", [
    ({"type": "set_action_space"}, "action_space is required for set_action_space request"),
    ({"type": "set_action_space", "action_space": None}, "action_space is required for set_action_space request"),
    ({"type": "set_sensor_space"}, "sensor_space is required for set_sensor_space request"),
    ({"type": "set_sensors", "sensors": None}, "sensors is required for set_sensors request"),
    ({"type": "set_action_space", "action_space": "Discrete(2)"}, "space JSON must be an object, got str"),
    ({"type": "set_sensor_space", "sensor_space": [1, 2]}, "space JSON must be an object, got list"),
    ({"type": "set_action_space", "action_space": {"type": "Teleporter"}}, "unknown space type 'Teleporter'"),
    ({"type": "set_sensors", "sensors": "abc"},
     "sensors must be a list of sensor definitions for set_sensors request, not str"),
    ({"type": "set_sensors", "sensors": [{"name": "ok"}, {"type": "camera"}]}, "validation error"),
])
async def test_a_bad_push_gets_an_error_reply_and_changes_nothing(make_relay, data, text):
    context = pushed_context()
    relay = await make_relay(context=context)
    before = (context.agent.action_space, context.agent.sim_sensor_space, context.orchestration.sensors)
    message = msg(data)
    reply = await relay.process_message(message)
    assert reply["type"] == "error" and reply["message_id"] == message.message_id and text in reply["error"]
    assert (context.agent.action_space, context.agent.sim_sensor_space, context.orchestration.sensors) == before
    assert relay._schema_sync_attempts == 0


async def test_pushes_take_space_objects_as_they_are(make_relay):
    context = pushed_context(action_space=None, sim_sensor_space=None, sensors=[])
    relay = await make_relay(context=context)
    action_space = ks.Discrete(3)
    await relay.process_message(msg({"type": "set_action_space", "action_space": action_space}))
    await relay.process_message(msg({"type": "set_sensors", "sensors": [{"name": "a"}, "prebuilt"]}))
    assert context.agent.action_space is action_space
    assert context.orchestration.sensors == [SensorSchema(name="a"), "prebuilt"]


@pytest.mark.parametrize("reply", [
    {"result": {"type": "Teleporter"}, "perceptor_names": ["alpha"]},
    {"result": "not a space", "perceptor_names": ["alpha"]},
    {"result": space("p1").to_json(), "perceptor_names": 5},
    {"result": space("p1").to_json(), "perceptor_names": [["unhashable"]]},
    {"result": space("p1").to_json(), "perceptor_names": "alpha"},
    {"result": space("p1").to_json(), "perceptor_names": {"alpha": True}},
])
async def test_an_unreadable_sensor_space_reply_changes_nothing(make_relay, relay_logs, reply):
    relay = await make_relay(context=pushed_context(perceptors_handled_externally=True))
    held = space("a")
    relay._discovered_vantorium_sensor_space = held
    assert await relay.process_message(msg({"type": "sensor_space_info_response", **reply})) is None
    assert relay._discovered_vantorium_sensor_space is held and relay._received_perceptor_names == set()
    assert relay._schema_sync_attempts == 0
    assert [level for level, m in relay_logs() if "Failed to parse discovered sensor space" in m] == ["WARNING"]


async def test_a_text_of_perceptor_names_is_refused_not_spelled_out(make_relay, relay_logs):
    relay = await make_relay(context=pushed_context(perceptors_handled_externally=True,
                                                    perceptors=perceptor_names("a", "b")))
    await relay._handle_sensor_space_info_response({"result": space("a").to_json(), "perceptor_names": "ab"},
                                                   msg({}))
    assert relay._received_perceptor_names == set() and relay._schema_is_complete() is False
    assert relay._discovered_vantorium_sensor_space is None and relay._schema_sync_attempts == 0
    assert ("WARNING", "[PolicyRelay] Failed to parse discovered sensor space: "
                       "perceptor_names must be a list of perceptor names, not str") in relay_logs()


async def test_sensor_space_replies_merge_by_key_and_collect_names(make_relay, relay_logs):
    relay = await make_relay(context=pushed_context(perceptors_handled_externally=True,
                                                    perceptors=perceptor_names("alpha", "beta", "gamma")))
    assert await relay._handle_sensor_space_info_response({"perceptor_names": ["alpha"]}, msg({})) is None
    assert relay._schema_sync_attempts == 0  # without a result nothing happens
    first = {"result": space("a", "p1").to_json(), "perceptor_names": ["alpha", "", None, "beta"]}
    await relay._handle_sensor_space_info_response(first, msg({}))
    await relay._handle_sensor_space_info_response({"result": space("a", "p2", width=2).to_json()}, msg({}))
    await relay._handle_sensor_space_info_response({"result": space("p1", width=3).to_json()}, msg({}))
    merged = relay._discovered_vantorium_sensor_space
    assert list(merged.spaces) == ["a", "p1", "p2"] and merged.spaces["p1"].shape == (3,)
    assert relay._received_perceptor_names == {"alpha", "beta"} and relay._schema_sync_attempts == 3
    assert ("INFO", "[PolicyRelay] Received discovered vantorium sensor space.") in relay_logs()


# -------------------------------------------------------------------------- information and broadcast --


class WaitForSpy:
    """Stands in for the module's asyncio: records wait_for time-outs and times out at once."""

    def __init__(self):
        self.timeouts = []

    def __getattr__(self, name):
        return getattr(asyncio, name)

    async def wait_for(self, awaitable, timeout):
        self.timeouts.append(timeout)
        awaitable.close()
        raise asyncio.TimeoutError


@pytest.fixture
def respond(make_relay, monkeypatch):
    """respond(data, **ids) -> (message, what the responder published as (payload, correlation_id, unique_id), the
    time-outs it waited with): the responder of one information request, its waits timing out at once."""

    async def run(data, **ids):
        relay = await make_relay()
        published = []

        async def publish(payload, correlation_id=None, unique_id=None):
            published.append((payload, correlation_id, unique_id))

        relay.publish_message = publish
        spy = WaitForSpy()
        monkeypatch.setattr(policyrelay, "asyncio", spy)
        message = msg({"type": "training_observation_space_info", **data}, **ids)
        await relay._respond_training_observation_space_info(message.data, message)
        return message, published, spy.timeouts

    return run


@pytest.mark.parametrize("given, waited, shown", [
    ({}, 60.0, "60.0"), ({"timeout_s": None}, 60.0, "60.0"), ({"timeout_s": 0}, 60.0, "60.0"),
    ({"timeout_s": ""}, 60.0, "60.0"), ({"timeout_s": "5"}, 5.0, "5.0"), ({"timeout_s": 2.5}, 2.5, "2.5"),
    ({"timeout_s": 1e-05}, 1e-05, "1e-05"), ({"timeout_s": 1e16}, 1e16, "1e+16"),
    ({"timeout_s": 100000}, 1e5, "100000.0"),
])
async def test_the_time_out_of_an_information_request(respond, given, waited, shown):
    message, published, timeouts = await respond(given, unique_id="sim-3")
    assert timeouts == [waited]
    assert published == [({"type": "training_observation_space_info_response", "request_id": None,
                           "message_id": message.message_id, "correlation_id": None, "result": None,
                           "error": f"Training observation schema did not settle within {shown}s"}, None, "sim-3")]


async def test_information_requests_are_answered_by_detached_tasks(make_relay):
    relay = await make_relay(context=pushed_context(action_space=None))
    published = []

    async def publish(data, correlation_id=None, unique_id=None):
        published.append(data)

    relay.publish_message = publish
    for request_id in ("q1", "q2"):
        message = msg({"type": "training_observation_space_info", "request_id": request_id})
        assert await relay.process_message(message) is None
    assert len(relay._background_tasks) == 2 and published == []
    await relay.process_message(msg({"type": "set_action_space", "action_space": {"type": "Discrete", "n": 2}}))
    await wait_until(lambda: not relay._background_tasks, "both responders done")
    assert [p["request_id"] for p in published] == ["q1", "q2"]
    assert all(p["result"]["action_space"] == {"type": "Discrete", "n": 2, "start": 0} for p in published)
    await relay._respond_training_observation_space_info({"request_id": "late"}, msg({}))  # locked: no wait
    assert published[-1]["result"]["observation_space"] == relay._locked_training_observation_space.to_json()


@pytest.mark.parametrize("given, shown", [
    (float("nan"), "nan"), ("nan", "nan"), (float("inf"), "inf"), ("-inf", "-inf"), (-1, "-1.0"), (-1e-300, "-1e-300"),
    (1e300, "1e+300"), (1.0000001e16, "1.0000001e+16"), ("soon", "'soon'"), ([5], "[5]"), ({"s": 5}, "{'s': 5}"),
])
async def test_a_time_out_that_is_no_number_of_seconds_in_range_gets_an_error_reply(
        respond, relay_logs, given, shown):
    # From above 0 (0 and no value mean 60 s) to 1e16 s: a longer wait, an infinite one or none that a deadline can
    # be made of would leave the requester waiting for ever.
    message, published, timeouts = await respond({"request_id": "q-7", "timeout_s": given}, unique_id="sim-3",
                                                 correlation_id="c-7")
    text = f"timeout_s must be a number of seconds above 0 and at most 1e+16, not {shown}"
    assert timeouts == []
    assert published == [({"type": "error", "error": text, "message_id": message.message_id}, "c-7", "sim-3")]
    assert relay_logs("WARNING") == [
        ("WARNING", f"[PolicyRelay] Refusing training_observation_space_info request_id=q-7 "
                    f"(message id={message.message_id}): {text}")]


@pytest.mark.parametrize("case, error", [
    ("to_json", "cannot write"),
    ("publish", "Not connected to Redis"),
    ("refused", "Not connected to Redis"),  # the error reply of a refused time-out cannot go out either
])
async def test_a_failing_responder_is_logged_with_its_request(make_relay, relay_logs, case, error):
    relay = await make_relay()
    data = {"request_id": "q-7", "timeout_s": -1 if case == "refused" else 1}
    if case in ("to_json", "publish"):
        relay._schema_ready.set()
    if case == "to_json":
        relay._locked_training_observation_space = SimpleNamespace(to_json=lambda: (_ for _ in ()).throw(
            ValueError("cannot write")))
    message = msg(data)
    assert await relay._respond_training_observation_space_info(data, message) is None
    assert ("ERROR", f"[PolicyRelay] Could not answer training_observation_space_info request_id=q-7 "
                     f"(message id={message.message_id}): {error}") in relay_logs()


async def test_the_broadcast(make_relay, script, relay_logs):
    relay = await make_relay(context=pushed_context(perceptors_handled_externally=True,
                                                    perceptors=perceptor_names("alpha")))
    await relay.get_or_create_agent_processor("a")
    for ignored in ({}, {"observation_space": None}):
        assert await relay._handle_training_observation_space_broadcast(ignored, msg({})) is None
    for unreadable in ({"type": "Teleporter"}, "x"):
        await relay._handle_training_observation_space_broadcast({"observation_space": unreadable}, msg({}))
    assert len([m for _, m in relay_logs("WARNING") if "Failed to parse broadcast training schema" in m]) == 2
    assert relay._discovered_vantorium_sensor_space is None and not relay._schema_ready.is_set()
    resolved = space(*CARTPOLE_KEYS, "p1")
    await relay._handle_training_observation_space_broadcast({"observation_space": resolved.to_json()}, msg({}))
    assert relay._schema_ready.is_set() and relay._locked_training_observation_space == resolved
    assert relay.agent_processors["a"].bundle is relay._shared_observation_schema_bundle  # pushed in the same call
    attempts = relay._schema_sync_attempts
    await relay._handle_training_observation_space_broadcast({"observation_space": space("other").to_json()},
                                                             msg({}))
    assert relay._discovered_vantorium_sensor_space == resolved and relay._schema_sync_attempts == attempts

