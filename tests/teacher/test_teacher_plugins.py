"""Loading teacher plug-ins: only from allowed folders and hosts, refused before any of their code runs."""

import asyncio
import http.server
import os
import pickle
import socket
import subprocess
import sys
import tempfile
import threading
import time

import pytest

from korva_core.settings import settings
from korva_core.utils import plugin_util
from korva_core.utils.plugin_util import PluginNotLoadable, PluginSourceRefused, load_from_url

from shared_support import wait_until
from teacher_support import PluginHost

TEACHER = '''
import pathlib
pathlib.Path({marker!r}).write_text("ran")
REQUIREMENTS = ["numpy"]

class {name}:
    async def compute_reward(self, transformed_sensors, action, sim_reward): return 1.0
    async def compute_success_criteria(self, transformed_sensors, action): return False
    async def transform_action(self, transformed_sensors, action): return action
    async def filtered_sensor_space(self): return ["a"]
'''


@pytest.fixture
def folders(tmp_path, monkeypatch):
    allowed, outside = tmp_path / "allowed", tmp_path / "outside"
    allowed.mkdir()
    outside.mkdir()
    monkeypatch.setattr(settings, "KORVA_PLUGIN_DIRS", (str(allowed),))
    monkeypatch.setattr(settings, "KORVA_PLUGIN_HOSTS", ())
    return allowed, outside, tmp_path / "ran"


def write_teacher(folder, marker, name="Teacher", file="teacher.py", extra=""):
    path = folder / file
    path.write_text(TEACHER.format(marker=str(marker), name=name) + extra)
    return path


async def test_a_local_plugin_gives_module_class_and_requirements(folders):
    allowed, _, marker = folders
    path = write_teacher(allowed, marker)
    module, cls, deps = await load_from_url(str(path))
    assert marker.read_text() == "ran"
    assert cls.__name__ == "Teacher" and cls.__module__ == module.__name__ and deps == ("numpy",)
    assert await cls().compute_reward({}, 0, 0) == 1.0


async def test_each_load_runs_the_plugin_afresh(folders):
    allowed, _, marker = folders
    path = write_teacher(allowed, marker)
    first = await load_from_url(f"file://{path}")
    marker.unlink()
    second = await load_from_url(f"file://localhost{path}")
    assert marker.exists() and first[1] is not second[1]


async def test_a_package_folder_loads_with_its_relative_imports(folders):
    allowed, _, marker = folders
    package = allowed / "pkg"
    package.mkdir()
    (package / "helpers.py").write_text("REWARD = 2.5\n")
    write_teacher(package, marker, file="__init__.py", extra="from .helpers import REWARD\n")
    module, cls, _ = await load_from_url(str(package))
    assert module.REWARD == 2.5 and cls.__name__ == "Teacher"


async def test_the_fragment_names_the_class_among_several(folders):
    allowed, _, marker = folders
    path = write_teacher(allowed, marker, extra=TEACHER.format(marker=str(marker), name="Other"))
    with pytest.raises(ValueError, match=r"several teacher classes \(Teacher, Other\)"):
        await load_from_url(str(path))
    _, cls, _ = await load_from_url(f"{path}#Other")
    assert cls.__name__ == "Other"
    with pytest.raises(ValueError, match="has no class 'Missing'"):
        await load_from_url(f"{path}#Missing")


PARTIAL = '''
class Helper:  # no hook: not a teacher, never named
    pass

class Partial:
    async def compute_success_criteria(self, transformed_sensors, action): return False
    async def transform_action(self, transformed_sensors, action): return action
    async def filtered_sensor_space(self): return ["a"]
'''
PARTIAL_TUTOR = '''
from korva_core.orchestration.agent.tutorbase import TutorBase

class Partial(TutorBase):
    async def compute_reward(self, transformed_sensors, action, sim_reward): return 1.0
    async def compute_success_criteria(self, transformed_sensors, action): return False
'''


@pytest.mark.parametrize("source, fragment, lacking", [
    (PARTIAL, "", "the hook compute_reward"),
    (PARTIAL, "#Partial", "the hook compute_reward"),
    (PARTIAL_TUTOR, "", "the hooks transform_action, filtered_sensor_space"),
    (PARTIAL_TUTOR, "#Partial", "the hooks transform_action, filtered_sensor_space"),
])
async def test_a_teacher_class_lacking_a_hook_is_refused_naming_it(folders, source, fragment, lacking):
    allowed, _, _ = folders
    path = allowed / "partial.py"
    path.write_text(source)
    with pytest.raises(PluginNotLoadable, match=f"class Partial lacks {lacking}$"):
        await load_from_url(f"{path}{fragment}")


@pytest.mark.parametrize("url, error, match", [
    ("{outside}/teacher.py", PluginSourceRefused, "outside the allowed plug-in folders"),
    ("{allowed}/../outside/teacher.py", PluginSourceRefused, "outside the allowed plug-in folders"),
    ("{allowed}/link.py", PluginSourceRefused, "outside the allowed plug-in folders"),
    ("file://{outside}/teacher.py", PluginSourceRefused, "outside the allowed plug-in folders"),
    ("file://build-host{allowed}/teacher.py", PluginSourceRefused, "names another machine"),
    ("https://user:s3cret@plugins.example/teacher.py", PluginSourceRefused, "host of https://plugins.example"),
    ("https://user:s3cret@plugins.example:99999/teacher.py", PluginSourceRefused,
     "host of https://plugins.example:99999/teacher.py is not allowed"),
    ("https://s3cret@plugins.example:x/teacher.py?password=s3cret", PluginSourceRefused,
     "host of https://plugins.example:x/teacher.py is not allowed"),
    ("ftp://plugins.example/teacher.py", PluginSourceRefused, "scheme that is not allowed"),
    ("data:text/x-python,import os", PluginSourceRefused, "scheme that is not allowed"),
    ("{allowed}/teacher.py?x=1", ValueError, "has a query"),
    ("{allowed}/teacher.py#not a name", ValueError, "names no class"),
    ("{allowed}/notes.txt", ValueError, "neither a .py file nor a package folder"),
    ("{allowed}", ValueError, "not a package"),
    ("{allowed}/absent.py", FileNotFoundError, "does not exist"),
])
async def test_refused_sources_run_nothing(folders, url, error, match):
    allowed, outside, marker = folders
    write_teacher(outside, marker)
    (allowed / "link.py").symlink_to(outside / "teacher.py")
    (allowed / "notes.txt").write_text("x")
    with pytest.raises(error, match=match) as info:
        await load_from_url(url.format(allowed=allowed, outside=outside))
    assert not marker.exists()
    assert "s3cret" not in str(info.value)


def _linked_init(package, outside):
    (package / "__init__.py").symlink_to(outside / "teacher.py")


def _linked_module(package, outside):
    write_teacher(package, outside / "unused", file="__init__.py", extra="from .helpers import REWARD\n")
    (package / "helpers.py").symlink_to(outside / "teacher.py")


def _linked_folder(package, outside):
    write_teacher(package, outside / "unused", file="__init__.py", extra="from .sub import teacher\n")
    (package / "sub").symlink_to(outside)


def _linked_twice(package, outside):
    # A folder link that stays inside, to a file link that leaves.
    write_teacher(package, outside / "unused", file="__init__.py", extra="from .sub import helpers\n")
    other = package.parent / "other"
    other.mkdir()
    (other / "helpers.py").symlink_to(outside / "teacher.py")
    (package / "sub").symlink_to(other)
    (package / "loop").symlink_to(package)


@pytest.mark.parametrize("link", [_linked_init, _linked_module, _linked_folder, _linked_twice])
async def test_a_package_whose_files_link_outside_runs_nothing(folders, link):
    allowed, outside, marker = folders
    write_teacher(outside, marker)
    package = allowed / "pkg"
    package.mkdir()
    link(package, outside)
    with pytest.raises(PluginSourceRefused, match="outside the allowed plug-in folders") as info:
        await load_from_url(f"file://{package}")
    assert not marker.exists() and not (outside / "unused").exists()
    assert "cannot be" not in str(info.value)  # what it found, not that it could not look


async def test_a_url_that_is_not_text_is_a_type_error():
    with pytest.raises(TypeError):
        await load_from_url(b"/teacher.py")


class _Routes(http.server.BaseHTTPRequestHandler):
    routes = {}

    def do_GET(self):
        status, headers, body = self.routes.get(self.path, (404, {}, b""))
        self.send_response(status)
        for key, value in headers.items():
            self.send_header(key, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@pytest.fixture
def web():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Routes)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield server
    server.shutdown()
    server.server_close()


async def test_http_plugins_load_only_from_allow_listed_hosts_and_redirects(folders, web, monkeypatch):
    _, _, marker = folders
    port = web.server_address[1]
    body = TEACHER.format(marker=str(marker), name="Remote").encode()
    _Routes.routes = {
        "/teacher.py": (200, {}, body),
        "/moved.py": (302, {"Location": f"http://localhost:{port}/teacher.py"}, b""),
        "/big.py": (200, {}, b"#" * (plugin_util.MAX_DOWNLOAD_BYTES + 1)),
    }
    url = f"http://127.0.0.1:{port}"
    with pytest.raises(PluginSourceRefused):
        await load_from_url(f"{url}/teacher.py")
    monkeypatch.setattr(settings, "KORVA_PLUGIN_HOSTS", ("127.0.0.1",))
    with pytest.raises(PluginSourceRefused, match="redirected to a host that is not allowed"):
        await load_from_url(f"{url}/moved.py")
    with pytest.raises(ValueError, match="larger than"):
        await load_from_url(f"{url}/big.py")
    with pytest.raises(OSError, match="download from .* failed"):
        await load_from_url(f"{url}/absent.py")
    assert not marker.exists()
    module, cls, deps = await load_from_url(f"{url}/teacher.py")
    assert cls.__name__ == "Remote" and marker.exists() and deps == ("numpy",)
    assert os.path.basename(module.__file__) == "teacher.py"


async def test_http_loads_leave_no_folder_and_one_module_entry(folders, web, monkeypatch, tmp_path):
    _, _, marker = folders
    port = web.server_address[1]
    _Routes.routes = {
        "/teacher.py": (200, {}, TEACHER.format(marker=str(marker), name="Remote").encode()),
        "/broken.py": (200, {}, b"raise RuntimeError('broken plug-in')\n"),
    }
    monkeypatch.setattr(settings, "KORVA_PLUGIN_HOSTS", ("127.0.0.1",))
    temp = tmp_path / "temp"
    temp.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(temp))
    entries = lambda: {name for name in sys.modules if name.startswith("korva_plugin_")}  # noqa: E731
    before = entries()
    for _ in range(20):
        module, cls, _ = await load_from_url(f"http://127.0.0.1:{port}/teacher.py")
        with pytest.raises(RuntimeError, match="broken plug-in"):
            await load_from_url(f"http://127.0.0.1:{port}/broken.py")
    assert os.listdir(temp) == []
    assert entries() - before == {module.__name__}
    assert type(pickle.loads(pickle.dumps(cls()))) is cls  # the loaded plug-in's classes still pickle


def test_settings_read_plugin_sources_from_the_environment(tmp_path):
    from korva_core.settings import Settings

    read = Settings.from_environ({"KORVA_PLUGIN_DIRS": f"{tmp_path}{os.pathsep}/srv/plugins",
                                  "KORVA_PLUGIN_HOSTS": " Plugins.Example , cdn.example"})
    assert read.KORVA_PLUGIN_DIRS == (str(tmp_path), "/srv/plugins")
    assert read.KORVA_PLUGIN_HOSTS == ("plugins.example", "cdn.example")
    assert Settings.from_environ({}).KORVA_PLUGIN_DIRS == (os.getcwd(),)


@pytest.fixture
def slow_host(monkeypatch):
    host = PluginHost()
    host.routes["/slow.py"] = (200, {}, PluginHost.DRIP)
    monkeypatch.setattr(settings, "KORVA_PLUGIN_HOSTS", ("127.0.0.1",))
    yield host
    host.close()


async def _closed(host):
    """Waits until the host sends no drip any more (its client closed each connection)."""
    for _ in range(100):
        if host.open_drips == 0:
            return True
        await asyncio.sleep(0.1)
    return False


async def test_a_download_takes_at_most_the_timeout_it_found_when_it_started(folders, slow_host, monkeypatch):
    # 45 bytes at a byte a second: each read is quick, the download is not.
    for timeout in (2.0, 1.0):
        monkeypatch.setattr(plugin_util, "DOWNLOAD_TIMEOUT_S", timeout)
        started = time.monotonic()
        with pytest.raises(TimeoutError, match=f"download from {slow_host.url}/slow.py did not end within "
                                               f"{timeout:g} s"):
            await load_from_url(f"{slow_host.url}/slow.py")
        assert timeout <= time.monotonic() - started < timeout + 2
        assert await _closed(slow_host)


async def test_a_download_whose_caller_gives_up_ends_and_frees_its_thread(folders, slow_host):
    _, _, marker = folders
    slow_host.routes["/fast.py"] = (200, {}, TEACHER.format(marker=str(marker), name="Fast").encode())
    # More than the default thread pool holds: a download that kept its thread would hold up the fast one.
    loads = [asyncio.ensure_future(load_from_url(f"{slow_host.url}/slow.py")) for _ in range(2 * (os.cpu_count() + 4))]
    while slow_host.open_drips < os.cpu_count() + 4:
        await asyncio.sleep(0.05)
    for load in loads:
        load.cancel()
    await asyncio.gather(*loads, return_exceptions=True)
    assert await _closed(slow_host)
    started = time.monotonic()
    _, cls, _ = await asyncio.wait_for(load_from_url(f"{slow_host.url}/fast.py"), 10)
    assert cls.__name__ == "Fast" and time.monotonic() - started < 5


async def test_a_download_given_up_in_its_tls_handshake_ends_at_once(folders, monkeypatch):
    # A host that takes the connection and never answers the handshake, which the download's thread waits for.
    listener = socket.create_server(("127.0.0.1", 0))
    monkeypatch.setattr(settings, "KORVA_PLUGIN_HOSTS", ("127.0.0.1",))
    load = asyncio.ensure_future(load_from_url(f"https://127.0.0.1:{listener.getsockname()[1]}/teacher.py"))
    connection, _ = await asyncio.to_thread(listener.accept)
    try:
        connection.settimeout(10)
        assert await asyncio.to_thread(connection.recv, 1024)  # the client's hello: it waits for the answer now
        load.cancel()
        started = time.monotonic()
        while await asyncio.to_thread(connection.recv, 1024):
            pass
        assert time.monotonic() - started < 2  # the download's socket was shut at once, not at its 30 s
    finally:
        connection.close()
        listener.close()
    with pytest.raises(asyncio.CancelledError):
        await load


# -- each load afresh ---------------------------------------------------------------------------------------------

STATEFUL = '''
{imports}

class Teacher:
    async def compute_reward(self, transformed_sensors, action, sim_reward):
        state.SEEN.append(sim_reward)
        return state.VERSION
    async def compute_success_criteria(self, transformed_sensors, action): return False
    async def transform_action(self, transformed_sensors, action): return action
    async def filtered_sensor_space(self): return list(state.SEEN)
'''
STATE = "VERSION = {version}\nSEEN = []\n"


def _package_with_state(allowed, name):
    package = allowed / "pkg"
    (package / "sub").mkdir(parents=True)
    (package / "__init__.py").write_text(STATEFUL.format(imports="from .sub import state"))
    return str(package), package / "sub" / "state.py"


def _package_with_lazy_state(allowed, name):
    # The submodule is imported by the hook, at its first call, not by the package.
    package = allowed / "pkg"
    package.mkdir()
    (package / "__init__.py").write_text(STATEFUL.replace("        state.SEEN", "        from . import state\n"
                                                          "        state.SEEN").format(imports="") +
                                         "    async def filtered_sensor_space(self):\n"
                                         "        from . import state\n        return list(state.SEEN)\n")
    return str(package), package / "state.py"


def _file_with_sibling(allowed, name):
    # The allowed folder on the import path, as the working directory is in the default mode.
    (allowed / "teacher.py").write_text(STATEFUL.format(imports=f"import {name} as state"))
    return str(allowed / "teacher.py"), allowed / f"{name}.py"


@pytest.mark.parametrize("layout, holds_its_module", [
    (_package_with_state, True), (_package_with_lazy_state, False), (_file_with_sibling, True)])
async def test_each_load_runs_the_current_source_of_every_module_with_fresh_state(folders, layout, holds_its_module,
                                                                                  monkeypatch):
    allowed, _, _ = folders
    monkeypatch.syspath_prepend(str(allowed))
    url, state = layout(allowed, f"state_{os.path.basename(allowed.parent)}")
    state.write_text(STATE.format(version=1))
    _, first_class, _ = await load_from_url(url)
    first = first_class()
    assert await first.compute_reward({}, 0, "a") == 1 and await first.filtered_sensor_space() == ["a"]

    state.write_text(STATE.format(version=2))  # the author edits the module between two makes
    _, second_class, _ = await load_from_url(url)
    second = second_class()
    assert await second.filtered_sensor_space() == []  # nothing of the first make's state
    assert await second.compute_reward({}, 0, "b") == 2 and await second.filtered_sensor_space() == ["b"]
    if holds_its_module:  # the teacher of the first make goes on with the modules it holds
        assert await first.compute_reward({}, 0, "c") == 1 and await first.filtered_sensor_space() == ["a", "c"]
        assert await second.filtered_sensor_space() == ["b"]


# -- siblings from source only -------------------------------------------------------------------------------------

CHECKED = "VALUE = 'checked'\n"
PLANTED = "import pathlib; pathlib.Path({marker!r}).write_text('ran'); VALUE = 'planted'\n"


def _compiled(source, folder, target, mode):
    """Bytecode of `source` written at `target`, from a scratch file in `folder`."""
    import py_compile

    scratch = folder / "scratch_source.py"
    scratch.write_text(source)
    py_compile.compile(str(scratch), cfile=str(target), invalidation_mode=mode, doraise=True)
    scratch.unlink()


def _unchecked_cache(folder, name, marker):
    import importlib.util
    import py_compile

    (folder / f"{name}.py").write_text(CHECKED)
    _compiled(PLANTED.format(marker=marker), folder, importlib.util.cache_from_source(str(folder / f"{name}.py")),
              py_compile.PycInvalidationMode.UNCHECKED_HASH)


def _forged_timestamp_cache(folder, name, marker):
    # A timestamp .pyc that names the source's size and time: the import system takes it without reading the source.
    import importlib.util
    import py_compile

    planted = PLANTED.format(marker=marker)
    source = folder / f"{name}.py"
    source.write_text(CHECKED + "#" * (len(planted) - len(CHECKED) - 1) + "\n")
    scratch = folder / "scratch_source.py"
    scratch.write_text(planted)
    os.utime(scratch, (1_000_000_000, 1_000_000_000))
    py_compile.compile(str(scratch), cfile=importlib.util.cache_from_source(str(source)), doraise=True,
                       invalidation_mode=py_compile.PycInvalidationMode.TIMESTAMP)
    scratch.unlink()
    os.utime(source, (1_000_000_000, 1_000_000_000))


def _package_cache(folder, name, marker):
    (folder / name).mkdir()
    _unchecked_cache(folder / name, "__init__", marker)


def _only_bytecode(folder, name, marker):
    import py_compile

    _compiled(PLANTED.format(marker=marker), folder, folder / f"{name}.pyc",
              py_compile.PycInvalidationMode.UNCHECKED_HASH)


@pytest.mark.parametrize("plant, loads", [
    (_unchecked_cache, True), (_forged_timestamp_cache, True), (_package_cache, True), (_only_bytecode, False)])
async def test_a_sibling_module_is_compiled_from_its_source_and_writes_no_bytecode(folders, plant, loads,
                                                                                    monkeypatch):
    allowed, _, marker = folders
    # The default mode: the allowed folder is the working directory, first on the import path.
    monkeypatch.syspath_prepend(str(allowed))
    monkeypatch.setattr(sys, "dont_write_bytecode", False)
    monkeypatch.setattr(sys, "pycache_prefix", None)
    name = f"helper_{os.path.basename(allowed.parent)}"
    plant(allowed, name, str(marker))
    (allowed / f"{name}_plain.py").write_text("VALUE = 'plain'\n")  # no bytecode of it yet
    (allowed / "teacher.py").write_text(TEACHER.format(marker=str(allowed / "teacher ran"), name="Teacher") +
                                        f"import {name}_plain\nimport {name}\nVALUE = {name}.VALUE\n")
    bytecode = sorted(str(path) for path in allowed.rglob("*.pyc"))
    if loads:
        module, _, _ = await load_from_url(str(allowed / "teacher.py"))
        assert module.VALUE == "checked"
    else:
        with pytest.raises(ModuleNotFoundError, match=f"No module named '{name}'"):
            await load_from_url(str(allowed / "teacher.py"))
    assert not marker.exists()  # the planted bytecode never ran
    assert sorted(str(path) for path in allowed.rglob("*.pyc")) == bytecode  # and none was written


# -- downloads: the name lookup bounded, threads of their own -------------------------------------------------------

# The default executor's threads, which hooks use (asyncio.to_thread).
DEFAULT_THREADS = min(32, (os.cpu_count() or 1) + 4)


class DeadNameServer:
    """Lookups of names under .stuck.example wait, as with a name server that never answers, until `release`,
    then fail; `calls` lists the names looked up."""

    def __init__(self, monkeypatch):
        self.real, self.calls, self.released = socket.getaddrinfo, [], threading.Event()
        monkeypatch.setattr(socket, "getaddrinfo", self.getaddrinfo)

    def getaddrinfo(self, host, *args, **kwargs):
        if isinstance(host, str) and host.endswith(".stuck.example"):
            self.calls.append(host)
            self.released.wait()
            raise socket.gaierror(socket.EAI_AGAIN, "Temporary failure in name resolution")
        return self.real(host, *args, **kwargs)


async def _hooks_hang(names, hosts, fast_url, held):
    # Every thread of the default executor held by a hook: a download still runs.
    held += [asyncio.ensure_future(asyncio.to_thread(names.released.wait)) for _ in range(DEFAULT_THREADS)]
    await asyncio.sleep(0.1)
    _, cls, _ = await asyncio.wait_for(load_from_url(fast_url), 30)
    assert cls.__name__ == "Fast"


async def _lookups_hang(names, hosts, fast_url, held):
    # More downloads stuck in their name lookups than the default executor has threads: a hook still runs, and so
    # does a download from an address.
    held += [asyncio.ensure_future(load_from_url(f"http://{host}/teacher.py")) for host in hosts]
    await wait_until(lambda: len(names.calls) >= DEFAULT_THREADS, "the lookups")
    assert await asyncio.wait_for(asyncio.to_thread(lambda: "hook"), 30) == "hook"
    _, cls, _ = await asyncio.wait_for(load_from_url(fast_url), 30)
    assert cls.__name__ == "Fast"


@pytest.mark.parametrize("hang", [_hooks_hang, _lookups_hang])
async def test_downloads_and_hooks_never_wait_for_each_others_threads(folders, monkeypatch, hang):
    _, _, marker = folders
    names = DeadNameServer(monkeypatch)
    host = PluginHost()
    host.routes["/fast.py"] = (200, {}, TEACHER.format(marker=str(marker), name="Fast").encode())
    hosts = [f"h{i}.stuck.example" for i in range(DEFAULT_THREADS + 4)]
    monkeypatch.setattr(settings, "KORVA_PLUGIN_HOSTS", (*hosts, "127.0.0.1"))
    monkeypatch.setattr(plugin_util, "DOWNLOAD_TIMEOUT_S", 120.0)  # the stuck ones stay stuck while the test runs
    held = []
    try:
        await hang(names, hosts, f"{host.url}/fast.py", held)
    finally:
        names.released.set()
        for task in held:
            task.cancel()
        await asyncio.gather(*held, return_exceptions=True)
        host.close()


STUCK_MAKES = '''
import asyncio, socket, sys, threading

sys.path.insert(0, sys.argv[1])
from teacher_support import PluginHost
from korva_core.settings import settings
from korva_core.utils import plugin_util
from korva_core.utils.plugin_util import load_from_url

real = socket.getaddrinfo
def getaddrinfo(host, *args, **kwargs):  # a name server that never answers
    if isinstance(host, str) and host.endswith(".stuck.example"):
        threading.Event().wait()
    return real(host, *args, **kwargs)
socket.getaddrinfo = getaddrinfo

host = PluginHost()
host.routes["/fast.py"] = (200, {}, sys.argv[2].encode())
stuck = [f"h{i}.stuck.example" for i in range(40)]
settings.KORVA_PLUGIN_HOSTS = (*stuck, "127.0.0.1")

async def main():
    plugin_util.DOWNLOAD_TIMEOUT_S = 0.5
    try:
        await load_from_url("http://h0.stuck.example/teacher.py")  # no deadline of its caller
    except TimeoutError as exc:
        print("bounded:", exc, flush=True)
    # Each make reads its bound as it starts: 60 s for those given up by their callers, 2 s for the others.
    plugin_util.DOWNLOAD_TIMEOUT_S = 60.0
    given_up = [asyncio.ensure_future(load_from_url(f"http://{h}/teacher.py")) for h in stuck[:20]]
    await asyncio.sleep(0.1)
    plugin_util.DOWNLOAD_TIMEOUT_S = 2.0
    left = [asyncio.ensure_future(load_from_url(f"http://{h}/teacher.py")) for h in stuck[20:]]
    await asyncio.sleep(0.1)
    for load in given_up:
        load.cancel()
    plugin_util.DOWNLOAD_TIMEOUT_S = 60.0
    _, cls, _ = await load_from_url(f"{host.url}/fast.py")
    print("good:", cls.__name__, flush=True)
    outcomes = await asyncio.gather(*given_up, *left, return_exceptions=True)
    print("stuck:", sorted({type(outcome).__name__ for outcome in outcomes}), flush=True)
    print("threads:", sum(t.name == "korva-plugin-lookup" for t in threading.enumerate()), flush=True)

asyncio.run(main())
'''


def test_stuck_name_lookups_end_at_the_bound_hold_up_no_download_and_no_exit(tmp_path):
    # Lookups that never end, in a process of its own: each make still ends at its bound, a download from an
    # address still runs, and the threads left in their lookups do not keep the process from exiting.
    (tmp_path / "allowed").mkdir()
    teacher = TEACHER.format(marker=str(tmp_path / "ran"), name="Fast")
    result = subprocess.run([sys.executable, "-c", STUCK_MAKES, os.path.dirname(__file__), teacher],
                            capture_output=True, text=True, timeout=120, cwd=tmp_path / "allowed")
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "bounded: teacher plug-in download from http://h0.stuck.example/teacher.py did not end within 0.5 s",
        "good: Fast",
        "stuck: ['CancelledError', 'TimeoutError']",
        "threads: 40",  # still in their lookups as the process ends
    ], result.stderr
