"""The scripts' first set-up steps (scripts/lib.sh, sourced by each script before anything else): they run in a
service's environment (env -i: no $HOME, no PATH), and Ctrl-C stops them at any moment, even while a child that
swallows SIGINT runs."""

import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

# What scripts/demo and scripts/test do first, up to the interpreter's first call of make_venv.
FIRST_STEPS = f"""set -euo pipefail
source {str(ROOT / "scripts" / "lib.sh")!r}
ensure_system_packages
python=$(find_python)
version=$(python_version_of "$python")
interpreter_id "$python" >/dev/null
echo "found $python $version"
"""


def _script(tmp_path, text=FIRST_STEPS):
    path = tmp_path / "first-steps.sh"
    path.write_text(text)
    return path


def _sigint_at_its_default():
    """For a child run by a suite started with SIGINT ignored (nohup, a background job of a non-interactive shell):
    an ignored signal stays ignored across exec (subprocess's restore_signals leaves SIGINT alone), and bash cannot
    trap a signal ignored on entry. A script under test starts as from a terminal."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


@pytest.mark.parametrize("korva_python", ["", sys._base_executable])
def test_the_set_up_finds_a_python_without_home(tmp_path, korva_python):
    env = {name: value for name, value in os.environ.items() if name not in ("HOME", "PYENV_ROOT", "KORVA_PYTHON")}
    if korva_python:
        env["KORVA_PYTHON"] = korva_python
    result = subprocess.run(["bash", str(_script(tmp_path))], env=env, capture_output=True, text=True, timeout=120)
    assert "unbound variable" not in result.stderr, result.stderr
    if korva_python:
        assert result.returncode == 0 and result.stdout.startswith(f"found {korva_python} 3."), result.stderr
    else:  # whatever PATH offers, the search ends with a Python or the line that says none is there
        assert result.returncode == 0 or "no supported CPython" in result.stderr, result.stderr


# What the build's commands (pip, CMake, the compiler) are handed: a PATH on which the set-up's tools are.
TOOLS_SEEN = """
"$python" -c 'import os, shutil, sys
path = os.environ.get("PATH")
print("tools:", path is not None and all(shutil.which(tool, path=path) for tool in sys.argv[1:]))' g++ make redis-server
"""


@pytest.mark.parametrize("korva_python", ["", sys._base_executable])
def test_the_set_up_runs_in_a_services_empty_environment(tmp_path, korva_python):
    # env -i: nothing at all but what is named, not even PATH (bash looks commands up on a default of its own, but
    # hands its commands no PATH).
    env = {"KORVA_PYTHON": korva_python} if korva_python else {}
    result = subprocess.run(["/bin/bash", str(_script(tmp_path, FIRST_STEPS + TOOLS_SEEN))], env=env,
                            capture_output=True, text=True, timeout=120, cwd=tmp_path)
    assert "unbound variable" not in result.stderr, result.stderr
    if korva_python or result.returncode == 0:
        assert result.returncode == 0, result.stderr
        found, tools = result.stdout.splitlines()
        assert found.startswith(f"found {korva_python or '/'}") and tools == "tools: True", result.stdout
    else:  # no Python where a service's PATH leads: the line that says so
        assert "no supported CPython" in result.stderr, result.stderr


# A stand-in interpreter that answers as a supported CPython, each call taking a moment, and exits 0 on SIGINT as
# a child that catches it may (a Python probe caught starting up, pip): bash without a trap goes on after such a
# child, as it stops only once one was killed by the signal. Its last call (the interpreter's id) lasts longest.
SWALLOWING_PYTHON = """#!/bin/bash
args="$*"
answer() {
  case "$args" in *version_info*) echo 3.10 ;; *base_prefix*) echo /fake 3.10.0 ;; esac
  exit 0
}
trap answer INT
case "$args" in *base_prefix*) sleep 3 & ;; *) sleep 0.4 & ;; esac
wait
answer
"""


def test_ctrl_c_stops_the_first_set_up_steps_at_any_moment(tmp_path):
    script = _script(tmp_path)
    fake = tmp_path / "python"
    fake.write_text(SWALLOWING_PYTHON)
    fake.chmod(0o755)
    env = dict(os.environ, KORVA_PYTHON=str(fake))
    # Three calls of 0.4 s each in command substitutions, then one of 3 s that the script itself waits for: the
    # signal lands in the first, the second and the last.
    for delay in (0.05, 0.5, 1.6):
        proc = subprocess.Popen(["bash", str(script)], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                start_new_session=True, preexec_fn=_sigint_at_its_default)
        try:
            time.sleep(delay)
            os.killpg(proc.pid, signal.SIGINT)  # as a terminal's Ctrl-C reaches the whole foreground group
            out, err = proc.communicate(timeout=60)
        finally:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
        # Stopped (130 from the trap; -2 had the signal come before bash had set it), never carried on to the end.
        assert proc.returncode in (130, -signal.SIGINT) and out == b"", (delay, proc.returncode, out, err)


# A stand-in interpreter whose venv step makes bin/python at once and bin/pip only after HANG seconds, and prints a
# traceback when Ctrl-C stops it, as Python's venv and ensurepip do; its pip records each call, and fails saying why
# when PIP_FAILS is set.
VENV_PYTHON = """#!/bin/bash
if [ "$1" = -m ]; then
  mkdir -p "$3/bin" && cp "$0" "$3/bin/python"
  trap 'printf "Traceback (most recent call last):\\nKeyboardInterrupt\\n" >&2; exit 1' INT
  sleep "${HANG:-0}" & wait
  cp "$FAKE_PIP" "$3/bin/pip"
else
  echo /fake 3.10.0
fi
"""
FAKE_PIP = """#!/bin/bash
echo "$*" >> "$PIP_CALLS"
[ -z "${PIP_FAILS:-}" ] || { echo "ERROR: $PIP_FAILS" >&2; exit 1; }
"""


def test_a_venv_left_unfinished_is_made_again(tmp_path):
    script = tmp_path / "make-venv.sh"
    script.write_text(f"set -euo pipefail\nsource {str(ROOT / 'scripts' / 'lib.sh')!r}\nmake_venv \"$@\"\necho made\n")
    for name, text in (("python", VENV_PYTHON), ("pip", FAKE_PIP)):
        (tmp_path / name).write_text(text)
        (tmp_path / name).chmod(0o755)
    (tmp_path / "tmp").mkdir()
    venv = tmp_path / "venv"
    env = dict(os.environ, FAKE_PIP=str(tmp_path / "pip"), PIP_CALLS=str(tmp_path / "calls"),
               TMPDIR=str(tmp_path / "tmp"))
    command = ["bash", str(script), str(tmp_path / "python"), str(venv)]

    # Ctrl-C while the venv is being made: stopped, its traceback not shown, the venv left without pip.
    proc = subprocess.Popen(command, env=dict(env, HANG="30"), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            start_new_session=True, preexec_fn=_sigint_at_its_default)
    try:
        for _ in range(600):
            if (venv / "bin" / "python").exists():
                break
            time.sleep(0.05)
        os.killpg(proc.pid, signal.SIGINT)
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    assert proc.returncode == 130 and out == b"" and b"Traceback" not in err, (proc.returncode, out, err)
    assert (venv / "bin" / "python").exists() and not (venv / "bin" / "pip").exists()

    # The next set-up makes it again, whole; the one after finds it made.
    result = subprocess.run(command, env=env, capture_output=True, text=True, timeout=60)
    assert result.returncode == 0 and result.stdout == "made\n", result.stderr
    assert f"{venv} was left unfinished: making it again" in result.stderr
    assert (tmp_path / "calls").read_text().splitlines() == [
        "install -q --upgrade pip", f"install -q -r {ROOT / 'requirements-dev.txt'}"]
    result = subprocess.run(command, env=env, capture_output=True, text=True, timeout=60)
    assert result.returncode == 0 and result.stderr == "" and len((tmp_path / "calls").read_text().splitlines()) == 2

    # pip's output is shown when it fails; no log is left behind either way.
    (venv / ".requirements").write_text("an older list\n")
    result = subprocess.run(command, env=dict(env, PIP_FAILS="no matching distribution"), capture_output=True,
                            text=True, timeout=60)
    assert result.returncode == 1 and "ERROR: no matching distribution" in result.stderr, result.stderr
    assert list((tmp_path / "tmp").iterdir()) == []
