"""Media inputs, crops and loggers that the agent, the dataset translation, the server tasks,
the front end and the OCR readers use."""
import errno
import logging
import os
import queue
import sys
import threading
import time

# cv2 and tqdm are imported where frames are handled: loading them takes about 0.4 s, which
# every importer of crop or the loggers (the translate command, the OCR readers) would pay.

_log = logging.getLogger(__name__)


def crop(image, detection):
    """The part of an image array inside a detection record's box. A box reaching past an edge
    is cut at that edge (a negative start would wrap to the far side in a slice); a box with no
    pixel inside the image is refused."""
    x, y = int(detection["x"]), int(detection["y"])
    w, h = int(detection["width"]), int(detection["height"])
    rows, columns = image.shape[:2]
    top, bottom = max(y, 0), min(y + h, rows)
    left, right = max(x, 0), min(x + w, columns)
    if bottom <= top or right <= left:
        raise ValueError(f"the box x={x}, y={y}, width={w}, height={h} has no pixel inside the "
                         f"{columns}x{rows} image")
    return image[top:bottom, left:right]


# A publication that fails (the message queue is restarting) is tried again, in order, for up
# to this many seconds from the start of the outage; past that it is dropped.
EVENT_PUBLICATION_RETRY_TIME = 60  # seconds
EVENT_PUBLICATION_RETRY_INTERVAL = 0.25  # seconds between two tries
# How long one try may wait to connect, and for each write or read: a queue that stops
# answering without closing the link (a frozen process) would otherwise hold it for ever.
EVENT_PUBLICATION_TIMEOUT = 5  # seconds


class PublicationError(ConnectionError):
    """An event did not reach the message queue, or no one there took it."""


class _CheckedQueueClient:
    """Stands in the emitter's Redis client: a publication that fails, or that no subscriber
    received, raises PublicationError. The emitter's manager drops the client's own errors
    after one reconnection, so the logger would never learn of them."""

    def __init__(self, client):
        import redis

        self.client = _timed_client(redis, client)
        self.queue_error = redis.RedisError

    def publish(self, channel, message):
        try:
            receivers = self.client.publish(channel, message)
        except self.queue_error as error:
            raise PublicationError(f"the message queue could not take the event: {error}") from error
        if not receivers:
            # Subscribers come back a moment after the queue does: until then the event would be lost.
            raise PublicationError("no subscriber of the message queue took the event")
        return receivers

    def __getattr__(self, name):
        return getattr(self.client, name)


def _timed_client(redis, client):
    """A client of the same server whose connections give up after EVENT_PUBLICATION_TIMEOUT.
    Its pool is its own: a listener on the manager's pool waits for events as long as none come."""
    pool = client.connection_pool
    options = dict(pool.connection_kwargs, socket_timeout=EVENT_PUBLICATION_TIMEOUT,
                   socket_connect_timeout=EVENT_PUBLICATION_TIMEOUT)
    own_pool = redis.ConnectionPool(connection_class=pool.connection_class, **options)
    return redis.Redis(connection_pool=own_pool)


def _check_publications(sio):
    """Makes a Socket.IO emitter on a Redis message queue report failed publications."""
    manager = getattr(getattr(sio, "server", None), "manager", None)
    socketio = sys.modules.get("socketio")
    if socketio is None or not isinstance(manager, socketio.RedisManager):
        return
    client = getattr(manager, "redis", None)
    if isinstance(client, _CheckedQueueClient):
        return
    if not callable(getattr(client, "publish", None)):
        import importlib.metadata

        raise RuntimeError(f"python-socketio {importlib.metadata.version('python-socketio')} keeps its Redis "
                           "client elsewhere than in its manager's `redis`: failed event publications could not "
                           "be seen")
    manager.redis = _CheckedQueueClient(client)


class ObjectDetectionWebsocketLogger:
    """Publishes the algorithm server's progress events through a Socket.IO emitter. A
    publication that fails is tried again before any later one (from any thread) goes out,
    until the outage has lasted EVENT_PUBLICATION_RETRY_TIME; past that, events are dropped,
    each after one try, until the queue takes one again."""

    def __init__(self, sio):
        self.sio = sio
        _check_publications(sio)
        self.__lock = threading.Lock()
        self.__outage_started = None  # time.monotonic() of the first failure of the outage
        self.__dropped = 0

    def video_loaded(self):
        self.__publish("video_loaded")

    def detected(self, detections):
        self.__publish("detected", detections)

    def video_ended(self):
        self.__publish("video_ended")

    def error(self, text):
        self.__publish("error_ocurred", text)

    def new_metrics(self, metrics):
        self.__publish("new_metrics", metrics)

    def finished_training(self):
        self.__publish("finished_training")

    def __publish(self, event, *payload):
        with self.__lock:
            while True:
                try:
                    self.sio.emit(event, *payload)
                except OSError as error:  # PublicationError, or an emitter's own connection error
                    if not self.__wait_to_retry(event, error):
                        return
                else:
                    self.__outage_over()
                    return

    def __wait_to_retry(self, event, error):
        """Whether to try again, after a pause; false once the outage has lasted too long."""
        now = time.monotonic()
        if self.__outage_started is None:
            self.__outage_started = now
            _log.warning("publishing events failed (%s); trying again for up to %s s", error,
                         EVENT_PUBLICATION_RETRY_TIME)
        left = self.__outage_started + EVENT_PUBLICATION_RETRY_TIME - now
        if left <= 0:
            if not self.__dropped:
                _log.error("publishing events has failed for %s s (%s): events are dropped until "
                           "the message queue takes one again", EVENT_PUBLICATION_RETRY_TIME, error)
            self.__dropped += 1
            return False
        time.sleep(min(EVENT_PUBLICATION_RETRY_INTERVAL, left))
        return True

    def __outage_over(self):
        if self.__outage_started is not None:
            _log.warning("publishing events again after %.1f s; %d event(s) dropped",
                         time.monotonic() - self.__outage_started, self.__dropped)
        self.__outage_started = None
        self.__dropped = 0


class Image:
    """An image file given by its path."""

    def __init__(self, path):
        self.path = path


class Video:
    """A video file: its frames one by one, and a drawing thread that writes each frame with
    its detections into an output video."""

    box_colour = (0, 255, 0)

    def __init__(self, path):
        import cv2

        self.path = path
        capture = cv2.VideoCapture(path)
        try:
            if not capture.isOpened():
                _refuse_unreadable_video(path)
            self.frames_count = int(capture.get(cv2.CAP_PROP_FRAME_COUNT))
            self.fps = capture.get(cv2.CAP_PROP_FPS) or 25.0
        finally:
            capture.release()
        self.__frames = None
        self.__pending = queue.Queue()
        self.__aborted = False
        self.drawing_thread = threading.Thread(target=self.__draw_all, daemon=True)

    def process(self, detections, alpha, draw_detections):
        """The next frame of the video (with `detections` drawn on it when asked) and the
        detections, as one pair; the frame is None past the end."""
        if self.__frames is None:
            import cv2

            self.__frames = cv2.VideoCapture(self.path)
        read, frame = self.__frames.read()
        if not read:
            return None, detections
        if draw_detections:
            frame = self.draw_boxes(frame, detections, alpha)
        return frame, detections

    def start(self, field_name, subfield_name, algorithm_name, output, show_progress, alpha):
        """Opens the output, so that one that cannot be written fails here, on the caller's
        thread, then starts drawing."""
        self.__output = output
        self.__show_progress = show_progress
        self.__alpha = alpha
        self.__title = f"{algorithm_name} ({field_name}/{subfield_name})"
        self.__source, self.__first_frame, self.__writer = self.__open_output(output)
        self.drawing_thread.start()

    def draw(self, detections):
        self.__pending.put(detections)

    def close(self):
        """Ends the drawing once every frame handed to `draw` is written."""
        self.__finish()

    def abort(self):
        """Ends the drawing at once; the frames written so far stay in the output."""
        self.__aborted = True
        self.__finish()

    def __finish(self):
        self.__pending.put(_END_OF_DRAWING)
        if self.drawing_thread.is_alive() and self.drawing_thread is not threading.current_thread():
            self.drawing_thread.join()

    def __open_output(self, output):
        """The capture that the frames are read from, its first frame (None when it has none)
        and the writer of the output, sized as the frames are."""
        import cv2

        frames = cv2.VideoCapture(self.path)
        read, first = frames.read()
        if read:
            height, width = first.shape[:2]
        else:
            first = None
            width, height = int(frames.get(cv2.CAP_PROP_FRAME_WIDTH)), int(frames.get(cv2.CAP_PROP_FRAME_HEIGHT))
        writer = cv2.VideoWriter(output, cv2.VideoWriter_fourcc(*"MJPG"), self.fps, (width, height))
        if not writer.isOpened():
            writer.release()
            frames.release()
            _refuse_unwritable_video(output)
        return frames, first, writer

    def __draw_all(self):
        import tqdm

        frames, frame, writer = self.__source, self.__first_frame, self.__writer
        self.__source = self.__first_frame = self.__writer = None
        progress = tqdm.tqdm(total=self.frames_count, desc=self.__title) if self.__show_progress else None
        written = 0
        try:
            while not self.__aborted:
                detections = self.__pending.get()
                if detections is _END_OF_DRAWING or self.__aborted:
                    break
                if frame is None:
                    read, frame = frames.read()
                    if not read:
                        break
                writer.write(self.__with_boxes(frame, detections))
                frame = None
                written += 1
                if progress is not None:
                    progress.update(1)
        finally:
            frames.release()
            writer.release()
            if progress is not None:
                progress.close()
            if not written:  # no frame came: no output, rather than an empty video
                _remove(self.__output)

    def __with_boxes(self, frame, detections):
        try:
            return self.draw_boxes(frame, detections, self.__alpha)
        except Exception:  # noqa: BLE001 - the frame is written without its boxes; the rest go on
            return frame

    @classmethod
    def draw_boxes(cls, frame, detections, alpha):
        """`frame` with the boxes of the detection records blended in at opacity `alpha`. A
        record whose box cannot be drawn (no such fields, coordinates that are no numbers or
        lie beyond what the drawing takes) is left out."""
        import cv2

        overlay = frame.copy()
        for detection in detections if isinstance(detections, (list, tuple)) else []:
            box = _drawable_box(detection)
            if box is None:
                continue
            x, y, w, h = box
            cv2.rectangle(overlay, (x, y), (x + w, y + h), cls.box_colour, 2)
            label = detection.get("label")
            if label is not None:
                cv2.putText(overlay, str(label), (x, max(y - 4, 0)), cv2.FONT_HERSHEY_SIMPLEX,
                            0.5, cls.box_colour, 1)
        return cv2.addWeighted(overlay, alpha, frame, 1 - alpha, 0)


_END_OF_DRAWING = object()  # what close and abort queue: no frame's detections can be it
_DRAWABLE = range(-2**31, 2**31)  # the drawing takes 32-bit coordinates


def _drawable_box(detection):
    """A record's box as whole numbers (x, y, width, height), or None when it cannot be drawn."""
    if not isinstance(detection, dict) or not {"x", "y", "width", "height"} <= detection.keys():
        return None
    try:
        x, y, w, h = (int(detection[key]) for key in ("x", "y", "width", "height"))
    except (TypeError, ValueError, OverflowError):  # None, NaN, infinity, text
        return None
    if not all(corner in _DRAWABLE for corner in (x, y, x + w, y + h)):
        return None
    return x, y, w, h


def _refuse_unreadable_video(path):
    """Raises the error that says why `path` opens as no video: the file's own (missing, a
    folder, not readable), or that it holds no video that can be decoded."""
    if os.path.isdir(path):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
    os.close(os.open(path, os.O_RDONLY | os.O_NONBLOCK))  # missing, unreadable: the system says so
    raise ValueError(f"{path} cannot be opened as a video")


def _refuse_unwritable_video(output):
    folder = os.path.dirname(os.path.abspath(output))
    if not os.path.isdir(folder):
        raise FileNotFoundError(f"the output video {output} cannot be written: its folder {folder} does not exist")
    raise OSError(f"the output video {output} cannot be written")


# -- images at web addresses ------------------------------------------------------------------
import asyncio
import functools
import urllib.parse
import uuid

IMAGE_DOWNLOAD_ATTEMPTS = 3  # with retry: a dropped connection or a server error is tried again
IMAGE_DOWNLOAD_RETRY_INTERVAL = 1  # seconds
IMAGE_DOWNLOAD_TIMEOUT = 60  # seconds for the connection and for each read


@functools.lru_cache(maxsize=None)
def _tls_context():
    # Loading the certificate store takes tens of milliseconds: once per process is enough.
    import httpx

    return httpx.create_ssl_context()


class URLImage:
    """An image at a web address, downloaded into the inputs folder; `path` is relative to it."""

    def __init__(self, url):
        self.url = url
        suffix = os.path.splitext(urllib.parse.urlsplit(str(url)).path)[1].lower()
        if suffix not in (".jpg", ".jpeg", ".png", ".bmp", ".webp", ".tif", ".tiff"):
            suffix = ".jpg"
        self.path = f"url-image-{uuid.uuid4().hex}{suffix}"

    def __absolute_path(self):
        from zorbel.__internal.data import config

        return os.path.join(config.inputs_folder_path, self.path)

    async def download(self, retry=True):
        """Streams the image into its file as it arrives, so memory stays bounded whatever its
        size; a download that fails leaves no file behind."""
        import httpx

        scheme = urllib.parse.urlsplit(str(self.url)).scheme.lower()
        if scheme not in ("http", "https"):
            # Not a web image: a file or another scheme would read what the platform may not see.
            raise ValueError(f"only http and https image addresses can be downloaded, not {scheme or 'this one'}")
        target = self.__absolute_path()
        partial = target + ".part"
        attempts = IMAGE_DOWNLOAD_ATTEMPTS if retry else 1
        try:
            for attempt in range(1, attempts + 1):
                try:
                    status = await self.__fetch(partial)
                    if status >= 500 and attempt < attempts:
                        raise httpx.TransportError(f"status {status}")
                    break
                except httpx.TransportError:
                    if attempt == attempts:
                        raise
                    await asyncio.sleep(IMAGE_DOWNLOAD_RETRY_INTERVAL)
            if status != 200:
                raise ValueError(f"the image could not be downloaded: the server answered {status}")
            os.replace(partial, target)
        except BaseException:
            _remove(partial)
            raise

    async def __fetch(self, partial):
        """One attempt: the answer's status; a 200 answer's body written to `partial`, whole
        (a body cut short raises a transport error)."""
        import httpx

        async with httpx.AsyncClient(timeout=IMAGE_DOWNLOAD_TIMEOUT, follow_redirects=True,
                                     verify=_tls_context()) as client:
            async with client.stream("GET", str(self.url)) as response:
                if response.status_code != 200:
                    return response.status_code
                os.makedirs(os.path.dirname(partial), exist_ok=True)
                with open(partial, "wb") as file:
                    async for chunk in response.aiter_bytes():
                        file.write(chunk)
                return response.status_code

    async def load(self):
        import cv2

        image = cv2.imread(self.__absolute_path())
        if image is None:
            raise ValueError("the downloaded file is not an image")
        return image

    def delete(self):
        _remove(self.__absolute_path())


def _remove(path):
    try:
        os.remove(path)
    except FileNotFoundError:
        pass


# -- training loggers ---------------------------------------------------------------------------
# The training code reports each metrics record through `log`; these loggers hold them until the
# training session takes them (object detection) or post them through the session (OCR).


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
