"""The suite's fixtures over the peers in `fakes` (loaded by the root conftest's
`pytest_plugins`, so every test module can name them)."""
import importlib
import os
import subprocess
import sys
import textwrap

import pytest

from fakes.container_engine import ContainerEngine
from fakes.host_programs import FakeBin
from fakes.clock import FakeClock
from fakes.keras_ocr_stub import KerasOCR
from fakes.transformers_stub import Transformers
from fakes.file_server import FileServer
from fakes.freezing_proxy import FreezingProxy
from fakes.peer_loop import PeerLoop
from fakes.rest_platform import FakePlatform
from fakes.server_stack import ServerStack
from fakes.websocket_server import WebSocketServer


@pytest.fixture
def home(tmp_path, monkeypatch):
    """A fresh home folder for this test (for subprocesses and code that reads HOME per call)."""
    path = tmp_path / "home"
    path.mkdir()
    monkeypatch.setenv("HOME", str(path))
    return path


@pytest.fixture
def fake_bin(tmp_path, monkeypatch):
    """Fake host programs first on PATH (see FakeBin)."""
    folder = tmp_path / "bin"
    folder.mkdir()
    monkeypatch.setenv("PATH", f"{folder}{os.pathsep}{os.environ.get('PATH', '')}")
    return FakeBin(folder)


@pytest.fixture
def run_python(tmp_path):
    """Runs `code` in a fresh interpreter of the venv (cwd outside the source tree), after the
    command words of `prefix` (such as one that enters another network namespace)."""

    def run(code, env=None, timeout=60, check=True, prefix=(), **kwargs):
        full_env = dict(os.environ)
        full_env.update(env or {})
        result = subprocess.run([*prefix, sys.executable, "-c", textwrap.dedent(code)], cwd=tmp_path,
                                env=full_env, capture_output=True, text=True, timeout=timeout,
                                **kwargs)
        if check and result.returncode != 0:
            raise AssertionError(f"snippet failed ({result.returncode}):\n{result.stdout}\n{result.stderr}")
        return result

    return run


def _served(peer):
    """Runs `peer` for one test (the lifecycle every peer shares)."""
    with peer:
        yield peer


@pytest.fixture
def fake_platform():
    """The platform's REST API on loopback (see FakePlatform)."""
    yield from _served(FakePlatform())


@pytest.fixture
def file_server():
    yield from _served(FileServer())


@pytest.fixture
def ws_platform():
    """The platform's WebSocket endpoint on loopback (see WebSocketServer)."""
    yield from _served(WebSocketServer())


@pytest.fixture
def freezing_proxy(ws_platform):
    """A proxy in front of `ws_platform` whose open links can be frozen; connect to its url."""
    yield from _served(FreezingProxy(ws_platform.port))


@pytest.fixture
def fake_clock():
    return FakeClock()


@pytest.fixture
def accounts_db(tmp_path, monkeypatch):
    """A fresh, empty local database (with its tables) behind the process's one session."""
    persistance_config = importlib.import_module("zorbel.__internal.data.persistance.config")
    session = persistance_config.session
    session.close()
    monkeypatch.setattr(persistance_config, "database_path", str(tmp_path / "zorbel.db"))
    persistance_config.create_tables()
    yield session
    session.rollback()
    session.close()


@pytest.fixture
def logged_in(accounts_db):
    """A stored account "alice" whose token is returned."""
    token = "tok-alice-1"
    importlib.import_module("zorbel.__internal.data.user.authentication").save_authorization_token(
        "alice", token)
    return token


@pytest.fixture
def server_stack(tmp_path):
    """The algorithm server on its fixed ports in a private network (see ServerStack)."""
    with ServerStack(tmp_path / "server") as stack:
        yield stack


@pytest.fixture
def keras_ocr(monkeypatch):
    """A recording keras-ocr in sys.modules (see KerasOCR)."""
    library = KerasOCR()
    monkeypatch.setitem(sys.modules, "keras_ocr", library.module)
    return library


@pytest.fixture
def transformers(monkeypatch):
    """A recording transformers in sys.modules, over the real torch (see Transformers)."""
    import torch
    library = Transformers(torch)
    library.install(monkeypatch)
    return library


@pytest.fixture(scope="session")
def container_engine():
    """The real container engine, one per test session (see ContainerEngine)."""
    with ContainerEngine() as engine:
        yield engine


@pytest.fixture
def engine(container_engine, monkeypatch):
    """The session's engine, clean for this test, reached through DOCKER_HOST (its recording
    proxy)."""
    container_engine.reset()
    monkeypatch.setenv("DOCKER_HOST", container_engine.url)
    yield container_engine


@pytest.fixture
def engine_network(engine):
    """This test's thread inside the engine's network namespace, where published ports are
    reachable; the threads and processes it starts meanwhile are there too."""
    with engine.network():
        yield engine


@pytest.fixture(scope="session")
def engine_peer_loop(container_engine):
    """An event loop for asynchronous peers whose thread lives in the engine's namespace."""
    with container_engine.network():
        return PeerLoop()


# The platform's peers inside the engine's namespace, for an agent that must reach them and an
# algorithm container at once.
@pytest.fixture
def engine_fake_platform(engine_network):
    yield from _served(FakePlatform())


@pytest.fixture
def engine_ws_platform(engine_network, engine_peer_loop):
    yield from _served(WebSocketServer(peer_loop=engine_peer_loop))


@pytest.fixture
def engine_file_server(engine_network):
    yield from _served(FileServer())


class InTheEngineNetwork:
    """A base for test classes whose agent runs inside the engine's network namespace: the
    platform's peers it talks to are the ones served there."""

    @pytest.fixture
    def fake_platform(self, engine_fake_platform):
        return engine_fake_platform

    @pytest.fixture
    def ws_platform(self, engine_ws_platform):
        return engine_ws_platform


@pytest.fixture(scope="session")
def latin1_locale(tmp_path_factory):
    """The environment of a Latin-1 locale, built offline from the system's locale sources."""
    folder = tmp_path_factory.mktemp("locales")
    subprocess.run(["localedef", "-i", "en_US", "-f", "ISO-8859-1", str(folder / "en_US.ISO-8859-1")],
                   check=True, capture_output=True, timeout=60)
    return {"LOCPATH": str(folder), "LANG": "en_US.ISO-8859-1", "LC_ALL": "en_US.ISO-8859-1"}
