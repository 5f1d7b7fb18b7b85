"""What the toolkit guarantees every module: a clean exit while its threads live, collectable
reference cycles through suspended coroutines, and tracebacks that name the native operation."""

import asyncio
import gc
import subprocess
import sys
import textwrap
import traceback
import weakref

import pytest

from korva_core._toolkit_probe import Probe
from korva_core.networking.streamhub import StreamHub

# ------------------------------------------------------------------ exit --

# The interpreter finalizes while the thread is alive and wakes it: a finalizer that sleeps
# gives it the time (a cyclic object is collected after finalization has begun).
SLOW_FINALIZER = """
import os, sys, time
class Slow:
    def __del__(self, write=os.write, sleep=time.sleep):
        sleep(2.5)
        write(1, b"finalized\\n")
slow = Slow(); slow.me = slow; del slow
"""


def run_script(body):
    script = textwrap.dedent(body) + SLOW_FINALIZER + "time.sleep(0.2)\n"
    return subprocess.run([sys.executable, "-c", script], capture_output=True, timeout=60)


def test_exit_while_the_cleanup_thread_waits():
    done = run_script("""
        from korva_core.networking.streamhub import StreamHub
        class Node(StreamHub):
            async def process_message(self, message):
                return None
        node = Node()
        node._is_running = True
        node._start_cleanup_thread()
    """)
    assert done.returncode == 0, done.stderr.decode(errors="replace")
    assert done.stdout == b"finalized\n"


def test_exit_while_a_processor_thread_reads(redis_url, streams):
    done = run_script(f"""
        import asyncio, time
        from korva_core.networking.streamhub import StreamHub
        class Node(StreamHub):
            async def process_message(self, message):
                return None
        node = Node(redis_url={redis_url!r}, input_topic={streams.name("in")!r})
        node._is_running = True
        asyncio.run(node._create_processor_for_unique_id("sim-1"))
        time.sleep(0.5)
    """)
    assert done.returncode == 0, done.stderr.decode(errors="replace")


# -------------------------------------------------------------------- GC --


class Node(StreamHub):
    async def process_message(self, message):
        return None


class PendingClient:
    """A client whose acknowledgement never completes."""

    def __init__(self, future):
        self.future = future

    def xack(self, *args):
        return self.future


@pytest.mark.parametrize("make", [
    lambda p, fut: p.await_value(fut),
    lambda p, fut: p.await_nested(5, fut),
    lambda p, fut: p.invoke_by_name("await_value", fut),
], ids=["direct", "nested C++ awaits", "through an operation lookup"])
def test_cycle_through_a_suspended_coroutine_is_collected(make):
    loop = asyncio.new_event_loop()
    try:
        p = Probe()
        fut = loop.create_future()
        p.pending = make(p, fut)
        p.pending.send(None)  # suspended on the future, holding p in its frames
        alive = weakref.ref(p)
        del p
        gc.collect()
        assert alive() is None
    finally:
        loop.close()


def test_a_cycle_through_the_awaited_future_is_collected():
    # The future's callback holds the task that runs the coroutine awaiting that future: only the GC ends the
    # cycle, and only when the suspended await keeps no reference the GC cannot see.
    loop = asyncio.new_event_loop()
    loop.set_exception_handler(lambda *_: None)  # "Task was destroyed but it is pending" is the point here
    try:
        fut = loop.create_future()
        task = loop.create_task(Probe().await_value(fut))
        loop.run_until_complete(asyncio.sleep(0))
        alive = [weakref.ref(task), weakref.ref(fut)]
        del task, fut
        gc.collect()
        assert [ref() for ref in alive] == [None, None]
    finally:
        loop.close()


def test_a_node_and_its_client_are_collected():
    loop = asyncio.new_event_loop()
    try:
        node = Node()
        node.redis_client = PendingClient(loop.create_future())
        node.pending = node.acknowledge_message("1-0")
        node.pending.send(None)
        node_ref, client_ref = weakref.ref(node), weakref.ref(node.redis_client)
        del node
        gc.collect()
        assert node_ref() is None and client_ref() is None
    finally:
        loop.close()


# ------------------------------------------------------------- tracebacks --


def frames(exc):
    return [(f.filename, f.name) for f in traceback.extract_tb(exc.__traceback__)]


def test_argument_errors_name_the_operation_and_where_they_arose():
    with pytest.raises(TypeError) as info:
        Probe().kinds(mapping=1, items=[])
    files = frames(info.value)
    assert any(name == "Probe.kinds" for _, name in files)
    assert any(path.endswith(".cpp") and not path.startswith("/") for path, _ in files)
    assert "Traceback (most recent call last)" in "".join(traceback.format_exception(info.value))


async def test_coroutine_errors_name_the_operation():
    with pytest.raises(RuntimeError) as info:
        await Probe().raise_cpp("boom")
    assert ("toolkit/testing/probe.cpp", "Probe.raise_cpp") in frames(info.value)
