"""The SDK's exception classes; each takes its message text as its one argument."""


class ZorbelError(Exception):
    pass


class AlgorithmVersionNotFound(ZorbelError):
    pass


class AlgorithmWeightsLoadError(ZorbelError):
    pass


class AlgorithmToCPUError(ZorbelError):
    pass


class AlgorithmToGPUError(ZorbelError):
    pass


class AlgorithmUnloadError(ZorbelError):
    pass


class AlgorithmConfigError(ZorbelError):
    pass


class BadAlgorithmInput(ZorbelError):
    pass


class TrainingError(ZorbelError):
    pass


class BadWeightsTagFormat(ZorbelError):
    pass


class WeightsNotFound(ZorbelError):
    pass


class DatasetNotFound(ZorbelError):
    pass
