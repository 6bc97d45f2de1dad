"""Media inputs, crops and loggers that the agent, the dataset translation, the server tasks,
the front end and the OCR readers use."""


def crop(image, detection):
    """The part of an image array inside a detection record's box."""
    x, y = int(detection["x"]), int(detection["y"])
    w, h = int(detection["width"]), int(detection["height"])
    return image[y:y + h, x:x + w]
