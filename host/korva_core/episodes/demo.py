"""Episodes of a real gymnasium simulation stepped through the simulator, perceptor and agent relays over Redis,
recorded by the episode historian.

Starts its own redis-server on a free loopback port unless --redis-url names one, runs the relays (as tasks of
this process, or each in a process of its own with --processes): the simulator relay, the perceptor relay when
the environment has perceptors (CartPole's add features derived from each observation) and the agent relay. The
agent's linear policies are sized from the environment's spaces (Box or Discrete observations, Discrete or Box
actions: every classic-control environment); the first episode runs a weak one, the next ones (after a model
update) CartPole's balancing controller, which reads the perceptor's "pole_angle_change" in place of the pole's
angular velocity, or a fixed random policy for the other environments. At the end it prints a table of the
episodes and the steps per second. The historian records every step in a Parquet file in --output; the demo reads
it back with duckdb and prints the rows per episode.

Each run has a run id (--run-id, a fresh one by default): its streams are korva.RUN.*, its simulation sim-RUN and
the historian's file v2_recordkeeper_RUN.parquet, so runs on one Redis server do not meet; a run id that another
demo is running on the server is refused at the start. The demo deletes its streams at the end unless
--keep-streams (on a server given with --redis-url: the demo's own server ends with the demo, and what its
historian did not write is said lost with it).

The Redis URL may also come from $KORVA_REDIS_URL (a URL with a password is better there than on a command line,
which every local user can read); the node processes of --processes get it, and the run id, only through their
environment. A server that is not there yet is waited for (up to --redis-wait seconds), one that refuses the demo
stops it at once. When Redis goes away during a run, its start and its end included, the demo waits for it (up to
--redis-wait seconds from the outage's start) and goes on; an episode whose messages Redis lost (restarted without
persistence) is run again.

Ctrl-C (or SIGTERM) stops the run within about 3 seconds (1.0 to 2.5 s measured on a busy machine): the table so
far, the historian's file, temporary files removed, exit status 130 (143). A second one quits at once. A standard
output that closes (korva-demo | head) stops it the same way, quietly, with exit status 141.
"""

from __future__ import annotations

if __name__ == "__main__":
    from korva_core.episodes.commands import loading_quietly

    loading_quietly()

import os

# Tiny matrices: BLAS worker threads would only spin beside the event loop and Redis.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse
import asyncio
import contextlib
import errno
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import uuid
from typing import Awaitable, Callable, NamedTuple

import redis.exceptions

from korva_core.episodes.nodes import (
    PERCEPTOR_GROUP,
    REDIS_AWAY,
    REDIS_URL_VARIABLE,
    REDIS_WAIT,
    RUN_ID_PATTERN,
    RUN_ID_VARIABLE,
    EnvRefused,
    EnvShape,
    RunNames,
    RunningNodes,
    add_verbosity_options,
    caught_up,
    command_name,
    describe,
    given_url,
    group_of,
    join_after_backlog,
    log_level,
    make_chain,
    make_historian,
    perceptors_for,
    refused_pending,
    run_names,
    seconds,
    verbosity_arguments,
)
from korva_core.episodes.nodes import check_env as nodes_check_env
from korva_core.episodes.runner import EpisodeLost, EpisodeResult, EpisodeRunner, RedisUnavailable, reach_redis
from korva_core.networking.redis_util import async_client_from_url, hurry, unreadable_url, writes_refused_for_now
from korva_core.networking.remote_agent.v2.agent_component import (
    CARTPOLE_CONTROLLER_BIAS,
    CARTPOLE_CONTROLLER_WEIGHTS,
    save_linear_policy,
)
from korva_core.networking.sim.v2.sim_component import STATE_KEYS
from korva_core.utils.logger import configure_console, get_logger
from korva_core.utils.process_util import free_loopback_port, start_redis_server, stop_process
from korva_core.utils.redaction import redacted_text, redacted_url

logger = get_logger(__name__)

# The CartPole controller with the perceptor's pole_angle_change (the angle's change over one 0.02 s step) in
# place of the pole's angular velocity: 2·θ̇ ≈ 100·Δθ.
PERCEIVED_CONTROLLER = {"cart_position": 0.1, "cart_velocity": 0.5, "pole_angle": 10.0, "pole_angle_change": 100.0}

# How long step records an earlier run of the same run id left pending wait before its historian takes them: above
# the time in which a historian acknowledges its own (it writes its rows every 2 s).
LEFTOVER_CLAIM_IDLE = 5.0


class DemoError(Exception):
    """Something the demo cannot run with: said in one line."""


class Interrupted(Exception):
    """Ctrl-C stopped the run; what it had done is shown and cleaned up."""


class ServerEnded(DemoError):
    """The demo's own Redis server ended during the run, and with it what it held."""


# ------------------------------------------------------------------ checks before anything starts --


def check_env(env_id: str) -> EnvShape:
    """The environment's shape (see ``nodes.check_env``); one the demo cannot drive is a DemoError."""
    try:
        return nodes_check_env(env_id)
    except EnvRefused as refused:
        raise DemoError(str(refused)) from None


def check_output(path: str) -> None:
    """The historian's folder exists (made if need be) and takes files; else a DemoError that says what is wrong
    with it. The system's own words would mislead here: "File exists" for a file in the folder's place, "No such
    file or directory" from a folder that takes no new entries (/proc's)."""
    folder = f"the historian's output folder {path!r}"
    if os.path.lexists(path) and not os.path.isdir(path):
        raise DemoError(f"{folder} is not a folder: it is {_what_is(path)}")
    try:
        os.makedirs(path, exist_ok=True)
    except OSError as error:
        raise DemoError(f"{folder} cannot be created: {_why_not_created(path, error)}") from None
    try:
        with tempfile.TemporaryFile(dir=path):
            pass
    except OSError as error:
        reason = _in_words(error) if error.errno in _TELLING_ERRORS else "it takes no new files"
        raise DemoError(f"{folder} is not writable: {reason}") from None


# Errors whose own words say what is wrong with a folder that takes no new entries.
_TELLING_ERRORS = {errno.EACCES, errno.EPERM, errno.EROFS, errno.ENOSPC, errno.EDQUOT, errno.ENAMETOOLONG}


def _in_words(error: OSError) -> str:
    text = error.strerror or str(error)
    return text[:1].lower() + text[1:]


def _what_is(path: str) -> str:
    if not os.path.exists(path):  # a link that leads nowhere
        return f"a link to {os.readlink(path)!r}, which does not exist" if os.path.islink(path) else "gone"
    mode = os.stat(path).st_mode
    for test, kind in ((stat.S_ISREG, "a file"), (stat.S_ISFIFO, "a named pipe"), (stat.S_ISSOCK, "a socket")):
        if test(mode):
            return kind
    return "a device"


def _why_not_created(path: str, error: OSError) -> str:
    if not os.path.isabs(path):
        try:
            os.getcwd()
        except FileNotFoundError:
            return "it would be in the working directory, which was deleted (an absolute --output goes elsewhere)"
    existing = path.rstrip("/") or "/"
    while existing not in ("", "/") and not os.path.lexists(existing):
        existing = os.path.dirname(existing)
    existing = existing or "."
    if not os.path.isdir(existing):
        return f"{existing!r} is not a folder (it is {_what_is(existing)})"
    if error.errno in (errno.EACCES, errno.EPERM, errno.EROFS):
        return f"{existing!r} is not writable ({_in_words(error)})"
    if error.errno in _TELLING_ERRORS:
        return _in_words(error)
    return f"{existing!r} takes no new folders"


def check_redis(url: str, wait: float, say: Callable[[str], None] = print) -> None:
    """Before any node starts: a server that refuses the demo (a wrong password, a user without permission) stops it
    at once; one that is not there yet is waited for, up to ``wait`` seconds, with one line saying so."""
    try:
        asyncio.run(reach_redis(url, wait, say))
    except (ValueError, ConnectionError) as error:  # RedisRefused, RedisUnavailable
        raise DemoError(str(error)) from None


# --------------------------------------------------------------------------------- Ctrl-C --


class Leftovers:
    """Processes and folders of this run that a second Ctrl-C, which ends the process at once, still removes."""

    def __init__(self) -> None:
        self.processes: list[subprocess.Popen] = []  # node processes: killed, so that none logs a lost server
        # Then the Redis server: killed too. It keeps nothing on disk, and told to stop it logged its shutdown into
        # its folder while that was being removed, which then stayed.
        self.servers: dict[str, subprocess.Popen] = {}  # the demo's own, by URL
        self.folders: list[str] = []
        self.output: str | None = None  # the historian's folder, where parts it had not merged stay
        self.run: argparse.Namespace | None = None  # the run's options, while it runs
        self.historian = None  # the run's historian, while it runs

    def quit_at_once(self, status: int = 130) -> None:
        for proc in self.processes:
            with contextlib.suppress(OSError):
                proc.kill()
        records = self._records_left()  # asked of the demo's own server before it goes
        for proc in self.servers.values():
            with contextlib.suppress(OSError):
                proc.kill()
        for folder in self.folders:
            shutil.rmtree(folder, ignore_errors=True)
        # Not print(): this runs in a signal handler, maybe in the middle of a print.
        with contextlib.suppress(OSError):
            os.write(sys.stdout.fileno(),
                     f"\n{self._parts_left()}{records}stopped at once\n".encode(errors="replace"))
        os._exit(status)

    def _records_left(self) -> str:
        """A line on the step records the historian had not recorded, counted: on a server given with --redis-url
        those still pending in its group (or not read yet), which only a run of the same run id reads; with the
        demo's own server those in none of its files, lost with the server."""
        run, historian = self.run, self.historian
        if run is None or historian is None:
            return ""
        count = _unwritten_now if run.own_redis else _unrecorded_now
        try:
            left = count(run.redis_url, historian)
        except Exception:  # the line is said without its count
            logger.debug("counting the unrecorded step records failed", exc_info=True)
            left = None
        if left == 0:
            return ""
        records = "the step records" if left is None else f"{left} step record{'s' * (left != 1)}"
        if run.own_redis:
            return f"{records} its historian had not written {'was' if left == 1 else 'were'} lost with the " \
                   f"demo's own Redis server\n"
        return (f"{records} its historian had not recorded stay{'s' * (left == 1)} pending on Redis at "
                f"{redacted_url(run.redis_url)}: only a run with --run-id {run.run_id} (and --output {run.output}) "
                f"records {'it' if left == 1 else 'them'}\n")

    def _parts_left(self) -> str:
        """A line on the historian's parts folders left unmerged, if any: the next historian of that folder merges
        the part files they hold into their file (and takes over the records they hold) and removes them."""
        if self.output is None:
            return ""
        with contextlib.suppress(OSError):
            folders = [os.path.join(self.output, name) for name in os.listdir(self.output) if name.endswith(".parts")]
            if folders:
                files = sum(name.startswith("part-") for folder in folders for name in os.listdir(folder))
                return (f"the historian's parts folders stay in {self.output!r} with {files} part "
                        f"file{'s' * (files != 1)}: the next run with --output {self.output} merges them into their "
                        f"file and removes the folders\n")
        return ""


LEFTOVERS = Leftovers()


def _unwritten_now(redis_url: str, historian) -> int:
    """How many step records of the historian's stream are in none of its files, at once (a signal handler asks):
    the stream's entries (the demo's own server holds this run's only) but the rows of its merged file, else of its
    part files, and the entries its handler refused."""
    with _quick_client(redis_url) as client:
        entries = int(client.xlen(historian.input_topic))
    # A part (or the merged file) a worker thread is writing is counted once it stands: the thread goes on while
    # this handler holds the event loop, and the file it renames into place stays.
    _writes_done(historian)
    merged = historian._output_file
    written = _rows_in([merged]) if merged and os.path.isfile(merged) else _rows_in(_parts_of(historian))
    return max(0, entries - written - _refused(historian))


def _writes_done(historian, patience: float = 2.0) -> None:
    """Waits, ``patience`` seconds at most, until no file of the historian is being written (their temporary names
    are ".NAME.writing", beside them)."""
    folders = [folder for folder in (historian._parts_dir, os.path.dirname(historian._output_file or "") or ".")
               if folder]

    def writing() -> bool:
        for folder in folders:
            with contextlib.suppress(OSError):  # a folder gone (merged and removed) has nothing being written
                if any(name.startswith(".") and name.endswith(".writing") for name in os.listdir(folder)):
                    return True
        return False

    deadline = time.monotonic() + patience
    while writing() and time.monotonic() < deadline:
        time.sleep(0.01)


def _unrecorded_now(redis_url: str, historian) -> int:
    """How many step records of the historian's stream its group has not recorded, at once (a signal handler asks):
    pending (but those its handler refused) or not read yet."""
    with _quick_client(redis_url) as client:
        stream = historian.input_topic
        group = next((g for g in client.xinfo_groups(stream) if g["name"] == historian.consumer_group.encode()), None)
        if group is None:
            return int(client.xlen(stream))
        return max(0, int(group["pending"] or 0) + int(group.get("lag") or 0) - _refused(historian))


@contextlib.contextmanager
def _quick_client(redis_url: str):
    """A blocking client that gives up within a second or two: asked from a signal handler that quits at once."""
    import redis

    client = redis.Redis.from_url(redis_url, socket_timeout=1, socket_connect_timeout=1)
    try:
        yield client
    finally:
        client.close()


def _refused(historian) -> int:
    return sum(topic == historian.input_topic for topic, _ in list(historian._failed_entries))


def _parts_of(historian) -> list[str]:
    """The part files in a historian's parts folder (not those it is writing)."""
    folder = historian._parts_dir
    try:
        return sorted(os.path.join(folder, name) for name in os.listdir(folder)
                      if name.startswith("part-") and name.endswith(".parquet"))
    except (OSError, TypeError):
        return []


def _rows_in(files: list[str]) -> int:
    """The rows of Parquet files, as their footers give them; a file that cannot be read counts none."""
    import pyarrow.parquet

    rows = 0
    for path in files:
        with contextlib.suppress(OSError, ValueError):  # pyarrow's errors derive from either
            rows += pyarrow.parquet.read_metadata(path).num_rows
    return rows


class Interrupts:
    """SIGINT and SIGTERM for the whole run: the first stops the run (``on_first``, while it runs; before, a
    KeyboardInterrupt) as Ctrl-C does, the second quits at once. ``status`` is the exit status the first one gives
    (130 for SIGINT, 143 for SIGTERM, as a shell reports a process ended by either). A closed standard output
    (``output_closed``) stops the run as the first one does, with SIGPIPE's status (141)."""

    SIGNALS = (signal.SIGINT, signal.SIGTERM)

    def __init__(self, leftovers: Leftovers = LEFTOVERS) -> None:
        self.presses = 0
        self.first: int | None = None  # the first signal's number
        self.on_first: Callable[[int], None] | None = None
        self.leftovers = leftovers

    def install(self) -> None:
        for signum in self.SIGNALS:
            signal.signal(signum, self._handle)

    @property
    def status(self) -> int:
        return 128 + (self.first or signal.SIGINT)

    def output_closed(self) -> None:
        """Standard output's reader went away (``korva-demo | head``): the run stops and cleans up as on Ctrl-C,
        quietly, and the demo exits as a command whose output closed does. It counts as no Ctrl-C: a Ctrl-C after
        it is the first, which stops the run (already stopping), and a second quits at once."""
        if self.first is None:
            self.first = signal.SIGPIPE
        if self.on_first is not None:
            self.on_first(signal.SIGPIPE)

    def _handle(self, signum, frame) -> None:
        self.presses += 1
        if self.presses > 1:
            self.leftovers.quit_at_once(self.status)
        self.first = signum
        if self.on_first is not None:
            self.on_first(signum)
        else:
            raise KeyboardInterrupt


class Output:
    """The demo's standard output, which its reader may close (``korva-demo | head -2``). The first write that
    finds it closed sends standard output to the null device from then on and calls ``on_closed`` once (from
    whichever thread wrote), so nothing fails on a closed pipe: no write, no flush, not the interpreter's at exit."""

    def __init__(self) -> None:
        self.closed = False
        self.on_closed: Callable[[], None] | None = None
        self._lock = threading.Lock()
        self._stream = None

    def install(self) -> None:
        self._stream = sys.stdout
        sys.stdout = _GuardedStream(sys.stdout, self._broken)

    def uninstall(self) -> None:
        if self._stream is not None:
            sys.stdout, self._stream = self._stream, None

    def _broken(self, stream) -> None:
        with self._lock:
            if self.closed:
                return
            self.closed = True
            # What the stream still holds goes there too, at its next flush.
            null = os.open(os.devnull, os.O_WRONLY)
            try:
                os.dup2(null, stream.fileno())
            finally:
                os.close(null)
        if self.on_closed is not None:
            self.on_closed()


class _GuardedStream:
    """A text stream whose writes and flushes on a closed pipe call ``broken`` in place of raising."""

    def __init__(self, stream, broken: Callable[[object], None]) -> None:
        self._stream = stream
        self._broken = broken

    def write(self, text: str) -> int:
        try:
            return self._stream.write(text)
        except BrokenPipeError:
            self._broken(self._stream)
            return len(text)

    def flush(self) -> None:
        try:
            self._stream.flush()
        except BrokenPipeError:
            self._broken(self._stream)
            with contextlib.suppress(BrokenPipeError):  # what it held goes to the null device now
                self._stream.flush()

    def __getattr__(self, name: str):
        return getattr(self._stream, name)


# ---------------------------------------------------------------------------- Redis and nodes --


@contextlib.contextmanager
def local_redis(say: Callable[[str], None] = print):
    """A redis-server on a free loopback port, without persistence."""
    if shutil.which("redis-server") is None:
        raise DemoError("redis-server is not installed (scripts/demo installs it), or pass --redis-url")
    port = free_loopback_port()
    workdir = tempfile.mkdtemp(prefix="korva-demo-redis-")
    LEFTOVERS.folders.append(workdir)
    try:
        # A session of its own: Ctrl-C reaches only the demo, which stops the nodes before the server. It ends with
        # the demo, however the demo ends (started before any thread of this process, as the parent-death signal
        # wants).
        try:
            proc = start_redis_server(port, workdir, new_session=True)
        except RuntimeError:
            raise DemoError("redis-server did not start") from None
        url = f"redis://127.0.0.1:{port}/0"
        LEFTOVERS.servers[url] = proc
        try:
            say(f"redis: a server of the demo's own at {url}")
            yield url
        finally:
            stop_process(proc, timeout=5)
            del LEFTOVERS.servers[url]
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
        LEFTOVERS.folders.remove(workdir)


# How long node processes get to stop, together, before they are killed: a node ends within a second (its read
# under way, 500 ms, and its batch).
NODE_STOP_PATIENCE = 5.0


class NodeProcesses:
    """Relays, each in a process of its own, started a few at a time."""

    def __init__(self, redis_url: str, env_id: str, run_id: str | None = None, options: list[str] = ()) -> None:
        # The URL (and its password) goes through the environment, never onto a command line.
        self.env = {**os.environ, REDIS_URL_VARIABLE: redis_url}
        self.env.pop(RUN_ID_VARIABLE, None)
        if run_id is not None:
            self.env[RUN_ID_VARIABLE] = run_id
        self.env_id = env_id
        self.options = list(options)
        self.procs: list[subprocess.Popen] = []
        self.roles: dict[int, str] = {}  # by process id

    async def start(self, roles: list[str] | None = None) -> "NodeProcesses":
        roles = roles or (["sim", "perceptor", "agent"] if perceptors_for(self.env_id) else ["sim", "agent"])
        started = []
        for role in roles:
            # A session of its own: Ctrl-C reaches only the demo, which stops the nodes in order.
            # It stops when its standard input closes: when the demo ends, however it ends.
            proc = subprocess.Popen([sys.executable, "-m", "korva_core.episodes.nodes", role, "--env", self.env_id,
                                     "--stop-on-stdin-close", *self.options], stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, text=True, start_new_session=True, env=self.env)
            self.procs.append(proc)
            self.roles[proc.pid] = role
            LEFTOVERS.processes.append(proc)
            started.append((role, proc))
        for role, proc in started:
            line = await asyncio.to_thread(proc.stdout.readline)
            if "ready" not in line:
                code = await asyncio.to_thread(proc.wait)
                raise DemoError(f"the {role} node process did not start (exit status {code})")
        return self

    async def stop(self, patience: float = NODE_STOP_PATIENCE) -> None:
        """SIGTERM to every node process, with SIGCONT for one that is stopped (SIGSTOP, Ctrl-Z in its terminal: a
        signal waits until it goes on); those still running ``patience`` seconds later are killed, each said in a
        warning."""
        for proc in self.procs:
            proc.terminate()
            proc.send_signal(signal.SIGCONT)
        loop = asyncio.get_running_loop()
        deadline = loop.time() + patience
        for proc in self.procs:
            try:
                await asyncio.to_thread(proc.wait, max(0.0, deadline - loop.time()))
            except subprocess.TimeoutExpired:
                logger.warning("the %s node process did not stop within %g s: killed", self.roles[proc.pid],
                               patience)
                proc.kill()
                await asyncio.to_thread(proc.wait)
            proc.stdin.close()
            proc.stdout.close()
            LEFTOVERS.processes.remove(proc)
        self.procs.clear()


class Chain:
    """The relays of the run, started a few at a time (in this process, or each in a process of its own)."""

    def __init__(self, args: argparse.Namespace, names: RunNames) -> None:
        self.processes = args.processes
        self.roles = ["sim", "perceptor", "agent"] if perceptors_for(args.env) else ["sim", "agent"]
        if args.processes:
            self.node_processes = NodeProcesses(args.redis_url, args.env, args.run_id,
                                                [*verbosity_arguments(args), "--redis-wait", repr(args.redis_wait)])
        else:
            self.relays = dict(zip(self.roles, make_chain(args.redis_url, args.env, names.streams)))
            self.running: list[RunningNodes] = []
        self.started: set[str] = set()

    async def start(self, roles: list[str]) -> None:
        self.started.update(roles)
        if self.processes:
            await self.node_processes.start(roles)
        else:
            nodes = RunningNodes(*[self.relays[role] for role in roles])
            self.running.append(nodes)
            await nodes.start()

    async def watch(self, *others: RunningNodes, server: subprocess.Popen | None = None) -> None:
        """Runs until a relay of the run (or a node of ``others``, or the demo's own Redis ``server``) ends by
        itself: then says which, as an error."""
        while True:
            await asyncio.sleep(0.2)
            if server is not None and server.poll() is not None:
                raise ServerEnded(f"the demo's own Redis server ended ({_how_ended(server.returncode)})")
            for nodes in (*others, *([] if self.processes else self.running)):
                for relay, task in zip(nodes.relays, nodes.tasks):
                    if task.done():
                        failure = None if task.cancelled() else task.exception()
                        name = type(relay).__name__
                        raise DemoError(f"the {name} failed: {describe(failure)}" if failure else f"the {name} stopped")
            if self.processes:
                for proc in self.node_processes.procs:
                    if proc.poll() is not None:
                        role = self.node_processes.roles[proc.pid]
                        raise DemoError(f"the {role} node process ended (exit status {proc.returncode})")

    async def stop(self) -> None:
        if self.processes:
            await self.node_processes.stop()
            return
        outcomes = await asyncio.gather(*(nodes.stop() for nodes in self.running), return_exceptions=True)
        for outcome in outcomes:  # all stopped at once; then the first failure
            if isinstance(outcome, BaseException):
                raise outcome


def _how_ended(code: int) -> str:
    if code < 0:
        with contextlib.suppress(ValueError):
            return f"killed by {signal.Signals(-code).name}"
    return f"exit status {code}"


async def drop_relay_streams(redis_url: str, names: RunNames) -> None:
    """Deletes what an earlier run of this run id left on its relays' streams (one killed outright leaves requests
    pending in the relays' groups): requests and replies of episodes nobody waits for any more, which the new
    relays would take back and answer before their set-up. The run holds its run id (``run_lease``). The episodes
    stream stays: the records on it are the historian's to record."""
    relay_streams = [name for name in names.all_streams() if name != names.episodes]
    client = async_client_from_url(redis_url)
    try:
        if await client.delete(*relay_streams):
            logger.info("deleted the relays' streams an earlier run of this run id left: %s", ", ".join(relay_streams))
    finally:
        await client.aclose()


class Backlog(NamedTuple):
    """What the historian's group holds of its stream at a moment."""

    records: int  # entries not recorded yet: delivered but not acknowledged, or not read yet
    refused: int  # pending entries its handler refused (not JSON, not a step record): no historian records them


async def unrecorded(redis_url: str, historian) -> Backlog:
    """The historian's backlog on its stream (none when the stream or the group does not exist)."""
    client = async_client_from_url(redis_url)
    try:
        try:
            group = await group_of(client, historian)
        except redis.exceptions.ResponseError:  # no such stream
            return Backlog(0, 0)
        if group is None:
            return Backlog(0, 0)
        pending = int(group["pending"] or 0)
        refused = await refused_pending(client, historian, pending)
        return Backlog(pending - refused + int(group.get("lag") or 0), refused)
    finally:
        await client.aclose()


@contextlib.contextmanager
def run_id_setting(run_id: str | None):
    """The settings' run id while a node that reads it (the historian names its file after it) is made."""
    from korva_core.settings import settings

    before = settings.RUN_ID
    settings.RUN_ID = run_id
    try:
        yield
    finally:
        settings.RUN_ID = before


# ----------------------------------------------------------------------------------- output --


def perceived(result: EpisodeResult, features: list[str]) -> tuple[int, int]:
    """(how many of the episode's agent observations held every perceptor feature, how many there were)."""
    return sum(1 for reply in result.replies
               if all(f in (reply.get("result", {}).get("sensors_filtered") or {}) for f in features)), len(
        result.replies)


def shown_return(value: float) -> str:
    """A return with one decimal; a small negative one is 0.0, not -0.0."""
    return f"{round(value, 1) + 0.0:.1f}"


def print_table(results: list[EpisodeResult], seconds: float, features: list[str],
                seen: dict[str, tuple[int, int]]) -> None:
    if not results:
        print("\nno episode finished", flush=True)
        return
    print()
    print(f"{'episode':>7}  {'steps':>6}  {'return':>8}  {'ended by':<10}  {'seconds':>8}  agent saw the features")
    for i, r in enumerate(results, 1):
        saw = "{}/{} observations".format(*seen[r.episode_id]) if features else "(no perceptors)"
        print(f"{i:>7}  {r.steps:>6}  {shown_return(r.total_return):>8}  {r.termination:<10}  {r.seconds:>8.2f}  "
              f"{saw}")
    if features:
        print(f"\nperceptor features: {', '.join(features)}")
    steps = sum(r.steps for r in results)
    if seconds > 0:
        relays = "the three relays" if features else "both relays"
        print(f"\n{steps} steps in {seconds:.2f} s: {steps / seconds:.0f} steps per second through {relays}")
    sys.stdout.flush()


def policies(models: str, shape: EnvShape, features: list[str]) -> tuple[str, str, str]:
    """(weak policy, the policy after it, what they are), sized from the environment's sensors and actions; on
    CartPole the controller reads the perceptor's feature when there is one. Written into ``models``; a folder that
    takes them not (a full disk) is a DemoError that names it: a failed write's own error names no file."""
    try:
        return _policies(models, shape, features)
    except OSError as error:
        raise DemoError(f"cannot write the agent's policies into the temporary folder {models!r}: "
                        f"{_in_words(error)}") from None


def _policies(models: str, shape: EnvShape, features: list[str]) -> tuple[str, str, str]:
    inputs = sum(shape.sensor_sizes.values()) + len(features)
    outputs = shape.outputs
    family = shape.env_id.split("/")[-1].rsplit("-v", 1)[0]
    if family == "CartPole" and list(shape.sensor_sizes) == list(STATE_KEYS["CartPole"]):
        keys = list(STATE_KEYS["CartPole"]) + features
        weak = save_linear_policy(os.path.join(models, "weak.json"), [[0.0] * len(keys)] * 2, [1, 0])
        if features:
            right = [PERCEIVED_CONTROLLER.get(key, 0.0) for key in keys]
            weights = [[0.0] * len(keys), right]
        else:
            weights = CARTPOLE_CONTROLLER_WEIGHTS
        controller = save_linear_policy(os.path.join(models, "controller.json"), weights, CARTPOLE_CONTROLLER_BIAS)
        reads = " (it reads the perceptor's pole_angle_change)" if features else ""
        return weak, controller, f"a weak policy for episode 1, the balancing controller after it{reads}"
    import numpy as np

    weak = save_linear_policy(os.path.join(models, "weak.json"), np.zeros((outputs, inputs)), np.zeros(outputs))
    weights = np.random.default_rng(0).normal(0.0, 1.0, (outputs, inputs))
    fixed = save_linear_policy(os.path.join(models, "random.json"), weights, np.zeros(outputs))
    return weak, fixed, (f"a zero policy for episode 1, a fixed random one after it ({inputs} inputs, "
                         f"{outputs} outputs)")


def print_recorded(path: str | None) -> dict[str, int]:
    """Rows per episode of the historian's merged file, read back with duckdb: printed, and returned by episode id."""
    if not path or not os.path.exists(path):
        print("\nthe historian wrote no step file", flush=True)
        return {}
    import duckdb
    import pyarrow.parquet

    # Opened here and handed over as a file: duckdb's read_parquet() takes a path for a pattern, expanding a '~'
    # and globbing '*', '?', '[...]' and '{...}', so it could read another run's file than the one just written.
    with open(path, "rb") as file:
        steps = pyarrow.parquet.read_table(file, columns=["episode_id", "step_number", "timestamp"])
    con = duckdb.connect()
    try:
        con.register("steps", steps)
        rows = con.execute("SELECT episode_id, count(*), max(step_number) FROM steps GROUP BY episode_id "
                           "ORDER BY min(timestamp)").fetchall()
    finally:
        con.close()
    print(f"\nrecorded by the historian ({path}):")
    print(f"{'episode id':<32}  {'rows':>6}  {'last step':>9}")
    for episode_id, count, last in rows:
        print(f"{str(episode_id):<32}  {count:>6}  {str(last):>9}")
    sys.stdout.flush()
    return {str(episode_id): count for episode_id, count, _ in rows}


# -------------------------------------------------------------------------------------- run --


class StopRequest:
    """The first Ctrl-C (or SIGTERM) of a run: cancels the run's work (or keeps it from starting)."""

    def __init__(self, say: Callable[[str], None]) -> None:
        self.say = say
        self.requested = False
        self.work: asyncio.Future | None = None

    def __call__(self, signum: int = signal.SIGINT) -> None:
        if not self.requested:
            self.requested = True
            why = "" if signum == signal.SIGINT else f" on {signal.Signals(signum).name}"
            self.say(f"\nstopping{why} (Ctrl-C again quits at once) ...")
            # A server that went silent holds up each step of the clean-up for a second at most.
            hurry()
            if self.work is not None:
                self.work.cancel()


async def run(args: argparse.Namespace, interrupts: Interrupts | None = None) -> list[EpisodeResult]:
    """The demo's run on the Redis server of ``args.redis_url``: the table and the historian's rows are printed
    even when it fails or is interrupted (then ``Interrupted`` is raised once everything is cleaned up)."""
    say = (lambda text: None) if args.quiet else (lambda text: print(text, flush=True))
    stop = StopRequest(say)
    if interrupts is not None:
        loop = asyncio.get_running_loop()
        interrupts.on_first = lambda signum: loop.call_soon_threadsafe(stop, signum)
        if interrupts.first is not None:  # standard output closed before the run started
            stop(interrupts.first)
    try:
        shape = await asyncio.to_thread(check_env, args.env)  # it runs the simulator component's coroutines
        if stop.requested:
            raise Interrupted()
        server = LEFTOVERS.servers.get(args.redis_url) if args.own_redis else None
        patience = RedisPatience(args.redis_url, args.redis_wait, say, server, stop)
        async with run_lease(args.redis_url, run_names(args.env, args.run_id), args.run_id, patience):
            return await _run(args, shape, stop, say, patience)
    finally:
        if interrupts is not None:
            interrupts.on_first = None
        LEFTOVERS.run = LEFTOVERS.historian = None


class RedisPatience:
    """Runs the demo's own Redis steps (its mark, the streams it drops, counts and deletes, the historian's last
    reads) through an outage (or a server that refuses writes for now): a step that finds the server away is run
    again from its start once it is back, for up to ``wait`` seconds from the outage's start (then
    ``RedisUnavailable``), said once per outage. The wait is
    the outage's, not each step's: steps that meet one outage one after another share it. The demo's own server
    that ended is not waited for, nor is any server once the run was asked to stop (Ctrl-C, SIGTERM): a stop
    keeps its promise whatever Redis does."""

    def __init__(self, redis_url: str, wait: float, say: Callable[[str], None],
                 server: subprocess.Popen | None = None, stop: StopRequest | None = None) -> None:
        self.redis_url = redis_url
        self.wait = wait
        self.say = say
        self.server = server
        self.stop = stop
        self.since: float | None = None  # when the outage under way began (monotonic)
        self.gave_up: RedisUnavailable | None = None  # the last wait that ran out

    def _stopping(self) -> bool:
        return self.stop is not None and self.stop.requested

    async def __call__(self, step: Callable[[], Awaitable]):
        pause = 0.05
        while True:
            try:
                result = await step()
            except redis.exceptions.RedisError as error:
                # A server that refuses writes for now (out of memory, a failed save, a replica) is waited for as one
                # that went away, as the episode loop waits for it.
                away = isinstance(error, REDIS_AWAY)
                if not away and not writes_refused_for_now(error):
                    raise
                now = time.monotonic()
                shown = redacted_url(self.redis_url)
                if self.since is None:
                    self.since = now
                    what = "went away" if away else "refuses writes"
                    self.say(f"\nRedis at {shown} {what} ({error}); waiting for it")
                left = self.since + self.wait - now
                if left <= 0 or self._stopping() or (self.server is not None and self.server.poll() is not None):
                    # The demo stops: a server that stays silent holds up each step of its clean-up for a moment.
                    hurry()
                    if left > 0:  # not waited for (the run was asked to stop, or the server ended): no outage's fault
                        raise RedisUnavailable(f"Redis at {shown} {'is away' if away else 'refuses writes'}: "
                                               f"{error}") from None
                    self.gave_up = RedisUnavailable(f"Redis at {shown} has {'been away' if away else 'refused writes'}"
                                                    f" for more than {self.wait:g} s: {error}")
                    raise self.gave_up from None
                await asyncio.sleep(min(pause, left))
                pause = min(pause * 2, 1.0)
            else:
                self.since = None
                return result

    def left(self) -> float:
        """What is left of the wait: all of it, unless an outage is under way."""
        if self._stopping():
            return 0.0
        return self.wait if self.since is None else max(0.0, self.since + self.wait - time.monotonic())

    def met_since(self, since: float | None) -> None:
        """Another step met the server away since ``since`` (monotonic; None: it did not): the outage under way is
        the same one, and what is left of its wait is what is left since then."""
        if since is not None:
            self.since = since if self.since is None else min(self.since, since)


# How long a run's mark on its server outlives a demo killed outright; a running demo renews it five times as often.
LEASE_SECONDS = 10.0


@contextlib.asynccontextmanager
async def run_lease(redis_url: str, names: RunNames, run_id: str, patience: RedisPatience | None = None):
    """The run's mark on its Redis server while it runs: a demo started with the same run id meanwhile is refused
    at its start (its nodes and historian would share this run's streams, groups and simulation). An outage as it
    is set or removed is waited out by ``patience``."""
    client = async_client_from_url(redis_url)
    token = uuid.uuid4().hex.encode()
    patience = patience or RedisPatience(redis_url, 0.0, lambda text: None)
    lease = _Lease(client, names.lease, token)

    async def mark() -> bool:
        if await lease.set(nx=True):
            return True
        # A SET whose answer an outage lost may have set it.
        return await client.get(names.lease) == token

    async def unmark() -> None:
        if await client.get(names.lease) == token:
            await client.delete(names.lease)

    try:
        if not await patience(mark):
            raise DemoError(f"run {run_id} is running on Redis at {redacted_url(redis_url)}: another demo runs it "
                            f"(the mark of one killed outright lapses within {LEASE_SECONDS:g} s); give this one "
                            f"another --run-id")
        keeper = asyncio.ensure_future(_keep_lease(lease))
        try:
            yield
        finally:
            keeper.cancel()
            await asyncio.gather(keeper, return_exceptions=True)
            with contextlib.suppress(*REDIS_AWAY, RedisUnavailable):  # left, the mark lapses by itself
                await patience(unmark)
    finally:
        await client.aclose()


class _Lease:
    """Sets the run's mark to lapse at a moment of the server's clock, LEASE_SECONDS after it was sent: a SET that
    a frozen server (its connection cut for silence) runs once it answers again, after the demo has ended, brings
    back no mark that outlives the demo by more than that."""

    def __init__(self, client, key: str, token: bytes) -> None:
        self.client, self.key, self.token = client, key, token
        self.ahead: float | None = None  # how far the server's clock is ahead of this process's, in seconds

    async def set(self, **options) -> bool:
        if self.ahead is None:
            try:
                sent = time.time()
                seconds, micros = await self.client.time()
                self.ahead = seconds + micros / 1e6 - (sent + time.time()) / 2
            except redis.exceptions.ResponseError:  # a user without TIME: the mark lapses LEASE_SECONDS after
                self.ahead = float("nan")            # the server runs the SET
        if self.ahead != self.ahead:
            options["px"] = int(LEASE_SECONDS * 1000)
        else:
            options["pxat"] = int((time.time() + self.ahead + LEASE_SECONDS) * 1000)
        return bool(await self.client.set(self.key, self.token, **options))


async def _keep_lease(lease: _Lease) -> None:
    while True:
        await asyncio.sleep(LEASE_SECONDS / 5)
        # An outage, or a server that takes no writes for now: renewed once the server takes it again.
        try:
            await lease.set()
        except redis.exceptions.RedisError as error:
            if not isinstance(error, REDIS_AWAY) and not writes_refused_for_now(error):
                raise


async def _run(args: argparse.Namespace, shape: EnvShape, stop: StopRequest, say: Callable[[str], None],
               patience: RedisPatience) -> list[EpisodeResult]:
    names = run_names(args.env, args.run_id)
    features = [p.name for p in perceptors_for(args.env)]
    results: list[EpisodeResult] = []
    seen: dict[str, tuple[int, int]] = {}
    models = tempfile.mkdtemp(prefix="korva-demo-models-")
    LEFTOVERS.folders.append(models)
    chain = Chain(args, names)
    with run_id_setting(args.run_id):
        historian = make_historian(args.redis_url, args.output, names.episodes)
    historian.stop_redis_wait = args.redis_wait  # for its last commits
    LEFTOVERS.run, LEFTOVERS.historian = args, historian
    recording = RunningNodes(historian)
    lost_records = False
    started = time.perf_counter()
    runner: EpisodeRunner | None = None  # the run's episode loop, once made

    async def again(what: str, step):
        """step(), run again from its start when Redis lost its messages."""
        nonlocal lost_records
        while True:
            try:
                return await step()
            except EpisodeLost as lost:
                lost_records = True
                say(f"\n{lost}: {what} again")

    async def setup(runner: EpisodeRunner) -> None:
        if "perceptor" in chain.roles and "perceptor" not in chain.started:
            # The perceptor relay joins the simulator's output after the make reply, which is the runner's and
            # not a message the perceptor relay takes.
            made = await runner.make(args.env)
            client = async_client_from_url(args.redis_url)
            try:
                await patience(lambda: join_after_backlog(client, names.streams.sim_output, PERCEPTOR_GROUP))
            finally:
                await client.aclose()
            await chain.start(["perceptor"])
            await runner.setup(args.env, made=made)
        else:
            await runner.setup(args.env)

    async def episodes() -> None:
        nonlocal started, runner
        say(f"run {args.run_id}: {args.env}, {'a process per relay' if args.processes else 'relays in this process'}")
        await patience(lambda: drop_relay_streams(args.redis_url, names))
        left = (await patience(lambda: unrecorded(args.redis_url, historian))).records
        if left:
            # Their historian is gone (one demo runs a run id at a time): its entries are taken over soon, not
            # after the minute that guards a historian that may still be alive.
            say(f"an earlier run of {args.run_id} left {left} step records unrecorded: this run's historian "
                f"records them")
            historian.claim_min_idle = LEFTOVER_CLAIM_IDLE
        await recording.start()
        await chain.start(["sim", "agent"])
        weak, second, story = policies(models, shape, features)
        started = time.perf_counter()
        runner = EpisodeRunner(args.redis_url, sim_id=names.sim_id, episodes_stream=names.episodes,
                               redis_wait=args.redis_wait, on_outage=lambda text: say(f"\n{text}"),
                               on_setup_again=lambda text: say(f"\n{text}"), **vars(names.streams))
        async with runner:
            say("set-up: make, spaces and sensors, waiting for the agent's observation schema ...")
            await again("the set-up", lambda: setup(runner))
            await again("the model update", lambda: runner.update_model(weak))
            say(f"model: {story}")
            tty = sys.stdout.isatty() and not args.quiet

            def progress(result: EpisodeResult, _reply) -> None:
                if tty:
                    print(f"\r  episode {len(results) + 1}: step {result.steps}", end="", flush=True)

            for episode in range(args.episodes):
                result = await again(f"episode {episode + 1}",
                                     lambda: runner.run_episode(max_steps=args.max_steps, on_step=progress))
                # The agent's replies are counted and let go: kept, a long run grows by kilobytes a step.
                seen[result.episode_id] = perceived(result, features)
                result.replies = []
                results.append(result)
                say(f"\r  episode {episode + 1}: {result.steps} steps, return {shown_return(result.total_return)}, "
                    f"{result.termination}")
                if episode == 0 and args.episodes > 1:
                    await again("the model update", lambda: runner.update_model(second))

    async def watched() -> None:
        """The episodes, ended at once when a node of the run (or the demo's own Redis server) ends by itself."""
        server = LEFTOVERS.servers.get(args.redis_url) if args.own_redis else None
        body = asyncio.ensure_future(episodes())
        watcher = asyncio.ensure_future(chain.watch(recording, server=server))
        try:
            done, _ = await asyncio.wait({body, watcher}, return_when=asyncio.FIRST_COMPLETED)
            if watcher in done:
                watcher.result()
            body.result()
        finally:
            for task in (body, watcher):
                task.cancel()
            await asyncio.gather(body, watcher, return_exceptions=True)

    stop.work = work = asyncio.ensure_future(watched())
    if stop.requested:
        work.cancel()
    failed = False
    ended: ServerEnded | None = None
    try:
        await work
    except asyncio.CancelledError:
        if not stop.requested:  # our own caller's cancellation
            failed = True
            raise
    except ServerEnded as error:
        failed, ended = True, error
        raise
    except RedisUnavailable:
        # The demo stops: a server that stays silent holds up each step of the clean-up for a moment only.
        failed = True
        hurry()
        raise
    except BaseException:
        failed = True
        raise
    finally:
        seconds = time.perf_counter() - started
        # An outage the episodes met is the one the clean-up meets, if it lasts: its wait goes on, not again.
        patience.met_since(runner.outage_since if runner is not None else None)
        # A Ctrl-C during the clean-up counts as the first one; a second quits at once.
        problems = await clean_up(args, names, chain, recording, historian, models, results, seen, seconds,
                                  features, check_records=not lost_records, server_ended=ended is not None,
                                  run_failed=failed, say=say, patience=patience)
        # The last line tells one failure (the run's own first); the others are logged above it.
        for problem in problems[0 if failed else 1:]:
            logger.error("%s", problem)
        if problems and not failed:
            raise problems[0]
        if ended is not None:
            raise ServerEnded(f"{ended}: {_recorded_in_parts(historian, args.output)}") from None
    if stop.requested:
        raise Interrupted()
    return results


async def clean_up(args, names: RunNames, chain: Chain, recording: RunningNodes, historian, models: str,
                   results: list[EpisodeResult], seen: dict[str, tuple[int, int]], seconds: float,
                   features: list[str], *, check_records: bool, server_ended: bool = False,
                   run_failed: bool = False, say: Callable[[str], None],
                   patience: RedisPatience | None = None) -> list[BaseException]:
    """Stops the nodes, prints the table, has the historian write its file and shows it, deletes the run's streams
    (unless kept) and the temporary models. Every step runs whatever the others did; the failures are returned
    (and logged). When the demo's own Redis server ended (``server_ended``), what needs it is left out: the
    historian writes what it holds into its parts, which cannot be committed and merged without the server. An
    outage is waited out (``patience``), the historian's last commits by the historian itself, all of it within
    one wait for the outage."""
    problems: list[BaseException] = []
    patience = patience or RedisPatience(args.redis_url, 0.0, lambda text: None)

    async def attempt(what: str, step, into: list[BaseException] = problems) -> DemoError | None:
        try:
            await step()
        except Exception as error:
            text = f"{what} failed: {redacted_text(describe(error), args.redis_url)}"
            logger.debug(text, exc_info=True)
            into.append(DemoError(text))
            return into[-1]
        return None

    unread: str | None = None  # why the historian may not have read every record, said after the table
    read_all = False  # it read every record the server held

    async def records() -> None:
        # The historian writes its file when it stops, once it has read every record (unless Redis lost some).
        nonlocal unread, read_all
        try:
            if not check_records:
                unread = "Redis lost records during the run: the historian's file lacks them"
            elif recording.tasks:
                # Not while its flushes fail (a full disk): each try, every 2 s, would only fail again; its shutdown
                # tries once more.
                read_all = await patience(
                    lambda: caught_up(historian, give_up=lambda: historian._flush_failure is not None))
        except (*REDIS_AWAY, RedisUnavailable):
            unread = "the historian could not read the last records: Redis is away"

    historian_problems: list[BaseException] = []
    historian_failed: DemoError | None = None

    async def historian_stops() -> None:
        nonlocal historian_failed
        if server_ended:
            # What the historian holds goes into its parts; their commits, the merge and the streams need the
            # server.
            historian.stop_redis_wait = 0.0
            await attempt("the historian's shutdown", recording.stop, historian_problems)
            return
        await attempt("the historian's last records", records, historian_problems)
        historian.stop_redis_wait = patience.left()  # an outage under way has used some of it
        stopping = time.monotonic()
        historian_failed = await attempt("the historian's shutdown", recording.stop, historian_problems)
        if historian_failed is not None:
            # It may have waited for Redis (its last commits): a server away after it has been away that long.
            patience.met_since(stopping)

    async def relays_stop() -> None:
        await attempt("stopping the relays", chain.stop)
        print_table(results, seconds, features, seen)

    # The historian stops beside the relays: what it records is the episode loop's, which has ended.
    await asyncio.gather(relays_stop(), historian_stops())
    problems.extend(historian_problems)
    if unread is not None:
        say(f"\n{unread}")
    if server_ended:
        _remove_models(models)
        return problems
    recorded: dict[str, int] = {}

    async def read_file() -> None:
        recorded.update(await asyncio.to_thread(print_recorded, historian._output_file))

    await attempt("reading the historian's file", read_file)
    if results and not os.path.isfile(historian._output_file or ""):
        problems.append(DemoError("the historian wrote no step file (its log lines above say why)"))
    elif results and check_records and historian_failed is None:
        # Every step of the table's episodes is in the file, unless Redis lost records or is away.
        expected = {result.episode_id: result.steps + 1 for result in results}  # its reset and each step
        missing = sum(max(0, rows - recorded.get(episode, 0)) for episode, rows in expected.items())
        if missing:
            lacks = (f"{missing} of the {sum(expected.values())} step records of this run's episodes are not in "
                     f"the historian's file")
            if read_all:  # it read all the server held: the server lost them
                problems.append(DemoError(f"Redis at {redacted_url(args.redis_url)} lost step records before the "
                                          f"historian read them (restarted without persistence?): {lacks}"))
            elif patience.gave_up is not None:  # they wait on the server, unread
                problems.append(DemoError(f"{patience.gave_up}; {lacks}"))

    async def streams() -> None:
        # What the historian has not recorded stays pending in its group: deleted, it would be lost for good.
        nonlocal historian_failed
        away: BaseException | None = None  # the outage that keeps the streams on the server
        try:
            left, refused = await patience(lambda: unrecorded(args.redis_url, historian))
        except (*REDIS_AWAY, RedisUnavailable) as error:
            # Not known to hold nothing unrecorded: deleted, what they hold would be lost.
            left, refused, away = None, 0, error
        keep = historian_failed is not None or left or args.keep_streams
        own = args.own_redis
        if refused:
            # Kept, they would read as records a run with this run id takes over; --keep-streams keeps them to
            # look at (the historian's error lines name them).
            if own:
                fate = "; they go with the demo's own Redis server"
            else:
                fate = "" if keep else "; they go with this run's streams (--keep-streams keeps them)"
            say(f"\nthe historian could not read {refused} entr{'y' if refused == 1 else 'ies'} of "
                f"{historian.input_topic} (its error lines above say why) and left them pending in its group "
                f"{historian.consumer_group}{fate}")
        if own and (historian_failed is not None or left):
            # The demo's own server ends with the demo, and what it holds goes with it: said, and the run fails.
            count = f"{left} step records" if left else "the step records"
            lost = (f"{count} its historian did not write are lost with the demo's own Redis server (on a server "
                    f"given with --redis-url they stay for a run with the same --run-id to record)")
            if historian_failed is None:
                problems.append(DemoError(lost))
                return
            said = _shutdown_failure(historian, args.output, historian_failed)
            # Nothing is said lost when the historian's group held nothing it had not recorded.
            historian_failed = _replaced(problems, historian_failed, f"{said}; {lost}" if left != 0 else said)
            return
        if historian_failed is not None or left:
            count = f" ({left} step records unrecorded)" if left else ""
            how = (f"this run's streams are kept{count}: a run with --run-id {args.run_id} records what its "
                   f"historian did not")
            if historian_failed is not None:  # the line that tells the failure says it
                said = _shutdown_failure(historian, args.output, historian_failed)
                historian_failed = _replaced(problems, historian_failed, f"{said}; {how}")
            else:
                say(f"\n{how}")
            return
        if args.keep_streams:
            say(f"\nkept this run's streams: {', '.join(names.all_streams())}")
            return
        if away is None:
            # The ledgers the historian keeps beside its streams (where its group started, what each of its
            # consumers committed) go with them.
            ledgers = [f"{topic}.historian.{historian.consumer_group}"
                       for topic in (historian.input_topic, historian.training_results_topic) if topic]
            client = async_client_from_url(args.redis_url)
            try:
                await patience(lambda: client.delete(*names.all_streams(), *ledgers))
            except (*REDIS_AWAY, RedisUnavailable) as error:
                away = error
            finally:
                await client.aclose()
        if away is not None and not own:
            # No failure of the run: the next run of this run id records what they may hold, and deletes them.
            say(f"\nthis run's streams stay on the server: {redacted_text(describe(away), args.redis_url)} (a run "
                f"with --run-id {args.run_id} records what they may hold unrecorded, and deletes them)")

    await attempt("deleting this run's streams", streams)
    if historian_failed is not None and patience.gave_up is not None and not run_failed:
        # The outage is what the run failed of; the historian's line above it says what it left.
        problems.insert(problems.index(historian_failed), DemoError(str(patience.gave_up)))
    _remove_models(models)
    return problems


def _replaced(problems: list[BaseException], problem: BaseException, text: str) -> DemoError:
    """Puts a problem told in other words in the place of ``problem``."""
    problems[problems.index(problem)] = told = DemoError(text)
    return told


def _remove_models(models: str) -> None:
    shutil.rmtree(models, ignore_errors=True)
    LEFTOVERS.folders.remove(models)


def _shutdown_failure(historian, output: str, failed: DemoError) -> str:
    """A historian's failed shutdown in the demo's words: the rows it could not write (a full disk) and where the
    rows it had written stay; the historian's own words (its records stay for the next historian) otherwise."""
    said = str(failed)
    failure, unwritten = historian._flush_failure, len(historian._pending_rows)
    parts, file = _parts_of(historian), historian._output_file or ""
    if failure is not None and unwritten:
        said = f"the historian's shutdown failed: it could not write {unwritten} step rows into {output!r} ({failure})"
    elif parts and (merge := re.search(r"could not be merged into .* \((.*?)\); their rows are recorded there",
                                       said)):
        said = f"the historian's shutdown failed: it could not write its file {file!r} ({merge[1]})"
    else:
        return said  # not for want of room: its parts wait for their commits (Redis away), say
    if parts:  # committed parts it could not merge stay
        return f"{said}; {_parts_left(historian, output, 'had written')}"
    if os.path.isfile(file):
        return f"{said}; the {_rows_in([file])} step rows its historian had written are in its file {file!r}"
    return f"{said}; its historian had written no step rows before"


def _recorded_in_parts(historian, output: str) -> str:
    """Where the rows a historian wrote stay when it could not merge them (its server ended): its parts folder,
    which the next historian of that output folder adopts and merges into their file."""
    if not _parts_of(historian):
        return "its historian had written no step rows; the records it had were lost with it"
    return f"{_parts_left(historian, output, 'wrote')}; the records it had not read were lost with it"


def _parts_left(historian, output: str, wrote: str) -> str:
    """Where the rows of the part files a historian left in its parts folder are, and which run merges them."""
    folder, parts = historian._parts_dir, _parts_of(historian)
    return (f"the {_rows_in(parts)} step rows its historian {wrote} stay in {len(parts)} part "
            f"file{'s' * (len(parts) != 1)} in {folder!r}, which the next run with --output {output} merges into "
            f"their file {os.path.basename(historian._output_file or '')!r}")


# ------------------------------------------------------------------------------ command line --


def _count(minimum: int) -> Callable[[str], int]:
    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
        if value < minimum:
            raise argparse.ArgumentTypeError(f"must be at least {minimum}, got {value}")
        return value

    return parse


def _folder(text: str) -> str:
    if not text:
        raise argparse.ArgumentTypeError("an empty path names no folder")
    return text


def _run_id(text: str) -> str:
    if not RUN_ID_PATTERN.fullmatch(text):
        raise argparse.ArgumentTypeError(f"1 to 64 letters, digits, '-' or '_', starting with a letter or digit; "
                                         f"got {text!r}")
    return text


def parse_args(argv: list[str] | None = None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(prog=command_name(__spec__.name if __spec__ else __name__), description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--episodes", type=_count(1), default=5, metavar="N",
                        help="episodes to run (default: %(default)s)")
    parser.add_argument("--max-steps", type=_count(1), default=500, metavar="N",
                        help="steps after which an episode ends (default: %(default)s)")
    parser.add_argument("--env", default="CartPole-v1", metavar="ENV_ID",
                        help="the gymnasium environment (default: %(default)s); CartPole has perceptors")
    parser.add_argument("--redis-url", type=given_url, default=None, metavar="URL",
                        help=f"an existing Redis server: redis://, rediss:// or unix:///path/to/redis.sock (default: "
                             f"${REDIS_URL_VARIABLE}, else a redis-server of the demo's own on a free loopback port)")
    parser.add_argument("--redis-wait", type=seconds, default=REDIS_WAIT, metavar="S",
                        help="how long to wait for Redis: a server that is not there yet at start-up, one that goes "
                             "away at any moment of a run, its start and its end included (default: %(default)g s)")
    parser.add_argument("--processes", action="store_true", help="run each relay in a process of its own")
    parser.add_argument("--output", type=_folder, default="historian_output", metavar="DIR",
                        help="the historian's output folder (default: %(default)s)")
    parser.add_argument("--run-id", type=_run_id, default=None, metavar="RUN",
                        help="names the run's streams, simulation and historian file (default: a fresh one, "
                             "demo-XXXXXXXX)")
    parser.add_argument("--keep-streams", action="store_true",
                        help=f"leave the run's streams in Redis at the end (default: they are deleted); only on a "
                             f"server given with --redis-url or ${REDIS_URL_VARIABLE}")
    add_verbosity_options(parser)
    args = parser.parse_args(argv)
    if args.redis_url is None:
        args.redis_url = os.environ.get(REDIS_URL_VARIABLE) or None
    # A URL the client cannot read (or would read another way) is a bad value, as korva-node refuses it.
    problem = unreadable_url(args.redis_url) if args.redis_url else None
    if problem:
        parser.error(problem)
    # The demo's own server ends with the demo, and whatever it holds with it.
    args.own_redis = args.redis_url is None
    if args.keep_streams and args.own_redis:
        parser.error(f"argument --keep-streams: keeps streams only on a server given with --redis-url or "
                     f"${REDIS_URL_VARIABLE}: the demo's own Redis server ends with the demo")
    if args.run_id is None:
        args.run_id = f"demo-{uuid.uuid4().hex[:8]}"
    return args


def main(argv: list[str] | None = None) -> int:
    output = Output()
    output.install()
    try:
        return _main(argv, output)
    finally:
        output.uninstall()


def _main(argv: list[str] | None, output: Output) -> int:
    args = parse_args(argv)
    configure_console(log_level(args))
    interrupts = Interrupts()
    interrupts.install()
    output.on_closed = interrupts.output_closed
    say = (lambda text: None) if args.quiet else (lambda text: print(text, flush=True))
    LEFTOVERS.output = args.output
    try:
        check_env(args.env)
        check_output(args.output)
        if args.redis_url:
            check_redis(args.redis_url, args.redis_wait, say)
            asyncio.run(run(args, interrupts))
        else:
            with local_redis(say) as url:
                args.redis_url = url
                asyncio.run(run(args, interrupts))
    except (Interrupted, KeyboardInterrupt):
        print("\nstopped", flush=True)
        return interrupts.status
    except Exception as error:  # one line; the whole story at debug level (-vv)
        if interrupts.presses and not isinstance(error, DemoError):
            # A Ctrl-C that lands in an import or a library's clean-up comes out as some other error.
            logger.debug("interrupted", exc_info=True)
            print("\nstopped", flush=True)
            return interrupts.status
        logger.debug("the demo failed", exc_info=True)
        text = str(error) if isinstance(error, DemoError) else describe(error)
        print(f"\ndemo stopped: {redacted_text(text, args.redis_url)}", file=sys.stderr, flush=True)
        return 1
    return interrupts.status if output.closed else 0


if __name__ == "__main__":
    sys.exit(main())
