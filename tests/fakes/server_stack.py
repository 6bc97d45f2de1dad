"""The algorithm server of one container on loopback: Redis on its fixed port 6379, the
task-queue worker serving a `StandInAlgorithm` (served_algorithm.py) and the test web layer
(algorithm_web.py), all inside a private network namespace, so the fixed port never meets
anything else on the machine. Needs root (CI and the dev machines run as root).

A Socket.IO client of this stack must raise engine.io's `Payload.max_decode_packets` (the
front end does it when loaded): a burst of events arrives as one long-polling payload.

From a test (any module; the fixture `server_stack` is in fakes.fixtures):

    from fakes.server_stack import ServerStack

    def test_x(server_stack):                    # default stand-in algorithm
        write_video(server_stack.inputs / "clip.avi", 20)
        ...connect to server_stack.base_url, send "/set_version" …, emit events…
        server_stack.calls()                     # what the served algorithm was asked
        server_stack.events()                    # what the tasks published, in order
        server_stack.stop_redis(); server_stack.start_redis()   # an outage of the queue

    def test_y(tmp_path):                        # a misbehaving algorithm
        with ServerStack(tmp_path, script={"raise_on_frame": 3}) as stack:
            ...                                  # (or stack = ServerStack(…).start(); stack.stop())

While the stack runs, the thread that entered it (the test's thread) and every thread and
process it starts from then on live in the private namespace: 127.0.0.1 there is the stack's
loopback, and loopback servers started before it are out of reach (Unix sockets and files are
shared as usual). Media paths sent to the server are relative to `inputs` (the container's
"/inputs"); a test that builds media objects from the same relative paths can chdir there.

From a shell, running one command inside the namespace beside the stack (its address in
ZORBEL_SERVER_URL, its inputs folder in ZORBEL_SERVER_INPUTS):

    python tests/fakes/server_stack.py [--script JSON] -- COMMAND ARGS...
"""
import argparse
import contextlib
import ctypes
import fcntl
import json
import os
import pickle
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import redis
import requests

if __name__ == "__main__":
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from fakes.peer import HOST, Peer  # noqa: E402

HERE = Path(__file__).resolve().parent
REDIS_PORT = 6379
WEB_PORT = 5000
START_TIMEOUT = 30  # seconds

CLONE_NEWNET = 0x40000000
SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1


def _libc_call(name, *args):
    libc = ctypes.CDLL(None, use_errno=True)
    if getattr(libc, name)(*args) != 0:
        errno = ctypes.get_errno()
        raise OSError(errno, f"{name}: {os.strerror(errno)}")


def _loopback_up():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack("16sH14s", b"lo", 0, b"")
        flags = struct.unpack("16sH14s", fcntl.ioctl(s, SIOCGIFFLAGS, request))[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH14s", b"lo", flags | IFF_UP, b""))


@contextlib.contextmanager
def private_network():
    """Moves the calling thread into a new network namespace with loopback up, and back."""
    original = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    try:
        _libc_call("unshare", CLONE_NEWNET)
        try:
            _loopback_up()
            yield
        finally:
            _libc_call("setns", original, CLONE_NEWNET)
    finally:
        os.close(original)


class ServerStack(Peer):
    """Redis, the worker and the web layer in a private network namespace (see module doc)."""

    def __init__(self, folder=None, script=None):
        self.folder = Path(folder or tempfile.mkdtemp(prefix="zorbel-server-"))
        self.inputs = self.folder / "inputs"
        self.record = self.folder / "calls.jsonl"
        self.script = script or {}
        self.base_url = f"http://{HOST}:{WEB_PORT}"
        self.redis_url = f"redis://{HOST}:{REDIS_PORT}/0"
        self.processes = []
        self.network = None
        self.published = []
        self.__listener = None
        self.__stopping = threading.Event()

    def calls(self, name=None):
        """The served algorithm's calls so far, [{"call", "args"[, "kwargs"]}, …] in order."""
        if not self.record.exists():
            return []
        rows = [json.loads(line) for line in self.record.read_text().splitlines()]
        return [row for row in rows if name is None or row["call"] == name]

    def events(self, since=0):
        """[(event, payload), …]: the progress events the tasks put on the message queue, in
        the order they were published (whatever order a client's threads handle them in)."""
        return list(self.published[since:])

    def wait_for(self, condition, timeout=10):
        """Waits until `condition(events())` is true; returns the events."""
        deadline = time.monotonic() + timeout
        while not condition(self.events()):
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out; published so far: {self.events()}")
            time.sleep(0.01)
        return self.events()

    def request(self, path, body=None, timeout=30):
        """POSTs `body` to the web layer; the decoded reply."""
        return requests.post(self.base_url + path, json=body, timeout=timeout).json()

    def _start(self):
        self.inputs.mkdir(parents=True, exist_ok=True)
        self.network = private_network()
        self.network.__enter__()
        try:
            self.__start()
        except BaseException:
            self._stop()
            raise

    def stop_redis(self):
        """Stops Redis (the broker, the results and the message queue) until start_redis."""
        process = self.__process("redis")
        process.terminate()
        process.wait(timeout=10)

    def start_redis(self):
        """Starts Redis again on its port; returns once the recorder is subscribed again, so
        nothing published from then on escapes events()."""
        self.processes = [(name, process) for name, process in self.processes if name != "redis"]
        self.__spawn_redis()
        self.processes.insert(0, self.processes.pop())  # stopped last, as at the start
        self.__wait(self.__redis_answers, "redis")
        self.__wait(lambda: self.__subscribed.is_set(), "the recorder's subscription")

    def __process(self, wanted):
        return next(process for name, process in self.processes if name == wanted)

    def _stop(self):
        self.__stopping.set()
        for name, process in reversed(self.processes):
            with contextlib.suppress(ProcessLookupError):
                # A cold stop: a paused video task would hold a warm shutdown for ever.
                process.send_signal(signal.SIGQUIT if name == "worker" else signal.SIGTERM)
        for _, process in reversed(self.processes):
            try:
                process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        self.processes = []
        if self.__listener is not None:
            # Redis has gone, so the listener has seen its connection end.
            self.__listener.join(timeout=5)
            self.__listener = None
        if self.network is not None:
            self.network.__exit__(None, None, None)
            self.network = None

    def __spawn(self, name, argv):
        log = open(self.folder / f"{name}.log", "ab")
        env = dict(os.environ, PYTHONUNBUFFERED="1")
        self.processes.append((name, subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT,
                                               stdin=subprocess.DEVNULL, cwd=self.folder, env=env)))
        log.close()

    def __spawn_redis(self):
        self.__spawn("redis", ["redis-server", "--port", str(REDIS_PORT), "--save", "",
                               "--appendonly", "no", "--dir", str(self.folder)])

    def __start(self):
        self.__spawn_redis()
        self.__wait(self.__redis_answers, "redis")
        self.__subscribe()
        python = [sys.executable, "-P"]
        self.__spawn("worker", python + [str(HERE / "celery_worker.py"), str(self.inputs),
                                         json.dumps(self.script), str(self.record)])
        self.__spawn("web", python + [str(HERE / "algorithm_web.py"), str(WEB_PORT)])
        self.__wait(self.__server_alive, "web layer and worker")

    def __subscribe(self):
        self.__subscribed = threading.Event()
        self.__listener = threading.Thread(target=self.__listen, daemon=True)
        self.__listener.start()
        self.__wait(lambda: self.__subscribed.is_set(), "the recorder's subscription")

    def __listen(self):
        # Subscribes again whenever Redis comes back (quicker than the web layer does), until
        # the stack stops.
        while not self.__stopping.is_set():
            subscription = redis.Redis.from_url(self.redis_url).pubsub(ignore_subscribe_messages=True)
            try:
                # The web layer's Socket.IO server reads the same channel (Flask-SocketIO's default).
                subscription.subscribe("flask-socketio")
                self.__subscribed.set()
                for message in subscription.listen():
                    data = pickle.loads(message["data"])
                    if data.get("method") == "emit":
                        self.published.append((data["event"], data["data"]))
            except (redis.RedisError, OSError, ValueError, AttributeError):
                self.__subscribed.clear()
                time.sleep(0.01)
            finally:
                with contextlib.suppress(redis.RedisError, OSError, AttributeError):
                    subscription.close()

    def __redis_answers(self):
        with socket.create_connection((HOST, REDIS_PORT), timeout=1) as connection:
            connection.sendall(b"PING\r\n")
            return connection.recv(16).startswith(b"+PONG")

    def __server_alive(self):
        # The health task's round trip: web layer, broker, worker and result store all up.
        return self.request("/alive", timeout=START_TIMEOUT) == {"status": "alive"}

    def __wait(self, probe, what):
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            for name, process in self.processes:
                if process.poll() is not None:
                    raise RuntimeError(f"{name} exited ({process.returncode})\n{self.logs()}")
            try:
                if probe():
                    return
            except (OSError, requests.RequestException, ValueError):
                pass
            if time.monotonic() > deadline:
                raise RuntimeError(f"{what} did not start in {START_TIMEOUT} s\n{self.logs()}")
            time.sleep(0.05)

    def logs(self):
        """The stack's output so far, for failure messages."""
        return "\n".join(f"--- {path.name}\n{path.read_text(errors='replace')[-4000:]}"
                         for path in sorted(self.folder.glob("*.log")))


def main(argv):
    parser = argparse.ArgumentParser(description="Runs COMMAND beside the algorithm server stack.")
    parser.add_argument("--script", default="{}", help="the stand-in algorithm's script (JSON)")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    options = parser.parse_args(argv)
    command = options.command[1:] if options.command[:1] == ["--"] else options.command
    if not command:
        parser.error("no command given")
    with ServerStack(script=json.loads(options.script)) as stack:
        env = dict(os.environ, ZORBEL_SERVER_URL=stack.base_url, ZORBEL_SERVER_INPUTS=str(stack.inputs))
        return subprocess.run(command, env=env).returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
