"""The product's type stubs (the partial stub package korva_core-stubs) against the built modules."""

import ast
import asyncio
import importlib
import signal
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

STUBS = Path(sysconfig.get_paths()["platlib"]) / "korva_core-stubs"


def stub_files():
    return sorted(STUBS.rglob("*.pyi"))


def module_of(stub):
    return ".".join(("korva_core", *stub.relative_to(STUBS).with_suffix("").parts))


def stub_classes():
    """(module, class name, the class's stub node) for every class of every stub."""
    found = []
    for stub in stub_files():
        for node in ast.parse(stub.read_text()).body:
            if isinstance(node, ast.ClassDef):
                found.append((module_of(stub), node.name, node))
    return found


def test_the_stub_package_is_partial_and_holds_the_product_s_modules():
    assert (STUBS / "py.typed").read_text() == "partial\n"
    assert {
        "korva_core.networking.streamhub",
        "korva_core.networking.sim.v2.worldrelay",
        "korva_core.networking.remote_agent.v2.policyrelay",
        "korva_core.networking.remote_perceptor.v2.senserelay",
        "korva_core.runcoach",
        "korva_core.orchestration.packwright",
        "korva_core.networking.remote_historian.v2.recordkeeper",
    } <= {module_of(stub) for stub in stub_files()}


def test_stubs_match_the_built_modules(tmp_path):
    # stubtest compares names, parameters, their kinds and literal defaults, bases and metaclasses.
    modules = [module_of(stub) for stub in stub_files()]
    allowlist = Path(__file__).with_name("stubtest-allowlist.txt")
    result = subprocess.run([sys.executable, "-m", "mypy.stubtest", "--allowlist", str(allowlist), *modules],
                            cwd=tmp_path,
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize("module, name, node", stub_classes(), ids=lambda v: v if isinstance(v, str) else "")
def test_coroutine_operations_are_async_in_the_stubs(module, name, node):
    # What stubtest cannot see: the toolkit's coroutine operations are not Python coroutine functions.
    runtime = getattr(importlib.import_module(module), name)
    for member in node.body:
        if isinstance(member, (ast.FunctionDef, ast.AsyncFunctionDef)):
            is_async = asyncio.iscoroutinefunction(getattr(runtime, member.name))
            assert isinstance(member, ast.AsyncFunctionDef) == is_async, f"{name}.{member.name}"


def stub_attributes(node):
    """The instance attributes a class's stub declares, in its order."""
    return [m.target.id for m in node.body
            if isinstance(m, ast.AnnAssign) and "ClassVar" not in ast.unparse(m.annotation)]


def test_each_class_s_attribute_table_is_what_its_stub_declares():
    # A class with an attribute table sets exactly its rows when it is built; the instance attributes its stub
    # declares are its public rows, in their order, but for those a base's stub declares already, and the private
    # rows it chooses to show, in table order too.
    stubs = {(module, name): node for module, name, node in stub_classes()}
    instances = new_instances()
    checked = []
    for (module, name), node in stubs.items():
        runtime = getattr(importlib.import_module(module), name)
        table = vars(runtime).get("_attribute_table")
        if table is None:
            continue
        inherited = set()
        for base in runtime.__mro__[1:]:
            if (base.__module__, base.__name__) in stubs:
                inherited.update(stub_attributes(stubs[base.__module__, base.__name__]))
        declared = [a for a in stub_attributes(node) if a not in vars(runtime)]  # class attributes are no rows
        shown = [row[0] for row in table if not row[0].startswith("_") or row[0] in declared]
        assert declared == [a for a in shown if a not in inherited], name
        assert all(len(row) == 3 and all(isinstance(v, str) and v for v in row) for row in table), name
        assert {row[0] for row in table} <= set(vars(instances[name])), name
        checked.append(name)
    assert sorted(checked) == ["HostCore", "HostShim", "PolicyRelay", "ProcessorInstance", "RecordKeeper",
                               "RunCoach", "SenseRelay", "StreamHub", "TutorBase", "WorldRelay"]


def new_instances():
    from korva_core.networking.remote_agent.hostcore import HostCore
    from korva_core.networking.remote_agent.isolation_server.hostshim import HostShim
    from korva_core.networking.remote_agent.v2.policyrelay import PolicyRelay
    from korva_core.networking.remote_historian.v2.recordkeeper import RecordKeeper
    from korva_core.networking.remote_perceptor.v2.senserelay import SenseRelay
    from korva_core.networking.sim.v2.worldrelay import WorldRelay
    from korva_core.networking.streamhub import EventMessage, ProcessorInstance, StreamHub
    from korva_core.orchestration.agent.tutorbase import TutorBase
    from korva_core.runcoach import RunCoach

    class Node(StreamHub):
        async def process_message(self, message):
            return None

    def trainer():
        abstract = {name: (lambda self, *args: None) for name in RunCoach.__abstractmethods__}
        handlers = {s: signal.getsignal(s) for s in (signal.SIGTERM, signal.SIGINT)}
        try:
            return type("Trainer", (RunCoach,), abstract)()
        finally:
            for s, handler in handlers.items():
                signal.signal(s, handler)

    class Teacher(TutorBase):
        async def compute_reward(self, transformed_sensors, action, sim_reward):
            return 0.0

        async def compute_success_criteria(self, transformed_sensors, action):
            return False

        async def transform_action(self, transformed_sensors, action):
            return action

        async def filtered_sensor_space(self):
            return []

    async def nothing(self, req=None):
        return None

    server = type("Server", (HostCore,), {name: nothing for name in HostCore.__abstractmethods__})
    server.init = lambda self: None

    return {
        "TutorBase": Teacher(),
        "HostShim": HostShim(),
        "HostCore": server(HostShim, "127.0.0.1", 0),
        "EventMessage": EventMessage(message_id="1-0", timestamp=0.0, data={}),
        "ProcessorInstance": ProcessorInstance("sim-1", "consumer-1"),
        "StreamHub": Node(),
        "WorldRelay": WorldRelay(),
        "PolicyRelay": PolicyRelay(object(), dict),
        "SenseRelay": SenseRelay(),
        "RecordKeeper": RecordKeeper(),
        "RunCoach": trainer(),
    }


def test_attributes_in_the_stubs_exist_on_a_new_instance():
    # stubtest checks no instance attribute: each one the stubs declare is set by its constructor.
    instances = new_instances()
    for module, name, node in stub_classes():
        if name not in instances:
            continue
        for member in node.body:
            if isinstance(member, ast.AnnAssign) and "ClassVar" not in ast.unparse(member.annotation):
                assert hasattr(instances[name], member.target.id), f"{name}.{member.target.id}"
