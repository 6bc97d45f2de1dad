"""A bridged C++ coroutine awaiting asyncio.sleep(0) N times, against a Python `async def`
doing the same. Prints both times and their ratio (target: at most 1.5)."""
import asyncio
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from native.probes import folder  # noqa: E402

sys.path.insert(0, folder("bridge_probe"))
import bridge_probe  # noqa: E402


async def python_sleeps(n):
    for _ in range(n):
        await asyncio.sleep(0)
    return n


def best_of(runs, make):
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        asyncio.run(make())
        best = min(best, time.perf_counter() - start)
    return best


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    python = best_of(5, lambda: python_sleeps(n))
    bridged = best_of(5, lambda: bridge_probe.sleep_n(asyncio, n))
    print(f"python async def: {python:.3f} s for {n} awaits")
    print(f"bridged C++:      {bridged:.3f} s for {n} awaits")
    print(f"ratio (bridged / python): {bridged / python:.2f}")


if __name__ == "__main__":
    main()
