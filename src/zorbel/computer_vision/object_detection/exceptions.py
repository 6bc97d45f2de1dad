"""Exception classes of the object-detection interfaces."""
from zorbel.exceptions import ZorbelError


class DetectionError(ZorbelError):
    pass
