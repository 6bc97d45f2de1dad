"""`Recorder`: the call log that the fake libraries keep."""


class Recorder:
    """Every call as a (name, args, kwargs) tuple in `calls`, in order."""

    def __init__(self):
        self.calls = []

    def record(self, name, *args, **kwargs):
        self.calls.append((name, args, kwargs))

    def names(self):
        return [name for name, _, _ in self.calls]
