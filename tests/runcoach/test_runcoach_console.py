"""Console output: section lines, the banner, run information, debug information and the standard-output switch."""

import logging
import os
import sys

import pytest

from korva_core import runcoach

from runcoach_support import RecordingTrainer

ALLOWED_ART = set(" _/\\|()'`,.")


@pytest.fixture
def trainer(journal):
    return RecordingTrainer({"target": {"type": "local", "sim_info": "cartpole", "protocol": "redis"}}, journal)


@pytest.mark.parametrize("header, length, expected", [
    (None, 80, "=" * 80),
    ("", 80, "=" * 80),
    ("Init System", 80, "=" * 33 + " INIT SYSTEM " + "=" * 34),
    ("Init Orchestration", 80, "=" * 30 + " INIT ORCHESTRATION " + "=" * 30),
    ("Init Distributed Cluster", 80, "=" * 27 + " INIT DISTRIBUTED CLUSTER " + "=" * 27),
    ("Init Simulator", 80, "=" * 32 + " INIT SIMULATOR " + "=" * 32),
    ("Init Trainer", 80, "=" * 33 + " INIT TRAINER " + "=" * 33),
    ("ab", 81, "=" * 39 + " AB " + "=" * 38),
    ("ab", 60.9, "=" * 28 + " AB " + "=" * 28),
    ("abc", 60, "=" * 27 + " ABC " + "=" * 28),
    ("a much longer header than the line", 20, " A MUCH LONGER HEADER THAN THE LINE "),
    (None, 0, ""),
    (None, -3, ""),
    ("straße", 12, "= STRASSE =="),
    ("x\udcff", 10, "=== X\udcff ==="),
])
def test_section_lines(header, length, expected, trainer, journal):
    trainer.print_log_line(header, length)
    assert journal.logs() == [expected]


def test_section_line_with_defaults(trainer, journal):
    trainer.print_log_line()
    trainer.print_log_line("Init System")
    assert [len(t) for t in journal.logs()] == [80, 80]


@pytest.mark.parametrize("args", [(5,), (b"x",), (None, None), (None, "80"), ("a", 80, 1)])
def test_section_line_argument_checks(args, trainer, journal):
    with pytest.raises(TypeError):
        trainer.print_log_line(*args)
    assert journal == []


@pytest.mark.parametrize("length, side", [(80, 14), (60, 4), (40, 0)])
def test_banner_at_three_widths(length, side, trainer, journal):
    trainer._print_header(length)
    lines = journal.logs()
    assert len(lines) == 9 and lines[-1] == "=" * 80
    art = lines[:8]
    assert all(len(line) == max(length, 52) for line in art)
    assert art[0].strip() == "" and art[-1].strip() == ""
    assert all(line[:side].strip() == "" and line[len(line) - side:].strip() == "" for line in art)
    assert all(set(line) <= ALLOWED_ART for line in art)
    assert sum(1 for line in art if line.strip()) == 6
    # every padded art line has the same width, so the shape survives centring
    assert len({len(line) for line in art}) == 1


def test_banner_argument_check(trainer, journal):
    with pytest.raises(TypeError):
        trainer._print_header("80")
    assert journal == []


def test_run_information_rows(trainer, journal, settings, monkeypatch):
    settings.RUN_ID = "abc"
    monkeypatch.setattr(runcoach.debug_util, "get_korva_version", lambda: "1.0")
    monkeypatch.setattr(runcoach.debug_util, "get_korva_core_version", lambda: "2.0")
    monkeypatch.setattr(runcoach.debug_util, "get_korva_train_version", lambda: "3.0")
    monkeypatch.setattr(runcoach.debug_util, "get_korva_cli_version", lambda: None)
    trainer._print_run_info()
    assert journal.logs() == [
        "Is Compiled?           : True",
        "Run ID                 : abc",
        f"PID                    : {os.getpid()}",
        "Korva environment      : test",
        "Version                : Main=1.0, Core=2.0, Train=3.0, CLI=None",
        "Target                 : local",
        "Sim Info               : cartpole",
        "Sim Protocol           : redis",
        "Telemetry Enabled      : True",
        "=" * 80,
    ]


@pytest.mark.parametrize("opt_out, shown", [(True, "False"), (False, "True")])
def test_the_telemetry_row_shows_whether_telemetry_is_on(opt_out, shown, trainer, journal, settings):
    settings.KORVA_TELEMETRY_OPT_OUT = opt_out
    trainer._print_run_info()
    assert journal.logs()[8] == "Telemetry Enabled      : " + shown


def test_a_failing_version_stops_the_block(trainer, journal, monkeypatch):
    def broken():
        raise LookupError("no version")

    monkeypatch.setattr(runcoach.debug_util, "get_korva_train_version", broken)
    with pytest.raises(LookupError):
        trainer._print_run_info()
    assert [line.split(" :")[0].strip() for line in journal.logs()] == [
        "Is Compiled?", "Run ID", "PID", "Korva environment"]


@pytest.mark.parametrize("requested, info, expected", [
    (False, {"a": 1}, []),
    (True, {}, ["=" * 80]),
    (True, {"Python": "3.10", "a-very-long-label-over-22-chars": 5},
     ["Python                 : 3.10", "a-very-long-label-over-22-chars : 5", "=" * 80]),
])
def test_debug_information(requested, info, expected, trainer, journal, monkeypatch):
    calls = []
    monkeypatch.setattr(runcoach.debug_util, "get_debug_info", lambda: calls.append(1) or info)
    trainer.config.flags.print_debug_info = requested
    trainer._print_debug_info()
    assert journal.logs() == expected and len(calls) == int(requested)


async def test_init_system_writes_banner_run_information_and_debug_information(trainer, journal):
    trainer.config.flags.print_debug_info = True
    await trainer.init_system()
    lines = journal.logs()
    rules = [i for i, line in enumerate(lines) if line == "=" * 80]
    assert rules[:2] == [8, 18] and rules[-1] == len(lines) - 1 and len(rules) == 3
    assert lines[9].startswith("Is Compiled?")


async def test_the_standard_output_switch(trainer, settings, capfd):
    settings.KORVA_PRINTS_ENABLED = False
    await trainer.init_system()
    silenced = sys.stdout
    assert silenced.name == os.devnull and not silenced.closed
    print("lost")
    await trainer.init_system()
    assert sys.stdout is silenced  # still silenced: no second stream is opened
    settings.KORVA_PRINTS_ENABLED = True
    await trainer.init_system()
    assert sys.stdout is sys.__stdout__ and not silenced.closed
    print("shown", flush=True)
    settings.KORVA_PRINTS_ENABLED = False
    await trainer.init_system()
    assert sys.stdout is silenced  # one null-device stream for the process
    out = capfd.readouterr().out
    assert "shown" in out and "lost" not in out


async def test_a_stream_replaced_by_the_host_is_left_open(trainer, settings):
    settings.KORVA_PRINTS_ENABLED = False
    await trainer.init_system()
    silenced = sys.stdout
    sys.stdout = other = open(os.devnull, "w")
    await trainer.init_system()  # the host's stream is replaced by the switch's own, which is still open
    assert sys.stdout is silenced and not silenced.closed and not other.closed
    other.close()


def _prints_on_again(settings):
    settings.KORVA_PRINTS_ENABLED = True


def _host_replaces_stdout(settings):
    sys.stdout = stream = open(os.devnull, "w")
    return stream


@pytest.mark.parametrize("then", [_prints_on_again, _host_replaces_stdout])
async def test_a_log_handler_made_while_prints_were_off_keeps_working(then, trainer, settings, capfd):
    settings.KORVA_PRINTS_ENABLED = False
    await trainer.init_system()
    handler = logging.StreamHandler(sys.stdout)  # what the host's logging set-up holds from now on
    logger = logging.getLogger("korva_core.tests.silenced")
    logger.addHandler(handler)
    opened = None
    try:
        opened = then(settings)
        await trainer.init_system()
        logger.warning("a record after the switch")
    finally:
        logger.removeHandler(handler)
        if opened is not None:
            opened.close()
    assert "Logging error" not in capfd.readouterr().err
    assert not handler.stream.closed
