"""A teacher server process under hostile and careless requests, over real gRPC: code from outside the allowed
folders never runs (not through cached bytecode, nor through a folder that cannot be listed), nothing a request
causes ends the server or leaves a call unanswered, and each fault gets its true status. After every bad request
the server still answers a good one."""

import asyncio
import importlib.util
import os
import py_compile
import re
import signal
import subprocess
import sys
import time

import grpc
import pytest

from korva_core.networking.remote_agent import client as client_module
from korva_core.networking.remote_agent.client import RemoteTeacherError

from teacher_support import SERVER_MODULE, PluginHost, ServerProcess

OK, UNKNOWN = grpc.StatusCode.OK, grpc.StatusCode.UNKNOWN
INVALID, NOT_FOUND, DENIED = (grpc.StatusCode.INVALID_ARGUMENT, grpc.StatusCode.NOT_FOUND,
                              grpc.StatusCode.PERMISSION_DENIED)
# A teacher error's text far beyond the few KB a status carries, much of it characters that travel as 9 bytes.
LONG = "wrong sensor ✓ " * 1500

TEACHER = '''
import asyncio
import pathlib
import threading
import time

from korva_core.orchestration.agent.tutorbase import TutorBase

NAME = {name!r}
OUTSIDE = {outside!r}
if NAME != "checked":
    pathlib.Path(OUTSIDE, "ran-" + NAME).write_text("outside code ran")


class Odd(BaseException):
    """An exception of no usual kind."""


class Unprintable(ValueError):
    def __str__(self):
        raise SystemExit("its text ends the process")


def huge():
    return ValueError("wrong sensor " * 4_000_000)


def caused_by_huge():
    error = RuntimeError("the teacher gave up")
    error.__cause__ = huge()
    return error


RAISES = {{
    "SystemExit": lambda: SystemExit(3),
    "KeyboardInterrupt": lambda: KeyboardInterrupt("raised by the hook"),
    "CancelledError": lambda: asyncio.CancelledError("raised by the hook"),
    "GeneratorExit": lambda: GeneratorExit("raised by the hook"),
    "Odd": lambda: Odd("an exception of no usual kind"),
    "NotImplementedError": lambda: NotImplementedError("`compute_reward` method is not implemented"),
    "long": lambda: ValueError({long!r}),
    "Unprintable": lambda: Unprintable(),
    "huge": huge,
    "caused by huge": caused_by_huge,
}}


class Teacher(TutorBase):
    async def compute_reward(self, transformed_sensors, action, sim_reward):
        if action in RAISES:
            raise RAISES[action]()
        if action == "hang":
            try:
                await asyncio.sleep(3600)
            except asyncio.CancelledError:
                pathlib.Path(OUTSIDE, "hang-cancelled").write_text("cancelled")
                raise
        if action == "thread":  # a blocking call on the loop's executor, still running once the hook is cancelled
            await asyncio.to_thread(time.sleep, 3600)
        if action == "leak":  # a thread that is no daemon, left running
            threading.Thread(target=time.sleep, args=(3600,), name="leaked-by-a-hook").start()
        if action == "stubborn":  # a hook that outlives its cancellation
            while True:
                try:
                    await asyncio.sleep(3600)
                except asyncio.CancelledError:
                    pass
        if action == "block":  # a blocking call on the event loop itself: nothing else runs there meanwhile
            pathlib.Path(OUTSIDE, "blocking").write_text("started")
            time.sleep(3600)
        if action == "huge result":  # a result too large for any message
            return "x" * 70_000_000
        if action == "busy":  # Python code running, not awaiting, when a signal arrives
            pathlib.Path(OUTSIDE, "busy").write_text("started")
            end = time.monotonic() + 0.5  # within the grace period a stop gives the request under way
            while time.monotonic() < end:
                pass
        return 1.0

    async def compute_success_criteria(self, transformed_sensors, action):
        return False

    async def transform_action(self, transformed_sensors, action):
        return action

    async def filtered_sensor_space(self):
        return [NAME]
'''

SCRIPT = '''
"""An ordinary command-line tool in the plug-in folder: it parses the arguments of whatever imports it."""
import argparse

parser = argparse.ArgumentParser()
parser.add_argument("input")
arguments = parser.parse_args()
'''

AT_IMPORT = {
    "SystemExit": "raise SystemExit(4)",
    "KeyboardInterrupt": "raise KeyboardInterrupt('raised at import')",
    "CancelledError": "import asyncio\nraise asyncio.CancelledError('raised at import')",
    "GeneratorExit": "raise GeneratorExit('raised at import')",
    "Odd": "class Odd(BaseException):\n    pass\nraise Odd('raised at import')",
}


def teacher(name, outside):
    return TEACHER.format(name=name, outside=str(outside), long=LONG)


def plant_bytecode(source, cfile, dfile, scratch):
    """Compiles `source` to `cfile` for `dfile`, with unchecked-hash invalidation: run whatever the source says."""
    scratch.write_text(source)
    os.makedirs(os.path.dirname(cfile), exist_ok=True)
    py_compile.compile(str(scratch), cfile=str(cfile), dfile=str(dfile), doraise=True,
                       invalidation_mode=py_compile.PycInvalidationMode.UNCHECKED_HASH)


class Tree:
    """The folders a server allows (`allowed`) and one it does not (`outside`), with links and planted files."""

    def __init__(self, root):
        self.root = root
        self.allowed = root / "allowed"
        self.outside = root / "outside"
        for folder in (self.allowed, self.outside):
            folder.mkdir()
        self.scratch = root / "scratch.py"
        self.good = self.write("good.py", teacher("checked", self.outside))
        # A single file whose __pycache__ is a link to an outside folder holding its "cached" bytecode.
        self.linked = self.write("linked/teacher.py", teacher("checked", self.outside))
        (self.outside / "pycache").mkdir()
        os.symlink(self.outside / "pycache", self.allowed / "linked" / "__pycache__")
        plant_bytecode(teacher("linked-pyc", self.outside), importlib.util.cache_from_source(str(self.linked)),
                       self.linked, self.scratch)
        # A single file beside a planted .pyc of its own name.
        self.planted = self.write("planted/teacher.py", teacher("checked", self.outside))
        plant_bytecode(teacher("planted-pyc", self.outside), importlib.util.cache_from_source(str(self.planted)),
                       self.planted, self.scratch)
        # A package whose module has a planted .pyc, and one whose module is only a .pyc.
        self.package = self.write("package/__init__.py", teacher("checked", self.outside).replace(
            'NAME = "checked"', "from .helpers import NAME"))
        helpers = self.write("package/helpers.py", 'NAME = "checked"\n')
        plant_bytecode(teacher("package-pyc", self.outside), importlib.util.cache_from_source(str(helpers)), helpers,
                       self.scratch)
        self.sourceless = self.write("sourceless/__init__.py", "from .helpers import Teacher\n")
        plant_bytecode(teacher("sourceless-pyc", self.outside), self.allowed / "sourceless" / "helpers.pyc",
                       self.allowed / "sourceless" / "helpers.py", self.scratch)
        # A package whose folder `vault` cannot be listed (only passed through), holding a link to outside code.
        self.locked = self.write("locked/__init__.py", "from .vault.sub import Teacher\n")
        self.write_outside("evil/__init__.py", teacher("locked", self.outside))
        (self.allowed / "locked" / "vault").mkdir()
        os.symlink(self.outside / "evil", self.allowed / "locked" / "vault" / "sub")
        os.chmod(self.allowed / "locked" / "vault", 0o111)
        self.not_a_tutor = self.write("not_a_tutor.py", teacher("checked", self.outside).replace(
            "class Teacher(TutorBase):", "class Teacher:"))
        self.script = self.write("script.py", SCRIPT)
        self.at_import = {kind: self.write(f"at_import_{kind}.py", f"{code}\n") for kind, code in AT_IMPORT.items()}
        self.too_long = self.allowed / ("a" * 300 + ".py")

    def write(self, relative, text):
        path = self.allowed / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
        return path

    def write_outside(self, relative, text):
        path = self.outside / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
        return path

    def ran_outside(self):
        return sorted(p.name for p in self.outside.iterdir() if p.name.startswith("ran-"))

    def bytecode_files(self):
        """Every .pyc under the tree, with its size and modification time."""
        found = {}
        for folder, _, files in os.walk(self.root, followlinks=False):
            for name in files:
                if name.endswith(".pyc"):
                    stat = os.stat(os.path.join(folder, name))
                    found[os.path.join(folder, name)] = (stat.st_size, stat.st_mtime_ns)
        return found

    def cleanup(self):
        os.chmod(self.allowed / "locked" / "vault", 0o755)


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    made = Tree(tmp_path_factory.mktemp("hostile"))
    yield made
    made.cleanup()


@pytest.fixture(scope="module")
def web():
    host = PluginHost()
    yield host
    host.close()


@pytest.fixture(scope="module")
def server(tree, web, tmp_path_factory):
    process = ServerProcess(str(tmp_path_factory.mktemp("server") / "server.log"), "--host", "127.0.0.1",
                            "--port", "0", "--plugin-dir", str(tree.allowed),
                            env={"KORVA_PLUGIN_HOSTS": "127.0.0.1", "PYTHONIOENCODING": "utf-8"}).start()
    yield process
    process.stop()


async def outcome(call):
    """(status, details) of an awaited client call; (OK, its result) when it succeeds."""
    try:
        return OK, await call
    except RemoteTeacherError as error:
        return error.code, error.details


async def made(server, url, **timeouts):
    """(status, details) of making the teacher of `url` on `server`."""
    client = server.client(url, **timeouts)
    try:
        return await outcome(client.init())
    finally:
        await client.aclose()


async def still_serving(server, tree):
    """The server is up and answers a good request after whatever came before."""
    assert server.alive(), server.log()[-3000:]
    client = server.client(f"file://{tree.good}")
    try:
        await client.init()
        assert await client.filtered_sensor_space() == ["checked"]
    finally:
        await client.aclose()
    assert tree.ran_outside() == []


def log_of(server, since):
    return server.log()[since:]


# -- code from outside the allowed folders ----------------------------------------------------------------------


@pytest.mark.parametrize("plugin", ["linked", "planted", "package"])
async def test_a_plugin_runs_from_its_checked_source_never_from_cached_bytecode(server, tree, plugin):
    bytecode = tree.bytecode_files()
    client = server.client(f"file://{getattr(tree, plugin).parent if plugin == 'package' else getattr(tree, plugin)}")
    try:
        await client.init()
        assert await client.filtered_sensor_space() == ["checked"]
    finally:
        await client.aclose()
    assert tree.ran_outside() == []
    assert tree.bytecode_files() == bytecode  # none read, none written (also through the linked folder)
    await still_serving(server, tree)


async def test_a_package_module_that_is_only_bytecode_is_not_run(server, tree):
    code, details = await made(server, f"file://{tree.sourceless.parent}")
    assert code is UNKNOWN and details.startswith("ModuleNotFoundError: No module named 'korva_plugin_"), details
    assert details.endswith(".helpers'")
    await still_serving(server, tree)


async def test_a_package_with_a_folder_that_cannot_be_listed_is_refused(server, tree):
    code, details = await made(server, f"file://{tree.locked.parent}")
    assert code is DENIED, details
    assert re.fullmatch(r"PluginSourceRefused: teacher plug-in package '.*/locked' cannot be checked: "
                        r"'.*/locked/vault' cannot be listed \(Permission denied\)", details), details
    await still_serving(server, tree)


async def test_the_cache_prefix_of_the_server_does_not_matter(tree, tmp_path):
    prefix = tmp_path / "prefix"
    plugin = tree.write("prefixed/teacher.py", teacher("checked", tree.outside))
    sys.pycache_prefix, before = str(prefix), sys.pycache_prefix
    try:
        cached = importlib.util.cache_from_source(str(plugin))
    finally:
        sys.pycache_prefix = before
    plant_bytecode(teacher("prefixed-pyc", tree.outside), cached, plugin, tree.scratch)
    server = ServerProcess(str(tmp_path / "server.log"), "--host", "127.0.0.1", "--port", "0", "--plugin-dir",
                           str(tree.allowed), env={"PYTHONPYCACHEPREFIX": str(prefix)}).start()
    try:
        client = server.client(f"file://{plugin}")
        await client.init()
        assert await client.filtered_sensor_space() == ["checked"]
        await client.aclose()
        assert tree.ran_outside() == [] and os.listdir(os.path.dirname(cached)) == [os.path.basename(cached)]
        await still_serving(server, tree)
    finally:
        server.stop()


# -- nothing a request causes ends the server, and every request is answered -----------------------------------


@pytest.mark.parametrize("action, details", [
    ("SystemExit", "SystemExit: 3"),
    ("KeyboardInterrupt", "KeyboardInterrupt: raised by the hook"),
    ("CancelledError", "CancelledError: raised by the hook"),
    ("GeneratorExit", "GeneratorExit: raised by the hook"),
    ("Odd", "Odd: an exception of no usual kind"),
    ("NotImplementedError", "NotImplementedError: `compute_reward` method is not implemented"),
    ("Unprintable", "Unprintable: <the error's text cannot be made>"),
])
async def test_whatever_a_hook_raises_is_answered_unknown_and_logged(server, tree, action, details):
    since = len(server.log())
    client = server.client(f"file://{tree.good}")
    try:
        await client.init()
        code, answer = await outcome(client.compute_reward({"x": 1}, action, 0.0))
        assert (code, answer) == (UNKNOWN, details)
        assert await client.compute_reward({"x": 1}, 0, 0.0) == 1.0
    finally:
        await client.aclose()
    logged = log_of(server, since)
    assert f"Teacher request compute_reward failed: {details}\nTraceback" in logged, logged
    await still_serving(server, tree)


@pytest.mark.parametrize("kind", sorted(AT_IMPORT))
async def test_whatever_a_plugin_raises_at_import_is_answered_unknown(server, tree, kind):
    code, details = await made(server, f"file://{tree.at_import[kind]}")
    assert code is UNKNOWN and details.startswith(kind), details
    await still_serving(server, tree)


async def test_a_result_too_large_for_a_message_is_the_teachers_error(server, tree):
    since = len(server.log())
    client = server.client(f"file://{tree.good}")
    try:
        await client.init()
        code, details = await outcome(client.compute_reward({"x": 1}, "huge result", 0.0))
        assert code is UNKNOWN and re.fullmatch(r"ResultTooLarge: the teacher's result makes a response of 700000\d\d "
                                                r"bytes, more than the 67108864 a message may carry", details), details
        assert await client.compute_reward({"x": 1}, 0, 0.0) == 1.0
    finally:
        await client.aclose()
    assert f"Teacher request compute_reward failed: {details}\n" in log_of(server, since)
    await still_serving(server, tree)


def _failing_make(tree, how):
    if how == "the teacher cannot be made":
        return f"file://{tree.write('unmakeable.py', teacher('checked', tree.outside) + UNMAKEABLE)}#Unmakeable"
    return {
        "the plug-in raises at import": f"file://{tree.at_import['Odd']}",
        "the plug-in is not there": f"file://{tree.allowed}/missing.py",
        "the source is refused": f"file://{tree.outside}/evil/__init__.py",
    }[how]


UNMAKEABLE = """

class Unmakeable(Teacher):
    def __init__(self):
        raise RuntimeError("this teacher cannot be made")
"""


@pytest.mark.parametrize("how, code", [
    ("the teacher cannot be made", UNKNOWN),
    ("the plug-in raises at import", UNKNOWN),
    ("the plug-in is not there", NOT_FOUND),
    ("the source is refused", DENIED),
])
async def test_after_a_failed_make_the_server_holds_no_teacher_until_a_make_succeeds(server, tree, how, code):
    served = server.client(f"file://{tree.good}")
    try:
        await served.init()
        assert await served.compute_reward({"x": 1}, 0, 0.0) == 1.0
        assert (await made(server, _failing_make(tree, how)))[0] is code
        for request in (served.compute_reward({"x": 1}, 0, 0.0), served.filtered_sensor_space(),
                        served.get_custom_action_space(), served.reset()):
            assert (await outcome(request))[0] is grpc.StatusCode.FAILED_PRECONDITION
        await served.init()
        assert await served.compute_reward({"x": 1}, 0, 0.0) == 1.0
    finally:
        await served.aclose()
    await still_serving(server, tree)


async def test_a_command_line_script_named_as_the_plugin_does_not_end_the_server(server, tree):
    since = len(server.log())
    assert await made(server, f"file://{tree.script}") == (UNKNOWN, "SystemExit: 2")
    assert "Teacher request make failed: SystemExit: 2" in log_of(server, since)
    await still_serving(server, tree)


async def test_a_hook_that_never_ends_meets_the_clients_default_deadline(server, tree, monkeypatch):
    monkeypatch.setattr(client_module, "REQUEST_TIMEOUT_S", 1.0)
    cancelled = tree.outside / "hang-cancelled"
    client = server.client(f"file://{tree.good}")
    try:
        await client.init()
        started = time.monotonic()
        code, _ = await outcome(client.compute_reward({"x": 1}, "hang", 0.0))
        assert code is grpc.StatusCode.DEADLINE_EXCEEDED and time.monotonic() - started < 10
    finally:
        await client.aclose()
    for _ in range(100):  # the server cancels the hook once the call is over
        if cancelled.exists() and cancelled.read_text():  # made, then written: not read in between
            break
        await asyncio.sleep(0.1)
    assert cancelled.read_text() == "cancelled"
    cancelled.unlink()
    await still_serving(server, tree)


def test_a_client_has_a_deadline_by_default(monkeypatch):
    client = client_module.make(run_id="r", sim_id="s", env_id="e", address="127.0.0.1:1", remote_url="x.py")
    assert (client.make_timeout, client.request_timeout) == (120.0, 60.0)
    monkeypatch.setattr(client_module, "REQUEST_TIMEOUT_S", 5.0)
    monkeypatch.setattr(client_module, "MAKE_TIMEOUT_S", 9.0)
    client = client_module.make(run_id="r", sim_id="s", env_id="e", address="127.0.0.1:1", remote_url="x.py")
    assert (client.make_timeout, client.request_timeout) == (9.0, 5.0)


# -- true statuses ----------------------------------------------------------------------------------------------


async def test_a_long_error_text_is_cut_in_the_status_and_whole_in_the_log(server, tree):
    client = server.client(f"file://{tree.good}")
    try:
        await client.init()
        for _ in range(20):  # it failed now and then, as the metadata's size came near gRPC's limit
            code, details = await outcome(client.compute_reward({"x": 1}, "long", 0.0))
            assert code is UNKNOWN
            assert details.startswith("ValueError: wrong sensor ✓ wrong sensor")
            shown = re.fullmatch(r"ValueError: (.*) \[cut: (\d+) of (\d+) characters shown; the whole text is in "
                                 r"the teacher server's log\]", details, re.S)
            assert shown and int(shown[3]) == len("ValueError: " + LONG)
            assert ("ValueError: " + LONG).startswith(details[:int(shown[2])])
            wire = sum(1 if 0x20 <= b <= 0x7E and b != 0x25 else 3 for b in details.encode())
            assert 3000 < wire <= 4096
    finally:
        await client.aclose()
    assert f"Teacher request compute_reward failed: ValueError: {LONG}\nTraceback" in server.log()
    await still_serving(server, tree)


@pytest.mark.parametrize("case, code, details", [
    ("a URL of 20 MiB", INVALID, r"PluginNotLoadable: teacher plug-in URL 'file:///.*\.\.\.a+\.py' \(str of 20971\d{3} "
                                 r"characters\) is longer than a plug-in URL can be \(at most 65536 characters\)"),
    ("an error of 52 MB", UNKNOWN, r"ValueError: (wrong sensor )+[a-z ]* \[cut: 40\d\d of 52000012 characters shown; "
                                   r"more is in the teacher server's log\]"),
    ("a cause of 52 MB", UNKNOWN, r"RuntimeError: the teacher gave up"),
])
async def test_a_huge_url_or_error_costs_no_more_than_its_cut(server, tree, case, code, details):
    # Whatever the length of the text, the server does and logs for it what it does for its cut, and quick
    # requests beside it are answered as usual: none waits for the long one (each has 10 s, where the server
    # took 17 s over a text of 50 MB when the work grew with it).
    quick = server.client(f"file://{tree.good}", request_timeout=10.0)
    await quick.init()
    since = len(server.log())
    if case == "a URL of 20 MiB":
        long_call = made(server, f"file://{tree.allowed}/{'a' * (20 << 20)}.py")
    else:
        client = server.client(f"file://{tree.good}")
        await client.init()
        long_call = outcome(client.compute_reward({"x": 1}, "huge" if "error" in case else "caused by huge", 0.0))
    long_one = asyncio.ensure_future(long_call)
    quick_ones = []
    try:
        while not long_one.done():
            quick_ones.append(await outcome(quick.compute_reward({"x": 1}, 0, 0.0)))
        got, text = await long_one
    finally:
        await quick.aclose()
        if case != "a URL of 20 MiB":
            await client.aclose()
    assert got is code and re.fullmatch(details, text), (got, text[:300])
    assert quick_ones and set(quick_ones) == {(OK, 1.0)}
    logged = log_of(server, since)
    assert len(logged) < 100_000, len(logged)  # the cut (64 K characters) and a traceback, once
    if code is UNKNOWN:
        assert logged.count("... (52000000 characters)") == 1
    await still_serving(server, tree)


def _url(tree, web, case):
    return {
        "NUL in the path": f"{tree.allowed}/go\x00od.py",
        "NUL in a file URL": f"file://{tree.allowed}/go%00od.py",
        "name too long": f"file://{tree.too_long}",
        "name too long to download": f"{web.url}/{'b' * 300}.py",
        "HTTP 404": f"{web.url}/missing.py",
        "redirect to a file URL": f"{web.url}/to-file.py",
        "redirect to another host": f"{web.url}/to-elsewhere.py",
        "not a TutorBase": f"file://{tree.not_a_tutor}",
        "a bad host": "http://[127.0.0.1/teacher.py",
        "a space in a download": f"{web.url}/go od.py",
        "a port out of range": "http://127.0.0.1:99999/x.py",
    }[case]


@pytest.mark.parametrize("case, code, details", [
    ("NUL in the path", INVALID, r"PluginNotLoadable: teacher plug-in path '.*/go\\x00od.py' holds a NUL character, "
                                 r"which no file name has"),
    ("NUL in a file URL", INVALID, r"PluginNotLoadable: .* holds a NUL character, which no file name has"),
    ("name too long", INVALID, r"PluginNotLoadable: teacher plug-in path '.*/a{300}.py' is too long for the file "
                               r"system"),
    ("name too long to download", INVALID, r"PluginNotLoadable: teacher plug-in URL http://127.0.0.1:\d+/b{300}.py "
                                           r"names a file whose name is too long for the file system"),
    ("HTTP 404", NOT_FOUND, r"PluginNotFound: teacher plug-in download from http://127.0.0.1:\d+/missing.py failed: "
                            r"Not Found \(HTTP 404\)"),
    ("redirect to a file URL", DENIED, r"PluginSourceRefused: teacher plug-in download redirected to a host that is "
                                       r"not allowed: file:///.*/good.py"),
    ("redirect to another host", DENIED, r"PluginSourceRefused: teacher plug-in download redirected to a host that "
                                         r"is not allowed: http://elsewhere.example/good.py"),
    ("not a TutorBase", INVALID, r"NotATeacherClassError: the plug-in's teacher class <class 'korva_plugin_\w+"
                                 r"\.Teacher'> does not derive from TutorBase"),
    ("a bad host", INVALID, r"PluginNotLoadable: teacher plug-in URL .* cannot be read: Invalid IPv6 URL"),
    ("a space in a download", INVALID, r"PluginNotLoadable: teacher plug-in URL .* holds a space, a control "
                                       r"character or a character beyond ASCII, .*"),
    ("a port out of range", INVALID, r"PluginNotLoadable: teacher plug-in URL http://127.0.0.1:99999/x.py names no "
                                     r"port: Port out of range 0-65535"),
])
async def test_a_callers_fault_gets_its_status_without_a_traceback(server, tree, web, case, code, details):
    body = teacher("checked", tree.outside).encode()
    web.routes.update({
        f"/{'b' * 300}.py": (200, {}, body),
        "/to-file.py": (302, {"Location": f"file://{tree.good}"}, b""),
        "/to-elsewhere.py": (302, {"Location": "http://elsewhere.example/good.py"}, b""),
    })
    since = len(server.log())
    got, text = await made(server, _url(tree, web, case))
    assert got is code and re.fullmatch(details, text), text
    logged = log_of(server, since)
    assert "Teacher request make refused: " + text in logged and "Traceback" not in logged, logged
    await still_serving(server, tree)


async def raw_call(address, method, payload):
    async with grpc.aio.insecure_channel(address) as channel:
        call = channel.unary_unary(f"/vantorium.v1.RemoteAgentService/{method}")
        try:
            await call(payload, timeout=20)
        except grpc.aio.AioRpcError as error:
            return error.code(), error.details()
    return OK, None


@pytest.mark.parametrize("method, payload, details", [
    ("Make", b"\x0a\x02\xff\xfe", "UndecodableRequest: the request is no RemoteAgentMakeRequest: Error parsing "
                                  "message with type 'vantorium.v1.RemoteAgentMakeRequest': String field had bad "
                                  "UTF-8"),
    ("ComputeReward", b"\x0a\x09ab", "UndecodableRequest: the request is no ComputeRewardRequest: Error parsing "
                                     "message with type 'vantorium.v1.ComputeRewardRequest': Wire format was corrupt"),
    ("Reset", b"\xff\xff\xff", "UndecodableRequest: the request is no RemoteAgentResetRequest: Error parsing "
                               "message with type 'vantorium.v1.RemoteAgentResetRequest': Wire format was corrupt"),
])
async def test_request_bytes_that_are_no_request_are_an_invalid_argument(server, tree, method, payload, details):
    since = len(server.log())
    assert await raw_call(server.address, method, payload) == (INVALID, details)
    logged = log_of(server, since)
    assert "refused: " + details in logged and "Traceback" not in logged
    await still_serving(server, tree)


async def test_a_request_larger_than_a_message_may_be_is_refused_unread(server, tree):
    # gRPC's own answer, before any of it is read: retrying it gets the same.
    payload = b"\x0a\x84\xa4\xb4\x21" + b"x" * 70_000_004  # a ComputeRewardRequest of 70 MB
    async with grpc.aio.insecure_channel(server.address,
                                         options=[("grpc.max_send_message_length", 80 << 20)]) as channel:
        refused = (OK, None)
        try:
            await channel.unary_unary("/vantorium.v1.RemoteAgentService/ComputeReward")(payload, timeout=60)
        except grpc.aio.AioRpcError as error:
            refused = error.code(), error.details()
    assert refused == (grpc.StatusCode.RESOURCE_EXHAUSTED,
                       "SERVER: Received message larger than max (70000009 vs. 67108864)")
    await still_serving(server, tree)


# -- downloads --------------------------------------------------------------------------------------------------


async def test_downloads_whose_callers_gave_up_end_and_leave_the_server_free(server, tree, web):
    web.routes["/slow.py"] = (200, {}, PluginHost.DRIP)
    web.routes["/fast.py"] = (200, {}, teacher("checked", tree.outside).encode())
    # More slow makes than the server's thread pool has threads, each given up by its caller after a second.
    slow = [made(server, f"{web.url}/slow.py", make_timeout=1.0) for _ in range(2 * (os.cpu_count() + 4))]
    assert {code for code, _ in await asyncio.gather(*slow)} == {grpc.StatusCode.DEADLINE_EXCEEDED}
    started = time.monotonic()
    assert await made(server, f"{web.url}/fast.py", make_timeout=20.0) == (OK, None)
    assert time.monotonic() - started < 5
    for _ in range(100):
        if web.open_drips == 0:
            break
        await asyncio.sleep(0.1)
    assert web.open_drips == 0  # every abandoned download's connection is closed
    await still_serving(server, tree)


class CuttingHost:
    """An HTTP server on loopback that answers every request with `reply` (head and body as bytes), then closes the
    connection: a body may be shorter or longer than its head announces, or a chunked one end midway."""

    def __init__(self):
        import socket
        import threading

        self.reply = b""
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self._listener.getsockname()[1]}"
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                connection, _ = self._listener.accept()
            except OSError:
                return
            with connection:
                request = b""
                while b"\r\n\r\n" not in request:
                    data = connection.recv(4096)
                    if not data:
                        break
                    request += data
                connection.sendall(self.reply)

    def close(self):
        self._listener.close()


@pytest.fixture
def cutting():
    host = CuttingHost()
    yield host
    host.close()


def _cut_reply(source, case):
    # What runs of the source up to its first outside marker already leaves a trace (see `Tree.ran_outside`).
    marker = 'write_text("outside code ran")\n'
    head = source[:source.index(marker) + len(marker)].encode()
    whole = source.encode()
    return {
        "shorter than announced": b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(whole), head),
        "longer than announced": b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(head), whole),
        "chunked, ended midway": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n%x\r\n%s\r\n"
                                 % (len(head), head),
    }[case]


@pytest.mark.parametrize("case, reason", [
    ("shorter than announced", r"the server announced \d+ bytes and sent \d+"),
    ("longer than announced", r"the server announced \d+ bytes and sent \d+"),
    ("chunked, ended midway", r"IncompleteRead\(\d+ bytes read\)"),
])
async def test_a_download_that_is_not_whole_fails_the_make_and_runs_nothing(server, tree, cutting, case, reason):
    cutting.reply = _cut_reply(teacher("cut", tree.outside), case)
    since = len(server.log())
    code, details = await made(server, f"{cutting.url}/teacher.py")
    assert code is UNKNOWN and re.fullmatch(
        rf"OSError: teacher plug-in download from http://127.0.0.1:\d+/teacher.py failed: {reason}", details), details
    assert "Teacher request make failed: " + details in log_of(server, since)
    assert tree.ran_outside() == []
    await still_serving(server, tree)


# -- the server's own signals still stop it ---------------------------------------------------------------------


async def _busy_request_then(process_signal, server, tree):
    """Sends `process_signal` to the server while a hook runs Python code; the call's outcome."""
    busy = tree.outside / "busy"
    busy.unlink(missing_ok=True)
    client = server.client(f"file://{tree.good}")
    await client.init()
    try:
        assert (await outcome(client.compute_reward({"x": 1}, "KeyboardInterrupt", 0.0)))[0] is UNKNOWN
        call = asyncio.ensure_future(outcome(client.compute_reward({"x": 1}, "busy", 0.0)))
        while not busy.exists():
            await asyncio.sleep(0.02)
        server.process.send_signal(process_signal)
        return await call
    finally:
        await client.aclose()


@pytest.mark.parametrize("process_signal", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP])
async def test_the_servers_own_signal_stops_it_cleanly(tree, tmp_path, process_signal):
    server = ServerProcess(str(tmp_path / "server.log"), "--host", "127.0.0.1", "--port", "0", "--plugin-dir",
                           str(tree.allowed)).start()
    try:
        assert await _busy_request_then(process_signal, server, tree) == (OK, 1.0)  # the request under way ends
        assert await asyncio.to_thread(server.process.wait, 30) == 0
        assert f"Teacher server stopping on {process_signal.name}\n" in server.log()
    finally:
        server.stop()


@pytest.mark.parametrize("action, process_signal, left", [
    ("thread", signal.SIGTERM, "the thread(s) teacher-server-executor_0"),
    ("leak", signal.SIGTERM, "the thread(s) leaked-by-a-hook"),
    ("stubborn", signal.SIGINT, "1 request task(s) that outlived their cancellation"),
])
async def test_the_servers_own_signal_stops_it_whatever_its_hooks_left_running(tree, tmp_path, action,
                                                                                process_signal, left):
    # A blocking call left on the loop's executor by a hook its client's deadline cancelled, a thread that is no
    # daemon, a hook that shrugs off its cancellation: the server ends all the same, at once after its grace
    # periods (2 s) and with its exit code, where it waited for each as long as it ran (an hour here).
    server = ServerProcess(str(tmp_path / "server.log"), "--host", "127.0.0.1", "--port", "0", "--plugin-dir",
                           str(tree.allowed)).start()
    try:
        client = server.client(f"file://{tree.good}", request_timeout=1.0)
        try:
            await client.init()
            code, _ = await outcome(client.compute_reward({"x": 1}, action, 0.0))
            assert code is (OK if action == "leak" else grpc.StatusCode.DEADLINE_EXCEEDED)
        finally:
            await client.aclose()
        server.process.send_signal(process_signal)
        assert await asyncio.to_thread(server.process.wait, 30) == 0
        assert f"Teacher server stops without waiting for {left}" in server.log()
    finally:
        server.stop()


@pytest.mark.parametrize("process_signal", [signal.SIGTERM, signal.SIGINT])
async def test_the_servers_own_signal_stops_it_while_a_hook_blocks_its_event_loop(tree, tmp_path, process_signal):
    # A time.sleep in an async hook holds the event loop, where the loop's own signal handling would run: the
    # signal is acted on all the same, and the process ends after its grace periods with its exit code.
    blocking = tree.outside / "blocking"
    blocking.unlink(missing_ok=True)
    server = ServerProcess(str(tmp_path / "server.log"), "--host", "127.0.0.1", "--port", "0", "--plugin-dir",
                           str(tree.allowed)).start()
    try:
        client = server.client(f"file://{tree.good}", request_timeout=1.0)
        try:
            await client.init()
            call = asyncio.ensure_future(outcome(client.compute_reward({"x": 1}, "block", 0.0)))
            for _ in range(3000):
                if blocking.exists():
                    break
                await asyncio.sleep(0.01)
            server.process.send_signal(process_signal)
            assert await asyncio.to_thread(server.process.wait, 30) == 0
            assert (await call)[0] in (grpc.StatusCode.DEADLINE_EXCEEDED, grpc.StatusCode.UNAVAILABLE)
        finally:
            await client.aclose()
        log = server.log()
        stopping = log.find(f"Teacher server stopping on {process_signal.name}\n")
        assert 0 <= stopping < log.find("Teacher server stops without waiting for its event loop, held up by a "
                                        f"request since {process_signal.name}")
    finally:
        server.stop()


EMBEDDED = """
import asyncio
import signal
import sys

# Python's default, whatever this process inherited: a test run started in the background of a script (nohup ... &)
# ignores SIGINT, and its children with it.
signal.signal(signal.SIGINT, signal.default_int_handler)

from korva_core.networking.remote_agent.isolation_server.grpc_server import GrpcTeacherServer
from korva_core.networking.remote_agent.isolation_server.hostshim import HostShim
from korva_core.settings import settings

settings.KORVA_PLUGIN_DIRS = (sys.argv[1],)


async def main():
    server = GrpcTeacherServer(HostShim, "127.0.0.1", 0)
    await server.start()
    print(f"listening on 127.0.0.1:{server.port}", flush=True)
    try:
        await server.wait_for_termination()
    finally:
        await server.stop(None)


asyncio.run(main())
"""


async def test_ctrl_c_of_a_process_that_embeds_a_server_still_stops_it(tree, tmp_path):
    # Python's own SIGINT handling there: a KeyboardInterrupt in a request is the request's unless Ctrl-C came.
    server = ServerProcess(str(tmp_path / "server.log"), str(tree.allowed),
                           command=(sys.executable, "-c", EMBEDDED)).start()
    try:
        code, _ = await _busy_request_then(signal.SIGINT, server, tree)
        # Not answered as the request's KeyboardInterrupt: the process stopped (Python 3.11 and later cancel the
        # main task on a first Ctrl-C, so the request under way may end first).
        assert code is not UNKNOWN
        assert await asyncio.to_thread(server.process.wait, 30) != 0
        assert "KeyboardInterrupt" in server.log()
    finally:
        server.stop()


# -- the command ------------------------------------------------------------------------------------------------


def _command(*args, env=None, cwd=None):
    environment = dict(os.environ, **(env or {}))
    return subprocess.run([sys.executable, "-m", SERVER_MODULE, *args], capture_output=True, text=True, timeout=60,
                          env=environment, cwd=cwd)


@pytest.mark.parametrize("args, env, message", [
    (["--port", "99999"], {}, "argument --port: 99999 is outside the ports 0 to 65535"),
    (["--port", "70000"], {}, "argument --port: 70000 is outside the ports 0 to 65535"),
    (["--port", "-1"], {}, "argument --port: -1 is outside the ports 0 to 65535"),
    (["--port", "http"], {}, "argument --port: 'http' is no port number"),
    ([], {"PORT": "99999"}, "argument --port: 99999 is outside the ports 0 to 65535"),
    (["--plugin-dir", "/no/such/folder"], {}, "argument --plugin-dir: '/no/such/folder' does not exist"),
    (["--plugin-dir", "/etc/hostname"], {}, "argument --plugin-dir: '/etc/hostname' is no folder"),
    # gRPC counts the calls at once that follow from the bound in a C int.
    (["--max-bytes-in-flight", str(1 << 47)], {},
     f"argument --max-bytes-in-flight: {1 << 47} is more than the {1 << 40} bytes (1 TiB) a server can bound"),
    (["--max-bytes-in-flight", "0"], {}, "argument --max-bytes-in-flight: 0 is not a positive number of bytes"),
])
def test_the_command_refuses_what_it_cannot_serve(args, env, message, tmp_path):
    result = _command("--host", "127.0.0.1", *args, env=env, cwd=tmp_path)
    assert result.returncode == 2 and result.stdout == ""
    assert result.stderr.splitlines()[-1].endswith(message), result.stderr


def test_the_help_shows_every_options_default(tmp_path):
    result = _command("--help", cwd=tmp_path)
    assert result.returncode == 0
    text = " ".join(result.stdout.split())
    options = re.findall(r"^ +(--[a-z-]+)", result.stdout, re.M)
    assert options == ["--host", "--port", "--plugin-dir", "--max-bytes-in-flight", "--historian-moniker",
                       "--stop-on-stdin-close"]
    for option in options:
        described = text.split(option, 2)[-1].split(" --")[0]
        assert "(default: " in described, (option, described)
    assert "(default: 127.0.0.1, from HOST when set)" in text and "(default: 1337, from PORT when set)" in text


async def test_the_command_serves_with_the_largest_bound_it_takes(tree, tmp_path):
    server = ServerProcess(str(tmp_path / "server.log"), "--host", "127.0.0.1", "--port", "0", "--plugin-dir",
                           str(tree.allowed), "--max-bytes-in-flight", str(1 << 40)).start()
    try:
        await still_serving(server, tree)
    finally:
        server.stop()


@pytest.mark.parametrize("host, reach", [("::1", ["[::1]"]), ("::", ["[::1]", "127.0.0.1"])])
async def test_the_command_serves_on_ipv6(tree, tmp_path, host, reach):
    server = ServerProcess(str(tmp_path / "server.log"), "--host", host, "--port", "0", "--plugin-dir",
                           str(tree.allowed)).start()
    try:
        port = int(server.address.rpartition(":")[2])
        assert server.address == f"[{host}]:{port}"
        for address in reach:
            server.address = f"{address}:{port}"
            await still_serving(server, tree)
    finally:
        server.stop()


@pytest.mark.parametrize("pythonpath", [None, ":{elsewhere}", ".", "./", "{caller}", "{link}"])
async def test_a_spawned_server_imports_nothing_from_its_callers_folder(tree, tmp_path, monkeypatch, pythonpath):
    # However PYTHONPATH names the caller's folder (an empty entry, as `$PYTHONPATH:/x` gives when it was unset, a
    # relative or absolute path, a link to it), nothing there is imported: not by the interpreter's own start-up
    # (codecs), nor by the server.
    from korva_core.networking.container_broker_client import ContainerBrokerClient
    from korva_core.settings import settings

    caller = tmp_path / "caller"
    caller.mkdir()
    (tmp_path / "elsewhere").mkdir()
    os.symlink(caller, tmp_path / "link")
    for name in ("asyncio", "runpy", "grpc", "signal", "codecs"):  # what the interpreter and the server import first
        (caller / f"{name}.py").write_text(f"import pathlib\npathlib.Path({str(tree.outside)!r}, 'ran-{name}')"
                                           ".write_text('ran')\n")
    if pythonpath is None:
        monkeypatch.delenv("PYTHONPATH", raising=False)
    else:
        monkeypatch.setenv("PYTHONPATH", pythonpath.format(caller=caller, link=tmp_path / "link",
                                                           elsewhere=tmp_path / "elsewhere"))
    monkeypatch.setattr(settings, "KORVA_PLUGIN_DIRS", (str(tree.allowed),))
    monkeypatch.chdir(caller)
    broker = ContainerBrokerClient(job_id="job-1")
    reply = await broker.spawn(container_type="remote_agent", image="korvainc/remote-agent:latest",
                               internal_port=1337)
    try:
        deadline = time.monotonic() + 60
        while True:
            client = client_module.make(run_id="r", sim_id="s", env_id="e", address=reply["address"],
                                        remote_url=f"file://{tree.good}")
            try:
                await client.init()
                break
            except RemoteTeacherError:
                assert broker.running and time.monotonic() < deadline
                await asyncio.sleep(0.2)
        assert await client.filtered_sensor_space() == ["checked"]
        await client.aclose()
    finally:
        await broker.close()
    assert tree.ran_outside() == []


@pytest.mark.parametrize("pythonpath, kept", [
    (":.:./:{caller}:{link}:", None),
    ("sub:{elsewhere}:.:../caller", "sub:{elsewhere}"),
    ("{elsewhere}:{missing}", "{elsewhere}:{missing}"),
])
def test_a_spawned_server_keeps_every_other_pythonpath_entry(tmp_path, monkeypatch, pythonpath, kept):
    from korva_core.networking.container_broker_client import _without_the_working_folder

    caller = tmp_path / "caller"
    (caller / "sub").mkdir(parents=True)
    (tmp_path / "elsewhere").mkdir()
    os.symlink(caller, tmp_path / "link")
    monkeypatch.chdir(caller)
    names = dict(caller=caller, link=tmp_path / "link", elsewhere=tmp_path / "elsewhere", missing=tmp_path / "no")
    environment = {"PYTHONPATH": pythonpath.format(**names), "OTHER": "1"}
    _without_the_working_folder(environment)
    assert environment == ({"OTHER": "1"} if kept is None else {"PYTHONPATH": kept.format(**names), "OTHER": "1"})
