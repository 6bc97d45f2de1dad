"""Base of the object-detection algorithm interfaces."""
from zorbel.computer_vision.api import ComputerVisionAPI


class ObjectDetectionAPI(ComputerVisionAPI):
    def __init__(self, algorithm_name, version="default"):
        super().__init__(algorithm_name, version=version)
        self.subfield_name = "object-detection"
