"""The machine agent drivers of the tests: `MachineClient` of the installed package, connected to
the loopback platform, in a process of its own with scripted stand-ins for what lies outside the
system (MachineAgent), or on the test's own event loop (InProcessAgent).

    agent = MachineAgent(home, platform, ws_platform, tmp_path)   # see tests/test_machines.py
    python machine_agent.py CONFIG.json     # what MachineAgent runs, with HOME set
    agent = InProcessAgent(client, loop, ws, rest, plan, calls)   # see tests/test_machines_training.py

CONFIG: "api" and "ws" (the platform's base addresses, stored as a setup stores them), "token",
"uuid", "raw_code" (false: container mode, the package's own containers on the engine of
DOCKER_HOST), "installer" (None: the package's own installer stand-in; else a script, see
ScriptedInstaller), "events" (a JSON-lines file where the algorithm and the installer record
their calls), "fail" ({method name: error text} for the first such call of the algorithm object),
"training" (a stand-in session without `execute` for OCR training), "trainer" (the package's own
training sessions over stand-ins, see TrainingStandIns), "reconnection_interval" and "timeout"
(the WebSocket client's).

The algorithm object of raw-code mode is the installed algorithm's own code: write_algorithm()
puts a code folder where the package's operations look for it.
"""
import asyncio
import json
import os
import sys
import textwrap

ALGORITHM_CODE = '''
import json, os

DETECTIONS = [{"x": 1, "y": 2, "width": 3, "height": 4, "label": "cat", "confidence": 0.5}]


def record(*event):
    if not os.environ["AGENT_EVENTS"]:
        return  # a benchmark's agent records nothing
    with open(os.environ["AGENT_EVENTS"], "a") as events:
        events.write(json.dumps(list(event)) + "\\n")


def maybe_fail(name):
    """Fails the first call of `name` that the agent's "fail" names."""
    text = json.loads(os.environ.get("AGENT_FAIL", "{}")).get(name)
    if text is None:
        return
    with open(os.environ["AGENT_EVENTS"]) as events:
        if ["failed", name] in [json.loads(line) for line in events]:
            return
    record("failed", name)
    raise RuntimeError(text)


class Algorithm:
    def set_version(self, version):
        record("set_version", version)

    def load_weights(self, weights, device="cpu"):
        record("load_weights", weights, device)
        maybe_fail("load_weights")

    def to_cpu(self):
        record("to_cpu")
        maybe_fail("to_cpu")

    def to_gpu(self):
        record("to_gpu")
        maybe_fail("to_gpu")

    def unload(self):
        record("unload")
        maybe_fail("unload")

    def detect(self, image):
        record("detect", [int(n) for n in image.shape])
        maybe_fail("detect")
        return DETECTIONS
'''


def write_algorithm(home, name, field="computer_vision", subfield="object_detection"):
    """The installed algorithm's code folder under the system folder of `home`."""
    folder = os.path.join(str(home), ".zorbel", field, subfield, "algorithms", name, "code")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "algorithm.py"), "w") as code:
        code.write(textwrap.dedent(ALGORITHM_CODE))
    return folder


class MachineAgent:
    """Runs this file as a machine agent in a process of its own (HOME = `home`) against the
    loopback platform; the test drives it through `ws_platform` and reads what it sent."""

    def __init__(self, home, platform, ws_platform, folder, uuid="m-1", token="tok-alice-1"):
        self.home, self.platform, self.ws_platform = home, platform, ws_platform
        self.folder = folder
        self.uuid, self.token = uuid, token
        self.events_path = os.path.join(str(folder), "events.jsonl")
        self.output_path = os.path.join(str(folder), "agent.out")
        self.process = None

    def start(self, raw_code=True, installer=None, fail=None, connections=1, training=False,
              reconnection_interval=None, record=True, trainer=None, env=None, timeout=None):
        import subprocess

        config = {"api": self.platform.url + "/v1", "ws": self.ws_platform.url, "token": self.token,
                  "uuid": self.uuid, "raw_code": raw_code, "installer": installer,
                  "events": self.events_path if record else "", "fail": fail or {}, "training": training,
                  "trainer": trainer, "reconnection_interval": reconnection_interval, "timeout": timeout}
        config_path = os.path.join(str(self.folder), "agent.json")
        with open(config_path, "w") as file:
            json.dump(config, file)
        env = dict(os.environ, **(env or {}), HOME=str(self.home), PYTHONUNBUFFERED="1")
        env.pop("PYTHONPATH", None)
        with open(self.output_path, "w") as output:
            # -P: this folder holds modules (platform.py) that must not shadow the standard ones.
            self.process = subprocess.Popen([sys.executable, "-P", os.path.abspath(__file__), config_path],
                                            env=env, cwd=str(self.folder), stdout=output,
                                            stderr=subprocess.STDOUT)
        self.wait(lambda: len(self.ws_platform.connections) >= connections, "connection")
        return self

    def wait(self, predicate, what, timeout=15):
        """Waits until `predicate()` holds; fails early, with the agent's output, if it ended."""
        import time

        deadline = time.monotonic() + timeout
        while not predicate():
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.dump()
                raise AssertionError(f"no {what} (agent exit status {self.process.poll()}): "
                                     f"{self.frames()}\n{self.output()}")
            time.sleep(0.01)

    def send(self, frame, connection=-1):
        self.ws_platform.send(frame, connection=connection)

    def frames(self):
        """The frames the platform received, as sent (JSON texts)."""
        return list(self.ws_platform.frames)

    def wait_frames(self, count, timeout=15):
        self.wait(lambda: len(self.ws_platform.frames) >= count, f"{count} frames", timeout)
        return self.frames()

    def dump(self):
        """Has a running agent write its threads' stacks into its output."""
        import signal
        import time

        if self.process.poll() is None:
            self.process.send_signal(signal.SIGUSR1)
            time.sleep(0.5)

    def events(self):
        if not os.path.exists(self.events_path):
            return []
        with open(self.events_path) as events:
            return [json.loads(line) for line in events]

    def output(self):
        with open(self.output_path) as output:
            return output.read()

    def interrupt(self, timeout=30):
        """Ctrl-C; returns the agent's whole console output once it has ended."""
        import signal
        import time

        # Ctrl-C is the user's way out of `listen`; `connect` lets it through by design.
        self.wait(lambda: "connected\n" in self.output(), "connection")
        time.sleep(0.2)
        self.process.send_signal(signal.SIGINT)
        self.process.wait(timeout)
        return self.output()

    def kill(self):
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait()


# -- inside the agent process -------------------------------------------------------------------

def record(*event):
    if not os.environ["AGENT_EVENTS"]:
        return  # a benchmark's agent records nothing
    with open(os.environ["AGENT_EVENTS"], "a") as events:
        events.write(json.dumps(list(event)) + "\n")


class ScriptedInstaller:
    """An installer that records the algorithm as the package's own does, after `install`
    has waited `install_seconds`; then reports `installing` for `polls` more reads, fails with `fail`, and
    sends `statuses` and one download progress through the session's `remote`; all of this
    for the first session only."""

    script = {}

    def __init__(self, args, remote=None, retry=False):
        from zorbel.__internal.controllers.algorithm import setup

        record("installer", args, list(remote), remote["channel_name"], retry)
        self.real = setup.AlgorithmInstaller(args, remote=remote, retry=retry)
        self.remote = remote
        # The script holds for the first session; later ones install at once.
        self.script, ScriptedInstaller.script = ScriptedInstaller.script, {}
        self.polls = self.script.get("polls", 0)
        self._installing = False

    @property
    def installing(self):
        if self._installing and self.polls > 0:
            self.polls -= 1
            return True
        return False

    async def install(self):
        record("install")
        channel = self.remote["channel_name"]
        for status in self.script.get("statuses", []):
            await self.remote["send_status"](status, channel)
        if self.script.get("progress"):
            await self.remote["send_download_progress"](
                {"total_size": 10, "downloaded": 5, "bytes_per_second": 2.5}, channel)
        await asyncio.sleep(self.script.get("install_seconds", 0))
        if self.script.get("fail"):
            raise RuntimeError(self.script["fail"])
        await self.real.install()
        self._installing = True
        record("installed")

    async def cancel(self):
        record("cancel")
        self._installing = False
        self.polls = 0


class StandInTrainingSession:
    """A session that takes no commands but START and STOP (it has no `execute`)."""

    def __init__(self, *args):
        (self.project_id, self.key, _, _, self.started, self.stopped, self.send_status,
         *_, self.session_args) = args
        self.status = None

    async def connected(self):
        record("training.connected", self.key)

    async def start(self, channel_name=""):
        await self.started("OCR", "TRAINING_SESSION", channel_name=channel_name)
        self.status = "READY"
        await self.send_status("OCR", "TRAINING_SESSION", "TRAINING_SESSION_EXPERIMENT_API_READY",
                               self.session_args.get("experiment_id"), channel_name)

    async def stop(self, channel_name=""):
        await asyncio.sleep(self.session_args.get("stop_seconds", 0))  # ends its training first
        await self.stopped("OCR", "TRAINING_SESSION", channel_name=channel_name)
        await self.send_status("OCR", "TRAINING_SESSION", "TRAINING_SESSION_EXPERIMENT_API_ENDED",
                               self.session_args.get("experiment_id"), channel_name)


class TrainingStandIns:
    """What the package's training sessions drive, in the agent process: StepPlan's preparation
    steps and an algorithm object of fakes.training for `subfield`, RawAlgorithm (object
    detection, on a worker thread; it logs one record) or OCRAlgorithm (OCR, on the loop, one
    step), whose training then raises RuntimeError(`failure`), or a TextlessError when
    "textless", or else returns. Each call of the client's stopped callback is recorded as
    ["stopped", *its arguments]; report() records ["ended", state] of the session it ended."""

    def __init__(self, machines, description):
        sys.path.append(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))  # `fakes`
        import importlib

        from _pytest.monkeypatch import MonkeyPatch

        from fakes.training import OCRAlgorithm, RawAlgorithm, StepPlan, TextlessError

        failure = None
        if description.get("textless"):
            failure = TextlessError()
        elif description.get("failure") is not None:
            failure = RuntimeError(description["failure"])
        if description["subfield"] == "OCR":
            self.algorithm = OCRAlgorithm(failure=failure)
        else:
            self.algorithm = RawAlgorithm(records=[{"loss": 0.5}], failure=failure)
        self.algorithm.release.set()
        StepPlan().install(MonkeyPatch())
        operations = importlib.import_module("zorbel.__internal.controllers.algorithm.operations")
        operations.get_from_code = lambda name, version="default": self.algorithm
        operations.unload_code = lambda name: record("unload_code", name)
        machines.TRAINING_STEP_POLL_INTERVAL = 0.05
        self.sessions = []
        name = "_MachineClient__session_stopped_callback"
        stopped = getattr(machines.MachineClient, name)

        def recorded(client, *args):  # recorded when called, as each call makes an awaitable
            record("stopped", *args)
            self.sessions.append(client.session)
            return stopped(client, *args)  # the client's own, for the session to await

        setattr(machines.MachineClient, name, recorded)

    def report(self, client):
        state = {"client": {name: getattr(client, name) for name in ("session_starting", "session_started")}}
        if self.sessions:
            state["session"] = {name: getattr(self.sessions[0], name, None)
                                for name in ("installing", "running", "training", "training_error", "status")}
        state["algorithm"] = {"calls": self.algorithm.calls,
                              "logger closed": getattr(self.algorithm.logger, "closed", None)}
        record("ended", state)


# The training session the in-process agent starts by default, and where its notices go.
PREFIX = "TRAINING_SESSION_EXPERIMENT_API_"
NOTICE_BASE = "/projects/7/training/sessions/key-1/experiments/42"


def training_args(**changes):
    args = {
        "update_interval": 0.05,
        "download_parallel_files_count": 4,
        "algorithm": {"path_name": "detector", "version_path_name": "v2"},
        "dataset": "cars",
        "experiment": "run-1",
        "experiment_id": 42,
        "weights": "coco",
        "setup": [{"key": "epochs", "value": 3}, {"key": "batch_size", "value": 8},
                  {"key": "device", "value": "cpu"}, {"key": "epochs", "value": 5}],
        "hyperparameters": [{"key": "lr", "value": 0.1}],
    }
    args.update(changes)
    return args


class InProcessAgent:
    """The agent's MachineClient on the test's own event loop (tests/test_machines_training.py
    makes it), receiving from the loopback platform, with the platform's peers and the stand-ins
    it drives. Its START carries training_args() unless told otherwise."""

    def __init__(self, client, loop, ws, rest, plan, operations_calls):
        self.client = client
        self.loop = loop
        self.ws = ws
        self.rest = rest
        self.plan = plan
        self.operations_calls = operations_calls

    def send(self, command, args=None, channel="c-1", subfield="OBJECT_DETECTION"):
        content = {"command": command, "args": args, "subfield": subfield}
        self.ws.send({"namespace": "TRAINING_SESSION", "content": content, "channel_name": channel})

    def start(self, args=None, channel="c-start", subfield="OBJECT_DETECTION"):
        self.send("START", {"args": args or training_args(), "key": "key-1", "project_id": 7},
                  channel, subfield)

    def run_until(self, predicate, what, timeout=10):
        from fakes.peer import await_until

        self.loop.run_until_complete(await_until(predicate, timeout, what))

    def pause(self, seconds):
        self.loop.run_until_complete(asyncio.sleep(seconds))

    def frames(self):
        return self.ws.json_frames()

    def notices(self):
        return [r.path[len(NOTICE_BASE):] for r in self.rest.requests if r.path.startswith(NOTICE_BASE)]

    def notice_bodies(self, suffix):
        return [r.json() for r in self.rest.requests if r.path == NOTICE_BASE + suffix]

    def statuses(self):
        return [f["data"]["content"] for f in self.frames()
                if f.get("data", {}).get("type") == PREFIX + "STATUS"]

    def errors(self):
        return [f["data"]["message"] for f in self.frames() if f.get("namespace") == "NOTIFICATION"]

    def idle(self):
        return not self.client.session_starting and not self.client.session_started

    def session(self):
        return self.client.session


def main(config_path):
    import faulthandler
    import signal

    faulthandler.enable()
    faulthandler.register(signal.SIGUSR1)  # a stuck agent tells where it waits
    with open(config_path) as file:
        config = json.load(file)
    os.environ["AGENT_EVENTS"] = config["events"]
    os.environ["AGENT_FAIL"] = json.dumps(config.get("fail", {}))

    from zorbel.__internal.data import config as data_config
    os.makedirs(data_config.inputs_folder_path, exist_ok=True)
    from zorbel.__internal.data.persistance import api, config as persistance_config
    persistance_config.create_tables()
    api.save("v1", config["api"], config["ws"])
    from zorbel.__internal.data.user import authentication
    authentication.save_authorization_token("alice", config["token"])

    import importlib
    machines = importlib.import_module("zorbel.__internal.connectors.machines")
    if config.get("installer") is not None:
        ScriptedInstaller.script = config["installer"]
        machines.algorithm_setup = type(sys)("scripted_setup")
        machines.algorithm_setup.AlgorithmInstaller = ScriptedInstaller
    if not config.get("raw_code", True):
        importlib.import_module("zorbel.__internal.utils.system").set_using_raw_code(False)

    trainer = config.get("trainer") and TrainingStandIns(machines, config["trainer"])
    client = machines.MachineClient(config["uuid"])
    if config.get("reconnection_interval") is not None:
        client.ws.reconnection_interval = config["reconnection_interval"]
    if config.get("timeout") is not None:
        client.ws.timeout = config["timeout"]
    if config.get("training"):
        client.session_classes.setdefault("OCR", {})["TRAINING_SESSION"] = StandInTrainingSession
    client.connect()
    client.listen()
    print("listen returned", flush=True)
    if trainer:
        trainer.report(client)


if __name__ == "__main__":
    main(sys.argv[1])
