"""Media inputs, crops and loggers that the agent, the dataset translation, the server tasks,
the front end and the OCR readers use."""


def crop(image, detection):
    """The part of an image array inside a detection record's box."""
    x, y = int(detection["x"]), int(detection["y"])
    w, h = int(detection["width"]), int(detection["height"])
    return image[y:y + h, x:x + w]


# -- training loggers ---------------------------------------------------------------------------
# The training code reports each metrics record through `log`; these loggers hold them until the
# training session takes them (object detection) or post them through the session (OCR).
import threading
import time


class ObjectDetectionLogger:
    """Keeps the records in `buffer`; the session takes the list and leaves an empty one.
    `lock` is held while a record is appended, so a record is never appended to a list the
    session has already taken."""

    def __init__(self, create_task, token, project_id, key, experiment_id, upload_tfjs=False):
        self.create_task = create_task
        self.project_id = project_id
        self.key = key
        self.experiment_id = experiment_id
        self.upload_tfjs = upload_tfjs
        self.buffer = []
        self.lock = threading.Lock()
        self.closed = False

    def log(self, metrics):
        with self.lock:
            self.buffer.append(metrics)

    def close(self):
        self.closed = True


class OCRLogger:
    """Posts the records through the session's `post_metrics_update`, run on the agent's loop
    with `run_until_complete`, at most once every `update_interval` seconds; `close` posts what
    is left."""

    def __init__(self, run_until_complete, post_metrics_update, token, project_id, key, experiment_id,
                 update_interval=1):
        self.run_until_complete = run_until_complete
        self.post_metrics_update = post_metrics_update
        self.project_id = project_id
        self.key = key
        self.experiment_id = experiment_id
        self.update_interval = update_interval
        self.buffer = []
        self.closed = False
        self._last_post = time.monotonic()

    def log(self, metrics):
        self.buffer.append(metrics)
        if time.monotonic() - self._last_post >= self.update_interval:
            self._post()

    def close(self):
        self.closed = True
        self._post()

    def _post(self):
        records, self.buffer = self.buffer, []
        self._last_post = time.monotonic()
        if records:
            self.run_until_complete(self.post_metrics_update(records))
