"""Datasets in the platform's own layout, generated on disk for the translator and its callers."""
import json
import os
import struct
import zlib

import cv2
import numpy as np

# A plain class, a superclass, and one with a non-ASCII name and a list for a colour.
CLASSES = [{"id": 7, "name": "A", "color": "#ff0000", "is_superclass": False},
           {"id": "s", "name": "Sup", "color": "#00ff00", "is_superclass": True},
           {"id": 9, "name": "Bé", "color": [1, 2, 3], "is_superclass": False}]


def png_header(width, height):
    """The start of a PNG file: enough for a header-only size reader, nothing to decode."""
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    chunk = struct.pack(">I", len(ihdr)) + b"IHDR" + ihdr
    return b"\x89PNG\r\n\x1a\n" + chunk + struct.pack(">I", zlib.crc32(b"IHDR" + ihdr))


def picture(width, height):
    """A lossless image whose every pixel differs from its neighbours."""
    y, x = np.mgrid[0:height, 0:width]
    return np.dstack([(x * 7) % 256, (y * 13) % 256, (x + y) % 256]).astype(np.uint8)


def make_dataset(root, images, classes=CLASSES, manifest=True):
    """images: {"split/name": (width, height) or bytes, labels list or None}."""
    for split in ("train", "test", "valid"):
        (root / split / "images").mkdir(parents=True, exist_ok=True)
        (root / split / "labels").mkdir(parents=True, exist_ok=True)
    if manifest:
        (root / "manifest.json").write_text(json.dumps({"files": {}, "classes": classes}))
    for key, (image, labels) in images.items():
        split, name = key.split("/")
        path = root / split / "images" / name
        if isinstance(image, bytes):
            path.write_bytes(image)
        else:
            ok, encoded = cv2.imencode(".png", picture(*image))
            path.write_bytes(encoded.tobytes())
        if labels is not None:
            base = os.path.splitext(name)[0]
            (root / split / "labels" / (base + ".json")).write_text(json.dumps(labels))
    return root
