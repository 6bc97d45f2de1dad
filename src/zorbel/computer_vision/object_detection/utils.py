"""Media inputs, crops and loggers that the agent, the dataset translation, the server tasks,
the front end and the OCR readers use."""


def crop(image, detection):
    """The part of an image array inside a detection record's box."""
    x, y = int(detection["x"]), int(detection["y"])
    w, h = int(detection["width"]), int(detection["height"])
    return image[y:y + h, x:x + w]


# -- media the object detection front end takes -------------------------------------------------
class Image:
    """An image file, by its path."""

    def __init__(self, path):
        self.path = path


class URLImage(Image):
    """An image downloaded from an address, by the path it was saved to."""


class Video:
    """A video file, by its path."""

    def __init__(self, path):
        self.path = path
