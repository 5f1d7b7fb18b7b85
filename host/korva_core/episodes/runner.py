"""The host's episode loop around a simulator relay, an optional perceptor relay and an agent relay.

The relays are wired the way the host wires them: the simulator relay reads ``sim_input`` and publishes on
``sim_output``; without a perceptor relay that is the agent relay's input, with one the perceptor relay reads it
and publishes the perceived step messages on ``agent_input``, the agent relay's input; the agent relay publishes
its replies on ``agent_output``. This runner plays the trainer and the episode manager:

* set-up (the control road): make, the simulator's space information, the space and sensor pushes to the agent
  relay, then a schema information request that returns once the agent relay has locked its training
  observation schema;
* episodes (the road of one simulation step): a reset request to the simulator relay; for every agent step
  reply, the next step request with the action, ``done``, ``step_number`` and ``episode_id``; the episode ends
  with a step request carrying ``done`` once the agent reports it done. Each step is written as an episode step
  record (the simulator's step under "sim_data", the agent's under "skill_data") on the episodes stream;
* model updates between episodes.

Every request carries a correlation id of its own; replies are matched by it. The output streams are read with
one XREAD.

Redis going away: every command waits for the server and is sent again, for up to ``redis_wait`` seconds (then
``RedisUnavailable``). When the server comes back without the run's entries (restarted without persistence),
the request under way is lost: ``EpisodeLost`` says so, and the caller starts the episode (or the set-up) again.
"""

from __future__ import annotations

import asyncio
import itertools
import json
import time
import uuid
from dataclasses import dataclass, field
from typing import Any, Awaitable, Callable

import redis.asyncio as aioredis
import redis.exceptions

from korva_core.networking.json_encoder import JsonEncoder
from korva_core.networking.redis_util import async_client_from_url, redacted_url

# A lost or silent connection: the command may work once the server is back.
_OUTAGE = (redis.exceptions.ConnectionError, redis.exceptions.TimeoutError)


@dataclass
class EpisodeResult:
    episode_id: str
    steps: int = 0
    total_return: float = 0.0
    terminated: bool = False
    truncated: bool = False
    seconds: float = 0.0
    replies: list[dict[str, Any]] = field(default_factory=list)

    @property
    def termination(self) -> str:
        if self.terminated:
            return "terminated"
        if self.truncated:
            return "truncated"
        return "step limit"


class ReplyTimeout(TimeoutError):
    pass


class RedisUnavailable(ConnectionError):
    """Redis stayed away longer than the runner waits for it."""


class RelayError(RuntimeError):
    """A relay answered a request with an error."""


class EpisodeLost(RuntimeError):
    """Redis came back without the run's entries: the request under way, and its episode, are gone."""


Matcher = Callable[[str | None, dict[str, Any]], bool]


class StreamTaps:
    """Reads several streams from a position on with one XREAD, keeping the entries that belong to this run
    (their correlation id carries its tag) for matching by correlation id."""

    def __init__(self, runner: "EpisodeRunner", streams: list[str], tag: str,
                 keep: dict[str, Callable[[dict[str, Any]], bool]] | None = None) -> None:
        self.runner = runner
        self.last_ids: dict[str, Any] = {stream: b"$" for stream in streams}
        self.seen: dict[str, list[tuple[str | None, dict[str, Any]]]] = {stream: [] for stream in streams}
        self.tag = tag
        self.keep = keep or {}  # per stream: which of this run's entries are kept for matching

    async def start(self) -> None:
        # Only entries after this point belong to us.
        for stream in self.last_ids:
            info = await self.runner.command(lambda: self.runner.client.xrevrange(stream, count=1))
            self.last_ids[stream] = info[0][0] if info else b"0-0"

    async def pull(self, block_ms: int) -> None:
        reply = await self.runner.command(lambda: self.runner.client.xread(dict(self.last_ids), count=100,
                                                                           block=block_ms))
        for stream, entries in reply or []:
            stream = stream.decode() if isinstance(stream, bytes) else stream
            for entry_id, fields in entries:
                self.last_ids[stream] = entry_id
                correlation = fields.get(b"correlation_id")
                correlation = correlation.decode() if correlation else None
                if correlation and self.tag in correlation:
                    payload = json.loads(fields.get(b"data", b"{}"))
                    keep = self.keep.get(stream)
                    if keep is None or keep(payload):
                        self.seen[stream].append((correlation, payload))

    def _find(self, stream: str, predicate: Matcher) -> dict[str, Any] | None:
        seen = self.seen[stream]
        for i, (correlation, payload) in enumerate(seen):
            if predicate(correlation, payload):
                del seen[i]
                return payload
        return None

    async def take_all(self, wanted: list[tuple[str, Matcher]], timeout: float) -> list[dict[str, Any]]:
        """One matching entry for each (stream, predicate), in that order."""
        found: list[dict[str, Any] | None] = [None] * len(wanted)
        deadline = time.monotonic() + timeout
        while True:
            for i, (stream, predicate) in enumerate(wanted):
                if found[i] is None:
                    found[i] = self._find(stream, predicate)
            if all(f is not None for f in found):
                return found  # type: ignore[return-value]
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                missing = [stream for (stream, _), f in zip(wanted, found) if f is None]
                raise ReplyTimeout(f"no matching reply on {', '.join(missing)} within {timeout}s")
            await self.pull(max(1, min(int(remaining * 1000), 500)))

    async def take(self, stream: str, predicate: Matcher, timeout: float) -> dict[str, Any]:
        return (await self.take_all([(stream, predicate)], timeout))[0]


class EpisodeRunner:
    def __init__(
        self,
        redis_url: str,
        *,
        sim_id: str = "sim-0",
        sim_input: str = "korva.sim.input",
        sim_output: str = "korva.sim.output",
        agent_output: str = "korva.agent.output",
        agent_input: str | None = None,
        episodes_stream: str | None = "korva.episodes",
        reply_timeout: float = 30.0,
        redis_wait: float = 30.0,
        on_outage: Callable[[str], None] | None = None,
    ) -> None:
        self.redis_url = redis_url
        self.sim_id = sim_id
        self.sim_input = sim_input
        self.sim_output = sim_output
        # Without a perceptor relay the simulator's output feeds the agent.
        self.agent_input = agent_input or sim_output
        self.agent_output = agent_output
        self.episodes_stream = episodes_stream
        self.reply_timeout = reply_timeout
        self.redis_wait = redis_wait
        self.on_outage = on_outage
        self.client: aioredis.Redis | None = None
        self._taps: StreamTaps | None = None
        self._ids = itertools.count(1)
        self._run = uuid.uuid4().hex[:8]
        self._last_sent: tuple[str, Any] | None = None  # (stream, entry id) of the last request

    # ----------------------------------------------------------- plumbing --

    async def open(self) -> None:
        self.client = async_client_from_url(self.redis_url)
        streams = list(dict.fromkeys([self.sim_output, self.agent_input, self.agent_output]))
        # Behind a perceptor relay the simulator's own step messages are not read by the runner: only its replies
        # to control requests are kept from its stream.
        keep = {} if self.sim_output == self.agent_input else {self.sim_output: lambda p: p.get("type") != "step"}
        self._taps = StreamTaps(self, streams, f"-{self._run}-", keep)
        await self._taps.start()

    async def command(self, call: Callable[[], Awaitable[Any]]) -> Any:
        """call() (one client command); while the server is away, waits for it and sends the command again."""
        deadline = None
        pause = 0.05
        while True:
            try:
                result = await call()
                if deadline is not None:
                    await self._check_entries_kept()
                return result
            except _OUTAGE as error:
                now = time.monotonic()
                if deadline is None:
                    deadline = now + self.redis_wait
                    if self.on_outage is not None:
                        self.on_outage(f"Redis at {redacted_url(self.redis_url)} went away ({error}); waiting for it")
                elif now >= deadline:
                    raise RedisUnavailable(f"Redis at {redacted_url(self.redis_url)} has been away for more than "
                                           f"{self.redis_wait:g} s: {error}") from None
                await asyncio.sleep(pause)
                pause = min(pause * 2, 1.0)

    async def _check_entries_kept(self) -> None:
        """After an outage: the last request is still in its stream, unless the server lost its data."""
        if self._last_sent is None:
            return
        stream, entry_id = self._last_sent
        if not await self.client.xrange(stream, min=entry_id, max=entry_id):
            self._last_sent = None
            raise EpisodeLost(f"Redis at {redacted_url(self.redis_url)} came back without this run's entries "
                              f"(restarted without persistence?)")

    async def close(self) -> None:
        if self.client is not None:
            await self.client.aclose()
            self.client = None

    async def __aenter__(self) -> "EpisodeRunner":
        await self.open()
        return self

    async def __aexit__(self, *exc: Any) -> None:
        await self.close()

    def _correlation_id(self, kind: str) -> str:
        return f"{kind}-{self._run}-{next(self._ids)}"

    async def send(self, stream: str, payload: dict[str, Any], correlation_id: str | None = None) -> str:
        """Appends a request as a stream entry: data, timestamp, correlation_id, unique_id."""
        assert self.client is not None, "open() first"
        fields: dict[str, Any] = {"data": json.dumps(payload, cls=JsonEncoder), "timestamp": repr(time.time())}
        if correlation_id:
            fields["correlation_id"] = correlation_id
        fields["unique_id"] = self.sim_id
        entry_id = await self.command(lambda: self.client.xadd(stream, fields))
        self._last_sent = (stream, entry_id)
        return entry_id.decode()

    async def request_sim(self, payload: dict[str, Any], reply_type: str) -> dict[str, Any]:
        """A control request to the simulator relay; its reply arrives on the simulator's output stream."""
        correlation_id = self._correlation_id(payload["type"])
        await self.send(self.sim_input, {**payload, "sim_id": self.sim_id}, correlation_id)
        reply = await self._taps.take(
            self.sim_output, lambda c, p: c == correlation_id and p.get("type") in (reply_type, "error"),
            self.reply_timeout)
        if reply.get("type") == "error":
            raise RelayError(f"{payload['type']} failed: {reply.get('error')}")
        return reply

    async def request_agent(self, payload: dict[str, Any], reply_type: str | None,
                            timeout: float | None = None) -> dict[str, Any] | None:
        """A control request to the agent relay; its reply arrives on the agent's output stream."""
        correlation_id = self._correlation_id(payload["type"])
        await self.send(self.agent_input, payload, correlation_id)
        if reply_type is None:
            return None
        reply = await self._taps.take(
            self.agent_output, lambda c, p: c == correlation_id and p.get("type") in (reply_type, "error"),
            timeout or self.reply_timeout)
        if reply.get("type") == "error":
            raise RelayError(f"{payload['type']} failed: {reply.get('error')}")
        return reply

    # -------------------------------------------------------------- set-up --

    async def setup(self, env_id: str = "CartPole-v1", *, schema_timeout: float = 30.0) -> dict[str, Any]:
        """Make the simulation, hand its spaces and sensors to the agent relay and wait for its schema."""
        made = await self.request_sim({"type": "make", "run_id": self._run, "env_id": env_id,
                                       "env_init": {"env_id": env_id}}, "make_response")
        sensor_space = (await self.request_sim({"type": "sensor_space_info", "request_id": "sensors"},
                                               "sensor_space_info_response"))["result"]
        action_space = (await self.request_sim({"type": "action_space_info", "request_id": "actions"},
                                               "action_space_info_response"))["result"]
        sensors = [{"name": key} for key in sensor_space.get("spaces", {})]
        await self.request_agent({"type": "set_action_space", "action_space": action_space},
                                 "set_action_space_response")
        await self.request_agent({"type": "set_sensor_space", "sensor_space": sensor_space},
                                 "set_sensor_space_response")
        await self.request_agent({"type": "set_sensors", "sensors": sensors}, "set_sensors_response")
        schema = await self.request_agent(
            {"type": "training_observation_space_info", "request_id": "schema", "timeout_s": schema_timeout},
            "training_observation_space_info_response", timeout=schema_timeout + self.reply_timeout)
        if schema.get("result") is None:
            raise RelayError(schema.get("error", "the agent relay did not settle its schema"))
        return {"make": made, "sensor_space": sensor_space, "action_space": action_space, "schema": schema}

    async def update_model(self, model_uri: str) -> dict[str, Any]:
        return await self.request_agent({"type": "update_model", "model_uri": model_uri}, "update_model_response")

    # ------------------------------------------------------------ episodes --

    async def run_episode(
        self,
        *,
        max_steps: int = 1_000,
        on_step: Callable[[EpisodeResult, dict[str, Any]], Awaitable[None] | None] | None = None,
    ) -> EpisodeResult:
        """One episode: reset, then step with the agent's actions until the agent reports the episode done."""
        episode_id = f"episode-{self._run}-{next(self._ids)}"
        result = EpisodeResult(episode_id)
        started = time.perf_counter()
        # The agent's component of this sim starts the episode afresh; the reset is not answered.
        await self.request_agent({"type": "reset", "sim_id": self.sim_id, "episode_id": episode_id}, None)
        correlation_id = self._correlation_id("reset")
        await self.send(self.sim_input, {"type": "reset", "sim_id": self.sim_id, "episode_id": episode_id,
                                         "request_id": correlation_id}, correlation_id)
        step_number = 0
        action = None
        while True:
            # The agent's reply and the simulator's step message it answers, read together.
            reply, sim_step = await self._taps.take_all(
                [(self.agent_output, lambda c, p: c == correlation_id and p.get("type") in ("step", "error")),
                 (self.agent_input, lambda c, p: c == correlation_id and p.get("type") == "step")],
                self.reply_timeout)
            if reply.get("type") == "error":
                raise RelayError(f"agent relay error: {reply.get('error')}")
            agent_result = reply["result"]
            sim_result = sim_step["result"]
            # A step whose perception failed has no observation, and the agent answers it with an error; it still
            # ends the episode when the simulator ended it there.
            perception_error = sim_result.get("perception_error")
            if perception_error is not None and not (sim_result.get("sim_terminated") or sim_result.get("truncated")):
                raise RelayError(f"perception failed: {perception_error}")
            if agent_result.get("type") == "error" and perception_error is None:
                raise RelayError(f"agent step failed: {agent_result.get('error')}")
            if sim_result.get("type") == "error":
                raise RelayError(f"simulator step failed: {sim_result.get('error')}")
            result.replies.append(reply)
            if step_number > 0:
                result.steps += 1
                result.total_return += float(sim_result.get("sim_reward") or 0.0)
            result.terminated = bool(sim_result.get("sim_terminated"))
            result.truncated = bool(sim_result.get("truncated"))
            await self._record(episode_id, step_number, sim_step, reply)
            if on_step is not None:
                maybe = on_step(result, reply)
                if asyncio.iscoroutine(maybe):
                    await maybe
            done = bool(reply.get("done")) or result.terminated or result.truncated or result.steps >= max_steps
            # After a failed perception the previous action goes with the closing request, which does not execute it.
            action = agent_result.get("action") if perception_error is None else action
            if action is None and not done:
                raise RelayError("the agent answered without an action (no model loaded yet)")
            correlation_id = self._correlation_id("step")
            await self.send(self.sim_input, {"type": "step", "sim_id": self.sim_id, "action": action,
                                             "done": done, "step_number": step_number, "episode_id": episode_id,
                                             "request_id": correlation_id}, correlation_id)
            if done:
                break
            step_number += 1
        result.seconds = time.perf_counter() - started
        return result

    async def _record(self, episode_id: str, step_number: int, sim_step: dict[str, Any],
                      agent_reply: dict[str, Any]) -> None:
        if not self.episodes_stream:
            return
        record = {"episode_id": episode_id, "sim_id": self.sim_id, "step_number": step_number,
                  "sim_data": sim_step, "skill_data": agent_reply}
        await self.send(self.episodes_stream, record, agent_reply.get("correlation_id"))
