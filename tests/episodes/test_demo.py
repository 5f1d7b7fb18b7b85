"""The README's main command: episodes through the chain simulator relay -> perceptor relay -> agent relay."""

import argparse
import re

import pytest

from korva_core.episodes import demo
from korva_core.episodes.nodes import PERCEPTOR_OUTPUT, SIM_OUTPUT, chain_streams, make_chain, perceptors_for


def test_the_chain_puts_the_perceptor_relay_between_the_simulator_and_the_agent():
    sim, perceptor, agent = make_chain("redis://127.0.0.1:1/0", "CartPole-v1")
    assert (type(sim).__name__, type(perceptor).__name__, type(agent).__name__) == (
        "WorldRelay", "SenseRelay", "PolicyRelay")
    assert (sim.output_topic, perceptor.input_topic) == (SIM_OUTPUT, SIM_OUTPUT)
    assert (perceptor.output_topic, agent.input_topic) == (PERCEPTOR_OUTPUT, PERCEPTOR_OUTPUT)
    assert agent.context.perceptors_handled_externally is True
    assert [p.name for p in agent.context.orchestration.perceptors] == [p.name for p in perceptor.perceptor_impls]
    # Without perceptors, the agent reads the simulator's output.
    sim, agent = make_chain("redis://127.0.0.1:1/0", "MountainCar-v0")
    assert agent.input_topic == sim.output_topic and perceptors_for("MountainCar-v0") == []
    assert chain_streams("MountainCar-v0").agent_input is None


@pytest.mark.parametrize("processes, db", [(False, 1), (True, 2)], ids=["tasks", "processes"])
async def test_the_demo_table_shows_the_agent_saw_the_perceptor_features(redis_server, capsys, tmp_path, processes,
                                                                         db):
    args = argparse.Namespace(episodes=2, max_steps=30, env="CartPole-v1", processes=processes,
                              redis_url=f"redis://127.0.0.1:{redis_server['port']}/{db}", output=str(tmp_path),
                              redis_wait=30.0)
    results = await demo.run(args)
    out = capsys.readouterr().out
    assert results[0].terminated  # the weak policy
    assert results[1].steps == 30 and results[1].termination == "step limit"  # the controller reading the feature
    rows = re.findall(r"^\s+(\d+)\s+(\d+)\s+[\d.]+\s+\S+.*?(\d+)/(\d+) observations$", out, re.M)
    assert [(int(e), int(s), int(seen), int(of)) for e, s, seen, of in rows] == [
        (1, results[0].steps, results[0].steps + 1, results[0].steps + 1), (2, 30, 31, 31)]
    assert "perceptor features: pole_momentum_sign, cart_offset, pole_angle_change" in out
    assert "through the three relays" in out
    assert "recorded by the historian" in out  # it records the chain's steps too
