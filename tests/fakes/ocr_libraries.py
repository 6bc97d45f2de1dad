"""Recording stand-ins for the two OCR model libraries that Debian lacks (keras-ocr and
transformers), installed into sys.modules by the fixtures at the bottom.

Every fake records its calls in `calls` as (name, args, kwargs) tuples, in order."""
import sys
import types

import pytest


class Recorder:
    def __init__(self):
        self.calls = []

    def record(self, name, *args, **kwargs):
        self.calls.append((name, args, kwargs))

    def names(self):
        return [name for name, _, _ in self.calls]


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


class Transformers(Recorder):
    """transformers: the processor turns an image into `pixel_values` (a real torch tensor); the
    model's `generate` and the processor's `batch_decode` give "text of <image>"."""

    CRITICAL = 50

    def __init__(self, torch):
        super().__init__()
        library = self

        class Encoded:
            def __init__(self, image):
                self.pixel_values = torch.zeros(1, 3, 2, 2)
                self.pixel_values.source = image

        class Processor:
            def __init__(self, identifier):
                self.identifier = identifier

            @classmethod
            def from_pretrained(cls, identifier):
                library.record("TrOCRProcessor.from_pretrained", identifier)
                return cls(identifier)

            def __call__(self, *args, **kwargs):
                library.record("processor", *args, **kwargs)
                return Encoded(kwargs.get("images"))

            def batch_decode(self, ids, **kwargs):
                library.record("batch_decode", ids, **kwargs)
                return [f"text of {ids[0]}", "another sequence"]

        class Model:
            def __init__(self, identifier):
                self.identifier = identifier
                self.fail_moves = False

            @classmethod
            def from_pretrained(cls, identifier):
                library.record("VisionEncoderDecoderModel.from_pretrained", identifier)
                return cls(identifier)

            def to(self, device):
                library.record("model.to", device)
                if self.fail_moves:
                    raise RuntimeError("device move failed")
                return Model("a copy that must not be kept")

            def generate(self, pixel_values):
                library.record("generate", pixel_values.device.type)
                return [pixel_values.source]

        self.module = types.ModuleType("transformers")
        self.module.TrOCRProcessor = Processor
        self.module.VisionEncoderDecoderModel = Model
        self.utils = types.ModuleType("transformers.utils")
        self.logging = types.ModuleType("transformers.utils.logging")
        self.logging.CRITICAL = self.CRITICAL
        self.logging.set_verbosity = lambda level: library.record("set_verbosity", level)
        self.utils.logging = self.logging
        self.module.utils = self.utils

    def install(self, monkeypatch):
        monkeypatch.setitem(sys.modules, "transformers", self.module)
        monkeypatch.setitem(sys.modules, "transformers.utils", self.utils)
        monkeypatch.setitem(sys.modules, "transformers.utils.logging", self.logging)


@pytest.fixture
def keras_ocr(monkeypatch):
    library = KerasOCR()
    monkeypatch.setitem(sys.modules, "keras_ocr", library.module)
    return library


@pytest.fixture
def transformers(monkeypatch):
    import torch
    library = Transformers(torch)
    library.install(monkeypatch)
    return library
