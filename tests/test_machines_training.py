"""The agent's training sessions, end to end: START and STOP frames from the loopback platform's
WebSocket endpoint, the agent's real MachineClient, the REST notices on the loopback REST peer,
stand-in preparation steps and algorithms, and the real container engine for container mode."""
import asyncio
import json
import threading
import time

import pytest

from conftest import load
from fakes.datasets import png_header
from fakes.fixtures import InTheEngineNetwork
from fakes.machine_agent import PREFIX, training_args
from fakes.machine_agent import InProcessAgent as Agent
from fakes.training import OCRAlgorithm, RawAlgorithm, StepPlan

# The package's own dataset steps (the other tests put stand-ins in their place).
DATASET_SETUP = load("zorbel.__internal.controllers.dataset.setup")


@pytest.fixture(scope="module", autouse=True)
def asyncio_as_it_was():
    """Loading the agent's module patches asyncio for the whole process (re-entrant loops on
    pure-Python tasks, its own asyncio.run); the later test modules get the interpreter's own."""
    yield
    import _asyncio
    import asyncio.runners

    asyncio.Task = asyncio.tasks._CTask = asyncio.tasks.Task = _asyncio.Task
    asyncio.Future = asyncio.futures._CFuture = asyncio.futures.Future = _asyncio.Future
    asyncio.tasks._enter_task, asyncio.tasks._leave_task = _asyncio._enter_task, _asyncio._leave_task
    asyncio.run = asyncio.runners.run
    if hasattr(asyncio, "_run_orig"):
        del asyncio._run_orig


@pytest.fixture
def agent(ws_platform, fake_platform, logged_in, monkeypatch):
    # The agent takes the current loop; loading its module makes that loop re-entrant.
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    machines = load("zorbel.__internal.connectors.machines")
    config = load("zorbel.__internal.connectors.config")
    log = load("zorbel.__internal.utils.log")
    system = load("zorbel.__internal.utils.system")
    operations = load("zorbel.__internal.controllers.algorithm.operations")
    monkeypatch.setattr(config, "API_BASE_URL", fake_platform.url)
    monkeypatch.setattr(config, "WS_API_BASE_URL", ws_platform.url)
    monkeypatch.setattr(machines, "TRAINING_STEP_POLL_INTERVAL", 0.05)
    # The sessions' Client switches the console log to remote mode for the process.
    monkeypatch.setattr(log, "from_remote", log.from_remote)
    monkeypatch.setattr(log, "enabled", log.enabled)
    monkeypatch.setattr(system, "using_raw_code", True)
    monkeypatch.delenv("GCLOUD_VM_NAME", raising=False)
    calls = []
    monkeypatch.setattr(operations, "unload_code", lambda name: calls.append(("unload_code", name)))
    plan = StepPlan().install(monkeypatch)
    client = machines.MachineClient("machine-1")
    client.connect()
    receiving = loop.create_task(client.ws.recieve())
    yield Agent(client, loop, ws_platform, fake_platform, plan, calls)
    receiving.cancel()
    loop.run_until_complete(asyncio.sleep(0.05))
    loop.run_until_complete(client.ws.ws.close())  # so the platform's side closes at once
    for task in asyncio.all_tasks(loop):
        task.cancel()
    loop.run_until_complete(asyncio.sleep(0.05))
    loop.close()
    asyncio.set_event_loop(None)


@pytest.fixture
def raw_algorithm(monkeypatch):
    """The in-process algorithm object that Client.get hands out."""
    operations = load("zorbel.__internal.controllers.algorithm.operations")
    algorithm = RawAlgorithm(records=[{"loss": 0.5, "summary": "epoch 1"}, {"loss": 0.25}])
    built = []

    def get_from_code(name, version="default"):
        built.append((name, version))
        return algorithm

    monkeypatch.setattr(operations, "get_from_code", get_from_code)
    algorithm.built = built
    yield algorithm
    algorithm.release.set()  # never leave a worker thread waiting


def wait_trained(agent, algorithm):
    agent.run_until(algorithm.started.is_set, "the training to start")


# ---- object detection in process ---------------------------------------------------------------

def test_object_detection_session_runs_end_to_end(agent, raw_algorithm, capsys):
    agent.start(channel="c-start")
    wait_trained(agent, raw_algorithm)
    assert agent.client.session_started
    # The agent keeps answering while the model trains on its worker thread.
    agent.start(channel="c-again")
    agent.run_until(lambda: any(f["channel_name"] == "c-again" for f in agent.frames()), "READY")
    raw_algorithm.release.set()
    agent.run_until(agent.idle, "the session to end by itself")
    agent.run_until(lambda: "/finished/" in agent.notices(), "the finished notice")

    frames = agent.frames()
    assert frames[0] == {"subfield": "OBJECT_DETECTION", "namespace": "TRAINING_SESSION",
                         "data": {"type": PREFIX + "STATUS", "content": PREFIX + "PULLING_DATASET",
                                  "experiment_id": 42}, "channel_name": "c-start"}
    assert agent.statuses()[:4] == [PREFIX + s for s in ("PULLING_DATASET", "DATASET_PULLED",
                                                          "TRANSLATING_DATASET", "DATASET_TRANSLATED")]
    assert frames[-1]["data"]["content"] == PREFIX + "READY"
    assert agent.notices() == ["/started/", "/metrics/update/", "/finished/"]
    assert agent.notice_bodies("/metrics/update/") == [{"content": {
        "subfield": "OBJECT_DETECTION", "namespace": "TRAINING_SESSION",
        "data": {"type": PREFIX + "METRICS_UPDATE", "content": [{"loss": 0.5}, {"loss": 0.25}],
                 "experiment_id": 42}}}]
    assert agent.notice_bodies("/started/") == [{}]

    installation_args = {"algorithm_name": "detector", "version": "v2", "project_id": 7,
                         "dataset": "cars", "dataset_id": None, "classes": None, "weights": ["coco"],
                         "field_path_name": "computer-vision", "subfield_path_name": "object-detection",
                         "label_format": "yolov8"}
    steps = agent.plan.built
    assert steps["translate"].args == installation_args
    assert steps["algorithm"].args is steps["pull"].args is steps["translate"].args
    assert steps["algorithm"].label_format_at_build is None
    assert (steps["algorithm"].retry, steps["algorithm"].options) == (True, {})
    assert steps["pull"].options == {"parallel_files_count": 4}
    assert list(steps["pull"].remote) == ["send_status", "send_download_progress", "send_error",
                                          "channel_name"]
    assert raw_algorithm.built == [("detector", "v2")]
    assert raw_algorithm.trained_with == (
        "cars", "run-1", {"lr": 0.1}, "coco",
        {"convert_to_tfjs": False, "epochs": 5, "batch_size": 8, "device": "cpu",
         "code_path": "/algorithms/fake/code"})
    assert ("train", False) in raw_algorithm.calls  # not on the loop's thread
    assert raw_algorithm.logger.closed and raw_algorithm.logger.upload_tfjs is False
    assert "epoch 1" not in capsys.readouterr().out  # buffered summaries are dropped unprinted

    # The agent is free for the next session.
    agent.start(training_args(experiment_id=43), channel="c-next")
    agent.run_until(lambda: agent.plan.events.count("algorithm:start") == 2, "the next session")
    assert agent.session() is not None


def test_metrics_that_cannot_be_posted_are_posted_later_in_order(agent, raw_algorithm, capsys):
    auth = load("zorbel.__internal.data.user.authentication")
    agent.start()
    wait_trained(agent, raw_algorithm)
    agent.run_until(lambda: agent.notices().count("/metrics/update/") == 1, "the first post")
    auth.remove_authorization_token()  # the next posts cannot be built
    raw_algorithm.logger.log({"loss": 0.125})
    agent.run_until(lambda: "not logged in" in capsys.readouterr().out, "the failed post's line")
    raw_algorithm.logger.log({"loss": 0.0625})
    agent.pause(0.2)
    auth.save_authorization_token("alice", "tok-alice-1")
    raw_algorithm.release.set()
    agent.run_until(lambda: "/finished/" in agent.notices(), "the end of the training")
    posted = [record for body in agent.notice_bodies("/metrics/update/")
              for record in body["content"]["data"]["content"]]
    assert posted == [{"loss": 0.5}, {"loss": 0.25}, {"loss": 0.125}, {"loss": 0.0625}]


@pytest.mark.parametrize("message, out_of_memory", [
    ("CUDA out of memory. Tried to allocate 2 GiB", True),
    ("cuDNN error: CUDNN_STATUS_NOT_SUPPORTED", True),
    ("CUDA Out Of Memory", False),
])
def test_a_failed_training_ends_the_session(agent, raw_algorithm, fake_bin, monkeypatch, capsys,
                                            message, out_of_memory):
    fake_bin.add("gcloud")
    monkeypatch.setenv("GCLOUD_VM_NAME", "vm-1")
    monkeypatch.setenv("GCLOUD_VM_ZONE", "zone-a")
    raw_algorithm.failure = RuntimeError(message)
    agent.start()
    wait_trained(agent, raw_algorithm)
    raw_algorithm.release.set()
    agent.run_until(agent.idle, "the session to end")
    agent.run_until(lambda: fake_bin.calls("gcloud"), "the VM deletion")
    assert fake_bin.calls("gcloud") == [["--quiet", "compute", "instances", "delete", "vm-1", "--zone=zone-a"]]
    assert agent.client.session_args == {}
    out = capsys.readouterr().out
    assert message in out
    assert raw_algorithm.trained_with is not None and agent.session() is None
    if out_of_memory:
        assert agent.notices() == ["/started/", "/metrics/update/", "/memory/out/"]
        assert agent.notice_bodies("/memory/out/") == [{"content": {
            "subfield": "OBJECT_DETECTION", "namespace": "TRAINING_SESSION",
            "data": {"type": PREFIX + "OUT_OF_MEMORY", "content": message, "experiment_id": 42}}}]
        assert raw_algorithm.logger.closed
        assert raw_algorithm.calls.count(("unload",)) == 1
        assert agent.operations_calls == [("unload_code", "detector")]
    else:
        assert agent.notices() == ["/started/", "/metrics/update/"]
        assert ("unload",) not in raw_algorithm.calls and not raw_algorithm.logger.closed


def test_a_failing_out_of_memory_step_still_ends_the_session(agent, raw_algorithm, capsys):
    auth = load("zorbel.__internal.data.user.authentication")
    raw_algorithm.failure = RuntimeError("CUDA out of memory")
    agent.start()
    wait_trained(agent, raw_algorithm)
    agent.run_until(lambda: "/metrics/update/" in agent.notices(), "the first post")
    auth.remove_authorization_token()  # the out-of-memory notice cannot be built
    raw_algorithm.release.set()
    agent.run_until(agent.idle, "the session to end")
    assert "you are not logged in" in capsys.readouterr().out
    assert raw_algorithm.calls.count(("unload",)) == 1


def test_stop_during_training_releases_once_and_a_late_end_keeps_the_newer_session(agent, raw_algorithm):
    agent.start()
    wait_trained(agent, raw_algorithm)
    agent.send("STOP", channel="c-stop")
    agent.run_until(agent.idle, "the stop")
    assert agent.notices()[-1] == "/stopped/"
    assert raw_algorithm.calls.count(("unload",)) == 1
    assert agent.operations_calls == [("unload_code", "detector")]
    assert not any(f["channel_name"] == "c-stop" for f in agent.frames())

    # A new session starts while the old training still runs; its end must not forget it.
    agent.plan.behaviour["algorithm"] = "hold"
    agent.start(training_args(experiment_id=43), channel="c-new")
    agent.run_until(lambda: agent.plan.events.count("algorithm:start") == 2, "the new session")
    newer = agent.session()
    raw_algorithm.failure = RuntimeError("CUDA out of memory")  # the worker's release comes second
    raw_algorithm.release.set()
    agent.run_until(lambda: "/memory/out/" in agent.notices(), "the old training's end")
    agent.pause(0.3)
    assert agent.session() is newer and agent.client.session_starting
    assert raw_algorithm.calls.count(("unload",)) == 1


def test_release_failures_are_reported_and_the_stop_completes(agent, raw_algorithm, capsys):
    def failing_unload():
        raise RuntimeError("the server refused to unload")

    raw_algorithm.unload = failing_unload
    agent.start()
    wait_trained(agent, raw_algorithm)
    agent.send("STOP")
    agent.run_until(agent.idle, "the stop")
    assert "/stopped/" in agent.notices()
    assert "the server refused to unload" in capsys.readouterr().out
    assert agent.operations_calls == [("unload_code", "detector")]  # the client is still closed


# ---- preparation ---------------------------------------------------------------------------------

@pytest.mark.parametrize("phase, behaviour, cancelled, not_built", [
    ("algorithm", "hold", "algorithm", ("pull", "translate")),
    ("pull", "hold", "pull", ("translate",)),
    # The translation holds the loop: the STOP takes effect once it has returned.
    ("translate", "block", None, ()),
])
def test_stop_ends_the_preparation_in_every_phase(agent, raw_algorithm, phase, behaviour, cancelled,
                                                  not_built):
    agent.plan.behaviour[phase] = behaviour
    agent.plan.delay = 0.3
    agent.start()
    agent.run_until(lambda: f"{phase}:start" in agent.plan.events, f"the {phase} step")
    agent.send("STOP", channel="c-stop")
    agent.run_until(agent.idle, "the stop")
    agent.pause(0.5)
    assert agent.notices() == ["/started/", "/stopped/"]
    if cancelled:
        assert agent.plan.built[cancelled].cancelled
    for step in not_built:
        assert step not in agent.plan.built
    assert raw_algorithm.built == [] and raw_algorithm.trained_with is None
    assert PREFIX + "READY" not in agent.statuses() and agent.errors() == []
    assert not agent.client.session_started


@pytest.mark.parametrize("phase, text", [
    ("algorithm", "algorithm failed"),
    ("pull", "pull failed"),
    ("translate", "translate failed"),
])
def test_a_failed_step_is_reported_and_ends_the_session(agent, raw_algorithm, capsys, phase, text):
    agent.plan.behaviour[phase] = "fail"
    agent.start(channel="c-start")
    agent.run_until(agent.errors, "the error notification")
    agent.run_until(agent.idle, "the failed start to end the session")
    assert agent.errors() == [text]
    assert agent.frames()[-1] == {"namespace": "NOTIFICATION", "data": {"type": "ERROR", "message": text},
                                  "channel_name": "c-start"}
    assert "ERROR:" in capsys.readouterr().out
    assert raw_algorithm.trained_with is None and agent.notices() == ["/started/"]


def test_start_parameters_and_their_failures(agent, raw_algorithm):
    args = training_args(setup=[{"key": "convert_to_tfjs", "value": True}], hyperparameters=[],
                         dataset_id=5, classes=["car"])
    agent.start(args)
    wait_trained(agent, raw_algorithm)
    assert raw_algorithm.trained_with[2:] == ({}, "coco", {"convert_to_tfjs": True,
                                                           "code_path": "/algorithms/fake/code"})
    assert raw_algorithm.logger.upload_tfjs is True
    assert (agent.plan.built["pull"].args["dataset_id"], agent.plan.built["pull"].args["classes"]) == (5, ["car"])
    agent.send("STOP")
    agent.run_until(agent.idle, "the stop")

    broken = training_args()
    del broken["setup"]
    agent.start(broken, channel="c-broken")
    agent.run_until(lambda: agent.errors(), "the error notification")
    agent.run_until(agent.idle, "the session to end")
    assert agent.errors() == ["'setup'"]
    assert agent.notices().count("/started/") == 2 and agent.plan.events.count("algorithm:start") == 1


# ---- object detection in a container -----------------------------------------------------------

def metrics_frames(agent):
    return [f for f in agent.frames() if f.get("data", {}).get("type") == PREFIX + "METRICS_UPDATE"]


class AlgorithmContainer:
    """The engine as a container training sees it: what the algorithm server in the container
    received (its log in the bound outputs folder) and what the package sent the engine."""

    def __init__(self, engine, log):
        self.engine, self.log = engine, log

    def served(self):
        """The request lines the algorithm server received, polls left out."""
        if not self.log.exists():
            return []
        lines = self.log.read_text().split("\n")[:-1]  # Socket.IO payloads hold \x1e
        return [line.rstrip() for line in lines if not line.startswith("GET /socket.io/")]

    def trainings(self):
        """The payloads of the "train" events the server received."""
        bodies = [line.split(" ", 2)[2] for line in self.served() if line.startswith("POST /socket.io/")]
        return [json.loads(body[2:])[1] for body in bodies if body.startswith('42["train",')]

    def new_metrics(self, record):
        self.engine.emit('42["new_metrics",' + json.dumps(record) + "]")

    def finish(self):
        self.engine.emit('42["finished_training"]')

    def running_id(self):
        (container,) = self.engine.containers()
        return container.id

    def closed(self, container_id):
        """Whether the package started, stopped and removed that container, pulled nothing and
        left no container."""
        assert "/images/create" not in self.engine.paths()
        assert self.engine.containers() == []
        return [c for c in self.engine.calls() if c[0] != "GET" and container_id in c[1]] == [
            ("POST", f"/containers/{container_id}/start"), ("POST", f"/containers/{container_id}/stop"),
            ("DELETE", f"/containers/{container_id}?v=False&link=False&force=True")]


def recorded_sessions(agent, monkeypatch):
    """The object-detection training sessions the agent makes from now on, as it makes them."""
    sessions = []
    classes = agent.client.session_classes["OBJECT_DETECTION"]
    session_class = classes["TRAINING_SESSION"]
    monkeypatch.setitem(classes, "TRAINING_SESSION",
                        lambda *args: sessions.append(session_class(*args)) or sessions[-1])
    return sessions


class TestInAContainer(InTheEngineNetwork):
    """Container mode on the real engine: Client.get starts the algorithm's container, whose
    server speaks Socket.IO; the platform's peers and the agent run inside the engine's network
    namespace, where the container's port is published."""

    @pytest.fixture
    def container(self, engine, monkeypatch, tmp_path):
        """The installed algorithm's image on the engine; the client's folders are this test's."""
        monkeypatch.setattr(load("zorbel.__internal.utils.system"), "using_raw_code", False)
        config = load("zorbel.client").config
        for name in ("system", "inputs", "outputs"):
            monkeypatch.setattr(config, f"{name}_folder_path", str(tmp_path / name))
        engine.tag("ready", "zorbel/detector:latest")
        return AlgorithmContainer(engine, tmp_path / "outputs" / "requests.log")

    def test_container_training_streams_metrics_and_ends_by_itself(self, agent, container, capsys, fake_bin,
                                                                    monkeypatch):
        fake_bin.add("gcloud")
        monkeypatch.setenv("GCLOUD_VM_NAME", "vm-2")
        monkeypatch.setenv("GCLOUD_VM_ZONE", "zone-b")
        agent.start()
        agent.run_until(lambda: container.trainings(), "the training", timeout=30)
        running = container.running_id()
        assert container.trainings() == [
            {"dataset": "cars", "experiment": "run-1", "hyperparameters": {"lr": 0.1}, "weights": "coco",
             "kwargs": {"epochs": 5, "batch_size": 8, "device": "cpu"}}]
        container.new_metrics({"loss": 1.5, "summary": "epoch 1 done"})
        agent.run_until(lambda: metrics_frames(agent), "the first metrics")
        # No record for a while: the agent keeps answering.
        agent.start(channel="c-again")
        agent.run_until(lambda: any(f["channel_name"] == "c-again" for f in agent.frames()), "READY")
        container.new_metrics({"loss": 0.75})
        container.finish()
        agent.run_until(agent.idle, "the end of the training")
        agent.run_until(lambda: "/finished/" in agent.notices(), "the finished notice")
        assert metrics_frames(agent) == [
            {"subfield": "OBJECT_DETECTION", "namespace": "TRAINING_SESSION",
             "data": {"type": PREFIX + "METRICS_UPDATE", "content": record, "experiment_id": 42},
             "channel_name": ""} for record in ({"loss": 1.5}, {"loss": 0.75})]
        agent.run_until(lambda: fake_bin.calls("gcloud"), "the VM deletion")
        out = capsys.readouterr().out
        assert "epoch 1 done\n" in out
        assert "notified that experiment finished successfully" in out
        assert agent.notices() == ["/started/", "/finished/"]
        assert fake_bin.calls("gcloud") == [["--quiet", "compute", "instances", "delete", "vm-2", "--zone=zone-b"]]
        # The session is over, so its container goes with it.
        assert container.served().count("POST /unload") == 1
        assert container.closed(running)

    def test_container_training_stops_on_stop(self, agent, container, monkeypatch):
        agent.start()
        agent.run_until(lambda: container.trainings(), "the training", timeout=30)
        running = container.running_id()
        container.new_metrics({"loss": 1.5})
        agent.run_until(lambda: metrics_frames(agent), "the first metrics")
        self.record_after_stop(agent, container, monkeypatch, {"loss": 0.75})
        agent.send("STOP")
        agent.run_until(agent.idle, "the stop", timeout=30)
        agent.pause(0.3)
        assert len(metrics_frames(agent)) == 1
        assert container.served().count("POST /unload") == 1
        assert container.closed(running)
        assert "/stopped/" in agent.notices()

    @staticmethod
    def record_after_stop(agent, container, monkeypatch, record):
        """Has the container send `record` once the STOP has come and before the session sees
        it: the stream's reader hands the record to the loop while the loop, held by the STOP,
        cannot take it yet."""
        handed = threading.Event()
        call_soon_threadsafe = agent.loop.call_soon_threadsafe

        def noting_records(callback, *args, **options):
            handle = call_soon_threadsafe(callback, *args, **options)
            if args and isinstance(args[0], tuple) and args[0][:1] == ("record",):
                handed.set()
            return handle

        monkeypatch.setattr(agent.loop, "call_soon_threadsafe", noting_records)
        session = agent.session()
        stop = session.stop

        async def stop_with_a_record_in_flight(channel_name=""):
            container.new_metrics(record)
            assert handed.wait(10), "the record never reached the loop"
            return await stop(channel_name)

        monkeypatch.setattr(session, "stop", stop_with_a_record_in_flight)

    def test_container_training_without_epochs_is_reported(self, agent, container, monkeypatch):
        sessions = recorded_sessions(agent, monkeypatch)
        agent.start(training_args(setup=[{"key": "batch_size", "value": 8}]), channel="c-start")
        agent.run_until(lambda: agent.errors(), "the error notification", timeout=30)
        agent.run_until(agent.idle, "the session to end")
        assert agent.errors() == ["'epochs'"]
        assert container.trainings() == [] and metrics_frames(agent) == []
        (container_id,) = [path.split("/")[2] for path in container.engine.paths("POST") if path.endswith("/start")]
        assert container.closed(container_id)
        (session,) = sessions
        assert (session.installing, session.running) == (False, False)


@pytest.mark.parametrize("failure", ["algorithm", "pull", "translate", "training"])
def test_a_session_that_a_failure_ended_is_neither_installing_nor_running(agent, raw_algorithm, monkeypatch,
                                                                          failure):
    sessions = recorded_sessions(agent, monkeypatch)
    args = training_args()
    if failure == "training":
        raw_algorithm.failure = RuntimeError("the loss went to nan")
        raw_algorithm.release.set()
    else:
        agent.plan.behaviour[failure] = "fail"
    agent.start(args)
    agent.run_until(lambda: sessions and agent.idle(), "the session to end")
    session, = sessions
    assert (session.installing, session.running) == (False, False)


# ---- errors of the session's own bookkeeping ----------------------------------------------------

class NoTruthValue:
    def __bool__(self):
        raise ValueError("no truth value")


def bare_session(**attributes):
    """A training session without its constructor, holding just `attributes`."""
    cls = load("zorbel.__internal.connectors.machines").ObjectDetectionTrainingSession
    session = cls.__new__(cls)
    for name, value in attributes.items():
        setattr(session, name, value)
    return session


def run_on_a_new_loop(awaitable):
    loop = asyncio.new_event_loop()
    try:
        return loop.run_until_complete(awaitable)
    finally:
        loop.close()


def test_a_buffered_record_that_is_no_mapping_fails_the_flush_where_it_stands():
    later = {"loss": 0.25, "summary": "epoch 2"}
    logger = type("Logger", (), {})()
    logger.buffer = [5, later]
    session = bare_session(algorithm=type("Algorithm", (), {"logger": logger})())
    with pytest.raises(TypeError, match="is not iterable"):
        run_on_a_new_loop(session.send_logger_metrics())
    assert later == {"loss": 0.25, "summary": "epoch 2"}  # nothing ran on past the failure


def test_an_end_flag_without_a_truth_value_fails_the_stop_with_its_own_error():
    called = []

    async def stopped_callback(*args):
        called.append(args)

    session = bare_session(installing=True, session_stopped_callback=stopped_callback,
                           _session_ended=NoTruthValue())
    with pytest.raises(ValueError, match="no truth value"):
        run_on_a_new_loop(session.stop("c-stop"))
    assert called == []


# ---- OCR -----------------------------------------------------------------------------------------

@pytest.fixture
def ocr_algorithm(monkeypatch):
    operations = load("zorbel.__internal.controllers.algorithm.operations")
    algorithm = OCRAlgorithm()
    monkeypatch.setattr(operations, "get_from_code", lambda name, version="default": algorithm)
    return algorithm


def ocr_args():
    return training_args(update_interval=0.05)


def test_ocr_session_trains_on_the_loop_and_its_logger_posts(agent, ocr_algorithm):
    ocr_algorithm.until = lambda: agent.notices().count("/metrics/update/") >= 2
    agent.start(ocr_args(), subfield="OCR")
    agent.run_until(agent.idle, "the end of the training")
    agent.run_until(lambda: "/finished/" in agent.notices(), "the finished notice")
    assert ("train", True) in ocr_algorithm.calls
    assert ocr_algorithm.trained_with[4]["code_path"] == "/algorithms/fake/code"
    assert agent.plan.built["algorithm"].options == {"zip_weights": True}
    assert agent.plan.built["pull"].args["subfield_path_name"] == "ocr"
    assert agent.statuses()[0] == PREFIX + "PULLING_DATASET"
    assert {f["subfield"] for f in agent.frames()} == {"OCR"}
    body = agent.notice_bodies("/metrics/update/")[0]["content"]
    assert body["subfield"] == "OCR" and body["data"]["content"][0] == {"step": 1}
    assert agent.notices()[-1] == "/finished/" and ocr_algorithm.logger.closed


def test_ocr_session_with_the_package_installer(agent, ocr_algorithm, monkeypatch):
    agent.rest.reply("GET", "/algorithms/detector/versions/v2/", 200,
                     {"field": "computer-vision", "subfield": "ocr", "label_format": "paddleocr"})
    plan = StepPlan().install(monkeypatch, algorithm_installer=False)  # pull and translation only
    agent.start(ocr_args(), subfield="OCR")
    agent.run_until(lambda: "/finished/" in agent.notices(), "the end of the training")
    assert plan.built["translate"].args["label_format"] == "paddleocr"


def test_ocr_stop_handled_inside_the_training(agent, ocr_algorithm):
    seen = []

    def stopped_meanwhile():
        if agent.idle():
            seen.append(ocr_algorithm.calls.count(("unload",)))
            return True
        return False

    ocr_algorithm.until = stopped_meanwhile

    def stop_once_training():
        ocr_algorithm.started.wait(10)
        agent.send("STOP")

    threading.Thread(target=stop_once_training, daemon=True).start()
    agent.start(ocr_args(), subfield="OCR")
    agent.run_until(lambda: "/finished/" in agent.notices(), "the training's end")
    agent.pause(0.2)
    assert seen == [1]  # the stop ran inside the training, which went on
    notices = agent.notices()
    assert notices.count("/stopped/") == 1 and notices.count("/finished/") == 1
    assert notices.index("/stopped/") < notices.index("/finished/")
    assert ocr_algorithm.calls.count(("unload",)) == 1


def test_ocr_out_of_memory_ends_the_session(agent, ocr_algorithm, capsys):
    ocr_algorithm.failure = RuntimeError("CUDNN_STATUS_NOT_INITIALIZED")
    agent.start(ocr_args(), subfield="OCR")
    agent.run_until(lambda: "/memory/out/" in agent.notices(), "the out-of-memory notice")
    agent.run_until(agent.idle, "the session to end")
    assert "/memory/out/" in agent.notices() and "/finished/" not in agent.notices()
    assert agent.notice_bodies("/memory/out/")[0]["content"]["subfield"] == "OCR"
    assert ocr_algorithm.calls.count(("unload",)) == 1 and ocr_algorithm.logger.closed
    assert agent.operations_calls == [("unload_code", "detector")]
    assert "CUDNN_STATUS_NOT_INITIALIZED" in capsys.readouterr().out


# ---- what the platform reads ---------------------------------------------------------------------

def test_a_failed_finished_notice_is_reported_and_the_vm_still_goes(agent, raw_algorithm, fake_bin,
                                                                     monkeypatch, capsys):
    auth = load("zorbel.__internal.data.user.authentication")
    fake_bin.add("gcloud")
    monkeypatch.setenv("GCLOUD_VM_NAME", "vm-1")
    monkeypatch.setenv("GCLOUD_VM_ZONE", "zone-a")
    agent.start()
    wait_trained(agent, raw_algorithm)
    agent.run_until(lambda: "/metrics/update/" in agent.notices(), "the first post")
    auth.remove_authorization_token()
    raw_algorithm.release.set()
    agent.run_until(lambda: fake_bin.calls("gcloud"), "the VM deletion")
    assert agent.idle() and "/finished/" not in agent.notices()
    assert "you are not logged in" in capsys.readouterr().out


def test_identifiers_are_one_path_segment_and_a_missing_experiment_is_left_out(agent, raw_algorithm):
    agent.send("START", {"args": training_args(experiment_id=None), "key": "k/1?x", "project_id": "p 1"},
               "c-start")
    wait_trained(agent, raw_algorithm)
    assert agent.rest.requests[0].path == "/projects/p%201/training/sessions/k%2F1%3Fx/experiments/None/started/"
    assert agent.frames()[0]["data"] == {"type": PREFIX + "STATUS", "content": PREFIX + "PULLING_DATASET"}


def test_download_progress_and_responses_through_the_session(agent, raw_algorithm):
    agent.plan.behaviour["algorithm"] = "hold"
    agent.start(channel="c-start")
    agent.run_until(lambda: "algorithm" in agent.plan.built, "the installer")
    session = agent.session()
    progress = {"total_size": 100, "downloaded": 50, "bytes_per_second": 10}
    remote = agent.plan.built["algorithm"].remote
    agent.loop.run_until_complete(remote["send_download_progress"](progress, remote["channel_name"]))
    agent.loop.run_until_complete(session.send_response("DONE", {"a": 1}, "c-x"))
    assert session.status is None
    agent.run_until(lambda: len(agent.frames()) == 2, "two frames")
    assert agent.frames() == [
        {"subfield": "OBJECT_DETECTION", "namespace": "TRAINING_SESSION",
         "data": {"type": PREFIX + "DOWNLOAD_PROGRESS", "content": progress, "experiment_id": 42},
         "channel_name": "c-start"},
        {"subfield": "OBJECT_DETECTION", "namespace": "TRAINING_SESSION",
         "data": {"type": PREFIX + "RESPONSE", "response": {"type": PREFIX + "DONE", "content": {"a": 1}}},
         "channel_name": "c-x"}]
    # A command the training session does not take is answered, and the session goes on.
    agent.send("DETECT_IMAGE", channel="c-cmd")
    agent.run_until(agent.errors, "the answer")
    assert agent.session() is session and agent.client.session_starting


# ---- Ctrl-C ----------------------------------------------------------------------------------

AGENT_SCRIPT = """
import importlib, sys, threading
sys.path.insert(0, {tests!r})
from _pytest.monkeypatch import MonkeyPatch
from fakes.training import OCRAlgorithm, RawAlgorithm, StepPlan
load = importlib.import_module
import os
os.makedirs(load("zorbel.__internal.data.config").system_folder_path, exist_ok=True)
load("zorbel.__internal.data.persistance.config").create_tables()
load("zorbel.__internal.data.user.authentication").save_authorization_token("alice", "tok")
config = load("zorbel.__internal.connectors.config")
config.API_BASE_URL, config.WS_API_BASE_URL = {rest!r}, {ws!r}
machines = load("zorbel.__internal.connectors.machines")
machines.TRAINING_STEP_POLL_INTERVAL = 0.05
StepPlan().install(MonkeyPatch())
operations = load("zorbel.__internal.controllers.algorithm.operations")
algorithm = RawAlgorithm()  # never released: its training runs until the process ends
operations.get_from_code = lambda name, version="default": algorithm
operations.unload_code = lambda name: None
threading.Thread(target=lambda: algorithm.started.wait() and print("TRAINING", flush=True), daemon=True).start()
client = machines.MachineClient("machine-1")
client.connect()
client.listen()
print("LISTEN RETURNED", flush=True)
"""


def test_ctrl_c_ends_the_agent_while_a_training_runs(home, ws_platform, fake_platform, tmp_path):
    import os
    import select
    import signal
    import subprocess
    import sys

    script = AGENT_SCRIPT.format(tests=os.path.dirname(os.path.abspath(__file__)), rest=fake_platform.url,
                                 ws=ws_platform.url)
    process = subprocess.Popen([sys.executable, "-c", script], env=dict(os.environ, HOME=str(home)),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=tmp_path)
    try:
        connection = ws_platform.wait_connections_blocking(1, timeout=20)
        start = {"command": "START", "args": {"args": training_args(), "key": "key-1", "project_id": 7},
                 "subfield": "OBJECT_DETECTION"}
        ws_platform.send({"namespace": "TRAINING_SESSION", "content": start, "channel_name": "c"},
                         ws_platform.connections.index(connection))
        seen = b""
        deadline = time.monotonic() + 30
        while b"TRAINING" not in seen:
            assert time.monotonic() < deadline, seen
            if select.select([process.stdout], [], [], 1)[0]:
                chunk = os.read(process.stdout.fileno(), 65536)
                assert chunk, process.stderr.read()
                seen += chunk
        # Past the start of the training run, which swallows an interrupt that lands in it.
        time.sleep(0.5)
        process.send_signal(signal.SIGINT)
        rest, err = process.communicate(timeout=10)  # the training's own wait is 30 s
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    out = (seen + rest).decode()
    assert process.returncode == 0, err
    assert "disconnected" in out and "LISTEN RETURNED" in out
    assert fake_platform.requests[-1].path.endswith("/stopped/")


# ---- with the package's own dataset pull and translation ------------------------------------------

def test_a_session_pulls_and_translates_with_the_package_steps(agent, raw_algorithm, file_server, tmp_path,
                                                               monkeypatch):
    import sys

    from fakes.clock import FakeClock

    monkeypatch.setitem(sys.modules, DATASET_SETUP.__name__, DATASET_SETUP)
    monkeypatch.setattr(load("zorbel.__internal.connectors.dataset"), "time", FakeClock())
    monkeypatch.setattr(load("zorbel.__internal.data.config"), "system_folder_path", str(tmp_path / "system"))
    classes = [{"id": 1, "name": "car", "color": "#ff0000", "is_superclass": False}]
    label = json.dumps([{"class_id": 1, "x": 20, "y": 10, "width": 100, "height": 50, "keypoints": []}])
    files = {}
    for split in ("train", "test", "valid"):
        files[f"{split}/images/{split}.png"] = png_header(200, 100)
        files[f"{split}/labels/{split}.json"] = label.encode()
    manifest = {"files": {key: {"url": file_server.add("/data/" + key, content), "etag": key}
                          for key, content in files.items()}, "classes": classes}
    agent.rest.reply("GET", "/projects/7/datasets/image/cars/manifest/", 200, {"task_id": "t-1"})
    agent.rest.reply("GET", "/tasks/t-1/", 200, {"state": "SUCCESS", "complete": True,
                                                  "result": file_server.add("/manifest.json",
                                                                            json.dumps(manifest).encode())})
    agent.start(training_args(classes=classes), channel="c-start")
    agent.run_until(lambda: raw_algorithm.started.is_set() or agent.errors(), "the training", timeout=20)
    assert agent.errors() == []
    assert agent.statuses() == [PREFIX + s for s in ("PULLING_DATASET", "DATASET_PULLED", "TRANSLATING_DATASET",
                                                      "DATASET_TRANSLATED")]
    formats = tmp_path / "system" / "computer-vision" / "object-detection" / "datasets" / "cars" / "formats"
    assert (formats / "zorbel" / "train" / "labels" / "train.json").read_bytes() == label.encode()
    assert (formats / "yolov8" / "train" / "labels" / "train.txt").read_text().startswith("0 0.35 0.35 0.5 0.5")
    raw_algorithm.release.set()
    agent.run_until(agent.idle, "the end of the training")
