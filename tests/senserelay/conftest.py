"""Fixtures of the perceptor relay tests (the helpers they use are in senserelay_support)."""

import pytest

from korva_core.networking.remote_perceptor.v2 import senserelay

from senserelay_support import LOGGER, Script, ScriptedComponent
from shared_support import Running


@pytest.fixture
def script():
    return Script()


@pytest.fixture
def scripted(script, monkeypatch):
    """Every relay of the test creates ScriptedComponents bound to this test's script."""
    cls = type("Component", (ScriptedComponent,), {"script": script})
    monkeypatch.setattr(senserelay, "PerceptorComponent", cls)
    return cls


@pytest.fixture
def make_relay(scripted, caplog):
    """make_relay(initialized=True, **kw): a relay over scripted components; the log starts empty after it."""

    async def make(*, initialized=True, **kwargs):
        relay = senserelay.SenseRelay(**kwargs)
        if initialized:
            await relay.init()
        caplog.clear()
        return relay

    return make


@pytest.fixture
def relay_logger():
    """The logger whose records relay_logs gives (tests/conftest.py)."""
    return LOGGER


@pytest.fixture
def stream_relay(redis_url, streams):
    """stream_relay(name="perceptor", **kw): a relay reading and writing this test's streams."""

    def make(name="perceptor", **kwargs):
        kwargs.setdefault("input_topic", streams.name(f"{name}.input"))
        kwargs.setdefault("output_topic", streams.name(f"{name}.output"))
        kwargs.setdefault("consumer_group", streams.name(f"{name}-group"))
        kwargs.setdefault("redis_url", redis_url)
        return senserelay.SenseRelay(**kwargs)

    return make


@pytest.fixture
def running(redis):
    return lambda relay: Running(relay, redis, init=True)
