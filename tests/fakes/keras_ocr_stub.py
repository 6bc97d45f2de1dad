"""`KerasOCR` stands in for the keras-ocr library (not in Debian): its detector gives scripted
word boxes, its recogniser names each box."""
import types

from fakes.recorder import Recorder


class KerasOCR(Recorder):
    """keras_ocr: `boxes_for(image)` scripts the detector's boxes (n x 4 x 2) of an image; the
    recogniser names each box by its top-left corner, "x,y"."""

    def __init__(self):
        super().__init__()
        self.boxes_for = lambda image: []
        library = self

        class Detector:
            def __init__(self, *args, **kwargs):
                library.record("Detector", *args, **kwargs)

            def detect(self, images):
                library.record("detect", images)
                return [library.boxes_for(image) for image in images]

        class Recognizer:
            def __init__(self, *args, **kwargs):
                library.record("Recognizer", *args, **kwargs)

            def recognize_from_boxes(self, images, box_groups):
                library.record("recognize_from_boxes", images, box_groups)
                return [[f"{box[0][0]:g},{box[0][1]:g}" for box in boxes] for boxes in box_groups]

        self.module = types.ModuleType("keras_ocr")
        self.module.detection = types.SimpleNamespace(Detector=Detector)
        self.module.recognition = types.SimpleNamespace(Recognizer=Recognizer)
