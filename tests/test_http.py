"""The REST request and the file-sharing download, against the loopback platform."""
import os
import signal
import types

import pytest
import requests
import urllib3

from conftest import load
from fakes.rest_platform import Reply

http = load("zorbel.__internal.utils.http")

CONNECTION_ERROR = "connection error. Please check your internet connection and try again"


@pytest.fixture
def clock(fake_clock, monkeypatch):
    """The retry waits of the request, recorded and instant."""
    monkeypatch.setattr(http, "time", fake_clock)
    return fake_clock


def only_request(platform):
    request, = platform.requests
    return request


# --- what is sent --------------------------------------------------------------------------------

@pytest.mark.parametrize("method, data, body", [
    ("GET", None, b"{}"),
    ("POST", {"status": "RUNNING"}, b'{"status": "RUNNING"}'),
    ("POST", {"name": "caf\u00e9", "ids": [1, 2]}, b'{"name": "caf\\u00e9", "ids": [1, 2]}'),
])
def test_the_body_is_the_json_text_with_the_json_content_type(fake_platform, method, data, body):
    fake_platform.reply(method, "/v1/x/", 200, {"ok": True})
    kwargs = {} if data is None else {"data": data}
    request = http.HttpRequest(fake_platform.url + "/v1/x/", **kwargs)
    assert request.headers == {"Content-Type": "application/json"}
    reply = getattr(request, method.lower())()
    assert tuple(reply) == (200, {"ok": True})
    assert (reply.status_code, reply.response_data) == (200, {"ok": True})
    sent = only_request(fake_platform)
    assert (sent.method, sent.path, sent.body) == (method, "/v1/x/", body)
    assert sent.headers["Content-Type"] == "application/json"
    assert "Authorization" not in sent.headers


def test_with_auth_sends_the_stored_token_over_any_caller_header(fake_platform, logged_in):
    fake_platform.reply("GET", "/v1/me/", 200, {})
    request = http.HttpRequest(fake_platform.url + "/v1/me/", with_auth=True)
    assert request.headers == {"Content-Type": "application/json",
                               "Authorization": "Token " + logged_in}
    request.get()
    assert only_request(fake_platform).headers["Authorization"] == "Token " + logged_in

    caller = {"Authorization": "Bearer mine", "Content-Type": "text/plain"}
    assert http.HttpRequest("http://x/", headers=caller, with_auth=True).headers == {
        "Content-Type": "text/plain", "Authorization": "Token " + logged_in}
    assert http.HttpRequest("http://x/", headers=caller).headers == caller
    assert caller == {"Authorization": "Bearer mine", "Content-Type": "text/plain"}


def test_with_auth_and_nobody_logged_in_refuses_before_reading_the_token(accounts_db, monkeypatch):
    calls = []
    monkeypatch.setattr(http, "user_auth", types.SimpleNamespace(
        get_authorization_token=lambda: calls.append("read") or "tok"))
    with pytest.raises(AssertionError, match="^you are not logged in$"):
        http.HttpRequest("http://127.0.0.1:9/", with_auth=True)
    assert calls == []


@pytest.mark.parametrize("kwargs, error", [
    ({"headers": [("Content-Type", "text/plain")]}, TypeError),
    ({"data": {"when": object()}}, TypeError),
])
def test_bad_headers_or_data_fail_the_construction(kwargs, error):
    with pytest.raises(error):
        http.HttpRequest("http://127.0.0.1:9/", **kwargs)


def test_arguments_in_their_order_and_mismatches_never_echo_the_body(fake_platform):
    fake_platform.reply("POST", "/v1/x/", 200, {})
    request = http.HttpRequest(fake_platform.url + "/v1/x/", {"X-A": "1"}, {"page": 2},
                               {"password": "s3cret"}, False, False, 7)
    assert (request.query_fields, request.retry_interval) == ({"page": 2}, 7)
    request.post()
    sent = only_request(fake_platform)
    assert (sent.path, sent.body, sent.headers["X-A"]) == ("/v1/x/", b'{"password": "s3cret"}', "1")
    assert http.HttpRequest("http://x/").query_fields == {}
    with pytest.raises(TypeError) as wrong:
        http.HttpRequest("http://x/", data={"password": "s3cret"}, extra=1)
    assert "incompatible function arguments" in str(wrong.value)
    assert "s3cret" not in str(wrong.value)


# --- what comes back -----------------------------------------------------------------------------

@pytest.mark.parametrize("reply, expected", [
    (Reply(404, {"error": "no such machine"}), (404, {"error": "no such machine"})),
    (Reply(200), (200, {})),
    (Reply(200, "<html><body>maintenance</body></html>"), (200, {})),
    (Reply(200, b"\xff\xfe{}"), (200, {})),
    (Reply(200, [1, "two"]), (200, [1, "two"])),
    (Reply(201, "null"), (201, None)),
    (Reply(500, {"detail": "boom"}), (500, {"detail": "boom"})),
])
def test_every_reply_is_returned_with_its_json_or_an_empty_mapping(fake_platform, reply, expected):
    fake_platform.respond("GET", "/v1/r/", reply)
    assert tuple(http.HttpRequest(fake_platform.url + "/v1/r/").get()) == expected


def test_no_server_raises_the_connection_error_and_logs_nothing(fake_platform, capsys):
    fake_platform.down()
    with pytest.raises(http.HttpConnectionException) as raised:
        http.HttpRequest(fake_platform.url + "/v1/x/").post()
    assert str(raised.value) == CONNECTION_ERROR
    assert type(raised.value).__mro__[1] is Exception
    assert capsys.readouterr().out == ""


def test_a_silent_server_times_out_as_a_connection_error(fake_platform, monkeypatch):
    monkeypatch.setattr(http, "READ_TIMEOUT", 0.2)
    fake_platform.reply("POST", "/v1/slow/", 200, {}, delay=1.5)
    with pytest.raises(http.HttpConnectionException):
        http.HttpRequest(fake_platform.url + "/v1/slow/").post()


def test_an_unusable_address_fails_unchanged_without_retry():
    with pytest.raises(urllib3.exceptions.URLSchemeUnknown):
        http.HttpRequest("nothttp://127.0.0.1/x").get()


# --- retries -------------------------------------------------------------------------------------

@pytest.mark.parametrize("interval, shown", [(5, "5"), (2.5, "2.5")])
def test_retry_waits_between_failed_attempts_until_a_reply(fake_platform, clock, capsys, interval, shown):
    fake_platform.reply("GET", "/v1/versions/", 200, {"api": "v1"})
    fake_platform.down()
    clock.at(3, fake_platform.up)  # up again during the third wait
    kwargs = {} if interval == 5 else {"retry_interval": interval}
    reply = http.HttpRequest(fake_platform.url + "/v1/versions/", retry=True, **kwargs).get()
    assert tuple(reply) == (200, {"api": "v1"})
    assert clock.sleeps == [interval] * 3
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 3
    assert all("ERROR:" in line and line.endswith(f" connection error. Retrying in {shown} seconds...")
               for line in lines)


def test_retry_never_repeats_a_reply_with_an_error_status(fake_platform, clock, capsys):
    fake_platform.reply("POST", "/v1/x/", 500, {"error": "boom"})
    reply = http.HttpRequest(fake_platform.url + "/v1/x/", retry=True).post()
    assert tuple(reply) == (500, {"error": "boom"})
    assert len(fake_platform.requests) == 1 and clock.sleeps == [] and capsys.readouterr().out == ""


def test_retry_takes_any_failure_and_the_interrupt_during_an_attempt(fake_platform, clock, capsys):
    def interrupt_then_answer(request):
        os.kill(os.getpid(), signal.SIGINT)  # lands while the client waits for this reply
        return Reply(200, {"n": 1}, delay=1)

    fake_platform.script("GET", "/v1/x/", interrupt_then_answer)
    fake_platform.reply("GET", "/v1/x/", 200, {"n": 2})
    assert tuple(http.HttpRequest(fake_platform.url + "/v1/x/", retry=True).get()) == (200, {"n": 2})
    assert clock.sleeps == [5]

    def interrupt():
        raise KeyboardInterrupt

    clock.at(3, interrupt)  # an interrupt during a wait ends the retries
    with pytest.raises(KeyboardInterrupt):
        http.HttpRequest("nothttp://127.0.0.1/x", retry=True).get()
    assert clock.sleeps == [5, 5, 5]
    assert capsys.readouterr().out.count("connection error. Retrying in 5 seconds...") == 3


# --- file-sharing download -----------------------------------------------------------------------

@pytest.fixture
def sharing(fake_platform, monkeypatch):
    monkeypatch.setattr(http, "FILE_SHARING_DOWNLOAD_URL", fake_platform.url + "/uc?export=download")
    return fake_platform


def cookies(*pairs):
    return [("Set-Cookie", f"{name}={value}; Path=/") for name, value in pairs]


def test_the_download_warning_is_confirmed_with_the_first_listed_token(sharing, tmp_path, capsys):
    sharing.script("GET", "/uc", Reply(200, "<html>warning</html>", headers=cookies(
        ("NID", "n1"), ("download_warning_a", "first"), ("download_warning_b", "second"))))
    sharing.script("GET", "/uc", Reply(200, b"FILE-BYTES" * 500))
    destination = tmp_path / "weights.bin"
    assert http.download_file_from_google_drive("abc", str(destination), 5000) is None
    assert destination.read_bytes() == b"FILE-BYTES" * 500
    first, second = sharing.requests
    assert first.query == {"export": "download", "id": "abc"}
    assert second.query == {"export": "download", "id": "abc", "confirm": "first"}
    out = capsys.readouterr().out
    # Cookie values are secrets: names only, values masked; the later match is not shown.
    assert out.splitlines()[:3] == ["NID : ***", "download_warning_a : ***",
                                    "{'id': 'abc', 'confirm': '***'}"]
    assert "first" not in out and "download_warning_b" not in out


@pytest.mark.parametrize("set_cookies", [[], cookies(("NID", "n1")), cookies(("download_warning_x", ""))])
def test_without_a_usable_token_the_first_reply_is_the_file(sharing, tmp_path, set_cookies):
    sharing.reply("GET", "/uc", 200, b"small file", headers=set_cookies)
    destination = tmp_path / "f.bin"
    destination.write_bytes(b"old content that is longer")
    http.download_file_from_google_drive("abc", str(destination), 10)
    assert destination.read_bytes() == b"small file"
    assert len(sharing.requests) == 1


def test_an_error_reply_is_raised_and_never_written(sharing, tmp_path):
    sharing.reply("GET", "/uc", 404, "<html>not found</html>")
    destination = tmp_path / "f.bin"
    with pytest.raises(requests.HTTPError):
        http.download_file_from_google_drive("abc", str(destination), 10)
    assert not destination.exists()


def test_a_missing_folder_fails_at_open_after_both_requests(sharing, tmp_path):
    sharing.script("GET", "/uc", Reply(200, "warn", headers=cookies(("download_warning_1", "t"))))
    sharing.reply("GET", "/uc", 200, b"data")
    with pytest.raises(FileNotFoundError):
        http.download_file_from_google_drive("abc", str(tmp_path / "missing" / "f.bin"), 4)
    assert len(sharing.requests) == 2


@pytest.mark.parametrize("os_name, drawn, not_drawn", [("Windows", "#", "\u2588"), ("Linux", "\u2588", "#")])
def test_the_bar_is_ascii_on_windows_only(sharing, tmp_path, capsys, monkeypatch, os_name, drawn, not_drawn):
    monkeypatch.setattr(http, "system", types.SimpleNamespace(get_os_name=lambda: os_name))
    sharing.reply("GET", "/uc", 200, b"x" * 4096)
    http.download_file_from_google_drive("abc", str(tmp_path / "f.bin"), 4096)
    out = capsys.readouterr().out
    assert drawn * 10 in out and not_drawn * 10 not in out
