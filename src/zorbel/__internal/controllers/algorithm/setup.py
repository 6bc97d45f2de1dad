"""Stands in for the platform's algorithm installer: asks the platform which field, subfield
and label format an algorithm version has and records it as installed in the local database.
Code and weights are not fetched."""
from urllib.parse import quote

from zorbel.__internal.connectors import config
from zorbel.__internal.connectors import errors
from zorbel.__internal.data.persistance import algorithms as algorithms_persistance
from zorbel.__internal.utils import log
from zorbel.__internal.utils.http import HttpRequest

DEFAULT_VERSION = "default"


def _is_plain_name(value):
    # These become folder names under the system folder.
    return (isinstance(value, str) and value not in ("", ".", "..")
            and not any(separator in value for separator in ("/", "\\", "\0")))


async def install(args):
    name = args.algorithm_name
    if not name:
        raise AssertionError("please provide the name of the algorithm to install\n\n"
                             "    Usage: zorbel install ALGORITHM_NAME [-v VERSION] [-w WEIGHTS ...]\n")
    if not _is_plain_name(name):
        raise AssertionError(f"invalid algorithm name: {name}")
    _record(name, args.version or DEFAULT_VERSION)


def _record(name, version):
    log.info(f"installing {name} ({version})...")
    url = (f"{config.API_BASE_URL}/algorithms/{quote(name, safe='')}"
           f"/versions/{quote(version, safe='')}/")
    status_code, algorithm = HttpRequest(url, with_auth=True).get()
    errors.__raise_request_errors_if_present(status_code, algorithm)
    keys = ("field", "subfield", "label_format")
    if not isinstance(algorithm, dict) or not all(_is_plain_name(algorithm.get(key)) for key in keys):
        raise ValueError(f"the platform's description of {name} ({version}) is incomplete or invalid")
    algorithms_persistance.save(name, *(algorithm[key] for key in keys))
    log.success(f"{name} installed")


class AlgorithmInstaller:
    """The agent sessions' installer: records the algorithm version as `install` does, once
    `install()` has been awaited; weights are not fetched."""

    def __init__(self, args, remote=None, retry=False):
        self.args = args
        self.remote = remote
        self.retry = retry
        self.installing = False

    async def install(self):
        name = self.args["algorithm_name"]
        if not _is_plain_name(name):
            raise AssertionError(f"invalid algorithm name: {name}")
        self.installing = True
        try:
            _record(name, self.args.get("version") or DEFAULT_VERSION)
        finally:
            self.installing = False

    async def cancel(self):
        self.installing = False
