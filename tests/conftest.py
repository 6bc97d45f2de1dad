"""Shared fixtures: a private home (and so system folder), fake host programs first on PATH,
and fresh interpreters for load-time behaviour."""
import importlib
import json
import os
import shlex
import signal
import subprocess
import sys
import tempfile
import textwrap

import pytest

# The in-process tests must never touch the real home folder: point HOME at a private one
# before anything imports the package.
_SESSION_HOME = tempfile.mkdtemp(prefix="zorbel-home-")
os.environ["HOME"] = _SESSION_HOME

# A runner that starts the suite in the background leaves SIGINT ignored, and the children
# would inherit that: the Ctrl-C tests need Python's own handler.
if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)  # makes tests/fakes importable as `fakes`


def load(name):
    """Imports a module by dotted name (class bodies mangle `__internal`, importlib does not)."""
    return importlib.import_module(name)


@pytest.fixture
def home(tmp_path, monkeypatch):
    """A fresh home folder for this test (for subprocesses and code that reads HOME per call)."""
    path = tmp_path / "home"
    path.mkdir()
    monkeypatch.setenv("HOME", str(path))
    return path


class FakeBin:
    """A folder of fake host programs, first on PATH; each records its argv as a JSON line."""

    def __init__(self, folder):
        self.folder = folder
        self.log = folder / "calls.jsonl"

    def add(self, name, script="", exit_code=0):
        """Adds program `name` running the shell `script` after recording its arguments."""
        path = self.folder / name
        path.write_text(textwrap.dedent(f"""\
            #!/bin/sh
            {shlex.quote(sys.executable)} -c 'import json,sys; sys.stdout.write(json.dumps(sys.argv[1:]) + chr(10))' \
              {shlex.quote(name)} "$@" >> {shlex.quote(str(self.log))}
            {textwrap.dedent(script)}
            exit {exit_code}
            """))
        path.chmod(0o755)
        return path

    def calls(self, name=None):
        if not self.log.exists():
            return []
        rows = [json.loads(line) for line in self.log.read_text().splitlines()]
        return [row[1:] for row in rows if name is None or row[0] == name]


@pytest.fixture
def fake_bin(tmp_path, monkeypatch):
    folder = tmp_path / "bin"
    folder.mkdir()
    monkeypatch.setenv("PATH", f"{folder}{os.pathsep}{os.environ.get('PATH', '')}")
    return FakeBin(folder)


@pytest.fixture
def run_python(tmp_path):
    """Runs `code` in a fresh interpreter of the venv (cwd outside the source tree)."""

    def run(code, env=None, timeout=60, check=True, **kwargs):
        full_env = dict(os.environ)
        full_env.update(env or {})
        result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=tmp_path,
                                env=full_env, capture_output=True, text=True, timeout=timeout,
                                **kwargs)
        if check and result.returncode != 0:
            raise AssertionError(f"snippet failed ({result.returncode}):\n{result.stdout}\n{result.stderr}")
        return result

    return run
