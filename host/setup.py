"""Builds the host layer; compiles every .proto under this folder into its Python and gRPC modules.

A file korva_core/a/b/name.proto becomes korva_core.a.b.name_pb2 (messages, with a .pyi) and
korva_core.a.b.name_pb2_grpc (services), written next to it in the built package. Protos import each other by
their path from this folder (import "korva_core/a/b/other.proto"); Google's well-known types come with the
compiler.
"""

import atexit
import os
import shutil
import tempfile
from pathlib import Path

from setuptools import setup
from setuptools.command.build_py import build_py

HERE = Path(__file__).resolve().parent


def compile_protos(out_dir):
    protos = sorted(p.relative_to(HERE).as_posix() for p in HERE.rglob("*.proto"))
    if not protos:
        return
    import grpc_tools
    from grpc_tools import protoc

    well_known = os.path.join(os.path.dirname(grpc_tools.__file__), "_proto")
    args = ["grpc_tools.protoc", f"-I{HERE}", f"-I{well_known}",
            f"--python_out={out_dir}", f"--pyi_out={out_dir}", f"--grpc_python_out={out_dir}", *protos]
    if protoc.main(args) != 0:
        raise SystemExit(f"protoc failed on {', '.join(protos)}")


class BuildPy(build_py):
    def run(self):
        super().run()
        if not self.dry_run:
            compile_protos(self.build_lib)


# A fresh build folder outside the source tree for every build: a file removed from the source cannot live on in
# a stale one, and two builds at once do not share one.
build_base = tempfile.mkdtemp(prefix="korva-core-host-build-")
atexit.register(shutil.rmtree, build_base, ignore_errors=True)

setup(cmdclass={"build_py": BuildPy},
      options={"build": {"build_base": build_base}, "egg_info": {"egg_base": build_base}})
