"""The coroutine bridge and Python-shaped classes, exercised through the toolkit's probe module."""

import asyncio
import gc
import inspect
import logging
import sys
import threading
import traceback
import weakref

import pytest

from korva_core._toolkit_probe import SANITIZED, AbstractProbe, Probe


@pytest.fixture
def probe():
    return Probe("v")


async def finished(value):
    return value


class YieldThenReturn:
    """An awaitable whose iterator yields once and returns through StopIteration(value)."""

    def __init__(self, value):
        self.value = value

    def __await__(self):
        yield None
        return self.value


# --------------------------------------------------------------- awaiting --


@pytest.mark.parametrize("value", [1, None, (1, 2), ((),), {"k": [1]}], ids=repr)
async def test_results_cross_intact(probe, value):
    assert await probe.await_value(finished(value)) == value
    assert await probe.await_value(YieldThenReturn(value)) == value
    assert await probe.await_nested(4, YieldThenReturn(value)) == value


async def test_awaits_asyncio_primitives(probe):
    event, lock = asyncio.Event(), asyncio.Lock()
    waiter = asyncio.create_task(probe.await_value(event.wait()))
    await asyncio.sleep(0)
    assert not waiter.done()
    event.set()
    assert await waiter is True

    await lock.acquire()
    acquirer = asyncio.create_task(probe.await_value(lock.acquire()))
    await asyncio.sleep(0.01)
    assert not acquirer.done()
    lock.release()
    assert await acquirer is True and lock.locked()

    assert await probe.await_value(asyncio.sleep(0.01, result="slept")) == "slept"
    assert await probe.await_all([asyncio.sleep(0, 1), finished(2), YieldThenReturn(3)]) == (1, 2, 3)


async def test_wait_for(probe):
    assert await asyncio.wait_for(probe.await_value(asyncio.sleep(0, "x")), 1) == "x"
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(probe.await_value(asyncio.sleep(10)), 0.02)
    # The native coroutine is accepted wherever asyncio takes a coroutine.
    coro = probe.noop()
    assert asyncio.iscoroutine(coro) and inspect.isawaitable(coro)
    assert await asyncio.ensure_future(coro) is None


async def test_cancellation_runs_awaited_cleanup_then_propagates(probe):
    cleaned = []

    async def cleanup():
        await asyncio.sleep(0)
        cleaned.append(True)

    task = asyncio.create_task(probe.await_with_cleanup(asyncio.Event().wait(), cleanup))
    await asyncio.sleep(0.01)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert cleaned == [True]


@pytest.mark.parametrize("exc_type", [KeyboardInterrupt, SystemExit, asyncio.CancelledError, GeneratorExit])
async def test_non_ordinary_errors_pass_handlers(probe, exc_type):
    async def raiser():
        raise exc_type()

    with pytest.raises(exc_type):
        await probe.catch_ordinary(raiser())


async def test_python_error_keeps_type_text_and_traceback(probe):
    async def failing():
        await asyncio.sleep(0)
        raise KeyError("missing")

    with pytest.raises(KeyError) as info:
        await probe.await_nested(3, failing())
    assert str(info.value) == "'missing'"
    names = [frame.name for frame in traceback.extract_tb(info.value.__traceback__)]
    assert "failing" in names
    # An ordinary error can be caught and inspected on the C++ side.
    assert await probe.catch_ordinary(failing()) == ("error", "KeyError", "'missing'")


@pytest.mark.parametrize("method", ["raise_cpp", "raise_cpp_now"])
async def test_cpp_error_becomes_runtime_error(probe, method):
    with pytest.raises(RuntimeError, match="^boom$"):
        await getattr(probe, method)("boom")


async def test_close_releases_frame_references(probe):
    class Marker:
        pass

    marker = Marker()
    ref = weakref.ref(marker)
    coro = probe.await_value(asyncio.sleep(10, marker))
    coro.send(None)  # suspended inside asyncio.sleep
    del marker
    coro.close()
    gc.collect()
    assert ref() is None
    with pytest.raises(RuntimeError):
        coro.send(None)


async def test_unawaited_coroutine_is_released(probe):
    class Marker:
        pass

    marker = Marker()
    ref = weakref.ref(marker)
    with pytest.warns(RuntimeWarning, match="was never awaited"):
        coro = probe.await_value(marker)
        del coro
        gc.collect()
    del marker
    assert ref() is None


def test_send_throw_protocol(probe):
    coro = probe.await_value(YieldThenReturn((1, 2)))
    assert coro.send(None) is None
    with pytest.raises(StopIteration) as stop:
        coro.send(None)
    assert stop.value.value == (1, 2)

    coro = probe.await_value(YieldThenReturn(1))
    coro.send(None)
    with pytest.raises(ValueError, match="thrown"):
        coro.throw(ValueError("thrown"))

    coro = probe.noop()
    with pytest.raises(TypeError):
        coro.send(1)  # a just-started coroutine takes only None
    coro.close()


async def test_ten_thousand_concurrent_coroutines(probe):
    results = await asyncio.gather(*(probe.await_value(asyncio.sleep(0.001, i)) for i in range(10_000)))
    assert results == list(range(10_000))


def test_runs_on_a_loop_in_another_thread(probe):
    coro = probe.await_nested(2, asyncio.sleep(0.01, "threaded"))
    out = {}

    def run():
        loop = asyncio.new_event_loop()
        try:
            out["result"] = loop.run_until_complete(coro)
        finally:
            loop.close()

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(5)
    assert out == {"result": "threaded"}


def test_million_awaits_leak_nothing(probe):
    sentinel = object()
    before = sys.getrefcount(sentinel)

    def rss_kb():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * 4

    def drive(n):
        for _ in range(n):
            coro = probe.await_value(finished(sentinel))
            try:
                coro.send(None)
            except StopIteration as stop:
                assert stop.value is sentinel

    drive(10_000)  # warm pools and caches
    start = rss_kb()
    drive(1_000_000)
    assert sys.getrefcount(sentinel) == before
    if not SANITIZED:  # the sanitizer's quarantine keeps freed memory resident on purpose
        assert rss_kb() - start < 4096
    loop = asyncio.new_event_loop()
    try:
        assert loop.run_until_complete(probe.cxx_awaits(1_000_000)) == 1_000_000
    finally:
        loop.close()


# ------------------------------------------------------- classes and args --


def test_classes_are_python_classes(probe):
    assert isinstance(Probe, type) and Probe.__module__ == "korva_core._toolkit_probe"
    assert probe.get_value() == "v" and probe.__dict__ == {"value": "v"}
    assert Probe.get_value(probe) == "v"  # unbound call, like a Python function
    assert asyncio.iscoroutinefunction(Probe.noop) and asyncio.iscoroutinefunction(probe.noop)
    assert not asyncio.iscoroutinefunction(Probe.get_value)
    with pytest.raises(TypeError, match="abstract"):
        AbstractProbe()

    class Concrete(AbstractProbe):
        async def abstract_op(self):
            return "done"

    assert asyncio.run(Concrete().abstract_op()) == "done"


async def test_calls_go_through_the_object(probe):
    class Sub(Probe):
        def get_value(self):
            return "override"

    assert Sub(1).read_through() == "override"
    probe.get_value = lambda: "instance attribute"
    assert probe.read_through() == "instance attribute"

    class AsyncSub(Probe):
        async def await_value(self, awaitable):
            return ("python", await awaitable)

    assert await AsyncSub().invoke_by_name("await_value", finished(1)) == ("python", 1)
    assert await Probe().invoke_by_name("await_value", finished(1)) == 1


KINDS_OK = dict(mapping={}, items=[])


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        (dict(count=2.9), 2),
        (dict(count=-2.9), -2),
        (dict(count=True), 1),
        (dict(ratio=3), 3.0),
        (dict(text_or_none=None), None),
        (dict(mapping_or_none={"a": 1}), {"a": 1}),
    ],
    ids=repr,
)
def test_argument_conversions(probe, kwargs, expected):
    result = probe.kinds(**{**KINDS_OK, **kwargs})
    index = ["text", "text_or_none", "mapping", "mapping_or_none", "items", "count", "ratio", "anything"].index(
        next(iter(kwargs)))
    assert result[index] == expected and type(result[index]) is type(expected)


class StrSub(str):
    pass


class DictSub(dict):
    pass


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(text=None), "argument 'text' must be str, not NoneType"),
        (dict(text=StrSub("x")), "argument 'text' must be str, not StrSub"),
        (dict(mapping=DictSub()), "argument 'mapping' must be dict, not DictSub"),
        (dict(items=()), "argument 'items' must be list, not tuple"),
        (dict(count="5"), "argument 'count' must be a number, not str"),
        (dict(ratio=None), "argument 'ratio' must be a real number, not NoneType"),
        (dict(ratio=1j), "argument 'ratio' must be a real number, not complex"),
        (dict(unknown=1), "got an unexpected keyword argument 'unknown'"),
    ],
    ids=lambda v: v if isinstance(v, str) else None,
)
def test_argument_errors_name_the_parameter(probe, kwargs, message):
    with pytest.raises(TypeError) as info:
        probe.kinds(**{**KINDS_OK, **kwargs})
    assert str(info.value) == f"Probe.kinds() {message}"


@pytest.mark.parametrize("kwargs, message", [
    (dict(first=1, second="2", third=()), "argument 'third' must be list, not tuple"),
    (dict(first=1, second="2", third=[]), "argument 'first' must be str, not int"),
    (dict(first="1", second="2", third=[]), "argument 'second' must be a number, not str"),
    (dict(first=1, second="2"), "missing required argument 'third'"),
])
def test_arguments_are_checked_in_the_declared_order(probe, kwargs, message):
    with pytest.raises(TypeError) as info:
        probe.ordered(**kwargs)
    assert str(info.value) == f"Probe.ordered() {message}"
    assert probe.ordered("a", 2.5, []) == ("a", 2, [])


def bound(call):
    try:
        return "ok", call()
    except TypeError as error:
        return "error", str(error)


@pytest.mark.parametrize("args", [
    ("a", 2.5, []), (1, "2", ()), (1, "2", []), ("1", "2", []), (1, "2"), ("a",), (),
])
def test_positional_arguments_bind_as_keywords_do(probe, args):
    keywords = dict(zip(["first", "second", "third"], args))
    assert bound(lambda: probe.ordered(*args)) == bound(lambda: probe.ordered(**keywords))


@pytest.mark.parametrize("args, expected", [
    (("t", None, {}, None, []), ("t", None, {}, None, [], 1, 1.0, None)),
    (("t", "u", {}, {}, [], 2.9, 3, "x"), ("t", "u", {}, {}, [], 2, 3.0, "x")),
    (("t", None, {}, None, (), 1), "Probe.kinds() argument 'items' must be list, not tuple"),
    (("t", None, {}), "Probe.kinds() missing required argument 'items'"),
    (("t",) * 9, "Probe.kinds() takes at most 8 arguments (9 given)"),
])
def test_positional_arguments_take_defaults_and_checks(probe, args, expected):
    assert bound(lambda: probe.kinds(*args)) == (
        ("ok", expected) if isinstance(expected, tuple) else ("error", expected))


async def test_attempt_takes_errors_of_the_call_itself(probe):
    async def fine():
        return 5

    def refuses():
        raise ValueError("at once")

    assert await probe.catch_call(fine) == ("ok", 5)
    assert await probe.catch_call(refuses) == ("error", "ValueError", "at once")
    assert await probe.catch_refused() == (
        "error", "TypeError", "Probe.await_nested() argument 'depth' must be a number, not str")

    def cancelled():
        raise asyncio.CancelledError()

    with pytest.raises(asyncio.CancelledError):
        await probe.catch_call(cancelled)


def test_coroutine_argument_errors_raise_at_the_call(probe):
    with pytest.raises(TypeError, match="argument 'n' must be a number"):
        probe.cxx_awaits("many")
    with pytest.raises(TypeError, match="missing required argument 'awaitable'"):
        probe.await_value()
    with pytest.raises(TypeError, match="takes at most 1 argument"):
        probe.await_value(1, 2)
    with pytest.raises(TypeError, match="multiple values for argument 'awaitable'"):
        probe.await_value(1, awaitable=2)


# ------------------------------------------------------------------ logging --


def test_log_lines(probe, caplog):
    class Counted:
        renders = 0

        def __str__(self):
            Counted.renders += 1
            return "value"

    caplog.set_level(logging.INFO, logger="korva_core._toolkit_probe")
    probe.log_lines(Counted())
    printf, formatted = caplog.records[-2:]
    assert printf.msg == "printf %s and %d" and printf.args[1] == 7 and printf.getMessage() == "printf value and 7"
    assert formatted.msg == "formatted value" and not formatted.args

    caplog.clear()
    caplog.set_level(logging.WARNING, logger="korva_core._toolkit_probe")
    Counted.renders = 0
    probe.log_lines(Counted())
    assert Counted.renders == 0 and not caplog.records
