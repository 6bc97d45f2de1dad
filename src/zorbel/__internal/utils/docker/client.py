"""Container engine client factory, configured like the engine's own command line
(DOCKER_HOST, DOCKER_TLS_VERIFY, DOCKER_CERT_PATH), and the engine's answer for a container or
image it does not know (`NotFound`)."""
import docker
from docker.errors import NotFound  # noqa: F401 (for callers)
from docker.utils import kwargs_from_env


def get(low_level=False):
    """A new engine client; with `low_level`, the raw API client."""
    if low_level:
        return docker.APIClient(**kwargs_from_env())
    return docker.from_env()
