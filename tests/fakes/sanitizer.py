"""What `tools/test --sanitize` sets: a child started with an environment of its own needs these
variables too, and memory figures mean nothing under the sanitizer's allocator."""
import os

import pytest

VARIABLES = ("LD_PRELOAD", "PYTHONMALLOC", "ASAN_OPTIONS", "UBSAN_OPTIONS", "ZORBEL_BUILD_DIR")
ACTIVE = "libasan" in os.environ.get("LD_PRELOAD", "")

skip_memory_figures = pytest.mark.skipif(
    ACTIVE, reason="the sanitizer's allocator keeps freed memory in quarantine and pads each block")


def bare_env(**variables):
    """An environment of only `variables`, plus the sanitizer's when it is active."""
    return {**{name: os.environ[name] for name in VARIABLES if name in os.environ}, **variables}
