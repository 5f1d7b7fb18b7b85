"""Container ids, images and the job id."""

import hashlib

import pytest

from korva_core.networking import podbroker
from korva_core.networking.podbroker import _get_image, _get_job_id, broker_container_id

NAME_PREFIX_AND_SEPARATOR = len("korva-job-") + 1


def h8(name):
    return hashlib.sha256(name.encode()).hexdigest()[:8]


def test_module_tables_and_constants():
    assert podbroker._DEFAULT_IMAGES == {"remote_agent": "korvainc/remote-agent:latest",
                                         "remote_perceptor": "korvainc/remote-perceptor:latest",
                                         "remote_controller": "korvainc/remote-controller:latest"}
    assert list(podbroker._DEFAULT_PORTS.items()) == [("remote_agent", 1337), ("remote_perceptor", 1337),
                                                      ("remote_controller", 1440)]
    assert podbroker._IMAGE_ENV_VARS == {"remote_agent": "KORVA_REMOTE_AGENT_IMAGE",
                                         "remote_perceptor": "KORVA_REMOTE_PERCEPTOR_IMAGE",
                                         "remote_controller": "KORVA_REMOTE_CONTROLLER_IMAGE"}
    assert (podbroker._DNS_LABEL_MAX, podbroker._NAME_PREFIX, podbroker._WORST_CASE_JOB_ID_LEN,
            podbroker._HASH_LEN) == (63, "korva-job-", 36, 8)


LONG_A = "sim-3:" + "a" * 60 + "-first"
LONG_B = "sim-3:" + "a" * 60 + "-second"


@pytest.mark.parametrize("prefix, full_name, job_id, env_job, expected", [
    # the worked example: a 5-character job id leaves a 30-character slug budget
    ("teacher", "sim-3:my-skill", "abcde", None, "teacher-sim-3-my-skill-34c52aa9"),
    # the job id's length counts, never its content, whether passed or from KORVA_JOB_ID
    ("teacher", "sim-3:my-skill", None, "vwxyz", "teacher-sim-3-my-skill-34c52aa9"),
    ("teacher", "", "abcde", None, "teacher-x-e3b0c442"),
    ("teacher", "___", "abcde", None, f"teacher-x-{h8('___')}"),
    ("teacher", "Sim 3: My Skill!!", "abcde", None, f"teacher-sim-3-my-skill-{h8('Sim 3: My Skill!!')}"),
    ("teacher", "a.b_c", "abcde", None, f"teacher-a-b-c-{h8('a.b_c')}"),
    ("t", LONG_A, "abcde", None, f"t-sim-3-{'a' * 30}-{h8(LONG_A)}"),
    ("t", LONG_B, "abcde", None, f"t-sim-3-{'a' * 30}-{h8(LONG_B)}"),
    # no job id known (none passed, none set, or an empty one passed): 36 characters assumed; the prefix is
    # shortened so that one slug character fits
    ("teacher", "sim-3:my-skill", None, None, "teach-s-34c52aa9"),
    ("teacher", "sim-3:my-skill", "", "abcde", "teach-s-34c52aa9"),
    ("prefix1234", "sim-3:my-skill", "j" * 36, None, "prefi-s-34c52aa9"),
    ("p", "sim-3:my-skill", "j" * 40, None, "p-s-34c52aa9"),
])
def test_container_ids(monkeypatch, prefix, full_name, job_id, env_job, expected):
    if env_job is None:
        monkeypatch.delenv("KORVA_JOB_ID", raising=False)
    else:
        monkeypatch.setenv("KORVA_JOB_ID", env_job)
    container_id = broker_container_id(prefix, full_name, job_id)
    assert container_id == expected
    job_length = len(job_id) if job_id else (len(env_job) if env_job and job_id is None else 36)
    assert NAME_PREFIX_AND_SEPARATOR + job_length + len(container_id) <= 63
    assert broker_container_id(prefix, full_name, job_id) == container_id


def test_a_job_id_that_leaves_no_room_is_refused():
    with pytest.raises(ValueError, match="no room for a container id"):
        broker_container_id("p", "n", "j" * 41)


@pytest.mark.parametrize("prefix", ["", "Teacher", "team_a", "-t", "t-", "a.b", "t" * 64, "t\u00e9"])
def test_a_prefix_that_is_not_a_dns_label_is_refused(prefix):
    with pytest.raises(ValueError, match="not a valid DNS label"):
        broker_container_id(prefix, "name", "abcde")


@pytest.mark.parametrize("args", [(1, "n"), ("p", None), ("p", "n", 5), (type("S", (str,), {})("p"), "n")])
def test_argument_types(args):
    with pytest.raises(TypeError):
        broker_container_id(*args)


@pytest.mark.parametrize("container_type, environ, expected", [
    ("remote_controller", {}, "korvainc/remote-controller:latest"),
    ("remote_controller", {"KORVA_REMOTE_CONTROLLER_IMAGE": "mine:1"}, "mine:1"),
    ("remote_agent", {"KORVA_REMOTE_AGENT_IMAGE": ""}, ""),
    ("remote_perceptor", {"KORVA_REMOTE_AGENT_IMAGE": "other"}, "korvainc/remote-perceptor:latest"),
])
def test_images(monkeypatch, container_type, environ, expected):
    for key, value in environ.items():
        monkeypatch.setenv(key, value)
    assert _get_image(container_type) == expected


def test_an_unknown_type_has_no_image():
    with pytest.raises(KeyError) as info:
        _get_image("remote_planner")
    assert info.value.args == ("remote_planner",)
    with pytest.raises(TypeError):
        _get_image(None)


@pytest.mark.parametrize("value", [None, ""])
def test_the_job_id_is_required(monkeypatch, value):
    if value is None:
        monkeypatch.delenv("KORVA_JOB_ID", raising=False)
    else:
        monkeypatch.setenv("KORVA_JOB_ID", value)
    with pytest.raises(RuntimeError, match="^KORVA_JOB_ID must be set to spawn remote containers via the broker$"):
        _get_job_id()
    monkeypatch.setenv("KORVA_JOB_ID", "job-7")
    assert _get_job_id() == "job-7"


@pytest.mark.parametrize("full_name, slug", [
    ("\udc80", "x"),
    ("sim-3:\udcffskill", "sim-3-skill"),
    ("\ud800sim", "-sim"),  # leading characters are never stripped
    ("team\udc80", "team"),
])
def test_a_name_with_a_lone_surrogate_has_an_id(full_name, slug):
    # UTF-8 has no form for a lone surrogate: the digest takes its 3-byte form, as "surrogatepass" writes it.
    digest = hashlib.sha256(full_name.encode("utf-8", "surrogatepass")).hexdigest()[:8]
    assert broker_container_id("teacher", full_name, "abcde") == f"teacher-{slug}-{digest}"
    # and two names that differ only in the surrogate differ in their ids
    other = full_name.replace("\udc80", "\udc81").replace("\udcff", "\udcfe").replace("\ud800", "\ud801")
    assert broker_container_id("teacher", other, "abcde") != broker_container_id("teacher", full_name, "abcde")


def test_lone_surrogates_in_the_prefix_or_the_job_id():
    # A prefix that is no DNS label is refused as such; a job id counts only by its length.
    with pytest.raises(ValueError, match="not a valid DNS label"):
        broker_container_id("t\udc80", "name", "abcde")
    assert broker_container_id("teacher", "sim-3:my-skill", "j\udc80b") == "teacher-sim-3-my-skill-34c52aa9"
