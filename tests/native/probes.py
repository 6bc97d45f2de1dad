"""Where the test-only probe modules are: meson builds them (tests/native/meson.build) into the
build folder that tools/bootstrap sets up (or tools/sanitize, which names its own folder in
ZORBEL_BUILD_DIR), beside the package's own modules."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
FOLDER = os.path.join(ROOT, os.environ.get("ZORBEL_BUILD_DIR", "build"), "tests", "native")


def folder(name):
    """The folder holding probe `name`, to put on sys.path; fails clearly before a build."""
    if not any(entry.startswith(name + ".") and entry.endswith(".so")
               for entry in (os.listdir(FOLDER) if os.path.isdir(FOLDER) else [])):
        raise RuntimeError(f"probe module {name} is not built: run tools/bootstrap")
    return FOLDER
