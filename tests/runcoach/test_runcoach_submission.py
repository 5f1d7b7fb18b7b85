"""Remote job submission: which target goes where, with what, and what is logged."""

import pytest

from korva_api.nocode.main import APINoCode
from korva_core import runcoach

from runcoach_support import JournalOrchestration, RecordingTrainer

DEV_LINE = ("Development mode enabled. Submitting the job directly - logs will only be available inside the "
            "cluster.")
CLUSTER_LINE = ("Submitting the orchestration to remote Kubernetes cluster. Logs will be streamed to the no-code "
                "app.")


@pytest.fixture
def submissions(monkeypatch, journal):
    """Records direct submissions and API clients in the journal."""
    monkeypatch.setattr(APINoCode, "instances", [])

    async def submit_job(config, orchestration, train_cycles):
        journal.append(("call", "submit_job", config, orchestration, train_cycles))

    monkeypatch.setattr(runcoach.kubernetes_direct_mode_util, "submit_job", submit_job)
    return APINoCode.instances


@pytest.mark.parametrize("target, is_dev, cycles, lines, direct, route", [
    ("kubernetes", True, 3, [DEV_LINE], True, None),
    ("kubernetes", False, 3, [CLUSTER_LINE], False, "/jobs/kubernetes"),
    ("korva", True, 2.7, ["Submitting job to Korva"], False, "/jobs/korva"),
    ("korva", False, True, ["Submitting job to Korva"], False, "/jobs/korva"),
    ("kubernetes_job", True, 3, [], False, None),
    ("local", False, 3, [], False, None),
])
async def test_submission_by_target(target, is_dev, cycles, lines, direct, route, journal, submissions):
    trainer = RecordingTrainer({"target": {"type": target, "kubernetes": {"is_dev": is_dev}}}, journal)
    orchestration = JournalOrchestration.make(journal)
    submitted = await trainer.handle_kubernetes(orchestration, cycles)
    assert submitted is (bool(lines))
    assert journal.logs() == lines
    expected_cycles = int(cycles)
    if direct:
        assert journal[-1] == ("call", "submit_job", trainer.config, orchestration, expected_cycles)
        assert type(journal[-1][-1]) is int
    assert [c.base_url for c in submissions] == (["https://api.test/v1"] if route else [])
    if route:
        assert submissions[0].calls == [(route, (trainer.config, orchestration, expected_cycles))]
    assert [e for e in journal if e[0] == "orch"] == []


async def test_the_base_url_is_joined_as_text(journal, submissions, settings):
    settings.URL_API = "https://api.test/"
    trainer = RecordingTrainer({"target": {"type": "korva"}}, journal)
    await trainer.handle_kubernetes(JournalOrchestration.make(journal), 1)
    await trainer.handle_kubernetes(JournalOrchestration.make(journal), 1)
    assert [c.base_url for c in submissions] == ["https://api.test//v1"] * 2  # a new client per submission


async def test_development_mode_does_not_read_the_api_url(journal, submissions, settings, monkeypatch):
    monkeypatch.delattr(settings, "URL_API")
    monkeypatch.delattr(type(settings), "URL_API")
    trainer = RecordingTrainer({"target": {"type": "kubernetes", "kubernetes": {"is_dev": True}}}, journal)
    assert await trainer.handle_kubernetes(JournalOrchestration.make(journal), 1) is True


async def test_a_failing_submission_reaches_the_caller_after_the_line(journal, monkeypatch):
    class Refusing:
        def __init__(self, base_url):
            self.jobs = self

        async def submit_korva(self, *args):
            raise ConnectionError("refused")

    monkeypatch.setattr(runcoach, "APINoCode", Refusing)
    trainer = RecordingTrainer({"target": {"type": "korva"}}, journal)
    with pytest.raises(ConnectionError, match="refused"):
        await trainer.handle_kubernetes(JournalOrchestration.make(journal), 1)
    assert journal.logs() == ["Submitting job to Korva"]
