"""The HTTP side shared by the REST and file peers: the recorded `Request`, the request handler
and `HttpPeer`, a threaded server on a fixed port that can be taken down and up again."""
import email.message
import http.server
import json
import socket
import socketserver
import sys
import threading
import time
import urllib.parse

from fakes.peer import HOST, ServerPeer


class Request:
    """One request as a server received it."""

    def __init__(self, method, target, headers, body=b""):
        self.method = method
        self.target = target
        split = urllib.parse.urlsplit(target)
        self.path = split.path
        self.query_string = split.query
        self.query = dict(urllib.parse.parse_qsl(split.query, keep_blank_values=True))
        self.headers = headers  # case-insensitive lookup; `"Name" in headers` works
        self.body = body
        self.time = time.monotonic()

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return f"<Request {self.method} {self.target}>"


def _headers(pairs):
    message = email.message.Message()
    for name, value in pairs:
        message[name] = value
    return message


class _ThreadingServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        # A client that gave up (a time-out under test) is no fault of the peer's, and its
        # traceback would land in whatever test runs next.
        if isinstance(sys.exc_info()[1], ConnectionError):
            return
        super().handle_error(request, client_address)


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _record(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        request = Request(self.command, self.path, _headers(self.headers.items()), body)
        self.server.owner.requests.append(request)
        return request

    def _drop(self):
        """Ends the connection without (the rest of) a reply."""
        try:
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.close_connection = True

    def do_GET(self):
        self.server.owner.handle(self, self._record())

    do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_GET


class HttpPeer(ServerPeer):
    """Records every request in `requests` and hands it to `handle(handler, request)`."""

    def __init__(self, port=0):
        self.port = port
        self.requests = []
        self._placeholder = None
        self._lock = threading.Lock()

    @property
    def url(self):
        return f"http://{HOST}:{self.port}"

    def _make_server(self):
        server = _ThreadingServer((HOST, self.port), _Handler)
        server.owner = self
        self.port = server.server_address[1]
        return server

    def _start(self):
        self.up()

    def _stop(self):
        with self._lock:
            super()._stop()
            self._release_port()

    def up(self):
        with self._lock:
            if self._server is None:
                self._release_port()
                super()._start()

    def down(self):
        """Stops listening; connection attempts are refused until `up()`. The port stays
        reserved by a bound socket that does not listen."""
        with self._lock:
            super()._stop()
            placeholder = socket.socket()
            placeholder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            placeholder.bind((HOST, self.port))
            self._placeholder = placeholder

    def _release_port(self):
        if self._placeholder is not None:
            self._placeholder.close()
            self._placeholder = None

    def wait_requests(self, count, timeout=10, **match):
        """Blocks until `count` matching requests have arrived; returns them."""
        deadline = time.monotonic() + timeout
        while True:
            found = self.requests_to(**match)
            if len(found) >= count:
                return found
            if time.monotonic() > deadline:
                raise TimeoutError(f"{len(found)} of {count} requests arrived: {self.requests}")
            time.sleep(0.01)

    def requests_to(self, path=None, method=None):
        return [r for r in list(self.requests)
                if (path is None or r.path == path) and (method is None or r.method == method)]
