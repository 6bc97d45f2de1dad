"""The object detection front end against a scripted algorithm server on loopback (requests
and a real Socket.IO server)."""
import os
import re
import signal
import threading
import time

import pytest
import socketio

from conftest import load
from fakes.algorithm_server import AlgorithmServer
from fakes.peer import HOST, wait_until
from fakes.served_algorithm import write_video

algorithm = load("zorbel.computer_vision.object_detection.algorithm")
utils = load("zorbel.computer_vision.object_detection.utils")
exceptions = load("zorbel.exceptions")
cv_exceptions = load("zorbel.computer_vision.exceptions")
DetectionError = load("zorbel.computer_vision.object_detection.exceptions").DetectionError

LOST = "the connection to the algorithm server was lost"

# The library puts in a SIGINT handler of its own with its first client: let that be done, so
# that the handler a test sees before a run is the one that must be back after it.
socketio.Client()


def lines(text):
    """Console lines without colours; log lines lose their "[zorbel] " tag too."""
    plain = re.sub(r"\x1b\[[0-9;]*m", "", text)
    return [line.replace("[zorbel] ", "", 1) for line in plain.splitlines()]


@pytest.fixture
def server():
    with AlgorithmServer() as peer:
        yield peer


@pytest.fixture
def yolo(server, capsys):
    made = algorithm.ObjectDetectionAlgorithm("object_detection", "detection", "yolo", server.url, True, "c1")
    server.requests.clear()
    capsys.readouterr()
    return made


class Built(list):
    handling_time = 0  # seconds each buffered item takes, as a handler that does I/O would


@pytest.fixture
def made(monkeypatch):
    """The iterators the sessions build, in order (the classes are module attributes)."""
    built = Built()
    for name, adds in (("DetectionIterator", "add_to_buffer"), ("TrainingIterator", "add_metrics")):
        base = getattr(algorithm, name)

        def init(self, *args, _base=base):
            _base.__init__(self, *args)
            built.append(self)

        def add(self, item, _add=getattr(base, adds)):
            time.sleep(built.handling_time)
            _add(self, item)
        monkeypatch.setattr(algorithm, name, type(name, (base,), {"__init__": init, adds: add}))
    return built


def url_image(path):
    """A `URLImage` as the agent hands it over: downloaded, at `path` in the inputs folder."""
    image = utils.URLImage("http://images.example/" + path)
    image.path = path
    return image


def unused_url():
    import socket
    with socket.socket() as probe:
        probe.bind((HOST, 0))
        return f"http://{HOST}:{probe.getsockname()[1]}"


class RecordingVideo(utils.Video):
    """A video whose drawing thread lives from `start` to `close` or `abort`."""

    def __init__(self, path="clips\\street.mp4", frames_count=0, drawing_time=0, starting_time=0):
        self.path = path  # no file behind it
        self.frames_count = frames_count
        self.drawing_time = drawing_time
        self.starting_time = starting_time
        self.calls = []
        self.drawn = []
        self._ended = threading.Event()
        self.drawing_thread = threading.Thread(target=self._ended.wait, daemon=True)

    def process(self, detections, alpha, draw_detections):
        return {"detections": detections, "alpha": alpha, "drawn": draw_detections}

    def start(self, *args):
        time.sleep(self.starting_time)
        self.calls.append(("start",) + args)
        self.drawing_thread.start()

    def draw(self, detections):
        time.sleep(self.drawing_time)
        if detections == "unreadable":
            raise ValueError("cannot draw that")
        self.drawn.append(detections)

    def abort(self):
        self.calls.append(("abort",))
        self._ended.set()

    def close(self):
        self.calls.append(("close",))
        self._ended.set()


# -- construction and requests ---------------------------------------------------------------

def test_loading_the_module(run_python):
    result = run_python("""
        import engineio.payload, importlib
        front_end = importlib.import_module("zorbel.computer_vision.object_detection.algorithm")
        print([hasattr(front_end, flag) for flag in ("can_detect", "finished", "training")],
              engineio.payload.Payload.max_decode_packets)
        """)
    assert result.stdout.split() == ["[False,", "False,", "False]", "99999"]


def test_construction_configures_the_version(server, capsys):
    made = algorithm.ObjectDetectionAlgorithm("object_detection", "detection", "yolo", server.url, False, "c1")
    assert server.requests == [("/set_version", {"version": "default"})]
    assert lines(capsys.readouterr().out) == ["configuring default version of yolo..."]
    assert (made.field_name, made.subfield_name, made.algorithm_name, made.base_url, made.cuda_available,
            made.device, made.id, made.version) == (
        "object_detection", "detection", "yolo", server.url, False, "cpu", "c1", "default")
    algorithm.ObjectDetectionAlgorithm(field_name="f", subfield_name="s", algorithm_name="yolo",
                                       base_url=server.url + "/", cuda_available=False, container_id="c2",
                                       version="v2")
    assert server.requests[-1] == ("//set_version", {"version": "v2"})


def test_a_refused_version_fails_the_construction(server):
    server.reply("/set_version", {"error": "version v9 not found"})
    with pytest.raises(exceptions.AlgorithmVersionNotFound, match="version v9 not found"):
        algorithm.ObjectDetectionAlgorithm("f", "s", "yolo", server.url, False, "c1", "v9")


def test_requests_bodies_and_lines(yolo, server, capsys):
    yolo.load_weights("best")
    yolo.load_weights("best", "v1", device="cuda")
    yolo.load_weights(weights="best", device="gpu")
    yolo.unload()
    yolo.to_gpu()
    yolo.unload()
    yolo.to_cpu()
    yolo.set()
    yolo.set(a=1, b="x")
    assert server.requests == [
        ("/load_weights", {"weights": "best", "device": "cpu"}),
        ("/load_weights", {"weights": "best", "device": "cpu"}),
        ("/load_weights", {"weights": "best", "device": "cuda"}),
        ("/unload", None), ("/to_gpu", None), ("/unload", None), ("/to_cpu", None),
        ("/set", {"inference_config": {}}), ("/set", {"inference_config": {"a": 1, "b": "x"}})]
    assert lines(capsys.readouterr().out) == [
        "loading best weights to yolo...", "loading best weights to yolo...", "loading best weights to yolo...",
        "unloading yolo from ram...", "yolo unloaded",
        "sending yolo to gpu...", "yolo ready",
        "unloading yolo from gpu memory...", "yolo unloaded",
        "sending yolo to cpu...", "yolo ready",
        "configuring yolo with the following parameters: ",
        "configuring yolo with the following parameters: a=1, b=x"]
    with pytest.raises(TypeError):
        yolo.set(1)


@pytest.mark.parametrize("call, path, error", [
    (lambda a: a.load_weights("best"), "/load_weights", exceptions.AlgorithmWeightsLoadError),
    (lambda a: a.to_cpu(), "/to_cpu", exceptions.AlgorithmToCPUError),
    (lambda a: a.to_gpu(), "/to_gpu", exceptions.AlgorithmToGPUError),
    (lambda a: a.unload(), "/unload", exceptions.AlgorithmUnloadError),
    (lambda a: a.set(x=1), "/set", exceptions.AlgorithmConfigError),
    (lambda a: a.detect(utils.Image("a.jpg")), "/detect", DetectionError),
])
def test_error_replies_raise_the_operations_exception(yolo, server, capsys, call, path, error):
    server.reply(path, {"error": "refused by the server"})
    with pytest.raises(error, match="^refused by the server$"):
        call(yolo)
    out = lines(capsys.readouterr().out)
    assert not [line for line in out if line.endswith((" ready", " unloaded", " detected by yolo"))]
    if path == "/to_gpu":
        assert yolo.device == "gpu"  # changed before the request, kept after its failure


def test_to_gpu_without_cuda_sends_nothing(server, capsys):
    made = algorithm.ObjectDetectionAlgorithm("f", "s", "yolo", server.url, False, "c1")
    server.requests.clear()
    with pytest.raises(exceptions.AlgorithmToGPUError, match=r"^cuda is not available in your system\.$"):
        made.to_gpu()
    assert server.requests == [] and made.device == "cpu"
    assert "ERROR: cuda is not available in your system." in lines(capsys.readouterr().out)


def test_image_detection(yolo, server, capsys):
    server.reply("/detect", lambda body: [{"class": "cat", "image": body["image"]}])
    assert yolo.detect(utils.Image("inputs\\cats\\a.jpg"), 1, True, "x.avi") == [
        {"class": "cat", "image": "inputs/cats/a.jpg"}]
    server.reply("/detect", [])
    assert yolo.detect(media=url_image("b.jpg")) == []
    assert lines(capsys.readouterr().out) == ["inputs\\cats\\a.jpg detected by yolo", "b.jpg detected by yolo"]


@pytest.mark.parametrize("media, name", [(3, "int"), ("a.jpg", "str"), ([1], "list")])
def test_other_inputs_are_refused(yolo, capsys, media, name):
    message = ("object detection algorithms must recieve an Image or Video object as input, but recieved type "
               f"{name}.")
    with pytest.raises(exceptions.BadAlgorithmInput) as raised:
        yolo.detect(media)
    assert str(raised.value) == message
    assert "ERROR: " + message in lines(capsys.readouterr().out)


@pytest.mark.parametrize("output", ["out.AVI", "", "out.mp4"])
def test_saved_video_names_need_avi(yolo, server, capsys, output):
    with pytest.raises(cv_exceptions.BadVideoFilename, match=r"must have a \.avi extension\.$"):
        yolo.detect(RecordingVideo(), output=output)
    assert server.connections == []


# -- video detection as a paced iterator ---------------------------------------------------------

def serve_paced_run(server, frames, interval=0):
    """Answers "start_video_detection" like the paced run: "video_loaded", then the frames (one
    burst when `interval` is 0), sending only while not paused."""
    server.paused = threading.Event()
    server.sent = 0
    server.sent_at_pause = None

    def pause(s, sid):
        if s.sent_at_pause is None:
            s.sent_at_pause = s.sent
        s.paused.set()
    server.on("pause_video_detection", pause)
    server.on("resume_video_detection", lambda s, sid: s.paused.clear())

    def run(s, sid, data):
        def send():
            s.emit(sid, "video_loaded")
            for frame in frames:
                while s.paused.is_set():
                    time.sleep(0.01)
                s.emit(sid, "detected", frame)
                s.sent += 1
                time.sleep(interval)
        threading.Thread(target=send, daemon=True).start()
    server.on("start_video_detection", run)


def test_iterator_yields_every_frame_once_in_order(yolo, server, capsys, made):
    count = 400
    made.handling_time = 0.001
    serve_paced_run(server, [[{"class": "cat", "frame": i}] for i in range(count)])
    video = RecordingVideo(frames_count=count)
    frames = yolo.detect(video, alpha=0.5, draw_detections=True)
    assert algorithm.can_detect is True
    got = list(frames)
    assert [f["detections"][0]["frame"] for f in got] == list(range(count))
    assert got[0]["alpha"] == 0.5 and got[0]["drawn"] is True
    assert server.events[0] == ("start_video_detection", {"video": "clips/street.mp4"})
    assert lines(capsys.readouterr().out) == ["yolo started detecting clips\\street.mp4",
                                              "yolo finished detecting clips\\street.mp4"]
    assert made[0].sio.connected is False


def test_a_stalled_consumer_pauses_the_server(yolo, server):
    count = 300
    serve_paced_run(server, [[{"frame": i}] for i in range(count)], interval=0.005)
    frames = yolo.detect(RecordingVideo(frames_count=count), max_buffer_size=4)
    wait_until(lambda: ("pause_video_detection",) in server.events, 5, "a pause")
    assert server.sent_at_pause < count
    assert [f["detections"] for f in frames] == [[{"frame": i}] for i in range(count)]
    paused_at = server.events.index(("pause_video_detection",))
    assert ("resume_video_detection",) in server.events[paused_at:]


class RecordingClient:
    """Stands in for the Socket.IO client library's client: records emissions."""

    def __init__(self):
        self.emitted = []
        self.disconnected = False

    def emit(self, event):
        self.emitted.append(event)

    def disconnect(self):
        self.disconnected = True


@pytest.mark.parametrize("buffered, maximum, event", [
    (150, 150, "resume_video_detection"), (151, 150, "pause_video_detection"),
    (0, 0, "resume_video_detection"), (1, 0, "pause_video_detection")])
def test_pacing_threshold(buffered, maximum, event):
    client = RecordingClient()
    iterator = algorithm.DetectionIterator("f", "s", "yolo", client, RecordingVideo(frames_count=1), 0.25,
                                           maximum, False)
    iterator.buffer.extend([[]] * buffered)
    iterator.start()
    wait_until(lambda: client.emitted, 5, "a pacing request")
    iterator.current_frame = 1
    iterator.buffer_check_thread.join(3)
    assert client.emitted == [event] and not iterator.buffer_check_thread.is_alive()


def test_iterator_edges_without_a_server(capsys):
    client = RecordingClient()
    iterator = algorithm.DetectionIterator("f", "s", "yolo", client, RecordingVideo(frames_count=0), 0.25, 150,
                                           False)
    assert list(vars(iterator))[:11] == ["field_name", "subfield_name", "algorithm_name", "sio", "video", "alpha",
                                         "max_buffer_size", "draw_detections", "buffer", "video_loaded",
                                         "current_frame"]
    iterator.start()
    iterator.buffer_check_thread.join(3)
    assert client.emitted == [] and list(iterator.get_detections()) == [] and client.disconnected
    assert lines(capsys.readouterr().out) == ["yolo finished detecting clips\\street.mp4"]

    # Nothing is taken before the video is loaded, frames buffered meanwhile included.
    waiting = algorithm.DetectionIterator("f", "s", "yolo", client, RecordingVideo(frames_count=1), 0.25, 150,
                                          False)
    waiting.add_to_buffer(["early"])
    frames = waiting.get_detections()
    taken = []
    consumer = threading.Thread(target=lambda: taken.append(next(frames)), daemon=True)
    consumer.start()
    consumer.join(0.3)
    assert taken == [] and waiting.buffer == [["early"]]
    waiting.start()
    consumer.join(3)
    assert taken[0]["detections"] == ["early"]
    frames.close()


def test_an_abandoned_iterator_stops_pacing(yolo, server, made):
    serve_paced_run(server, [[{"frame": i}] for i in range(5)])
    frames = yolo.detect(RecordingVideo(frames_count=10))
    next(frames)
    checker = made[0].buffer_check_thread
    assert checker.is_alive()
    del frames
    checker.join(3)
    assert not checker.is_alive()


@pytest.mark.timeout(20)  # the iteration used to wait for ever
def test_the_servers_end_of_the_video_ends_the_iteration(yolo, server, capsys, made):
    # The header counted more frames than the server could read; the end comes in the same
    # burst as the last frames.
    server.answer("start_video_detection", ("video_loaded",), *[("detected", [i]) for i in range(3)],
                  ("video_ended",))
    assert [f["detections"] for f in yolo.detect(RecordingVideo(frames_count=10))] == [[0], [1], [2]]
    assert lines(capsys.readouterr().out)[-1] == "yolo finished detecting clips\\street.mp4"
    assert made[0].sio.connected is False
    made[0].buffer_check_thread.join(3)
    assert not made[0].buffer_check_thread.is_alive()


@pytest.mark.parametrize("when", ["before", "after"])
def test_server_error_ends_the_iteration(yolo, server, capsys, made, when):
    def run(s, sid, data):
        if when == "after":
            s.emit(sid, "video_loaded")
            s.emit(sid, "detected", ["first"])
        s.emit(sid, "error_ocurred", "reading frame 2 failed")
    server.on("start_video_detection", run)
    video = RecordingVideo(frames_count=3)
    with pytest.raises(DetectionError, match="^reading frame 2 failed$"):
        for frame in yolo.detect(video):
            assert frame["detections"] == ["first"]
    assert "ERROR: reading frame 2 failed" in lines(capsys.readouterr().out)
    assert made[0].sio.connected is False
    if when == "after":
        made[0].buffer_check_thread.join(3)
        assert not made[0].buffer_check_thread.is_alive()


@pytest.mark.parametrize("when", ["before", "after"])
def test_lost_connection_ends_the_iteration(yolo, server, when):
    def run(s, sid, data):
        if when == "after":
            s.emit(sid, "video_loaded")
        s.drop(sid)
    server.on("start_video_detection", run)
    with pytest.raises(DetectionError, match=f"^{LOST}$"):
        list(yolo.detect(RecordingVideo(frames_count=3)))


def test_each_call_waits_for_its_own_video(yolo, server):
    release = threading.Event()

    def run(s, sid, data):
        def send():
            if data["video"] == "slow.mp4":
                release.wait(10)
            s.emit(sid, "video_loaded")
            s.emit(sid, "detected", [data["video"]])
        threading.Thread(target=send, daemon=True).start()
    server.on("start_video_detection", run)
    slow = []
    waiting = threading.Thread(target=lambda: slow.append(yolo.detect(RecordingVideo("slow.mp4", 1))), daemon=True)
    waiting.start()
    wait_until(lambda: server.events, 5, "the slow video's request")
    fast = yolo.detect(RecordingVideo("fast.mp4", 1))
    waiting.join(0.5)
    assert slow == []
    release.set()
    waiting.join(5)
    assert [f["detections"] for f in fast] == [["fast.mp4"]]
    assert [f["detections"] for f in slow[0]] == [["slow.mp4"]]


def test_unreachable_server():
    made = algorithm.ObjectDetectionAlgorithm.__new__(algorithm.ObjectDetectionAlgorithm)
    made.field_name, made.subfield_name, made.algorithm_name, made.base_url = "f", "s", "yolo", unused_url()
    before = signal.getsignal(signal.SIGINT)
    for call in (lambda: made.detect(RecordingVideo(frames_count=1)),
                 lambda: made.detect(RecordingVideo(frames_count=1), output="out.avi")):
        with pytest.raises(DetectionError, match="^couldn't connect to the algorithm server at "):
            call()
    assert signal.getsignal(signal.SIGINT) is before
    with pytest.raises(exceptions.TrainingError, match="^couldn't connect to the algorithm server at "):
        made.train("dataset", "experiment")


# -- saved video ---------------------------------------------------------------------------------

def test_saved_video(yolo, server, capsys):
    count = 300
    server.answer("detect_video", *[("detected", [{"frame": i}]) for i in range(count)], ("video_ended",))
    video = RecordingVideo(drawing_time=0.001)
    before = signal.getsignal(signal.SIGINT)
    assert yolo.detect(video, 1, True, "out.avi.mp4", True, 0.75) is None
    assert algorithm.finished is True
    assert signal.getsignal(signal.SIGINT) is before
    assert video.drawn == [[{"frame": i}] for i in range(count)]
    assert video.calls == [("start", "object_detection", "detection", "yolo", "out.avi.mp4", True, 0.75),
                           ("close",)]
    assert server.events == [("detect_video", {"video": "clips/street.mp4"})]
    assert lines(capsys.readouterr().out) == [
        "yolo started detecting clips\\street.mp4 and saving it to out.avi.mp4",
        "yolo finished detecting clips\\street.mp4"]


def test_saved_video_drops_undrawable_frames(yolo, server):
    server.answer("detect_video", ("detected", ["a"]), ("detected", "unreadable"), ("detected", ["b"]),
                  ("video_ended",))
    video = RecordingVideo()
    # Off the main thread too, where no SIGINT handler can be installed.
    worker = threading.Thread(target=yolo.detect, args=(video,), kwargs={"output": "out.avi"})
    worker.start()
    worker.join(10)
    assert video.drawn == [["a"], ["b"]] and video.calls[-1] == ("close",)


def test_saved_video_into_an_output_that_cannot_be_written(yolo, server, tmp_path):
    write_video(tmp_path / "in.avi", 3)
    with pytest.raises(FileNotFoundError, match="^the output video .* cannot be written: its folder"):
        yolo.detect(utils.Video(str(tmp_path / "in.avi")), output=str(tmp_path / "missing" / "out.avi"))
    wait_until(lambda: server.disconnections, 5, "the disconnection")
    assert server.events == []  # no run was asked for


def test_saved_video_server_error(yolo, server, capsys):
    server.answer("detect_video", ("detected", ["a"]), ("error_ocurred", "the algorithm is not placed"))
    video = RecordingVideo()
    with pytest.raises(DetectionError, match="^the algorithm is not placed$"):
        yolo.detect(video, output="out.avi")
    assert video.calls[-1] == ("close",) and video.drawn == [["a"]]
    out = lines(capsys.readouterr().out)
    assert "ERROR: the algorithm is not placed" in out and "yolo finished detecting clips\\street.mp4" in out


def test_saved_video_lost_connection_aborts_the_drawing(yolo, server):
    server.on("detect_video", lambda s, sid, data: s.drop(sid))
    # Lost while the client is still connecting (the connection handler runs meanwhile).
    video = RecordingVideo(starting_time=0.5)
    assert yolo.detect(video, output="out.avi") is None
    assert ("abort",) in video.calls


def test_sigint_ends_a_saved_video_wait(yolo, server):
    server.on("detect_video", lambda s, sid, data: threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start())
    before = signal.getsignal(signal.SIGINT)
    video = RecordingVideo()
    assert yolo.detect(video, output="out.avi") is None
    assert ("abort",) in video.calls
    assert signal.getsignal(signal.SIGINT) is before  # so a later Ctrl-C interrupts again


# -- training ------------------------------------------------------------------------------------

def test_training_streams_every_record(yolo, server, capsys, made):
    count = 200
    made.handling_time = 0.001
    server.answer("train", *[("new_metrics", {"epoch": i}) for i in range(count)], ("finished_training",))
    records = yolo.train("people", "exp-1", {"lr": 0.1}, "best", epochs=3, batch_size=8, device="gpu")
    assert algorithm.training is True
    assert [r["epoch"] for r in records] == list(range(count))
    assert server.events == [("train", {"dataset": "people", "experiment": "exp-1", "hyperparameters": {"lr": 0.1},
                                        "weights": "best",
                                        "kwargs": {"epochs": 3, "batch_size": 8, "device": "gpu"}})]
    assert lines(capsys.readouterr().out) == [
        "new training session:", "- dataset = people", "- weights = best", "- epochs = 3", "- batch_size = 8",
        "- device = gpu", "started training yolo", "waiting for training metrics...", "", "yolo finished training"]
    assert made[0].sio.connected is False


def test_events_are_handled_in_arrival_order_on_the_event_thread(yolo, server, monkeypatch):
    """The engine runs each message on a thread of its own; only the run's event thread puts
    them back in order. Early records that take long to handle would be overtaken without it."""
    handled = []
    base = algorithm.TrainingIterator

    class Recording(base):
        def add_metrics(self, metrics):
            time.sleep(0.05 if metrics["epoch"] < 5 else 0)
            handled.append((threading.current_thread().name, metrics["epoch"]))
            base.add_metrics(self, metrics)

    monkeypatch.setattr(algorithm, "TrainingIterator", Recording)
    count = 40
    server.answer("train", *[("new_metrics", {"epoch": i}) for i in range(count)], ("finished_training",))
    records = list(yolo.train("people", "exp-1"))
    assert {name for name, _ in handled} == {"socketio-events"}, "handlers ran outside the event thread"
    assert [epoch for _, epoch in handled] == list(range(count)), "records were handled out of order"
    assert [r["epoch"] for r in records] == list(range(count))


@pytest.mark.parametrize("change", [
    "del engineio.Client._trigger_event",
    "engineio.Client._trigger_event = lambda self, event, run_async=False: None",
    "engineio.Client._trigger_event = None",
])
def test_the_module_refuses_an_engine_without_the_event_hook(run_python, change):
    from importlib.metadata import version

    result = run_python(f"""
        import engineio, importlib
        {change}
        try:
            importlib.import_module("zorbel.computer_vision.object_detection.algorithm")
        except ImportError as error:
            print(type(error).__name__, error)
        """)
    assert result.stdout.startswith(f"ImportError python-engineio {version('python-engineio')} is not "
                                    "supported: its engineio.Client._trigger_event(self, event, *args, "
                                    "**kwargs)"), result.stdout


def test_training_defaults(yolo, server, capsys):
    server.answer("train", ("finished_training",))
    for _ in range(2):
        records = yolo.train("people", "exp-1")
        time.sleep(0.2)
        assert list(records) == []
    (_, first), (_, second) = server.events
    assert first["hyperparameters"] == {} == second["hyperparameters"] and first["weights"] == ""
    assert "- weights = " in lines(capsys.readouterr().out)


@pytest.mark.parametrize("end, yielded, closing", [
    (("finished_training",), 3, "yolo finished training"),        # the last records still come
    (("error_ocurred", "out of memory"), 0, "ERROR: out of memory"),
    (("error_ocurred", ""), 3, "yolo finished training")])
def test_the_end_of_a_training_run(yolo, server, capsys, made, end, yielded, closing):
    records = [{"epoch": i} for i in range(3)]
    server.answer("train", *[("new_metrics", r) for r in records], end)
    stream = yolo.train("people", "exp-1")
    wait_until(lambda: not made[0].training, 5, "the end of the run")  # all in before the first request
    assert list(stream) == records[:yielded]
    assert lines(capsys.readouterr().out)[-1] == closing
    assert made[0].sio.connected is False


def test_training_lost_connection_ends_the_iteration(yolo, server, capsys):
    server.on("train", lambda s, sid, data: (s.emit(sid, "new_metrics", {"epoch": 0}), s.drop(sid)))
    records = yolo.train("people", "exp-1")
    assert list(records) in ([], [{"epoch": 0}])
    assert lines(capsys.readouterr().out)[-1] == "ERROR: " + LOST
