"""The object-detection media stand-ins: the websocket logger's events and `Video`."""
import importlib
import threading

import cv2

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
