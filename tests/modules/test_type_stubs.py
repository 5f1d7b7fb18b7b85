"""Type stubs name what the modules define: every function and method of a stub exists, with the same parameters."""

import ast
import asyncio
import importlib
import inspect
from pathlib import Path

import pytest

HOST = Path(__file__).resolve().parents[2] / "host"


def stub_functions(path):
    """(owner class or None, name, parameter names) for every function of a stub."""
    tree = ast.parse(path.read_text())
    for node in tree.body:
        owners = [(None, node)] if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)) else []
        if isinstance(node, ast.ClassDef):
            owners = [(node.name, item) for item in node.body
                      if isinstance(item, (ast.FunctionDef, ast.AsyncFunctionDef))]
        for owner, fn in owners:
            params = [a.arg for a in fn.args.posonlyargs + fn.args.args + fn.args.kwonlyargs]
            yield owner, fn.name, params, isinstance(fn, ast.AsyncFunctionDef)


@pytest.mark.parametrize("module", ["korva_core.runcoach", "korva_core.orchestration.packwright"])
def test_stub_matches_the_module(module):
    loaded = importlib.import_module(module)
    stub = HOST / (module.replace(".", "/") + ".pyi")
    checked = 0
    for owner, name, params, is_async in stub_functions(stub):
        target = getattr(getattr(loaded, owner), name) if owner else getattr(loaded, name)
        if name in ("__iter__", "__next__"):
            continue
        actual = list(inspect.signature(target).parameters)
        assert actual == params, (owner, name)
        assert asyncio.iscoroutinefunction(target) == is_async, (owner, name)
        checked += 1
    assert checked >= 5
