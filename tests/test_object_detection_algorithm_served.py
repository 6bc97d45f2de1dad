"""The object detection front end end to end: against the real algorithm server (Redis, the
task-queue worker serving a stand-in algorithm and the test web layer, in a private network
namespace), and reached through `Client` in container mode."""
import importlib
import re
import threading
import time

import cv2
import pytest

from conftest import load
from fakes.served_algorithm import write_image, write_video
from fakes.server_stack import ServerStack

algorithm = load("zorbel.computer_vision.object_detection.algorithm")
utils = load("zorbel.computer_vision.object_detection.utils")
exceptions = load("zorbel.exceptions")
DetectionError = load("zorbel.computer_vision.object_detection.exceptions").DetectionError


@pytest.fixture
def inputs(server_stack, monkeypatch):
    """The server's inputs folder as the working folder: media paths are relative to it."""
    monkeypatch.chdir(server_stack.inputs)
    return server_stack.inputs


def placed(stack):
    yolo = algorithm.ObjectDetectionAlgorithm("object_detection", "detection", "yolo", stack.base_url, False, "c1")
    yolo.load_weights("best")
    yolo.to_cpu()
    return yolo


def detect_calls(stack):
    return len(stack.calls("detect"))


def test_requests_and_image_detection(server_stack, inputs):
    (inputs / "street").mkdir()
    write_image(inputs / "street" / "seven.png", 7)
    yolo = algorithm.ObjectDetectionAlgorithm("object_detection", "detection", "yolo", server_stack.base_url,
                                              False, "c1", "v2")
    with pytest.raises(DetectionError, match=r"send the algorithm to the cpu or gpu before calling detect\(\)"):
        yolo.detect(utils.Image("street\\seven.png"))
    yolo.load_weights("best", device="gpu")
    yolo.to_cpu()
    yolo.set(threshold=0.5)
    assert yolo.detect(utils.Image("street\\seven.png")) == [
        {"label": "frame", "frame": 7, "x": 0, "y": 0, "width": 80, "height": 32}]
    with pytest.raises(DetectionError, match="^file eight.png not found.$"):
        yolo.detect(utils.Image("eight.png"))
    yolo.unload()
    with pytest.raises(exceptions.AlgorithmToCPUError, match="load weights before"):
        yolo.to_cpu()
    assert [(c["call"], c["args"], c.get("kwargs")) for c in server_stack.calls()] == [
        ("set_logger", [], None), ("set_version", ["v2"], None), ("load_weights", ["best"], {"device": "cuda"}),
        ("to_cpu", [], None), ("set", [{"threshold": 0.5}], None), ("detect", [7], None), ("unload", [], None)]


def test_saved_video_with_output(server_stack, inputs, tmp_path):
    write_video(inputs / "clip.avi", 20)
    output = tmp_path / "out.avi"
    assert placed(server_stack).detect(utils.Video("clip.avi"), output=str(output)) is None
    written = cv2.VideoCapture(str(output))
    assert int(written.get(cv2.CAP_PROP_FRAME_COUNT)) == 20
    written.release()


def test_a_stalled_consumer_pauses_the_server(tmp_path, monkeypatch):
    count = 300
    with ServerStack(tmp_path / "server", script={"detect_delay": 0.01}) as stack:
        monkeypatch.chdir(stack.inputs)
        write_video(stack.inputs / "clip.avi", count)
        frames = placed(stack).detect(utils.Video("clip.avi"), max_buffer_size=10)
        deadline = time.monotonic() + 10
        stalled = detect_calls(stack)
        while True:  # until the server has detected nothing for longer than a pacing period
            time.sleep(1.2)
            now, stalled = stalled, detect_calls(stack)
            if now == stalled:
                break
            assert time.monotonic() < deadline, "the server was never paused"
        assert stalled < count
        assert [detections[0]["frame"] for _, detections in frames] == list(range(count))
        assert detect_calls(stack) == count


def test_video_run_failures(tmp_path, monkeypatch):
    with ServerStack(tmp_path / "server", script={"raise_on_frame": 3}) as stack:
        monkeypatch.chdir(stack.inputs)
        write_video(stack.inputs / "clip.avi", 10)
        yolo = algorithm.ObjectDetectionAlgorithm("f", "s", "yolo", stack.base_url, False, "c1")
        with pytest.raises(DetectionError):  # not placed: the error comes instead of "video_loaded"
            yolo.detect(utils.Video("clip.avi"))
        yolo.load_weights("best")
        yolo.to_cpu()
        got = []
        with pytest.raises(DetectionError, match="frame 3"):
            for _, detections in yolo.detect(utils.Video("clip.avi")):
                got.append(detections[0]["frame"])
        assert got == [0, 1, 2]


def cut_video(path, frames, kept):
    """An MJPEG video whose header counts `frames` frames, cut short after its first `kept`."""
    write_video(path, frames)
    data = path.read_bytes()
    movi = data.index(b"movi")  # the frames' list; each frame is a "00dc" chunk
    chunks = [found.start() for found in re.finditer(rb"00dc", data) if found.start() > movi]
    path.write_bytes(data[:chunks[kept]])


def event_threads():
    return [thread for thread in threading.enumerate() if thread.name == "socketio-events"]


def test_a_video_cut_short_ends_the_iteration_after_its_last_readable_frame(server_stack, inputs, capsys):
    cut_video(inputs / "trunc.avi", 20, 7)
    video = utils.Video("trunc.avi")
    assert video.frames_count == 20
    threads_before = event_threads()
    frames = placed(server_stack).detect(video)
    got, failures = [], []

    def consume():
        try:
            for frame, detections in frames:
                got.append((frame is not None, detections[0]["frame"]))
        except Exception as error:  # reported below
            failures.append(error)
    consumer = threading.Thread(target=consume, daemon=True)
    consumer.start()
    consumer.join(30)
    assert not consumer.is_alive(), "the iteration still waits for frames past the video's end"
    assert failures == [] and got == [(True, i) for i in range(7)]
    assert "yolo finished detecting trunc.avi" in capsys.readouterr().out
    deadline = time.monotonic() + 5
    while event_threads() != threads_before:  # the client has disconnected
        assert time.monotonic() < deadline, "the run's client is still connected"
        time.sleep(0.05)


def test_training_streams_metrics(tmp_path):
    records = [{"epoch": i, "loss": 1 / (i + 1)} for i in range(40)]
    with ServerStack(tmp_path / "server", script={"metrics": records}) as stack:
        yolo = algorithm.ObjectDetectionAlgorithm("f", "s", "yolo", stack.base_url, False, "c1")
        assert list(yolo.train("people", "exp-1", {"lr": 0.1}, epochs=2)) == records
        assert stack.calls("train")[0]["args"] == ["people", "exp-1", {"lr": 0.1}, "", {"epochs": 2}]



def test_client_in_container_mode_drives_the_algorithm_in_its_container(engine, accounts_db, tmp_path,
                                                                       monkeypatch):
    """The real engine runs the algorithm's container; the front end that `get` hands out
    drives the server inside it (reached inside the engine's network)."""
    engine.tag("ready", "zorbel/yolo:latest")
    load("zorbel.__internal.data.persistance.algorithms").save("yolo", "object_detection", "detection", "yolo")
    folders = {name: tmp_path / name for name in ("inputs", "outputs")}
    for folder in folders.values():
        folder.mkdir()
    monkeypatch.chdir(folders["inputs"])
    write_image(folders["inputs"] / "seven.png", 7)
    system = load("zorbel.__internal.utils.system")
    monkeypatch.setattr(system, "using_raw_code", False)
    with engine.network():
        client = importlib.import_module("zorbel.client").Client(inputs=str(folders["inputs"]),
                                                                 outputs=str(folders["outputs"]))
        yolo = client.get("yolo", version="v3")
        assert type(yolo) is algorithm.ObjectDetectionAlgorithm
        yolo.load_weights("best")
        yolo.to_cpu()
        assert yolo.detect(utils.Image("seven.png")) == [{"label": "dog", "request": {"image": "seven.png"}}]
        client.close()
    served = [line.split(" ", 2)[:2] for line in (folders["outputs"] / "requests.log").read_text().splitlines()]
    assert [path for method, path in served if method == "POST"] == [
        "/set_version", "/load_weights", "/to_cpu", "/detect"]
    assert engine.containers() == [] and "/images/create" not in engine.paths()
