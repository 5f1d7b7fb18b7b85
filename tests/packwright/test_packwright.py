"""The offline bundle export: checkpoint choice, staging, the controller skip, name checks and the manifest, on job
directories holding real ONNX policies that are loaded back from the bundle and run."""

import json
import logging
import os
import re
import subprocess
import sys

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper
from onnx.reference import ReferenceEvaluator

from korva_core.orchestration import packwright
from korva_core.orchestration.packwright import (
    _find_latest_checkpoint_with_onnx,
    _iter_trainable_entities,
    _stage_local_checkpoint,
    export_packwright,
)

LOGGER = "korva_core.orchestration.packwright"
OBS = np.ones((1, 4), dtype=np.float32)


def policy(name, weight):
    """A tiny linear policy whose every action equals 4 * weight for an all-ones observation."""
    w = numpy_helper.from_array(np.full((4, 2), weight, dtype=np.float32), "w")
    graph = helper.make_graph([helper.make_node("MatMul", ["obs", "w"], ["action"])], name,
                              [helper.make_tensor_value_info("obs", TensorProto.FLOAT, [1, 4])],
                              [helper.make_tensor_value_info("action", TensorProto.FLOAT, [1, 2])], [w])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def run_policy(path):
    model = onnx.load(path)
    onnx.checker.check_model(model)
    return float(ReferenceEvaluator(model).run(None, {"obs": OBS})[0][0, 0]) / 4


class Job:
    def __init__(self, root, definition):
        self.dir = root / "job"
        self.checkpoints = self.dir / "output" / "checkpoints"
        self.dir.mkdir(parents=True)
        (self.dir / "agent.json").write_text(json.dumps(definition))

    def checkpoint(self, suffix, names, extra=()):
        """policy_checkpoint_<suffix> with an ONNX policy per name (weight = the suffix's number, else -1)."""
        folder = self.checkpoints / f"policy_checkpoint_{suffix}"
        folder.mkdir(parents=True, exist_ok=True)
        try:
            weight = float(int(suffix))
        except ValueError:
            weight = -1.0
        for name in names:
            onnx.save(policy(name, weight), str(folder / f"{name}.onnx"))
        for extra_name in extra:
            (folder / extra_name).write_bytes(b"state of " + extra_name.encode())
        return folder


@pytest.fixture
def logs(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    return lambda: [(r.levelname, r.getMessage(), {k: getattr(r, k) for k in ("kind", "entity_name", "job_dir")
                                                   if hasattr(r, k)}) for r in caplog.records if r.name == LOGGER]


def manifest(out):
    return json.loads((out / "the_agent.json").read_text())


DEFINITION = {
    "id": "job-1",
    "agents": [{"name": "walk"}, {"name": "run", "config": {"model": {"checkpoint_uri": "old"}}}],
    "agent_orchestrators": [{"name": "pick", "agents": ["walk", "run"]},
                            {"name": "ctl", "type": "SkillSelectorController", "agents": ["walk"]}],
    "agents_coordinated": [{"name": "team", "agents": ["walk"]}],
    "agent_groups": [[{"name": "walk"}, {"name": "g1"}]],
}


async def test_export_stages_the_newest_checkpoint_of_each_entity_and_the_bundle_runs(tmp_path, logs):
    job = Job(tmp_path, DEFINITION)
    job.checkpoint("9", ["walk", "run", "pick", "team", "g1", "ctl"])
    job.checkpoint("10", ["walk", "pick", "team"], extra=["policy_state.pkl", "rllib_checkpoint.json"])
    out = tmp_path / "bundle"
    path = await export_packwright(str(job.dir), str(out))
    assert path == str(out / "the_agent.json")
    staged = {(e["kind"], e["name"]): e["checkpoint"] for e in manifest(out)["entities"]}
    assert staged == {("agent", "walk"): "agents/walk/checkpoint", ("agent", "run"): "agents/run/checkpoint",
                      ("orchestrator", "pick"): "orchestrators/pick/checkpoint",
                      ("orchestrator", "ctl"): None,
                      ("coordinated agent", "team"): "coordinated/team/checkpoint",
                      ("agent", "g1"): "agents/g1/checkpoint"}
    # numeric order: 10 beats 9; "run" was not trained in cycle 10, so its newest is 9
    weights = {name: run_policy(out / sub / name / "checkpoint" / f"{name}.onnx")
               for sub, name in [("agents", "walk"), ("agents", "run"), ("orchestrators", "pick"),
                                 ("coordinated", "team"), ("agents", "g1")]}
    assert weights == {"walk": 10.0, "run": 9.0, "pick": 10.0, "team": 10.0, "g1": 9.0}
    assert os.listdir(out / "agents" / "walk" / "checkpoint") == ["walk.onnx"]
    assert not (out / "orchestrators" / "ctl").exists()
    definition = manifest(out)["orchestration"]
    assert definition["agents"][1]["config"]["model"]["checkpoint_uri"] == str(out / "agents" / "run" / "checkpoint")
    assert "checkpoint_uri" not in definition["agent_orchestrators"][1].get("config", {}).get("model", {})
    assert json.loads((job.dir / "agent.json").read_text()) == DEFINITION  # the job is never written
    lines = logs()
    assert lines[0] == ("INFO", f"Staging local job checkpoints from '{job.checkpoints}'", {"job_dir": str(job.dir)})
    assert ("INFO", f"staged 'policy_checkpoint_10' -> {out}/agents/walk/checkpoint",
            {"kind": "agent", "entity_name": "walk"}) in lines
    assert ("INFO", "controller type (SkillSelectorController) — no checkpoint needed, skipping",
            {"kind": "orchestrator", "entity_name": "ctl"}) in lines
    assert lines[-1] == ("INFO", f"Exported inference bundle: {path}", {"job_dir": str(job.dir)})
    staged_lines = [m for _, m, _ in lines if m.startswith("staged")]
    assert [m.split(" -> ")[1].rsplit("/", 2)[1] for m in staged_lines] == ["walk", "run", "pick", "team", "walk",
                                                                             "g1"]


async def test_full_checkpoint_copies_every_entry_with_its_metadata(tmp_path):
    job = Job(tmp_path, {"agents": [{"name": "walk"}]})
    folder = job.checkpoint("3", ["walk", "other"], extra=["policy_state.pkl", ".hidden"])
    os.utime(folder / "policy_state.pkl", (1_000_000, 1_000_000))
    os.chmod(folder / "policy_state.pkl", 0o640)
    out = tmp_path / "bundle"
    await export_packwright(str(job.dir), str(out), full_checkpoint=1)
    dest = out / "agents" / "walk" / "checkpoint"
    assert sorted(os.listdir(dest)) == sorted(os.listdir(folder)) == [".hidden", "other.onnx", "policy_state.pkl",
                                                                      "walk.onnx"]
    stat = os.stat(dest / "policy_state.pkl")
    assert stat.st_mtime == 1_000_000 and stat.st_mode & 0o777 == 0o640
    assert run_policy(dest / "walk.onnx") == 3.0


async def test_a_full_checkpoint_holding_a_directory_fails(tmp_path):
    job = Job(tmp_path, {"agents": [{"name": "walk"}]})
    (job.checkpoint("3", ["walk"]) / "sub").mkdir()
    with pytest.raises(OSError):
        await export_packwright(str(job.dir), str(tmp_path / "bundle"), full_checkpoint=True)


def test_checkpoint_choice_by_number_with_fallbacks(tmp_path):
    job = Job(tmp_path, {})
    checkpoints = str(job.checkpoints)
    assert _find_latest_checkpoint_with_onnx(checkpoints, "walk") is None
    job.checkpoint("abc", ["walk"])
    assert _find_latest_checkpoint_with_onnx(checkpoints, "walk") == f"{checkpoints}/policy_checkpoint_abc"
    job.checkpoint("9", ["walk"])
    job.checkpoint("10", ["walk"])
    job.checkpoint("11", ["run"])
    (job.checkpoints / "policy_checkpoint_12").write_text("a file, not a checkpoint")
    (job.checkpoints / "other_13").mkdir()
    assert _find_latest_checkpoint_with_onnx(checkpoints, "walk") == f"{checkpoints}/policy_checkpoint_10"
    assert _find_latest_checkpoint_with_onnx(checkpoints, "run") == f"{checkpoints}/policy_checkpoint_11"
    assert _find_latest_checkpoint_with_onnx(checkpoints, "nobody") is None


@pytest.mark.parametrize("suffixes, winner", [
    (["1_000", "999"], "999"),  # the text after the last "_" counts: 000
    ([" 12", "11"], " 12"),
    (["+5", "4"], "+5"),
    (["-3", "abc"], "abc"),
    (["99999999999999999999999", "99999999999999999999998"], "99999999999999999999999"),
    (["", "1"], "1"),
    (["1__0", "2"], "2"),
])
def test_checkpoint_suffixes_read_as_whole_numbers(suffixes, winner, tmp_path):
    job = Job(tmp_path, {})
    for suffix in suffixes:
        folder = job.checkpoints / f"policy_checkpoint_{suffix}"
        folder.mkdir(parents=True)
        (folder / "walk.onnx").write_bytes(b"x")
    assert _find_latest_checkpoint_with_onnx(str(job.checkpoints), "walk") == (
        f"{job.checkpoints}/policy_checkpoint_{winner}")


def test_equal_numbers_are_decided_by_listing_order(tmp_path):
    job = Job(tmp_path, {})
    for suffix in ("007", "7", "x_7"):
        folder = job.checkpoints / f"policy_checkpoint_{suffix}"
        folder.mkdir(parents=True)
        (folder / "walk.onnx").write_bytes(b"x")
    listed = [n for n in os.listdir(job.checkpoints)]
    last_seven = [n for n in listed if n.endswith("7")][-1]
    assert _find_latest_checkpoint_with_onnx(str(job.checkpoints), "walk") == f"{job.checkpoints}/{last_seven}"


def test_a_symbolic_link_to_an_onnx_file_counts(tmp_path):
    job = Job(tmp_path, {})
    real = job.checkpoint("1", ["walk"])
    folder = job.checkpoints / "policy_checkpoint_2"
    folder.mkdir()
    os.symlink(real / "walk.onnx", folder / "walk.onnx")
    os.symlink(tmp_path / "missing.onnx", job.checkpoint("3", []) / "walk.onnx")
    assert _find_latest_checkpoint_with_onnx(str(job.checkpoints), "walk") == str(folder)


async def test_no_checkpoints_directory_warns_per_entity_and_still_exports(tmp_path, logs):
    job = Job(tmp_path, {"agents": [{"name": "walk"}, {}], "agent_orchestrators": [
        {"name": "ctl", "type": "AgentController"}]})
    out = tmp_path / "bundle"
    path = await export_packwright(str(job.dir), str(out))
    assert os.listdir(out) == ["the_agent.json"] and path.endswith("the_agent.json")
    warning = f"no ONNX checkpoint found under '{job.checkpoints}'; leaving checkpoint_uri unset"
    assert [line for line in logs() if line[0] == "WARNING"] == [
        ("WARNING", warning, {"kind": "agent", "entity_name": "walk"}),
        ("WARNING", warning, {"kind": "agent", "entity_name": ""})]


def _loop(path):
    os.symlink(path, path)


def _file(path):
    path.write_text("not a folder")


def _unreadable(path):
    if os.geteuid() == 0:
        pytest.skip("root lists any folder")
    path.mkdir()
    os.chmod(path, 0)


@pytest.mark.parametrize("make, error", [(_loop, OSError), (_file, NotADirectoryError),
                                         (_unreadable, PermissionError)])
async def test_a_checkpoints_folder_that_cannot_be_listed_fails_the_export(make, error, tmp_path):
    job = Job(tmp_path, {"agents": [{"name": "walk"}]})
    job.checkpoints.parent.mkdir()
    make(job.checkpoints)
    out = tmp_path / "bundle"
    try:
        with pytest.raises(error) as info:
            await export_packwright(str(job.dir), str(out))
    finally:
        if make is _unreadable:
            os.chmod(job.checkpoints, 0o700)
    assert not isinstance(info.value, FileNotFoundError)
    assert not (out / "the_agent.json").exists()


def _looping_checkpoint(job):
    _loop(job.checkpoints / "policy_checkpoint_12")


def _looping_onnx_file(job):
    _loop(job.checkpoint("12", []) / "walk.onnx")


def _unreadable_checkpoint(job):
    _unreadable(job.checkpoints / "policy_checkpoint_12")


@pytest.mark.parametrize("make", [_looping_checkpoint, _looping_onnx_file, _unreadable_checkpoint])
async def test_a_checkpoint_that_cannot_be_read_fails_the_export(make, tmp_path):
    # An older checkpoint holds the policy: skipping the newer one would export the wrong policy as a success.
    job = Job(tmp_path, {"agents": [{"name": "walk"}]})
    job.checkpoint("3", ["walk"])
    make(job)
    out = tmp_path / "bundle"
    try:
        with pytest.raises(OSError) as info:
            await export_packwright(str(job.dir), str(out))
    finally:
        if make is _unreadable_checkpoint:
            os.chmod(job.checkpoints / "policy_checkpoint_12", 0o700)
    assert not isinstance(info.value, (FileNotFoundError, NotADirectoryError))
    assert "policy_checkpoint_12" in str(info.value)
    assert not (out / "the_agent.json").exists()


async def test_a_controller_is_skipped_even_with_a_checkpoint(tmp_path, logs):
    job = Job(tmp_path, {"agent_orchestrators": [{"name": "sel", "type": "SkillSelectorController",
                                                  "config": {"model": {"checkpoint_uri": "keep"}}}]})
    job.checkpoint("1", ["sel"])
    out = tmp_path / "bundle"
    await export_packwright(str(job.dir), str(out))
    assert manifest(out)["orchestration"]["agent_orchestrators"][0]["config"]["model"]["checkpoint_uri"] == "keep"
    assert os.listdir(out) == ["the_agent.json"]
    assert [m for _, m, _ in logs()][1] == "controller type (SkillSelectorController) — no checkpoint needed, skipping"


@pytest.mark.parametrize("job_dir", ["missing", "job"])
async def test_a_job_without_a_definition(job_dir, tmp_path, logs):
    (tmp_path / "job").mkdir()
    (tmp_path / "job" / "agent.json").mkdir()  # a directory of that name is no definition
    given = str(tmp_path / job_dir)
    out = tmp_path / "bundle"
    with pytest.raises(FileNotFoundError) as info:
        await export_packwright(given, str(out))
    assert str(info.value) == (
        f"No agent.json in '{given}' — this job never reached an orchestration definition (check trainer.log; the "
        "job may have failed or been cancelled before training started)")
    assert not out.exists() and logs() == []


async def test_an_existing_bundle_keeps_other_files(tmp_path):
    job = Job(tmp_path, {"agents": [{"name": "walk"}]})
    job.checkpoint("5", ["walk"])
    dest = tmp_path / "bundle" / "agents" / "walk" / "checkpoint"
    dest.mkdir(parents=True)
    (dest / "walk.onnx").write_bytes(b"stale")
    (dest / "notes.txt").write_text("mine")
    await export_packwright(str(job.dir), str(tmp_path / "bundle"))
    assert run_policy(dest / "walk.onnx") == 5.0 and (dest / "notes.txt").read_text() == "mine"


async def test_an_agent_in_a_group_and_at_the_top_share_a_directory(tmp_path):
    job = Job(tmp_path, {"agents": [{"name": "walk"}], "agent_groups": [[{"name": "walk"}]]})
    job.checkpoint("5", ["walk"])
    out = tmp_path / "bundle"
    await export_packwright(str(job.dir), str(out))
    definition = manifest(out)["orchestration"]
    uris = [definition["agents"][0]["config"]["model"]["checkpoint_uri"],
            definition["agent_groups"][0][0]["config"]["model"]["checkpoint_uri"]]
    assert uris == [str(out / "agents" / "walk" / "checkpoint")] * 2


async def test_a_relative_bundle_directory(tmp_path, monkeypatch, logs):
    job = Job(tmp_path, {"agents": [{"name": "walk"}]})
    job.checkpoint("5", ["walk"])
    monkeypatch.chdir(tmp_path)
    await export_packwright(str(job.dir), "./b//x/../bundle/")
    definition = manifest(tmp_path / "b" / "bundle")["orchestration"]
    assert definition["agents"][0]["config"]["model"]["checkpoint_uri"] == f"{tmp_path}/b/bundle/agents/walk/checkpoint"
    assert ("staged 'policy_checkpoint_5' -> ./b//x/../bundle/agents/walk/checkpoint"
            in [m for _, m, _ in logs()])


async def test_version_one_keys_stage_like_version_two(tmp_path):
    job = Job(tmp_path, {"skills": [{"name": "walk"}], "skill_selectors": [{"name": "pick", "agents": ["walk"]}],
                         "skills_coordinated": [{"name": "team"}], "skill_groups": [[{"name": "g"}]]})
    job.checkpoint("2", ["walk", "pick", "team", "g"])
    out = tmp_path / "bundle"
    await export_packwright(str(job.dir), str(out))
    assert sorted(os.listdir(out)) == ["agents", "coordinated", "orchestrators", "the_agent.json"]
    assert sorted(os.listdir(out / "agents")) == ["g", "walk"]


@pytest.mark.parametrize("definition", [{}, {"agents": [], "agent_orchestrators": None, "agents_coordinated": 0,
                                             "agent_groups": False}])
async def test_nothing_to_stage(definition, tmp_path, logs):
    job = Job(tmp_path, definition)
    await export_packwright(str(job.dir), str(tmp_path / "bundle"))
    assert [m.split(" ")[0] for _, m, _ in logs()] == ["Staging", "Exported"]
    assert (tmp_path / "bundle" / "the_agent.json").exists()


@pytest.mark.parametrize("name", ["a/b", "/abs", "..", ".", "../escape"])
async def test_a_name_that_would_leave_the_bundle_is_refused(name, tmp_path):
    job = Job(tmp_path, {"agents": [{"name": "ok"}, {"name": name}, {"name": "later"}]})
    job.checkpoint("1", ["ok", "later"])
    out = tmp_path / "bundle"
    with pytest.raises(ValueError):
        await export_packwright(str(job.dir), str(out))
    assert os.listdir(out / "agents") == ["ok"] and not (out / "the_agent.json").exists()


@pytest.mark.parametrize("definition, message", [
    ([1, 2], "must be dict, not list"),
    ({"agents": [1]}, "an orchestration entity is a JSON object, not int"),
    ({"agents": 5}, "'int' object is not iterable"),
    ({"agent_groups": [5]}, "'int' object is not iterable"),
    ({"agent_groups": [[{"name": "walk"}, "x"]]}, "an orchestration entity is a JSON object, not str"),
    ({"agents": [{"name": 5}]}, "an entity's name is text, not int"),
    ({"agents": [{"name": "walk", "config": []}]}, "list indices must be integers"),
    ({"agents": [{"name": "walk", "config": {"model": "m"}}]}, "'str' object does not support item assignment"),
])
async def test_malformed_definitions(definition, message, tmp_path):
    job = Job(tmp_path, definition)
    job.checkpoint("1", ["walk"])
    with pytest.raises(TypeError, match=re.escape(message)):
        await export_packwright(str(job.dir), str(tmp_path / "bundle"))


@pytest.mark.parametrize("definition, text", [
    ({"agents": [1]}, "an orchestration entity is a JSON object, not int"),
    ({"agents": [{"name": 5.5}]}, "an entity's name is text, not float"),
])
async def test_a_wrong_value_is_named_by_its_type(definition, text, tmp_path):
    job = Job(tmp_path, definition)
    job.checkpoint("1", ["walk"])
    with pytest.raises(TypeError) as raised:
        await export_packwright(str(job.dir), str(tmp_path / "bundle"))
    assert str(raised.value) == text


async def test_invalid_json_reaches_the_caller(tmp_path):
    job = Job(tmp_path, {})
    (job.dir / "agent.json").write_text("{not json")
    with pytest.raises(json.JSONDecodeError):
        await export_packwright(str(job.dir), str(tmp_path / "bundle"))


@pytest.mark.parametrize("result, expected", [(None, None), ("m.json", "m.json")])
async def test_the_export_result(result, expected, tmp_path, monkeypatch, logs):
    job = Job(tmp_path, {"agents": [{"name": "walk"}]})
    received = []

    class Model:
        @classmethod
        def from_json(cls, definition):
            received.append(definition)
            return cls()

        async def export_local(self, out_dir):
            received.append(out_dir)
            return result

    monkeypatch.setattr(packwright, "Orchestration", Model)
    assert await export_packwright(str(job.dir), "out") == expected
    assert received == [{"agents": [{"name": "walk"}]}, "out"]


async def test_an_export_result_that_is_not_text_is_refused_after_the_last_line(tmp_path, monkeypatch, logs):
    job = Job(tmp_path, {})

    class Model:
        @classmethod
        def from_json(cls, definition):
            return cls()

        async def export_local(self, out_dir):
            return 42

    monkeypatch.setattr(packwright, "Orchestration", Model)
    with pytest.raises(TypeError, match="the orchestration model's export gave int, not the manifest's path"):
        await export_packwright(str(job.dir), "out")
    assert logs()[-1][1] == "Exported inference bundle: 42"


@pytest.mark.parametrize("call", [
    lambda: export_packwright(None, "out"),
    lambda: export_packwright("job", b"out"),
    lambda: export_packwright(__import__("pathlib").Path("job"), "out"),
    lambda: export_packwright("job"),
    lambda: _find_latest_checkpoint_with_onnx("dir", None),
    lambda: _iter_trainable_entities([]),
    lambda: _stage_local_checkpoint([], "agent", "c", "b", False),
    lambda: _stage_local_checkpoint({}, "agent", None, "b", False),
])
def test_argument_checks(call):
    with pytest.raises(TypeError):
        call()


def test_trainable_entities_are_the_definitions_own_objects_in_order():
    walk, pick, team, g1, g2 = ({"name": n} for n in ("walk", "pick", "team", "g1", "g2"))
    definition = {"agent_groups": [[g1], (g2,)], "agents_coordinated": [team], "agent_orchestrators": [pick],
                  "agents": [walk]}
    triples = list(_iter_trainable_entities(definition))
    assert [(e["name"], kind, sub) for e, kind, sub in triples] == [
        ("walk", "agent", "agents"), ("pick", "orchestrator", "orchestrators"),
        ("team", "coordinated agent", "coordinated"), ("g1", "grouped agent", "agents"),
        ("g2", "grouped agent", "agents")]
    assert triples[0][0] is walk and triples[4][0] is g2


def test_trainable_entities_are_produced_lazily():
    entities = _iter_trainable_entities({"agents": [{"name": "a"}, 7]})
    assert next(entities)[0] == {"name": "a"}
    with pytest.raises(TypeError):
        next(entities)


def test_staging_one_entity_directly(tmp_path):
    job = Job(tmp_path, {})
    job.checkpoint("4", ["walk"])
    entity = {"name": "walk", "config": {"other": 1}}
    bundle_subdir = str(tmp_path / "bundle" / "agents")
    assert _stage_local_checkpoint(entity, "agent", str(job.checkpoints), bundle_subdir, 0) is None
    assert entity == {"name": "walk", "config": {"other": 1, "model": {
        "checkpoint_uri": f"{bundle_subdir}/walk/checkpoint"}}}


def test_loading_fails_without_a_module_it_binds():
    for missing in ("korva_core.utils.v1_compat", "korva_core.orchestration.orchestration", "korva_core.utils.logger"):
        result = subprocess.run([sys.executable, "-c", f"""
import sys
sys.modules[{missing!r}] = None
try:
    import korva_core.orchestration.packwright
except ImportError:
    print("ImportError")
"""], capture_output=True, text=True, timeout=120)
        assert result.stdout.strip() == "ImportError", (missing, result.stderr)


def test_module_surface():
    import asyncio

    assert asyncio.iscoroutinefunction(export_packwright)
    assert packwright._CONTROLLER_TYPES == frozenset({"AgentController", "AgentOrchestratorController",
                                                      "SkillController", "SkillSelectorController"})
    assert packwright.logger.name == LOGGER


async def test_a_name_too_long_for_the_file_system_is_an_entity_without_a_checkpoint(tmp_path, logs):
    # No file of that name can be there: the warning of a missing checkpoint, and the export goes on.
    name = "n" * 300
    job = Job(tmp_path, {"agents": [{"name": name}, {"name": "walk"}]})
    job.checkpoint("1", ["walk"])
    out = tmp_path / "bundle"
    assert await export_packwright(str(job.dir), str(out)) == str(out / "the_agent.json")
    warning = f"no ONNX checkpoint found under '{job.checkpoints}'; leaving checkpoint_uri unset"
    assert [line for line in logs() if line[0] == "WARNING"] == [
        ("WARNING", warning, {"kind": "agent", "entity_name": name})]
    assert sorted(os.listdir(out / "agents")) == ["walk"]
    assert _find_latest_checkpoint_with_onnx(str(job.checkpoints), name) is None
