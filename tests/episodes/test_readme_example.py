"""The README's Python example, run as a user runs it: the same code, in a process of its own, against the tests'
Redis."""

import os
import re
import subprocess
import sys
from pathlib import Path

README = Path(__file__).resolve().parents[2] / "README.md"


def example_code():
    section = README.read_text().split("### Stepping episodes from Python", 1)[1]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


def test_the_readme_example_steps_an_episode_through_a_simulator_and_an_agent_relay(redis_url, tmp_path):
    result = subprocess.run([sys.executable, "-c", example_code()], capture_output=True, text=True, cwd=tmp_path,
                            env={**os.environ, "KORVA_REDIS_URL": redis_url}, timeout=120)
    assert result.returncode == 0, result.stderr
    assert "Traceback" not in result.stderr
    assert result.stdout.splitlines() == ["200 steps, return 200.0, step limit"]
