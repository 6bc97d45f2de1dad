"""Operating-system step of `setup` on Windows: nothing to install from here, the container
engine comes with its desktop installer."""
from zorbel.__internal.utils import log


def run_setup():
    log.info("done")
