"""The lifecycle every loopback peer shares, and the waits its tests use.

    peer = SomePeer(...).start()     # serving on return; start() returns the peer
    peer.stop()                      # safe to call again, or on a peer never started
    with SomePeer(...) as peer: ...  # the same two steps

`ServerPeer` runs a `socketserver` server in a daemon thread, so a client under test may block
its own thread or event loop without stalling the peer.
"""
import asyncio
import threading
import time

HOST = "127.0.0.1"


class Peer:
    """start/stop and the context manager over them; subclasses write `_start` and `_stop`."""

    _running = False

    def start(self):
        if not self._running:
            self._start()
            self._running = True
        return self

    def stop(self):
        if self._running:
            self._running = False
            self._stop()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _start(self):
        raise NotImplementedError

    def _stop(self):
        raise NotImplementedError


class ServerPeer(Peer):
    """A `socketserver` server made by `_make_server()`, served from a daemon thread."""

    _server = None

    def _make_server(self):
        raise NotImplementedError

    def _start(self):
        self._server = self._make_server()
        threading.Thread(target=self._server.serve_forever, args=(0.05,), daemon=True).start()

    def _stop(self):
        server, self._server = self._server, None
        if server is not None:
            server.shutdown()
            server.server_close()


def wait_until(predicate, timeout, what):
    """Blocks until `predicate()` holds; TimeoutError naming `what` after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise TimeoutError(what)
        time.sleep(0.01)


async def await_until(predicate, timeout, what):
    """`wait_until` for a caller on an event loop that must keep running meanwhile."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise TimeoutError(what)
        await asyncio.sleep(0.01)
