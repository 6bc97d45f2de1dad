"""`Transformers` stands in for the transformers library (not in Debian) over the real torch:
a TrOCR processor and model that record their calls."""
import sys
import types

from fakes.recorder import Recorder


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
