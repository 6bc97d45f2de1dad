"""The object-detection media stand-ins: the websocket logger's events, `Video`, and `URLImage`
against the loopback file server."""
import asyncio
import importlib
import threading

import cv2
import numpy
import pytest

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
