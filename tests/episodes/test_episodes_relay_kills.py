"""Relays in processes of their own, each killed (SIGKILL) between publishing a reply and acknowledging its entry,
then started again: the entry its new process recovers was answered already, so it is not handled a second time,
and the host's episodes all run to their end."""

import asyncio
import json
import os
import sys
import uuid
from collections import Counter
from pathlib import Path

import pytest

from korva_core.episodes import nodes
from korva_core.episodes.demo import PERCEIVED_CONTROLLER
from korva_core.episodes.runner import EpisodeRunner
from korva_core.networking.remote_agent.v2.agent_component import CARTPOLE_CONTROLLER_BIAS, save_linear_policy
from korva_core.networking.sim.v2.sim_component import STATE_KEYS

from shared_support import ChildProcess

CHILD = Path(__file__).with_name("relay_child.py")


class Relay(ChildProcess):
    """A relay_child.py process; stopped by closing its standard input."""

    def __init__(self, role, url, run_id, log, kill_at=None):
        env = {**os.environ, "KORVA_REDIS_URL": url, "KORVA_RUN_ID": run_id}
        super().__init__([sys.executable, str(CHILD), role, str(log)] + ([kill_at] if kill_at else []), env)


def balancing_controller(path):
    """The demo's CartPole controller on the observation the perceptor relay enriches."""
    keys = list(STATE_KEYS["CartPole"]) + [p.name for p in nodes.perceptors_for("CartPole-v1")]
    weights = [[0.0] * len(keys), [PERCEIVED_CONTROLLER.get(key, 0.0) for key in keys]]
    return save_linear_policy(str(path), weights, CARTPOLE_CONTROLLER_BIAS)


async def done_steps(redis, stream):
    """The ids of the step requests on `stream` that end an episode ("done"), which the simulator relay answers
    with nothing."""
    ids = set()
    for entry_id, fields in await redis.xrange(stream):
        data = json.loads(fields[b"data"])
        if data.get("type") == "step" and data.get("done"):
            ids.add(entry_id.decode())
    return ids


@pytest.mark.parametrize("role, kill_at", [("sim", "reset:2"), ("perceptor", "step:40"), ("agent", "step:40")])
async def test_a_relay_killed_between_its_reply_and_the_acknowledgement_handles_nothing_twice(
        role, kill_at, redis_url, redis, tmp_path):
    run_id = f"kill-{uuid.uuid4().hex[:8]}"
    log = tmp_path / "handled.log"
    relays = {r: Relay(r, redis_url, run_id, log, kill_at if r == role else None)
              for r in ("sim", "perceptor", "agent")}
    restarted = []

    async def start_again_when_killed():
        while relays[role].proc.poll() is None:
            await asyncio.sleep(0.05)
        assert relays[role].proc.returncode == -9
        relays[role] = Relay(role, redis_url, run_id, log)
        await relays[role].ready()
        restarted.append(True)

    try:
        for relay in relays.values():
            await relay.ready()
        watcher = asyncio.create_task(start_again_when_killed())
        names = nodes.run_names("CartPole-v1", run_id)
        setups_again = []
        async with EpisodeRunner(redis_url, sim_id=names.sim_id, episodes_stream=None, reply_timeout=20,
                                 on_setup_again=setups_again.append, **vars(names.streams)) as runner:
            await runner.setup("CartPole-v1")
            await runner.update_model(balancing_controller(tmp_path / "controller.json"))
            results = [await runner.run_episode(max_steps=30) for _ in range(4)]
        await asyncio.wait_for(watcher, 10)
    finally:
        for relay in relays.values():
            relay.stop()
    assert restarted and [r.steps for r in results] == [30] * 4
    handled = [line.split() for line in log.read_text().splitlines()]  # role, pid, entry id, type
    assert [line for line, n in Counter(map(tuple, handled)).items() if n > 1] == []  # once per process
    # An episode's done step gets no reply, so nothing tells the restarted simulator relay that its predecessor
    # handled it: recovered beside the next episode's answered reset, it is handled again (and locks only its
    # own episode). Every other entry is handled once.
    unanswered = {("sim", entry) for entry in await done_steps(redis, names.streams.sim_input)}
    twice = [entry for entry, n in Counter((relay, entry_id) for relay, _, entry_id, _ in handled).items()
             if n > 1 and entry not in unanswered]
    assert twice == [], f"handled twice: {twice}"
    assert len({pid for relay, pid, _, _ in handled if relay == role}) == 2
    # The sim and agent relays lose their set-up with their process; the perceptor relay needs none.
    assert len(setups_again) == (0 if role == "perceptor" else 1)


async def test_a_chain_whose_user_may_not_acknowledge_serves_its_episodes_through_a_lost_connection(
        redis_server, redis, tmp_path):
    """Every acknowledgement refused (an ACL without XACK): the pending lists only grow, and after a dropped
    connection each relay's recovery goes once through them and hands nothing to its handler again."""
    user = f"korva-{uuid.uuid4().hex[:8]}"
    await redis.execute_command("ACL", "SETUSER", user, "on", ">pw", "~*", "&*", "+@all", "-xack")
    url = f"redis://{user}:pw@127.0.0.1:{redis_server['port']}/0"
    run_id = f"noack-{uuid.uuid4().hex[:8]}"
    log = tmp_path / "handled.log"
    relays = {r: Relay(r, url, run_id, log) for r in ("sim", "perceptor", "agent")}
    try:
        for relay in relays.values():
            await relay.ready()
        names = nodes.run_names("CartPole-v1", run_id)
        async with EpisodeRunner(redis_server["url"], sim_id=names.sim_id, episodes_stream=None,
                                 reply_timeout=20, **vars(names.streams)) as runner:
            await runner.setup("CartPole-v1")
            await runner.update_model(balancing_controller(tmp_path / "controller.json"))
            results = [await runner.run_episode(max_steps=30)]
            await redis.execute_command("CLIENT", "KILL", "USER", user)  # every relay's connection drops
            results += [await runner.run_episode(max_steps=30) for _ in range(2)]
        stats_before = await redis.info("commandstats")
        await asyncio.sleep(1.0)
        stats_after = await redis.info("commandstats")
    finally:
        for relay in relays.values():
            relay.stop()
        await redis.execute_command("ACL", "DELUSER", user)
    assert [r.steps for r in results] == [30] * 3
    handled = [line.split() for line in log.read_text().splitlines()]
    twice = [entry for entry, n in Counter((relay, entry_id) for relay, _, entry_id, _ in handled).items() if n > 1]
    assert twice == [], f"handled twice: {twice}"
    # Idle once the episodes are over: no claim round goes on and on.
    claims = [stats.get("cmdstat_xautoclaim", {}).get("calls", 0) for stats in (stats_before, stats_after)]
    assert claims[1] - claims[0] == 0
