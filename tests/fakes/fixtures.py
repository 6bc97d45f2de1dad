"""pytest fixtures over the loopback platform peers of `fakes.platform`.

Use them from a test module with
    from fakes.fixtures import fake_platform, file_server, ws_platform  # noqa: F401
(or list "fakes.fixtures" in the root conftest's `pytest_plugins`).
"""
import importlib

import pytest

from fakes.platform import FakeClock, FakePlatform, FileServer, FreezingProxy, WebSocketServer


@pytest.fixture
def fake_platform():
    """The platform's REST API on loopback (see FakePlatform)."""
    with FakePlatform() as server:
        yield server


@pytest.fixture
def file_server():
    with FileServer() as server:
        yield server


@pytest.fixture
def ws_platform():
    """The platform's WebSocket endpoint on loopback (see WebSocketServer)."""
    with WebSocketServer() as server:
        yield server


@pytest.fixture
def freezing_proxy(ws_platform):
    """A proxy in front of `ws_platform` whose open links can be frozen; connect to its url."""
    with FreezingProxy(ws_platform.port) as proxy:
        yield proxy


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
