"""A stand-in for an installed algorithm's own code, as the algorithm server serves it.

`StandInAlgorithm(script, record)` answers every call of the server tasks and appends one
JSON line per call to the file `record` (when given): {"call": name, "args": [...]}, with an
image or frame recorded by its `frame_index`. `script` (a mapping, all keys optional) makes it
misbehave on purpose:
    "raise": {call name: message}      that call raises RuntimeError(message)
    "raise_on_frame": k                detect raises RuntimeError("no detection on frame k")
    "raise_on_frame_as": name          ... or the built-in exception of that name instead
    "detect_delay": seconds            each detect takes this long
    "metrics": [record, ...]           train publishes each through the logger's new_metrics
    "metrics_delay": seconds           between two metrics records
Its detections are one record per image: {"label": "frame", "frame": frame_index(image), "x": 0,
"y": 0, "width": w, "height": h}.

Frames made by `frame_image(index)` carry their index in their pixels (one stripe per bit,
robust to lossy codecs), so a test can tell which frame the server detected; `write_video`
writes such a video, `write_image` one such image.
"""
import builtins
import json
import threading
import time

import cv2
import numpy

STRIPES = 10  # bits of the frame index
STRIPE_WIDTH = 8
HEIGHT = 32


def frame_image(index):
    """A BGR image whose stripes spell `index` in binary (white is 1), highest bit first."""
    image = numpy.zeros((HEIGHT, STRIPES * STRIPE_WIDTH, 3), numpy.uint8)
    for bit in range(STRIPES):
        if index >> (STRIPES - 1 - bit) & 1:
            image[:, bit * STRIPE_WIDTH:(bit + 1) * STRIPE_WIDTH] = 255
    return image


def frame_index(image):
    """The index spelled by `frame_image`, or None for an image of another shape."""
    if image is None or getattr(image, "shape", None) is None or image.shape[:2] != (HEIGHT, STRIPES * STRIPE_WIDTH):
        return None
    index = 0
    for bit in range(STRIPES):
        stripe = image[4:-4, bit * STRIPE_WIDTH + 2:(bit + 1) * STRIPE_WIDTH - 2]
        index = index << 1 | int(stripe.mean() > 127)
    return index


def write_video(path, frames, first=0, fps=25):
    """Writes frames first … first+frames-1 as an MJPG video at `path`."""
    writer = cv2.VideoWriter(str(path), cv2.VideoWriter_fourcc(*"MJPG"), fps,
                             (STRIPES * STRIPE_WIDTH, HEIGHT))
    for index in range(first, first + frames):
        writer.write(frame_image(index))
    writer.release()


def write_image(path, index):
    cv2.imwrite(str(path), frame_image(index))


class StandInAlgorithm:
    def __init__(self, script=None, record=None):
        self.script = script or {}
        self.record = record
        self.logger = None
        self.__lock = threading.Lock()

    def __note(self, call, *args, **kwargs):
        if self.record is not None:
            line = {"call": call, "args": list(args)}
            if kwargs:
                line["kwargs"] = kwargs
            with self.__lock, open(self.record, "a") as out:
                out.write(json.dumps(line, default=repr) + "\n")
        message = self.script.get("raise", {}).get(call)
        if message is not None:
            raise RuntimeError(message)

    def set_logger(self, logger):
        self.logger = logger
        self.__note("set_logger")

    def set_version(self, version):
        self.__note("set_version", version)

    def load_weights(self, weights, device):
        self.__note("load_weights", weights, device=device)

    def to_cpu(self):
        self.__note("to_cpu")

    def to_gpu(self):
        self.__note("to_gpu")

    def unload(self):
        self.__note("unload")

    def set(self, inference_config):
        self.__note("set", inference_config)

    def detect(self, image):
        index = frame_index(image)
        self.__note("detect", index)
        time.sleep(self.script.get("detect_delay", 0))
        if index is not None and index == self.script.get("raise_on_frame"):
            error = getattr(builtins, self.script.get("raise_on_frame_as", "RuntimeError"))
            raise error(f"no detection on frame {index}")
        height, width = image.shape[:2]
        return [{"label": "frame", "frame": index, "x": 0, "y": 0, "width": width, "height": height}]

    def train(self, dataset, experiment, hyperparameters, weights, kwargs):
        self.__note("train", dataset, experiment, hyperparameters, weights, kwargs)
        for metrics in self.script.get("metrics", []):
            time.sleep(self.script.get("metrics_delay", 0))
            self.logger.new_metrics(metrics)
