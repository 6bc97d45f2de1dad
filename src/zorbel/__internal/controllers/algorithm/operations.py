"""Stands in for the platform's algorithm operations: the algorithms recorded as installed in
the local database, and the running algorithm containers ("zorbel/" images) of the container
engine."""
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


def _engine():
    import docker.errors

    from zorbel.__internal.utils.docker import client as docker_client

    try:
        return docker_client.get()
    except docker.errors.DockerException:
        raise ConnectionError("the container engine cannot be reached. Please, check that Docker "
                              "is installed and running") from None


def _algorithm_image(container):
    return next((tag for tag in container.image.tags if tag.startswith(IMAGE_PREFIX)), None)


def list_running():
    running = []
    for container in _engine().containers.list():
        image = _algorithm_image(container)
        if image is not None:
            running.append((container, image))
    if not running:
        log.info("no algorithms running")
        return
    log.info("running algorithms:")
    for container, image in running:
        print(f"  {container.short_id}  {image[len(IMAGE_PREFIX):]}  {container.status}", flush=True)


def kill_algorithm(args):
    import docker.errors

    algorithm_id = args.algorithm_id
    if not algorithm_id:
        raise _usage_error("ID of the algorithm to kill (see zorbel ps)", "zorbel kill ALGORITHM_ID")
    try:
        container = _engine().containers.get(algorithm_id)
    except docker.errors.NotFound:
        container = None
    if container is None or _algorithm_image(container) is None:
        log.error(f"no running algorithm with ID {algorithm_id}")
        return
    log.info(f"killing algorithm {algorithm_id}...")
    container.stop()
    container.remove(force=True)
    log.info("done")


# -- instances for the SDK client ---------------------------------------------------------------
# An installed algorithm's code folder is <system folder>/<field>/<subfield>/algorithms/<name>/code
# and holds the module `algorithm` with the class `Algorithm`; its container serves the
# algorithm on ALGORITHM_SERVER_PORT.
ALGORITHM_MODULE = "algorithm"
ALGORITHM_CLASS = "Algorithm"
ALGORITHM_SERVER_PORT = "80/tcp"


def _code_path(algorithm_name):
    import os

    from zorbel.__internal.data import config

    record = algorithms_persistance.get(algorithm_name)
    if record is None:
        raise AssertionError(f"{algorithm_name} is not installed")
    return os.path.join(config.system_folder_path, record.field_name, record.subfield_name,
                        "algorithms", algorithm_name, config.algorithm_code_folder_name)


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


def get(algorithm_name, volumes, version="default"):
    """Starts the algorithm's container with `volumes` bound; returns the container and the
    front end bound to the algorithm server inside it."""
    import shutil

    from zorbel.computer_vision.object_detection.algorithm import ObjectDetectionAlgorithm

    record = algorithms_persistance.get(algorithm_name)
    if record is None:
        raise AssertionError(f"{algorithm_name} is not installed")
    # The algorithm server answers anyone who reaches it and sees the user's folders: publish it
    # on this machine only.
    container = _engine().containers.run(
        IMAGE_PREFIX + algorithm_name, detach=True, volumes=volumes,
        environment={"ZORBEL_ALGORITHM_CONTAINER": "1"}, ports={ALGORITHM_SERVER_PORT: ("127.0.0.1",)})
    try:
        container.reload()
        host_port = container.ports[ALGORITHM_SERVER_PORT][0]["HostPort"]
        algorithm = ObjectDetectionAlgorithm(
            record.field_name, record.subfield_name, algorithm_name, f"http://localhost:{host_port}",
            shutil.which("nvidia-smi") is not None, container.id, version)
    except BaseException:
        # Nothing is handed out, so nothing would ever stop it.
        container.stop()
        container.remove(force=True)
        raise
    return container, algorithm
