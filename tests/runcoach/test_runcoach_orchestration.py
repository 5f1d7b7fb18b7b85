"""The orchestration step: working directory, validation, pre-checks, training order and the dry run."""

import json
import logging
from types import SimpleNamespace

import pytest

from korva_core import runcoach
from korva_core.runcoach import RunCoach

from runcoach_support import JournalOrchestration, RecordingTrainer

PRECHECKS = ["Orchestration - Running PreChecks", "- Validate Orchestration: OK",
             "- Orchestration Dependency Graph: OK"]


def trainer_for(journal, target="local", **config):
    return RecordingTrainer({"target": {"type": target}, **config}, journal)


@pytest.mark.parametrize("configured, expected", [("runs", "runs/42"), ("runs/", "runs//42")])
async def test_a_local_target_gets_a_run_directory(configured, expected, journal):
    trainer = trainer_for(journal, active_working_directory=configured)
    orchestration = JournalOrchestration.make(journal)
    assert await trainer.init_orchestration(orchestration) is None
    assert trainer.config.active_working_directory == expected
    assert journal.texts() == [
        "Orchestration - Initializing...", ("orch", "init"), ("orch", "get_id"),
        ("orch", "set_active_directory", expected), ("orch", "validate"),
        *PRECHECKS, ("orch", "build_graph"), ("orch", "get_training_order"), "- Training Order: OK",
        "Orchestration Loaded", str(orchestration)]
    assert journal.handler.records[-1].msg is orchestration


@pytest.mark.parametrize("target", ["kubernetes", "kubernetes_job", "korva"])
async def test_remote_targets_keep_the_configured_directory(target, journal):
    trainer = trainer_for(journal, target, active_working_directory="runs")
    await trainer.init_orchestration(JournalOrchestration.make(journal))
    assert trainer.config.active_working_directory == "runs"
    assert ("orch", "get_id") not in journal and ("orch", "set_active_directory", "runs") in journal


async def test_a_second_orchestration_step_does_not_nest_the_run_directory(journal):
    trainer = trainer_for(journal, active_working_directory="runs")
    await trainer.init_orchestration(JournalOrchestration.make(journal))
    await trainer.init_orchestration(JournalOrchestration.make(journal, {"id": 7, "agents": [{"name": "a"}]}))
    assert trainer.config.active_working_directory == "runs/7"
    trainer.config.active_working_directory = "elsewhere"  # a directory set by the host counts as configured
    await trainer.init_orchestration(JournalOrchestration.make(journal))
    assert trainer.config.active_working_directory == "elsewhere/42"


@pytest.mark.parametrize("run_id", ["../up", "a/b", "/abs", "..", ".", "a\\b", ""])
async def test_an_id_that_would_leave_the_working_directory_is_refused(run_id, journal):
    trainer = trainer_for(journal, active_working_directory="runs")
    orchestration = JournalOrchestration.make(journal, {"id": run_id, "agents": [{"name": "a"}]})
    with pytest.raises(ValueError, match="cannot name a run directory"):
        await trainer.init_orchestration(orchestration)
    assert trainer.config.active_working_directory == "runs"
    assert not any(e[:2] == ("orch", "set_active_directory") for e in journal)


def fake_validation(monkeypatch, result):
    async def validate_orchestration(orchestration):
        return result

    monkeypatch.setattr(runcoach, "validate_util", SimpleNamespace(validate_orchestration=validate_orchestration))


@pytest.mark.parametrize("errors", [["a", "b"], []])
async def test_an_invalid_orchestration_is_logged_and_stops_the_step(errors, journal, monkeypatch):
    fake_validation(monkeypatch, (False, errors))
    trainer = trainer_for(journal)
    with pytest.raises(ValueError) as info:
        await trainer.init_orchestration(JournalOrchestration.make(journal))
    assert journal.logs("ERROR") == ["Orchestration is not valid, cannot train, received the following errors: ",
                                     *["- " + e for e in errors]]
    assert str(info.value) == "Orchestration is not valid, cannot train: " + ("; ".join(errors) or "no errors given")
    assert ("orch", "build_graph") not in journal and ("orch", "get_training_order") not in journal


@pytest.mark.parametrize("result, error", [((True,), ValueError), ((True, [], 1), ValueError), (None, TypeError)])
async def test_a_validation_result_that_is_not_a_pair(result, error, journal, monkeypatch):
    fake_validation(monkeypatch, result)
    with pytest.raises(error, match="unpack"):
        await trainer_for(journal).init_orchestration(JournalOrchestration.make(journal))


async def test_a_failing_training_order_is_logged_with_its_trace(journal, capsys):
    trainer = trainer_for(journal)
    orchestration = JournalOrchestration.make(journal, order_error=KeyError("boom"))
    orchestration.validate = lambda: []
    with pytest.raises(Exception, match=r"^Could not get the training order: 'boom'$") as info:
        await trainer.init_orchestration(orchestration)
    assert type(info.value) is Exception and info.value.__cause__ is orchestration.order_error
    assert journal.logs()[-4:] == [*PRECHECKS, "- Training Order: NOK ('boom')"]
    record = journal.handler.records[-1]
    assert record.levelno == logging.ERROR and record.exc_info[1] is orchestration.order_error
    assert "- Training Order: OK" not in journal.logs() and capsys.readouterr().out == ""


async def test_a_dry_run_writes_the_job_configuration_and_closes(journal, tmp_path, monkeypatch):
    out = tmp_path / "out" / "dry"
    trainer = trainer_for(journal, flags={"dry_run_enabled": True, "dry_run_output_dir": str(out),
                                          "dry_run_output_file": "job.json"})
    orchestration = JournalOrchestration.make(journal)
    generated = []
    real = runcoach.kubernetes_direct_mode_util._generate_job_config

    def generate(config, orch):
        generated.append((config, orch))
        return real(config, orch)

    monkeypatch.setattr(runcoach.kubernetes_direct_mode_util, "_generate_job_config", generate)
    assert await trainer.init_orchestration(orchestration) == "closed"
    assert generated == [(trainer.config, orchestration)]
    text = (out / "job.json").read_text()
    assert json.loads(text)["orchestration"]["id"] == "42" and not text.endswith("\n")
    assert text == real(trainer.config, orchestration).model_dump_json()
    assert [e for e in journal.texts() if e[0] != "orch"][-2:] == [
        f"- Dry Run Enabled, Skipping Training, sinking it to {out}/job.json", ("call", "_close")]
    assert "Orchestration Loaded" not in journal.logs()


async def test_a_dry_run_replaces_an_existing_file(journal, tmp_path):
    (tmp_path / "job.json").write_text("old content that is longer than the new one" * 100)
    trainer = trainer_for(journal, flags={"dry_run_enabled": True, "dry_run_output_dir": str(tmp_path),
                                          "dry_run_output_file": "job.json"})
    await trainer.init_orchestration(JournalOrchestration.make(journal))
    assert "old content" not in (tmp_path / "job.json").read_text()


async def test_a_dry_run_into_an_empty_directory_name_fails_before_writing(journal, monkeypatch):
    generated = []
    real = runcoach.kubernetes_direct_mode_util._generate_job_config
    monkeypatch.setattr(runcoach.kubernetes_direct_mode_util, "_generate_job_config",
                        lambda c, o: generated.append(1) or real(c, o))
    trainer = trainer_for(journal, flags={"dry_run_enabled": True, "dry_run_output_dir": "",
                                          "dry_run_output_file": "job.json"})
    with pytest.raises(FileNotFoundError):
        await trainer.init_orchestration(JournalOrchestration.make(journal))
    assert journal.logs()[-1] == "- Dry Run Enabled, Skipping Training, sinking it to /job.json"
    assert generated == [1] and ("call", "_close") not in journal


async def test_a_failing_generator_leaves_nothing_behind(journal, tmp_path, monkeypatch):
    def broken(config, orchestration):
        raise RuntimeError("no job")

    monkeypatch.setattr(runcoach.kubernetes_direct_mode_util, "_generate_job_config", broken)
    out = tmp_path / "dry"
    trainer = trainer_for(journal, flags={"dry_run_enabled": True, "dry_run_output_dir": str(out)})
    with pytest.raises(RuntimeError, match="no job"):
        await trainer.init_orchestration(JournalOrchestration.make(journal))
    assert not out.exists()


async def test_a_dry_run_without_close_fails_after_writing(journal, tmp_path):
    def __init__(self, config, journal):
        self.journal = journal
        RunCoach.__init__(self, config)

    namespace = {k: v for k, v in vars(RecordingTrainer).items() if k != "_close" and not k.startswith("_abc")
                 and not k.startswith("__")}
    trainer = type("NoClose", (RunCoach,), dict(namespace, __init__=__init__))(
        {"flags": {"dry_run_enabled": True, "dry_run_output_dir": str(tmp_path)}}, journal)
    with pytest.raises(AttributeError, match="_close"):
        await trainer.init_orchestration(JournalOrchestration.make(journal))
    assert (tmp_path / "job_config.json").exists()
