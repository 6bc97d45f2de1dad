"""Media inputs, crops and loggers that the agent, the dataset translation, the server tasks,
the front end and the OCR readers use."""
import queue
import threading

import cv2
import tqdm


def crop(image, detection):
    """The part of an image array inside a detection record's box."""
    x, y = int(detection["x"]), int(detection["y"])
    w, h = int(detection["width"]), int(detection["height"])
    return image[y:y + h, x:x + w]


class ObjectDetectionWebsocketLogger:
    """Publishes the algorithm server's progress events through a Socket.IO emitter."""

    def __init__(self, sio):
        self.sio = sio

    def video_loaded(self):
        self.sio.emit("video_loaded")

    def detected(self, detections):
        self.sio.emit("detected", detections)

    def video_ended(self):
        self.sio.emit("video_ended")

    def error(self, text):
        self.sio.emit("error_ocurred", text)

    def new_metrics(self, metrics):
        self.sio.emit("new_metrics", metrics)

    def finished_training(self):
        self.sio.emit("finished_training")


class Image:
    """An image file given by its path."""

    def __init__(self, path):
        self.path = path


class URLImage:
    """An image downloaded from an address, by the path it was saved to."""

    def __init__(self, path):
        self.path = path


class Video:
    """A video file: its frames one by one, and a drawing thread that writes each frame with
    its detections into an output video."""

    box_colour = (0, 255, 0)

    def __init__(self, path):
        self.path = path
        capture = cv2.VideoCapture(path)
        self.frames_count = int(capture.get(cv2.CAP_PROP_FRAME_COUNT))
        self.fps = capture.get(cv2.CAP_PROP_FPS) or 25.0
        capture.release()
        self.__frames = None
        self.__pending = queue.Queue()
        self.__aborted = False
        self.drawing_thread = threading.Thread(target=self.__draw_all, daemon=True)

    def process(self, detections, alpha, draw_detections):
        """The next frame of the video (with `detections` drawn on it when asked) and the
        detections, as one pair; the frame is None past the end."""
        if self.__frames is None:
            self.__frames = cv2.VideoCapture(self.path)
        read, frame = self.__frames.read()
        if not read:
            return None, detections
        if draw_detections:
            frame = self.draw_boxes(frame, detections, alpha)
        return frame, detections

    def start(self, field_name, subfield_name, algorithm_name, output, show_progress, alpha):
        self.__output = output
        self.__show_progress = show_progress
        self.__alpha = alpha
        self.__title = f"{algorithm_name} ({field_name}/{subfield_name})"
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
        self.__pending.put(None)
        if self.drawing_thread.is_alive() and self.drawing_thread is not threading.current_thread():
            self.drawing_thread.join()

    def __draw_all(self):
        frames = cv2.VideoCapture(self.path)
        writer = None
        progress = tqdm.tqdm(total=self.frames_count, desc=self.__title) if self.__show_progress else None
        try:
            while not self.__aborted:
                detections = self.__pending.get()
                if detections is None or self.__aborted:
                    break
                read, frame = frames.read()
                if not read:
                    break
                if writer is None:
                    height, width = frame.shape[:2]
                    writer = cv2.VideoWriter(self.__output, cv2.VideoWriter_fourcc(*"MJPG"),
                                             self.fps, (width, height))
                writer.write(self.draw_boxes(frame, detections, self.__alpha))
                if progress is not None:
                    progress.update(1)
        finally:
            frames.release()
            if writer is not None:
                writer.release()
            if progress is not None:
                progress.close()

    @classmethod
    def draw_boxes(cls, frame, detections, alpha):
        """`frame` with the boxes of the detection records blended in at opacity `alpha`."""
        overlay = frame.copy()
        for detection in detections or []:
            if not isinstance(detection, dict) or not {"x", "y", "width", "height"} <= detection.keys():
                continue
            x, y = int(detection["x"]), int(detection["y"])
            w, h = int(detection["width"]), int(detection["height"])
            cv2.rectangle(overlay, (x, y), (x + w, y + h), cls.box_colour, 2)
            label = detection.get("label")
            if label is not None:
                cv2.putText(overlay, str(label), (x, max(y - 4, 0)), cv2.FONT_HERSHEY_SIMPLEX,
                            0.5, cls.box_colour, 1)
        return cv2.addWeighted(overlay, alpha, frame, 1 - alpha, 0)
