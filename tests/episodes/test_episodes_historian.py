"""The episode chain with the historian beside the relays: every step record of the host's episode loop becomes one
row of the merged step file, read back with duckdb."""

import duckdb

from korva_core.episodes.nodes import RunningNodes, caught_up, make_historian
from korva_core.episodes.runner import EpisodeRunner

from test_episodes_e2e import models, relays, wiring  # noqa: F401  (fixtures)


async def test_the_historian_records_every_step(redis_url, wiring, streams, models, tmp_path):
    episodes = streams.name("episodes")
    historian = make_historian(redis_url, str(tmp_path), episodes)
    recording = await RunningNodes(historian).start()
    nodes = await RunningNodes(*relays(redis_url, wiring)).start()
    try:
        async with EpisodeRunner(redis_url, episodes_stream=episodes, **vars(wiring)) as runner:
            await runner.setup()
            await runner.update_model(models["controller"])
            results = [await runner.run_episode(max_steps=20) for _ in range(2)]
    finally:
        await nodes.stop()
    await caught_up(historian)
    await recording.stop()
    con = duckdb.connect()
    path = historian._output_file
    columns = [c[0] for c in con.execute("DESCRIBE SELECT * FROM read_parquet(?)", [path]).fetchall()]
    # CartPole's four named sensors and its one action.
    assert columns[10:] == ["cart_position", "cart_velocity", "pole_angle", "pole_angular_velocity", "a_0"]
    rows = con.execute("SELECT episode_id, count(*), max(step_number), count(pole_angle), count(a_0) "
                       "FROM read_parquet(?) GROUP BY episode_id ORDER BY min(timestamp)", [path]).fetchall()
    # One row per agent reply: the reset's (step 0) and one per executed step.
    assert [(r[0], r[1]) for r in rows] == [(res.episode_id, res.steps + 1) for res in results]
    assert all(r[2] == r[1] - 1 and r[3] == r[1] and r[4] == r[1] for r in rows)


async def test_the_historian_file_tells_how_each_episode_ended(redis_url, wiring, streams, models, tmp_path):
    episodes = streams.name("episodes")
    historian = make_historian(redis_url, str(tmp_path), episodes)
    recording = await RunningNodes(historian).start()
    nodes = await RunningNodes(*relays(redis_url, wiring)).start()
    try:
        async with EpisodeRunner(redis_url, episodes_stream=episodes, **vars(wiring)) as runner:
            await runner.setup()
            await runner.update_model(models["left"])  # the pole falls: the simulation ends the episode
            fallen = await runner.run_episode(max_steps=100)
            await runner.update_model(models["controller"])  # the pole stays up: the step limit ends it
            limited = await runner.run_episode(max_steps=20)
    finally:
        await nodes.stop()
    await caught_up(historian)
    await recording.stop()
    assert (fallen.termination, limited.termination) == ("terminated", "step limit")
    con = duckdb.connect()
    ends = {}
    for episode_id, step, end, reason in con.execute(
            "SELECT episode_id, step_number, episode_end, termination_reason FROM read_parquet(?) ORDER BY timestamp",
            [historian._output_file]).fetchall():
        ends.setdefault(episode_id, []).append((step, end, reason))
    # Only the last step of each says how it ended: the step limit's as a time limit's truncation.
    assert ends[fallen.episode_id][-1][1] == "terminated"
    assert ends[limited.episode_id][-1] == (20, "truncated", "sim_truncated")
    for result in (fallen, limited):
        assert [end for _, end, _ in ends[result.episode_id][:-1]] == [None] * result.steps
