"""Fixtures of the teacher-serving tests."""

import pytest

from korva_core.networking.remote_agent import hostcore

from teacher_support import RecordingHistorian, transport_class


@pytest.fixture
def historian(monkeypatch):
    recording = RecordingHistorian()
    monkeypatch.setattr(hostcore, "telemetry_historian", recording)
    return recording


@pytest.fixture
def transport():
    return transport_class()
