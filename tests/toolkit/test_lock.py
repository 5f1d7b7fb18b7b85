"""The shared lock: threading.Lock's interface, coroutines that wait on their own loops, threads that block only
themselves, and the lock_async word over other kinds of lock."""

import asyncio
import gc
import threading
import weakref

import pytest

from korva_core import _toolkit_probe as probe


def shared_lock():
    return probe.Probe().shared_lock()


def test_the_thread_interface_is_threading_lock_s():
    lock = shared_lock()
    assert lock.locked() is False and "unlocked" in repr(lock)
    assert lock.acquire() is True and lock.locked() is True and "locked" in repr(lock)
    assert lock.acquire(False) is False and lock.acquire(blocking=False) is False
    assert lock.acquire(timeout=0.01) is False
    lock.release()
    with pytest.raises(RuntimeError, match="release unlocked lock"):
        lock.release()
    with lock:
        assert lock.locked()
    assert not lock.locked()
    with pytest.raises(ValueError):
        lock.acquire(False, 1)
    with pytest.raises(ValueError):
        lock.acquire(timeout=-5)


async def test_coroutines_wait_on_the_loop_while_the_holder_awaits():
    lock = shared_lock()
    release = asyncio.Event()
    inside, entered = [], []

    async def critical(n):
        inside.append(n)
        assert len(inside) == 1, "two holders at once"
        entered.append(n)
        if n == 0:
            await release.wait()
        await asyncio.sleep(0)
        inside.remove(n)

    tasks = [asyncio.create_task(probe.hold_lock(lock, critical(n))) for n in range(5)]
    for _ in range(20):  # the loop runs while the first holder awaits
        await asyncio.sleep(0)
    assert entered == [0] and lock.locked()
    release.set()
    await asyncio.gather(*tasks)
    assert sorted(entered) == [0, 1, 2, 3, 4] and not lock.locked()


async def test_acquire_async_from_python():
    lock = shared_lock()
    assert await lock.acquire_async() is True and lock.locked()
    waiter = asyncio.create_task(lock.acquire_async())
    await asyncio.sleep(0.01)
    assert not waiter.done()
    lock.release()
    assert await waiter is True and lock.locked()
    lock.release()


async def test_a_cancelled_waiter_is_forgotten_and_the_lock_goes_on():
    lock = shared_lock()
    lock.acquire()
    waiters = [asyncio.create_task(lock.acquire_async()) for _ in range(3)]
    await asyncio.sleep(0.01)
    waiters[0].cancel()
    with pytest.raises(asyncio.CancelledError):
        await waiters[0]
    lock.release()
    await waiters[1]
    assert not waiters[2].done()
    lock.release()
    await waiters[2]
    lock.release()
    assert not lock.locked()


async def test_a_thread_blocks_itself_only_and_is_woken_by_a_release_on_the_loop():
    lock = shared_lock()
    await lock.acquire_async()
    got = []
    thread = threading.Thread(target=lambda: got.append(lock.acquire()) or lock.release())
    thread.start()
    for _ in range(10):
        await asyncio.sleep(0.005)  # the loop runs while the thread is blocked
    assert got == [] and thread.is_alive()
    lock.release()
    await asyncio.to_thread(thread.join, 10)
    assert got == [True] and not lock.locked()


async def test_a_coroutine_of_another_loop_is_woken_by_a_release_on_this_one():
    lock = shared_lock()
    await lock.acquire_async()
    done = threading.Event()

    async def elsewhere():
        await lock.acquire_async()
        lock.release()
        done.set()

    thread = threading.Thread(target=lambda: asyncio.run(elsewhere()))
    thread.start()
    await asyncio.sleep(0.02)
    assert not done.is_set()
    lock.release()
    await asyncio.to_thread(thread.join, 10)
    assert done.is_set()


async def test_a_blocking_acquire_with_a_timeout_gives_up():
    lock = shared_lock()
    await lock.acquire_async()
    result = await asyncio.to_thread(lock.acquire, True, 0.05)
    assert result is False
    lock.release()


def test_many_threads_and_loops_share_it_without_overlap():
    lock = shared_lock()
    state = {"inside": 0, "count": 0, "overlap": False}

    async def critical():
        state["inside"] += 1
        state["overlap"] |= state["inside"] > 1
        await asyncio.sleep(0)
        state["count"] += 1
        state["inside"] -= 1

    async def burst():
        await asyncio.gather(*(probe.hold_lock(lock, critical()) for _ in range(25)))

    def blocking():
        for _ in range(25):
            with lock:
                state["inside"] += 1
                state["overlap"] |= state["inside"] > 1
                state["count"] += 1
                state["inside"] -= 1

    threads = [threading.Thread(target=lambda: asyncio.run(burst())) for _ in range(4)]
    threads += [threading.Thread(target=blocking) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert state == {"inside": 0, "count": 150, "overlap": False} and not lock.locked()


def test_an_abandoned_wait_and_its_lock_are_collected():
    # The waiting future is held by the lock and holds the task that holds the lock: a cycle only the GC ends.
    loop = asyncio.new_event_loop()
    loop.set_exception_handler(lambda *_: None)  # "Task was destroyed but it is pending" is the point here
    try:
        lock = shared_lock()
        lock.acquire()

        async def wait(held):
            await held.acquire_async()

        task = loop.create_task(wait(lock))
        loop.run_until_complete(asyncio.sleep(0.01))
        refs = [weakref.ref(task), weakref.ref(lock)]
        del task, lock
        gc.collect()
        assert [r() for r in refs] == [None, None]
    finally:
        loop.close()


async def test_lock_async_takes_other_locks_without_blocking_the_loop():
    for lock in (asyncio.Lock(), threading.Lock()):
        await lock.acquire() if isinstance(lock, asyncio.Lock) else lock.acquire()
        entered = []

        async def critical():
            entered.append(True)

        task = asyncio.create_task(probe.hold_lock(lock, critical()))
        for _ in range(5):
            await asyncio.sleep(0.01)  # the loop is free while the lock is held elsewhere
        assert entered == [] and not task.done()
        lock.release()
        await task
        assert entered == [True] and not lock.locked()
