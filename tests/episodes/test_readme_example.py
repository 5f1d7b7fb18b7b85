"""The README's Python examples, run as a user runs them: the same code, as a file in a process of its own, against
the tests' Redis (and the README's own teacher server command)."""

import os
import re
import subprocess
import sys
import time
from pathlib import Path

import pytest
import redis

from korva_core.episodes.nodes import EnvRefused, check_env, run_names

ROOT = Path(__file__).resolve().parents[2]
README = ROOT / "README.md"


def example_code(heading):
    section = README.read_text().split(f"### {heading}\n", 1)[1]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


def run_example(code, tmp_path, *, cwd=None, **env):
    script = tmp_path / "example.py"
    script.write_text(code)
    # Run by the venv's interpreter alone, the venv not activated: the commands it installs are not on the PATH.
    venv_bin = os.path.dirname(sys.executable)
    path = os.pathsep.join(p for p in os.environ.get("PATH", "").split(os.pathsep) if p and p != venv_bin)
    return subprocess.run([sys.executable, str(script)], capture_output=True, text=True, cwd=cwd or tmp_path,
                          env={**{k: v for k, v in os.environ.items() if k != "VIRTUAL_ENV"}, "PATH": path, **env},
                          timeout=120)


def test_the_readme_example_steps_an_episode_through_a_simulator_and_an_agent_relay(redis_url, tmp_path):
    result = run_example(example_code("Stepping episodes from Python"), tmp_path, KORVA_REDIS_URL=redis_url)
    assert result.returncode == 0, result.stderr
    assert "Traceback" not in result.stderr
    assert result.stdout.splitlines() == ["200 steps, return 200.0, step limit"]


def test_the_readme_example_refused_by_the_server_stops_at_once_with_one_line(own_redis, tmp_path):
    server = own_redis(extra_args=["--requirepass", "right-one"])
    started = time.monotonic()
    result = run_example(example_code("Stepping episodes from Python"), tmp_path,
                         KORVA_REDIS_URL=f"redis://:wrong-one@127.0.0.1:{server.port}/0")
    assert time.monotonic() - started < 30  # a hang guard, the process's start included: not 151 s of retries
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr.splitlines() == [f"example stopped: cannot reach Redis at redis://:***@127.0.0.1:{server.port}"
                                          f"/0: invalid username-password pair or user is disabled."]


def test_the_readme_example_drives_korva_node_processes(redis_url, tmp_path):
    result = run_example(example_code("Driving korva-node processes from Python"), tmp_path, KORVA_REDIS_URL=redis_url)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["200 steps, return 200.0, step limit"]
    # Its nodes said nothing amiss (the perceptor relay never saw the make reply, the nodes stopped cleanly).
    assert result.stderr == ""
    # The run's streams, named from its run id.
    client = redis.Redis.from_url(redis_url)
    try:
        names = run_names("CartPole-v1", "nodes-example")
        assert sorted(k.decode() for k in client.keys("korva.nodes-example.*")) == sorted(
            set(names.all_streams()) - {names.episodes})
        client.delete(*names.all_streams())
    finally:
        client.close()


def test_the_environments_the_readme_names_for_the_demo_are_ones_it_drives():
    bullet = README.read_text().split("- `--env ENV_ID`", 1)[1].split("\n- ", 1)[0]
    named = re.findall(r"`([A-Za-z0-9]+-v\d+)`", bullet)
    refused = set(re.findall(r"refuses `([A-Za-z0-9]+-v\d+)` and `([A-Za-z0-9]+-v\d+)`", bullet)[0])
    assert len(named) == 11 and {"CartPole-v1", "Taxi-v4", "CliffWalking-v1"} <= set(named)
    for env_id in named:
        if env_id in refused:
            with pytest.raises(EnvRefused, match="deprecated"):
                check_env(env_id)
        else:
            check_env(env_id)


def test_the_readme_teacher_client_runs_as_a_file_against_the_readme_server_command(tmp_path):
    section = README.read_text().split("### Serving a teacher\n", 1)[1]
    command = re.search(r"```\n(python -m .*?)\n```", section).group(1).split()
    assert command[command.index("--port") + 1] == "1337"
    command[command.index("--port") + 1] = "0"  # a free port: 1337 may be taken on a shared machine
    server = subprocess.Popen([sys.executable, *command[1:]], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, cwd=ROOT, env={**os.environ, "PYTHONUNBUFFERED": "1"})
    try:
        line = server.stdout.readline()
        assert line.startswith("listening on 127.0.0.1:"), line or server.stderr.read()
        code = example_code("Serving a teacher")
        assert code.count('"127.0.0.1:1337"') == 1
        result = run_example(code.replace('"127.0.0.1:1337"', f'"{line.split()[-1]}"'), tmp_path, cwd=ROOT)
    finally:
        server.terminate()
        server.wait(30)
        server.stdout.close()
        server.stderr.close()
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["offset [0.3, 0.4], reward 0.50"]
