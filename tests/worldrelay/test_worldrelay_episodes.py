"""Reset and step requests: the done-lock, the duplicate guards, episode ids and the per-sim episode state."""

import asyncio
import logging

import pytest

LOGGER = "korva_core.networking.sim.v2.worldrelay"
ABSENT = object()


def step(number=ABSENT, episode="ep", done=ABSENT, action=1):
    payload = {"type": "step", "sim_id": "a", "action": action, "done": done, "step_number": number,
               "episode_id": episode}
    return {k: v for k, v in payload.items() if v is not ABSENT}


def reset(episode="ep"):
    return {"type": "reset", "sim_id": "a", "episode_id": episode}


def outcome(reply):
    """What a request came to: None (no reply), "error: <text>", or the reply's episode_step."""
    if reply is None:
        return None
    if reply["result"].get("type") == "error":
        return "error: " + reply["result"]["error"]
    return reply["episode_step"]


@pytest.mark.parametrize("requests, outcomes, locked", [
    pytest.param([reset(), step(0), step(1), step(2)], [0, 1, 2, 3], False, id="numbered-from-zero"),
    pytest.param([reset(), step(0), step(1), step(2), step(1)], [0, 1, 2, 3, None], False, id="repeat-ignored"),
    pytest.param([reset(), step(0), step(1), step(2), step(2.7)], [0, 1, 2, 3, None], False, id="real-truncated"),
    pytest.param([reset(), step(0), step(1), step(True)], [0, 1, 2, None], False, id="boolean-is-a-number"),
    pytest.param([reset(), step(0), step("0")], [0, 1, 2], False, id="text-number-not-guarded"),
    pytest.param([reset(), step(0), step(None)], [0, 1, 2], False, id="null-number-not-guarded"),
    pytest.param([reset(), step(0), step(0, episode="old")], [0, 1, 2], False, id="other-episode-executed"),
    pytest.param([reset(), step(0), step(5), step(3)], [0, 1, 2, 3], False, id="skipping-ahead-executed"),
    pytest.param([step(0, episode=ABSENT), step(0, episode=ABSENT)], [1, None], False,
                 id="absent-episode-equals-no-episode-yet"),
    pytest.param([reset(), step(0), step(float("inf"))], [0, 1, "error: cannot convert float infinity to integer"],
                 False, id="infinite-number-fails"),
    pytest.param([reset(), step(0, done=True), step(1), step(2)], [0, None, None, None], True, id="done-locks"),
    pytest.param([reset(), step(0, done="false")], [0, None], True, id="truthy-text-done-locks"),
    pytest.param([reset(), step(0, done=0), step(1, done=[])], [0, 1, 2], False, id="falsy-done-steps"),
    pytest.param([reset(), step(0, done=True, action=ABSENT)], [0, "error: action is required for step request"],
                 False, id="done-without-action-is-an-error-not-a-lock"),
    pytest.param([reset(), step(0, action=None), step(0, action=0)],
                 [0, "error: action is required for step request", 1], False, id="null-action-rejected-zero-kept"),
    pytest.param([reset(), step(0, done=True), reset("ep"), step(1)], [0, None, None, None], True,
                 id="duplicate-reset-keeps-the-lock"),
    pytest.param([reset(), step(0, done=True), reset("ep2"), step(0, episode="ep2")], [0, None, 0, 1], False,
                 id="new-reset-opens-the-lock"),
    # A lock holds the steps of the episode whose done step set it (a done step handled again after the next
    # episode's reset must not lock that episode); steps that name no episode stay held.
    pytest.param([reset(), step(0, done=True), step(0, episode="ep2"), step(1, episode="ep2"), step(1)],
                 [0, None, 1, 2, None], True, id="another-episodes-steps-pass-the-lock"),
    pytest.param([reset(), step(0, done=True), step(1, episode=ABSENT), step(1, episode=""), step(1, episode=None)],
                 [0, None, None, None, None], True, id="unnamed-steps-stay-locked"),
    pytest.param([reset(), step(0, done=True, episode=ABSENT), step(0, episode="ep2"), step(1)], [0, None, None, None],
                 True, id="an-unnamed-done-step-locks-every-episode"),
    pytest.param([reset(), step(0, done=True), step(0, episode="ep2", done=True), step(1, episode="ep2")],
                 [0, None, None, None], True, id="another-episodes-done-step-locks-its-own"),
])
async def test_duplicate_step_and_done_lock_rules(relay, sims, message, requests, outcomes, locked):
    got = [outcome(await relay.process_message(message(payload))) for payload in requests]
    assert got == outcomes
    [component] = sims.created
    executed = [o for p, o in zip(requests, outcomes) if p["type"] == "step" and isinstance(o, int)]
    assert len([c for c in component.calls if c[0] == "step"]) == len(executed)
    assert relay.sim_done_state == ({"a": True} if locked else {})


async def test_a_lock_that_host_code_wrote_holds_every_episode(relay, sims, message):
    relay.sim_done_state["a"] = True
    assert await relay.process_message(message(step(0, episode="ep2"))) is None
    # A lock's episode goes when the lock does, by a reset or by host code opening it: what host code locks
    # next holds every step.
    for opening in ("reset", "host"):
        await relay.process_message(message(reset(f"{opening}-1")))
        await relay.process_message(message(step(0, episode=f"{opening}-1", done=True)))
        if opening == "reset":
            await relay.process_message(message(reset(f"{opening}-2")))
        else:
            del relay.sim_done_state["a"]
            assert (await relay.process_message(message(step(1, episode=f"{opening}-1"))))["episode_step"] == 1
        relay.sim_done_state["a"] = True
        assert await relay.process_message(message(step(5, episode=f"{opening}-3"))) is None
    assert len([c for c in sims.created[0].calls if c[0] == "step"]) == 1


async def test_ignored_requests_log_their_printf_style_warnings(relay, message, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    for payload in (reset("ep"), step(0), step(1), step(2), step(1), reset("ep")):
        await relay.process_message(message(payload))
    warnings = [(r.msg, r.args) for r in caplog.records if r.levelno == logging.WARNING]
    assert warnings == [
        ("[WorldRelay] Ignoring duplicate step %s for sim_id=%s episode=%s (sim is at step %d)", (1, "a", "ep", 3)),
        ("[WorldRelay] Ignoring duplicate reset for sim_id=%s episode=%s", ("a", "ep")),
    ]
    messages = [r.getMessage() for r in caplog.records]
    assert "[WorldRelay] Reset request processed for sim_id: a" == messages[-1]

    caplog.clear()
    await relay.process_message(message(step(3, done=True)))
    await relay.process_message(message(step(4)))
    messages = [r.getMessage() for r in caplog.records]
    assert "Sim a marked as done, locking until reset" in messages
    assert "Step request for sim a: action=1, done=True" in messages
    # A locked sim's step logs nothing between its arrival and the lock line.
    assert messages[-2].startswith("[WorldRelay] Received message on sim_input: type=step, message_id=")
    assert messages[-1] == "Sim a is done, ignoring step request until reset"


@pytest.mark.parametrize("episode_id, correlation_id, clock, expected", [
    ("E1", "C", 5.5, "E1"),
    ("", "C", 5.5, "C"),
    (ABSENT, "C", 5.5, "C"),
    (0, None, 7.9, "episode_7"),
    (ABSENT, None, 1234.0, "episode_1234"),
])
async def test_reset_names_the_episode(relay, message, monkeypatch, episode_id, correlation_id, clock, expected):
    monkeypatch.setattr(asyncio.get_running_loop(), "time", lambda: clock)
    payload = {"type": "reset", "sim_id": "a"}
    if episode_id is not ABSENT:
        payload["episode_id"] = episode_id
    reply = await relay.process_message(message(payload, correlation_id=correlation_id))
    assert reply["episode_id"] == expected == relay._current_episode_id
    assert reply["correlation_id"] == correlation_id and reply["episode_step"] == 0


async def test_clock_episode_ids_never_repeat_within_a_second(relay, message, monkeypatch):
    now = [100.2]
    monkeypatch.setattr(asyncio.get_running_loop(), "time", lambda: now[0])
    ids = []
    for t, sim in [(100.2, "a"), (100.9, "b"), (100.95, "a"), (101.0, "a"), (101.5, "b")]:
        now[0] = t
        ids.append((await relay.process_message(message({"type": "reset", "sim_id": sim})))["episode_id"])
    assert ids == ["episode_100", "episode_100_2", "episode_100_3", "episode_101", "episode_101_2"]


async def test_reset_sets_the_scenario_first_and_survives_a_failing_one(relay, sims, message, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    reply = await relay.process_message(message({"type": "reset", "sim_id": "a", "scenario": {}}))
    [component] = sims.created
    assert component.calls[1:] == [("set_scenario", {}), ("reset",)] and reply["result"]["info"] == {"reset": True}
    assert ("[WorldRelay] Scenario set for sim_id=%s: %s", ("a", {})) in [(r.msg, r.args) for r in caplog.records]

    component.fail["set_scenario"] = ValueError("bad seed")
    reply = await relay.process_message(message({"type": "reset", "sim_id": "a", "scenario": {"seed": "x"}}))
    assert reply["result"]["sim_sensors"] == {"x": [0.5]}
    [warning] = [r for r in caplog.records if r.levelno == logging.WARNING]
    assert warning.msg == "[WorldRelay] Failed to set scenario for sim_id=%s: %s"
    assert warning.args[0] == "a" and str(warning.args[1]) == "bad seed"


@pytest.mark.parametrize("op, result, error", [
    ("reset", ({}, {}, {}), "Error in reset request: too many values to unpack (expected 2)"),
    ("reset", None, "Error in reset request: cannot unpack non-iterable NoneType object"),
    ("step", ({}, 1.0), "not enough values to unpack (expected 5, got 2)"),
])
async def test_component_results_of_the_wrong_shape_are_errors(relay, sims, message, caplog, capsys,
                                                               op, result, error):
    await relay.process_message(message(reset("ep0")))
    await relay.process_message(message(step(0, episode="ep0", done=True)))  # lock it
    if op == "step":
        await relay.process_message(message(reset("ep1")))
    sims.created[0].results[op] = result
    payload = reset("ep2") if op == "reset" else step(0, episode="ep1")
    reply = await relay.process_message(message(payload, message_id="8-0", correlation_id="c"))

    assert reply["type"] == "step" and reply["correlation_id"] == "c"
    assert reply["result"] == {"type": "error", "error": error, "message_id": "8-0"}
    logged = error if op == "reset" else "Error in step request: " + error
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR] == [logged]
    assert error.removeprefix("Error in reset request: ") in capsys.readouterr().err  # the trace on stderr
    assert relay.sim_done_state == {}  # a reset that got past its guard opened the lock
    assert relay._current_episode_id == ("ep0" if op == "reset" else "ep1") and relay._episode_step == 0


async def test_step_message_episode_id_prefers_the_request(relay, message):
    await relay.process_message(message(reset("current")))
    carried = await relay.process_message(message(step(0, episode="mine")))
    fallback = await relay.process_message(message(step(1, episode="")))
    assert carried["episode_id"] == "mine" and fallback["episode_id"] == "current"


async def test_each_sim_keeps_its_own_episode_and_counter(relay, message):
    await relay.process_message(message({"type": "reset", "sim_id": "a", "episode_id": "ea"}))
    for n in range(3):
        await relay.process_message(message({**step(n, episode="ea"), "sim_id": "a"}))
    await relay.process_message(message({"type": "reset", "sim_id": "b", "episode_id": "eb"}))
    assert (relay._current_episode_id, relay._episode_step) == ("eb", 0)

    reply = await relay.process_message(message({**step(3, episode="ea"), "sim_id": "a"}))
    assert reply["episode_step"] == 4 and reply["sim_id"] == "a"
    assert (relay._current_episode_id, relay._episode_step) == ("ea", 4)
    reply = await relay.process_message(message({**step(0, episode="eb"), "sim_id": "b"}))
    assert reply["episode_step"] == 1 and reply["episode_id"] == "eb"
    # A repeat is still recognised against its own sim's counter.
    assert await relay.process_message(message({**step(2, episode="ea"), "sim_id": "a"})) is None

    await relay.reset()
    assert relay._episode_step == 0
    reply = await relay.process_message(message({**step(0, episode="eb"), "sim_id": "b"}))
    assert reply["episode_step"] == 1  # the relay-wide reset zeroed every sim's counter


async def test_overlapping_requests_of_two_sims_keep_their_own_state(relay, message):
    for sim in ("a", "b"):
        await relay.process_message(message({"type": "reset", "sim_id": sim, "episode_id": f"e{sim}"}))
    for n in range(2):
        ra, sb = await asyncio.gather(
            relay.process_message(message({"type": "reset", "sim_id": "a", "episode_id": f"ea{n}"})),
            relay.process_message(message({**step(n, episode="eb"), "sim_id": "b"})))
        assert (ra["episode_id"], ra["episode_step"]) == (f"ea{n}", 0)
        assert (sb["episode_id"], sb["episode_step"]) == ("eb", n + 1)
    reply = await relay.process_message(message({**step(0, episode="ea1"), "sim_id": "a"}))
    assert reply["episode_step"] == 1


async def test_host_writes_to_the_episode_attributes_are_honoured(relay, message):
    relay._current_episode_id = "set-by-host"
    relay._episode_step = 2
    assert await relay.process_message(message(step(1, episode="set-by-host"))) is None
    assert await relay.process_message(message(reset("set-by-host"))) is None
    reply = await relay.process_message(message(step(2, episode="set-by-host")))
    assert reply["episode_step"] == 3


def routed(payload, in_payload):
    """The payload as sent with its "sim_id", or routed by the entry's unique id alone."""
    return payload if in_payload else {k: v for k, v in payload.items() if k != "sim_id"}


@pytest.mark.parametrize("paired", [False, True], ids=["unpaired", "paired"])
@pytest.mark.parametrize("reported", ["own", None, "other"], ids=["reports-own-id", "reports-none", "reports-other"])
@pytest.mark.parametrize("in_payload", [True, False], ids=["sim-id-in-payload", "routed-by-unique-id"])
async def test_resets_and_steps_share_one_episode_state_in_every_routing_case(sims, message, paired, reported,
                                                                               in_payload):
    from korva_core.networking.sim.v2.worldrelay import WorldRelay

    if reported != "own":
        sims.reported_ids["u1"] = reported
    relay = WorldRelay(assigned_sim_id="u1" if paired else None)
    await relay.init()

    def send(payload):
        payload = routed({**payload, "sim_id": "u1"}, in_payload)
        return relay.process_message(message(payload, unique_id="u1"))

    requests = [reset("ep1"), step(0, "ep1"), step(1, "ep1"), step(2, "ep1"),
                reset("ep2"), step(0, "ep2"), step(1, "ep2"), step(1, "ep2"),  # a redelivered step
                step(2, "ep2", done=True), step(3, "ep2"),                      # locked until the next reset
                reset("ep3"), step(0, "ep3")]
    got = [outcome(await send(payload)) for payload in requests]
    assert got == [0, 1, 2, 3, 0, 1, 2, None, None, None, 0, 1]
    [component] = sims.created
    assert len([c for c in component.calls if c[0] == "step"]) == 6
    assert relay.sim_done_state == {}
