"""Building and running the relays of an episode: in this process as tasks, or one per process.

    KORVA_REDIS_URL=URL [KORVA_RUN_ID=RUN] python -m korva_core.episodes.nodes sim|perceptor|agent [--env ENV_ID]

runs one node until SIGINT or SIGTERM (``korva-node`` is the same command). The URL comes from the environment (or
--redis-url for a URL without a password, and a warning for one with a password): a process's command line is
readable by every local user, its environment is not. An environment the demo cannot drive is refused as the demo
refuses it. A Redis server that is not there yet is waited for (--redis-wait, 30 s), with one line saying so; one
that refuses the node (a wrong password, a user without permission, or without XREADGROUP on the node's input stream
or XADD on its output stream) stops it at once with one line.

With perceptors the chain is simulator relay -> perceptor relay -> agent relay (``Streams.agent_input`` is the
perceptor relay's output); without, the agent relay reads the simulator's output. A run id (``KORVA_RUN_ID``)
gives a run streams of its own, korva.RUN.sim.input and so on, so that runs on one Redis server do not meet;
without one the streams are korva.sim.input and so on.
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
import logging
import math
import re
import signal
import sys
from dataclasses import dataclass
from typing import Any, Callable

import redis.exceptions

from korva_core.episodes.runner import REFUSALS, RedisRefused, reach_redis
from korva_core.networking.config.agent_processor_context import build_context
from korva_core.networking.redis_util import hurry, unreadable_url
from korva_core.utils.logger import configure_console, get_logger
from korva_core.utils.process_util import stop_when_stdin_closes
from korva_core.utils.redaction import redacted_text, redacted_url

SIM_INPUT = "korva.sim.input"
SIM_OUTPUT = "korva.sim.output"
PERCEPTOR_OUTPUT = "korva.perceptor.output"
AGENT_OUTPUT = "korva.agent.output"
AGENT_NAME = "cartpole-agent"
REDIS_URL_VARIABLE = "KORVA_REDIS_URL"
# The settings' run id (settings.RUN_ID) comes from it too.
RUN_ID_VARIABLE = "KORVA_RUN_ID"
EPISODES = "korva.episodes"
SIM_ID = "sim-0"
# The perceptor relay's consumer group on the simulator's output.
PERCEPTOR_GROUP = "korva-perceptor-consumer-group"
# A run id goes into stream names, a sim id and the historian's file name.
RUN_ID_PATTERN = re.compile(r"[A-Za-z0-9][A-Za-z0-9_-]{0,63}")
ROLES = ("sim", "perceptor", "agent")
# How long a node, or the episode loop, waits for a Redis server that is not there at start-up.
REDIS_WAIT = 30.0

# Named after the module also when it runs as python -m.
logger = get_logger(__spec__.name if __spec__ else __name__)


@dataclass
class Streams:
    sim_input: str = SIM_INPUT
    sim_output: str = SIM_OUTPUT
    agent_output: str = AGENT_OUTPUT
    agent_input: str | None = None  # the perceptor relay's output; None: the agent reads sim_output

    def agent_reads(self) -> str:
        return self.agent_input or self.sim_output


class EnvRefused(ValueError):
    """An environment the relays cannot drive: said in one line."""


@dataclass
class EnvShape:
    """What the agent's policies are sized from: the simulator's sensors and the action space."""

    env_id: str
    sensor_sizes: dict[str, int]
    action_space: Any  # a Discrete or Box space of the korva space library

    @property
    def outputs(self) -> int:
        """The policy's outputs: a score per Discrete action, a value per Box element."""
        space = self.action_space
        return int(space.n) if hasattr(space, "n") else int(math.prod(space.shape))


def check_env(env_id: str) -> EnvShape:
    """The environment's shape, made once as the simulator will make it; an environment the relays cannot drive
    (unknown, its package missing, observations or actions of another kind) is refused with an ``EnvRefused`` that
    says why in one line."""
    import gymnasium

    from korva_core.networking.sim.v2.sim_component import SimComponent
    from korva_core.spaces import Box, Discrete

    try:
        gymnasium.spec(env_id)
    except gymnasium.error.Error as error:
        raise EnvRefused(f"unknown environment {env_id!r}: {error}") from None

    async def spaces(component: SimComponent) -> tuple[Any, Any]:
        try:
            return await component.sensor_space_info(), await component.action_space_info()
        finally:
            await component.close()

    try:
        sensors, actions = asyncio.run(spaces(SimComponent(env_init={"env_id": env_id})))
    except Exception as error:
        raise EnvRefused(f"cannot drive {env_id}: {describe(error)}") from None
    if type(actions) not in (Discrete, Box):
        raise EnvRefused(f"cannot drive {env_id}: its actions are a {type(actions).__name__} space; the agent's "
                         f"policies act in Discrete or Box spaces")
    return EnvShape(env_id, {key: int(math.prod(space.shape)) for key, space in sensors.spaces.items()}, actions)


def perceptors_for(env_id: str) -> list:
    """The perceptors the demo runs for an environment: CartPole's; none for the others."""
    from korva_core.networking.remote_perceptor.v2.perceptors import cartpole_perceptors

    return cartpole_perceptors() if env_id.split("/")[-1].startswith("CartPole-") else []


def chain_streams(env_id: str, run_id: str | None = None) -> Streams:
    """The streams of the chain for an environment (a run's own with a run id): with perceptors, their relay
    feeds the agent."""
    prefix = _prefix(run_id)
    return Streams(sim_input=prefix + SIM_INPUT[len("korva."):], sim_output=prefix + SIM_OUTPUT[len("korva."):],
                   agent_output=prefix + AGENT_OUTPUT[len("korva."):],
                   agent_input=prefix + PERCEPTOR_OUTPUT[len("korva."):] if perceptors_for(env_id) else None)


def _prefix(run_id: str | None) -> str:
    if run_id is None:
        return "korva."
    if not isinstance(run_id, str) or not RUN_ID_PATTERN.fullmatch(run_id):
        raise ValueError(f"a run id is 1 to 64 letters, digits, '-' or '_', starting with a letter or digit; "
                         f"got {run_id!r}")
    return f"korva.{run_id}."


@dataclass(frozen=True)
class RunNames:
    """What a run names on the Redis server: the chain's streams, the episodes stream and its simulation's id."""

    streams: Streams
    episodes: str
    sim_id: str
    lease: str = ""  # the key that marks the run as running (the demo's), deleted when it ends

    def all_streams(self) -> list[str]:
        s = self.streams
        return [name for name in (s.sim_input, s.sim_output, s.agent_input, s.agent_output, self.episodes) if name]


def run_names(env_id: str, run_id: str | None = None) -> RunNames:
    return RunNames(chain_streams(env_id, run_id), _prefix(run_id) + EPISODES[len("korva."):],
                    SIM_ID if run_id is None else f"sim-{run_id}", _prefix(run_id) + "running")


def make_sim_relay(redis_url: str, env_id: str, streams: Streams = Streams()):
    from korva_core.networking.sim.v2.worldrelay import WorldRelay

    return WorldRelay({"env_id": env_id}, redis_url, streams.sim_input, streams.sim_output)


def make_perceptor_relay(redis_url: str, streams: Streams, perceptors: list):
    from korva_core.networking.remote_perceptor.v2.senserelay import SenseRelay

    if not streams.agent_input:
        raise ValueError("a perceptor relay needs its own output stream (Streams.agent_input)")
    return SenseRelay(perceptor_impls=perceptors, redis_url=redis_url, input_topic=streams.sim_output,
                      output_topic=streams.agent_input)


def make_agent_relay(redis_url: str, streams: Streams = Streams(), agent_name: str = AGENT_NAME,
                     perceptors: list | None = None):
    from korva_core.networking.remote_agent.v2.agent_component import AgentComponent
    from korva_core.networking.remote_agent.v2.policyrelay import PolicyRelay

    # Perceptors that run in their own relay: the agent's schema waits until each has reported its outputs.
    context = build_context(agent_name, perceptors=perceptors, perceptors_handled_externally=bool(perceptors))
    return PolicyRelay(context, AgentComponent, redis_url, streams.agent_reads(), streams.agent_output)


def make_chain(redis_url: str, env_id: str, streams: Streams | None = None) -> list:
    """The relays of the chain in the order of one step's road: sim, perceptor (when there are perceptors), agent."""
    streams = streams or chain_streams(env_id)
    perceptors = perceptors_for(env_id) if streams.agent_input else []
    relays = [make_sim_relay(redis_url, env_id, streams)]
    if perceptors:
        relays.append(make_perceptor_relay(redis_url, streams, perceptors))
    relays.append(make_agent_relay(redis_url, streams, perceptors=perceptors))
    return relays


def make_historian(redis_url: str, output_path: str, episodes: str = EPISODES):
    """The episode historian on the episodes stream the runner writes; no trainer here, so no results stream."""
    from korva_core.networking.remote_historian.v2.recordkeeper import RecordKeeper

    return RecordKeeper(redis_url, episodes, episodes, output_path=output_path, training_results_topic=None)


# Entries of a group's pending list read in one call.
PENDING_PAGE = 1000

# A lost or silent connection: the server may answer again.
REDIS_AWAY = (redis.exceptions.ConnectionError, redis.exceptions.TimeoutError)
# How many times the relays of a RunningNodes start again, together, after a start-up that lost its connection.
START_AGAIN = 5


async def join_after_backlog(client, stream: str, group: str) -> None:
    """Creates a consumer group that reads ``stream`` from its next entry on (moved there if it exists): a relay
    started in that group then skips what the stream held before, as the perceptor relay skips the make reply,
    which is the episode loop's own (``PERCEPTOR_GROUP``)."""
    try:
        await client.xgroup_create(stream, group, id="$", mkstream=True)
    except redis.exceptions.ResponseError as error:
        if "BUSYGROUP" not in str(error):
            raise
        await client.xgroup_setid(stream, group, "$")


async def refused_pending(client, node, pending: int) -> int:
    """How many of the ``pending`` entries of a node's group are entries its handler refused (a historian's
    ``_failed_entries``): they stay pending for good, no work still to do. Only those still in the group's pending
    list count: a group made again (Redis restarted without persistence) holds none of them."""
    failed = getattr(node, "_failed_entries", None)
    if not pending or not failed:
        return 0
    ids = {entry_id for stream, entry_id in list(failed) if stream == node.input_topic}
    count, start = 0, "-"
    while ids:
        page = await client.xpending_range(node.input_topic, node.consumer_group, start, "+", PENDING_PAGE)
        count += sum(_text(entry["message_id"]) in ids for entry in page)
        if len(page) < PENDING_PAGE:
            break
        start = f"({_text(page[-1]['message_id'])}"
    return count


def _text(value) -> str:
    return value.decode() if isinstance(value, bytes) else value


async def group_of(client, node) -> dict | None:
    """The node's group as XINFO GROUPS gives it on the node's input stream, or None."""
    for group in await client.xinfo_groups(node.input_topic):
        if _text(group["name"]) == node.consumer_group:
            return group
    return None


async def caught_up(node, timeout: float = 30.0, give_up: Callable[[], bool] | None = None) -> bool:
    """Waits until a node's group has read its whole input stream and holds nothing pending but the entries its
    handler refused, or the stream is gone; False when ``timeout`` seconds passed first, or as soon as
    ``give_up()`` says so."""
    client = node.redis_client
    deadline = asyncio.get_running_loop().time() + timeout
    while asyncio.get_running_loop().time() < deadline:
        if give_up is not None and give_up():
            return False
        length = await client.xlen(node.input_topic)
        try:
            group = await group_of(client, node)
        except redis.exceptions.ResponseError as error:
            if "no such key" not in str(error).lower():
                raise
            # The stream is gone: nothing is left for the node to read (a server restarted without persistence
            # lost it, with what the node had not read yet; the node's group comes back with its next read).
            return True
        # A server that loaded its data from disk knows no count of the entries read until the group reads
        # again; its lag, when it knows it, says the same.
        if group is not None and (group.get("lag") == 0 or (group["entries-read"] or 0) >= length):
            pending = int(group["pending"] or 0)
            if pending == await refused_pending(client, node, pending):
                return True
        await asyncio.sleep(0.02)
    return False


class RunningNodes:
    """Relays started as tasks of the running event loop; stop() ends them cleanly."""

    def __init__(self, *relays) -> None:
        self.relays = relays
        self.tasks: list[asyncio.Task] = []

    async def start(self) -> "RunningNodes":
        for relay in self.relays:
            await relay.init()
            self.tasks.append(asyncio.create_task(relay.start()))
        # Each relay has its consumer group once its loop is running. One whose start-up lost its connection (the
        # server went away between its connect and its group) starts again: its connect waits for the server.
        again = 0
        while not all(relay._is_running for relay in self.relays):
            for i, task in enumerate(self.tasks):
                if task.done():
                    failure = None if task.cancelled() else task.exception()
                    # A refusal is a connection error to the client library, but no new start gets another answer.
                    if again < START_AGAIN and isinstance(failure, REDIS_AWAY) and not isinstance(failure, REFUSALS):
                        again += 1
                        self.tasks[i] = asyncio.create_task(self.relays[i].start())
                        continue
                    task.result()  # a start-up failure surfaces here
            await asyncio.sleep(0.01)
        return self

    async def stop(self) -> None:
        """Stops every node and waits for it; then a node that failed (its loop, or its shutdown: a historian
        that could not write its last rows) says so with its error, after all of them have stopped."""
        # A relay still connecting (its retries take minutes) has nothing of its own to finish.
        connecting = [not relay._is_running for relay in self.relays]
        for relay in self.relays:
            await relay.stop()
        # A loop sees its cleared flag after the read under way (500 ms) and its batch; a historian's shutdown
        # may wait for Redis to commit its last parts (its stop_redis_wait). A task that was cancelled has ended
        # already; only our own cancellation leaves asyncio.wait.
        failures = []
        for relay, task, cancel in zip(self.relays, self.tasks, connecting):
            if cancel:
                task.cancel()
            await asyncio.wait({task}, timeout=10 + getattr(relay, "stop_redis_wait", 0.0))
            if not task.done():
                task.cancel()
                await asyncio.wait({task})
            elif not task.cancelled() and task.exception() is not None:
                failures.append(task.exception())
        if failures:
            raise failures[0]


async def check_rights(redis_url: str, relay) -> None:
    """Raises ``RedisRefused`` when the server's user may not run a command the relay cannot serve without (XREADGROUP
    on its input stream, XADD on its output stream): such a node would say it serves and serve nothing. Each command is
    sent in a form the server checks the user's rights for and then refuses for its id, so nothing is read or
    written; an answer other than a refused permission is left to the node."""
    from korva_core.networking.redis_util import async_client_from_url

    client = async_client_from_url(redis_url)
    needed = [("XREADGROUP", relay.input_topic, ("GROUP", relay.consumer_group, relay.consumer_name, "STREAMS",
                                                 relay.input_topic, "-")),
              ("XADD", relay.output_topic, (relay.output_topic, "0-0", "data", "{}"))]
    try:
        for command, stream, args in needed:
            try:
                await client.execute_command(command, *args)
            except redis.exceptions.NoPermissionError as error:
                said = redacted_text(" ".join(str(error).split()), redis_url)
                raise RedisRefused(f"Redis at {redacted_url(redis_url)} does not let this node run {command} on "
                                   f"{stream}: {said}") from None
            except redis.exceptions.RedisError:
                pass
    finally:
        await client.aclose()


async def serve(role: str, redis_url: str, env_id: str, run_id: str | None = None,
                stop_on_stdin_close: bool = False, redis_wait: float = REDIS_WAIT) -> None:
    streams = chain_streams(env_id, run_id)
    perceptors = perceptors_for(env_id)
    if role == "sim":
        relay = make_sim_relay(redis_url, env_id, streams)
    elif role == "perceptor":
        relay = make_perceptor_relay(redis_url, streams, perceptors)
    else:
        relay = make_agent_relay(redis_url, streams, perceptors=perceptors)
    stopping = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stopping.set)
    if stop_on_stdin_close:
        stop_when_stdin_closes(stopping, lambda text: logger.warning("%s", text))
    nodes = RunningNodes(relay)

    async def start() -> None:
        # A server that is not there yet is waited for, within the bound, in one line; one that refuses the node
        # (or a command it needs) stops it at once. The relay then connects at its first attempt.
        await reach_redis(redis_url, redis_wait, lambda text: logger.warning("%s", text))
        await check_rights(redis_url, relay)
        await nodes.start()

    # A signal during start-up stops it too.
    starting, stopped = asyncio.ensure_future(start()), asyncio.ensure_future(stopping.wait())
    try:
        await asyncio.wait({starting, stopped}, return_when=asyncio.FIRST_COMPLETED)
        if starting.done():
            starting.result()  # a start-up failure surfaces here
            logger.info("%s node serving on Redis at %s", role, redacted_url(redis_url))
            print(f"{role} node ready", flush=True)
            await stopped
    finally:
        starting.cancel()
        stopped.cancel()
        # The process ends: a server that went silent holds up the read under way for a second at most.
        hurry()
        await nodes.stop()
    logger.info("%s node stopped", role)


# What --help says of the command (the module's own text is for its readers).
DESCRIPTION = """\
Runs one relay of an episode's chain until SIGINT or SIGTERM, and says "ROLE node ready" once it serves.

The Redis URL comes from $KORVA_REDIS_URL (or --redis-url for a URL without a password: a process's command line
is readable by every local user, its environment is not). A run id in $KORVA_RUN_ID gives a run streams of its
own, korva.RUN.sim.input and so on, so that runs on one Redis server do not meet; without one the streams are
korva.sim.input and so on. With perceptors (CartPole's) the chain is simulator relay -> perceptor relay -> agent
relay; without, the agent relay reads the simulator's output. An environment the demo cannot drive is refused as
the demo refuses it. A Redis server that is not there yet, or takes no writes for now (a failed save, a replica),
is waited for (--redis-wait), with one line saying so;
one that refuses the node (a wrong password, a user without permission, or without XREADGROUP on the node's input
stream or XADD on its output stream) stops it at once with one line.
"""


def _arguments(argv: list[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(prog=command_name(__spec__.name if __spec__ else __name__),
                                     description=DESCRIPTION, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("role", choices=ROLES, help="the relay this process runs")
    parser.add_argument("--redis-url", type=given_url, default=None, metavar="URL",
                        help=f"the Redis server (default: ${REDIS_URL_VARIABLE}; a URL with a password belongs "
                             f"there, not on the command line)")
    parser.add_argument("--env", default="CartPole-v1", metavar="ENV_ID",
                        help="the gymnasium environment of the chain (default: %(default)s)")
    parser.add_argument("--redis-wait", type=seconds, default=REDIS_WAIT, metavar="S",
                        help="how long to wait at start-up for a Redis server that is not there yet "
                             "(default: %(default)g s)")
    parser.add_argument("--stop-on-stdin-close", action="store_true",
                        help="stop when standard input closes: a process that starts the node on a pipe ends it by "
                             "ending, however it ends; an input that is no pipe (a file, /dev/null, closed) leaves it "
                             "serving, with a warning")
    add_verbosity_options(parser)
    args = parser.parse_args(argv)
    # Warned of once the log is set up: a command line is readable by every local user.
    args.password_on_command_line = bool(args.redis_url) and redacted_url(args.redis_url) != args.redis_url
    args.redis_url = args.redis_url or os.environ.get(REDIS_URL_VARIABLE)
    if not args.redis_url:
        parser.error(f"set {REDIS_URL_VARIABLE} (or give --redis-url)")
    problem = unreadable_url(args.redis_url)
    if problem:
        parser.error(problem)
    args.run_id = os.environ.get(RUN_ID_VARIABLE) or None
    if args.run_id is not None and not RUN_ID_PATTERN.fullmatch(args.run_id):
        parser.error(f"{RUN_ID_VARIABLE}={args.run_id!r} is not a run id (1 to 64 letters, digits, '-' or '_')")
    try:
        check_env(args.env)
    except EnvRefused as refused:
        parser.error(str(refused))
    if args.role == "perceptor" and not perceptors_for(args.env):
        parser.error(f"{args.env} has no perceptors: there is nothing for a perceptor node to run")
    return args


def seconds(text: str) -> float:
    """A command line's number of seconds: finite, 0 or more."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}") from None
    if not math.isfinite(value) or value < 0:
        raise argparse.ArgumentTypeError(f"must be a finite number of seconds, 0 or more, got {text!r}")
    return value


def command_name(module: str) -> str:
    """The command as it was typed: a console script's name, else python -m and the module."""
    name = os.path.basename(sys.argv[0]) if sys.argv and sys.argv[0] else ""
    return name if name and not name.endswith(".py") else f"python -m {module}"


def add_verbosity_options(parser: argparse.ArgumentParser) -> None:
    group = parser.add_mutually_exclusive_group()
    group.add_argument("-v", "--verbose", action="count", default=0,
                       help="more log lines: the nodes' state changes (-v), every message (-vv)")
    group.add_argument("-q", "--quiet", action="store_true", help="no progress lines and no warnings: results and "
                       "errors only")


def log_level(args: argparse.Namespace) -> int:
    if args.quiet:
        return logging.ERROR
    return {0: logging.WARNING, 1: logging.INFO}.get(args.verbose, logging.DEBUG)


def given_url(text: str) -> str:
    """``--redis-url``'s type: an empty one names no server (refused as an empty ``--output`` is), rather than
    meaning the default in silence."""
    if not text:
        raise argparse.ArgumentTypeError("an empty URL names no server (leave the option out for the default)")
    return text


def verbosity_arguments(args: argparse.Namespace) -> list[str]:
    """The options that give a node process the same log level."""
    return ["--quiet"] if args.quiet else ["-v"] * min(args.verbose, 2)


def main(argv: list[str] | None = None) -> int:
    args = _arguments(argv)
    configure_console(log_level(args), tag=f"{args.role} node")
    if args.password_on_command_line:
        logger.warning("the Redis URL given with --redis-url carries a password, which every local user can read on a "
                       "command line: give it in $%s instead", REDIS_URL_VARIABLE)
    try:
        asyncio.run(serve(args.role, args.redis_url, args.env, args.run_id, args.stop_on_stdin_close,
                          args.redis_wait))
    except Exception as error:  # one line; the whole story at debug level
        logger.debug("the %s node failed", args.role, exc_info=True)
        print(f"{args.role} node stopped: {redacted_text(describe(error), args.redis_url)}", file=sys.stderr,
              flush=True)
        return 1
    return 0


def describe(error: BaseException) -> str:
    """An error in one line: its own text, with its kind where the text alone would not say it."""
    text = " ".join(str(error).split())
    if not text:
        return type(error).__name__
    return text if isinstance(error, (OSError, ValueError)) else f"{type(error).__name__}: {text}"


if __name__ == "__main__":
    sys.exit(main())
