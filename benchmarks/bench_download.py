"""Throughput of download_file_from_url against `curl -o`, on one 512 MiB file served over
loopback by busybox httpd (a sendfile server, so the server is not the bottleneck) into
/dev/shm. Runs them in interleaved rounds (curl, ours, the stock httpx stream) and prints the
median throughput of each, the CPU time per MiB (this process and its children), and the
ratio to curl taken round by round, with its spread (target: a median of at least 0.9). On a
shared machine, use more rounds.

    .venv/bin/python -P benchmarks/bench_download.py [--size-mib 512] [--rounds 7]
"""
import argparse
import asyncio
import contextlib
import importlib
import os
import socket
import statistics
import subprocess
import tempfile
import time

TARGET = 0.9


def make_source(path, size):
    block = os.urandom(1 << 20)
    with open(path, "wb") as f:
        for _ in range(size >> 20):
            f.write(block)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@contextlib.contextmanager
def file_server(folder):
    """busybox httpd serving `folder` on a loopback port; yields its base address."""
    port = free_port()
    server = subprocess.Popen(["busybox", "httpd", "-f", "-p", f"127.0.0.1:{port}", "-h", folder])
    try:
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline or server.poll() is not None:
                    raise RuntimeError("busybox httpd did not start")
                time.sleep(0.05)
        yield f"http://127.0.0.1:{port}"
    finally:
        server.terminate()
        server.wait(10)


def timed(action, destination):
    """Wall time and CPU time of this process and its children for one run of `action`."""
    if os.path.exists(destination):
        os.remove(destination)
    started, cpu = time.perf_counter(), os.times()
    action()
    elapsed, after = time.perf_counter() - started, os.times()
    os.remove(destination)
    used = sum(after[:4]) - sum(cpu[:4])
    return elapsed, used


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size-mib", type=int, default=512)
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    size = args.size_mib << 20
    http = importlib.import_module("zorbel.__internal.utils.http")
    http.httpx, http.aiofiles, http.tqdm  # the libraries it loads on first use, before any clock starts

    # Files live in memory where the machine has a tmpfs, so disk write-back (shared with
    # whatever else runs) does not decide the figures; both downloads write to the same place.
    ram = "/dev/shm" if os.path.isdir("/dev/shm") else None
    with tempfile.TemporaryDirectory(prefix="bench-download-", dir=ram) as folder:
        served = os.path.join(folder, "served")
        os.mkdir(served)
        make_source(os.path.join(served, "source.bin"), size)
        ours_dest = os.path.join(folder, "ours.bin")
        curl_dest = os.path.join(folder, "curl.bin")

        with file_server(served) as base:
            url = base + "/source.bin"

            def ours():
                asyncio.run(http.download_file_from_url(url, ours_dest, resume=False, with_progress_bar=False))
                assert os.path.getsize(ours_dest) == size

            def httpx_alone():
                # httpx's stock transport by itself, nothing written: what the download reached
                # before it read in large blocks.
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

            runs = {"ours": [], "curl": [], "httpx": []}
            for _ in range(args.rounds):
                runs["curl"].append(timed(curl, curl_dest))
                runs["ours"].append(timed(ours, ours_dest))
                runs["httpx"].append(timed(httpx_alone, ours_dest))

    mib = size / (1 << 20)
    rate = {name: mib / statistics.median(t for t, _ in times) for name, times in runs.items()}
    cpu = {name: statistics.median(c for _, c in times) / mib * 1000 for name, times in runs.items()}
    ratios = sorted(curl_time / ours_time for (curl_time, _), (ours_time, _) in zip(runs["curl"], runs["ours"]))
    ratio = statistics.median(ratios)
    print(f"file: {mib:.0f} MiB over loopback from busybox httpd into {ram or 'a temporary folder'}, "
          f"{args.rounds} interleaved rounds (medians)")
    print(f"download_file_from_url: {rate['ours']:8.1f} MiB/s, {cpu['ours']:.2f} ms CPU per MiB")
    print(f"curl -o:                {rate['curl']:8.1f} MiB/s, {cpu['curl']:.2f} ms CPU per MiB")
    print(f"stock httpx, no file:   {rate['httpx']:8.1f} MiB/s, {cpu['httpx']:.2f} ms CPU per MiB")
    print(f"ratio to curl, round by round: median {ratio:.2f}, spread {ratios[0]:.2f}-{ratios[-1]:.2f} "
          f"({'meets' if ratio >= TARGET else 'below'} the target of {TARGET})")


if __name__ == "__main__":
    main()
