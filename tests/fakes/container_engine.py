"""A container engine peer on a Unix socket: answers the engine API calls that the docker SDK
makes for image listing, inspection and removal and for container creation, start, inspection,
stop and removal, and records every request. Point DOCKER_HOST at `url`."""
import hashlib
import http.server
import itertools
import json
import os
import socketserver
import threading
import urllib.parse

from fakes.peer import ServerPeer

API_VERSION = "1.41"


class _Server(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True


def _split_reference(reference):
    """"repo:tag" -> (repo, tag); a ":" inside a registry host part is not a tag separator."""
    last = reference.rsplit("/", 1)[-1]
    if ":" in last:
        repository, tag = reference.rsplit(":", 1)
        return repository, tag
    return reference, None


class FakeContainerEngine(ServerPeer):
    def __init__(self, socket_path):
        self.socket_path = str(socket_path)
        self.url = "unix://" + self.socket_path
        self.images = []          # image records: {"Id": ..., "RepoTags": [...]}, engine order
        self.containers = {}      # container id -> inspect record
        self.created = []         # bodies of the container creation requests
        self.requests = []        # (method, path without the API version, query dict)
        self.failures = {}        # (method, path) -> (status, message), answered instead
        self.host_ports = []      # host ports handed to the next published ports (then 49153...)
        self._ids = itertools.count(1)
        self._lock = threading.Lock()

    # -- state --------------------------------------------------------------------------
    def add_image(self, *repo_tags):
        image_id = "sha256:" + hashlib.sha256(str(next(self._ids)).encode()).hexdigest()
        self.images.append({"Id": image_id, "RepoTags": list(repo_tags)})
        return image_id

    def add_container(self, image, running=True, host_config=None):
        container_id = hashlib.sha256(f"container-{next(self._ids)}".encode()).hexdigest()
        status = "running" if running else "created"
        self.containers[container_id] = {
            "Id": container_id, "Name": "/algorithm-" + container_id[:6], "Image": image,
            "State": {"Status": status, "Running": running}, "Config": {"Image": image},
            "HostConfig": host_config or {}, "NetworkSettings": {"Ports": {}},
        }
        return container_id

    def _host_port(self, default):
        return str(self.host_ports.pop(0)) if self.host_ports else str(default)

    def fail(self, method, path, status, message):
        """Answers `method path` (API path without the version) with an error from now on."""
        self.failures[(method, path)] = (status, message)

    def calls(self, method=None):
        return [(m, p, q) for m, p, q in self.requests if method is None or m == method]

    # -- lifecycle ----------------------------------------------------------------------
    def _make_server(self):
        engine = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                engine._handle(self, "GET")

            def do_POST(self):
                engine._handle(self, "POST")

            def do_DELETE(self):
                engine._handle(self, "DELETE")

        if os.path.exists(self.socket_path):
            os.unlink(self.socket_path)
        return _Server(self.socket_path, Handler)

    # -- API ----------------------------------------------------------------------------
    def _find_image(self, name):
        for image in self.images:
            if name in (image["Id"], image["Id"][len("sha256:"):]):
                return image
        repository, tag = _split_reference(name)
        wanted = f"{repository}:{tag or 'latest'}"
        return next((image for image in self.images if wanted in image["RepoTags"]), None)

    def _matches_reference(self, image, reference):
        repository, tag = _split_reference(reference)
        for repo_tag in image["RepoTags"]:
            repo, their_tag = _split_reference(repo_tag)
            if repo == repository and (tag is None or tag == their_tag):
                return True
        return False

    def _route(self, method, path, query, body):
        parts = path.strip("/").split("/")
        if method == "POST" and path == "/containers/create":
            if self._find_image(body["Image"]) is None:
                return 404, {"message": f"No such image: {body['Image']}"}
            self.created.append(body)
            container_id = self.add_container(body["Image"], running=False,
                                              host_config=body.get("HostConfig"))
            return 201, {"Id": container_id, "Warnings": []}
        if method == "GET" and path == "/version":
            return 200, {"ApiVersion": API_VERSION, "MinAPIVersion": "1.12", "Version": "20.10.0",
                         "Os": "linux", "Arch": "amd64"}
        if method == "GET" and path == "/images/json":
            images = self.images
            filters = json.loads(query.get("filters", "{}"))
            for reference in filters.get("reference", {}):
                images = [i for i in images if self._matches_reference(i, reference)]
            return 200, [dict(i, Created=0, Size=0, Labels=None) for i in images]
        if parts[0] == "images" and len(parts) > 1:
            if method == "GET" and parts[-1] == "json":
                name = "/".join(parts[1:-1])
                image = self._find_image(name)
                if image is None:
                    return 404, {"message": f"No such image: {name}"}
                return 200, dict(image, Config={}, Created="2024-01-01T00:00:00Z")
            if method == "DELETE":
                name = "/".join(parts[1:])
                image = self._find_image(name)
                if image is None:
                    return 404, {"message": f"No such image: {name}"}
                self.images.remove(image)
                return 200, [{"Untagged": t} for t in image["RepoTags"]] + [{"Deleted": image["Id"]}]
        if parts[0] == "containers" and len(parts) > 1:
            record = self.containers.get(parts[1])
            if record is None:
                return 404, {"message": f"No such container: {parts[1]}"}
            if method == "GET" and parts[2:] == ["json"]:
                return 200, record
            if method == "POST" and parts[2:] == ["start"]:
                record["State"] = {"Status": "running", "Running": True}
                ports = record["HostConfig"].get("PortBindings") or {}
                # Published ports get free host ports (an empty host address means all of them).
                record["NetworkSettings"]["Ports"] = {
                    port: [{"HostIp": b.get("HostIp") or "0.0.0.0",
                            "HostPort": b.get("HostPort") or self._host_port(49153 + i)}
                           for b in bindings]
                    for i, (port, bindings) in enumerate(ports.items())}
                return 204, None
            if method == "POST" and parts[2:] == ["stop"]:
                record["State"] = {"Status": "exited", "Running": False}
                return 204, None
            if method == "DELETE" and len(parts) == 2:
                if record["State"]["Running"] and query.get("force") != "True":
                    return 409, {"message": "You cannot remove a running container"}
                del self.containers[parts[1]]
                return 204, None
        return 404, {"message": "page not found"}

    def _handle(self, handler, method):
        url = urllib.parse.urlsplit(handler.path)
        path = url.path
        prefix = f"/v{API_VERSION}"
        if path.startswith(prefix + "/"):
            path = path[len(prefix):]
        query = dict(urllib.parse.parse_qsl(url.query))
        length = int(handler.headers.get("Content-Length") or 0)
        request_body = json.loads(handler.rfile.read(length)) if length else None
        with self._lock:
            self.requests.append((method, path, query))
            failure = self.failures.get((method, path))
            if failure is not None:
                status, body = failure[0], {"message": failure[1]}
            else:
                status, body = self._route(method, path, query, request_body)
        payload = b"" if body is None else json.dumps(body).encode()
        handler.send_response(status)
        if payload:
            handler.send_header("Content-Type", "application/json")
        handler.send_header("Content-Length", str(len(payload)))
        handler.end_headers()
        handler.wfile.write(payload)
