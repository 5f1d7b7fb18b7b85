"""KORVA_BENCH_SMOKE=1 makes every benchmark run once with a few iterations: CI runs them so that none breaks
unseen. Its figures mean nothing."""

import os

SMOKE = os.environ.get("KORVA_BENCH_SMOKE", "") not in ("", "0")
