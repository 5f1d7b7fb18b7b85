"""The trainer base class: loading, the abstract set, construction and signal hook-up, the historian and trainer
steps, and the argument checks."""

import abc
import asyncio
import signal
import subprocess
import sys

import pytest

from korva_core import runcoach
from korva_core.config.trainer_config import TrainerConfig
from korva_core.runcoach import RunCoach
from korva_core.singletons.telemetry import telemetry
from korva_core.singletons.telemetry_historian import telemetry_historian
from korva_core.trainer_target_enum import TrainerTargetEnum

from runcoach_support import RecordingTrainer

ABSTRACT = ["train", "_train", "init_cluster", "_init_network_mgr", "_init_env_mgr",
            "_create_executable_orchestration", "is_running", "close", "_handle_signal_interrupt", "postprocess"]


def run(code):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)


# ------------------------------------------------------------------------ loading --

def test_loading_binds_its_names_and_applies_the_warning_filters_once():
    result = run("""
import korva_core.utils.warnings_util as w
calls = []
w.apply = lambda *a: calls.append(a)
import korva_core.runcoach as m
print(calls, m.logger.name, m.RunCoach.__module__, type(m.RunCoach).__name__)
""")
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["[()]", "korva_core.runcoach", "korva_core.runcoach", "ABCMeta"]


@pytest.mark.parametrize("missing", [
    "korva_core.config.trainer_config", "korva_core.trainer_target_enum", "korva_core.settings",
    "korva_core.singletons.telemetry", "korva_core.singletons.telemetry_historian", "korva_core.utils.debug",
    "korva_core.utils.warnings_util", "korva_core.utils.validate_util",
    "korva_core.networking.kubernetes_direct_mode_util", "korva_api.nocode.main",
    "korva_core.orchestration.orchestration",
])
def test_loading_fails_without_a_host_module(missing):
    result = run(f"""
import sys
sys.modules[{missing!r}] = None
try:
    import korva_core.runcoach
except ImportError:
    print("ImportError")
""")
    assert result.stdout.strip() == "ImportError", result.stderr


def test_loading_fails_when_the_warning_filters_fail():
    result = run("""
import korva_core.utils.warnings_util as w
def apply():
    raise RuntimeError("no filters")
w.apply = apply
try:
    import korva_core.runcoach
except ImportError as e:
    print("failed:", repr(e.__cause__))
""")
    assert result.stdout.strip() == "failed: RuntimeError('no filters')", result.stderr


# ---------------------------------------------------------------- abstract set --

def test_the_ten_abstract_operations_and_the_operation_kinds():
    assert RunCoach.__bases__ == (abc.ABC,) and issubclass(RunCoach, abc.ABC)
    assert sorted(RunCoach.__abstractmethods__) == sorted(ABSTRACT)
    coroutines = {"handle_kubernetes", "init", "init_system", "init_simulator", "init_trainer",
                  "init_orchestration", "init_historian", "_train", "init_cluster", "_create_executable_orchestration"}
    for name in coroutines:
        assert asyncio.iscoroutinefunction(getattr(RunCoach, name)), name
    for name in ["train", "_init_network_mgr", "_init_env_mgr", "get_run_id", "print_log_line", "_print_run_info",
                 "_print_header", "_print_debug_info", "is_running", "close", "_handle_signal_interrupt",
                 "postprocess"]:
        assert not asyncio.iscoroutinefunction(getattr(RunCoach, name)), name


@pytest.mark.parametrize("left_out", ABSTRACT)
def test_a_subclass_leaving_out_one_abstract_operation_cannot_be_constructed(left_out):
    namespace = {name: getattr(RecordingTrainer, name) for name in ABSTRACT if name != left_out}
    cls = type("Partial", (RunCoach,), namespace)
    with pytest.raises(TypeError, match=left_out):
        cls({})


@pytest.mark.parametrize("name, args", [
    ("train", (None, 1)), ("_init_network_mgr", (None,)), ("_init_env_mgr", (None,)), ("is_running", ()),
    ("close", ()), ("_handle_signal_interrupt", (2, None)), ("postprocess", (None, None)),
])
def test_plain_base_bodies_raise_not_implemented(name, args, settings):
    trainer = RecordingTrainer()
    with pytest.raises(NotImplementedError, match=f"^{name} not implemented but is required$"):
        getattr(RunCoach, name)(trainer, *args)


@pytest.mark.parametrize("name, args", [
    ("init_simulator", ()), ("_train", (None, 1)), ("init_cluster", ()), ("init_cluster", (None, [])),
    ("_create_executable_orchestration", (None, None)),
])
async def test_coroutine_base_bodies_raise_when_awaited(name, args, settings):
    trainer = RecordingTrainer()
    awaitable = getattr(RunCoach, name)(trainer, *args)  # no error yet
    with pytest.raises(NotImplementedError, match=f"^{name} not implemented but is required$"):
        await awaitable


def test_init_cluster_base_checks_its_lists(settings):
    trainer = RecordingTrainer()
    with pytest.raises(TypeError):
        RunCoach.init_cluster(trainer, (), None)
    with pytest.raises(TypeError):
        RunCoach.init_cluster(trainer, None, "numpy")


# ------------------------------------------------------------------ construction --

def test_construction_sets_the_fields_in_order_and_takes_both_signals(settings):
    trainer = RecordingTrainer({"target": {"type": "local"}, "active_working_directory": "w"})
    assert isinstance(trainer.config, TrainerConfig) and trainer.config.active_working_directory == "w"
    assert trainer._is_initialized is False and trainer.network_mgr is None and not hasattr(trainer, "env_mgr")
    assert signal.getsignal(signal.SIGTERM) == trainer._handle_signal_interrupt
    assert signal.getsignal(signal.SIGINT) == trainer._handle_signal_interrupt
    second = RecordingTrainer()
    assert signal.getsignal(signal.SIGINT) == second._handle_signal_interrupt
    signal.raise_signal(signal.SIGTERM)
    assert trainer.journal == [] and second.journal == [("call", "signal", signal.SIGTERM)]


def test_the_default_configuration_is_one_shared_empty_dict(settings, monkeypatch):
    received = []

    def recording_config(**kw):
        received.append(kw)
        return TrainerConfig(**kw)

    monkeypatch.setattr(runcoach, "TrainerConfig", recording_config)
    RecordingTrainer()
    RecordingTrainer()
    given = {"num_workers": 2}
    RecordingTrainer(given)
    assert received == [{}, {}, {"num_workers": 2}] and given == {"num_workers": 2}


@pytest.mark.parametrize("config, error", [([], TypeError), (None, TypeError), ({"bogus": 1}, ValueError)])
def test_a_refused_configuration_leaves_the_signal_handlers_alone(config, error, settings):
    before = signal.getsignal(signal.SIGTERM), signal.getsignal(signal.SIGINT)
    with pytest.raises(error):
        RecordingTrainer(config)
    assert (signal.getsignal(signal.SIGTERM), signal.getsignal(signal.SIGINT)) == before


def test_construction_elsewhere_than_the_main_thread_fails_with_the_hosts_error(settings):
    import threading

    errors = []
    thread = threading.Thread(target=lambda: errors.append(_construct()))
    thread.start()
    thread.join()
    assert isinstance(errors[0], ValueError) and "main thread" in str(errors[0])


def _construct():
    try:
        RecordingTrainer()
    except Exception as error:  # noqa: BLE001 - the test inspects it
        return error


# ------------------------------------------------------------ historian and trainer --

async def test_init_historian_enables_the_historian_every_time(settings):
    trainer = RecordingTrainer()
    await trainer.init_historian()
    await trainer.init_historian()
    expected = ("enable", {"run_id": "run-1", "moniker_mqtt": "moniker-1", "source": "sdk-trainer",
                           "topic": "topic-1"})
    assert telemetry_historian.calls == [expected, expected] and settings.KORVA_HISTORIAN_ENABLED is True


async def test_init_trainer_logs_its_checks_and_reports_the_trainer(journal, monkeypatch):
    monkeypatch.setattr(runcoach.debug_util, "get_debug_info", lambda: {"k": "v"})
    trainer = RecordingTrainer({"target": {"type": "local"}}, journal)
    assert await trainer.init_trainer() is None
    assert journal.texts() == [
        "Trainer: Initializing", "- Performing PreChecks", "    - Train Iters > 0: OK", "- Loading Trainer System",
        "    - Core Trainer: OK (target: 'local')", ("call", "_init_env_mgr", None), "    - Env Manager: OK",
        "Trainer: initialized"]
    assert trainer.env_mgr == "env-manager"
    assert telemetry.calls == [("trainer_initialized", {"target": TrainerTargetEnum.LOCAL, "debug": {"k": "v"}})]
    assert list(telemetry.calls[0][1]) == ["target", "debug"]
    assert telemetry_historian.calls == [("sink", {"category": "trainer", "category_sub": "initialized",
                                                   "data": {"target": TrainerTargetEnum.LOCAL}})]


async def test_init_trainer_hands_over_the_network_manager_it_finds(journal):
    trainer = RecordingTrainer({}, journal)
    trainer.network_mgr = manager = object()
    await trainer.init_trainer([], 3)
    assert ("call", "_init_env_mgr", manager) in journal


@pytest.mark.parametrize("cycles, shown", [(0, 0), (0.5, 0), (False, 0), (-2, -2), (-2.5, -2),
                                           (-(10**30), -(10**30))])
async def test_init_trainer_refuses_a_count_below_one(cycles, shown, journal):
    trainer = RecordingTrainer({}, journal)
    with pytest.raises(Exception, match=rf"^Not training any agents as the number of training cycles is {shown}\.$") \
            as info:
        await trainer.init_trainer(None, cycles)
    assert type(info.value) is Exception
    assert journal.texts() == ["Trainer: Initializing", "- Performing PreChecks", "    - Train Iters > 0: NOK"]
    assert not hasattr(trainer, "env_mgr") and telemetry.calls == [] and telemetry_historian.calls == []


async def test_init_trainer_truncates_the_cycle_count(journal):
    trainer = RecordingTrainer({}, journal)
    await trainer.init_trainer(None, 2.7)
    assert "    - Train Iters > 0: OK" in journal.logs()


@pytest.mark.parametrize("call", [
    lambda t: t.init_trainer(None, "2"),
    lambda t: t.init_trainer(None, None),
    lambda t: t.init_trainer((), 1),
    lambda t: t.init_trainer(None, 1, 3),
    lambda t: t.init_trainer(modules=None),
    lambda t: t.init(),
    lambda t: t.init(None, "1"),
    lambda t: t.init_orchestration(),
    lambda t: t.init_orchestration(None, None),
    lambda t: t.handle_kubernetes(None, None),
    lambda t: t.handle_kubernetes(None),
])
def test_argument_checks_come_before_any_coroutine(call, journal):
    trainer = RecordingTrainer({}, journal)
    with pytest.raises(TypeError):
        call(trainer)
    assert journal == []


async def test_init_trainer_after_initialisation_is_refused_before_any_line(journal):
    trainer = RecordingTrainer({}, journal)
    trainer._is_initialized = True
    with pytest.raises(RuntimeError, match="^Trainer already initialized$"):
        await trainer.init_trainer()
    assert journal == []


async def test_a_failing_environment_manager_stops_the_trainer_step(journal):
    trainer = RecordingTrainer({}, journal)

    def broken(manager):
        raise OSError("no env")

    trainer._init_env_mgr = broken
    with pytest.raises(OSError, match="no env"):
        await trainer.init_trainer()
    assert "    - Env Manager: OK" not in journal.logs() and telemetry.calls == []


def test_get_run_id_reads_the_settings_at_each_call(settings):
    trainer = RecordingTrainer()
    assert trainer.get_run_id() == "run-1"
    settings.RUN_ID = "run-2"
    assert trainer.get_run_id() == "run-2"
