"""Fixtures of the training entry tests: process state restored after each test, the host singletons reset, and
one journal in which a trainer's calls and the module's log records land in the order they happened."""

import logging
import signal
import sys

import pytest

from korva_core import runcoach
from korva_core import settings as settings_module
from korva_core.singletons.telemetry import telemetry
from korva_core.singletons.telemetry_historian import telemetry_historian

LOGGER = "korva_core.runcoach"


@pytest.fixture(scope="session", autouse=True)
def null_stdout_closed_at_the_end():
    """The training entry keeps its null-device stream for the life of the process; the suite closes it last."""
    yield
    if runcoach._null_stdout is not None:
        runcoach._null_stdout.close()


@pytest.fixture(autouse=True)
def process_state():
    """Signal handlers and standard output as they were before the test; the singletons emptied."""
    handlers = {s: signal.getsignal(s) for s in (signal.SIGTERM, signal.SIGINT)}
    stdout = sys.stdout
    telemetry.clear()
    telemetry_historian.reset()
    yield
    for s, handler in handlers.items():
        signal.signal(s, handler)
    replaced = sys.stdout
    sys.stdout = stdout
    # The training entry's own null-device stream lives as long as the process.
    if replaced not in (stdout, sys.__stdout__, runcoach._null_stdout) and not replaced.closed:
        replaced.close()
    telemetry.clear()
    telemetry_historian.reset()


@pytest.fixture
def settings(monkeypatch):
    """The process's settings object, with values a test can rely on (changes are undone afterwards)."""
    s = settings_module.settings
    for name, value in {"RUN_ID": "run-1", "KORVA_ENV": "test", "KORVA_PRINTS_ENABLED": True,
                        "KORVA_TELEMETRY_OPT_OUT": False, "URL_API": "https://api.test",
                        "KORVA_HISTORIAN_MONIKER": "moniker-1", "KORVA_HISTORIAN_TOPIC": "topic-1",
                        "KORVA_HISTORIAN_ENABLED": False}.items():
        monkeypatch.setattr(s, name, value)
    return s


class Journal(list):
    """Entries in order: ("log", level, text) for the module's records and whatever the trainer appends."""

    def logs(self, level=None):
        return [e[2] for e in self if e[0] == "log" and (level is None or e[1] == level)]

    def texts(self):
        return [e[2] if e[0] == "log" else e for e in self]


class _JournalHandler(logging.Handler):
    def __init__(self, journal):
        super().__init__(logging.DEBUG)
        self.journal = journal
        self.records = []

    def emit(self, record):
        self.records.append(record)
        self.journal.append(("log", record.levelname, record.getMessage()))


@pytest.fixture
def journal(settings):
    journal = Journal()
    logger = logging.getLogger(LOGGER)
    handler = _JournalHandler(journal)
    level = logger.level
    logger.setLevel(logging.INFO)
    logger.addHandler(handler)
    journal.handler = handler
    yield journal
    logger.removeHandler(handler)
    logger.setLevel(level)
