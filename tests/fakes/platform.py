"""Loopback peers of the platform: its REST API, a file server and its WebSocket endpoint.

All servers run on 127.0.0.1 on ports of their own, in background threads, so a client under
test may block its own thread or event loop without stalling them. Every server records what
it was sent; tests read the records directly (lists are appended to from server threads).

REST (`FakePlatform`):
    platform = FakePlatform().start()
    platform.reply("GET", "/v1/versions/", 200, {"api": "v1"})     # standing reply
    platform.script("GET", "/v1/tasks/7/", Reply(200, {...}), Reply.drop(), ...)  # one per request
    platform.respond("POST", "/v1/x/", lambda request: Reply(201, request.json()))
    platform.requests[-1].method / .path / .query / .headers / .body / .json()
    platform.wait_requests(2, path="/v1/x/")   # blocking, for clients in another thread
    platform.down(); platform.up()         # connections refused meanwhile, port kept
    platform.stop()
  A dropped connection is one failed connection: urllib3 retries a GET three times by itself,
  so one failed HttpRequest attempt of a GET takes four drops. To be "down for N attempts",
  go `down()` and come `up()` from a FakeClock action at the N-th retry wait.

Files (`FileServer`):
    files = FileServer().start()
    url = files.add("/a.bin", data, content_length=False, honour_range=False,
                    chunk_size=1000, chunk_delay=0.2, drop_after=4096, drops=1, status=200,
                    headers_delay=0.5, range_start=None)
    url = files.add_file("/big.bin", "/path/on/disk")   # served with sendfile()
    files.requests  -> [Request] (headers hold "Range" when one was sent)

WebSocket (`WebSocketServer`, on the `websockets` library):
    ws = WebSocketServer().start();  ws.url  -> "ws://127.0.0.1:PORT"
    await ws.wait_connections(2)      # from any event loop; ws.connections[i].path/.query/.frames
    ws.send({"a": 1}); ws.send("not json"); ws.close(code=1000)      # on the newest connection
    ws.answer_upgrade = False          # accept TCP, read the upgrade request, never answer
    ws.stop(); ws.start()              # restart on the same port (`await ws.astop()` from the
                                       # event loop that runs the client)
    ws.on_frame = lambda connection, frame: {"echo": frame}   # scripted answers
    proxy = FreezingProxy(ws.port).start(); proxy.url; proxy.freeze()  # current links go silent

`FakeClock` stands in for the `time`/`asyncio` waits of a module: it records every wait,
returns at once and can run an action at the n-th wait (for example `platform.up`).
"""
import asyncio
import email.message
import http.server
import json
import os
import socket
import socketserver
import threading
import time
import urllib.parse

HOST = "127.0.0.1"


# --- shared ------------------------------------------------------------------------------------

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


class _HttpPeer:
    """A threaded HTTP server on a fixed port that can be taken down and up again."""

    def __init__(self, port=0):
        self.port = port
        self.requests = []
        self._server = None
        self._placeholder = None
        self._lock = threading.Lock()

    @property
    def url(self):
        return f"http://{HOST}:{self.port}"

    def start(self):
        self.up()
        return self

    def up(self):
        with self._lock:
            if self._server is not None:
                return
            if self._placeholder is not None:
                self._placeholder.close()
                self._placeholder = None
            server = _ThreadingServer((HOST, self.port), _Handler)
            server.owner = self
            self.port = server.server_address[1]
            self._server = server
            threading.Thread(target=server.serve_forever, args=(0.05,), daemon=True).start()

    def down(self):
        """Stops listening; connection attempts are refused until `up()`. The port stays
        reserved by a bound socket that does not listen."""
        with self._lock:
            self._close_server()
            placeholder = socket.socket()
            placeholder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            placeholder.bind((HOST, self.port))
            self._placeholder = placeholder

    def stop(self):
        with self._lock:
            self._close_server()
            if self._placeholder is not None:
                self._placeholder.close()
                self._placeholder = None

    def _close_server(self):
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            self._server = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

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


# --- REST --------------------------------------------------------------------------------------

class Reply:
    """A scripted reply. `body`: a dict or list goes as JSON, bytes or str as they are, None as
    an empty body. `headers`: a dict, or a list of (name, value) pairs for repeated headers
    such as Set-Cookie. `delay`: seconds to wait before answering. `drop()`: close the
    connection without any reply."""

    def __init__(self, status=200, body=None, headers=None, delay=0, drop=False):
        self.status = status
        self.body = body
        self.headers = list(headers.items()) if isinstance(headers, dict) else list(headers or [])
        self.delay = delay
        self.dropped = drop

    @classmethod
    def drop(cls, delay=0):
        return cls(delay=delay, drop=True)

    def encoded(self):
        body = self.body
        if body is None:
            return b"", None
        if isinstance(body, (dict, list, int, float, bool)):
            return json.dumps(body).encode(), "application/json"
        if isinstance(body, str):
            return body.encode(), "text/html; charset=utf-8"
        return bytes(body), "application/octet-stream"


NOT_SCRIPTED = Reply(404, {"error": "not scripted"})


class FakePlatform(_HttpPeer):
    """The platform's REST API. Routes are (method, path without query); a route answers its
    scripted replies one per request, then its standing reply; unknown routes get 404. A
    reply may also be a callable taking the Request and returning a Reply."""

    def __init__(self, port=0):
        super().__init__(port)
        self._standing = {}
        self._scripts = {}

    def reply(self, method, path, status=200, body=None, headers=None, delay=0):
        self._standing[(method, path)] = Reply(status, body, headers, delay)

    def respond(self, method, path, reply):
        """Standing reply given as a Reply or a callable(Request) -> Reply."""
        self._standing[(method, path)] = reply

    def script(self, method, path, *replies):
        self._scripts.setdefault((method, path), []).extend(replies)

    def _next_reply(self, request):
        key = (request.method, request.path)
        with self._lock:
            queue = self._scripts.get(key)
            reply = queue.pop(0) if queue else self._standing.get(key, NOT_SCRIPTED)
        return reply(request) if callable(reply) else reply

    def handle(self, handler, request):
        reply = self._next_reply(request)
        if reply.delay:
            time.sleep(reply.delay)
        if reply.dropped:
            handler._drop()
            return
        body, content_type = reply.encoded()
        handler.send_response(reply.status)
        headers = {"Connection": "close", "Content-Length": str(len(body))}
        if content_type:
            headers["Content-Type"] = content_type
        given = {name.lower() for name, _ in reply.headers}
        pairs = [(n, v) for n, v in headers.items() if n.lower() not in given] + reply.headers
        for name, value in pairs:
            handler.send_header(name, value)
        handler.end_headers()
        if request.method != "HEAD":
            handler.wfile.write(body)
        handler.close_connection = True


# --- files -------------------------------------------------------------------------------------

class _Served:
    def __init__(self, data=None, path=None, content_length=True, honour_range=True, status=200,
                 headers_delay=0, chunk_size=64 * 1024, chunk_delay=0, drop_after=None, drops=1,
                 headers=None, range_start=None):
        self.data = data
        self.path = path
        self.content_length = content_length
        self.honour_range = honour_range
        self.status = status
        self.headers_delay = headers_delay
        self.chunk_size = chunk_size
        self.chunk_delay = chunk_delay
        self.drop_after = drop_after
        self.drops = drops
        self.headers = dict(headers or {})
        self.range_start = range_start

    @property
    def size(self):
        return len(self.data) if self.path is None else os.path.getsize(self.path)


def _parse_range(header, size):
    """(first, last) of a "bytes=first-[last]" header, or "invalid" when it cannot be met."""
    if not header or not header.startswith("bytes="):
        return None
    first, _, last = header[len("bytes="):].partition("-")
    try:
        first = int(first)
        last = int(last) if last else size - 1
    except ValueError:
        return None
    if first >= size:
        return "invalid"
    return first, min(last, size - 1)


class FileServer(_HttpPeer):
    """Serves files by path with Content-Length present or absent, `Range` honoured or
    ignored, error statuses, a pause before the headers, a throttled body (`chunk_size` bytes
    every `chunk_delay` seconds) and drops after `drop_after` body bytes (the first `drops`
    requests only); `range_start` makes it answer every Range from that offset instead."""

    def __init__(self, port=0):
        super().__init__(port)
        self._files = {}

    def add(self, path, data, **options):
        self._files[path] = _Served(data=bytes(data), **options)
        return self.url + path

    def add_file(self, path, file_path, **options):
        self._files[path] = _Served(path=str(file_path), **options)
        return self.url + path

    def change(self, path, **options):
        for name, value in options.items():
            setattr(self._files[path], name, value)

    def handle(self, handler, request):
        served = self._files.get(request.path)
        if served is None:
            self._send_head(handler, 404, {"Content-Length": "9"})
            handler.wfile.write(b"not found")
            return
        if served.headers_delay:
            time.sleep(served.headers_delay)
        size = served.size
        if served.status != 200:
            page = b"<html><body>error</body></html>"
            self._send_head(handler, served.status, {"Content-Type": "text/html",
                                                     "Content-Length": str(len(page))})
            handler.wfile.write(page)
            return
        first, last, status = 0, size - 1, 200
        headers = dict(served.headers)
        wanted = _parse_range(request.headers.get("Range"), size) if served.honour_range else None
        if wanted == "invalid":
            self._send_head(handler, 416, {"Content-Range": f"bytes */{size}", "Content-Length": "0"})
            return
        if wanted and served.range_start is not None:
            wanted = (served.range_start, wanted[1])  # a server that miscounts
        if wanted:
            first, last = wanted
            status = 206
            headers["Content-Range"] = f"bytes {first}-{last}/{size}"
        count = last - first + 1
        if served.content_length:
            headers["Content-Length"] = str(count)
        headers.setdefault("Content-Type", "application/octet-stream")
        self._send_head(handler, status, headers)
        if request.method == "HEAD":
            return
        limit = count
        drop = served.drop_after is not None and served.drops > 0
        if drop:
            served.drops -= 1
            limit = min(count, served.drop_after)
        self._send_body(handler, served, first, limit)
        if drop:
            handler._drop()

    @staticmethod
    def _send_head(handler, status, headers):
        handler.send_response(status)
        handler.send_header("Connection", "close")
        for name, value in headers.items():
            handler.send_header(name, value)
        handler.end_headers()
        handler.close_connection = True

    @staticmethod
    def _send_body(handler, served, offset, count):
        handler.wfile.flush()
        try:
            if served.path is not None and not served.chunk_delay:
                with open(served.path, "rb") as source:
                    handler.connection.sendfile(source, offset, count)
                return
            view = memoryview(served.data) if served.path is None else None
            sent = 0
            while sent < count:
                size = min(served.chunk_size, count - sent)
                if view is not None:
                    chunk = view[offset + sent: offset + sent + size]
                else:
                    with open(served.path, "rb") as source:
                        source.seek(offset + sent)
                        chunk = source.read(size)
                handler.wfile.write(chunk)
                handler.wfile.flush()
                sent += size
                if served.chunk_delay and sent < count:
                    time.sleep(served.chunk_delay)
        except (BrokenPipeError, ConnectionResetError):
            handler.close_connection = True


# --- WebSocket ---------------------------------------------------------------------------------

class _PeerLoop:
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


async def _poll(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise TimeoutError(what)
        await asyncio.sleep(0.01)


def _poll_blocking(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise TimeoutError(what)
        time.sleep(0.01)


class _LoopPeer:
    """A server run by coroutines `_start`/`_stop` on the shared peer loop."""

    def start(self):
        self._peer.run(self._start())
        return self

    def stop(self):
        if self._server is not None:
            self._peer.run(self._stop())

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


class Connection:
    """One accepted WebSocket connection: its request path, query and received frames."""

    def __init__(self, websocket):
        self.websocket = websocket
        self.path = websocket.path
        split = urllib.parse.urlsplit(websocket.path)
        self.query_string = split.query
        self.query = dict(urllib.parse.parse_qsl(split.query, keep_blank_values=True))
        self.frames = []
        self.closed = False

    def json_frames(self):
        return [json.loads(frame) for frame in self.frames]


class WebSocketServer(_LoopPeer):
    """The platform's WebSocket endpoint. Records every connection (path, query string) and
    every frame it receives; sends frames and closes on request; can stop and start again on
    the same port, and can accept connections without ever answering their upgrade request.
    `on_frame(connection, frame)`, when set, is called for each frame received (in the
    server's loop); a non-None result is sent back on that connection."""

    def __init__(self, port=0):
        self.port = port
        self.connections = []
        self.answer_upgrade = True
        self.on_frame = None
        self._peer = _PeerLoop.get()
        self._server = None
        self._never = None

    @property
    def url(self):
        return f"ws://{HOST}:{self.port}"

    @property
    def frames(self):
        return [frame for connection in list(self.connections) for frame in connection.frames]

    def json_frames(self):
        return [json.loads(frame) for frame in self.frames]

    # start()/stop() work from any thread but the server's; `stop()` waits for the closing
    # handshakes, so a caller whose event loop runs the client uses `await astop()`.
    async def _start(self):
        import websockets

        self._never = asyncio.Event()
        self._server = await websockets.serve(
            self._handle, HOST, self.port, process_request=self._process_request,
            ping_interval=None)
        self.port = self._server.sockets[0].getsockname()[1]

    async def _stop(self):
        self._never.set()  # hung upgrades end (refused) so their handlers can finish
        self._server.close()
        await self._server.wait_closed()
        self._server = None

    async def _process_request(self, path, headers):
        if not self.answer_upgrade:
            await self._never.wait()  # until the server stops; the client times out first
            return 503, [], b""
        return None

    async def _handle(self, websocket, *args):
        import websockets

        connection = Connection(websocket)
        self.connections.append(connection)
        try:
            async for frame in websocket:
                connection.frames.append(frame)
                if self.on_frame is not None:
                    answer = self.on_frame(connection, frame)
                    if answer is not None:
                        await websocket.send(answer if isinstance(answer, (str, bytes))
                                             else json.dumps(answer))
        except websockets.ConnectionClosed:
            pass
        finally:
            connection.closed = True

    # actions on a connection (the newest by default)
    def send(self, message, connection=-1):
        """Sends a dict/list as JSON, a str or bytes as it is."""
        if not isinstance(message, (str, bytes)):
            message = json.dumps(message)
        self._peer.run(self._connection(connection).websocket.send(message))

    def _connection(self, index):
        # The client's handshake can finish before this side's handler has registered it.
        _poll_blocking(lambda: -len(self.connections) <= index < len(self.connections), 10,
                       "connections")
        return self.connections[index]

    def close(self, code=1000, connection=-1):
        """Starts the closing handshake and returns at once (the handshake needs the client's
        side to run, which may be the caller's own event loop); returns a concurrent Future."""
        websocket = self._connection(connection).websocket
        return asyncio.run_coroutine_threadsafe(websocket.close(code), self._peer.loop)

    async def astop(self):
        """`stop()` for a caller on an event loop that must keep running meanwhile."""
        if self._server is not None:
            await asyncio.wrap_future(asyncio.run_coroutine_threadsafe(self._stop(), self._peer.loop))

    # waits: the async ones suit tests whose client runs on the test's own loop
    async def wait_connections(self, count, timeout=10):
        await _poll(lambda: len(self.connections) >= count, timeout,
                    f"{len(self.connections)} of {count} connections")
        return self.connections[count - 1]

    async def wait_frames(self, count, timeout=10):
        await _poll(lambda: len(self.frames) >= count, timeout, f"{len(self.frames)} of {count} frames")
        return self.frames

    def wait_connections_blocking(self, count, timeout=10):
        _poll_blocking(lambda: len(self.connections) >= count, timeout, "connections")
        return self.connections[count - 1]

    def wait_frames_blocking(self, count, timeout=10):
        _poll_blocking(lambda: len(self.frames) >= count, timeout, "frames")
        return self.frames


class FreezingProxy(_LoopPeer):
    """A TCP proxy in front of a loopback port. `freeze()` makes every link open at that
    moment go silent in both directions (kept open, nothing forwarded, like a dead network
    path); links opened later are forwarded normally."""

    def __init__(self, target_port, scheme="ws"):
        self.target_port = target_port
        self.scheme = scheme
        self.port = None
        self._peer = _PeerLoop.get()
        self._server = None
        self._links = []  # (frozen flag holder, writers)

    @property
    def url(self):
        return f"{self.scheme}://{HOST}:{self.port}"


    def freeze(self):
        async def freeze():
            for link in self._links:
                link["frozen"] = True
        self._peer.run(freeze())

    async def _start(self):
        self._server = await asyncio.start_server(self._handle, HOST, 0)
        self.port = self._server.sockets[0].getsockname()[1]

    async def _stop(self):
        self._server.close()
        for link in self._links:
            for writer in link["writers"]:
                writer.close()
        await self._server.wait_closed()
        self._server = None

    async def _handle(self, client_reader, client_writer):
        try:
            upstream_reader, upstream_writer = await asyncio.open_connection(HOST, self.target_port)
        except OSError:
            client_writer.close()
            return
        link = {"frozen": False, "writers": (client_writer, upstream_writer)}
        self._links.append(link)

        async def pipe(reader, writer):
            try:
                while True:
                    data = await reader.read(65536)
                    if link["frozen"]:
                        return  # swallowed; the link stays open and silent
                    if not data:
                        break
                    writer.write(data)
                    await writer.drain()
            except (ConnectionError, OSError):
                pass
            if not link["frozen"]:
                writer.close()

        await asyncio.gather(pipe(client_reader, upstream_writer), pipe(upstream_reader, client_writer))


# --- waits -------------------------------------------------------------------------------------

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
