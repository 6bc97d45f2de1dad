"""The event loop in a daemon thread that runs the asynchronous peers, and `LoopPeer`, the
lifecycle of a server started and stopped by coroutines on it."""
import asyncio
import threading

from fakes.peer import Peer


class PeerLoop:
    """One event loop in a daemon thread, shared by the asynchronous peers."""

    _instance = None
    _guard = threading.Lock()

    def __init__(self):
        self.loop = asyncio.new_event_loop()
        threading.Thread(target=self.loop.run_forever, daemon=True).start()

    @classmethod
    def get(cls):
        with cls._guard:
            if cls._instance is None:
                cls._instance = cls()
            return cls._instance

    def run(self, coroutine, timeout=30):
        return asyncio.run_coroutine_threadsafe(coroutine, self.loop).result(timeout)


class LoopPeer(Peer):
    """A server run by coroutines `_serve`/`_close` on the shared peer loop."""

    def _start(self):
        self._peer.run(self._serve())

    def _stop(self):
        self._peer.run(self._close())
