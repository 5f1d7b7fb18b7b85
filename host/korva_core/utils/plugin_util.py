"""Loading a teacher plug-in from a URL.

A plug-in is code, and the URL may come from a remote caller, so it loads only from sources the settings allow,
and a refused source is refused before anything of it runs:

- a local path or a ``file:`` URL (host empty or ``localhost``) naming a ``.py`` file, or a folder that is a
  package (has ``__init__.py``), that lies inside one of ``settings.KORVA_PLUGIN_DIRS`` once every symbolic link
  is resolved; for a package, every file and folder in it as well;
- an ``http:`` or ``https:`` URL of a single ``.py`` file on a host of ``settings.KORVA_PLUGIN_HOSTS`` (also for
  every redirect), at most ``MAX_DOWNLOAD_BYTES`` long.

A package whose folders cannot all be listed is refused: what cannot be listed cannot be checked.

The URL's fragment may name the teacher class (``/plugins/teacher.py#PilotTeacher``); without one the plug-in
must define exactly one concrete class with the teacher hooks. Each call loads the plug-in afresh: the plug-in
and every module of it (a package's submodules, and the modules it imports from the allowed folders) run their
current source again, and no module state of one load reaches the next. A teacher made by an earlier load keeps
the module objects it holds; a module it imports only later (an import inside a hook) is the latest load's. A
plug-in keeps one module name however often it loads (taken from its path, or from its content for a downloaded
one, which runs from a private folder that is removed once it ran), so loading it again replaces its module
entries instead of adding some.

A plug-in runs from the source that was checked, and from nothing else: every module loaded from the allowed
folders (a package's, and a sibling a single-file plug-in imports through ``sys.path``) is compiled from its
``.py`` file each time it loads, never taken from cached bytecode (a ``__pycache__`` folder may be a link out of
the allowed folders, and a ``.pyc`` with unchecked-hash invalidation is run whatever the source says), and no
bytecode is written beside it; ``PYTHONPYCACHEPREFIX`` makes no difference. A module there that is only bytecode
is not found. A package's modules are found only as ``.py`` files and folders inside it: no ``.pyc`` or extension
module. The interpreter's own library folders are left alone, also where they lie inside an allowed folder (a
virtual environment in the working directory).

A download runs on threads of its own, never on the event loop's default executor that hooks use, so neither
starves the other; its name lookup counts in ``DOWNLOAD_TIMEOUT_S`` and, as no lookup can be interrupted, runs
on a thread that holds no download's place: a lookup that does not answer costs its callers their time bound and
nothing more, and finishes on its own.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import errno
import hashlib
import http.client
import importlib.abc
import importlib.machinery
import importlib.util
import ipaddress
import os
import queue
import shutil
import site
import socket
import sys
import sysconfig
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
from types import ModuleType
from typing import Any

from korva_core.utils.logger import get_logger
from korva_core.utils.redaction import redacted_url

logger = get_logger(__name__)

MAX_DOWNLOAD_BYTES = 8 * 1024 * 1024
DOWNLOAD_TIMEOUT_S = 30.0
# At most this many downloads run at once (as many as the default executor's threads); more wait their turn.
DOWNLOAD_THREADS = min(32, (os.cpu_count() or 1) + 4)
# The hooks a teacher class must have (the abstract ones of the teacher base class), and all of them.
REQUIRED_HOOKS = ("compute_reward", "compute_success_criteria", "transform_action", "filtered_sensor_space")
HOOKS = (*REQUIRED_HOOKS, "compute_action_mask", "compute_termination", "transform_sensors", "get_custom_action_space")


class PluginSourceRefused(PermissionError):
    """The URL names a source that the settings do not allow plug-ins to load from."""


class PluginNotLoadable(ValueError):
    """The URL names no loadable teacher: not a plug-in file or package, or no (single, complete) teacher class."""


class PluginNotFound(FileNotFoundError):
    """The URL names a local plug-in that does not exist."""


def _shown(parts: urllib.parse.SplitResult) -> str:
    # The URL without user information or query, through the redaction every shown URL takes, for error texts and
    # log lines. The port as written: a malformed one is the loader's to refuse, not a failure of showing it.
    netloc = parts.netloc.rpartition("@")[2]
    return redacted_url(urllib.parse.urlunsplit((parts.scheme, netloc, parts.path, "", parts.fragment)))


def _settings():
    from korva_core.settings import settings

    return settings


def _inside_allowed_dirs(path: str) -> str:
    real = os.path.realpath(path)
    for root in _settings().KORVA_PLUGIN_DIRS:
        root_real = os.path.realpath(root)
        if os.path.commonpath([real, root_real]) == root_real:
            return real
    raise PluginSourceRefused(f"teacher plug-in {path!r} is outside the allowed plug-in folders")


def _package_inside_allowed_dirs(folder: str) -> None:
    """Refuses a package any of whose files or folders (its ``__init__.py`` and every module it may import) resolves
    outside the allowed folders, or any of whose folders cannot be listed: the package's own path being inside says
    nothing of the links within it, and import finds a file in a folder it cannot list."""
    seen = set()
    pending = [folder]
    while pending:
        current = pending.pop()
        real = os.path.realpath(current)
        if real in seen:
            continue
        seen.add(real)
        try:
            entries = list(os.scandir(current))
        except OSError as exc:
            raise PluginSourceRefused(f"teacher plug-in package {folder!r} cannot be checked: {current!r} cannot "
                                      f"be listed ({exc.strerror or exc})") from None
        for entry in entries:
            _inside_allowed_dirs(entry.path)
            try:
                is_dir = entry.is_dir()
            except OSError as exc:
                raise PluginSourceRefused(f"teacher plug-in package {folder!r} cannot be checked: {entry.path!r} "
                                          f"cannot be looked at ({exc.strerror or exc})") from None
            if is_dir:
                pending.append(entry.path)


def _local_entry(path: str) -> tuple[str, bool]:
    """(file to execute, is a package) for an allowed local plug-in path."""
    if "\x00" in path:
        raise PluginNotLoadable(f"teacher plug-in path {path!r} holds a NUL character, which no file name has")
    real = _inside_allowed_dirs(path)
    try:
        os.stat(real)
    except OSError as exc:
        if exc.errno == errno.ENAMETOOLONG:
            raise PluginNotLoadable(f"teacher plug-in path {path!r} is too long for the file system") from None
    if os.path.isdir(real):
        init = os.path.join(real, "__init__.py")
        if not os.path.isfile(init):
            raise PluginNotLoadable(f"teacher plug-in folder {path!r} is not a package (no __init__.py)")
        _package_inside_allowed_dirs(real)
        return init, True
    if not real.endswith(".py"):
        raise PluginNotLoadable(f"teacher plug-in {path!r} is neither a .py file nor a package folder")
    if not os.path.isfile(real):
        raise PluginNotFound(f"teacher plug-in {path!r} does not exist")
    return real, False


class _AllowListedRedirects(urllib.request.HTTPRedirectHandler):
    """Follows a redirect only to an http(s) URL of an allowed host. Any other target (another host, a ``file:``
    URL, ...) is a source that is not allowed, refused before urllib's own check of the scheme could make it a
    failed download."""

    def __init__(self, hosts: tuple[str, ...]):
        self._hosts = hosts

    def _refuse_unless_allowed(self, url: str) -> None:
        try:
            parts = urllib.parse.urlsplit(url)
            allowed = parts.scheme in ("http", "https") and (parts.hostname or "").lower() in self._hosts
        except ValueError:  # a target that reads as no URL (a bad IPv6 address, say)
            parts, allowed = None, False
        if not allowed:
            shown = _shown(parts) if parts is not None else redacted_url(url)
            raise PluginSourceRefused(f"teacher plug-in download redirected to a host that is not allowed: {shown}")

    def http_error_302(self, req, fp, code, msg, headers):
        target = headers["location"] if "location" in headers else headers["uri"] if "uri" in headers else None
        if target is not None:
            try:
                self._refuse_unless_allowed(urllib.parse.urljoin(req.full_url, target))
            except PluginSourceRefused:
                fp.close()
                raise
        return super().http_error_302(req, fp, code, msg, headers)

    http_error_301 = http_error_303 = http_error_307 = http_error_302
    if hasattr(urllib.request.HTTPRedirectHandler, "http_error_308"):
        http_error_308 = http_error_302

    def redirect_request(self, req, fp, code, msg, headers, newurl):
        self._refuse_unless_allowed(newurl)
        return super().redirect_request(req, fp, code, msg, headers, newurl)


class _Transfer:
    """One download's connections and lookups, which the event loop's side cuts once the download's time is up or
    its caller gave up: a shutdown of each socket, so that a connect, TLS handshake or read blocked in the
    download's thread returns at once and the thread comes free, and a wake-up of a wait for a name lookup."""

    def __init__(self, timeout: float):
        self.timeout = timeout
        self._deadline = time.monotonic() + timeout
        self._lock = threading.Lock()
        self._sockets: list[socket.socket] = []
        self._waits: list[threading.Event] = []
        self.looked_up: dict[str, concurrent.futures.Future] = {}  # hosts whose lookup the loop's side began
        self.cut_because: str | None = None  # "time" or "caller" once cut

    def remaining(self) -> float:
        return max(self._deadline - time.monotonic(), 0.0)

    def attach(self, sock: socket.socket) -> None:
        with self._lock:
            self._sockets.append(sock)
            cut = self.cut_because is not None
        if cut:
            _shut(sock)
            raise OSError("the download was cut")

    def cut(self, because: str) -> None:
        with self._lock:
            if self.cut_because is None:
                self.cut_because = because
            sockets, waits = list(self._sockets), list(self._waits)
        for sock in sockets:
            _shut(sock)
        for wait in waits:
            wait.set()

    def wait_for(self, lookup: concurrent.futures.Future) -> list[tuple]:
        """A lookup's addresses, waited for in the download's thread until the download's time is up or it is cut;
        the lookup itself goes on without it."""
        woken = threading.Event()
        lookup.add_done_callback(lambda _: woken.set())
        with self._lock:
            cut = self.cut_because is not None
            self._waits.append(woken)
        try:
            if not cut:
                woken.wait(self.remaining())
        finally:
            with self._lock:
                self._waits.remove(woken)
        if not lookup.done():
            raise OSError("the download was cut")
        return lookup.result()

    def timed_out(self, shown: str) -> TimeoutError:
        return TimeoutError(f"teacher plug-in download from {shown} did not end within {self.timeout:g} s")

    def raise_if_cut(self, shown: str) -> None:
        if self.cut_because == "caller":
            raise OSError(f"teacher plug-in download from {shown} was given up by its caller")
        # Past the deadline, a socket's own time-out (each read's starts later than the download) may come first.
        if self.cut_because == "time" or self.remaining() <= 0:
            raise self.timed_out(shown)


def _shut(sock: socket.socket) -> None:
    try:
        # The plain socket's shutdown, also under TLS: nothing of the TLS state is touched from this thread. A
        # closed socket has no descriptor any more, so a later cut never reaches another connection's.
        socket.socket.shutdown(sock, socket.SHUT_RDWR)
    except OSError:
        pass  # closed already, or not connected


class _DaemonPool:
    """Runs blocking calls on at most ``size`` threads of its own, started as work comes. Daemon threads: one
    blocked in a call never holds up the process's exit. A call whose future is cancelled before it starts never
    runs."""

    def __init__(self, size: int, name: str):
        self._size, self._name = size, name
        self._jobs: queue.SimpleQueue = queue.SimpleQueue()
        self._lock = threading.Lock()
        self._threads = self._idle = self._queued = 0

    def submit(self, fn: Any, *args: Any) -> concurrent.futures.Future:
        future: concurrent.futures.Future = concurrent.futures.Future()
        with self._lock:
            self._jobs.put((future, fn, args))
            self._queued += 1
            if self._queued > self._idle and self._threads < self._size:
                self._threads += 1
                self._idle += 1
                try:
                    threading.Thread(target=self._work, name=f"{self._name}-{self._threads}", daemon=True).start()
                except BaseException:
                    self._threads -= 1
                    self._idle -= 1
                    if self._threads == 0:  # no thread will take the call: the caller hears why
                        raise
        return future

    def _work(self) -> None:
        while True:
            job = self._jobs.get()
            with self._lock:
                self._queued -= 1
                self._idle -= 1
            try:
                _run(*job)
            finally:
                del job  # nothing of a finished call kept while idle
                with self._lock:
                    self._idle += 1


def _run(future: concurrent.futures.Future, fn: Any, args: tuple) -> None:
    if not future.set_running_or_notify_cancel():
        return
    try:
        result = fn(*args)
    except BaseException as exc:
        future.set_exception(exc)
    else:
        future.set_result(result)


_downloads = _DaemonPool(DOWNLOAD_THREADS, "korva-plugin-download")

_lookups: dict[str, concurrent.futures.Future] = {}  # host -> its lookup under way
_lookups_lock = threading.Lock()


def _lookup(host: str) -> concurrent.futures.Future:
    """The stream-socket addresses of ``host`` (port 0), found on a daemon thread of their own: a name lookup
    cannot be interrupted, so it runs where no caller waits for it longer than the caller's own bound. One lookup
    of a host at a time, whoever asks (hosts are allow-listed, so these threads are few)."""
    host = host.lower()
    future: concurrent.futures.Future = concurrent.futures.Future()
    try:
        ipaddress.ip_address(host)
    except ValueError:
        pass
    else:  # an address needs no lookup
        try:
            future.set_result(socket.getaddrinfo(host, None, 0, socket.SOCK_STREAM, 0, socket.AI_NUMERICHOST))
        except OSError as exc:
            future.set_exception(exc)
        return future
    with _lookups_lock:
        under_way = _lookups.get(host)
        if under_way is not None:
            return under_way
        future.set_running_or_notify_cancel()  # shared by its waiters: none of them cancels it
        _lookups[host] = future
        try:
            threading.Thread(target=_resolve, args=(host, future), name="korva-plugin-lookup", daemon=True).start()
        except BaseException:
            del _lookups[host]
            raise
    return future


def _resolve(host: str, future: concurrent.futures.Future) -> None:
    try:
        addresses = socket.getaddrinfo(host, None, 0, socket.SOCK_STREAM)
    except BaseException as exc:
        outcome: Any = exc
    else:
        outcome = None
    with _lookups_lock:
        _lookups.pop(host, None)
    if outcome is None:
        future.set_result(addresses)
    else:
        future.set_exception(outcome)


def _with_port(sockaddr: tuple, port: int) -> tuple:
    return (sockaddr[0], port, *sockaddr[2:])


def _connect(address: tuple[str, int], source_address: Any, transfer: _Transfer) -> socket.socket:
    """``socket.create_connection`` with the name lookup bounded by the transfer and each socket attached to the
    transfer before it connects."""
    host, port = address
    lookup = transfer.looked_up.get(host.lower()) or _lookup(host)
    failure: OSError | None = None
    for family, kind, proto, _, sockaddr in transfer.wait_for(lookup):
        sock = socket.socket(family, kind, proto)
        try:
            transfer.attach(sock)
            sock.settimeout(transfer.remaining())
            if source_address:
                sock.bind(source_address)
            sock.connect(_with_port(sockaddr, port))
            return sock
        except OSError as exc:
            sock.close()
            failure = exc
    raise failure or OSError(f"{host} has no address")


class _HttpConnection(http.client.HTTPConnection):
    def __init__(self, *args: Any, transfer: _Transfer, **kwargs: Any):
        super().__init__(*args, **kwargs)
        self._create_connection = lambda address, timeout, source: _connect(address, source, transfer)


class _HttpsConnection(http.client.HTTPSConnection):
    def __init__(self, *args: Any, transfer: _Transfer, **kwargs: Any):
        super().__init__(*args, **kwargs)
        self._transfer = transfer
        self._create_connection = lambda address, timeout, source: _connect(address, source, transfer)

    def connect(self) -> None:
        # HTTPSConnection.connect, with the TLS socket attached before its handshake.
        http.client.HTTPConnection.connect(self)
        server_hostname = self._tunnel_host or self.host
        sock = self._context.wrap_socket(self.sock, server_hostname=server_hostname, do_handshake_on_connect=False)
        self.sock = sock
        self._transfer.attach(sock)
        sock.do_handshake()


class _HttpHandler(urllib.request.HTTPHandler):
    def __init__(self, transfer: _Transfer):
        super().__init__()
        self._transfer = transfer

    def http_open(self, req):
        return self.do_open(_HttpConnection, req, transfer=self._transfer)


class _HttpsHandler(urllib.request.HTTPSHandler):
    def __init__(self, transfer: _Transfer):
        super().__init__()
        self._transfer = transfer

    def https_open(self, req):
        return self.do_open(_HttpsConnection, req, transfer=self._transfer)


def _download(url: str, shown: str, hosts: tuple[str, ...], transfer: _Transfer) -> bytes:
    opener = urllib.request.build_opener(_AllowListedRedirects(hosts), _HttpHandler(transfer),
                                         _HttpsHandler(transfer))
    try:
        with opener.open(url, timeout=transfer.remaining()) as response:
            # Read to the end of the connection (the request asks the server to close it), not to the length the
            # server announced: a body cut short, or one longer than announced, is told from a whole one below.
            announced, response.length = response.length, None
            body = response.read(MAX_DOWNLOAD_BYTES + 1)
    except PluginSourceRefused:
        raise
    except urllib.error.HTTPError as exc:
        exc.close()
        transfer.raise_if_cut(shown)
        failed = f"teacher plug-in download from {shown} failed: {exc.reason} (HTTP {exc.code})"
        raise (PluginNotFound(failed) if exc.code in (404, 410) else OSError(failed)) from None
    except (OSError, http.client.HTTPException) as exc:  # URLError is an OSError
        transfer.raise_if_cut(shown)
        reason = exc.reason if isinstance(exc, urllib.error.URLError) else exc
        raise OSError(f"teacher plug-in download from {shown} failed: {reason}") from None
    transfer.raise_if_cut(shown)  # a body cut short reads as a whole one when it came without a length
    if len(body) > MAX_DOWNLOAD_BYTES:
        raise PluginNotLoadable(f"teacher plug-in at {shown} is larger than {MAX_DOWNLOAD_BYTES} bytes")
    if announced is not None and len(body) != announced:
        raise OSError(f"teacher plug-in download from {shown} failed: the server announced {announced} bytes and "
                      f"sent {len(body)}")
    return body


async def _awaited(future: concurrent.futures.Future, transfer: _Transfer, shown: str) -> Any:
    """The future's result, or the download's time-out once its time is up (the work goes on without its caller
    and ends by itself: the transfer is cut)."""
    waited = asyncio.wrap_future(future)
    try:
        done, _ = await asyncio.wait({waited}, timeout=transfer.remaining())
        if not done:
            transfer.cut("time")
            raise transfer.timed_out(shown)
        return waited.result()
    finally:
        waited.cancel()  # a call not begun never runs; a shared lookup goes on for its other waiters


async def _fetch(parts: urllib.parse.SplitResult) -> bytes:
    """Downloads an allowed http(s) plug-in; its content. The whole download, name lookup included, takes at most
    ``DOWNLOAD_TIMEOUT_S`` (as it is when the download starts), and it ends when its caller gives up."""
    shown = _shown(parts)
    if not parts.path.endswith(".py"):
        raise PluginNotLoadable(f"teacher plug-in URL {shown} does not name a .py file")
    url = urllib.parse.urlunsplit((parts.scheme, parts.netloc, parts.path, parts.query, ""))
    if not url.isascii() or any(c <= " " or c == "\x7f" for c in url):
        raise PluginNotLoadable(f"teacher plug-in URL {shown} holds a space, a control character or a character "
                                "beyond ASCII, which an HTTP request cannot carry unencoded")
    transfer = _Transfer(DOWNLOAD_TIMEOUT_S)
    try:
        if not urllib.request.getproxies().get(parts.scheme.lower()):
            # The host's lookup before the download takes a thread: a lookup that does not answer holds none.
            host = parts.hostname or ""  # lower case, as _lookup keys it
            lookup = _lookup(host)
            try:
                await _awaited(lookup, transfer, shown)
            except TimeoutError:
                raise
            except (OSError, UnicodeError) as exc:  # the lookup's failure, as the download would have told it
                raise OSError(f"teacher plug-in download from {shown} failed: {exc}") from None
            transfer.looked_up[host] = lookup
        download = _downloads.submit(_download, url, shown, _settings().KORVA_PLUGIN_HOSTS, transfer)
        return await _awaited(download, transfer, shown)
    finally:
        transfer.cut("caller")  # ends a download its caller gave up (cancelled); after its end, nothing to cut


def _execute_downloaded(body: bytes, file_name: str, shown: str) -> ModuleType:
    """Runs a downloaded plug-in from a private folder that is gone once it ran. Named by its content, it keeps
    one module entry however often it is loaded."""
    folder = tempfile.mkdtemp(prefix="korva-plugin-")
    try:
        path = os.path.join(folder, file_name)
        try:
            with open(path, "wb") as f:
                f.write(body)
        except OSError as exc:
            if exc.errno == errno.ENAMETOOLONG:
                raise PluginNotLoadable(f"teacher plug-in URL {shown} names a file whose name is too long for the "
                                        "file system") from None
            raise
        return _execute(path, False, body)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


class _SourceOnlyLoader(importlib.machinery.SourceFileLoader):
    """Compiles a plug-in module from its source file each time it runs: cached bytecode is never read, whatever
    its folder or its kind of invalidation, and none is written."""

    def get_code(self, fullname):
        return self.source_to_code(self.get_data(self.path), self.path)


def _source_spec(name: str, path: str, package_folder: str | None = None) -> importlib.machinery.ModuleSpec:
    return importlib.util.spec_from_file_location(
        name, path, loader=_SourceOnlyLoader(name, path),
        submodule_search_locations=None if package_folder is None else [package_folder])


def _within(path: str, roots: Any) -> bool:
    """Whether ``path``, as written or with its links resolved, lies in one of the folders ``roots``."""
    places = {os.path.abspath(path), os.path.realpath(path)}
    for root in roots:
        for root_place in {os.path.abspath(root), os.path.realpath(root)}:
            if any(os.path.commonpath([place, root_place]) == root_place for place in places):
                return True
    return False


def _library_folders() -> tuple[str, ...]:
    """The interpreter's own library folders (standard library, site-packages, user site-packages)."""
    folders = set(site.getsitepackages()) | {site.getusersitepackages()}
    for base in (None, {"base": sys.base_prefix, "platbase": sys.base_exec_prefix}):
        paths = sysconfig.get_paths(vars=base)
        folders |= {paths[key] for key in ("stdlib", "platstdlib", "purelib", "platlib") if key in paths}
    return tuple(folder for folder in folders if folder)


class _PluginModules(importlib.abc.MetaPathFinder):
    """Finds, as source only, every module that loads from the allowed folders:

    - the modules of the loaded plug-in packages, in their checked folders: a module is a ``.py`` file or a folder
      (with or without ``__init__.py``) inside the package and inside the allowed folders; a name that is neither
      is not found, whatever a cached ``.pyc`` or an extension module of that name offers;
    - any other module that the import system finds in the allowed folders (a sibling a single-file plug-in imports
      through ``sys.path``, and its submodules): compiled from its ``.py`` file, and not found when it is only
      bytecode there. The interpreter's library folders are not the plug-ins' and are left to the import system.
    """

    def __init__(self) -> None:
        self.folders: dict[str, str] = {}  # a package's module name -> its folder
        self.loaded: set[str] = set()  # the modules of the second kind loaded so far
        self.libraries: tuple[str, ...] = ()  # set before this finder is installed: finding them imports

    def find_spec(self, fullname, path=None, target=None):
        root, dot, rest = fullname.partition(".")
        folder = self.folders.get(root)
        if folder is None:
            return self._allowed_module(fullname, path)
        if not dot:
            return None
        base = os.path.join(folder, *rest.split("."))
        init = os.path.join(base, "__init__.py")
        if os.path.isfile(init):
            _inside_allowed_dirs(init)
            return _source_spec(fullname, init, base)
        if os.path.isfile(base + ".py"):
            _inside_allowed_dirs(base + ".py")
            return _source_spec(fullname, base + ".py")
        if os.path.isdir(base):  # a namespace package, as import takes a folder without __init__.py
            _inside_allowed_dirs(base)
            spec = importlib.machinery.ModuleSpec(fullname, None, is_package=True)
            spec.submodule_search_locations = [base]
            return spec
        raise ModuleNotFoundError(f"No module named {fullname!r}", name=fullname)

    def _allowed_module(self, fullname, path):
        # Where the path-based import would take the module from: when that is in the allowed folders, the module
        # is taken from its source; anything else is left to the finders that come after this one.
        spec = importlib.machinery.PathFinder.find_spec(fullname, path)
        origin = getattr(spec, "origin", None)
        if not isinstance(origin, str) or not spec.has_location:
            return None
        if not _within(origin, _settings().KORVA_PLUGIN_DIRS) or _within(origin, self.libraries):
            return None
        if isinstance(spec.loader, importlib.machinery.SourcelessFileLoader):
            raise ModuleNotFoundError(f"No module named {fullname!r}", name=fullname)
        if not isinstance(spec.loader, importlib.machinery.SourceFileLoader):
            return None  # an extension module: no bytecode
        locations = spec.submodule_search_locations
        self.loaded.add(fullname)
        return _source_spec(fullname, origin, locations[0] if locations else None)

    def forget(self, name: str) -> None:
        """Drops the module entries of ``name`` and its submodules, and of every module of the second kind, so
        that their next import runs their current source."""
        # Copies first: a hook's thread may be importing meanwhile.
        loaded, self.loaded = self.loaded, set()
        for entry in [entry for entry in list(sys.modules) if entry == name or entry.startswith(name + ".")]:
            sys.modules.pop(entry, None)
        for entry in list(loaded):
            sys.modules.pop(entry, None)


_modules = _PluginModules()


def _execute(entry: str, package: bool, identity: bytes | None = None) -> ModuleType:
    if identity is None:
        identity = entry.encode("utf-8", "surrogatepass")
    name = "korva_plugin_" + hashlib.sha256(identity).hexdigest()[:16]
    if not any(finder is _modules for finder in sys.meta_path):
        _modules.libraries = _library_folders()
        sys.meta_path.insert(0, _modules)  # ahead of the finders that take cached or compiled modules
    # A load of its own: nothing of an earlier load of this plug-in (its submodules, the modules it imported from
    # the allowed folders) is taken over, and files added since are seen. A teacher of an earlier load keeps the
    # module objects it holds.
    _modules.forget(name)
    importlib.invalidate_caches()
    if package:
        folder = os.path.dirname(entry)
        _modules.folders[name] = folder
        spec = _source_spec(name, entry, folder)
    else:
        spec = _source_spec(name, entry)
    module = importlib.util.module_from_spec(spec)
    # Registered so that the plug-in's classes pickle and its relative imports work.
    sys.modules[name] = module
    try:
        spec.loader.exec_module(module)
    except BaseException:
        _modules.forget(name)
        raise
    return module


def _lacking(cls: type) -> list[str]:
    """The teacher hooks (then any other abstract operations) that a class leaves without a body."""
    abstract = getattr(cls, "__abstractmethods__", frozenset())
    hooks = [hook for hook in REQUIRED_HOOKS if hook in abstract or not callable(getattr(cls, hook, None))]
    return hooks + sorted(set(abstract) - set(REQUIRED_HOOKS))


def _refuse_lacking(cls: type, shown: str) -> None:
    lacking = _lacking(cls)
    if lacking:
        what = "the hook" if len(lacking) == 1 else "the hooks"
        raise PluginNotLoadable(f"teacher plug-in {shown}: class {cls.__name__} lacks {what} {', '.join(lacking)}")


def _teacher_class(module: ModuleType, class_name: str, shown: str) -> type:
    if class_name:
        cls = getattr(module, class_name, None)
        if not isinstance(cls, type):
            raise PluginNotLoadable(f"teacher plug-in {shown} has no class {class_name!r}")
        _refuse_lacking(cls, shown)
        return cls
    # The plug-in's own classes that have any of the teacher hooks; a teacher among them has them all.
    candidates = [obj for obj in vars(module).values()
                  if isinstance(obj, type) and obj.__module__ == module.__name__
                  and any(callable(getattr(obj, hook, None)) for hook in HOOKS)]
    found = [cls for cls in candidates if not _lacking(cls)]
    if len(found) == 1:
        return found[0]
    if not found and candidates:
        _refuse_lacking(candidates[0], shown)
    what = "no teacher class" if not found else \
        "several teacher classes (" + ", ".join(c.__name__ for c in found) + ")"
    raise PluginNotLoadable(f"teacher plug-in {shown} defines {what}: name one as the URL's fragment (#ClassName)")


async def load_from_url(url: str) -> tuple[ModuleType, type, tuple[Any, ...]]:
    """Loads the plug-in at ``url``: (its module, its teacher class, its declared requirements).

    The requirements are the plug-in's ``REQUIREMENTS`` sequence, as declared (nothing is installed).
    PluginSourceRefused for a source the settings do not allow (a redirect to one included, and a package that
    cannot be checked whole); PluginNotLoadable (a ValueError) for a URL that names no loadable teacher (a NUL in a
    path, a name too long for the file system included); PluginNotFound (a FileNotFoundError) for a plug-in that
    is not there (HTTP 404 or 410 included); OSError for a download that failed (TimeoutError when it took longer
    than ``DOWNLOAD_TIMEOUT_S``); whatever the plug-in's own code raises while it loads.
    """
    if type(url) is not str:
        raise TypeError(f"a plug-in URL is text, got {type(url).__name__}")
    try:
        parts = urllib.parse.urlsplit(url)
    except ValueError as exc:  # a bracketed host that is no IPv6 address, say
        raise PluginNotLoadable(f"teacher plug-in URL {redacted_url(url)} cannot be read: {exc}") from None
    shown = _shown(parts)
    class_name = urllib.parse.unquote(parts.fragment)
    if class_name and not class_name.isidentifier():
        raise PluginNotLoadable(f"teacher plug-in URL {shown} names no class in its fragment")
    scheme = parts.scheme.lower()
    if parts.query and scheme not in ("http", "https"):
        raise PluginNotLoadable(f"teacher plug-in URL {shown} has a query, which only http(s) URLs take")
    body = None
    if scheme == "" and not parts.netloc:
        entry, package = _local_entry(parts.path)
    elif scheme == "file":
        if (parts.hostname or "localhost") != "localhost":
            raise PluginSourceRefused(f"teacher plug-in URL {shown} names another machine")
        entry, package = _local_entry(urllib.parse.unquote(parts.path))
    elif scheme in ("http", "https"):
        if not parts.path or (parts.hostname or "").lower() not in _settings().KORVA_PLUGIN_HOSTS:
            raise PluginSourceRefused(f"teacher plug-in host of {shown} is not allowed")
        try:
            parts.port  # noqa: B018 (read for its check of the port)
        except ValueError as exc:  # out of range, or no number
            raise PluginNotLoadable(f"teacher plug-in URL {shown} names no port: {exc}") from None
        body = await _fetch(parts)
    else:
        raise PluginSourceRefused(f"teacher plug-in URL {shown} has a scheme that is not allowed")
    logger.info("Loading teacher plug-in %s", shown)
    if body is None:
        module = _execute(entry, package)
    else:
        module = _execute_downloaded(body, os.path.basename(parts.path), shown)
    return module, _teacher_class(module, class_name, shown), tuple(getattr(module, "REQUIREMENTS", ()))
