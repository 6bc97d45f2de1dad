"""Start-up cost of the command line: `zorbel --help` against a bare interpreter importing
argparse (`python3 -c 'import argparse'`). Runs both in turns and prints the median wall time
of each and the difference (target: at most 150 ms).

    .venv/bin/python -P benchmarks/bench_help.py [--rounds 15]
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ZORBEL = os.path.join(ROOT, ".venv", "bin", "zorbel")
BARE = ["/usr/bin/python3", "-c", "import argparse"]
TARGET_MS = 150


def wall_time(argv, env):
    start = time.perf_counter()
    subprocess.run(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=15)
    rounds = parser.parse_args().rounds
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, HOME=home)
        env.pop("PYTHONPATH", None)
        wall_time([ZORBEL, "--help"], env)  # file caches warm for both
        wall_time(BARE, env)
        help_times, bare_times = [], []
        for _ in range(rounds):
            help_times.append(wall_time([ZORBEL, "--help"], env))
            bare_times.append(wall_time(BARE, env))
    help_ms = statistics.median(help_times) * 1000
    bare_ms = statistics.median(bare_times) * 1000
    print(f"zorbel --help:                  {help_ms:6.1f} ms (median of {rounds})")
    print(f"python3 -c 'import argparse':   {bare_ms:6.1f} ms (median of {rounds})")
    print(f"difference:                     {help_ms - bare_ms:6.1f} ms (target: at most {TARGET_MS} ms)")


if __name__ == "__main__":
    sys.exit(main())
