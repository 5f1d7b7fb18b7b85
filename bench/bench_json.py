"""Native JSON writer and reader beside Python's json module on a typical step payload, measured in one run.

    python bench/bench_json.py

Rows:
  json.dumps     json.dumps(payload, cls=JsonEncoder)
  native dumps   the native writer with JsonEncoder().default for what it does not know (the numpy arrays)
  json.loads     json.loads of the text both writers produce
  native loads   the native reader on the same text
"""

import json
import timeit

import numpy as np
from smoke import SMOKE

from korva_core import _toolkit_probe as probe
from korva_core.networking.json_encoder import JsonEncoder


def step_payload():
    rng = np.random.default_rng(7)
    return {
        "episode_id": "ep-000417-3f9c2a",
        "step": 1523,
        "done": False,
        "truncated": False,
        "info": None,
        "reward": -0.125,
        "observation": {
            "joints": [float(x) for x in rng.normal(size=64)],
            "camera": rng.random(48, dtype=np.float32),
            "lidar": rng.normal(size=32),
            "status": "nominal",
            "labels": {"room": "kitchen \u2013 east", "task": "pick up the \"red\" cup", "zone": 3},
        },
        "action": {"kind": "continuous", "values": [0.25, -0.5, 0.75, 1.0], "gripper": True},
        "meta": {"agent": "ppo-v2", "node": "policy-relay-1", "seq": 9876543210, "tags": ["train", "sim", "v3"]},
    }


def best(stmt, number, repeat=7):
    return min(timeit.repeat(stmt, number=number, repeat=repeat)) / number


def main():
    payload = step_payload()
    default = JsonEncoder().default
    text = json.dumps(payload, cls=JsonEncoder)
    assert probe.dumps(payload, default) == text
    assert json.dumps(probe.loads(text)) == json.dumps(json.loads(text))

    n = 200 if SMOKE else 20_000
    python_dumps = best(lambda: json.dumps(payload, cls=JsonEncoder), n)
    native_dumps = best(lambda: probe.dumps(payload, default), n)
    python_loads = best(lambda: json.loads(text), n)
    native_loads = best(lambda: probe.loads(text), n)
    encoded = text.encode()
    native_loads_bytes = best(lambda: probe.loads(encoded), n)

    print(f"payload: {len(text)} bytes of JSON")
    print(f"json.dumps            {python_dumps * 1e6:8.2f} us")
    print(f"native dumps          {native_dumps * 1e6:8.2f} us   speed-up {python_dumps / native_dumps:.2f}x")
    print(f"json.loads            {python_loads * 1e6:8.2f} us")
    print(f"native loads          {native_loads * 1e6:8.2f} us   speed-up {python_loads / native_loads:.2f}x")
    print(f"native loads (bytes)  {native_loads_bytes * 1e6:8.2f} us   "
          f"speed-up {python_loads / native_loads_bytes:.2f}x")


if __name__ == "__main__":
    main()
