"""Errors of the algorithm container images; each takes one human-readable message."""


class DockerImageError(Exception):
    """Base of the image errors."""


class DockerImageLoadError(DockerImageError):
    """The engine refused an image archive."""


class DockerImageLoadCancelled(DockerImageError):
    """Loading an image archive was cancelled and its engine process killed."""


class DockerImageNotFound(DockerImageError):
    """The algorithm's image is not in the engine."""


class DockerImageRemovalError(DockerImageError):
    """The engine could not remove an algorithm's image."""


class DockerEngineError(Exception):
    """The container engine refused a request; the message is its one-line explanation."""


class AlgorithmContainerError(Exception):
    """An algorithm's container could not be made ready; the message carries its last output."""
