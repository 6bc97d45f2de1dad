"""Throughput of download_file_from_url against `curl -o`, on one 512 MiB file served over
loopback by busybox httpd (a sendfile server, so the server is not the bottleneck) into
/dev/shm. Runs them in interleaved rounds (curl, ours, the stock httpx stream) and prints the
median throughput of each, the CPU time per MiB (this process and its children), and the
ratio to curl taken round by round, with its spread (target: a median of at least 0.9). On a
shared machine, use more rounds.

Then the CPU time of many small downloads one after another on one event loop, without proxy
variables and with HTTP_PROXY, HTTPS_PROXY and ALL_PROXY set and NO_PROXY naming the server,
so that every download still goes direct (target: at most a third more CPU with them).

    .venv/bin/python -P benchmarks/bench_download.py [--size-mib 512] [--rounds 7] [--small 150]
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
PROXY_TARGET = 4 / 3  # CPU with the proxy variables against without them
PROXY_VARIABLES = ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY")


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


@contextlib.contextmanager
def proxy_variables(values):
    """The proxy variables set to `values` (none of them when empty) for the block."""
    names = [case(name) for name in PROXY_VARIABLES for case in (str.upper, str.lower)]
    saved = {name: os.environ.pop(name) for name in names if name in os.environ}
    os.environ.update(values)
    try:
        yield
    finally:
        for name in values:
            os.environ.pop(name, None)
        os.environ.update(saved)


def small_downloads(http, url, destination, count):
    """CPU seconds of this process (aiofiles' threads included) for `count` downloads of `url`,
    one after another on one event loop."""
    async def run():
        for _ in range(count):
            await http.download_file_from_url(url, destination, resume=False, with_progress_bar=False)

    started = time.process_time()
    asyncio.run(run())
    return time.process_time() - started


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size-mib", type=int, default=512)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--small", type=int, default=150, help="small downloads a round")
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
        with open(os.path.join(served, "small.bin"), "wb") as f:
            f.write(os.urandom(4096))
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

            small_url = base + "/small.bin"
            proxied = {"HTTP_PROXY": "http://127.0.0.1:9", "HTTPS_PROXY": "http://127.0.0.1:9",
                       "ALL_PROXY": "http://127.0.0.1:9", "NO_PROXY": "127.0.0.1"}
            small = {"plain": [], "proxied": []}
            for _ in range(args.rounds):
                for name, values in (("plain", {}), ("proxied", proxied)):
                    with proxy_variables(values):
                        small[name].append(small_downloads(http, small_url, ours_dest, args.small))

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
    per = {name: statistics.median(times) / args.small * 1000 for name, times in small.items()}
    proxy_ratio = per["proxied"] / per["plain"]
    print(f"{args.small} downloads of 4 KiB, one after another, {args.rounds} rounds (medians):")
    print(f"  without proxy variables:                   {per['plain']:.2f} ms CPU per download")
    print(f"  with HTTP(S)_PROXY, ALL_PROXY and NO_PROXY: {per['proxied']:.2f} ms CPU per download")
    print(f"  ratio {proxy_ratio:.2f} ({'meets' if proxy_ratio <= PROXY_TARGET else 'above'} "
          f"the bound of {PROXY_TARGET:.2f})")


if __name__ == "__main__":
    main()
