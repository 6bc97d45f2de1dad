"""A scripted, recording algorithm server on loopback: the requests and the Socket.IO events
that the object detection front end, and the agent's training in container mode, exchange with
the server of an algorithm container; and the container-side algorithm object that the agent's
training drives against it.

    server = AlgorithmServer().start();  server.url  -> "http://127.0.0.1:PORT"
    server.reply("/detect", [{"class": "cat"}])     # standing reply of a path ({"status": "ok"})
    server.requests  -> [(path, body or None)]
    server.answer("train", ("new_metrics", {...}), ("finished_training",))
        # emitted to the sender as one burst whenever that command event arrives
    server.on("start_video_detection", lambda server, sid, data: ...)   # any reaction
    server.events  -> [(event, data...)] command events received, in order
    server.emit(sid, event, *data);  server.drop(sid)   # end a link without saying goodbye
    server.wait_events(3);  server.stop()

    server.trainings                 # payloads of the "train" events received
    server.new_metrics({"loss": 1})  # to the latest client, once a training started
    server.finish()                  # "finished_training", likewise
    server.unloads                   # count of "/unload" requests

`ContainerAlgorithm(url)` stands in for the front end's algorithm object bound to such a
server: `train(...)` connects over Socket.IO, emits "train" and returns the generator of the
streamed records, which ends at "finished_training" or "error_ocurred"; `unload()` asks the
server to unload.

The Socket.IO side runs on long-polling (the engine's threading mode has no WebSocket here),
so a burst reaches the client in one payload: closer together than a thread switch.
"""
import json
import time
import urllib.request

import socketio
from werkzeug.serving import WSGIRequestHandler, make_server

from fakes.peer import HOST, ServerPeer, wait_until


class _QuietHandler(WSGIRequestHandler):
    def log(self, *args):
        pass

    def make_environ(self):
        environ = super().make_environ()
        # The target as sent: the interpreter's parser folds a leading "//".
        environ["fake.target"] = self.raw_requestline.split()[1].decode("latin-1")
        return environ


class AlgorithmServer(ServerPeer):
    def __init__(self):
        self.requests = []
        self.events = []
        self.connections = []    # sids, in connection order
        self.disconnections = []
        self._replies = {}
        self._reactions = {}
        self.sio = socketio.Server(async_mode="threading", transports=["polling"], allow_upgrades=False,
                                   logger=False,
                                   engineio_logger=False)
        self.sio.on("connect", self._on_connect)
        self.sio.on("disconnect", self._on_disconnect)
        self.sio.on("*", self._on_event)
        self._app = socketio.WSGIApp(self.sio, self._http)
        self.port = None

    @property
    def url(self):
        return f"http://{HOST}:{self.port}"

    def _make_server(self):
        server = make_server(HOST, self.port or 0, self._app, threaded=True, request_handler=_QuietHandler)
        # Polls of links it dropped, and clients gone mid-request, are expected here: no traces
        # on stderr, where they would land in whatever test runs at the time.
        server.log = lambda *args, **kwargs: None
        server.handle_error = lambda request, client_address: None
        self.port = server.server_port
        return server

    # -- requests ----------------------------------------------------------------------------
    def reply(self, path, reply):
        """Standing reply of `path`: a value, or a function of the request body."""
        self._replies[path] = reply

    def _http(self, environ, start_response):
        length = int(environ.get("CONTENT_LENGTH") or 0)
        raw = environ["wsgi.input"].read(length) if length else b""
        body = json.loads(raw) if raw else None
        path = environ.get("fake.target", environ["PATH_INFO"]).split("?")[0]
        self.requests.append((path, body))
        reply = self._replies.get(path, {"status": "ok"})
        if callable(reply):
            reply = reply(body)
        data = json.dumps(reply).encode()
        start_response("200 OK", [("Content-Type", "application/json"), ("Content-Length", str(len(data)))])
        return [data]

    # -- Socket.IO ---------------------------------------------------------------------------
    def on(self, event, reaction):
        """`reaction(server, sid, *data)` runs whenever the command event arrives."""
        self._reactions[event] = reaction

    def answer(self, event, *emissions):
        """Answers the command event with `emissions` ((name, *data) each), as one burst."""
        def burst(server, sid, *data):
            for name, *payload in emissions:
                server.emit(sid, name, *payload)
        self.on(event, burst)

    def emit(self, sid, event, *data):
        self.sio.emit(event, data[0] if data else None, to=sid)

    def drop(self, sid):
        """Ends the link at the transport, as a crashed server would: no Socket.IO goodbye."""
        self.sio.eio.disconnect(self.sio.manager.eio_sid_from_sid(sid, "/"))

    def wait_events(self, count, timeout=10):
        wait_until(lambda: len(self.events) >= count, timeout, f"{count} events (have {self.events})")
        return self.events

    def _on_connect(self, sid, environ):
        self.connections.append(sid)

    def _on_disconnect(self, sid):
        self.disconnections.append(sid)

    def _on_event(self, event, sid, *data):
        self.events.append((event, *data))
        reaction = self._reactions.get(event)
        if reaction is not None:
            reaction(self, sid, *data)

    # -- training ----------------------------------------------------------------------------
    @property
    def trainings(self):
        return [data[0] for event, *data in self.events if event == "train"]

    @property
    def unloads(self):
        return sum(1 for path, _ in self.requests if path == "/unload")

    def wait_training(self, timeout=10):
        wait_until(lambda: self.trainings, timeout, "a training")
        return self.trainings[-1]

    def new_metrics(self, record):
        self.wait_training()
        self.emit(self.connections[-1], "new_metrics", record)

    def finish(self):
        self.wait_training()
        self.emit(self.connections[-1], "finished_training")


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
