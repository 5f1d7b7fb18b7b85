"""Coroutine bridge cost, beside the same awaits written in Python, measured in one run.

    python bench/bench_bridge.py

Rows:
  python pair    an `async def` method that calls and awaits an already finished `async def` (driven by
                 send(None))
  native pair    the C++ coroutine method that does the same, called the same way
  C++ -> C++     one await of a trivial C++ coroutine from C++ (per await)
"""

import timeit

from smoke import SMOKE

from korva_core._toolkit_probe import Probe


async def inner():
    return 1


class PythonProbe:
    async def call_and_await(self, fn):
        return await fn()


def drive(make, *args):
    coro = make(*args)
    try:
        coro.send(None)
    except StopIteration as stop:
        return stop.value
    raise AssertionError("did not finish")


def best(stmt, number, repeat=7):
    return min(timeit.repeat(stmt, number=number, repeat=repeat)) / number


def interleaved(stmts, number, rounds=15):
    """Best time per call of each statement, measured in alternation so load drift hits all alike."""
    times = [float("inf")] * len(stmts)
    for _ in range(rounds):
        for i, stmt in enumerate(stmts):
            times[i] = min(times[i], timeit.timeit(stmt, number=number) / number)
    return times


def main():
    probe = Probe()
    native = probe.call_and_await
    python = PythonProbe().call_and_await
    assert drive(python, inner) == drive(native, inner) == 1
    n = 2_000 if SMOKE else 200_000
    python_pair, native_pair = interleaved([lambda: drive(python, inner), lambda: drive(native, inner)], n // 4)
    awaits = 20_000 if SMOKE else 2_000_000
    loop_cost = best(lambda: drive(probe.cxx_awaits, awaits), 1, repeat=5) / awaits
    print(f"python pair   {python_pair * 1e9:8.1f} ns")
    print(f"native pair   {native_pair * 1e9:8.1f} ns   ratio native/python = {native_pair / python_pair:.2f}")
    print(f"C++ -> C++    {loop_cost * 1e9:8.1f} ns per await")


if __name__ == "__main__":
    main()
