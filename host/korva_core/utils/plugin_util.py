"""Loading a teacher plug-in from a URL.

A plug-in is code, and the URL may come from a remote caller, so it loads only from sources the settings allow,
and a refused source is refused before anything of it runs:

- a local path or a ``file:`` URL (host empty or ``localhost``) naming a ``.py`` file, or a folder that is a
  package (has ``__init__.py``), that lies inside one of ``settings.KORVA_PLUGIN_DIRS`` once every symbolic link
  is resolved; for a package, every file and folder in it as well;
- an ``http:`` or ``https:`` URL of a single ``.py`` file on a host of ``settings.KORVA_PLUGIN_HOSTS`` (also for
  every redirect), at most ``MAX_DOWNLOAD_BYTES`` long.

The URL's fragment may name the teacher class (``/plugins/teacher.py#PilotTeacher``); without one the plug-in
must define exactly one concrete class with the teacher hooks. Each call loads the plug-in afresh; a downloaded one
runs from a private folder that is removed once it ran, under a module name taken from its content, so loading it
again replaces its module entry instead of adding one.
"""

from __future__ import annotations

import asyncio
import hashlib
import importlib.util
import os
import shutil
import sys
import tempfile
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
    outside the allowed folders: the package's own path being inside says nothing of the links within it."""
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
        except OSError:
            continue  # what cannot be listed cannot be imported either
        for entry in entries:
            _inside_allowed_dirs(entry.path)
            if entry.is_dir():
                pending.append(entry.path)


def _local_entry(path: str) -> tuple[str, bool]:
    """(file to execute, is a package) for an allowed local plug-in path."""
    real = _inside_allowed_dirs(path)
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
    def __init__(self, hosts: tuple[str, ...]):
        self._hosts = hosts

    def redirect_request(self, req, fp, code, msg, headers, newurl):
        parts = urllib.parse.urlsplit(newurl)
        if parts.scheme not in ("http", "https") or (parts.hostname or "").lower() not in self._hosts:
            raise PluginSourceRefused(f"teacher plug-in download redirected to a host that is not allowed: "
                                      f"{_shown(parts)}")
        return super().redirect_request(req, fp, code, msg, headers, newurl)


def _download(url: str, shown: str, hosts: tuple[str, ...]) -> bytes:
    opener = urllib.request.build_opener(_AllowListedRedirects(hosts))
    try:
        with opener.open(url, timeout=DOWNLOAD_TIMEOUT_S) as response:
            body = response.read(MAX_DOWNLOAD_BYTES + 1)
    except urllib.error.URLError as exc:
        raise OSError(f"teacher plug-in download from {shown} failed: {exc.reason}") from None
    if len(body) > MAX_DOWNLOAD_BYTES:
        raise PluginNotLoadable(f"teacher plug-in at {shown} is larger than {MAX_DOWNLOAD_BYTES} bytes")
    return body


async def _fetch(parts: urllib.parse.SplitResult) -> bytes:
    """Downloads an allowed http(s) plug-in; its content."""
    if not parts.path.endswith(".py"):
        raise PluginNotLoadable(f"teacher plug-in URL {_shown(parts)} does not name a .py file")
    url = urllib.parse.urlunsplit((parts.scheme, parts.netloc, parts.path, parts.query, ""))
    return await asyncio.to_thread(_download, url, _shown(parts), _settings().KORVA_PLUGIN_HOSTS)


def _execute_downloaded(body: bytes, file_name: str) -> ModuleType:
    """Runs a downloaded plug-in from a private folder that is gone once it ran. Named by its content, it keeps
    one module entry however often it is loaded."""
    folder = tempfile.mkdtemp(prefix="korva-plugin-")
    try:
        path = os.path.join(folder, file_name)
        with open(path, "wb") as f:
            f.write(body)
        return _execute(path, False, body)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def _execute(entry: str, package: bool, identity: bytes | None = None) -> ModuleType:
    if identity is None:
        identity = entry.encode("utf-8", "surrogatepass")
    name = "korva_plugin_" + hashlib.sha256(identity).hexdigest()[:16]
    spec = importlib.util.spec_from_file_location(
        name, entry, submodule_search_locations=[os.path.dirname(entry)] if package else None)
    if spec is None or spec.loader is None:
        raise ImportError(f"cannot load teacher plug-in {entry!r}")
    module = importlib.util.module_from_spec(spec)
    # Registered so that the plug-in's classes pickle and its relative imports work.
    sys.modules[name] = module
    try:
        spec.loader.exec_module(module)
    except BaseException:
        sys.modules.pop(name, None)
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
    PluginSourceRefused for a source the settings do not allow; PluginNotLoadable (a ValueError) or
    PluginNotFound (a FileNotFoundError) for a URL that names no loadable teacher; whatever the plug-in's own code
    raises while it loads.
    """
    if type(url) is not str:
        raise TypeError(f"a plug-in URL is text, got {type(url).__name__}")
    parts = urllib.parse.urlsplit(url)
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
        body = await _fetch(parts)
    else:
        raise PluginSourceRefused(f"teacher plug-in URL {shown} has a scheme that is not allowed")
    logger.info("Loading teacher plug-in %s", shown)
    if body is None:
        module = _execute(entry, package)
    else:
        module = _execute_downloaded(body, os.path.basename(parts.path))
    return module, _teacher_class(module, class_name, shown), tuple(getattr(module, "REQUIREMENTS", ()))
