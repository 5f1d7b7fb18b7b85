"""The product installed without the host layer: importing a module fails with one ImportError, the last line a user
reads, that says which host module is missing and that korva-core-host provides it."""

import os
import re
import shutil
import subprocess
import sys
import sysconfig
from importlib import metadata

PROBE = """
import importlib, sys, traceback
for name in sys.argv[1:]:
    try:
        importlib.import_module(name)
    except ImportError as error:
        lines = "".join(traceback.format_exception(type(error), error, error.__traceback__)).splitlines()
        chained = error.__cause__ is not None or error.__context__ is not None
        print(name, "|", lines[-1] + " | chained" * chained)
    else:
        print(name, "| imported")
"""


def test_each_module_names_the_missing_host_module_in_the_last_line_of_its_error(tmp_path):
    # The product's files alone, beside the third-party packages without the host's (the historian finds pyarrow's
    # libraries beside the package folder, as in an installation).
    tree = tmp_path / "site"
    modules = []
    for file in metadata.files("korva_core"):
        path = file.as_posix()
        if path.startswith("korva_core/") and path.endswith(".so"):
            (tree / path).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy(file.locate(), tree / path)
            modules.append(path.split(".cpython-")[0].replace("/", "."))
    site = sysconfig.get_paths()["purelib"]
    for entry in os.scandir(site):
        if entry.name not in ("korva_core", "korva_api", "korva_core-stubs") and not entry.name.startswith(
                ("korva_core-", "korva_core_host-")):
            os.symlink(entry.path, tree / entry.name)
    modules = sorted(m for m in modules if m != "korva_core._toolkit_probe")
    assert len(modules) == 12
    result = subprocess.run([sys.executable, "-I", "-S", "-c", f"import sys; sys.path[:0] = [{str(tree)!r}]\n{PROBE}",
                             *modules], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    lines = dict(line.split(" | ", 1) for line in result.stdout.splitlines())
    assert set(lines) == set(modules)
    # The teacher-server interface needs no host module.
    assert [module for module, first in lines.items() if first == "imported"] == [
        "korva_core.networking.remote_agent.gatehouse"]
    for module, first in lines.items():
        if first != "imported":
            assert re.fullmatch(rf"ImportError: {re.escape(module)} needs the host module korva_(core|api)\.[\w.]+, "
                                r"which is not installed: the korva-core-host distribution provides it", first), first
