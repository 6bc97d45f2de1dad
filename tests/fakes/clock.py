"""`FakeClock` stands in for the `time`/`asyncio` waits of a module."""
import asyncio
import time


class FakeClock:
    """Stands in for a module's `time` (or the `sleep` of its `asyncio`): every wait is
    recorded in `sleeps` and returns at once; `at(n, action)` runs `action()` during the n-th
    wait. Other attributes are the real module's (`time.time`, `asyncio.wait_for`, ...)."""

    def __init__(self, real=time):
        self._real = real
        self.sleeps = []
        self._actions = {}

    def __getattr__(self, name):
        return getattr(self._real, name)

    def at(self, count, action):
        self._actions.setdefault(count, []).append(action)

    def _wait(self, seconds):
        self.sleeps.append(seconds)
        for action in self._actions.pop(len(self.sleeps), []):
            action()

    def sleep(self, seconds, *args, **kwargs):
        self._wait(seconds)
        if self._real is asyncio:
            return self._real.sleep(0)
        return None
