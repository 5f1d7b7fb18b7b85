"""The start-up sequence, in order, and two user trainers: one training locally, one submitting to the platform."""

import json
import os
import re

import pytest

from korva_api.nocode.main import APINoCode
from korva_core.orchestration.orchestration import Orchestration
from korva_core.runcoach import RunCoach
from korva_core.singletons.telemetry_historian import telemetry_historian

from runcoach_support import JournalOrchestration, RecordingTrainer

SECTION = re.compile(r"^=+ ([A-Z ]+) =+$")
PRECHECKS = ["Orchestration - Running PreChecks", "- Validate Orchestration: OK",
             "- Orchestration Dependency Graph: OK"]
TRAINER_STEP = ["Trainer: Initializing", "- Performing PreChecks", "    - Train Iters > 0: OK",
                "- Loading Trainer System"]


def condensed(journal):
    """The journal with section lines as "§ Title" and the system step's banner and information left out."""
    out, in_system = [], False
    for entry in journal.texts():
        match = SECTION.match(entry) if isinstance(entry, str) else None
        if match:
            title = match.group(1).title()
            out.append("§ " + title)
            in_system = title == "Init System"
        elif not in_system:
            out.append(entry)
    return out


def local_tail(target):
    return [
        "§ Init Distributed Cluster", ("orch", "get_remote_loaded_modules"), ("orch", "get_remote_dependencies"),
        ("call", "init_cluster", ["file:///t/walk.py"], ["numpy"]),
        "§ Init Simulator", ("call", "init_simulator"),
        "§ Init Historian",
        "§ Init Trainer", ("orch", "get_remote_loaded_modules"), *TRAINER_STEP,
        f"    - Core Trainer: OK (target: '{target}')", ("call", "_init_env_mgr", None), "    - Env Manager: OK",
        "Trainer: initialized",
    ]


def orchestration_step(directory, local=True):
    return ["§ Init Orchestration", "Orchestration - Initializing...", ("orch", "init"),
            *([("orch", "get_id")] if local else []), ("orch", "set_active_directory", directory),
            ("orch", "validate"), *PRECHECKS, ("orch", "build_graph"), ("orch", "get_training_order"),
            "- Training Order: OK"]


LOADED = ["Orchestration Loaded", "<orchestration>"]

CASES = {
    "local": ({"target": {"type": "local"}}, None,
              ["§ Init System", *orchestration_step("runs/42"), *LOADED, *local_tail("local")], None, True),
    "remote": ({"target": {"type": "korva"}}, None,
               ["§ Init System", *orchestration_step("runs", local=False), *LOADED, *local_tail("korva")], None, True),
    "dry run": ({"flags": {"dry_run_enabled": True, "dry_run_output_dir": "<tmp>"}}, None,
                ["§ Init System", *orchestration_step("runs/42"),
                 "- Dry Run Enabled, Skipping Training, sinking it to <tmp>/job_config.json",
                 ("orch", "get_id"),  # the generated job is named after the orchestration
                 ("call", "_close")],
                None, False),
    "invalid orchestration": ({}, {"id": "42", "agents": [{"name": "a", "depends_on": ["ghost"]}]},
                              ["§ Init System", "§ Init Orchestration", "Orchestration - Initializing...",
                               ("orch", "init"), ("orch", "get_id"), ("orch", "set_active_directory", "runs/42"),
                               ("orch", "validate"),
                               "Orchestration is not valid, cannot train, received the following errors: ",
                               "- agent 'a' refers to unknown entity 'ghost'"],
                              ValueError, False),
    "second init": ({}, None, [], RuntimeError, True),
}


@pytest.mark.parametrize("case", list(CASES))
async def test_the_start_up_sequence(case, journal, tmp_path):
    config, definition, expected, error, initialized = CASES[case]
    config = json.loads(json.dumps(config).replace("<tmp>", str(tmp_path)))
    trainer = RecordingTrainer(config, journal)
    orchestration = JournalOrchestration.make(journal, definition)
    if case == "second init":
        await trainer.init(orchestration, 1)
        journal.clear()
    if error is None:
        assert await trainer.init(orchestration, 1) is None
    else:
        with pytest.raises(error):
            await trainer.init(orchestration, 1)
    expected = [str(orchestration) if e == "<orchestration>" else e for e in expected]
    expected = [e.replace("<tmp>", str(tmp_path)) if isinstance(e, str) else e for e in expected]
    assert condensed(journal) == expected
    assert trainer._is_initialized is initialized


async def test_the_system_step_writes_banner_and_run_information_first(journal):
    trainer = RecordingTrainer({}, journal)
    await trainer.init(JournalOrchestration.make(journal), 1)
    logs = journal.logs()
    assert logs[0] == "=" * 33 + " INIT SYSTEM " + "=" * 34
    assert logs[10].startswith("Is Compiled?") and logs[19] == "=" * 80
    assert logs[20] == "=" * 30 + " INIT ORCHESTRATION " + "=" * 30


async def test_a_trainer_without_a_simulator_step_stops_there(journal):
    class NoSimulator(RecordingTrainer):
        init_simulator = RunCoach.init_simulator

    trainer = NoSimulator({}, journal)
    with pytest.raises(NotImplementedError, match="^init_simulator not implemented but is required$"):
        await trainer.init(JournalOrchestration.make(journal), 1)
    sections = [e for e in condensed(journal) if isinstance(e, str) and e.startswith("§")]
    assert sections == ["§ Init System", "§ Init Orchestration", "§ Init Distributed Cluster", "§ Init Simulator"]
    assert telemetry_historian.calls == [] and trainer._is_initialized is False


@pytest.mark.parametrize("cycles, passed", [(2.7, 2), (True, 1), (0.5, 0), (0, 0)])
async def test_the_cycle_count_reaches_the_trainer_step_truncated(cycles, passed, journal):
    class Recording(RecordingTrainer):
        async def init_trainer(self, trainer_custom_modules=None, train_cycles=1):
            self._note("init_trainer", trainer_custom_modules, train_cycles)
            return await super().init_trainer(trainer_custom_modules, train_cycles)

    trainer = Recording({}, journal)
    if passed:
        await trainer.init(JournalOrchestration.make(journal), cycles)
    else:
        with pytest.raises(Exception, match="number of training cycles is 0"):
            await trainer.init(JournalOrchestration.make(journal), cycles)
        assert not hasattr(trainer, "env_mgr") and trainer._is_initialized is False
        assert [name for name, _ in telemetry_historian.calls] == ["enable"]
    call = next(e for e in journal if e[:2] == ("call", "init_trainer"))
    assert call == ("call", "init_trainer", ["file:///t/walk.py"], passed) and type(call[3]) is int


async def test_a_failed_start_up_can_be_run_again(journal):
    trainer = RecordingTrainer({"active_working_directory": "runs"}, journal)
    orchestration = JournalOrchestration.make(journal, order_error=KeyError("boom"))
    with pytest.raises(Exception, match="Could not get the training order"):
        await trainer.init(orchestration, 1)
    orchestration.order_error = None
    await trainer.init(orchestration, 1)
    assert trainer._is_initialized and trainer.config.active_working_directory == "runs/42"


# ------------------------------------------------------------------- user trainers --

class CheckpointingTrainer(RecordingTrainer):
    """Trains by writing one checkpoint per cycle and entity, in training order, into the run directory; a
    remote target is handed to job submission instead."""

    def train(self, orchestration, train_cycles):
        return self._train(orchestration, train_cycles)

    async def _train(self, orchestration, train_cycles):
        if await self.handle_kubernetes(orchestration, train_cycles):
            return "submitted"
        written = []
        for cycle in range(train_cycles):
            folder = os.path.join(self.config.active_working_directory, "output", "checkpoints",
                                  f"policy_checkpoint_{cycle}")
            os.makedirs(folder, exist_ok=True)
            for name in orchestration.get_training_order():
                path = os.path.join(folder, f"{name}.json")
                with open(path, "w") as f:
                    json.dump({"cycle": cycle, "run": self.get_run_id()}, f)
                written.append(os.path.relpath(path, self.config.active_working_directory))
        return written


DEFINITION = {"id": "job-9", "agents": [{"name": "walk"}, {"name": "run"}],
              "agent_orchestrators": [{"name": "pick", "agents": ["walk", "run"]}]}


async def test_a_user_trainer_runs_locally_in_its_run_directory(journal, tmp_path):
    trainer = CheckpointingTrainer({"active_working_directory": str(tmp_path / "runs")}, journal)
    orchestration = Orchestration.from_json(json.loads(json.dumps(DEFINITION)))
    await trainer.init(orchestration, 2)
    assert trainer._is_initialized and orchestration.is_initialized
    assert orchestration.active_directory == trainer.config.active_working_directory == f"{tmp_path}/runs/job-9"
    written = await trainer.train(orchestration, 2)
    assert written == [f"output/checkpoints/policy_checkpoint_{c}/{n}.json" for c in range(2)
                       for n in ("walk", "run", "pick")]
    assert sorted(os.listdir(tmp_path / "runs")) == ["job-9"]
    assert [name for name, _ in telemetry_historian.calls] == ["enable", "sink"]


async def test_a_user_trainer_submits_to_the_platform(journal, monkeypatch):
    monkeypatch.setattr(APINoCode, "instances", [])
    trainer = CheckpointingTrainer({"target": {"type": "korva"}, "active_working_directory": "runs"}, journal)
    orchestration = Orchestration.from_json(json.loads(json.dumps(DEFINITION)))
    await trainer.init(orchestration, 3)
    assert await trainer.train(orchestration, 3) == "submitted"
    (client,) = APINoCode.instances
    method, url, body = client.requests[0]
    assert (method, url, body["train_cycles"]) == ("POST", "https://api.test/v1/jobs/korva", 3)
    assert body["orchestration"]["id"] == "job-9" and body["trainer_config"]["target"]["type"] == "korva"
    assert "Submitting job to Korva" in journal.logs()
