"""The self-healing WebSocket client, against the loopback WebSocket platform (and a proxy that
can freeze its links)."""
import asyncio
import base64
import json
import os
import re
import time

import pytest
import websockets

from conftest import load

websocket = load("zorbel.__internal.utils.websocket")

FAST = {"timeout": 5, "reconnection_interval": 0.05}


def log_lines(capsys):
    """The console lines without dates and colours: "connected", "ERROR: machine ...", ..."""
    out = re.sub(r"\x1b\[[0-9;]*m", "", capsys.readouterr().out)
    return [re.sub(r"^\[[^]]*\] \[zorbel\] ", "", line) for line in out.splitlines()]


class Recorder:
    """A message handler and connected callbacks that record what happens, in order."""

    def __init__(self):
        self.events = []

    async def on_message(self, message):
        self.events.append(("message", message))

    def callback(self, name, fail=False):
        async def connected():
            self.events.append(("connected", name))
            await asyncio.sleep(0.01)
            self.events.append(("done", name))
            setattr(self, f"{name}_done", asyncio.get_running_loop().time())
            if fail:
                raise RuntimeError("callback failed")
        return connected

    def messages(self):
        return [value for kind, value in self.events if kind == "message"]

    def connected(self, name):
        return [kind for kind, value in self.events if kind == "connected" and value == name]


async def until(predicate, timeout=10):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "timed out"
        await asyncio.sleep(0.01)


def run(main):
    asyncio.run(asyncio.wait_for(main(), 60))


async def stop(task):
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


# --- address and construction ----------------------------------------------------------------------

@pytest.mark.parametrize("given, with_auth, query", [
    (None, False, ""),
    (None, True, "?token=tok-alice-1"),
    ({"a": 1, "b": "x"}, True, "?a=1&b=x&token=tok-alice-1"),
    ({"token": "old", "a": 1}, True, "?token=tok-alice-1&a=1"),
    ({"v": "x y&z=1", "n": 2.5}, False, "?v=x%20y%26z%3D1&n=2.5"),
])
def test_the_query_string_carries_the_parameters_and_the_token(logged_in, given, with_auth, query):
    before = dict(given) if given else None
    kwargs = {} if given is None else {"query_params": given}
    client = websocket.AsyncWebsocketClient(uri="ws://h/m/", on_message=None, with_auth=with_auth, **kwargs)
    assert client._AsyncWebsocketClient__get_query_string() == query
    assert (given or None) == before
    assert (client.connecting, client.connected_callbacks, client.timeout, client.reconnection_interval) == (
        False, [], 300, 5)
    assert not hasattr(client, "ws")
    # A later client without a mapping never inherits the token.
    assert websocket.AsyncWebsocketClient("ws://h/", None)._AsyncWebsocketClient__get_query_string() == ""


def test_with_auth_and_nobody_logged_in_refuses(accounts_db, capsys):
    with pytest.raises(AssertionError, match="^you are not logged in$"):
        websocket.AsyncWebsocketClient(uri="ws://h/", on_message=None, with_auth=True)
    assert capsys.readouterr().out == ""


def test_encode_and_decode_use_the_default_json_form():
    client = websocket.AsyncWebsocketClient("ws://h/", None)
    assert asyncio.run(client.encode_json({"b": "\u00e9", "a": [1, 2]})) == '{"b": "\\u00e9", "a": [1, 2]}'
    assert asyncio.run(client.decode_json(b'{"x": null}')) == {"x": None}


# --- connecting and receiving ----------------------------------------------------------------------

def test_connect_runs_the_callbacks_in_order_then_messages_are_handled_one_by_one(
        ws_platform, logged_in, capsys):
    recorder = Recorder()

    async def main():
        client = websocket.AsyncWebsocketClient(uri=ws_platform.url + "/machines/m-1/",
                                                on_message=recorder.on_message, with_auth=True, **FAST)
        await client.add_connected_callback(recorder.callback("first"))
        await client.add_connected_callback(recorder.callback("second"))
        await client.connect()
        assert recorder.events == [("connected", "first"), ("done", "first"),
                                   ("connected", "second"), ("done", "second")]
        receiving = asyncio.create_task(client.recieve())
        for message in ({"namespace": "INFERENCE_SESSION", "n": 1}, [1, 2], '"text"'):
            ws_platform.send(message)
        ws_platform.send(b'{"raw": true}')
        await until(lambda: len(recorder.messages()) == 4)
        await stop(receiving)

    run(main)
    assert recorder.messages() == [{"namespace": "INFERENCE_SESSION", "n": 1}, [1, 2], "text", {"raw": True}]
    connection, = ws_platform.connections
    assert connection.path == "/machines/m-1/?token=" + logged_in
    out = log_lines(capsys)
    assert out == ["connecting machine...", "connected"]
    assert logged_in not in "".join(out)


def test_the_handler_is_awaited_before_the_next_frame_is_read(ws_platform):
    seen = []

    async def slow_handler(message):
        seen.append(("start", message))
        await asyncio.sleep(0.2)
        seen.append(("end", message))

    async def main():
        client = websocket.AsyncWebsocketClient(ws_platform.url, slow_handler, **FAST)
        await client.connect()
        receiving = asyncio.create_task(client.recieve())
        ws_platform.send({"n": 1})
        ws_platform.send({"n": 2})
        await until(lambda: len(seen) == 4)
        await stop(receiving)

    run(main)
    assert seen == [("start", {"n": 1}), ("end", {"n": 1}), ("start", {"n": 2}), ("end", {"n": 2})]


def test_an_unreachable_platform_is_retried_every_interval_until_it_answers(ws_platform, capsys):
    recorder = Recorder()
    ws_platform.stop()

    async def main():
        client = websocket.AsyncWebsocketClient(ws_platform.url, recorder.on_message,
                                                timeout=5, reconnection_interval=0.2)
        connecting = asyncio.create_task(client.connect())
        await asyncio.sleep(0.5)
        assert not connecting.done()
        ws_platform.start()
        await connecting

    run(main)
    out = log_lines(capsys)
    assert out[-2:] == ["connecting machine...", "connected"]
    failed = out[:-2]
    assert len(failed) >= 4 and failed == ["connecting machine...", "ERROR: machine connection error."] * (len(failed) // 2)


def test_an_upgrade_that_never_comes_is_abandoned_after_the_timeout(ws_platform, capsys):
    ws_platform.answer_upgrade = False

    async def main():
        client = websocket.AsyncWebsocketClient(ws_platform.url, None, timeout=0.3, reconnection_interval=0.05)
        connecting = asyncio.create_task(client.connect())
        started = time.monotonic()
        await until(lambda: len(ws_platform.connections) == 0 and "error" in capsys.readouterr().out, 5)
        assert 0.25 < time.monotonic() - started < 2
        assert not client.connecting
        await stop(connecting)

    run(main)


def test_a_failing_callback_keeps_the_connection_and_the_later_callbacks(ws_platform, capsys):
    recorder = Recorder()
    pause = 0.4

    async def main():
        client = websocket.AsyncWebsocketClient(ws_platform.url, recorder.on_message, timeout=5,
                                                reconnection_interval=pause)
        await client.add_connected_callback(recorder.callback("first", fail=True))
        await client.add_connected_callback(recorder.callback("second"))
        await client.add_connected_callback(recorder.callback("third"))
        await client.connect()
        returned = asyncio.get_running_loop().time()
        # the pause of a failed attempt comes after the last callback, before connect() returns
        assert recorder.events[-1] == ("done", "third") and returned - recorder.third_done >= pause
        receiving = asyncio.create_task(client.recieve())
        ws_platform.send({"still": "open"})
        await until(lambda: recorder.messages() == [{"still": "open"}])
        await stop(receiving)

    run(main)
    assert [name for kind, name in recorder.events if kind == "connected"] == ["first", "second", "third"]
    assert len(ws_platform.connections) == 1
    assert log_lines(capsys) == ["connecting machine...", "connected", "ERROR: machine connection error."]


def test_a_silent_healthy_connection_is_probed_without_a_word(ws_platform, capsys):
    recorder = Recorder()

    async def main():
        client = websocket.AsyncWebsocketClient(ws_platform.url, recorder.on_message,
                                                timeout=0.2, reconnection_interval=0.05)
        await client.connect()
        receiving = asyncio.create_task(client.recieve())
        await asyncio.sleep(1)  # five probes, each answered
        ws_platform.send({"after": "silence"})
        await until(lambda: recorder.messages() == [{"after": "silence"}])
        await stop(receiving)

    run(main)
    assert len(ws_platform.connections) == 1
    assert log_lines(capsys) == ["connecting machine...", "connected"]


# --- reconnecting ----------------------------------------------------------------------------------

RECONNECTION = ["disconnected", "connecting machine...", "connected"]


@pytest.mark.parametrize("break_it", ["server closes", "not json", "handler fails"])
def test_the_client_reconnects_and_calls_every_callback_again(ws_platform, capsys, break_it):
    recorder = Recorder()

    async def on_message(message):
        if message == {"fail": True}:
            raise ValueError("handler failed")
        await recorder.on_message(message)

    async def main():
        client = websocket.AsyncWebsocketClient(ws_platform.url, on_message, **FAST)
        await client.add_connected_callback(recorder.callback("session-1"))
        await client.connect()
        await client.add_connected_callback(recorder.callback("session-2"))
        receiving = asyncio.create_task(client.recieve())
        if break_it == "server closes":
            ws_platform.close()
        else:
            ws_platform.send("{not json" if break_it == "not json" else {"fail": True})
        second = await ws_platform.wait_connections(2)
        await until(lambda: len(recorder.connected("session-2")) == 1)
        ws_platform.send({"on": "second"}, connection=1)
        await until(lambda: recorder.messages() == [{"on": "second"}])
        assert client.ws.remote_address[1] == ws_platform.port and not second.closed
        await stop(receiving)

    run(main)
    assert recorder.connected("session-1") == ["connected", "connected"]
    assert ws_platform.connections[0].closed
    assert log_lines(capsys) == ["connecting machine...", "connected"] + RECONNECTION


def test_the_client_reconnects_after_the_platform_restarts(ws_platform, capsys):
    recorder = Recorder()

    async def main():
        client = websocket.AsyncWebsocketClient(ws_platform.url, recorder.on_message,
                                                timeout=5, reconnection_interval=0.2)
        await client.add_connected_callback(recorder.callback("s"))
        await client.connect()
        receiving = asyncio.create_task(client.recieve())
        await ws_platform.astop()
        await asyncio.sleep(0.6)
        ws_platform.start()
        await ws_platform.wait_connections(2)
        await until(lambda: len(recorder.connected("s")) == 2)
        await stop(receiving)

    run(main)
    out = log_lines(capsys)
    assert out[:4] == ["connecting machine...", "connected", "disconnected", "connecting machine..."]
    assert "ERROR: machine connection error." in out and out[-1] == "connected"


@pytest.mark.parametrize("backlog", [0, 100])
def test_a_frozen_link_fails_its_probe_and_is_replaced(ws_platform, freezing_proxy, capsys, backlog):
    recorder = Recorder()

    async def main():
        client = websocket.AsyncWebsocketClient(freezing_proxy.url + "/m/", recorder.on_message,
                                                timeout=0.3, reconnection_interval=0.05)
        await client.add_connected_callback(recorder.callback("s"))
        await client.connect()
        receiving = asyncio.create_task(client.recieve())
        freezing_proxy.freeze()
        frozen_at = time.monotonic()
        # Sends pile up on the dead link until its buffers are full: the probe's ping must not
        # wait behind them, and every stalled send goes out again on the new link, where the
        # time-out holds for each frame, not for the backlog ahead of it.
        sends = [asyncio.create_task(client.send_json({"pad": base64.b64encode(os.urandom(150_000)).decode()}))
                 for _ in range(backlog)]
        await ws_platform.wait_connections(2, timeout=20)
        if not backlog:
            # Given up within two time-outs of silence, then closed without waiting for the peer
            # (the library's own close time-outs would take half a minute); slack for a busy host.
            assert time.monotonic() - frozen_at < 0.6 + 3 * websocket.CLOSE_TIMEOUT + 4
        await asyncio.wait_for(asyncio.gather(*sends), 20)
        await until(lambda: len(recorder.connected("s")) == 2)
        ws_platform.send({"n": 1}, connection=1)
        await until(lambda: recorder.messages() == [{"n": 1}])
        await stop(receiving)

    run(main)
    # With sends stalled on it, the first to time out ends the link, before the probe would.
    stalled = ["ERROR: machine connection error."] if backlog else []
    assert log_lines(capsys) == ["connecting machine...", "connected"] + stalled + RECONNECTION


# Incompressible, under the peer's 1 MiB frame limit: a handful fill the socket buffers.
PAD = base64.b64encode(os.urandom(675_000)).decode()


@pytest.mark.parametrize("sender", ["the handler", "a task"])
def test_a_send_the_platform_never_takes_ends_the_link_and_goes_out_on_the_next(ws_platform, capsys, monkeypatch,
                                                                             sender):
    # The platform keeps the link open and goes on talking, but reads nothing more: no frame
    # stops coming and no probe is due, only the stalled send can tell.
    monkeypatch.setattr(websocket, "CLOSE_TIMEOUT", 0.2)  # each step of closing the stalled link

    async def main():
        client = None

        async def send_all():
            for n in range(30):
                await client.send_json({"n": n, "pad": PAD})

        async def on_message(message):
            if message == {"go": True}:
                await send_all()

        client = websocket.AsyncWebsocketClient(ws_platform.url, on_message, timeout=0.5,
                                                reconnection_interval=0.05)
        await client.connect()
        receiving = asyncio.create_task(client.recieve())
        ws_platform.stop_reading()
        if sender == "the handler":
            ws_platform.send({"go": True})
        else:
            sending = asyncio.create_task(send_all())
        deadline = time.monotonic() + 20  # the time-out, the close's own and a busy host's slack
        while len(ws_platform.connections) < 2:
            assert time.monotonic() < deadline, f"no reconnection: {log_lines(capsys)}"
            if not ws_platform.connections[0].closed:
                try:
                    ws_platform.send({"tick": 1}, connection=0)
                except websockets.ConnectionClosed:
                    pass
            await asyncio.sleep(0.05)
        second = ws_platform.connections[1]
        await until(lambda: second.frames and json.loads(second.frames[-1])["n"] == 29, 20)
        if sender == "a task":
            await sending
        await stop(receiving)
        return second

    second = asyncio.run(asyncio.wait_for(main(), 60))
    # The stalled frame and every later one go out on the new link, in order.
    sent = [frame["n"] for frame in second.json_frames()]
    assert 0 < sent[0] and sent == list(range(sent[0], 30))
    assert log_lines(capsys) == ["connecting machine...", "connected", "ERROR: machine connection error."] + RECONNECTION


def test_a_failed_close_is_reported_and_the_reconnection_goes_on(ws_platform, capsys):
    class Unclosable:
        def __init__(self, connection):
            self._connection = connection

        def __getattr__(self, name):
            return getattr(self._connection, name)

        async def close(self):
            raise RuntimeError("socket in a bad state")

    async def main():
        client = websocket.AsyncWebsocketClient(ws_platform.url, Recorder().on_message, **FAST)
        await client.connect()
        client.ws = Unclosable(client.ws)
        receiving = asyncio.create_task(client.recieve())
        ws_platform.send("not json")
        await ws_platform.wait_connections(2)
        await until(lambda: not client.connecting and not isinstance(client.ws, Unclosable))
        await stop(receiving)

    run(main)
    assert log_lines(capsys)[2:] == ["disconnected", "ERROR: error when closing websocket: socket in a bad state",
                                     "connecting machine...", "connected"]


# --- sending ---------------------------------------------------------------------------------------

def test_send_json_waits_for_a_connection_and_loses_nothing_across_a_reconnect(ws_platform, capsys):
    async def main():
        client = websocket.AsyncWebsocketClient(ws_platform.url, Recorder().on_message, **FAST)
        early = asyncio.create_task(client.send_json({"n": 0}))  # before any connection
        await asyncio.sleep(0.1)
        assert not early.done()
        await client.connect()
        await early
        receiving = asyncio.create_task(client.recieve())
        await ws_platform.wait_frames(1)

        ws_platform.close()
        await until(lambda: client.ws.closed)
        sends = [asyncio.create_task(client.send_json({"n": n})) for n in (1, 2, 3)]
        await ws_platform.wait_connections(2)
        await asyncio.wait_for(asyncio.gather(*sends), 5)
        await ws_platform.wait_frames(4)
        await stop(receiving)

    run(main)
    first, second = ws_platform.connections
    assert first.json_frames() == [{"n": 0}]
    assert sorted(second.json_frames(), key=lambda m: m["n"]) == [{"n": 1}, {"n": 2}, {"n": 3}]
    assert "ERROR" not in "".join(log_lines(capsys))


def test_a_reply_sent_by_the_handler_across_a_lost_link_goes_out_once_on_the_new_one(ws_platform, capsys):
    async def main():
        client = None

        async def on_message(message):
            if message == {"n": 1}:  # the platform drops the link before the reply is sent
                ws_platform.close()
                await until(lambda: client.ws.closed)
            await client.send_json({"reply to": message})

        client = websocket.AsyncWebsocketClient(ws_platform.url, on_message, **FAST)
        await client.connect()
        receiving = asyncio.create_task(client.recieve())
        ws_platform.send({"n": 1})
        second = await ws_platform.wait_connections(2)
        await until(lambda: second.frames)
        ws_platform.send({"n": 2}, connection=1)  # the loop reads the new link after the handler
        await until(lambda: len(second.frames) == 2)
        await stop(receiving)

    run(main)
    first, second = ws_platform.connections
    assert first.frames == []
    assert second.json_frames() == [{"reply to": {"n": 1}}, {"reply to": {"n": 2}}]
    assert log_lines(capsys)[2:5] == RECONNECTION


def test_send_json_of_a_value_without_json_form_fails_at_once(ws_platform):
    async def main():
        client = websocket.AsyncWebsocketClient(ws_platform.url, None, **FAST)
        await client.connect()
        with pytest.raises(TypeError):
            await client.send_json({"when": object()})
        await client.send_json({"ok": 1})
        await ws_platform.wait_frames(1)

    run(main)
    assert ws_platform.json_frames() == [{"ok": 1}]


@pytest.mark.parametrize("platform", ["stopped", "never answers the upgrade"])
def test_cancellation_ends_the_retry_loops(ws_platform, platform):
    if platform == "stopped":
        ws_platform.stop()
    else:
        ws_platform.answer_upgrade = False

    async def main():
        client = websocket.AsyncWebsocketClient(ws_platform.url, None, timeout=5, reconnection_interval=0.05)
        for operation in (client.connect(), client.send_json({"n": 1})):
            task = asyncio.create_task(operation)
            await asyncio.sleep(0.3)
            await stop(task)
            # A cancelled attempt is not one still under way.
            assert client.connecting is False

    run(main)
    assert json.dumps(ws_platform.frames) == "[]"
