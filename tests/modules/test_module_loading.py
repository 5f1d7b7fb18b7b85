"""What loading each module establishes, checked in fresh interpreters (extension modules load once)."""

import subprocess
import sys

import pytest


def run(code):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("module, name", [
    ("korva_core.networking.sim.v2.worldrelay", "WorldRelay"),
    ("korva_core.networking.remote_agent.v2.policyrelay", "PolicyRelay"),
])
def test_relays_bind_what_the_class_decorator_returns(module, name):
    result = run(f"""
import korva_core.decorators.ensure_is_initialized as decorators
decorators.ensure_cls_is_initialized = lambda cls: type("Decorated" + cls.__name__, (cls,), {{}})
import {module} as m
cls = m.{name}
print(cls.__name__, cls.__mro__[1].__name__, cls.__mro__[2].__name__)
""")
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == [f"Decorated{name}", name, "StreamHub"]


@pytest.mark.parametrize("module, missing", [
    ("korva_core.networking.streamhub", "korva_core.networking.json_encoder"),
    ("korva_core.networking.streamhub", "korva_core.networking.redis_util"),
    ("korva_core.networking.streamhub", "pydantic"),
    ("korva_core.networking.sim.v2.worldrelay", "korva_core.networking.sim.v2.sim_component"),
    ("korva_core.networking.remote_agent.v2.policyrelay", "korva_core.orchestration.sensors.sensor"),
    ("korva_core.networking.remote_agent.v2.policyrelay", "korva_core.spaces"),
    ("korva_core.networking.remote_historian.v2.recordkeeper", "korva_core.settings"),
    ("korva_core.networking.remote_historian.v2.recordkeeper", "korva_core.utils.logger"),
    ("korva_core.networking.remote_historian.v2.recordkeeper", "korva_core.networking.json_encoder"),
])
def test_loading_fails_without_a_module_it_binds(module, missing):
    result = run(f"""
import sys
sys.modules[{missing!r}] = None  # makes importing it fail
try:
    import {module}
except ImportError as error:
    print("ImportError")
""")
    assert result.stdout.strip() == "ImportError", result.stderr


def test_streamhub_needs_an_interface_of_the_redis_library():
    # The client factory is the host's; stand it in so that only the library itself is missing.
    result = run("""
import sys, types
sys.modules["redis.asyncio"] = None
sys.modules["redis"] = None
factory = types.ModuleType("korva_core.networking.redis_util")
factory.async_client_from_url = lambda url: None
sys.modules["korva_core.networking.redis_util"] = factory
try:
    import korva_core.networking.streamhub
except ImportError:
    print("ImportError")
""")
    assert result.stdout.strip() == "ImportError", result.stderr
