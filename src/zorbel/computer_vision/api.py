"""Base of the computer-vision algorithm interfaces."""
from zorbel.api import DeepLearningAPI


class ComputerVisionAPI(DeepLearningAPI):
    field_name = "computer-vision"

    def __init__(self, algorithm_name, version="default"):
        super().__init__(algorithm_name, version=version)
        self.field_name = "computer-vision"
