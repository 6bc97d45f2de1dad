"""The resumable download, against the loopback file server: every finished file must be
byte-identical to the source."""
import asyncio
import datetime
import hashlib
import ipaddress
import os
import socket
import time
import types
from http import HTTPStatus

import aiofiles
import httpx
import pytest

from conftest import load
from fakes.clock import FakeClock
from fakes.file_server import TlsFileServer
from fakes.forward_proxy import ForwardProxy
from fakes.peer import HOST, await_until

http = load("zorbel.__internal.utils.http")

SOURCE = os.urandom(3 * 1024 * 1024 + 123)
CONNECTION_ERROR = "connection error. Please check your internet connection and try again"
UNRESOLVED = "files.example.invalid"  # a host reached only through a proxy


def sha(data):
    return hashlib.sha256(data).hexdigest()


def same_as(path, data=SOURCE):
    return sha(path.read_bytes()) == sha(data)


def download(url, destination, **kwargs):
    return asyncio.run(http.download_file_from_url(url, str(destination), **kwargs))


@pytest.fixture(autouse=True)
def transports(monkeypatch):
    """Every client a download makes is recorded, and must read through the large-read
    transport rather than httpx's stock one; each transport's `carried` lists the addresses
    of the requests it was handed."""
    made = []

    class Client(httpx.AsyncClient):
        def __init__(self, *args, **kwargs):
            transport = kwargs.get("transport")
            made.append(transport)
            if transport is not None:
                handle, transport.carried = transport.handle_async_request, []

                async def carrying(request):
                    transport.carried.append(str(request.url))
                    return await handle(request)

                transport.handle_async_request = carrying
            super().__init__(*args, **kwargs)

    class Library:
        AsyncClient = Client

        def __getattr__(self, name):
            return getattr(httpx, name)

    monkeypatch.setattr(http, "httpx", Library())
    yield made
    for transport in made:
        assert isinstance(transport, httpx.AsyncBaseTransport)
        assert type(transport).__name__ == "LargeReadTransport"


@pytest.fixture
def waits(monkeypatch):
    """The waits between attempts, recorded and instant."""
    clock = FakeClock(asyncio)
    monkeypatch.setattr(http, "asyncio", clock)
    return clock


def retried():
    raise AssertionError("the download was retried")


class Bar:
    def __init__(self):
        self.updates = []

    def update(self, count):
        self.updates.append(count)


def ranges(server):
    return [request.headers.get("Range") for request in server.requests]


# --- whole files -----------------------------------------------------------------------------------

def test_a_fresh_download_sends_no_range_and_advances_the_callers_bar(file_server, tmp_path, capsys):
    url = file_server.add("/a.bin", SOURCE)
    bar = Bar()
    assert download(url, tmp_path / "a.bin", pbar=bar) is None
    assert same_as(tmp_path / "a.bin")
    assert ranges(file_server) == [None]
    assert bar.updates == [1]
    out = capsys.readouterr().out
    assert out.startswith("\n") and out.endswith("\n\n") and "3.00M/3.00M" in out


@pytest.mark.parametrize("options", [
    {"honour_range": True},                          # resumed: the rest is appended
    {"honour_range": False},                         # the whole file again: started from empty
    {"honour_range": True, "content_length": False},
])
def test_an_existing_partial_file_is_continued_or_restarted(file_server, tmp_path, options):
    url = file_server.add("/a.bin", SOURCE, **options)
    destination = tmp_path / "a.bin"
    destination.write_bytes(SOURCE[:1000])
    download(url, destination, with_progress_bar=False)
    assert same_as(destination)
    assert ranges(file_server) == ["bytes=1000-"]


def test_resume_false_empties_an_existing_file(file_server, tmp_path):
    url = file_server.add("/a.bin", SOURCE)
    destination = tmp_path / "a.bin"
    destination.write_bytes(b"stale" * 1_000_000)
    download(url, destination, resume=False, with_progress_bar=False)
    assert same_as(destination) and ranges(file_server) == [None]


def test_a_file_that_is_already_whole_is_kept(file_server, tmp_path):
    url = file_server.add("/a.bin", SOURCE)
    destination = tmp_path / "a.bin"
    destination.write_bytes(SOURCE)
    download(url, destination, with_progress_bar=False)
    assert same_as(destination)


def test_a_partial_larger_than_the_file_is_started_again(file_server, tmp_path):
    url = file_server.add("/a.bin", SOURCE)
    destination = tmp_path / "a.bin"
    destination.write_bytes(os.urandom(len(SOURCE) + 10))  # not the start of this file
    download(url, destination, with_progress_bar=False)
    assert same_as(destination)
    assert ranges(file_server) == [f"bytes={len(SOURCE) + 10}-", None]


@pytest.mark.parametrize("status, location", [(301, "/a.bin"), (302, "{base}/a.bin"), (307, "/a.bin"),
                                              (308, "{base}/a.bin")])
def test_redirects_are_followed_with_the_range(file_server, tmp_path, status, location):
    file_server.add("/a.bin", SOURCE)
    url = file_server.add("/moved", b"", status=status, location=location.format(base=file_server.url))
    destination = tmp_path / "a.bin"
    destination.write_bytes(SOURCE[:1000])
    download(url, destination, with_progress_bar=False)
    assert same_as(destination)
    assert [(r.path, r.headers.get("Range")) for r in file_server.requests] == [
        ("/moved", "bytes=1000-"), ("/a.bin", "bytes=1000-")]


# --- failed attempts -------------------------------------------------------------------------------

def test_a_dropped_transfer_is_resumed_by_the_next_attempt(file_server, tmp_path, waits):
    url = file_server.add("/a.bin", SOURCE, drop_after=1_000_000, drops=2)
    destination = tmp_path / "a.bin"
    download(url, destination, retry=True, resume=True, with_progress_bar=False)
    assert same_as(destination)
    assert waits.sleeps == [5, 5]
    assert ranges(file_server) == [None, "bytes=1000000-", "bytes=2000000-"]


def test_without_retry_a_drop_is_a_connection_error_and_the_partial_file_stays(file_server, tmp_path):
    url = file_server.add("/a.bin", SOURCE, drop_after=1_000_000)
    destination = tmp_path / "a.bin"
    with pytest.raises(http.HttpConnectionException, match=f"^{CONNECTION_ERROR}$"):
        download(url, destination, with_progress_bar=False)
    assert destination.read_bytes() == SOURCE[:1_000_000]


@pytest.mark.parametrize("stored", [None, b"partial"])
def test_an_error_reply_fails_the_attempt_and_is_never_stored(file_server, tmp_path, stored):
    url = file_server.add("/a.bin", SOURCE, status=404)
    destination = tmp_path / "a.bin"
    if stored:
        destination.write_bytes(stored)
    with pytest.raises(http.HttpConnectionException):
        download(url, destination, with_progress_bar=False)
    assert (destination.read_bytes() if stored else destination.exists()) == (stored or False)


@pytest.mark.parametrize("status, final", [(403, True), (404, True), (410, True), (408, False), (425, False),
                                           (429, False), (500, False), (503, False)])
def test_a_final_refusal_ends_a_retried_download_at_once_saying_its_status(file_server, tmp_path, waits,
                                                                             status, final):
    url = file_server.add("/a.bin", SOURCE, status=status)
    waits.at(1, lambda: file_server.change("/a.bin", status=200))  # refused once, then served
    destination = tmp_path / "a.bin"
    if not final:
        download(url, destination, retry=True, with_progress_bar=False)
        assert same_as(destination) and waits.sleeps == [5]
        return
    with pytest.raises(http.HttpConnectionException, match=f"^{CONNECTION_ERROR}$") as caught:
        download(url, destination, retry=True, with_progress_bar=False)
    assert isinstance(caught.value.__cause__, httpx.HTTPStatusError)
    assert str(caught.value.__cause__) == f"the server answered {status} {HTTPStatus(status).phrase}"
    assert waits.sleeps == [] and not destination.exists()


@pytest.mark.parametrize("url, location, cause", [
    ("http://127.0.0.1:abc/x", None, httpx.InvalidURL),   # taken by httpx for an address without a host
    ("https://exa mple.com/x", None, httpx.InvalidURL),
    ("http://xn--/x", None, httpx.InvalidURL),            # no IDNA form
    ("http://127.0.0.1:99999/x", None, httpx.InvalidURL),
    ("ftp://127.0.0.1/x", None, httpx.UnsupportedProtocol),
    ("/moved", "ftp://127.0.0.1/x", httpx.UnsupportedProtocol),
    ("/loop", "/loop", httpx.TooManyRedirects),
])
def test_an_address_that_cannot_be_fetched_ends_a_retried_download_at_once(file_server, tmp_path, waits,
                                                                             url, location, cause):
    if location:
        url = file_server.add(url, b"", status=302, location=location)
    waits.at(1, retried)
    with pytest.raises(http.HttpConnectionException, match=f"^{CONNECTION_ERROR}$") as caught:
        download(url, tmp_path / "a.bin", retry=True, with_progress_bar=False)
    assert isinstance(caught.value.__cause__, cause)
    assert waits.sleeps == [] and not (tmp_path / "a.bin").exists()


def test_a_resumed_reply_that_starts_elsewhere_is_refused(file_server, tmp_path):
    url = file_server.add("/a.bin", SOURCE, range_start=10)
    destination = tmp_path / "a.bin"
    destination.write_bytes(SOURCE[:1000])
    with pytest.raises(http.HttpConnectionException):
        download(url, destination, with_progress_bar=False)
    assert destination.read_bytes() == SOURCE[:1000]


def test_a_file_shorter_than_the_known_size_is_retried_from_empty_until_interrupted(
        file_server, tmp_path, waits):
    url = file_server.add("/a.bin", SOURCE)
    destination = tmp_path / "a.bin"
    with pytest.raises(http.HttpConnectionException):
        download(url, destination, known_file_size=len(SOURCE) + 1, resume=False, with_progress_bar=False)

    def interrupt():
        raise KeyboardInterrupt

    waits.at(3, interrupt)  # the interrupt during a wait reaches the caller unchanged
    with pytest.raises(KeyboardInterrupt):
        download(url, destination, known_file_size=len(SOURCE) + 1, resume=False, retry=True,
                 with_progress_bar=False)
    assert waits.sleeps == [5, 5, 5]
    assert ranges(file_server) == [None] * 4
    assert same_as(destination)


def test_no_server_prints_two_empty_lines_then_raises(file_server, tmp_path, capsys):
    url = file_server.url + "/a.bin"
    file_server.down()
    with pytest.raises(http.HttpConnectionException):
        download(url, tmp_path / "a.bin")
    assert capsys.readouterr().out == "\n\n"


def test_without_a_bar_nothing_is_printed_and_the_callers_bar_moves_only_on_success(
        file_server, tmp_path, capsys):
    url = file_server.add("/a.bin", SOURCE)
    bar = Bar()
    with pytest.raises(http.HttpConnectionException):
        download(url, tmp_path / "a.bin", known_file_size=len(SOURCE) + 1, with_progress_bar=False, pbar=bar)
    assert bar.updates == []
    download(url, tmp_path / "a.bin", with_progress_bar=False, pbar=bar, resume=False)
    assert bar.updates == [1] and capsys.readouterr().out == ""


@pytest.mark.parametrize("os_name, drawn, not_drawn", [("Windows", "#", "\u2588"), ("Darwin", "\u2588", "#")])
def test_the_bar_is_ascii_on_windows_only(file_server, tmp_path, capsys, monkeypatch, os_name, drawn, not_drawn):
    monkeypatch.setattr(http, "system", types.SimpleNamespace(get_os_name=lambda: os_name))
    download(file_server.add("/a.bin", SOURCE), tmp_path / "a.bin")
    out = capsys.readouterr().out
    assert drawn * 10 in out and not_drawn * 10 not in out


# --- progress reports and interruptions ------------------------------------------------------------

class Reporter:
    def __init__(self, fail=None):
        self.reports = []
        self.fail = fail

    async def send(self, progress, channel):
        self.reports.append((time.monotonic(), list(progress.items()), channel))
        if self.fail:
            raise self.fail


def slow(file_server, data, delay=0.2):
    """Serves `data` at 64 KiB every `delay` seconds."""
    return file_server.add("/slow.bin", data, chunk_size=64 * 1024, chunk_delay=delay)


@pytest.mark.parametrize("stored", [0, 2 * 1024 * 1024])
def test_reports_come_at_most_once_a_second_with_the_rate_of_this_run(file_server, tmp_path, stored):
    data = SOURCE[:stored + 16 * 64 * 1024]
    url = slow(file_server, data)
    destination = tmp_path / "a.bin"
    destination.write_bytes(data[:stored])
    reporter = Reporter()
    started = time.monotonic()
    download(url, destination, with_progress_bar=False,
             remote={"send_download_progress": reporter.send, "channel_name": "chan-1"})
    elapsed = time.monotonic() - started
    assert same_as(destination, data)
    # The body takes at least 3.2 s to arrive (longer on a loaded machine): a report a second.
    assert 2 <= len(reporter.reports) <= int(elapsed) + 1
    times = [t for t, _, _ in reporter.reports]
    assert all(later - earlier >= 0.99 for earlier, later in zip(times, times[1:]))
    previous_time, previous_bytes = None, stored
    for when, items, channel in reporter.reports:
        assert [key for key, _ in items] == ["total_size", "downloaded", "bytes_per_second"]
        progress = dict(items)
        assert progress["total_size"] == len(data) and channel == "chan-1"
        assert stored < progress["downloaded"] <= len(data)
        # Only bytes of this run count, over the time that really passed: never above the
        # server's pace of 320 KiB/s (counting the stored bytes would give megabytes).
        assert 0 < progress["bytes_per_second"] < 450_000
        if previous_time is not None:
            measured = (progress["downloaded"] - previous_bytes) / (when - previous_time)
            assert progress["bytes_per_second"] == pytest.approx(measured, rel=0.15)
        previous_time, previous_bytes = when, progress["downloaded"]


@pytest.mark.parametrize("remote", [
    {"send_download_progress": Reporter(fail=RuntimeError("reporter down")).send, "channel_name": "c"},
    {"send_download_progress": lambda progress, channel: None, "channel_name": "c"},
    {"channel_name": "c"},
])
def test_a_failing_reporter_does_not_stop_the_download(file_server, tmp_path, remote):
    url = slow(file_server, SOURCE[:8 * 64 * 1024], delay=0.2)
    download(url, tmp_path / "a.bin", with_progress_bar=False, remote=remote)
    assert same_as(tmp_path / "a.bin", SOURCE[:8 * 64 * 1024])


def test_the_interrupt_during_an_attempt_cancels_the_download(file_server, tmp_path, capsys, waits):
    url = slow(file_server, SOURCE[:10 * 64 * 1024], delay=0.2)
    reporter = Reporter(fail=KeyboardInterrupt())  # Ctrl-C while a report is sent
    with pytest.raises(Exception) as raised:
        download(url, tmp_path / "a.bin", retry=True,
                 remote={"send_download_progress": reporter.send, "channel_name": "c"})
    assert type(raised.value) is Exception and str(raised.value) == "download cancelled"
    assert waits.sleeps == [] and len(reporter.reports) == 1
    assert capsys.readouterr().out.endswith("\n")


def test_cancelling_the_task_propagates_and_leaves_the_partial_file(file_server, tmp_path):
    data = SOURCE[:20 * 64 * 1024]
    url = slow(file_server, data, delay=0.1)
    destination = tmp_path / "a.bin"

    async def main():
        task = asyncio.create_task(http.download_file_from_url(
            url, str(destination), retry=True, with_progress_bar=False))
        # Cancelled once part of the body is on disk, however slowly a loaded machine gets there.
        await await_until(lambda: destination.exists() and destination.stat().st_size > 0, 20, "a first byte")
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    partial = destination.read_bytes()
    assert 0 < len(partial) < len(data) and data.startswith(partial)
    download(url, destination, with_progress_bar=False)  # a later call continues it
    assert same_as(destination, data)
    assert ranges(file_server)[-1] == f"bytes={len(partial)}-"


def test_a_cancel_at_any_step_of_a_download_is_never_lost(file_server, tmp_path):
    url = file_server.add("/a.bin", SOURCE[:300_000], chunk_size=8192)

    async def main():
        lost = []
        for steps in range(200):
            task = asyncio.create_task(http.download_file_from_url(url, str(tmp_path / "a.bin"), resume=False,
                                                                   with_progress_bar=False))
            for _ in range(steps):
                await asyncio.sleep(0)
            if task.done():
                break
            task.cancel()
            try:
                await task
            except asyncio.CancelledError:
                continue
            lost.append(steps)
        return lost

    assert asyncio.run(main()) == []


class GatedFiles:
    """aiofiles whose writes wait for `gate`: a write can be held in flight."""

    def __init__(self):
        self.gate = None
        self.held = False

    def open(self, path, mode):
        files = self

        class File:
            def __init__(self, real):
                self._real = real

            async def writelines(self, chunks):
                files.held = True
                await files.gate.wait()
                return await self._real.writelines(chunks)

            def __getattr__(self, name):
                return getattr(self._real, name)

        class Opening:
            async def __aenter__(self):
                self.real = aiofiles.open(path, mode)
                return File(await self.real.__aenter__())

            async def __aexit__(self, *exc):
                return await self.real.__aexit__(*exc)

        return Opening()


def test_a_cancel_while_a_broken_transfer_is_saved_still_cancels(file_server, tmp_path, monkeypatch, waits):
    url = file_server.add("/a.bin", SOURCE, drop_after=300_000)
    destination = tmp_path / "a.bin"
    files = GatedFiles()
    monkeypatch.setattr(http, "aiofiles", files)

    async def main():
        files.gate = asyncio.Event()
        task = asyncio.create_task(http.download_file_from_url(
            url, str(destination), retry=True, with_progress_bar=False))
        while not files.held:
            await asyncio.sleep(0.01)
        await asyncio.sleep(0.3)  # the drop has arrived; the write in flight is awaited
        task.cancel()
        await asyncio.sleep(0.05)
        files.gate.set()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    assert waits.sleeps == [] and ranges(file_server) == [None]
    assert SOURCE.startswith(destination.read_bytes())


# --- the transport ---------------------------------------------------------------------------------

@pytest.fixture
def transport_class(file_server, tmp_path, transports):
    download(file_server.add("/tiny.bin", b"x"), tmp_path / "tiny.bin", with_progress_bar=False)
    return type(transports[0])


def stream_from(transport_class, url, timeout=30, pause=0):
    """The sizes of the chunks of `url`'s body read through the transport, the body's reads
    started `pause` seconds after the headers."""
    async def main():
        async with httpx.AsyncClient(transport=transport_class()) as client:
            async with client.stream("GET", url, timeout=timeout) as reply:
                await asyncio.sleep(pause)
                return [len(chunk) async for chunk in reply.aiter_raw()]
    return asyncio.run(main())


def test_the_transport_takes_what_has_arrived_in_one_read(file_server, transport_class):
    # httpx's stock transport gives at most 64 KiB a read, however much is waiting.
    url = file_server.add("/a.bin", SOURCE)
    sizes = stream_from(transport_class, url, pause=0.5)
    assert sum(sizes) == len(SOURCE) and max(sizes) > 64 * 1024


@pytest.mark.parametrize("options, error", [
    ({"headers_delay": 1}, httpx.ReadTimeout),
    ({"chunk_size": 1000, "chunk_delay": 1}, httpx.ReadTimeout),  # a wait within the body
    (None, httpx.ConnectError),                                   # nothing listening
])
def test_the_transport_raises_httpx_errors_for_time_outs_and_failures(file_server, transport_class,
                                                                      options, error):
    url = file_server.add("/a.bin", SOURCE[:5000], **(options or {}))
    if options is None:
        file_server.down()
    started = time.monotonic()
    with pytest.raises(error):
        stream_from(transport_class, url, timeout=0.3)
    assert time.monotonic() - started < 5


def test_a_host_whose_first_address_does_not_answer_is_reached_at_the_next(file_server, tmp_path):
    url = file_server.add("/a.bin", SOURCE)
    with socket.socket() as silent:
        # A listener whose queue is full drops new connection requests: a connect there hangs.
        silent.bind(("127.0.0.1", 0))
        silent.listen(0)
        queued = [socket.socket() for _ in range(3)]
        for sock in queued:
            sock.setblocking(False)
            sock.connect_ex(silent.getsockname())
        addresses = [(socket.AF_INET, socket.SOCK_STREAM, 6, "", silent.getsockname()),
                     (socket.AF_INET, socket.SOCK_STREAM, 6, "", ("127.0.0.1", file_server.port))]

        resolved = []

        async def main():
            async def resolve(host, port, **kwargs):  # the host's two addresses, silent one first
                resolved.append((host, port))
                return addresses
            asyncio.get_running_loop().getaddrinfo = resolve
            await http.download_file_from_url(url, str(tmp_path / "a.bin"), with_progress_bar=False)

        started = time.monotonic()
        asyncio.run(main())
        for sock in queued:
            sock.close()
    assert same_as(tmp_path / "a.bin") and time.monotonic() - started < 5
    assert resolved == [("127.0.0.1", file_server.port)]


@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    """A self-signed certificate for 127.0.0.1 and UNRESOLVED: (certificate file, key file)."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec

    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(x509.NameOID.COMMON_NAME, "127.0.0.1")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1")),
                                                        x509.DNSName(UNRESOLVED)]),
                           critical=False)
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .sign(key, hashes.SHA256()))
    folder = tmp_path_factory.mktemp("tls")
    (folder / "cert.pem").write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    (folder / "key.pem").write_bytes(key.private_bytes(serialization.Encoding.PEM,
                                                       serialization.PrivateFormat.PKCS8,
                                                       serialization.NoEncryption()))
    return str(folder / "cert.pem"), str(folder / "key.pem")


@pytest.fixture
def tls_server(certificate):
    with TlsFileServer(*certificate) as server:
        yield server


def test_an_https_download_is_resumed_after_a_drop(tls_server, certificate, tmp_path, waits, monkeypatch):
    monkeypatch.setenv("SSL_CERT_FILE", certificate[0])
    url = tls_server.add("/a.bin", SOURCE, drop_after=1_000_000)
    destination = tmp_path / "a.bin"
    download(url, destination, retry=True, with_progress_bar=False)
    assert same_as(destination)
    assert waits.sleeps == [5] and ranges(tls_server) == [None, "bytes=1000000-"]


def test_an_untrusted_certificate_is_refused(tls_server, tmp_path, transport_class):
    url = tls_server.add("/a.bin", SOURCE)
    with pytest.raises(httpx.ConnectError, match="CERTIFICATE_VERIFY_FAILED"):
        stream_from(transport_class, url)
    with pytest.raises(http.HttpConnectionException):
        download(url, tmp_path / "a.bin", with_progress_bar=False)
    assert not (tmp_path / "a.bin").exists() and tls_server.requests == []


# --- proxies from the environment ------------------------------------------------------------------

@pytest.fixture
def proxy_environment(monkeypatch):
    """No proxy variables but those the test sets with `setenv`."""
    for name in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"):
        monkeypatch.delenv(name, raising=False)
        monkeypatch.delenv(name.lower(), raising=False)
    return monkeypatch


@pytest.mark.parametrize("variable", ["HTTP_PROXY", "all_proxy"])
def test_a_download_goes_through_the_proxy_the_environment_names(file_server, proxy_environment, tmp_path,
                                                                 variable):
    file_server.add("/f", SOURCE)
    with ForwardProxy(file_server.port) as proxy:
        proxy_environment.setenv(variable, proxy.url)
        download(f"http://{UNRESOLVED}/f", tmp_path / "f", with_progress_bar=False)
    assert same_as(tmp_path / "f")
    assert proxy.requests == [f"GET http://{UNRESOLVED}/f HTTP/1.1"]


def test_an_https_download_tunnels_through_the_proxy(tls_server, certificate, proxy_environment, tmp_path):
    tls_server.add("/f", SOURCE)
    proxy_environment.setenv("SSL_CERT_FILE", certificate[0])
    with ForwardProxy(tls_server.port) as proxy:
        proxy_environment.setenv("HTTPS_PROXY", proxy.url)
        download(f"https://{UNRESOLVED}/f", tmp_path / "f", with_progress_bar=False)
    assert same_as(tmp_path / "f")
    assert proxy.requests == [f"CONNECT {UNRESOLVED}:443 HTTP/1.1"]
    assert [request.target for request in tls_server.requests] == ["/f"]


def test_a_no_proxy_host_is_reached_directly_and_any_other_through_the_proxy(file_server, proxy_environment,
                                                                             tmp_path, transports):
    url = file_server.add("/f", SOURCE)
    other = url.replace(HOST, "localhost")
    with ForwardProxy(file_server.port) as proxy:
        proxy_environment.setenv("HTTP_PROXY", proxy.url)
        proxy_environment.setenv("NO_PROXY", HOST)
        download(url, tmp_path / "f", with_progress_bar=False)
        assert proxy.requests == [] and transports[0].carried == [url]
        download(other, tmp_path / "g", with_progress_bar=False)
    assert proxy.requests == [f"GET {other} HTTP/1.1"] and transports[1].carried == []
    assert same_as(tmp_path / "f") and same_as(tmp_path / "g")


@pytest.mark.parametrize("variable, value, message", [
    ("ALL_PROXY", "socks5://user:secret@127.0.0.1:1080", "downloads do not support socks5 proxies"),
    ("all_proxy", "ftp://127.0.0.1", "downloads do not support ftp proxies"),
    ("HTTP_PROXY", "http://user:secret@proxy:abc", "its address is not a valid http address"),
])
def test_a_proxy_setting_that_cannot_be_used_fails_the_downloads_it_applies_to_at_once(
        file_server, proxy_environment, tmp_path, waits, variable, value, message):
    url = file_server.add("/f", SOURCE)
    proxy_environment.setenv(variable, value)
    waits.at(1, retried)
    with pytest.raises(http.HttpConnectionException) as caught:
        download(url, tmp_path / "f", retry=True, with_progress_bar=False)
    assert str(caught.value) == f"the proxy that {variable} names cannot be used: {message}"
    assert waits.sleeps == [] and file_server.requests == []
    proxy_environment.setenv("NO_PROXY", HOST)  # an address the setting does not apply to
    download(url, tmp_path / "f", retry=True, with_progress_bar=False)
    assert same_as(tmp_path / "f")
