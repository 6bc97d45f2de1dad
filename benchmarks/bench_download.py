"""Throughput of download_file_from_url against `curl -o`, on one 512 MiB file served by the
loopback file server. Runs both in turns and prints the median throughput of each and the
ratio (target: at least 0.5).

    .venv/bin/python -P benchmarks/bench_download.py [--size-mib 512] [--rounds 3]
"""
import argparse
import asyncio
import importlib
import os
import statistics
import subprocess
import sys
import tempfile
import time

TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests")
TARGET = 0.5

# The loopback file server runs in a process of its own, as a real server would: in this
# process its thread would compete with the download for the interpreter lock.
SERVE = """
import sys
sys.path.insert(0, sys.argv[1])
from fakes.file_server import FileServer
with FileServer() as server:
    print(server.add_file("/source.bin", sys.argv[2]), flush=True)
    sys.stdin.read()
"""


def make_source(path, size):
    block = os.urandom(1 << 20)
    with open(path, "wb") as f:
        for _ in range(size >> 20):
            f.write(block)


def timed(action, destination):
    if os.path.exists(destination):
        os.remove(destination)
    started = time.perf_counter()
    action()
    elapsed = time.perf_counter() - started
    os.remove(destination)
    return elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size-mib", type=int, default=512)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    size = args.size_mib << 20
    http = importlib.import_module("zorbel.__internal.utils.http")

    with tempfile.TemporaryDirectory(prefix="bench-download-") as folder:
        source = os.path.join(folder, "source.bin")
        make_source(source, size)
        server = subprocess.Popen([sys.executable, "-P", "-c", SERVE, TESTS, source],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        url = server.stdout.readline().strip()
        ours_dest = os.path.join(folder, "ours.bin")
        curl_dest = os.path.join(folder, "curl.bin")

        def ours():
            asyncio.run(http.download_file_from_url(url, ours_dest, resume=False, with_progress_bar=False))
            assert os.path.getsize(ours_dest) == size

        def httpx_alone():
            # The streaming client by itself, nothing written: the ceiling of any download
            # built on it.
            import httpx

            async def read():
                async with httpx.AsyncClient() as client:
                    async with client.stream("GET", url, timeout=30) as reply:
                        async for _ in reply.aiter_bytes():
                            pass
            asyncio.run(read())
            open(ours_dest, "wb").close()

        def curl():
            subprocess.run(["curl", "-sS", "-o", curl_dest, url], check=True)
            assert os.path.getsize(curl_dest) == size

        ours_times, curl_times, httpx_times = [], [], []
        try:
            for _ in range(args.rounds):
                curl_times.append(timed(curl, curl_dest))
                ours_times.append(timed(ours, ours_dest))
                httpx_times.append(timed(httpx_alone, ours_dest))
        finally:
            server.stdin.close()
            server.wait(10)

    mib = size / (1 << 20)
    ours_rate = mib / statistics.median(ours_times)
    curl_rate = mib / statistics.median(curl_times)
    httpx_rate = mib / statistics.median(httpx_times)
    ratio = ours_rate / curl_rate
    print(f"file: {mib:.0f} MiB over loopback, {args.rounds} rounds (medians)")
    print(f"download_file_from_url: {ours_rate:8.1f} MiB/s")
    print(f"curl -o:                {curl_rate:8.1f} MiB/s")
    print(f"(httpx stream, no file: {httpx_rate:8.1f} MiB/s, {httpx_rate / curl_rate:.2f} of curl)")
    print(f"ratio: {ratio:.2f} ({'meets' if ratio >= TARGET else 'below'} the target of {TARGET})")


if __name__ == "__main__":
    main()
