"""Stands in for the platform's algorithm operations: the algorithms recorded as installed in
the local database, and the running algorithm containers ("zorbel/" images) of the container
engine."""
import contextlib
import time

from zorbel.__internal.data.persistance import algorithms as algorithms_persistance
from zorbel.__internal.utils import log

IMAGE_PREFIX = "zorbel/"


def _usage_error(what, usage):
    return AssertionError(f"please provide the {what}\n\n    Usage: {usage}\n")


def list_installed():
    from zorbel.__internal.data.persistance.config import session
    from zorbel.__internal.data.persistance.models import Algorithm

    algorithms = session.query(Algorithm).order_by(Algorithm.name).all()
    if not algorithms:
        log.info("no algorithms installed")
        return
    log.info("installed algorithms:")
    for algorithm in algorithms:
        print(f"  {algorithm.name}  {algorithm.field_name}/{algorithm.subfield_name}"
              f"  {algorithm.label_format}", flush=True)


def remove_algorithm(args):
    name = args.algorithm_name
    if not name:
        raise _usage_error("name of the algorithm to remove", "zorbel remove ALGORITHM_NAME")
    if algorithms_persistance.get(name) is None:
        log.error(f"algorithm {name} is not installed")
        return
    algorithms_persistance.delete(name)
    log.info(f"{name} removed")


ENGINE_UNREACHABLE = ("the container engine cannot be reached. Please, check that Docker is "
                      "installed and running")


def _engine():
    """The engine's client; call it inside _engine_errors(), which tells an unreachable engine."""
    from zorbel.__internal.utils.docker import client as docker_client

    return docker_client.get()


@contextlib.contextmanager
def _engine_errors():
    """Turns the engine client's failures into one clear line."""
    import docker.errors
    import requests

    from zorbel.__internal.utils.docker import exceptions

    try:
        yield
    except docker.errors.APIError as error:
        explanation = error.explanation or str(error)
        if isinstance(explanation, bytes):
            explanation = explanation.decode("utf-8", "replace")
        raise exceptions.DockerEngineError(
            "the container engine refused the request: " + " ".join(str(explanation).split())) from None
    except (docker.errors.DockerException, requests.exceptions.ConnectionError):
        raise ConnectionError(ENGINE_UNREACHABLE) from None


def _started_from(container):
    """The image name the container was created from (not what that image is tagged now)."""
    return (container.attrs.get("Config") or {}).get("Image") or ""


def _running_algorithms(engine):
    """Running containers created from an algorithm image, in the engine's order."""
    return [container for container in engine.containers.list(ignore_removed=True)
            if container.status == "running" and _started_from(container).startswith(IMAGE_PREFIX)]


def list_running():
    with _engine_errors():
        running = _running_algorithms(_engine())
    if not running:
        log.info("no algorithms running")
        return
    log.info("running algorithms:")
    for container in running:
        name = _started_from(container)[len(IMAGE_PREFIX):]
        print(f"  {container.short_id}  {name}  {container.status}", flush=True)


def _matching(containers, algorithm_id):
    """The containers `algorithm_id` names: an exact ID or name first, else an ID prefix."""
    exact = [c for c in containers if algorithm_id in (c.id, c.name, "/" + c.name)]
    return exact or [c for c in containers if c.id.startswith(algorithm_id)]


def kill_algorithm(args):
    import docker.errors

    algorithm_id = args.algorithm_id
    if not algorithm_id:
        raise _usage_error("ID of the algorithm to kill (see zorbel ps)", "zorbel kill ALGORITHM_ID")
    with _engine_errors():
        matches = _matching(_running_algorithms(_engine()), algorithm_id)
    if len(matches) > 1:
        log.error(f"the ID {algorithm_id} names more than one running algorithm; please give more of it")
        return
    if not matches:
        log.error(f"no running algorithm with ID {algorithm_id}")
        return
    log.info(f"killing algorithm {algorithm_id}...")
    with _engine_errors():
        try:
            # Killed and removed at once: an algorithm server may ignore the stop signal.
            matches[0].remove(force=True)
        except docker.errors.NotFound:
            log.error(f"no running algorithm with ID {algorithm_id}")
            return
    log.info("done")


# -- instances for the SDK client ---------------------------------------------------------------
# An installed algorithm's code folder is <system folder>/<field>/<subfield>/algorithms/<name>/code
# and holds the module `algorithm` with the class `Algorithm`; its container serves the
# algorithm on ALGORITHM_SERVER_PORT.
ALGORITHM_MODULE = "algorithm"
ALGORITHM_CLASS = "Algorithm"
ALGORITHM_SERVER_PORT = "80/tcp"
# How long `get` waits for a started container's server to answer (seconds), how often it
# asks, and how many of the container's last output lines a failure shows.
SERVER_START_TIMEOUT = 120
SERVER_POLL_INTERVAL = 0.2
SERVER_POLL_TIMEOUT = 5
LAST_OUTPUT_LINES = 20


def _code_path(algorithm_name):
    from zorbel.__internal.data import config

    record = algorithms_persistance.get(algorithm_name)
    if record is None:
        raise AssertionError(f"{algorithm_name} is not installed")
    return config.get_algorithm_code_path(record.field_name, record.subfield_name, algorithm_name)


def get_from_code(algorithm_name, version="default"):
    """An instance of the installed algorithm's own class, built in this process."""
    from zorbel.__internal.utils import system

    system.load_code_path(_code_path(algorithm_name))
    algorithm = system.import_class(ALGORITHM_MODULE, ALGORITHM_CLASS)()
    algorithm.set_version(version)
    return algorithm


def unload_code(algorithm_name):
    from zorbel.__internal.utils import system

    system.unload_code_path(_code_path(algorithm_name))


def _last_output(container):
    import docker.errors

    try:
        lines = container.logs(tail=LAST_OUTPUT_LINES).decode("utf-8", "replace").splitlines()
    except docker.errors.DockerException:
        lines = []
    if not lines:
        return " It printed nothing."
    return " Its last output:\n" + "\n".join("    " + line for line in lines)


def _answers(host_port):
    """Whether an HTTP server answers on the published port (the engine's port proxy accepts
    and then drops a connection while nothing listens inside)."""
    import http.client

    connection = http.client.HTTPConnection("localhost", int(host_port), timeout=SERVER_POLL_TIMEOUT)
    try:
        connection.request("GET", "/")
        connection.getresponse().read()
        return True
    except (OSError, http.client.HTTPException):
        return False
    finally:
        connection.close()


def _wait_for_server(container, algorithm_name):
    """The host port of the container's algorithm server, once that server answers."""
    deadline = time.monotonic() + SERVER_START_TIMEOUT
    while True:
        container.reload()
        if container.status not in ("created", "running"):
            code = container.attrs["State"].get("ExitCode")
            raise _container_error(f"the container of {algorithm_name} exited with status {code} "
                                   "before its algorithm server answered.", container)
        bindings = (container.ports or {}).get(ALGORITHM_SERVER_PORT) or []
        if bindings and _answers(bindings[0]["HostPort"]):
            return bindings[0]["HostPort"]
        if time.monotonic() >= deadline:
            raise _container_error(f"the algorithm server of {algorithm_name} did not answer within "
                                   f"{SERVER_START_TIMEOUT} seconds.", container)
        time.sleep(SERVER_POLL_INTERVAL)


def _container_error(text, container):
    from zorbel.__internal.utils.docker import exceptions

    return exceptions.AlgorithmContainerError(text + _last_output(container))


def _discard(container):
    """Kills and removes a container nothing was handed out for."""
    import docker.errors

    with contextlib.suppress(docker.errors.DockerException):
        container.remove(force=True)


def _create(engine, algorithm_name, volumes):
    """The algorithm's container, created (never pulled: an image that is not here is not
    installed)."""
    import docker.errors

    from zorbel.__internal.utils.docker import exceptions

    image_name = IMAGE_PREFIX + algorithm_name
    try:
        # The algorithm server answers anyone who reaches it and sees the user's folders: publish
        # it on this machine only.
        return engine.containers.create(
            image_name, detach=True, volumes=volumes, environment={"ZORBEL_ALGORITHM_CONTAINER": "1"},
            ports={ALGORITHM_SERVER_PORT: ("127.0.0.1",)})
    except docker.errors.ImageNotFound:
        raise exceptions.DockerImageNotFound(f"{algorithm_name} is not installed in your system") from None


def get(algorithm_name, volumes, version="default"):
    """Starts the algorithm's container with `volumes` bound and waits for its server; returns
    the container and the front end bound to that server."""
    import shutil

    from zorbel.computer_vision.object_detection.algorithm import ObjectDetectionAlgorithm

    record = algorithms_persistance.get(algorithm_name)
    if record is None:
        raise AssertionError(f"{algorithm_name} is not installed")
    with _engine_errors():
        container = _create(_engine(), algorithm_name, volumes)
    try:
        with _engine_errors():
            container.start()
            host_port = _wait_for_server(container, algorithm_name)
        algorithm = ObjectDetectionAlgorithm(
            record.field_name, record.subfield_name, algorithm_name, f"http://localhost:{host_port}",
            shutil.which("nvidia-smi") is not None, container.id, version)
    except BaseException:
        # Nothing is handed out, so nothing would ever stop it.
        _discard(container)
        raise
    return container, algorithm
