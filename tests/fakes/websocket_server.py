"""The platform's WebSocket endpoint on loopback (`WebSocketServer`, on the `websockets` library).

    ws = WebSocketServer().start();  ws.url  -> "ws://127.0.0.1:PORT"
    await ws.wait_connections(2)      # from any event loop; ws.connections[i].path/.query/.frames
    ws.send({"a": 1}); ws.send("not json"); ws.close(code=1000)      # on the newest connection
    ws.answer_upgrade = False          # accept TCP, read the upgrade request, never answer
    ws.stop_reading()                  # keep the newest link open, never read from it again
    ws.stop(); ws.start()              # restart on the same port (`await ws.astop()` from the
                                       # event loop that runs the client)
    ws.on_frame = lambda connection, frame: {"echo": frame}   # scripted answers
"""
import asyncio
import json
import urllib.parse

from fakes.peer import HOST, await_until, wait_until
from fakes.peer_loop import LoopPeer, PeerLoop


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


class WebSocketServer(LoopPeer):
    """The platform's WebSocket endpoint. Records every connection (path, query string) and
    every frame it receives; sends frames and closes on request; can stop and start again on
    the same port, and can accept connections without ever answering their upgrade request.
    `on_frame(connection, frame)`, when set, is called for each frame received (in the
    server's loop); a non-None result is sent back on that connection."""

    def __init__(self, port=0, peer_loop=None):
        self.port = port
        self.connections = []
        self.answer_upgrade = True
        self.on_frame = None
        self._peer = peer_loop or PeerLoop.get()
        self._server = None
        self._never = None
        self._unread = []  # transports that stop_reading() paused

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
    async def _serve(self):
        import websockets

        self._never = asyncio.Event()
        self._server = await websockets.serve(
            self._handle, HOST, self.port, process_request=self._process_request,
            ping_interval=None)
        self.port = self._server.sockets[0].getsockname()[1]

    async def _close(self):
        self._never.set()  # hung upgrades end (refused) so their handlers can finish
        while self._unread:  # links that stopped reading see their end (no closing handshake wait)
            transport = self._unread.pop()
            del transport.resume_reading
            if not transport.is_closing():
                transport.resume_reading()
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
        wait_until(lambda: -len(self.connections) <= index < len(self.connections), 10,
                   "connections")
        return self.connections[index]

    def close(self, code=1000, connection=-1):
        """Starts the closing handshake and returns at once (the handshake needs the client's
        side to run, which may be the caller's own event loop); returns a concurrent Future."""
        websocket = self._connection(connection).websocket
        return asyncio.run_coroutine_threadsafe(websocket.close(code), self._peer.loop)

    def stop_reading(self, connection=-1):
        """Stops reading the connection's socket; the link stays open and this side can still
        send. What the client sends then fills the socket buffers until its sends stall."""
        transport = self._connection(connection).websocket.transport

        async def pause():
            transport.pause_reading()
            # The library's reader resumes a transport it paused itself once it has caught up.
            transport.resume_reading = lambda: None
            self._unread.append(transport)

        self._peer.run(pause())

    async def astop(self):
        """`stop()` for a caller on an event loop that must keep running meanwhile."""
        if self._running:
            self._running = False
            await asyncio.wrap_future(asyncio.run_coroutine_threadsafe(self._close(), self._peer.loop))

    # waits: the async ones suit tests whose client runs on the test's own loop
    async def wait_connections(self, count, timeout=10):
        await await_until(lambda: len(self.connections) >= count, timeout,
                    f"{len(self.connections)} of {count} connections")
        return self.connections[count - 1]

    async def wait_frames(self, count, timeout=10):
        await await_until(lambda: len(self.frames) >= count, timeout, f"{len(self.frames)} of {count} frames")
        return self.frames

    def wait_connections_blocking(self, count, timeout=10):
        wait_until(lambda: len(self.connections) >= count, timeout, "connections")
        return self.connections[count - 1]

    def wait_frames_blocking(self, count, timeout=10):
        wait_until(lambda: len(self.frames) >= count, timeout, "frames")
        return self.frames
