"""Fixtures of the historian's tests: a node on fresh streams with a temporary output folder, Redis helpers, and
reading Parquet back with duckdb (an independent reader)."""

import pytest

from korva_core.networking.remote_historian.v2 import recordkeeper as rk

from recordkeeper_support import ChildHistorian, Feed, JobService


@pytest.fixture
def run_id(monkeypatch):
    monkeypatch.setattr(rk.settings, "RUN_ID", "run-1")
    return "run-1"


@pytest.fixture
def out_dir(tmp_path):
    return tmp_path / "out"


@pytest.fixture
def make_node(redis_url, streams, out_dir, run_id):
    """A RecordKeeper on this test's streams and output folder; keywords override."""
    made = []

    def make(**kw):
        args = dict(redis_url=redis_url, input_topic=streams.name("episodes"), output_topic=streams.name("out"),
                    consumer_group=streams.name("group"), output_path=str(out_dir),
                    training_results_topic=streams.name("results"))
        args.update(kw)
        node = rk.RecordKeeper(**args)
        made.append(node)
        return node

    yield make



@pytest.fixture
def job_service():
    """Makes JobService objects (its arguments), closed after the test."""
    services = []

    def make(status=200, answer=None, mode="answers"):
        services.append(JobService(status, answer, mode))
        return services[-1]

    yield make
    for s in services:
        s.close()


@pytest.fixture
def feed(redis, streams):
    """A Feed of unique step records and counted training results on this test's streams."""
    return Feed(redis, streams.name("episodes"), streams.name("results"))


@pytest.fixture
def children(streams, tmp_path):
    """children(redis_url, folder, *options, consumer=None, env=None) -> a ChildHistorian (not started); any still
    alive when the test ends is killed."""
    made = []

    def make(redis_url, folder, *options, consumer=None, env=None):
        made.append(ChildHistorian(redis_url, folder, streams, *options, log_dir=tmp_path, consumer=consumer,
                                   env=env))
        return made[-1]

    yield make
    for child in made:
        child.kill()
