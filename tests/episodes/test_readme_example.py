"""The Python examples of the README (and of docs/), run as a user runs them: every code block as it stands, as a
file in a process of its own, against the tests' Redis (and, for a client of a teacher server, the documents' own
server command), printing what the text after it says it prints and nothing else."""

import contextlib
import os
import re
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path

import pytest
import redis

from korva_core.episodes.nodes import EnvRefused, check_env, run_names

ROOT = Path(__file__).resolve().parents[2]
README = ROOT / "README.md"
DOCUMENTS = [README, *sorted((ROOT / "docs").glob("*.md"))]
# The teacher server's address in the documents' client and server command.
TEACHER_ADDRESS = "127.0.0.1:1337"


@dataclass
class Example:
    document: Path
    heading: str  # of the section it stands in
    code: str
    prints: str | None  # what the text after it says it prints

    @property
    def name(self) -> str:
        return f"{self.document.name}: {self.heading}"


def _examples() -> list[Example]:
    found = []
    for document in DOCUMENTS:
        text = document.read_text()
        for block in re.finditer(r"^```python\n(.*?)^```\n", text, re.S | re.M):
            headings = re.findall(r"^#+ (.+)$", text[:block.start()], re.M)
            after = text[block.end():].lstrip("\n").split("\n\n", 1)[0]
            said = re.search(r"\bprints `([^`]+)`", after)
            found.append(Example(document, headings[-1] if headings else "", block.group(1),
                                 said.group(1) if said else None))
    return found


EXAMPLES = _examples()


def example_with(text):
    """The one example whose code holds `text`."""
    [example] = [example for example in EXAMPLES if text in example.code]
    return example


def run_example(code, tmp_path, *, cwd=None, **env):
    script = tmp_path / "example.py"
    script.write_text(code)
    # Run by the venv's interpreter alone, the venv not activated: the commands it installs are not on the PATH.
    venv_bin = os.path.dirname(sys.executable)
    path = os.pathsep.join(p for p in os.environ.get("PATH", "").split(os.pathsep) if p and p != venv_bin)
    return subprocess.run([sys.executable, str(script)], capture_output=True, text=True, cwd=cwd or tmp_path,
                          env={**{k: v for k, v in os.environ.items() if k != "VIRTUAL_ENV"}, "PATH": path, **env},
                          timeout=120)


def _teacher_server_command():
    """The documents' command that starts a teacher server (its arguments after ``python``)."""
    for document in DOCUMENTS:
        found = re.search(r"^```\n(python -m korva_core\.networking\.remote_agent\.isolation_server .*?)\n```",
                          document.read_text(), re.M)
        if found:
            command = found.group(1).split()
            assert command[command.index("--port") + 1] == TEACHER_ADDRESS.rsplit(":", 1)[1]
            return command[1:]
    raise AssertionError("no document gives the teacher server's command")


@contextlib.contextmanager
def served(code):
    """The code as it runs here: a client of the teacher server talks to the documents' server command, started
    on a free port (the documented one may be taken on a shared machine)."""
    if TEACHER_ADDRESS not in code:
        yield code
        return
    assert code.count(f'"{TEACHER_ADDRESS}"') == 1
    command = _teacher_server_command()
    command[command.index("--port") + 1] = "0"
    server = subprocess.Popen([sys.executable, *command], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              cwd=ROOT, env={**os.environ, "PYTHONUNBUFFERED": "1"})
    try:
        line = server.stdout.readline()
        assert line.startswith("listening on 127.0.0.1:"), line or server.stderr.read()
        yield code.replace(f'"{TEACHER_ADDRESS}"', f'"{line.split()[-1]}"')
    finally:
        server.terminate()
        server.wait(30)
        server.stdout.close()
        server.stderr.close()


def test_the_documents_python_examples_are_found():
    assert len(EXAMPLES) >= 3, [example.name for example in EXAMPLES]


@pytest.mark.parametrize("example", EXAMPLES, ids=[example.name for example in EXAMPLES])
def test_a_python_example_runs_as_written_and_prints_what_its_text_says(example, redis_url, tmp_path):
    assert example.prints, f"the text after the example of {example.name} does not say what it prints"
    # From the repository's root, as the teacher client is run: the other examples run anywhere.
    with served(example.code) as code:
        result = run_example(code, tmp_path, cwd=ROOT, KORVA_REDIS_URL=redis_url)
    # Its whole output: the one line, no warning, no log line, no traceback.
    assert (result.returncode, result.stdout, result.stderr) == (0, f"{example.prints}\n", ""), example.name
    if '"korva_core.episodes.nodes"' in example.code:
        # The run's streams, named from its run id, stay on the server.
        client = redis.Redis.from_url(redis_url)
        try:
            names = run_names("CartPole-v1", "nodes-example")
            assert sorted(k.decode() for k in client.keys("korva.nodes-example.*")) == sorted(
                set(names.all_streams()) - {names.episodes})
            client.delete(*names.all_streams())
        finally:
            client.close()


def test_the_readme_example_refused_by_the_server_stops_at_once_with_one_line(own_redis, tmp_path):
    server = own_redis(extra_args=["--requirepass", "right-one"])
    started = time.monotonic()
    result = run_example(example_with("WorldRelay(").code, tmp_path,
                         KORVA_REDIS_URL=f"redis://:wrong-one@127.0.0.1:{server.port}/0")
    assert time.monotonic() - started < 30  # a hang guard, the process's start included: not 151 s of retries
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr.splitlines() == [f"example stopped: cannot reach Redis at redis://:***@127.0.0.1:{server.port}"
                                          f"/0: invalid username-password pair or user is disabled."]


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
