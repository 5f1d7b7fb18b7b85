"""Make, space-information, sample, scenario, render and close requests and their error replies."""

import logging

import pytest
from gymnasium import spaces as gym_spaces

from korva_core import spaces as ks

LOGGER = "korva_core.networking.sim.v2.worldrelay"


async def test_make_passes_defaults_and_reports_its_sims_counter(relay, sims, message):
    reply = await relay.process_message(message({"type": "make", "sim_id": "a"}, message_id="1-0"))
    assert reply == {"type": "make_response", "result": {"made": "a"}, "message_id": "1-0", "correlation_id": None,
                     "episode_step": 0}
    [component] = sims.created
    assert component.calls[-1] == ("make", "default", "default", {})

    await relay.process_message(message({"type": "reset", "sim_id": "a", "episode_id": "e"}))
    for n in range(2):
        await relay.process_message(message({"type": "step", "sim_id": "a", "action": 0, "step_number": n,
                                             "episode_id": "e"}))
    await relay.process_message(message({"type": "reset", "sim_id": "b", "episode_id": "f"}))
    env_init = {"env_id": "CartPole-v1"}
    reply = await relay.process_message(message({"type": "make", "sim_id": "a", "run_id": None, "env_id": "x",
                                                 "env_init": env_init}, correlation_id="c"))
    assert component.calls[-1] == ("make", None, "x", env_init)
    assert reply["episode_step"] == 2 and reply["correlation_id"] == "c"
    assert relay._episode_step == 0  # make moves no counter; the attribute still shows sim b


@pytest.mark.parametrize("type_, op", [("sensor_space_info", "sensor_space_info"),
                                       ("action_space_info", "action_space_info")])
@pytest.mark.parametrize("space, expected", [
    (ks.Discrete(3), {"type": "Discrete", "n": 3, "start": 0}),
    (gym_spaces.Discrete(2, start=1), {"type": "Discrete", "n": 2, "start": 1}),  # converted first
    (ks.Dict([("b", ks.Discrete(2)), ("a", ks.Discrete(4))]),
     {"type": "Dict", "spaces": {"b": {"type": "Discrete", "n": 2, "start": 0},
                                 "a": {"type": "Discrete", "n": 4, "start": 0}}}),
])
async def test_space_replies_carry_space_json(relay, sims, message, type_, op, space, expected):
    sims.results[op] = space
    plain = await relay.process_message(message({"type": type_, "sim_id": "a"}, message_id="4-0"))
    echoed = await relay.process_message(message({"type": type_, "sim_id": "a", "request_id": [1, "x"]},
                                                 correlation_id="c"))
    assert plain == {"type": f"{type_}_response", "result": expected, "request_id": None, "message_id": "4-0",
                     "correlation_id": None}
    assert echoed["request_id"] == [1, "x"] and echoed["correlation_id"] == "c"


class ListSpace:
    def to_json(self):
        return ["Discrete", 2]


class NoneSpace:
    def to_json(self):
        return None


class BrokenLookup:
    @property
    def to_json(self):
        raise KeyError("boom")


@pytest.mark.parametrize("space, outcome", [
    (NoneSpace(), None),
    (ListSpace(), "space to_json() must return a dict or None, not list"),
    (BrokenLookup(), "'boom'"),
    (object(), "object"),  # neither a space of the library nor one it converts
])
async def test_space_to_json_accepts_only_dicts_and_none(relay, sims, message, caplog, space, outcome):
    sims.results["sensor_space_info"] = space
    reply = await relay.process_message(message({"type": "sensor_space_info", "sim_id": "a"}))
    if outcome is None:
        assert reply["result"] is None
        return
    assert reply["type"] == "error" and outcome in reply["error"]
    assert [r.getMessage() for r in caplog.records] == [f"Error in sensor_space_info request: {reply['error']}"]


@pytest.mark.parametrize("data, calls, reply", [
    ({"type": "action_space_sample"}, [("action_space_sample",)],
     {"type": "action_space_sample_response", "result": [1, 2]}),
    ({"type": "set_scenario", "scenario": {}}, [("set_scenario", {})], {"type": "set_scenario_response"}),
    ({"type": "set_scenario", "scenario": 0}, [("set_scenario", 0)], {"type": "set_scenario_response"}),
    ({"type": "get_scenario"}, [("get_scenario",)], {"type": "get_scenario_response", "result": {"seed": 3}}),
    ({"type": "get_render"}, [("get_render",)], {"type": "get_render_response", "result": "frame"}),
    ({"type": "close"}, [("close",)], {"type": "close_response"}),
])
async def test_control_replies(relay, sims, message, caplog, data, calls, reply):
    got = await relay.process_message(message({**data, "sim_id": "a"}, message_id="6-0", correlation_id="c"))
    assert got == {**reply, "message_id": "6-0", "correlation_id": "c"}
    assert list(got) == [*reply, "message_id", "correlation_id"]
    assert sims.created[0].calls[1:] == calls
    assert [r for r in caplog.records if r.levelno >= logging.WARNING] == []


@pytest.mark.parametrize("scenario", ["absent", None])
async def test_set_scenario_without_a_scenario_does_not_reach_the_component(relay, sims, message, caplog, scenario):
    data = {"type": "set_scenario", "sim_id": "a"}
    if scenario != "absent":
        data["scenario"] = scenario
    reply = await relay.process_message(message(data, message_id="7-0", correlation_id="c"))
    assert reply == {"type": "error", "error": "scenario is required for set_scenario request", "message_id": "7-0"}
    assert sims.created[0].calls == [("init",)]
    assert [r.getMessage() for r in caplog.records] == [
        "Error in set_scenario request: scenario is required for set_scenario request"]


@pytest.mark.parametrize("type_, op, extra", [
    ("make", "make", {}),
    ("sensor_space_info", "sensor_space_info", {}),
    ("action_space_info", "action_space_info", {}),
    ("action_space_sample", "action_space_sample", {}),
    ("set_scenario", "set_scenario", {"scenario": {"seed": 1}}),
    ("get_scenario", "get_scenario", {}),
    ("get_render", "get_render", {}),
    ("close", "close", {}),
])
async def test_a_failing_component_gets_the_error_reply(relay, sims, message, caplog, capsys, type_, op, extra):
    sims.fail[op] = RuntimeError("simulator went away")
    reply = await relay.process_message(message({"type": type_, "sim_id": "a", **extra}, message_id="2-0",
                                                correlation_id="c"))
    assert reply == {"type": "error", "error": "simulator went away", "message_id": "2-0"}
    [record] = caplog.records
    assert record.levelno == logging.ERROR and record.args == ()
    assert record.getMessage() == f"Error in {type_} request: simulator went away"
    assert capsys.readouterr().err == ""  # one log line, no trace


async def test_handlers_refuse_request_data_that_is_not_a_dict(relay, sims, message):
    component = await relay._get_or_create_sim_component("a")
    with pytest.raises(TypeError):
        relay._handle_close_request(None, message({}), component)
    with pytest.raises(TypeError):
        relay._handle_step_request([("action", 1)], message({}), component)
