"""Episodes of several sims through both relays while Redis is stopped and started again on the same port, and
what the host's episode loop asks of Redis per step."""

import asyncio
import os
import sys
from pathlib import Path

from korva_core.episodes.nodes import RunningNodes, Streams, make_agent_relay, make_sim_relay
from korva_core.episodes.runner import EpisodeRunner
from korva_core.networking.redis_util import async_client_from_url
from korva_core.networking.remote_agent.v2.agent_component import save_cartpole_controller

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench"))

from bench_restart import drill  # noqa: E402  (the drill that bench/bench_restart.py runs at full size)


async def test_a_restart_with_persistence_loses_no_step_and_leaves_nothing_pending(own_redis, tmp_path):
    server = own_redis(persistence=True)
    model = save_cartpole_controller(os.path.join(tmp_path, "controller.json"))
    result = await drill(server, model, sims=4, episodes=2, steps=30, restart_at=100, down=1.0)
    assert result.faults == []
    assert result.episodes == 8 and result.steps == 240 and result.restarted_episodes == 0
    assert result.served_again is not None  # the restart happened during the run


async def test_after_a_restart_without_persistence_the_nodes_serve_and_the_host_starts_its_episodes_again(
        own_redis, tmp_path):
    server = own_redis(persistence=False)
    model = save_cartpole_controller(os.path.join(tmp_path, "controller.json"))
    result = await drill(server, model, sims=4, episodes=2, steps=30, restart_at=100, down=1.0)
    assert result.faults == []
    assert result.episodes == 8 and result.restarted_episodes >= 1 and result.served_again is not None


async def test_the_episode_loop_reads_both_replies_of_a_step_with_one_xread(own_redis, tmp_path):
    server = own_redis()
    wiring = Streams(sim_input="m.sim.in", sim_output="m.sim.out", agent_output="m.agent.out")
    nodes = await RunningNodes(make_sim_relay(server.url, "CartPole-v1", wiring),
                               make_agent_relay(server.url, wiring)).start()
    monitor_client = async_client_from_url(server.url)
    commands = []
    try:
        async with EpisodeRunner(server.url, episodes_stream=None, **vars(wiring)) as runner:
            await runner.setup("CartPole-v1")
            await runner.update_model(save_cartpole_controller(os.path.join(tmp_path, "controller.json")))
            async with monitor_client.monitor() as monitor:
                async def watch():
                    while True:
                        commands.append((await monitor.next_command())["command"])

                watching = asyncio.create_task(watch())
                result = await runner.run_episode(max_steps=20)
                await runner.send(wiring.sim_input, {"type": "marker"})  # the last command we wait to see
                while not any("marker" in c for c in commands):
                    await asyncio.sleep(0.01)
                watching.cancel()
                await asyncio.gather(watching, return_exceptions=True)
    finally:
        await monitor_client.aclose()
        await nodes.stop()
    assert result.steps == 20
    reads = [c.split() for c in commands if c.upper().startswith("XREAD ")]
    # Every read of the loop names both output streams; none waits on one alone.
    assert reads and all(r.count(wiring.sim_output) == 1 and r.count(wiring.agent_output) == 1 for r in reads)
