"""The platform's REST API on loopback (`FakePlatform`) and its scripted replies (`Reply`).

    platform = FakePlatform().start()
    platform.reply("GET", "/v1/versions/", 200, {"api": "v1"})     # standing reply
    platform.script("GET", "/v1/tasks/7/", Reply(200, {...}), Reply.drop(), ...)  # one per request
    platform.respond("POST", "/v1/x/", lambda request: Reply(201, request.json()))
    platform.requests[-1].method / .path / .query / .headers / .body / .json()
    platform.wait_requests(2, path="/v1/x/")   # blocking, for clients in another thread
    platform.down(); platform.up()         # connections refused meanwhile, port kept
    platform.stop()
A dropped connection is one failed connection: urllib3 retries a GET three times by itself, so
one failed HttpRequest attempt of a GET takes four drops. To be "down for N attempts", go
`down()` and come `up()` from a FakeClock action at the N-th retry wait.
"""
import json
import time

from fakes.http_peer import HttpPeer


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


class FakePlatform(HttpPeer):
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
