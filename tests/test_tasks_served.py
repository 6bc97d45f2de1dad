"""The object-detection server tasks behind the real broker: Redis, a threads-pool worker
deploying the stand-in algorithm and the test web layer, in a private network namespace."""
import threading
import time

import engineio.payload
import pytest
import socketio

from fakes.served_algorithm import write_image, write_video
from fakes.server_stack import ServerStack

# A burst of events comes as one long-polling payload (the front end raises this too).
engineio.payload.Payload.max_decode_packets = 99999


def frames(events):
    return [payload[0]["frame"] for event, payload in events if event == "detected"]


def names(events):
    return [event for event, _ in events]


class Session:
    """A Socket.IO client of the web layer; keeps what it receives."""

    def __init__(self, base_url):
        self.received = []
        self.client = socketio.Client(reconnection=False)
        for event in ("video_loaded", "detected", "video_ended", "error_ocurred", "new_metrics",
                      "finished_training"):
            self.client.on(event, self.__recorder(event))
        self.client.connect(base_url)

    def __recorder(self, event):
        def record(*payload):
            self.received.append((event, payload[0] if payload else None))
        return record

    def emit(self, event, payload=None):
        if payload is None:
            self.client.emit(event)
        else:
            self.client.emit(event, payload)

    def close(self):
        self.client.disconnect()


@pytest.fixture
def session(server_stack):
    session = Session(server_stack.base_url)
    yield session
    session.close()


def place(stack):
    assert stack.request("/load_weights", {"weights": "best", "device": "cpu"}) == {"status": "ok"}
    assert stack.request("/to_cpu") == {"status": "ok"}


def test_requests_reach_the_served_algorithm(server_stack):
    stack = server_stack
    write_image(stack.inputs / "seven.png", 7)
    assert stack.request("/set_version", {"version": "v2"}) == {"status": "ok"}
    assert stack.request("/detect", {"image": "seven.png"}) == {
        "error": "you have to send the algorithm to the cpu or gpu before calling detect()."}
    place(stack)
    assert stack.request("/to_gpu") == {"error": "you have to unload the algorithm before sending it to gpu."}
    assert stack.request("/set", {"inference_config": {"threshold": 0.5}}) == {"status": "ok"}
    assert stack.request("/detect", {"image": "seven.png"}) == [
        {"label": "frame", "frame": 7, "x": 0, "y": 0, "width": 80, "height": 32}]
    assert stack.request("/detect", {"image": "eight.png"}) == {"error": "file eight.png not found."}
    assert stack.request("/unload") == {"status": "ok"}
    assert stack.request("/to_cpu") == {"error": "you have to load weights before sending the algorithm to the cpu."}
    assert [(c["call"], c["args"]) for c in stack.calls()] == [
        ("set_logger", []), ("set_version", ["v2"]), ("load_weights", ["best"]), ("to_cpu", []),
        ("set", [{"threshold": 0.5}]), ("detect", [7]), ("unload", [])]


def test_one_pass_run_streams_every_frame_to_the_client(server_stack, session):
    write_video(server_stack.inputs / "clip.avi", 40)
    place(server_stack)
    session.emit("detect_video", {"video": "clip.avi"})
    events = server_stack.wait_for(lambda events: "video_ended" in names(events))
    assert frames(events) == list(range(40)) and names(events)[-1] == "video_ended"
    deadline = time.monotonic() + 5
    while len(session.received) < 41 and time.monotonic() < deadline:
        time.sleep(0.01)
    # The client's threads may handle them out of order; each arrives once.
    assert sorted(frames(session.received)) == list(range(40))
    assert names(session.received).count("video_ended") == 1


def paused_until(stack, predicate, timeout=10):
    return stack.wait_for(lambda events: predicate(frames(events)), timeout)


def settled_count(stack, quiet=0.3, timeout=10):
    """The number of frames published once none has come for `quiet` seconds."""
    deadline = time.monotonic() + timeout
    count = len(frames(stack.events()))
    while time.monotonic() < deadline:
        time.sleep(quiet)
        now = len(frames(stack.events()))
        if now == count:
            return count
        count = now
    raise AssertionError("the run did not pause")


def test_paced_run_pauses_and_resumes_without_losing_a_frame(tmp_path):
    with ServerStack(tmp_path, script={"detect_delay": 0.01}) as stack:
        write_video(stack.inputs / "clip.avi", 150)
        place(stack)
        session = Session(stack.base_url)
        try:
            session.emit("start_video_detection", {"video": "clip.avi"})
            for _ in range(3):
                seen = len(frames(stack.events()))
                paused_until(stack, lambda frames_: len(frames_) >= seen + 10)
                session.emit("pause_video_detection")
                # The frame in hand when the pause lands is still published; then nothing.
                held = settled_count(stack)
                assert held < 150
                session.emit("resume_video_detection")
            stack.wait_for(lambda events: "video_ended" in names(events))
            time.sleep(0.2)
            events = stack.events()
        finally:
            session.close()
    # Told when no frame is left, the front end need not trust the header's count.
    assert names(events) == ["video_loaded"] + ["detected"] * 150 + ["video_ended"]
    assert frames(events) == list(range(150))


def test_a_newer_paced_run_stops_the_older_one(tmp_path):
    with ServerStack(tmp_path, script={"detect_delay": 0.005}) as stack:
        write_video(stack.inputs / "first.avi", 200)
        write_video(stack.inputs / "second.avi", 30, first=500)
        place(stack)
        session = Session(stack.base_url)
        try:
            session.emit("start_video_detection", {"video": "first.avi"})
            paused_until(stack, lambda seen: len(seen) >= 5)
            session.emit("pause_video_detection")
            session.emit("start_video_detection", {"video": "second.avi"})
            stack.wait_for(lambda events: names(events).count("video_loaded") == 2)
            session.emit("resume_video_detection")
            paused_until(stack, lambda seen: 529 in seen)
            time.sleep(0.3)
            events = stack.events()
        finally:
            session.close()
    second_start = [i for i, (event, _) in enumerate(events) if event == "video_loaded"][1]
    before, after = events[:second_start], events[second_start:]
    assert frames(before) == list(range(len(frames(before))))
    assert frames(after) == list(range(500, 530))
    assert "error_ocurred" not in names(events)


@pytest.mark.parametrize("command", ["detect_video", "start_video_detection"])
def test_refused_runs_publish_one_error(server_stack, session, command):
    session.emit(command, {"video": "clip.avi"})
    server_stack.wait_for(lambda events: events)
    place(server_stack)
    session.emit(command, {"video": "../clip.avi"})
    events = server_stack.wait_for(lambda events: len(events) >= 2)
    time.sleep(0.2)
    assert server_stack.events() == [
        ("error_ocurred", "you have to send the algorithm to the cpu or gpu before calling detect()."),
        ("error_ocurred", f"file {server_stack.inputs}/../clip.avi not found.")]


def test_failed_detection_in_a_one_pass_run_is_reported(tmp_path):
    with ServerStack(tmp_path, script={"raise_on_frame": 3}) as stack:
        write_video(stack.inputs / "clip.avi", 10)
        place(stack)
        session = Session(stack.base_url)
        try:
            session.emit("detect_video", {"video": "clip.avi"})
            events = stack.wait_for(lambda events: "video_ended" in names(events))
        finally:
            session.close()
    assert events == [("detected", [{"label": "frame", "frame": i, "x": 0, "y": 0, "width": 80, "height": 32}])
                      for i in range(3)] + [("error_ocurred", "no detection on frame 3"), ("video_ended", None)]


@pytest.mark.parametrize("script, ending", [
    ({"metrics": [{"epoch": 1}, {"epoch": 2}]}, ("finished_training", None)),
    ({"raise": {"train": "out of memory"}}, ("error_ocurred", "out of memory")),
])
def test_training_streams_metrics_then_its_end(tmp_path, script, ending):
    with ServerStack(tmp_path, script=script) as stack:
        session = Session(stack.base_url)
        try:
            session.emit("train", {"dataset": "cats", "experiment": "e1", "hyperparameters": {},
                                   "weights": "", "kwargs": {}})
            events = stack.wait_for(lambda events: ending in events)
        finally:
            session.close()
        assert events == [("new_metrics", metrics) for metrics in script.get("metrics", [])] + [ending]
        assert stack.calls("train")[0]["args"] == ["cats", "e1", {}, "", {}]


def test_events_wait_out_a_restart_of_the_message_queue(tmp_path):
    # The web layer subscribes again up to a few seconds after Redis is back: the run goes on
    # long enough for "video_ended" to find it there.
    with ServerStack(tmp_path, script={"detect_delay": 0.02}) as stack:
        write_video(stack.inputs / "clip.avi", 200)
        place(stack)
        session = Session(stack.base_url)
        try:
            session.emit("detect_video", {"video": "clip.avi"})
            stack.wait_for(lambda events: len(frames(events)) >= 40)
            stack.stop_redis()
            time.sleep(2)
            stack.start_redis()
            events = stack.wait_for(lambda events: "video_ended" in names(events), timeout=60)
            deadline = time.monotonic() + 20
            while "video_ended" not in names(session.received) and time.monotonic() < deadline:
                time.sleep(0.05)
            time.sleep(0.2)
            events = stack.events()
        finally:
            session.close()
    # Every frame's event reached the queue once, in order, and the end reached the client.
    assert frames(events) == list(range(200))
    assert names(events)[-1] == "video_ended" and names(events).count("video_ended") == 1
    assert names(session.received).count("video_ended") == 1
