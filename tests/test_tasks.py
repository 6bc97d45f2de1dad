"""The object-detection server tasks called directly, in this process, with the stand-in
algorithm deployed and the websocket logger publishing to a recording emitter."""
import contextlib
import functools
import importlib
import inspect
import json
import os
import stat
import threading
import time

import cv2
import flask_socketio
import pytest

from fakes.served_algorithm import StandInAlgorithm, write_image, write_video


def load_tasks():
    """The server tasks with their emitter in threading mode. The module names no async_mode,
    so where eventlet is importable its emitter takes eventlet, whose import leaves the servers
    this process starts later on green locks that never wake."""
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(flask_socketio, "SocketIO",
                      functools.partial(flask_socketio.SocketIO, async_mode="threading"))
        return importlib.import_module("zorbel.computer_vision.object_detection.tasks")


tasks = load_tasks()
utils = importlib.import_module("zorbel.computer_vision.object_detection.utils")

PLACEMENT = "you have to send the algorithm to the cpu or gpu before calling detect()."
TASK_NAMES = ["set_version_task", "train_task", "detect_video_task", "start_video_detection_task",
              "resume_video_detection_task", "pause_video_detection_task", "detect", "to_cpu",
              "to_gpu", "load_weights", "set", "unload", "alive"]


class RecordingEmitter:
    """Stands where the Socket.IO emitter on the message queue would; the events named in
    `failing` raise instead of being published."""

    def __init__(self):
        self.events = []
        self.failing = set()

    def emit(self, event, *payload):
        assert len(payload) <= 1
        if event in self.failing:
            raise RuntimeError(f"{event} could not be published")
        self.events.append((event, payload[0] if payload else None))


class RecordingCV2:
    """OpenCV with every video capture the tasks open kept, to see whether it was released."""

    def __init__(self, capture=cv2.VideoCapture):
        self.captures = []
        self._capture = capture

    def VideoCapture(self, path):
        self.captures.append(self._capture(path))
        return self.captures[-1]

    def __getattr__(self, name):
        return getattr(cv2, name)


class Server:
    def __init__(self, folder, monkeypatch):
        self.inputs = folder / "inputs"
        self.inputs.mkdir()
        self.record = folder / "calls.jsonl"
        self.emitter = RecordingEmitter()
        self.monkeypatch = monkeypatch
        for name, value in [("algorithm", None), ("loaded_weights", False), ("loaded", False),
                            ("iterator_video", None), ("detecting", False)]:
            monkeypatch.setattr(tasks, name, value)
        monkeypatch.setattr(tasks, "INPUTS_FOLDER", f"{self.inputs}/")
        monkeypatch.setattr(tasks, "logger", utils.ObjectDetectionWebsocketLogger(self.emitter))

    def deploy(self, algorithm=None, **script):
        self.algorithm = algorithm or StandInAlgorithm(script, self.record)
        tasks.deploy(self.algorithm)
        return self

    def place(self):
        assert tasks.load_weights("w", "cpu") == {"status": "ok"}
        assert tasks.to_cpu() == {"status": "ok"}
        return self

    def calls(self):
        if not self.record.exists():
            return []
        return [(row["call"], row["args"]) for row in map(json.loads, self.record.read_text().splitlines())]

    @property
    def events(self):
        return self.emitter.events


@pytest.fixture
def server(tmp_path, monkeypatch):
    return Server(tmp_path, monkeypatch).deploy()


def test_the_tasks_run_and_later_servers_stop_in_a_process_that_imported_eventlet_first(run_python, tmp_path):
    """A fresh process imports eventlet before anything else, then loads and drives the tasks
    as this module does: a detection and a video run publish their events, and a loopback server
    started afterwards answers and stops (on eventlet's green locks its stop would never return)."""
    run_python(f"""
import eventlet
import pathlib, sys, threading, urllib.request
sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
import pytest
import test_tasks
from fakes.file_server import FileServer
from fakes.served_algorithm import write_image, write_video

tasks = test_tasks.tasks
with pytest.MonkeyPatch.context() as patch:
    server = test_tasks.Server(pathlib.Path({str(tmp_path)!r}), patch).deploy().place()
    write_image(server.inputs / "img.png", 2)
    write_video(server.inputs / "clip.avi", 2)
    assert tasks.detect("img.png") == test_tasks.detected(2)[0][1]
    assert tasks.detect_video_task("clip.avi") is None
    assert server.events == test_tasks.detected(0, 1) + [("video_ended", None)], server.events

files = FileServer().start()
url = files.add("/a.bin", b"data")
assert urllib.request.urlopen(url, timeout=10).read() == b"data"
stopping = threading.Thread(target=files.stop, daemon=True)
stopping.start()
stopping.join(10)
assert not stopping.is_alive(), "the server did not stop"
""", timeout=90)


def detected(*frames_):
    return [("detected", [{"label": "frame", "frame": i, "x": 0, "y": 0, "width": 80, "height": 32}])
            for i in frames_]


def test_every_task_is_registered_by_module_path_and_takes_its_arguments_by_name():
    assert [name for name in vars(tasks) if name in TASK_NAMES + ["deploy"]] == TASK_NAMES + ["deploy"]
    for name in TASK_NAMES:
        task = getattr(tasks, name)
        assert task.name == f"zorbel.computer_vision.object_detection.tasks.{name}"
        assert tasks.celery.tasks[task.name] is task._get_current_object()
    assert list(inspect.signature(tasks.train_task.run).parameters) == [
        "dataset", "experiment", "hyperparameters", "weights", "kwargs"]
    assert str(inspect.signature(tasks.load_weights.run)) == "(weights, device)"
    # `.delay` checks the arguments before anything reaches the broker.
    with pytest.raises(TypeError, match="image_path"):
        tasks.detect.delay()
    with pytest.raises(TypeError):
        tasks.to_cpu.delay("extra")
    assert tasks.alive() == tasks.alive.run() == {"status": "alive"}


def test_the_queue_settings():
    assert tasks.REDIS_URL == "redis://localhost:6379/0"
    assert tasks.celery.main == "celery-instance"
    assert tasks.celery.conf.broker_url == tasks.celery.conf.result_backend == tasks.REDIS_URL
    assert tasks.sio.server.manager.redis_url == tasks.REDIS_URL
    assert isinstance(tasks.logger, utils.ObjectDetectionWebsocketLogger)


def test_request_replies_follow_the_server_state(server):
    write_image(server.inputs / "four.png", 4)
    steps = [
        ("to_cpu", {}, {"error": "you have to load weights before sending the algorithm to the cpu."}),
        ("to_gpu", {}, {"error": "you have to load weights before sending the algorithm to the gpu."}),
        ("unload", {}, {"error": "you have to load the algorithm before unloading it."}),
        ("detect", {"image_path": "four.png"}, {"error": PLACEMENT}),
        ("load_weights", {"weights": "w", "device": "cuda"}, {"status": "ok"}),
        ("load_weights", {"weights": "w", "device": "cuda"},
         {"error": "you have to unload the algorithm before loading weights to it again."}),
        ("unload", {}, {"error": "you have to load the algorithm before unloading it."}),
        ("detect", {"image_path": "four.png"}, {"error": PLACEMENT}),
        ("to_gpu", {}, {"status": "ok"}),
        ("to_cpu", {}, {"error": "you have to unload the algorithm before sending it to cpu."}),
        ("to_gpu", {}, {"error": "you have to unload the algorithm before sending it to gpu."}),
        ("detect", {"image_path": "four.png"}, detected(4)[0][1]),
        ("detect", {"image_path": "five.png"}, {"error": "file five.png not found."}),
        ("set", {"inference_config": {}}, {"status": "ok"}),
        ("set_version_task", {"version": "v3"}, {"status": "ok"}),
        ("unload", {}, {"status": "ok"}),
        ("to_cpu", {}, {"error": "you have to load weights before sending the algorithm to the cpu."}),
    ]
    for name, arguments, reply in steps:
        assert getattr(tasks, name)(**arguments) == reply, (name, arguments)
    assert (tasks.loaded_weights, tasks.loaded) == (False, False)
    assert server.calls() == [("set_logger", []), ("load_weights", ["w"]), ("to_gpu", []),
                              ("detect", [4]), ("set", [{}]), ("set_version", ["v3"]), ("unload", [])]
    assert server.events == []


@pytest.mark.parametrize("call, arguments, placed", [
    ("set_version_task", ("v9",), False),
    ("load_weights", ("w", "cpu"), False),
    ("set", ({"a": 1},), False),
    ("to_cpu", (), None),
    ("to_gpu", (), None),
    ("detect", ("img.png",), True),
])
def test_a_failing_served_call_answers_its_text_and_changes_no_flag(tmp_path, monkeypatch, call, arguments, placed):
    served = {"to_cpu": "to_cpu", "to_gpu": "to_gpu", "set_version_task": "set_version"}.get(call, call)
    server = Server(tmp_path, monkeypatch).deploy(**{"raise": {served: "it broke"}})
    write_image(server.inputs / "img.png", 1)
    if placed is None:  # weights loaded, not placed
        tasks.load_weights("w", "cpu")
    elif placed:
        server.place()
    flags = (tasks.loaded_weights, tasks.loaded)
    assert getattr(tasks, call)(*arguments) == {"error": "it broke"}
    assert (tasks.loaded_weights, tasks.loaded) == flags
    # Nothing was refused for good: the same call is tried again.
    assert getattr(tasks, call)(*arguments) == {"error": "it broke"}
    assert [c for c, _ in server.calls()].count(served) == 2


def test_a_failing_unload_keeps_the_algorithm_placed(tmp_path, monkeypatch):
    server = Server(tmp_path, monkeypatch).deploy(**{"raise": {"unload": "busy"}}).place()
    write_image(server.inputs / "img.png", 2)
    assert tasks.unload() == {"error": "couldn't unload algorithm."}
    assert (tasks.loaded_weights, tasks.loaded) == (True, True)
    assert tasks.detect("img.png") == detected(2)[0][1]


class Interrupting(StandInAlgorithm):
    def unload(self):
        raise KeyboardInterrupt

    def detect(self, image):
        raise SystemExit(3)


def test_interrupts_and_exit_requests_pass_every_guard(tmp_path, monkeypatch):
    server = Server(tmp_path, monkeypatch).deploy(Interrupting()).place()
    write_image(server.inputs / "img.png", 2)
    write_video(server.inputs / "clip.avi", 3)
    with pytest.raises(KeyboardInterrupt):
        tasks.unload()
    for run in (tasks.detect, tasks.detect_video_task, tasks.start_video_detection_task):
        with pytest.raises(SystemExit):
            run("img.png" if run is tasks.detect else "clip.avi")
    # The one-pass run still tells its front end that the video has ended.
    assert server.events == [("video_ended", None), ("video_loaded", None)]


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
def test_an_interrupted_one_pass_run_ends_the_video_and_releases_it(tmp_path, monkeypatch, error):
    server = Server(tmp_path, monkeypatch).deploy(raise_on_frame=2, raise_on_frame_as=error.__name__).place()
    opencv = RecordingCV2()
    monkeypatch.setattr(tasks, "cv2", opencv)
    write_video(server.inputs / "clip.avi", 6)
    with pytest.raises(error):
        tasks.detect_video_task("clip.avi")
    assert server.events == detected(0, 1) + [("video_ended", None)]
    assert len(opencv.captures) == 1 and not opencv.captures[0].isOpened()


class FailingCapture:
    def __init__(self, path):
        self.capture = cv2.VideoCapture(path)

    def isOpened(self):
        return self.capture.isOpened()

    def read(self):
        raise OSError("the disk went away")

    def release(self):
        self.capture.release()


def test_a_one_pass_run_that_fails_to_read_still_releases_its_capture(server, monkeypatch):
    opencv = RecordingCV2(FailingCapture)
    monkeypatch.setattr(tasks, "cv2", opencv)
    write_video(server.inputs / "clip.avi", 3)
    server.place()
    with pytest.raises(OSError, match="the disk went away"):
        tasks.detect_video_task("clip.avi")
    assert not opencv.captures[0].isOpened() and server.events == []


def test_a_failing_error_publication_is_dropped_and_the_runs_end_as_usual(tmp_path, monkeypatch):
    server = Server(tmp_path, monkeypatch).deploy(raise_on_frame=2).place()
    opencv = RecordingCV2()
    monkeypatch.setattr(tasks, "cv2", opencv)
    server.emitter.failing.add("error_ocurred")
    write_video(server.inputs / "clip.avi", 5)
    assert tasks.detect_video_task("clip.avi") is None
    assert server.events == detected(0, 1) + [("video_ended", None)]
    assert not opencv.captures[0].isOpened()
    server.events.clear()
    assert tasks.start_video_detection_task("clip.avi") is None
    assert server.events == [("video_loaded", None)] + detected(0, 1)
    assert tasks.detecting is False


@pytest.mark.parametrize("media_path", ["../outside.png", "sub/../inside.png", "..", "ABSOLUTE"])
def test_no_media_path_leaves_the_inputs_folder(server, tmp_path, media_path):
    # Each of these names a real image, outside the folder or (for "sub/..") inside it.
    write_image(tmp_path / "outside.png", 1)
    write_image(server.inputs / "inside.png", 2)
    write_video(tmp_path / "outside.avi", 2)
    (server.inputs / "sub").mkdir()
    image = str(tmp_path / "outside.png") if media_path == "ABSOLUTE" else media_path
    video = str(tmp_path / "outside.avi") if media_path == "ABSOLUTE" else media_path.replace(".png", ".avi")
    server.place()
    assert tasks.detect(image) == {"error": f"file {image} not found."}
    for run in (tasks.detect_video_task, tasks.start_video_detection_task):
        run(video)
    message = f"file {server.inputs}/{video} not found."
    assert server.events == [("error_ocurred", message)] * 2
    assert [call for call, _ in server.calls()] == ["set_logger", "load_weights", "to_cpu"]


def make_device(path):
    try:
        os.mknod(path, 0o600 | stat.S_IFCHR, os.makedev(1, 3))  # /dev/null's numbers; never opened
    except PermissionError:
        pytest.skip("making a device needs root")


@pytest.mark.parametrize("name", ["link.png", "linked/inside.png", "dangling.png", "pipe.png", "device.png",
                                  "folder.png", "nul\0.png", "lone\ud800.png"])
def test_media_paths_are_resolved_and_must_name_a_regular_file_inside_the_inputs(server, tmp_path, name):
    outside = tmp_path / "outside"
    outside.mkdir()
    write_image(outside / "inside.png", 1)
    write_video(outside / "inside.avi", 2)
    inputs = server.inputs
    (inputs / "folder.png").mkdir()
    (inputs / "link.png").symlink_to(outside / "inside.png")
    (inputs / "link.avi").symlink_to(outside / "inside.avi")
    (inputs / "linked").symlink_to(outside)
    (inputs / "dangling.png").symlink_to(inputs / "gone.png")
    os.mkfifo(inputs / "pipe.png")
    os.mkfifo(inputs / "pipe.avi")
    if name == "device.png":
        make_device(inputs / "device.png")
        make_device(inputs / "device.avi")
    server.place()
    video = name.replace(".png", ".avi")
    replies = []
    # A FIFO must be refused without being opened: an open would wait for a writer.
    run = threading.Thread(target=lambda: replies.append(
        [tasks.detect(name), tasks.detect_video_task(video), tasks.start_video_detection_task(video)]))
    run.start()
    run.join(10)
    if run.is_alive():
        for fifo in ("pipe.png", "pipe.avi"):  # let the blocked task go
            with contextlib.suppress(OSError):
                os.close(os.open(inputs / fifo, os.O_WRONLY | os.O_NONBLOCK))
        run.join(5)
        pytest.fail("a task blocked on a FIFO")
    assert replies == [[{"error": f"file {name} not found."}, None, None]]
    assert server.events == [("error_ocurred", f"file {inputs}/{video} not found.")] * 2
    assert [call for call, _ in server.calls()] == ["set_logger", "load_weights", "to_cpu"]


def test_a_link_that_stays_inside_the_inputs_is_followed(server):
    write_image(server.inputs / "real.png", 5)
    write_video(server.inputs / "real.avi", 2)
    (server.inputs / "sub").mkdir()
    (server.inputs / "sub" / "alias.png").symlink_to("../real.png")
    (server.inputs / "alias.avi").symlink_to(server.inputs / "real.avi")
    server.place()
    assert tasks.detect("sub/alias.png") == detected(5)[0][1]
    tasks.detect_video_task("alias.avi")
    assert server.events == detected(0, 1) + [("video_ended", None)]


def test_a_path_that_is_not_text_fails_the_task(server):
    server.place()
    with pytest.raises(TypeError):
        tasks.detect(7)
    with pytest.raises(TypeError):
        tasks.detect_video_task(video_path=None)


def test_deploy_hands_the_logger_and_keeps_the_flags(server, tmp_path):
    server.place()
    second = StandInAlgorithm(record=tmp_path / "second.jsonl")
    assert tasks.deploy(algorithm_instance=second) is None
    assert tasks.algorithm is second and second.logger is tasks.logger
    assert (tasks.loaded_weights, tasks.loaded) == (True, True)


def test_before_deploy_guarded_tasks_answer_the_error_and_training_fails(tmp_path, monkeypatch):
    Server(tmp_path, monkeypatch)
    assert tasks.alive() == {"status": "alive"}
    assert tasks.set_version_task("v1") == {"error": "'NoneType' object has no attribute 'set_version'"}
    assert tasks.to_cpu() == {"error": "you have to load weights before sending the algorithm to the cpu."}
    with pytest.raises(AttributeError):
        tasks.train_task("d", "e", {}, "", {})


def test_training_passes_its_arguments_and_reports_its_end(server):
    server.algorithm.script["metrics"] = [{"loss": 0.5}, {"loss": 0.25}]
    assert tasks.train_task(dataset="d", experiment="e", hyperparameters={"lr": 1},
                            weights="", kwargs={}) == {"status": "ok"}
    assert server.calls()[-1] == ("train", ["d", "e", {"lr": 1}, "", {}])
    assert server.events == [("new_metrics", {"loss": 0.5}), ("new_metrics", {"loss": 0.25}),
                             ("finished_training", None)]


def test_a_failing_training_says_so_before_its_error_passes(tmp_path, monkeypatch):
    server = Server(tmp_path, monkeypatch).deploy(**{"raise": {"train": "no dataset"}})
    with pytest.raises(RuntimeError, match="no dataset"):
        tasks.train_task("d", "e", {}, "", {"epochs": 2})
    assert server.events == [("error_ocurred", "no dataset")]


def test_one_pass_run(server):
    write_video(server.inputs / "clip.avi", 6)
    (server.inputs / "broken.avi").write_bytes(b"not a video")
    (server.inputs / "folder.avi").mkdir()
    tasks.detect_video_task("clip.avi")
    assert server.events == [("error_ocurred", PLACEMENT)]
    server.place()
    server.events.clear()
    tasks.detect_video_task("clip.avi")
    tasks.detect_video_task("broken.avi")
    tasks.detect_video_task("folder.avi")
    assert server.events == detected(*range(6)) + [("video_ended", None)] * 2 + [
        ("error_ocurred", f"file {server.inputs}/folder.avi not found.")]
    assert (tasks.detecting, tasks.iterator_video) == (False, None)


def test_one_pass_run_stops_when_unloaded(tmp_path, monkeypatch):
    server = Server(tmp_path, monkeypatch).deploy(detect_delay=0.02).place()
    write_video(server.inputs / "clip.avi", 200)
    run = threading.Thread(target=tasks.detect_video_task, args=("clip.avi",))
    run.start()
    while len(server.events) < 3:
        time.sleep(0.005)
    assert tasks.unload() == {"status": "ok"}
    run.join(10)
    assert server.events[-1] == ("video_ended", None)
    assert 3 <= len(server.events) - 1 < 200


def test_paced_run_without_pauses(server):
    write_video(server.inputs / "clip.avi", 5)
    (server.inputs / "broken.avi").write_bytes(b"not a video")
    server.place()
    tasks.start_video_detection_task(video_path="clip.avi")
    assert server.events == [("video_loaded", None)] + detected(*range(5)) + [("video_ended", None)]
    first = tasks.iterator_video
    assert tasks.detecting is False and first.isOpened()
    server.events.clear()
    tasks.start_video_detection_task("broken.avi")
    # The next run closes the capture the last one left open.
    assert server.events == [("video_loaded", None), ("video_ended", None)] and not first.isOpened()
    assert tasks.detecting is False


def test_paced_run_failure_ends_it_with_the_error(tmp_path, monkeypatch):
    server = Server(tmp_path, monkeypatch).deploy(raise_on_frame=2).place()
    write_video(server.inputs / "clip.avi", 5)
    tasks.start_video_detection_task("clip.avi")
    assert server.events == [("video_loaded", None)] + detected(0, 1) + [
        ("error_ocurred", "no detection on frame 2")]
    assert tasks.detecting is False


def test_pause_and_resume_only_set_the_flag(server):
    assert tasks.resume_video_detection_task() is None and tasks.detecting is True
    assert tasks.pause_video_detection_task() is None and tasks.detecting is False
    assert server.events == [] and tasks.iterator_video is None


def start_in_thread(server, video, loaded_count):
    run = threading.Thread(target=tasks.start_video_detection_task, args=(video,))
    run.start()
    while [event for event, _ in server.events].count("video_loaded") < loaded_count:
        time.sleep(0.005)
    return run


def detected_frames(events):
    return [payload[0]["frame"] for event, payload in events if event == "detected"]


def test_a_paused_run_sleeps_and_misses_no_frame(tmp_path, monkeypatch):
    server = Server(tmp_path, monkeypatch).deploy(detect_delay=0.01).place()
    write_video(server.inputs / "clip.avi", 40)
    run = start_in_thread(server, "clip.avi", 1)
    while not detected_frames(server.events):
        time.sleep(0.005)
    tasks.pause_video_detection_task()
    time.sleep(0.05)
    held = len(server.events)
    started = time.process_time()
    time.sleep(0.5)
    busy = time.process_time() - started
    assert len(server.events) == held and run.is_alive()
    tasks.resume_video_detection_task()
    run.join(10)
    assert busy < 0.25, f"{busy:.2f} s of CPU in 0.5 s of pause"
    assert detected_frames(server.events) == list(range(40))


def test_a_newer_paced_run_ends_the_older_one_first(tmp_path, monkeypatch):
    server = Server(tmp_path, monkeypatch).deploy(detect_delay=0.01).place()
    write_video(server.inputs / "first.avi", 100)
    write_video(server.inputs / "second.avi", 10, first=200)
    first = start_in_thread(server, "first.avi", 1)
    first_capture = tasks.iterator_video
    while not detected_frames(server.events):
        time.sleep(0.005)
    second = start_in_thread(server, "second.avi", 2)
    first.join(5)
    assert not first.is_alive() and not first_capture.isOpened()
    second.join(5)
    loaded_again = server.events.index(("video_loaded", None), 1)
    assert detected_frames(server.events[loaded_again:]) == list(range(200, 210))
    # Only the newer run says its end: events name no run, so the older one's would end
    # the newer run's iteration.
    assert server.events.count(("video_ended", None)) == 1 and server.events[-1] == ("video_ended", None)
    assert tasks.iterator_video is not first_capture and tasks.iterator_video.isOpened()
