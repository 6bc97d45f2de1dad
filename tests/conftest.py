"""The suite's process set-up: a private home folder, Python's SIGINT handler, `tests/fakes`
importable as `fakes` and its fixtures loaded for every test module."""
import atexit
import importlib
import os
import shutil
import signal
import sys
import tempfile

# The in-process tests must never touch the real home folder: point HOME at a private one
# before anything imports the package.
_SESSION_HOME = tempfile.mkdtemp(prefix="zorbel-home-")
os.environ["HOME"] = _SESSION_HOME
# Each process that loads this file (the suite, and children that import a test module) removes
# its own home folder when it ends.
atexit.register(shutil.rmtree, _SESSION_HOME, ignore_errors=True)

# A runner that starts the suite in the background leaves SIGINT ignored, and the children
# would inherit that: the Ctrl-C tests need Python's own handler.
if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)  # makes tests/fakes importable as `fakes`

pytest_plugins = ["fakes.fixtures"]


def load(name):
    """Imports a module by dotted name (class bodies mangle `__internal`, importlib does not)."""
    return importlib.import_module(name)
