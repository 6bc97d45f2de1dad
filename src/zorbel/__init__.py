"""zorbel: the local side of the computer-vision platform."""

PACKAGE_VERSION = "1.0.0"
