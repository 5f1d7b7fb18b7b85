"""Fixtures of the agent relay tests (the helpers they use are in policyrelay_support)."""

import pytest

from korva_core.networking.remote_agent.v2.policyrelay import PolicyRelay

from policyrelay_support import LOGGER, Script, ScriptedComponent, cart_context
from shared_support import Running


@pytest.fixture
def script():
    return Script()


@pytest.fixture
def scripted(script):
    """A fresh ScriptedComponent class bound to this test's script."""
    return type("Component", (ScriptedComponent,), {"script": script})


@pytest.fixture
def make_relay(scripted):
    """make_relay(component_cls=scripted, context=cart_context(), initialized=True, schema_ready=False, **kw)."""

    async def make(component_cls=None, context=None, *, initialized=True, schema_ready=False, **kwargs):
        relay = PolicyRelay(context if context is not None else cart_context(), component_cls or scripted, **kwargs)
        if initialized:
            await relay.init()
        if schema_ready:
            relay._schema_ready.set()
        return relay

    return make


@pytest.fixture
def relay_logger():
    """The logger whose records relay_logs gives (tests/conftest.py)."""
    return LOGGER


@pytest.fixture
def stream_relay(redis_url, streams):
    """stream_relay(context=..., component_cls=..., **kw): a relay reading and writing this test's streams."""
    def make(context=None, component_cls=None, **kwargs):
        from korva_core.networking.remote_agent.v2.agent_component import AgentComponent

        kwargs.setdefault("input_topic", streams.name("agent.input"))
        kwargs.setdefault("output_topic", streams.name("agent.output"))
        kwargs.setdefault("consumer_group", streams.name("agent-group"))
        kwargs.setdefault("redis_url", redis_url)
        relay = PolicyRelay(context if context is not None else cart_context(), component_cls or AgentComponent,
                            **kwargs)
        return relay

    return make


@pytest.fixture
def running(redis):
    return lambda relay: Running(relay, redis, init=True)
