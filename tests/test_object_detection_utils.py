"""The object-detection media stand-ins: the websocket logger's events, `Video`, and `URLImage`
against the loopback file server."""
import asyncio
import filecmp
import importlib
import json
import os
import pickle
import signal
import socket
import subprocess
import sys
import threading
import time

import cv2
import httpx
import numpy
import pytest
import redis

from fakes.peer import HOST, wait_until
from fakes.sanitizer import skip_memory_figures
from fakes.served_algorithm import frame_index, write_video

utils = importlib.import_module("zorbel.computer_vision.object_detection.utils")


class RecordingEmitter:
    def __init__(self):
        self.emitted = []

    def emit(self, *arguments):
        self.emitted.append(arguments)


def test_logger_puts_each_event_with_its_payload():
    emitter = RecordingEmitter()
    logger = utils.ObjectDetectionWebsocketLogger(emitter)
    logger.video_loaded()
    logger.detected([{"x": 1}])
    logger.video_ended()
    logger.error("bad")
    logger.new_metrics({"loss": 1})
    logger.finished_training()
    assert emitter.emitted == [("video_loaded",), ("detected", [{"x": 1}]), ("video_ended",),
                               ("error_ocurred", "bad"), ("new_metrics", {"loss": 1}),
                               ("finished_training",)]


class FlakyEmitter(RecordingEmitter):
    """Fails the first `failures` publications with a connection error."""

    def __init__(self, failures):
        super().__init__()
        self.failures = failures
        self.tries = 0

    def emit(self, *arguments):
        self.tries += 1
        if self.failures:
            self.failures -= 1
            raise ConnectionError("the queue is restarting")
        super().emit(*arguments)


@pytest.fixture
def quick_retries(monkeypatch):
    monkeypatch.setattr(utils, "EVENT_PUBLICATION_RETRY_TIME", 0.5)
    monkeypatch.setattr(utils, "EVENT_PUBLICATION_RETRY_INTERVAL", 0.02)


def test_a_failed_publication_is_tried_again_before_later_ones(quick_retries):
    emitter = FlakyEmitter(0)
    logger = utils.ObjectDetectionWebsocketLogger(emitter)
    logger.detected([1])
    emitter.failures = 5
    # Another thread's event waits behind the one being retried.
    later = threading.Thread(target=logger.video_ended)
    first = threading.Thread(target=logger.detected, args=([2],))
    first.start()
    while emitter.tries < 3:
        time.sleep(0.001)
    later.start()
    first.join(5)
    later.join(5)
    assert emitter.emitted == [("detected", [1]), ("detected", [2]), ("video_ended",)]


def test_past_the_retry_time_events_are_dropped_until_the_queue_takes_one(quick_retries, caplog):
    emitter = FlakyEmitter(10 ** 6)
    logger = utils.ObjectDetectionWebsocketLogger(emitter)
    started = time.monotonic()
    logger.detected([1])
    assert 0.5 <= time.monotonic() - started < 2
    tries = emitter.tries
    logger.detected([2])  # the outage has lasted too long: one try, then dropped
    assert emitter.tries == tries + 1
    emitter.failures = 0
    logger.video_ended()
    emitter.failures = 2  # a new outage is waited out again
    logger.error("late")
    assert emitter.emitted == [("video_ended",), ("error_ocurred", "late")]
    assert "events are dropped" in caplog.text


def test_an_event_the_emitter_refuses_is_not_retried(quick_retries):
    class Refusing(RecordingEmitter):
        def emit(self, *arguments):
            raise TypeError("cannot pickle this payload")

    with pytest.raises(TypeError):
        utils.ObjectDetectionWebsocketLogger(Refusing()).detected([object()])


def test_a_message_queue_that_does_not_answer_is_waited_for_then_given_up(quick_retries):
    flask_socketio = pytest.importorskip("flask_socketio")
    # nothing listens on port 1
    emitter = flask_socketio.SocketIO(message_queue="redis://127.0.0.1:1/0", async_mode="threading")
    logger = utils.ObjectDetectionWebsocketLogger(emitter)
    started = time.monotonic()
    assert logger.detected([{"x": 1}]) is None
    # The manager's own handling would give up at once and say nothing to the logger.
    assert time.monotonic() - started >= 0.5


@pytest.fixture
def message_queue(tmp_path):
    """A Redis on a free loopback port and a subscriber on the emitter's channel: (the Redis
    process, its address, the subscription)."""
    with socket.socket() as probe:
        probe.bind((HOST, 0))
        port = probe.getsockname()[1]
    process = subprocess.Popen(["redis-server", "--bind", HOST, "--port", str(port), "--save", "",
                                "--appendonly", "no", "--dir", str(tmp_path)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    client = redis.Redis(host=HOST, port=port, socket_timeout=5)
    try:
        wait_until(lambda: answers(client), 10, "redis")
        subscription = client.pubsub()
        subscription.subscribe("flask-socketio")
        assert subscription.get_message(timeout=5)["type"] == "subscribe"
        yield process, f"redis://{HOST}:{port}/0", subscription
    finally:
        process.send_signal(signal.SIGCONT)
        process.terminate()
        process.wait(10)


def answers(client):
    try:
        return client.ping()
    except redis.ConnectionError:
        return False


def events_until(subscription, event):
    """The events the subscriber receives, up to `event`."""
    events = []
    while event not in events:
        message = subscription.get_message(timeout=5)
        assert message is not None, f"{event} never came after {events}"
        events.append(pickle.loads(message["data"])["event"])
    return events


def test_a_message_queue_that_stops_answering_holds_a_publication_only_for_the_bound(
        quick_retries, monkeypatch, message_queue):
    flask_socketio = pytest.importorskip("flask_socketio")
    monkeypatch.setattr(utils, "EVENT_PUBLICATION_TIMEOUT", 0.2)
    process, url, subscription = message_queue
    emitter = flask_socketio.SocketIO(message_queue=url, async_mode="threading")
    logger = utils.ObjectDetectionWebsocketLogger(emitter)
    logger.video_loaded()  # the link to the queue is open
    assert events_until(subscription, "video_loaded") == ["video_loaded"]
    process.send_signal(signal.SIGSTOP)  # frozen: the link stays open, nothing answers
    publishing = threading.Thread(target=logger.detected, args=([{"x": 1}],), daemon=True)
    started = time.monotonic()
    publishing.start()
    publishing.join(10)
    assert not publishing.is_alive(), "a publication to a frozen queue never returned"
    assert 0.5 <= time.monotonic() - started < 3
    process.send_signal(signal.SIGCONT)
    logger.video_ended()  # the queue takes events again (the cut-short tries may come first)
    assert set(events_until(subscription, "video_ended")) <= {"detected", "video_ended"}


def written_frames(path):
    capture = cv2.VideoCapture(str(path))
    frames = []
    while True:
        read, frame = capture.read()
        if not read:
            return frames
        frames.append(frame)


BOX = [{"x": 10, "y": 4, "width": 20, "height": 20, "label": "cat"}]


def test_video_draws_every_handed_frame_into_the_output(tmp_path):
    write_video(tmp_path / "in.avi", 12)
    video = utils.Video(str(tmp_path / "in.avi"))
    assert (video.path, video.frames_count) == (str(tmp_path / "in.avi"), 12)
    assert not video.drawing_thread.is_alive()
    video.start("computer-vision", "object-detection", "algo", str(tmp_path / "out.avi"), False, 1.0)
    assert isinstance(video.drawing_thread, threading.Thread)
    for _ in range(12):
        video.draw(BOX)
    video.close()
    frames = written_frames(tmp_path / "out.avi")
    assert len(frames) == 12 and not video.drawing_thread.is_alive()
    # The box is drawn in (green edge at its left side), the rest of the frame untouched.
    assert frames[0][14, 10][1] > 200 and frames[0][14, 10][2] < 60


def test_aborted_video_stops_and_keeps_what_it_wrote(tmp_path):
    write_video(tmp_path / "in.avi", 30)
    video = utils.Video(str(tmp_path / "in.avi"))
    video.start("f", "s", "a", str(tmp_path / "out.avi"), True, 0.5)
    for _ in range(3):
        video.draw([])
    video.abort()
    assert not video.drawing_thread.is_alive()
    assert len(written_frames(tmp_path / "out.avi")) <= 3


def test_process_yields_the_frames_in_order(tmp_path):
    write_video(tmp_path / "in.avi", 4)
    video = utils.Video(str(tmp_path / "in.avi"))
    results = [video.process([], 0.5, False) for _ in range(5)]
    assert [frame_index(frame) for frame, _ in results[:4]] == [0, 1, 2, 3]
    assert results[4] == (None, [])
    drawn, detections = utils.Video(str(tmp_path / "in.avi")).process(BOX, 1.0, True)
    assert detections == BOX and drawn[14, 10][1] > 200


def boxed(frame):
    """Whether the green edge of BOX's box is drawn in at its left side."""
    return frame[14, 10][1] > 200 and frame[14, 10][2] < 60


def box(x=10, y=4, width=20, height=20):
    return {"x": x, "y": y, "width": width, "height": height}


# One frame's detections each; the good BOX beside a bad record must still be drawn.
UNDRAWABLE = {
    2: [box(x=float("nan"))] + BOX,
    4: [box(y=None)] + BOX,
    6: [box(x=2**40)],
    8: [box(width=2**31)],
    10: [box(height=float("inf"))],
    12: [box(x="ten")],
    14: None,
    16: 5,
}


def test_records_that_cannot_be_drawn_are_left_out_and_every_frame_is_written(tmp_path):
    write_video(tmp_path / "in.avi", 20)
    video = utils.Video(str(tmp_path / "in.avi"))
    video.start("f", "s", "algo", str(tmp_path / "out.avi"), False, 1.0)
    for index in range(20):
        video.draw(UNDRAWABLE.get(index, BOX))
    video.close()
    frames = written_frames(tmp_path / "out.avi")
    assert [frame_index(frame) for frame in frames] == list(range(20))
    assert [index for index, frame in enumerate(frames) if not boxed(frame)] == [6, 8, 10, 12, 14, 16]
    drawn, _ = utils.Video(str(tmp_path / "in.avi")).process(UNDRAWABLE[2], 1.0, True)
    assert boxed(drawn)


NO_VIDEOS = {
    "empty.avi": b"",
    "text.avi": b"this is no video\n" * 100,
    "random.avi": numpy.random.default_rng(7).bytes(20000),
}


@pytest.mark.parametrize("name, error", [
    ("missing.avi", FileNotFoundError), ("folder.avi", IsADirectoryError),
    ("empty.avi", ValueError), ("text.avi", ValueError), ("random.avi", ValueError)])
def test_a_file_that_opens_as_no_video_is_refused(tmp_path, name, error):
    path = tmp_path / name
    if name == "folder.avi":
        path.mkdir()
    elif name in NO_VIDEOS:
        path.write_bytes(NO_VIDEOS[name])
    with pytest.raises(error, match=name):
        utils.Video(str(path))


def test_start_opens_the_output(tmp_path):
    write_video(tmp_path / "in.avi", 3)
    (tmp_path / "folder.avi").mkdir()
    for output, error in [("missing/out.avi", FileNotFoundError), ("folder.avi", OSError)]:
        video = utils.Video(str(tmp_path / "in.avi"))
        with pytest.raises(error, match=f"^the output video {tmp_path / output} cannot be written"):
            video.start("f", "s", "algo", str(tmp_path / output), False, 0.5)
        assert not video.drawing_thread.is_alive()
    # Opened at once, yet a drawing that gets no frame leaves no file, as when it was opened
    # with the first frame.
    video = utils.Video(str(tmp_path / "in.avi"))
    video.start("f", "s", "algo", str(tmp_path / "out.avi"), False, 0.5)
    video.close()
    assert not (tmp_path / "out.avi").exists()


# -- URLImage ----------------------------------------------------------------------------------

data_config = importlib.import_module("zorbel.__internal.data.config")


@pytest.fixture
def inputs(tmp_path, monkeypatch):
    folder = tmp_path / "inputs"
    monkeypatch.setattr(data_config, "inputs_folder_path", str(folder))
    monkeypatch.setattr(utils, "IMAGE_DOWNLOAD_RETRY_INTERVAL", 0.4)
    return folder


def png(height=3, width=5):
    return cv2.imencode(".png", numpy.full((height, width, 3), 7, numpy.uint8))[1].tobytes()


def test_an_image_is_downloaded_into_the_inputs_folder_loaded_and_deleted(inputs, file_server):
    image = utils.URLImage(file_server.add("/x/photo.PNG", png()))
    assert image.path.endswith(".png") and "/" not in image.path
    asyncio.run(image.download(retry=True))
    assert [p.name for p in inputs.iterdir()] == [image.path]
    pixels = asyncio.run(image.load())
    assert pixels.shape == (3, 5, 3) and int(pixels[0, 0, 0]) == 7
    image.delete()
    image.delete()  # deleting twice (or before any download) is harmless
    assert list(inputs.iterdir()) == []


@pytest.mark.parametrize("url", ["file:///etc/passwd", "ftp://127.0.0.1/a.png", "/etc/passwd", "data:,x"])
def test_only_web_addresses_are_fetched(inputs, url):
    with pytest.raises(ValueError, match="only http and https image addresses can be downloaded"):
        asyncio.run(utils.URLImage(url).download(retry=True))
    assert not inputs.exists() or list(inputs.iterdir()) == []


@pytest.mark.parametrize("retry, first_status, stored", [(True, 500, True), (False, 500, False),
                                                         (True, 404, False)])
def test_a_server_error_is_retried_only_with_retry(inputs, file_server, retry, first_status, stored):
    url = file_server.add("/flaky.png", png(), status=first_status)

    async def main():
        image = utils.URLImage(url)
        task = asyncio.ensure_future(image.download(retry=retry))
        while not file_server.requests:
            await asyncio.sleep(0.001)
        await asyncio.sleep(0.2)  # the first attempt has its answer; the retry waits 0.4 s
        file_server.change("/flaky.png", status=200)  # the next attempt succeeds
        await task
        return image

    if stored:
        image = asyncio.run(main())
        assert [p.name for p in inputs.iterdir()] == [image.path] and len(file_server.requests) == 2
    else:
        with pytest.raises(ValueError, match=f"the server answered {first_status}"):
            asyncio.run(main())
        assert not inputs.exists() or list(inputs.iterdir()) == []


def test_a_file_that_is_no_image_fails_to_load(inputs, file_server):
    image = utils.URLImage(file_server.add("/page.jpg", b"<html>not an image</html>"))
    asyncio.run(image.download())
    with pytest.raises(ValueError, match="the downloaded file is not an image"):
        asyncio.run(image.load())


STREAMING_CHILD = """
import asyncio, importlib, json, re, sys
utils = importlib.import_module("zorbel.computer_vision.object_detection.utils")
importlib.import_module("zorbel.__internal.data.config").inputs_folder_path = sys.argv[1]

def peak_kib():
    # This process's own high-water mark (getrusage's would include the parent's, through fork).
    with open("/proc/self/status") as status:
        return int(re.search(r"^VmHWM:\\s+(\\d+) kB", status.read(), re.M).group(1))

async def main():
    await utils.URLImage(sys.argv[2]).download()  # everything a download needs is loaded now
    before = peak_kib()
    image = utils.URLImage(sys.argv[3])
    await image.download()
    print(json.dumps({"path": image.path, "growth_kib": peak_kib() - before}))

asyncio.run(main())
"""


@skip_memory_figures
def test_a_large_image_streams_to_its_file_in_bounded_memory(inputs, file_server, tmp_path):
    body = tmp_path / "large.png"
    body.write_bytes(png() + os.urandom(48 * 2 ** 20))  # 48 MiB
    small = file_server.add("/small.png", png())
    large = file_server.add_file("/large.png", body)
    child = subprocess.run([sys.executable, "-P", "-c", STREAMING_CHILD, str(inputs), small, large],
                           capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stderr
    report = json.loads(child.stdout)
    assert filecmp.cmp(inputs / report["path"], body, shallow=False)
    assert report["growth_kib"] < 16 * 1024, f"peak memory grew by {report['growth_kib'] // 1024} MiB"


@pytest.mark.parametrize("retry, stored", [(False, False), (True, True)])
def test_a_body_cut_short_leaves_no_file_unless_a_retry_completes_it(inputs, file_server, retry, stored):
    body = png() + bytes(range(256)) * 4096  # 1 MiB and a little
    url = file_server.add("/cut.png", body, drop_after=300 * 1024, drops=1)
    image = utils.URLImage(url)
    if stored:
        asyncio.run(image.download(retry=retry))
        assert (inputs / image.path).read_bytes() == body and len(file_server.requests) == 2
    else:
        with pytest.raises(httpx.TransportError):
            asyncio.run(image.download(retry=retry))
        assert list(inputs.iterdir()) == []


def test_a_cancelled_download_leaves_no_file(inputs, file_server):
    url = file_server.add("/slow.png", png() + bytes(2 ** 20), chunk_size=64 * 1024, chunk_delay=0.05)

    async def main():
        task = asyncio.ensure_future(utils.URLImage(url).download())
        while not (inputs.exists() and list(inputs.iterdir())):
            await asyncio.sleep(0.01)  # the body is arriving in its file
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    assert list(inputs.iterdir()) == []


CROP_IMAGE = numpy.arange(30 * 40 * 3).reshape(30, 40, 3)


@pytest.mark.parametrize("box, rows, columns", [
    ((2, 3, 10, 5), (3, 8), (2, 12)),
    ((-5, -4, 10, 6), (0, 2), (0, 5)),          # starts left of and above the image
    ((35, 25, 20, 20), (25, 30), (35, 40)),     # runs past the right and bottom edges
    ((-10, -10, 100, 100), (0, 30), (0, 40)),
    ((1.9, 2.7, 3.5, 1.2), (2, 3), (1, 4)),     # edges and sizes truncated toward zero
])
def test_crop_cuts_a_box_at_the_image_edges(box, rows, columns):
    x, y, width, height = box
    region = utils.crop(CROP_IMAGE, {"x": x, "y": y, "width": width, "height": height, "class": "c"})
    assert numpy.array_equal(region, CROP_IMAGE[rows[0]:rows[1], columns[0]:columns[1]])


@pytest.mark.parametrize("box", [(-10, 0, 10, 5), (0, -8, 5, 8), (0, 30, 5, 5), (40, 0, 1, 1), (5, 5, 0, 5),
                                 (5, 5, 5, -3)])
def test_crop_refuses_a_box_with_no_pixel_inside(box):
    x, y, width, height = box
    with pytest.raises(ValueError, match=f"^the box x={x}, y={y}, width={width}, height={height} has no pixel "
                                         "inside the 40x30 image$"):
        utils.crop(CROP_IMAGE, {"x": x, "y": y, "width": width, "height": height})
