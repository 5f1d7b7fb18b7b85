"""The bundle export replaces each file whole: an export killed while it copies, or two exports into one bundle at
once, leave every file of the bundle the old one or the new one, never a part of one or a mix of both. The exports
that are killed run as processes of their own. KORVA_SOAK=1 kills many more exports."""

import fcntl
import json
import os
import random
import subprocess
import sys
import time

import pytest

from korva_core.orchestration.packwright import export_packwright

SOAK = os.environ.get("KORVA_SOAK") == "1"
ENTRIES = ("walk.onnx", "policy_state.pkl", "rllib_checkpoint.json")
SIZE = 2 * 1024 * 1024  # large enough that a copy takes a while


class Job:
    """A job directory with one agent "walk" whose checkpoint entries hold bytes of this job's own; `notes`
    characters of notes in its definition make a manifest of that size."""

    def __init__(self, root, tag, notes=0):
        self.tag = tag
        self.dir = root / f"job-{tag}"
        folder = self.dir / "output" / "checkpoints" / "policy_checkpoint_1"
        folder.mkdir(parents=True)
        definition = {"id": f"job-{tag}", "agents": [{"name": "walk"}]}
        if notes:
            definition["notes"] = ["n" * 100 for _ in range(notes // 100)]
        (self.dir / "agent.json").write_text(json.dumps(definition))
        self.files = {}
        for entry in ENTRIES:
            content = tag.encode() + os.urandom(SIZE)
            (folder / entry).write_bytes(content)
            self.files[f"agents/walk/checkpoint/{entry}"] = content


def is_temporary(name):
    return name.startswith(".") and name.endswith(".tmp")


def bundle_files(out):
    """Each file of the bundle under its final name (relative path -> bytes), and the temporaries."""
    files, temporaries = {}, []
    for folder, _, names in os.walk(out):
        for name in names:
            path = os.path.join(folder, name)
            if is_temporary(name):
                temporaries.append(path)
                continue
            try:
                with open(path, "rb") as f:
                    files[os.path.relpath(path, out)] = f.read()
            except FileNotFoundError:
                pass  # replaced between the listing and the open
    return files, temporaries


def assert_each_file_old_or_new(out, jobs):
    files, temporaries = bundle_files(out)
    for relative, content in files.items():
        if relative == "the_agent.json":
            manifest = json.loads(content)  # whole: it parses, and it is one job's
            assert manifest["id"] in {f"job-{job.tag}" for job in jobs}
        else:
            assert any(content == job.files.get(relative) for job in jobs), \
                f"{relative}: {len(content)} bytes, none of the jobs' (begins {content[:1]!r})"
    return files, temporaries


EXPORT = """
import asyncio, json, os, shutil, signal, sys, types
from korva_core.orchestration.packwright import export_packwright

job, out, mode = sys.argv[1], sys.argv[2], sys.argv[3]
if mode == "kill-at-manifest":
    # Dies halfway through writing the manifest.
    from korva_core.orchestration import orchestration
    def dump(value, f, **kwargs):
        text = json.dumps(value, **kwargs)
        f.write(text[: len(text) // 2])
        f.flush()
        os.kill(os.getpid(), signal.SIGKILL)
    orchestration.json = types.SimpleNamespace(dump=dump)
    asyncio.run(export_packwright(job, out, True))
elif mode.startswith("kill-at-copy-"):
    # Dies halfway through a chosen copy of the export, as a kill at that moment leaves it.
    chosen, copies, real = int(mode.rsplit("-", 1)[1]), [], shutil.copyfile
    def copyfile(src, dst, *args, **kwargs):
        if len(copies) == chosen:
            with open(src, "rb") as f:
                data = f.read()
            with open(dst, "wb") as f:
                f.write(data[: len(data) // 2])
            os.kill(os.getpid(), signal.SIGKILL)
        copies.append(src)
        return real(src, dst, *args, **kwargs)
    shutil.copyfile = copyfile
    asyncio.run(export_packwright(job, out, True))
else:
    # Exports the jobs in turn, "times" times (forever when 0), saying when the first has ended.
    jobs, times = job.split(os.pathsep), int(mode)
    count = 0
    while not times or count < times:
        asyncio.run(export_packwright(jobs[count % len(jobs)], out, True))
        count += 1
        if count == 1:
            print("exported", flush=True)
"""


def export_process(job_dirs, out, mode):
    return subprocess.Popen([sys.executable, "-c", EXPORT, os.pathsep.join(str(d) for d in job_dirs), str(out), mode],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


@pytest.mark.parametrize("kill", ["kill-at-copy-0", "kill-at-copy-2", "kill-at-manifest"])
async def test_an_export_killed_during_a_write_leaves_the_earlier_bundle_whole(tmp_path, kill):
    old, new = Job(tmp_path, "a"), Job(tmp_path, "b")
    out = tmp_path / "bundle"
    await export_packwright(str(old.dir), str(out), full_checkpoint=True)
    before = bundle_files(out)[0]

    killed = export_process([new.dir], out, kill)
    _, stderr = killed.communicate(timeout=120)
    assert killed.returncode == -9, stderr

    files, temporaries = assert_each_file_old_or_new(out, [old, new])
    assert files.keys() == before.keys() and files["the_agent.json"] == before["the_agent.json"]
    if kill == "kill-at-copy-0":
        assert files == before
    if kill == "kill-at-manifest":
        assert {k: v for k, v in files.items() if k != "the_agent.json"} == new.files
    # The killed write's, under a name of its own, where its file goes.
    [temporary] = temporaries
    assert os.path.dirname(temporary) == str(out if kill == "kill-at-manifest" else out / "agents/walk/checkpoint")

    # The next export into the bundle finishes it, and takes away what the killed one left.
    await export_packwright(str(new.dir), str(out), full_checkpoint=True)
    files, temporaries = bundle_files(out)
    assert temporaries == []
    assert {k: v for k, v in files.items() if k != "the_agent.json"} == new.files


def exports_killed_at_random_moments(jobs, out, rounds, longest):
    """Exports the jobs in turn in a process of its own, killed (SIGKILL) at a random moment up to `longest`
    seconds after its first export has ended, `rounds` times; yields after each kill."""
    for _ in range(rounds):
        exporting = export_process([job.dir for job in jobs], out, "0")
        try:
            assert exporting.stdout.readline() == "exported\n", exporting.stderr.read()
            time.sleep(random.uniform(0, longest))
        finally:
            exporting.kill()
            exporting.communicate(timeout=60)
        yield


def test_exports_killed_at_random_moments_leave_each_file_old_or_new(tmp_path):
    jobs = [Job(tmp_path, "a"), Job(tmp_path, "b")]
    out = tmp_path / "bundle"
    for _ in exports_killed_at_random_moments(jobs, out, 60 if SOAK else 4, 0.3):
        files, _ = assert_each_file_old_or_new(out, jobs)
        assert set(files) == {"the_agent.json", *jobs[0].files}


def test_exports_killed_at_random_moments_then_one_whole_export_leave_no_temporary(tmp_path):
    # A manifest of some 2 MB takes as long to write as a copy: the kills fall in either.
    jobs = [Job(tmp_path, "a", notes=2_000_000), Job(tmp_path, "b", notes=2_000_000)]
    out = tmp_path / "bundle"
    left = []
    for _ in exports_killed_at_random_moments(jobs, out, 30 if SOAK else 8, 0.4):
        left.append(len(assert_each_file_old_or_new(out, jobs)[1]))
    whole = export_process([jobs[1].dir], out, "1")
    _, stderr = whole.communicate(timeout=120)
    assert whole.returncode == 0, stderr
    files, temporaries = assert_each_file_old_or_new(out, jobs)
    assert temporaries == [], f"temporaries left after each kill: {left}"
    assert json.loads(files.pop("the_agent.json"))["id"] == "job-b" and files == jobs[1].files


def test_two_exports_into_one_bundle_at_once_never_mix_within_a_file(tmp_path):
    jobs = [Job(tmp_path, "a"), Job(tmp_path, "b")]
    out = tmp_path / "bundle"
    times = "20" if SOAK else "4"
    exports = [export_process([job.dir], out, times) for job in jobs]
    readings = 0
    while any(export.poll() is None for export in exports):
        if out.exists():
            assert_each_file_old_or_new(out, jobs)  # as a reader meets the bundle meanwhile
            readings += 1
    for export in exports:
        _, stderr = export.communicate(timeout=60)
        assert export.returncode == 0, stderr
    files, temporaries = assert_each_file_old_or_new(out, jobs)
    assert set(files) == {"the_agent.json", *jobs[0].files} and temporaries == []
    assert readings > 0


@pytest.mark.parametrize("where", ["agents/walk/checkpoint", "."])  # a copy's folder; the manifest's
async def test_only_the_temporaries_of_exports_that_are_gone_are_taken_away(tmp_path, where):
    job = Job(tmp_path, "a")
    destination = tmp_path / "bundle" / where
    destination.mkdir(parents=True, exist_ok=True)
    left = destination / ".packwright-0123456789abcdef0123456789abcdef.tmp"  # an export that died
    live = destination / ".packwright-fedcba9876543210fedcba9876543210.tmp"  # one still writing
    others = [destination / name for name in (  # not a temporary's name
        ".packwright-notes.txt", ".packwright-notes.tmp", ".packwright-0123456789abcdef0123456789abcdef0.tmp",
        ".packwright-0123456789ABCDEF0123456789ABCDEF.tmp", ".packwright-0123456789abcdef0123456789abcdeg.tmp",
        "packwright-0123456789abcdef0123456789abcdef.tmp")]
    elsewhere = tmp_path / "elsewhere.tmp"
    linked = destination / ".packwright-00000000000000000000000000000000.tmp"  # a link is never one of ours
    folder = destination / ".packwright-11111111111111111111111111111111.tmp"  # nor is a folder
    for path in (left, live, elsewhere, *others):
        path.write_bytes(b"x")
    linked.symlink_to(elsewhere)
    folder.mkdir()
    with open(live, "rb") as holder:
        fcntl.flock(holder, fcntl.LOCK_EX)
        await export_packwright(str(job.dir), str(tmp_path / "bundle"))
    assert not left.exists()
    assert live.exists() and linked.is_symlink() and elsewhere.exists() and folder.is_dir()
    assert all(path.read_bytes() == b"x" for path in others)
    assert (tmp_path / "bundle" / "agents/walk/checkpoint/walk.onnx").read_bytes() == \
        job.files["agents/walk/checkpoint/walk.onnx"]


async def test_a_replaced_file_keeps_the_checkpoints_metadata_and_the_bundle_is_not_followed_out(tmp_path):
    # The file is replaced, not written through: a link at the destination is replaced by the copy, and what it
    # pointed to is left as it was.
    job = Job(tmp_path, "a")
    source = job.dir / "output" / "checkpoints" / "policy_checkpoint_1" / "walk.onnx"
    os.chmod(source, 0o640)
    os.utime(source, (1_000_000, 1_000_000))
    destination = tmp_path / "bundle" / "agents" / "walk" / "checkpoint"
    destination.mkdir(parents=True)
    outside = tmp_path / "outside.onnx"
    outside.write_bytes(b"mine")
    (destination / "walk.onnx").symlink_to(outside)
    await export_packwright(str(job.dir), str(tmp_path / "bundle"))
    copied = destination / "walk.onnx"
    assert not copied.is_symlink() and copied.read_bytes() == source.read_bytes()
    assert outside.read_bytes() == b"mine"
    stat = os.stat(copied)
    assert stat.st_mode & 0o777 == 0o640 and stat.st_mtime == 1_000_000
