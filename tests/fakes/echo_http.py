"""A loopback stand-in for the public-IP echo service: answers every GET with a scripted status
and body, or accepts the request and never answers; counts the requests it received."""
import http.server
import threading

from fakes.peer import HOST, ServerPeer


class EchoServer(ServerPeer):
    def __init__(self, body=b"203.0.113.7\n", status=200):
        self.body = body
        self.status = status
        self.hang = False
        self.requests = 0
        self._release = threading.Event()
        self.port = None

    @property
    def url(self):
        return f"http://{HOST}:{self.port}/"

    def _make_server(self):
        echo = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                echo.requests += 1
                if echo.hang:
                    echo._release.wait(30)
                    return
                self.send_response(echo.status)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", str(len(echo.body)))
                self.end_headers()
                self.wfile.write(echo.body)

            def log_message(self, *args):
                pass

        server = http.server.ThreadingHTTPServer((HOST, 0), Handler)
        server.daemon_threads = True
        self.port = server.server_address[1]
        return server

    def _stop(self):
        self._release.set()
        super()._stop()
