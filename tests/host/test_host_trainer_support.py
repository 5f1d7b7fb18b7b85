"""The host components a trainer and the bundle export call: configuration, settings, telemetry, the orchestration
model and its validation, job configuration and the platform API client."""

import json
import os

import pytest
from pydantic import ValidationError

from korva_api.nocode.main import APINoCode
from korva_core.config.trainer_config import TrainerConfig
from korva_core.networking import kubernetes_direct_mode_util
from korva_core.orchestration import Agent
from korva_core.orchestration.orchestration import Orchestration, OrchestrationError
from korva_core.settings import Settings
from korva_core.singletons.telemetry import Telemetry
from korva_core.singletons.telemetry_historian import TelemetryHistorian
from korva_core.trainer_target_enum import TrainerTargetEnum
from korva_core.utils import debug, validate_util, warnings_util
from korva_core.utils.v1_compat import normalize_v1_keys


def definition(**extra):
    base = {
        "id": "job-7",
        "agents": [{"name": "walk", "teacher": {"url": "file:///t/walk.py", "remote": True,
                                                "dependencies": ["numpy", "scipy"]}},
                   {"name": "run", "teacher": {"url": "file:///t/run.py", "remote": True,
                                               "dependencies": ["numpy"]}},
                   {"name": "local", "teacher": {"url": "file:///t/local.py"}}],
        "agent_orchestrators": [{"name": "pick", "agents": ["walk", "run"]}],
    }
    base.update(extra)
    return base


# ------------------------------------------------------------------ configuration --

def test_trainer_config_defaults_and_nested_entries():
    config = TrainerConfig()
    assert config.target.type is TrainerTargetEnum.LOCAL and str(config.target.type) == "local"
    assert (config.active_working_directory, config.flags.dry_run_enabled, config.flags.print_debug_info) == (
        "runs", False, False)
    config = TrainerConfig(target={"type": "kubernetes", "kubernetes": {"is_dev": True}},
                           flags={"dry_run_enabled": True, "dry_run_output_dir": "out"})
    assert config.target.type is TrainerTargetEnum.KUBERNETES and config.target.kubernetes.is_dev is True
    assert config.flags.dry_run_output_dir == "out"
    config.active_working_directory = "runs/7"
    assert config.active_working_directory == "runs/7"


@pytest.mark.parametrize("entries", [
    {"unknown": 1},
    {"target": {"type": "mars"}},
    {"flags": {"dry_run": True}},
    {"num_workers": 0},
])
def test_trainer_config_refuses_entries_it_does_not_accept(entries):
    with pytest.raises(ValidationError):
        TrainerConfig(**entries)


def test_targets_remote_or_local():
    assert [t for t in TrainerTargetEnum if t.is_remote] == [
        TrainerTargetEnum.KUBERNETES, TrainerTargetEnum.KUBERNETES_JOB, TrainerTargetEnum.KORVA]
    assert TrainerTargetEnum("korva") is TrainerTargetEnum.KORVA


@pytest.mark.parametrize("environ, expected", [
    ({}, (True, False, "http://localhost:8080/api", None, "korva/historian")),
    ({"KORVA_PRINTS_ENABLED": "0", "KORVA_TELEMETRY_OPT_OUT": "true", "KORVA_URL_API": "https://api.x",
      "KORVA_HISTORIAN_MONIKER": "m1", "KORVA_HISTORIAN_TOPIC": "t1"},
     (False, True, "https://api.x", "m1", "t1")),
])
def test_trainer_settings_from_the_environment(environ, expected):
    s = Settings.from_environ(environ)
    assert (s.KORVA_PRINTS_ENABLED, s.KORVA_TELEMETRY_OPT_OUT, s.URL_API, s.KORVA_HISTORIAN_MONIKER,
            s.KORVA_HISTORIAN_TOPIC) == expected
    assert s.KORVA_HISTORIAN_ENABLED is False
    s._enable_historian()
    assert s.KORVA_HISTORIAN_ENABLED is True


# ---------------------------------------------------------------------- telemetry --

def test_telemetry_honours_the_opt_out(monkeypatch):
    from korva_core.settings import settings

    telemetry = Telemetry()
    monkeypatch.setattr(settings, "KORVA_TELEMETRY_OPT_OUT", True)
    telemetry.track("a", {"x": 1})
    monkeypatch.setattr(settings, "KORVA_TELEMETRY_OPT_OUT", False)
    telemetry.track("b", {"x": 2})
    assert telemetry.calls == [("a", {"x": 1}), ("b", {"x": 2})] and telemetry.events == [("b", {"x": 2})]


def test_telemetry_historian_records_calls_and_sinks_only_while_enabled():
    historian = TelemetryHistorian()
    historian.sink(category="c", category_sub="s", data=1)
    historian.enable(run_id="r", moniker_mqtt="m", source="sdk-trainer")
    historian.sink(category="trainer", category_sub="initialized", data={"target": "local"})
    assert historian.enabled and historian.topic is None
    historian.disable()
    historian.sink(category="c", category_sub="s", data=3)
    assert [name for name, _ in historian.calls] == ["sink", "enable", "sink", "disable", "sink"]
    assert historian.calls[1] == ("enable", {"run_id": "r", "moniker_mqtt": "m", "source": "sdk-trainer",
                                             "topic": None})
    assert [r["data"] for r in historian.records] == [{"target": "local"}]
    assert not historian.enabled
    with pytest.raises(TypeError):
        historian.sink("c", "s", 1)  # keywords only


def test_debug_information_and_versions():
    info = debug.get_debug_info()
    assert list(info)[:2] == ["Python", "Implementation"] and all(isinstance(v, str) for v in info.values())
    assert debug.get_korva_core_version() == "0.1.0"
    assert debug.get_korva_cli_version() == "not installed"


def test_warning_filters_are_installed_once():
    import warnings

    before = len(warnings.filters)
    warnings_util.apply()
    after = len(warnings.filters)
    warnings_util.apply()
    assert len(warnings.filters) == after and after >= before


# -------------------------------------------------------------- orchestration model --

def test_orchestration_from_json_entities_order_and_remote_modules():
    orchestration = Orchestration.from_json(definition(agent_groups=[[{"name": "walk"}, {"name": "g2"}]]))
    assert orchestration.get_id() == "job-7"
    assert [e.name for e in orchestration.entities()] == ["walk", "run", "local", "pick", "walk", "g2"]
    assert isinstance(orchestration.get_node_by_name("walk"), Agent)
    assert orchestration.get_training_order() == ["walk", "run", "local", "pick", "g2"]
    assert orchestration.get_remote_loaded_modules() == ["file:///t/walk.py", "file:///t/run.py"]
    assert orchestration.get_remote_loaded_modules() == ["file:///t/walk.py", "file:///t/run.py"]
    assert orchestration.get_remote_dependencies() == ["numpy", "scipy"]
    assert str(orchestration).startswith("Orchestration(id=job-7, agents=[walk, run, local], orchestrators=[pick]")


def test_training_order_puts_dependencies_first_and_skips_controllers():
    orchestration = Orchestration.from_json({
        "agents_coordinated": [{"name": "team", "agents": ["b", "a"]}],
        "agent_orchestrators": [{"name": "ctl", "type": "AgentOrchestratorController", "agents": ["team"]}],
        "agents": [{"name": "a", "depends_on": ["b"]}, {"name": "b"}],
    })
    orchestration.build_graph()
    assert orchestration.get_training_order() == ["b", "a", "team"]
    assert orchestration.validate() == []


def test_version_one_keys_are_read():
    orchestration = Orchestration.from_json({"skills": [{"name": "a"}], "skill_selectors": [{"name": "s",
                                                                                             "agents": ["a"]}]})
    assert orchestration.get_training_order() == ["a", "s"]


@pytest.mark.parametrize("bad, message", [
    ({"agents": []}, "orchestration has no agents"),
    ({"agents": [{"name": "a"}, {"name": "a"}]}, "entity name 'a' is used more than once"),
    ({"agents": [{"name": "a"}], "agent_orchestrators": [{"name": "o", "agents": ["zz"]}]},
     "orchestrator 'o' refers to unknown entity 'zz'"),
    ({"agents": [{"name": "a", "depends_on": ["b"]}, {"name": "b", "depends_on": ["a"]}]},
     "dependency cycle: a -> b -> a"),
    ({"agents": [{"type": "Agent"}]}, "agents[0] has no name"),
    ({"agents": ["a"]}, "agents[0] is not an object"),
    ({"agents": {"name": "a"}}, "agents is not a list"),
])
async def test_validation_names_each_problem(bad, message):
    valid, errors = await validate_util.validate_orchestration(Orchestration.from_json(bad))
    assert valid is False and message in errors


async def test_validation_of_a_sound_orchestration():
    assert await validate_util.validate_orchestration(Orchestration.from_json(definition())) == (True, [])


def test_graph_and_order_refuse_unknown_names_and_cycles():
    with pytest.raises(OrchestrationError, match="unknown entity 'nobody'"):
        Orchestration.from_json({"agents": [{"name": "a", "depends_on": ["nobody"]}]}).build_graph()
    with pytest.raises(OrchestrationError, match="dependency cycle"):
        Orchestration.from_json({"agents": [{"name": "a", "depends_on": ["a"]}]}).get_training_order()


def test_orchestration_from_json_refuses_non_objects():
    with pytest.raises(TypeError):
        Orchestration.from_json([{"name": "a"}])


def test_constructor_form_used_by_the_agent_relay_keeps_working():
    orchestration = Orchestration(["cart", "pole"], sensors=["s"], perceptors=[])
    orchestration.get_node_by_name("cart").set_checkpoint_uri("file:///c")
    assert orchestration.get_node_by_name("cart").checkpoint_uri == "file:///c"
    assert orchestration.sensors == ["s"] and orchestration.get_training_order() == ["cart", "pole"]


async def test_export_local_writes_a_relocatable_manifest(tmp_path):
    out = tmp_path / "bundle"
    staged = out / "agents" / "walk" / "checkpoint"
    definition_ = definition()
    definition_["agents"][0]["config"] = {"model": {"checkpoint_uri": str(staged)}}
    definition_["agents"][1]["config"] = {"model": {"checkpoint_uri": "https://models.example/run"}}
    orchestration = Orchestration.from_json(definition_)
    path = await orchestration.export_local(str(out))
    assert path == os.path.join(str(out), "the_agent.json")
    manifest = json.loads(open(path).read())
    by_name = {e["name"]: e for e in manifest["entities"]}
    assert by_name["walk"]["checkpoint"] == os.path.join("agents", "walk", "checkpoint")
    assert by_name["run"] == {"name": "run", "kind": "agent", "type": None,
                              "checkpoint": "https://models.example/run", "remote": True}
    assert by_name["local"]["checkpoint"] is None and by_name["pick"]["kind"] == "orchestrator"
    assert manifest["orchestration"]["agents"][0]["config"]["model"]["checkpoint_uri"] == str(staged)
    assert orchestration.received_definition is definition_
    assert orchestration.get_node_by_name("walk").definition is definition_["agents"][0]


def test_normalize_v1_keys():
    assert normalize_v1_keys({"id": 1, "skills": [], "skill_groups": [[]], "skills_coordinated": [],
                              "skill_selectors": []}) == {
        "id": 1, "agents": [], "agent_groups": [[]], "agents_coordinated": [], "agent_orchestrators": []}
    assert list(normalize_v1_keys({"skills": 1, "x": 2})) == ["agents", "x"]
    assert normalize_v1_keys([1]) == [1]
    with pytest.raises(ValueError, match="both 'skills' and 'agents'"):
        normalize_v1_keys({"skills": [], "agents": []})


# ---------------------------------------------------------------- job submission --

async def test_job_configuration_and_direct_submission(monkeypatch):
    from korva_core.settings import settings

    monkeypatch.setattr(settings, "RUN_ID", "run-1")
    monkeypatch.setattr(kubernetes_direct_mode_util, "submitted", [])
    config = TrainerConfig(target={"type": "kubernetes", "kubernetes": {"namespace": "train"}})
    orchestration = Orchestration.from_json(definition(id="Job_7/x"))
    job = json.loads(kubernetes_direct_mode_util._generate_job_config(config, orchestration).model_dump_json())
    assert (job["job_name"], job["namespace"], job["run_id"]) == ("korva-train-job-7-x", "train", "run-1")
    assert job["orchestration"]["agents"][0]["name"] == "walk" and job["trainer_config"]["target"]["type"] == (
        "kubernetes")
    await kubernetes_direct_mode_util.submit_job(config, orchestration, 3)
    assert [j.train_cycles for j in kubernetes_direct_mode_util.submitted] == [3]


async def test_platform_api_client_records_what_it_would_send(monkeypatch):
    monkeypatch.setattr(APINoCode, "instances", [])
    config, orchestration = TrainerConfig(), Orchestration.from_json(definition())
    client = APINoCode("https://api.x/v1")
    await client.jobs.submit_kubernetes(config, orchestration, 2)
    await client.jobs.submit_korva(config, orchestration, 5)
    assert [(m, url, body["train_cycles"]) for m, url, body in client.requests] == [
        ("POST", "https://api.x/v1/jobs/kubernetes", 2), ("POST", "https://api.x/v1/jobs/korva", 5)]
    assert client.calls[1] == ("/jobs/korva", (config, orchestration, 5)) and APINoCode.instances == [client]
