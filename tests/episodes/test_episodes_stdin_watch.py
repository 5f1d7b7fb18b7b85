"""--stop-on-stdin-close of korva-node and korva-teacher-server when standard input is no pipe from a starting
process: the command serves as without the option and says in one line that the option has nothing to watch; a
pipe still stops it when it closes."""

import os
import signal
import subprocess
import sys
import uuid

import pytest

SERVER_MODULE = "korva_core.networking.remote_agent.isolation_server"
NODE_MODULE = "korva_core.episodes.nodes"


def _command(which, redis_url):
    if which == "node":
        return ([sys.executable, "-m", NODE_MODULE, "agent", "--stop-on-stdin-close"],
                {"KORVA_REDIS_URL": redis_url, "KORVA_RUN_ID": f"stdin-{uuid.uuid4().hex[:8]}"},
                "agent node ready")
    return [sys.executable, "-m", SERVER_MODULE, "--port", "0", "--stop-on-stdin-close"], {}, "listening on "


def _start(which, redis_url, stdin, tmp_path):
    command, env, ready = _command(which, redis_url)
    if stdin == "closed":
        # Python shows a closed standard input as sys.stdin None; the child's descriptor 0 is closed before exec.
        def close_stdin():
            os.close(0)

        stdin_arg, preexec = None, close_stdin
    elif stdin == "file":
        path = tmp_path / "input.txt"
        path.write_text("a line nobody reads\n")
        stdin_arg, preexec = open(path, "rb"), None
    else:
        stdin_arg, preexec = subprocess.DEVNULL, None
    proc = subprocess.Popen(command, stdin=stdin_arg, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=dict(os.environ, **env), preexec_fn=preexec, cwd=tmp_path)
    if stdin == "file":
        stdin_arg.close()
    return proc, ready


@pytest.mark.parametrize("which", ["node", "teacher server"])
@pytest.mark.parametrize("stdin, kind", [("null", "a device such as /dev/null"), ("file", "a file"),
                                         ("closed", "closed")])
def test_an_input_that_is_no_pipe_leaves_the_command_serving_with_one_line(which, stdin, kind, redis_url, tmp_path):
    proc, ready = _start(which, redis_url, stdin, tmp_path)
    try:
        line = proc.stdout.readline().decode()
        assert line.startswith(ready), (line, proc.stderr.read() if proc.poll() is not None else "")
        # Still serving once ready: the option changed nothing but the line below. SIGTERM ends it as usual.
        assert proc.poll() is None
        proc.send_signal(signal.SIGTERM)
        _, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
        proc.wait()
    err = err.decode()
    assert proc.returncode == 0, err
    assert "Traceback" not in err and "Errno" not in err, err
    said = [text for text in err.splitlines() if "--stop-on-stdin-close" in text]
    assert len(said) == 1 and said[0].endswith(
        f"--stop-on-stdin-close has nothing to watch: standard input is {kind}, not a pipe from the starting "
        "process; serving until SIGTERM or SIGINT"), err


@pytest.mark.parametrize("which", ["node", "teacher server"])
def test_a_pipe_that_closes_still_stops_the_command(which, redis_url, tmp_path):
    command, env, ready = _command(which, redis_url)
    proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=dict(os.environ, **env), cwd=tmp_path)
    try:
        assert proc.stdout.readline().decode().startswith(ready)
        proc.stdin.close()
        proc.wait(timeout=60)
        err = proc.stderr.read().decode()
    finally:
        proc.kill()
        proc.wait()
    assert proc.returncode == 0 and "nothing to watch" not in err, err
