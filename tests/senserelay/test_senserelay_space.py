"""_handle_sensor_space_info_response: the augmented sensor-space reply."""

import sys

import pytest

from korva_core import spaces as ks
from korva_core.utils import space_utils

from senserelay_support import SPACE_REPLY_KEYS, msg

SIM_SPACE = ks.Dict([("x", ks.Box(-1.0, 1.0, (1,))), ("v", ks.Box(-2.0, 2.0, (1,)))])


class Output:
    """A perceptor of the real space computation: its output space is one Box named after it."""

    def __init__(self, name):
        self.name = name

    def output_space(self):
        return ks.Dict([(self.name, ks.Box(0.0, 1.0, (1,)))])


@pytest.fixture
def outputs(script, scripted):
    """The scripted components' perceptors get output spaces, so the real space computation adds them."""
    original = scripted.__init__

    def init(self, **kwargs):
        original(self, **kwargs)
        self.perceptors = [Output(name) if name else object() for name in script.names]

    scripted.__init__ = init
    return scripted


async def test_the_reply_adds_the_perceptor_outputs_and_names(make_relay, script, outputs):
    script.names = ["depth", "objects"]
    relay = await make_relay()
    m = msg({"type": "sensor_space_info_response", "result": SIM_SPACE.to_json(), "sim_id": "sim-0",
             "request_id": "r1", "message_id": "from-sim", "correlation_id": "x"}, unique_id="u", correlation_id="c")
    reply = await relay.process_message(m)
    assert list(reply) == SPACE_REPLY_KEYS
    assert reply == {"type": "sensor_space_info_response",
                     "result": ks.Dict([*SIM_SPACE.spaces.items(), ("depth", ks.Box(0.0, 1.0, (1,))),
                                        ("objects", ks.Box(0.0, 1.0, (1,)))]).to_json(),
                     "perceptor_names": ["depth", "objects"], "sim_id": "sim-0", "request_id": "r1",
                     "message_id": m.message_id, "correlation_id": "c"}
    assert list(relay.perceptor_components) == ["u"]


async def test_the_space_library_is_called_as_the_relay_promises(make_relay, script, monkeypatch):
    calls = []
    relay = await make_relay(sensors=[{"name": "s"}])

    class Augmented:
        def to_json(self):
            return {"augmented": True}

    async def augment(space, sensors, perceptors, extra):
        calls.append((space, sensors, perceptors, extra))
        return Augmented()

    monkeypatch.setattr(space_utils, "get_korva_space_info", augment)
    reply = await relay._handle_sensor_space_info_response({"result": SIM_SPACE.to_json()}, msg({}, unique_id="u"))
    (space, sensors, perceptors, extra), = calls
    component = relay.perceptor_components["u"]
    assert space == SIM_SPACE and sensors is component.sensors and perceptors is component.perceptors
    assert extra == [] and type(extra) is list
    assert reply["result"] == {"augmented": True} and reply["perceptor_names"] == ["feature"]


async def test_a_result_that_is_not_an_object_goes_to_the_computation_unchanged(make_relay, monkeypatch):
    relay = await make_relay()
    seen = []

    async def augment(space, *args):
        seen.append(space)
        return SIM_SPACE

    monkeypatch.setattr(space_utils, "get_korva_space_info", augment)
    await relay._handle_sensor_space_info_response({"result": ["raw"]}, msg({}, unique_id="u"))
    assert seen == [["raw"]]


@pytest.mark.parametrize("data", [{}, {"result": None}, {"type": "sensor_space_info_response", "result": None}])
async def test_a_reply_without_result_is_dropped_with_a_warning(make_relay, script, relay_logs, data):
    relay = await make_relay()
    m = msg(data, unique_id="u")
    assert await relay._handle_sensor_space_info_response(data, m) is None
    assert relay_logs() == [("WARNING", "[SenseRelay] Dropping sensor_space_info_response without result "
                                        f"(message_id={m.message_id}): no augmented sensor space goes on to the "
                                        "next node")]
    assert script.created == []


@pytest.mark.parametrize("unique_id, sim_id, session, reply_sim_id", [
    ("u", "sim-9", "u", "sim-9"),
    (None, "sim-9", "sim-9", "sim-9"),
    ("", 0, "default", 0),
    (None, None, "default", None),
])
async def test_the_session_key(make_relay, unique_id, sim_id, session, reply_sim_id):
    relay = await make_relay()
    data = {"result": SIM_SPACE.to_json()}
    if sim_id is not None:
        data["sim_id"] = sim_id
    reply = await relay._handle_sensor_space_info_response(data, msg(data, unique_id=unique_id, correlation_id="c"))
    assert list(relay.perceptor_components) == [session]
    assert reply["sim_id"] == reply_sim_id and reply["request_id"] is None


async def test_a_perceptor_without_a_name_is_listed_as_null(make_relay, script):
    script.names = ["a", None, "b"]
    relay = await make_relay()
    reply = await relay._handle_sensor_space_info_response({"result": SIM_SPACE.to_json()}, msg({}, unique_id="u"))
    assert reply["perceptor_names"] == ["a", None, "b"]


@pytest.mark.parametrize("failure", ["space", "component", "from_json"])
async def test_a_failure_before_the_reply_is_logged_with_its_trace_and_nothing_is_answered(
        make_relay, script, relay_logs, monkeypatch, failure):
    relay = await make_relay()
    result = SIM_SPACE.to_json()
    if failure == "space":
        async def broken(*args):
            raise ValueError("no such space")

        monkeypatch.setattr(space_utils, "get_korva_space_info", broken)
        text = "no such space"
    elif failure == "component":
        script.failures["init"] = RuntimeError("component down")
        text = "component down"
    else:
        result = {"type": "Nonsense"}
        text = "unknown space type 'Nonsense'; expected one of Box, Discrete, MultiDiscrete, MultiBinary, Dict"
    assert await relay.process_message(msg({"type": "sensor_space_info_response", "result": result},
                                           unique_id="u")) is None
    (record,) = [r for r in relay_logs.caplog.records if r.levelname == "ERROR"]
    assert record.getMessage() == ("[SenseRelay] Failed to augment sensor_space_info_response with perceptor "
                                   f"output space: {text}")
    assert record.exc_info is not None
    assert (list(relay.perceptor_components) == ["u"]) is (failure == "space")  # a made component stays


async def test_a_to_json_failure_is_answered_by_the_dispatcher(make_relay, monkeypatch, relay_logs):
    relay = await make_relay()

    class Unwritable:
        def to_json(self):
            raise RuntimeError("cannot write")

    async def augment(*args):
        return Unwritable()

    monkeypatch.setattr(space_utils, "get_korva_space_info", augment)
    m = msg({"type": "sensor_space_info_response", "result": SIM_SPACE.to_json()}, unique_id="u", correlation_id="c")
    assert await relay.process_message(m) == {"type": "error", "error": "cannot write", "message_id": m.message_id}
    assert relay_logs("ERROR") == [
        ("ERROR", f"Error processing message {m.message_id} (unique_id=u, correlation_id=c): cannot write")]


async def test_the_space_library_is_loaded_at_each_call(make_relay, relay_logs):
    relay = await make_relay()
    data = {"result": SIM_SPACE.to_json()}
    with pytest.MonkeyPatch.context() as patch:
        patch.setitem(sys.modules, "korva_core.utils.space_utils", None)  # loading fails
        assert await relay._handle_sensor_space_info_response(data, msg({}, unique_id="u")) is None
    assert len(relay_logs("ERROR")) == 1
    reply = await relay._handle_sensor_space_info_response(data, msg({}, unique_id="u"))
    assert reply["type"] == "sensor_space_info_response"


async def test_the_request_data_must_be_a_dict(make_relay):
    relay = await make_relay()
    with pytest.raises(TypeError):
        relay._handle_sensor_space_info_response([], msg({}))
