"""Exception classes of the computer-vision interfaces; each takes its message text."""
from zorbel.exceptions import ZorbelError


class BadVideoFilename(ZorbelError):
    pass


class OCRNotFound(ZorbelError):
    pass


class GPUNotFound(ZorbelError):
    pass


class MPSNotFound(ZorbelError):
    pass
