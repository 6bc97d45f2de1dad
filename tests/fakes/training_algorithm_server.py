"""A loopback algorithm server of an algorithm container, for the agent's training in container mode,
and the container-side algorithm object that talks to it.

    server = AlgorithmServer().start();  server.url
    server.trainings                 # payloads of the "train" events received
    server.new_metrics({"loss": 1})  # streamed to the connected client as "new_metrics"
    server.finish(); server.fail("boom")   # "finished_training" / "error_ocurred"
    server.unloads                   # count of "/unload" requests
    server.unload_error = "busy"     # "/unload" answers {"error": ...}

`ContainerAlgorithm(url)` stands in for the front end's algorithm object bound to such a
server: `train(...)` connects over Socket.IO, emits "train" and returns the generator of the
streamed records, which ends at "finished_training" or "error_ocurred"; `unload()` asks the
server to unload.
"""
import json
import socketserver
import threading
import time
import urllib.request
from wsgiref.simple_server import WSGIRequestHandler, WSGIServer, make_server

import socketio

from fakes.peer import HOST, ServerPeer


class _ThreadingWSGIServer(socketserver.ThreadingMixIn, WSGIServer):
    daemon_threads = True


class _QuietHandler(WSGIRequestHandler):
    def log_message(self, *args):
        pass


class AlgorithmServer(ServerPeer):
    def __init__(self):
        self.trainings = []
        self.unloads = 0
        self.unload_error = None
        self._sid = None
        self._connected = threading.Event()
        self.port = None
        sio = socketio.Server(async_mode="threading", logger=False, engineio_logger=False)
        sio.on("connect", self._on_connect)
        sio.on("train", self._on_train)
        self._sio = sio
        self._trained = threading.Event()

    @property
    def url(self):
        return f"http://{HOST}:{self.port}"

    def _on_connect(self, sid, environ, *args):
        self._sid = sid
        self._connected.set()

    def _on_train(self, sid, data):
        self.trainings.append(data)
        self._trained.set()

    def _app(self, environ, start_response):
        if environ.get("PATH_INFO") == "/unload":
            self.unloads += 1
            body = {"error": self.unload_error} if self.unload_error else {}
            start_response("200 OK", [("Content-Type", "application/json")])
            return [json.dumps(body).encode()]
        start_response("404 Not Found", [("Content-Type", "text/plain")])
        return [b"not found"]

    def _make_server(self):
        server = make_server(HOST, 0, socketio.WSGIApp(self._sio, self._app), _ThreadingWSGIServer,
                             _QuietHandler)
        self.port = server.server_address[1]
        return server

    def wait_training(self, timeout=10):
        if not self._trained.wait(timeout):
            raise TimeoutError("no training was started")
        return self.trainings[-1]

    def _emit(self, event, data=None):
        self.wait_training()
        self._sio.emit(event, data, to=self._sid)

    def new_metrics(self, record):
        self._emit("new_metrics", record)

    def finish(self):
        self._emit("finished_training")

    def fail(self, message):
        self._emit("error_ocurred", {"error": message})


class ContainerAlgorithm:
    """The algorithm object of container mode, reduced to what a training session calls."""

    def __init__(self, url, name="fake-detector"):
        self.url = url
        self.name = name
        self._records = []
        self._training = False
        self._client = None

    def train(self, dataset, experiment, hyperparameters={}, weights="", **kwargs):
        client = socketio.Client(reconnection=False)
        client.on("new_metrics", self._records.append)
        client.on("finished_training", lambda *args: self._end())
        client.on("error_ocurred", lambda *args: self._end())
        client.connect(self.url, transports=["polling"])
        self._client = client
        client.emit("train", {"dataset": dataset, "experiment": experiment,
                              "hyperparameters": hyperparameters, "weights": weights, "kwargs": kwargs})
        self._training = True
        return self._metrics()

    def _end(self):
        self._training = False

    def _metrics(self):
        while self._training or self._records:
            if self._records:
                yield self._records.pop(0)
            else:
                time.sleep(0.01)
        self._client.disconnect()

    def unload(self):
        request = urllib.request.Request(self.url + "/unload", data=b"{}", method="POST")
        with urllib.request.urlopen(request, timeout=10) as reply:
            answer = json.loads(reply.read())
        if "error" in answer:
            raise RuntimeError(answer["error"])
