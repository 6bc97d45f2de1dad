"""The real container engine for the suite: Debian's dockerd as root inside its own network,
mount and PID namespaces, with vfs storage, its socket, data and exec folders under one temporary
folder and the default bridge on an address range of its own. It never reaches a registry, and
it leaves the host's own runtime alone: it sees private empty folders over the host's runtime
folders and runs its own containerd, with no settings file of the host's.

The package talks to it through a recording proxy on a second socket (`url`, for DOCKER_HOST),
so a test sees every request line the package sent (`calls`). Published ports exist only inside
the engine's network namespace: `network()` moves the calling thread there for a while, and
`nsenter` is the prefix that starts a program there.

Test images are made offline: a root filesystem around the static busybox of Debian's
`busybox-static` package, imported once per behaviour of its tiny algorithm server (`SERVERS`):
the server answers every POST with JSON and logs each request line to /outputs/requests.log;
it also speaks Socket.IO (polling only) and sends its client the packets a test queues with
`emit`.
"""
import contextlib
import ctypes
import glob
import http.client
import io
import json
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import tarfile
import tempfile
import threading
import time

import docker

from fakes.peer import wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
DOCKERD = "/usr/sbin/dockerd"
DOCKER = "/usr/bin/docker"  # Debian's client; another one may come first on PATH
BRIDGE = "10.213.7.1/24"
FOLDER_PREFIX = "zorbel-engine-"
STAGING_PREFIX = "zorbel-new-engine-"
# The host's own runtime folders. The engine sees private empty ones in place of those the
# host has, so it neither takes a containerd the host runs nor reads the host's settings or
# leaves its key, plugins or shim sockets there.
HOST_RUNTIME_FOLDERS = ("/run/docker", "/run/containerd", "/etc/docker")
CACHE = os.path.join(ROOT, "build", "engine-cache")

# The server's behaviours, each an image under the test repository.
TEST_REPOSITORY = "zorbel-test/server"
SERVERS = {
    "ready": ['ENV SERVER_DELAY=0'],
    "late": ['ENV SERVER_DELAY=3'],            # listens 3 s after the container starts
    "crash": ['ENV SERVER_MODE=exit'],         # prints a few lines and exits at once
    "stubborn": ['ENV SERVER_MODE=stubborn'],  # serves, and ignores SIGTERM
    "stubborn-late": ['ENV SERVER_MODE=stubborn', 'ENV SERVER_DELAY=60'],
    "nocmd": None,                             # an image without a command
}
SERVE_COMMAND = 'CMD ["/serve"]'

SERVE = r"""#!/bin/sh
# The algorithm server. As the container's first process it gets no SIGTERM unless it traps it.
echo "algorithm server: mode ${SERVER_MODE:-serve}, delay ${SERVER_DELAY:-0}"
if [ "$SERVER_MODE" = exit ]; then
    echo "loading weights from /system/weights.pt"
    echo "fatal: no weights found" >&2
    exit 3
fi
[ "$SERVER_MODE" = stubborn ] || trap 'echo "stopping"; exit 0' TERM
sleep "${SERVER_DELAY:-0}" & wait $!
echo "listening on 80"
nc -ll -p 80 -e /handle &
wait $!
"""

HANDLE = r"""#!/bin/sh
# One HTTP request on stdin; every path answers {"status": "ok", "path": ...}, /detect a list.
# /socket.io/ is a Socket.IO server on the polling transport that connects its client and sends
# it what the test queues through /emit.
OUTBOX=/tmp/socketio
read -r method path version
length=0
while read -r line; do
    line=$(printf '%s' "$line" | tr -d '\r')
    [ -z "$line" ] && break
    case "$line" in [Cc]ontent-[Ll]ength:*) length=$(printf '%s' "${line#*:}" | tr -d ' ') ;; esac
done
body=$(head -c "$length")
echo "$method $path $body" >> /outputs/requests.log 2>/dev/null
type=application/json
case "$method $path" in
"GET /socket.io/"*sid=*)
    # A long poll: the queued packets joined by the record separator, else a no-op in a while.
    type=text/plain
    reply=6
    i=0
    while [ ! -s "$OUTBOX" ] && [ $i -lt 20 ]; do sleep 0.1; i=$((i + 1)); done
    if [ -s "$OUTBOX" ] && mv "$OUTBOX" "$OUTBOX.$$" 2>/dev/null; then
        reply=$(awk 'NR > 1 { printf "\036" } { printf "%s", $0 }' "$OUTBOX.$$")
        rm -f "$OUTBOX.$$"
    fi ;;
"GET /socket.io/"*)
    # The handshake: polling only, pings far apart.
    type=text/plain
    rm -f "$OUTBOX"
    reply='0{"sid": "e1", "upgrades": [], "pingInterval": 60000, "pingTimeout": 60000, "maxPayload": 1000000}' ;;
"POST /socket.io/"*)
    type=text/plain
    reply=ok
    printf '%s\n' "$body" | tr '\036' '\n' | while read -r packet; do
        case "$packet" in 40*) echo '40{"sid": "n1"}' >> "$OUTBOX" ;; esac
    done ;;
"POST /emit")
    # From the test: one Socket.IO packet for the connected client, such as 42["new_metrics",{...}].
    echo "$body" >> "$OUTBOX"
    reply='{"status": "ok", "path": "/emit"}' ;;
"POST /detect")
    reply="[{\"label\": \"dog\", \"request\": ${body:-null}}]" ;;
*)
    reply="{\"status\": \"ok\", \"path\": \"$path\"}" ;;
esac
printf 'HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %s\r\nConnection: close\r\n\r\n%s' \
    "$type" "${#reply}" "$reply"
"""

_CLONE_NEWNET = 0x40000000
_PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)


def _setns(path):
    with open(path) as namespace:
        if _libc.setns(namespace.fileno(), _CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), f"setns {path}")


def _busybox():
    """The static busybox from Debian's package, fetched once into the build folder. Each fetch
    works in a folder of its own and moves the binary into place whole, so test runs at once
    neither disturb each other's download nor run a binary half written."""
    binary = os.path.join(CACHE, "bin", "busybox")
    if not os.path.exists(binary):
        os.makedirs(os.path.dirname(binary), exist_ok=True)
        fetching = tempfile.mkdtemp(prefix="fetch-", dir=CACHE)
        try:
            deb = _download_busybox(fetching)
            subprocess.run(["dpkg-deb", "-x", deb, fetching], check=True, timeout=60)
            os.replace(os.path.join(fetching, "bin", "busybox"), binary)
        finally:
            shutil.rmtree(fetching, ignore_errors=True)
    return binary


def _download_busybox(folder):
    """Downloads busybox-static's package into `folder`; returns its path. A failure says
    what apt said."""
    fetch = ["apt-get", "download", "busybox-static"]
    if _apt(fetch, folder, 120).returncode != 0:
        # A machine whose package lists were never fetched knows no package to download.
        for argv, timeout in ((["apt-get", "update", "-qq"], 300), (fetch, 120)):
            result = _apt(argv, folder, timeout)
            if result.returncode != 0:
                raise RuntimeError(f"the test engine's busybox could not be fetched: {shlex.join(argv)} "
                                   f"exited with {result.returncode}:\n"
                                   f"{(result.stderr or result.stdout).strip()}")
    (deb,) = glob.glob(os.path.join(folder, "busybox-static*.deb"))
    return deb


def _apt(argv, folder, timeout):
    return subprocess.run(argv, cwd=folder, capture_output=True, text=True, timeout=timeout)


def _root_filesystem(busybox):
    """A tar archive: busybox, its applets as links, the server and its request handler."""
    applets = subprocess.run([busybox, "--list"], capture_output=True, text=True, check=True).stdout.split()
    archive = io.BytesIO()
    with tarfile.open(fileobj=archive, mode="w") as tar:
        def add(name, data=None, mode=0o755, kind=tarfile.REGTYPE, link=""):
            info = tarfile.TarInfo(name)
            info.type, info.mode, info.linkname = kind, mode, link
            info.size = len(data) if data is not None else 0
            tar.addfile(info, io.BytesIO(data) if data is not None else None)

        for folder in ("bin", "tmp", "system", "inputs", "outputs", "proc", "sys", "dev", "etc"):
            add(folder, kind=tarfile.DIRTYPE, mode=0o1777 if folder == "tmp" else 0o755)
        with open(busybox, "rb") as stream:
            add("bin/busybox", stream.read())
        for applet in applets:
            if applet != "busybox":
                add(f"bin/{applet}", kind=tarfile.SYMTYPE, link="busybox")
        add("serve", SERVE.encode())
        add("handle", HANDLE.encode())
    return archive.getvalue()


class RecordingProxy:
    """Forwards a Unix socket to the engine's, recording each request line it carries."""

    REQUEST_LINE = re.compile(rb"^(GET|POST|PUT|DELETE|HEAD) (\S+) HTTP/1\.[01]$")

    def __init__(self, listen_path, engine_path):
        self.listen_path, self.engine_path = listen_path, engine_path
        self.requests = []
        self._lock = threading.Lock()
        self._server = socket.socket(socket.AF_UNIX)
        self._server.bind(listen_path)
        self._server.listen(64)
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self._server.accept()
            except OSError:
                return
            engine = socket.socket(socket.AF_UNIX)
            try:
                engine.connect(self.engine_path)
            except OSError:
                client.close()
                continue
            threading.Thread(target=self._pipe, args=(client, engine, True), daemon=True).start()
            threading.Thread(target=self._pipe, args=(engine, client, False), daemon=True).start()

    def _pipe(self, source, target, record):
        pending = b""
        try:
            while data := source.recv(65536):
                if record:
                    pending = self._record(pending + data)
                target.sendall(data)
        except OSError:
            pass
        finally:
            for end in (source, target):
                with contextlib.suppress(OSError):
                    end.shutdown(socket.SHUT_RDWR)

    def _record(self, data):
        *lines, rest = data.split(b"\r\n")
        for line in lines:
            match = self.REQUEST_LINE.match(line)
            if match:
                with self._lock:
                    self.requests.append((match[1].decode(), match[2].decode()))
        return rest[-4096:]

    def close(self):
        self._server.close()


class ContainerEngine:
    def __init__(self):
        self.folder = None
        self.process = None
        self.proxy = None
        self.startup_seconds = None

    # -- lifecycle ----------------------------------------------------------------------
    def start(self):
        try:
            return self._start()
        except BaseException:
            self.stop()
            raise

    def _start(self):
        _remove_stale_folders()
        began = time.monotonic()
        busybox = _busybox()
        self.folder = _new_folder()
        self.engine_socket = os.path.join(self.folder, "engine.sock")
        for name in ("data", "exec", "run"):
            os.mkdir(os.path.join(self.folder, name))
        with open(os.path.join(self.folder, "daemon.json"), "w") as settings:
            # None of the host's settings; its key is kept here, not in /etc/docker.
            json.dump({"deprecated-key-path": os.path.join(self.folder, "key.json")}, settings)
        self.log_path = os.path.join(self.folder, "dockerd.log")
        # Own network, mount and PID namespaces: when the engine ends, so does every process in
        # them; and the engine ends when this process does, however it ends.
        self.process = subprocess.Popen(
            ["unshare", "--net", "--mount", "--propagation", "private", "--pid", "--fork",
             "--mount-proc", "--kill-child=SIGTERM", "sh", "-c", self._script()],
            preexec_fn=lambda: _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL), start_new_session=True)
        self.client = docker.DockerClient(base_url="unix://" + self.engine_socket, version="1.41", timeout=60)
        self._wait_until_up()
        self.proxy = RecordingProxy(os.path.join(self.folder, "proxy.sock"), self.engine_socket)
        self.url = "unix://" + self.proxy.listen_path
        self.rootfs = _root_filesystem(busybox)
        self.restore_images()
        self.startup_seconds = time.monotonic() - began
        return self

    def _script(self):
        """The shell line that starts the engine inside its namespaces, over private empty
        HOST_RUNTIME_FOLDERS. /run gets a private writable layer first, so the folders to cover
        can be made there on a host that has none, without appearing on the host."""
        def path(*names):
            return shlex.quote(os.path.join(self.folder, *names))

        layer = os.path.join(self.folder, "run")
        overlay = f"lowerdir=/run,upperdir={layer}/upper,workdir={layer}/work"
        steps = [
            f"exec >{path('dockerd.log')} 2>&1",
            "ip link set lo up",
            f"mount -t tmpfs tmpfs {path('run')}",
            f"mkdir {path('run', 'upper')} {path('run', 'work')}",
            f"mount -t overlay overlay -o {shlex.quote(overlay)} /run",
            "mkdir -p /run/docker /run/containerd",
            # A host without one of them (no /etc/docker) has nothing there to keep off.
            f"for folder in {shlex.join(HOST_RUNTIME_FOLDERS)}; do "
            f'[ ! -d "$folder" ] || mount -t tmpfs tmpfs "$folder" || exit; done',
            f"exec {DOCKERD} --config-file {path('daemon.json')} --host unix://{path('engine.sock')} "
            f"--data-root {path('data')} --exec-root {path('exec')} --pidfile {path('dockerd.pid')} "
            f"--storage-driver vfs --bip {BRIDGE} --log-level warn",
        ]
        return " && ".join(steps)

    def _wait_until_up(self, timeout=60):
        def up():
            if self.process.poll() is not None:
                raise RuntimeError(f"the container engine ended at start:\n{self.log()}")
            try:
                return self.client.ping()
            except Exception:  # the socket is not there yet, or not answering
                return False

        try:
            wait_until(up, timeout, f"the container engine did not start in {timeout} s")
        except TimeoutError as error:
            raise RuntimeError(f"{error}:\n{self.log()}") from None

    def _engine_pids(self):
        pid = self.process.pid
        try:
            with open(f"/proc/{pid}/task/{pid}/children") as children:
                return [int(child) for child in children.read().split()]
        except OSError:
            return []

    def log(self):
        try:
            with open(self.log_path) as stream:
                return stream.read()[-4000:]
        except OSError:
            return ""

    def stop(self):
        if self.proxy is not None:
            self.proxy.close()
        if self.process is not None and self.process.poll() is None:
            with contextlib.suppress(docker.errors.DockerException):
                for container in self.client.containers.list(all=True):
                    container.remove(force=True)
            # unshare ignores SIGTERM while it waits; the engine is its one child.
            for pid in self._engine_pids():
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signal.SIGTERM)
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()  # the engine gets SIGTERM as its parent's death signal
                self.process.wait(timeout=30)
        if self.folder is not None:
            shutil.rmtree(self.folder, ignore_errors=True)
            self.folder = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # -- the engine's namespace ---------------------------------------------------------
    @property
    def namespace(self):
        return f"/proc/{self.process.pid}/ns/net"

    @property
    def nsenter(self):
        """The prefix that runs a program inside the engine's network namespace."""
        return ["nsenter", f"--net={self.namespace}"]

    @contextlib.contextmanager
    def network(self):
        """Runs the calling thread inside the engine's network namespace meanwhile (sockets made
        there stay there)."""
        own = open("/proc/thread-self/ns/net")
        try:
            _setns(self.namespace)
            try:
                yield
            finally:
                if _libc.setns(own.fileno(), _CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns back")
        finally:
            own.close()

    # -- recording ----------------------------------------------------------------------
    def calls(self, method=None):
        """(method, path) of each request the package sent, the API version dropped."""
        return [(m, re.sub(r"^/v[0-9.]+/", "/", p)) for m, p in list(self.proxy.requests)
                if method is None or m == method]

    def paths(self, method=None):
        return [p.split("?")[0] for _, p in self.calls(method)]

    # -- images and containers ----------------------------------------------------------
    def server_image(self, behaviour):
        return f"{TEST_REPOSITORY}:{behaviour}"

    def restore_images(self):
        """Imports every server image that is missing."""
        present = {tag for image in self.client.images.list() for tag in image.tags}
        for behaviour, changes in SERVERS.items():
            name = self.server_image(behaviour)
            if name in present:
                continue
            self._import([] if changes is None else [SERVE_COMMAND] + changes, name)

    def new_image(self, *names):
        """A further image of its own (a new id) under `names`; untagged without any."""
        return self._tag(self.client.images.get(self._import([SERVE_COMMAND])), names)

    def tag(self, behaviour, *names):
        """Tags the server image of `behaviour` under each "repository:tag" name; returns its id."""
        return self._tag(self.client.images.get(self.server_image(behaviour)), names)

    def _import(self, changes, name=None):
        """Imports the test root filesystem with these image `changes` (Dockerfile lines), as
        `name` or untagged; returns the new image's id."""
        argv = [DOCKER, "-H", "unix://" + self.engine_socket, "import"]
        for change in changes:
            argv += ["--change", change]
        argv += ["-"] if name is None else ["-", name]
        return subprocess.run(argv, input=self.rootfs, check=True, capture_output=True,
                              timeout=120).stdout.decode().strip()

    @staticmethod
    def _tag(image, names):
        for name in names:
            repository, tag = name.rsplit(":", 1)
            image.tag(repository, tag)
        return image.id

    def reset(self):
        """Back to the session's start: no containers, only the server images, nothing recorded."""
        for container in self.client.containers.list(all=True):
            with contextlib.suppress(docker.errors.NotFound):
                container.remove(force=True)
        for image in self.client.images.list():
            for tag in image.tags:
                if not tag.startswith(TEST_REPOSITORY + ":"):
                    with contextlib.suppress(docker.errors.NotFound):
                        self.client.images.remove(tag)
        self.restore_images()
        self.proxy.requests.clear()

    def containers(self):
        return self.client.containers.list(all=True)

    def emit(self, packet):
        """Has the algorithm server of the one running container send `packet` (a Socket.IO
        packet text) to its connected client."""
        (container,) = self.client.containers.list()
        address = container.attrs["NetworkSettings"]["IPAddress"]
        with self.network():
            connection = http.client.HTTPConnection(address, 80, timeout=10)
            try:
                connection.request("POST", "/emit", packet.encode())
                connection.getresponse().read()
            finally:
                connection.close()


def _new_folder():
    """A new engine folder that names its owner from the moment the stale-folder sweep can see
    it: made and owned under a name the sweep passes over, then renamed."""
    staging = tempfile.mkdtemp(prefix=STAGING_PREFIX)
    with open(os.path.join(staging, "owner"), "w") as owner:
        owner.write(str(os.getpid()))
    suffix = os.path.basename(staging)[len(STAGING_PREFIX):]
    folder = os.path.join(os.path.dirname(staging), FOLDER_PREFIX + suffix)
    os.rename(staging, folder)
    return folder


def _remove_stale_folders():
    """Folders of engines whose test run was killed before it could clean up."""
    for folder in glob.glob(os.path.join(tempfile.gettempdir(), FOLDER_PREFIX + "*")):
        try:
            with open(os.path.join(folder, "owner")) as owner:
                os.kill(int(owner.read()), 0)
        except (OSError, ValueError):
            shutil.rmtree(folder, ignore_errors=True)
