"""The eight hook requests of the adapter: decode, call the implementation, encode (two results as they are)."""

import numpy as np
import pytest

from korva_core import spaces as ks
from korva_core.networking.deserializer import Deserializer
from korva_core.networking.remote_agent import hostcore
from korva_core.networking.serializer import Serializer
from korva_core.proto.vantorium.v1 import main_pb2 as proto

from teacher_support import Recorder

OBS = {"position": np.array([0.5, -1.0], dtype=np.float32), "speed": 2}
ACTION = np.array([1], dtype=np.int64)

# operation, request class, request fields, response class, response field, result, encoded
CASES = [
    ("compute_reward", proto.ComputeRewardRequest, ["transformed_sensors", "action", "sim_reward"],
     proto.ComputeRewardResponse, "reward", 0.75, True),
    ("compute_action_mask", proto.ComputeActionMaskRequest, ["transformed_sensors", "action"],
     proto.ComputeActionMaskResponse, "action_mask", [True, False, True], True),
    ("compute_success_criteria", proto.ComputeSuccessCriteriaRequest, ["transformed_sensors", "action"],
     proto.ComputeSuccessCriteriaResponse, "success_criteria", True, False),
    ("compute_termination", proto.ComputeTerminationRequest, ["transformed_sensors", "action"],
     proto.ComputeTerminationResponse, "termination", True, False),
    ("transform_sensors", proto.TransformSensorRequest, ["transformed_sensors", "action"],
     proto.TransformSensorResponse, "transformed_sensors", {"offset": np.ones(2, dtype=np.float32)}, True),
    ("transform_action", proto.TransformActionRequest, ["transformed_sensors", "action"],
     proto.TransformActionResponse, "transformed_action", np.float64(0.1), True),
    ("filtered_sensor_space", proto.FilteredSensorSpaceRequest, [],
     proto.FilteredSensorSpaceResponse, "filtered_sensors", ["position", "speed"], True),
]
VALUES = {"transformed_sensors": OBS, "action": ACTION, "sim_reward": -0.25}


def same(a, b):
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        return type(a) is type(b) and a.dtype == b.dtype and np.array_equal(a, b)
    if isinstance(a, dict):
        return type(b) is dict and list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    return type(a) is type(b) and a == b


@pytest.fixture
def core(transport):
    return transport(Recorder, "127.0.0.1", 0)


@pytest.mark.parametrize("operation, request_cls, fields, response_cls, field, result, encoded", CASES,
                         ids=[c[0] for c in CASES])
async def test_each_hook_request(core, operation, request_cls, fields, response_cls, field, result, encoded):
    core.hostshim.results[operation] = result
    request = request_cls(**{f: Serializer.serialize(VALUES[f]) for f in fields})
    response = await getattr(core, operation)(request)
    assert type(response) is response_cls
    assert [f.name for f, _ in response.ListFields()] == [field]
    (name, args), = core.hostshim.calls
    assert name == operation and len(args) == len(fields)
    assert all(same(arg, VALUES[f]) for arg, f in zip(args, fields))
    value = getattr(response, field)
    assert same(Deserializer.deserialize(value), result) if encoded else value is result


async def test_unset_fields_decode_from_the_protobuf_defaults(core):
    core.hostshim.results["compute_reward"] = 1.0
    response = await core.compute_reward(proto.ComputeRewardRequest())
    assert core.hostshim.calls == [("compute_reward", (None, None, None))]
    assert Deserializer.deserialize(response.reward) == 1.0


async def test_transform_sensors_takes_the_raw_sensors_from_the_field_of_the_same_name(core):
    raw = {"camera": [1, 2]}
    core.hostshim.results["transform_sensors"] = {"camera": [2, 4]}
    response = await core.transform_sensors(proto.TransformSensorRequest(transformed_sensors=Serializer.serialize(raw)))
    assert core.hostshim.calls == [("transform_sensors", (raw, None))]
    assert Deserializer.deserialize(response.transformed_sensors) == {"camera": [2, 4]}


@pytest.mark.parametrize("space", [ks.Discrete(3), ks.Dict([])])  # the empty Dict is falsy and still sent
async def test_a_custom_action_space_is_sent_whatever_its_truth(core, space):
    core.hostshim.results["get_custom_action_space"] = space
    response = await core.get_custom_action_space()
    assert response.HasField("action_space")
    assert Deserializer.deserialize_gym_space(response.action_space).to_json() == space.to_json()


async def test_no_custom_action_space_is_an_empty_response(core):
    response = await core.get_custom_action_space(proto.GetCustomActionSpaceRequest())
    assert type(response) is proto.GetCustomActionSpaceResponse and response.ListFields() == []
    assert not response.HasField("action_space")


async def test_requests_without_fields_need_no_request_and_the_others_do(core):
    core.hostshim.results["filtered_sensor_space"] = ["a"]
    assert Deserializer.deserialize((await core.filtered_sensor_space()).filtered_sensors) == ["a"]
    assert (await core.get_custom_action_space()).ListFields() == []
    for operation in ["compute_reward", "compute_action_mask", "compute_success_criteria", "compute_termination",
                      "transform_sensors", "transform_action"]:
        with pytest.raises(AttributeError):
            await getattr(core, operation)()
    assert [name for name, _ in core.hostshim.calls] == ["filtered_sensor_space", "get_custom_action_space"]


class Spy:
    def __init__(self, log):
        self.log = log

    def deserialize(self, value):
        self.log.append(("deserialize", value))
        return Deserializer.deserialize(value)

    def serialize(self, value):
        self.log.append(("serialize", value))
        return Serializer.serialize(value)

    def serialize_gym_space_as_datatype(self, space):
        self.log.append(("serialize_space", space))
        return Serializer.serialize_gym_space_as_datatype(space)


@pytest.fixture
def log(monkeypatch):
    entries = []
    monkeypatch.setattr(hostcore, "Deserializer", Spy(entries))
    monkeypatch.setattr(hostcore, "Serializer", Spy(entries))
    return entries


async def test_fields_are_decoded_in_order_before_the_call_and_the_result_encoded_after(core, log):
    calls = core.hostshim.calls

    class Logging(list):
        def append(self, item):
            log.append(("call", item[0]))
            super().append(item)

    core.hostshim.calls = Logging()
    core.hostshim.results["compute_reward"] = 2.0
    await core.compute_reward(proto.ComputeRewardRequest(transformed_sensors=b"1", action=b"2", sim_reward=b"3"))
    assert log == [("deserialize", b"1"), ("deserialize", b"2"), ("deserialize", b"3"), ("call", "compute_reward"),
                   ("serialize", 2.0)]
    assert calls == []


@pytest.mark.parametrize("operation, request_cls, field", [
    ("compute_success_criteria", proto.ComputeSuccessCriteriaRequest, "success_criteria"),
    ("compute_termination", proto.ComputeTerminationRequest, "termination"),
])
async def test_success_and_termination_results_bypass_the_serializer(core, log, operation, request_cls, field):
    core.hostshim.results[operation] = True
    response = await getattr(core, operation)(request_cls())
    assert getattr(response, field) is True
    assert [entry[0] for entry in log] == ["deserialize", "deserialize"]
    core.hostshim.results[operation] = "not a bool"
    with pytest.raises(TypeError):
        await getattr(core, operation)(request_cls())


async def test_a_custom_space_goes_through_the_space_encoder(core, log):
    space = ks.Discrete(2)
    core.hostshim.results["get_custom_action_space"] = space
    await core.get_custom_action_space()
    assert log == [("serialize_space", space)]


async def test_a_decoding_error_means_the_implementation_is_not_called(core):
    with pytest.raises(ValueError, match="malformed"):
        await core.compute_action_mask(proto.ComputeActionMaskRequest(transformed_sensors=b"{oops", action=b"1"))
    assert core.hostshim.calls == []


async def test_an_encoding_error_propagates(core):
    core.hostshim.results["transform_action"] = object()
    with pytest.raises(TypeError, match="cannot serialize"):
        await core.transform_action(proto.TransformActionRequest())


async def test_any_object_with_the_fields_serves_as_request(core):
    class Request:
        transformed_sensors = Serializer.serialize({"a": 1})
        action = Serializer.serialize(3)

    core.hostshim.results["compute_termination"] = False
    response = await core.compute_termination(Request())
    assert response.termination is False and core.hostshim.calls == [("compute_termination", ({"a": 1}, 3))]
