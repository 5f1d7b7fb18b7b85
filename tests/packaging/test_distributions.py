"""The two distributions: the product holds only the compiled modules, the host layer everything under host/."""

import os
import shutil
import subprocess
import sys
import textwrap
import zipfile
from importlib import metadata
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
HOST = ROOT / "host"


def files_of(distribution):
    files = metadata.files(distribution)
    assert files is not None, f"{distribution} has no record of its files"
    return {f.as_posix() for f in files if ".dist-info/" not in f.as_posix() and "__pycache__" not in f.as_posix()}


def is_extension(path):
    return path.endswith(".so") and ".cpython-" in path


def test_product_holds_only_compiled_modules_under_the_namespace_and_their_stubs():
    files = files_of("korva_core")
    assert {
        "korva_core/networking/streamhub",
        "korva_core/networking/sim/v2/worldrelay",
        "korva_core/networking/remote_agent/v2/policyrelay",
    } <= {f.split(".cpython-")[0] for f in files}
    stubs = {f for f in files if f.startswith("korva_core-stubs/")}
    strays = sorted(f for f in files - stubs if not (f.startswith("korva_core/") and is_extension(f)))
    assert strays == []
    # Stubs only for modules the product holds, in a stub package of their own.
    modules = {f.split(".cpython-")[0] for f in files if is_extension(f)}
    stubbed = {f.replace("korva_core-stubs/", "korva_core/", 1).removesuffix(".pyi")
               for f in stubs if f.endswith(".pyi")}
    assert stubs - {"korva_core-stubs/py.typed"} == {f for f in stubs if f.endswith(".pyi")}
    assert stubbed <= modules


def test_host_layer_holds_every_source_file_and_no_compiled_module():
    files = files_of("korva-core-host")
    sources = {p.relative_to(HOST).as_posix() for p in HOST.glob("*/**/*.py") if "__pycache__" not in p.parts}
    assert "korva_core/__init__.py" in sources
    assert sources - files == set()
    for proto in HOST.rglob("*.proto"):
        stem = proto.relative_to(HOST).with_suffix("").as_posix()
        assert {f"{stem}_pb2.py", f"{stem}_pb2_grpc.py"} <= files
    assert [f for f in files if is_extension(f)] == []


def test_no_file_belongs_to_both():
    assert files_of("korva_core") & files_of("korva-core-host") == set()


PROTO = """\
syntax = "proto3";
package probe.v1;
import "google/protobuf/struct.proto";
import "korva_core/proto/probe/v1/common.proto";

message Ask { string name = 1; google.protobuf.Struct extra = 2; Tag tag = 3; }
message Answer { repeated double values = 1; }
service Teacher { rpc Advise (Ask) returns (Answer); }
"""

COMMON = """\
syntax = "proto3";
package probe.v1;
message Tag { string label = 1; }
"""


def test_host_build_compiles_protos_and_takes_new_files(tmp_path):
    # A copy of the host layer with protos and modules in folders that have no __init__.py, one a new top level.
    source = tmp_path / "host"
    shutil.copytree(HOST, source, ignore=shutil.ignore_patterns("__pycache__", "*.egg-info"))
    proto_dir = source / "korva_core" / "proto" / "probe" / "v1"
    proto_dir.mkdir(parents=True)
    (proto_dir / "main.proto").write_text(PROTO)
    (proto_dir / "common.proto").write_text(COMMON)
    (source / "korva_core" / "extra").mkdir()
    (source / "korva_core" / "extra" / "added.py").write_text("VALUE = 7\n")
    (source / "korva_other").mkdir()
    (source / "korva_other" / "more.py").write_text("VALUE = 8\n")

    wheels = tmp_path / "wheels"
    subprocess.run([sys.executable, "-m", "pip", "wheel", "-q", "--no-build-isolation", "--no-deps",
                    "-w", str(wheels), str(source)], check=True, capture_output=True, timeout=300)
    [wheel] = wheels.glob("*.whl")
    with zipfile.ZipFile(wheel) as archive:
        names = set(archive.namelist())
        archive.extractall(tmp_path / "site")
    for stem in ("main", "common"):
        assert {f"korva_core/proto/probe/v1/{stem}_pb2.py", f"korva_core/proto/probe/v1/{stem}_pb2.pyi",
                f"korva_core/proto/probe/v1/{stem}_pb2_grpc.py"} <= names
    assert {"korva_core/extra/added.py", "korva_other/more.py"} <= names

    check = textwrap.dedent("""
        from korva_core.proto.probe.v1 import main_pb2, main_pb2_grpc
        from korva_core.extra.added import VALUE
        from korva_other.more import VALUE as MORE
        ask = main_pb2.Ask(name="a")
        ask.tag.label = "t"
        ask.extra.update({"k": 1})
        again = main_pb2.Ask.FromString(ask.SerializeToString())
        print(again.tag.label, again.extra["k"], main_pb2_grpc.TeacherStub.__name__, VALUE, MORE)
    """)
    result = subprocess.run([sys.executable, "-c", check], cwd=tmp_path / "site", capture_output=True, text=True,
                            timeout=120, env={**os.environ, "PYTHONPATH": str(tmp_path / "site")})
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["t", "1.0", "TeacherStub", "7", "8"]



@pytest.mark.parametrize("change, said", [
    ("remove deliverables/streamhub/CMakeLists.txt", "deliverables/streamhub has no CMakeLists.txt"),
    ("add deliverables/stray/", "deliverables/stray is not one of the deliverables"),
])
def test_a_module_folder_the_build_would_leave_out_fails_the_configuration(tmp_path, change, said):
    source = tmp_path / "source"
    source.mkdir()
    shutil.copy(ROOT / "CMakeLists.txt", source)
    for folder in ("toolkit", "deliverables"):
        shutil.copytree(ROOT / folder, source / folder, ignore=shutil.ignore_patterns("*.cpp", "*.hpp", "*.pyi"))
    verb, path = change.split(" ", 1)
    if verb == "remove":
        (source / path).unlink()
    else:
        (source / path).mkdir()
    cmake = shutil.which("cmake", path=str(Path(sys.executable).parent)) or shutil.which("cmake")
    result = subprocess.run([cmake, "-S", str(source), "-B", str(tmp_path / "build"),
                             f"-DPython_EXECUTABLE={sys.executable}"],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode != 0 and said in " ".join(result.stderr.split())
