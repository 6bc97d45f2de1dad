"""The platform's peers under one name, for tests that import them from here: the REST API,
the file server, the WebSocket endpoint with its freezing proxy, and the fake clock."""
from fakes.fake_clock import FakeClock
from fakes.file_server import FileServer
from fakes.freezing_proxy import FreezingProxy
from fakes.http_peer import Request
from fakes.rest_platform import FakePlatform, Reply
from fakes.websocket_server import Connection, WebSocketServer

__all__ = ["Connection", "FakeClock", "FakePlatform", "FileServer", "FreezingProxy", "Reply",
           "Request", "WebSocketServer"]
