"""Algorithm container images and the SDK client, against a fake container engine on a Unix
socket and a fake engine command line."""
import asyncio
import json
import os
import re
import shlex
import sys
import textwrap
import types

import docker
import pytest

from conftest import load
from fakes.algorithm_server import AlgorithmServer

HERE = os.path.dirname(os.path.abspath(__file__))

image = load("zorbel.__internal.utils.docker.image")
exceptions = load("zorbel.__internal.utils.docker.exceptions")



@pytest.fixture
def docker_cli(fake_bin, monkeypatch, tmp_path):
    """The fake engine command line as `docker` first on PATH; returns its run log reader."""
    program = fake_bin.folder / "docker"
    program.write_text(f"#!/bin/sh\nexec {shlex.quote(sys.executable)} "
                       f"{shlex.quote(os.path.join(HERE, 'fakes', 'docker_cli.py'))} \"$@\"\n")
    program.chmod(0o755)
    runs = tmp_path / "docker-runs.jsonl"
    monkeypatch.setenv("FAKE_DOCKER_LOG", str(runs))

    def read():
        return [json.loads(line) for line in runs.read_text().splitlines()] if runs.exists() else []

    return read


def test_module_names_in_order():
    assert image.__file__.endswith(".so")
    names = [n for n in vars(image) if not n.startswith("__")]
    assert names == ["client", "exceptions", "log", "asyncio", "ALGORITHM_IMAGE_PREFIX", "exists", "load",
                     "get_all_installed", "get_all_algorithms_installed", "get", "get_name",
                     "is_an_algorithm", "get_algorithm_name", "remove_algorithm"]
    assert image.ALGORITHM_IMAGE_PREFIX == "zorbel/"
    assert image.client is load("zorbel.__internal.utils.docker.client")


# -- naming and listing ---------------------------------------------------------------------------

def test_listing_names_installed_algorithms(engine):
    for tags in [("zorbel/yolo:1", "zorbel/yolo:2"),
                 (),                                    # untagged: name "", not an algorithm
                 ("ubuntu:22.04", "zorbel/hidden:1"),   # only the first tag counts
                 ("zorbel/base:latest",),               # reserved
                 ("zorbel/base:other",),
                 ("zorbel/Base:1",),                    # the reservation is case-sensitive
                 ("zorbel/yolo:gpu",),                  # same algorithm again, in engine order
                 ("registry.local/zorbel/ocr:1",)]:     # a registry part in front
        engine.add_image(*tags)
    installed = image.get_all_installed()
    assert all(isinstance(i, docker.models.images.Image) for i in installed)
    assert [image.get_name(i) for i in installed] == [
        "zorbel/yolo:1", "", "ubuntu:22.04", "zorbel/base:latest", "zorbel/base:other", "zorbel/Base:1",
        "zorbel/yolo:gpu", "registry.local/zorbel/ocr:1"]
    assert image.get_all_algorithms_installed() == ["yolo", "Base", "yolo", "zorbel"]


@pytest.mark.parametrize("name, is_algorithm, algorithm_name", [
    ("zorbel/yolo:1", True, "yolo"),
    ("zorbel/yolo", True, "yolo"),
    ("registry.local/zorbel/ocr:1", True, "zorbel"),
    ("other/zorbel:1", False, "zorbel"),
    ("yolo", False, IndexError),
])
def test_name_rules(name, is_algorithm, algorithm_name):
    assert image.is_an_algorithm(image_name=name) is is_algorithm
    if algorithm_name is IndexError:
        with pytest.raises(IndexError):
            image.get_algorithm_name(name)
    else:
        assert image.get_algorithm_name(image_name=name) == algorithm_name


def test_exists_and_get(engine):
    image_id = engine.add_image("zorbel/yolo:1")
    assert image.exists("zorbel/yolo") is True
    assert image.exists("zorbel/ocr") is False
    filters = [json.loads(q["filters"]) for m, p, q in engine.calls("GET") if p == "/images/json"]
    assert filters == [{"reference": ["zorbel/yolo"]}, {"reference": ["zorbel/ocr"]}]
    assert image.get("zorbel/yolo:1").id == image_id
    with pytest.raises(docker.errors.ImageNotFound):
        image.get("zorbel/ocr:1")


def test_record_without_tags_key_passes_its_error():
    with pytest.raises(KeyError):
        image.get_name(types.SimpleNamespace(attrs={}))


# -- removal --------------------------------------------------------------------------------------

@pytest.mark.parametrize("name", ["yolo", "base"])
def test_remove_algorithm(engine, capsys, name):
    image_id = engine.add_image(f"zorbel/{name}:latest")
    kept = engine.add_image("zorbel/other:latest")
    assert image.remove_algorithm(name) is None
    assert engine.calls("DELETE") == [("DELETE", f"/images/{image_id}", {"force": "True", "noprune": "False"})]
    assert [i["Id"] for i in engine.images] == [kept]
    out = capsys.readouterr().out
    assert out.count("\n") == 1 and out.rstrip().endswith(f"{name} removed from your system")


def test_remove_absent_algorithm(engine, capsys):
    engine.add_image("zorbel/other:latest")
    with pytest.raises(exceptions.DockerImageNotFound) as error:
        image.remove_algorithm("yolo")
    assert str(error.value) == "yolo is not installed in your system"
    assert engine.calls("DELETE") == [] and capsys.readouterr().out == ""


def test_remove_algorithm_engine_refusal(engine, capsys):
    image_id = engine.add_image("zorbel/yolo:latest")
    engine.fail("DELETE", f"/images/{image_id}", 409, "image is being used by running container 4f2a")
    with pytest.raises(exceptions.DockerImageRemovalError) as error:
        image.remove_algorithm("yolo")
    text = str(error.value)
    assert text.startswith("couldn't remove yolo (409 Client Error") and text.endswith(")")
    assert "image is being used by running container 4f2a" in text
    assert isinstance(error.value.__cause__, docker.errors.APIError)
    assert capsys.readouterr().out == ""


def test_remove_algorithm_engine_unreachable(monkeypatch, tmp_path, capsys):
    monkeypatch.setenv("DOCKER_HOST", f"unix://{tmp_path}/missing.sock")
    with pytest.raises(exceptions.DockerImageRemovalError) as error:
        image.remove_algorithm("yolo")
    cause = error.value.__cause__
    assert isinstance(cause, docker.errors.DockerException)
    assert str(error.value) == f"couldn't remove yolo ({cause})"
    assert capsys.readouterr().out == ""


def test_remove_algorithm_lets_interrupts_through(monkeypatch):
    def interrupted():
        raise KeyboardInterrupt

    monkeypatch.setattr(image, "client", types.SimpleNamespace(get=interrupted))
    with pytest.raises(KeyboardInterrupt):
        image.remove_algorithm("yolo")


# -- loading an archive ---------------------------------------------------------------------------

def test_load_runs_the_engine_command_line(docker_cli, tmp_path):
    archive = tmp_path / "yolo.tar"
    archive.write_bytes(b"archive")
    coroutine = image.load(str(archive))
    assert docker_cli() == []  # nothing runs before it is awaited
    assert asyncio.run(coroutine) is None
    assert [run["argv"] for run in docker_cli()] == [["load", "-i", str(archive)]]


@pytest.mark.parametrize("stderr, message", [
    ("open /data/yolo.tar: no such file or directory\n", " no such file or directory"),
    ("Error response from daemon: archive/tar: invalid tar header\n", " invalid tar header"),
    ("nothing to split\non two lines\n", "nothing to spliton two lines"),
    ("", ""),
])
def test_load_failure_message(docker_cli, monkeypatch, stderr, message):
    monkeypatch.setenv("FAKE_DOCKER_MODE", "fail")
    monkeypatch.setenv("FAKE_DOCKER_STDERR", stderr)
    with pytest.raises(exceptions.DockerImageLoadError) as error:
        asyncio.run(image.load(image_path="/data/yolo.tar"))
    assert str(error.value) == message


def test_load_without_engine_program(monkeypatch, tmp_path):
    monkeypatch.setenv("PATH", str(tmp_path))
    with pytest.raises(FileNotFoundError):
        asyncio.run(image.load("/data/yolo.tar"))


def _gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except FileNotFoundError:
        return True


def test_cancelling_load_kills_the_engine_run(docker_cli, monkeypatch):
    monkeypatch.setenv("FAKE_DOCKER_MODE", "hang")

    async def scenario():
        task = asyncio.create_task(image.load("/data/yolo.tar"))
        for _ in range(500):
            await asyncio.sleep(0.01)
            if docker_cli():
                break
        pid = docker_cli()[0]["pid"]
        assert not _gone(pid)
        task.cancel()
        with pytest.raises(exceptions.DockerImageLoadCancelled) as error:
            await task
        assert not task.cancelled()
        for _ in range(500):
            if _gone(pid):
                break
            await asyncio.sleep(0.01)
        return pid, str(error.value)

    pid, message = asyncio.run(scenario())
    assert message == "algorithm installation cancelled"
    assert _gone(pid)


def test_cancelling_load_while_the_process_starts(docker_cli, monkeypatch):
    monkeypatch.setenv("FAKE_DOCKER_MODE", "hang")

    async def scenario():
        task = asyncio.create_task(image.load("/data/yolo.tar"))
        await asyncio.sleep(0)  # the task is now waiting for the child's pipes
        task.cancel()
        with pytest.raises(exceptions.DockerImageLoadCancelled) as error:
            await task
        return str(error.value)

    assert asyncio.run(scenario()) == "algorithm installation cancelled"
    for run in docker_cli():  # a child that got as far as starting does not outlive the call
        assert _gone(run["pid"])


# -- the SDK client -------------------------------------------------------------------------------

class Operations:
    """Stands in for the platform's algorithm operations; containers come from the fake engine."""

    def __init__(self, engine=None):
        self.engine = engine
        self.calls = []

    def get_from_code(self, *args, **kwargs):
        self.calls.append(("get_from_code", args, kwargs))
        return types.SimpleNamespace(name=args[0], version=args[1])

    def unload_code(self, *args, **kwargs):
        self.calls.append(("unload_code", args, kwargs))

    def get(self, *args, **kwargs):
        self.calls.append(("get", args, kwargs))
        container_id = self.engine.add_container(f"zorbel/{args[0]}")
        return docker.from_env().containers.get(container_id), types.SimpleNamespace(name=args[0])


@pytest.fixture
def sdk(monkeypatch, tmp_path):
    """zorbel.client with recording operations; process-wide flags and folders restored after."""
    client = load("zorbel.client")
    system, log, config = client.system, client.log, client.config
    for module, names in [(system, ["using_raw_code"]), (log, ["enabled", "from_remote"]),
                          (config, ["inputs_folder_path", "outputs_folder_path", "system_folder_path"])]:
        for name in names:
            monkeypatch.setattr(module, name, getattr(module, name))
    monkeypatch.setattr(config, "system_folder_path", str(tmp_path / "system"))
    operations = Operations()
    monkeypatch.setattr(client, "algorithm_operations", operations)
    folders = {}
    for name in ("inputs", "outputs"):
        folders[name] = tmp_path / name
        folders[name].mkdir()
    return types.SimpleNamespace(module=client, Client=client.Client, operations=operations, system=system,
                                 log=log, config=config, folders=folders, tmp=tmp_path)


def _texts(out):
    """The texts of console log lines, without tag, colours or date."""
    return [line.rsplit("\x1b[0m ", 1)[-1] for line in out.splitlines()]


def _volumes(client):
    return getattr(client, "_Client__volumes")


def test_client_is_a_plain_class(sdk):
    assert sdk.module.__file__.endswith(".so")
    assert sdk.Client.__mro__[1:] == (object,) and sdk.Client.__module__ == "zorbel.client"
    methods = [getattr(sdk.Client, name) for name in ("__init__", "get", "close")]
    assert [(m.__name__, m.__qualname__) for m in methods] == [
        ("__init__", "Client.__init__"), ("get", "Client.get"), ("close", "Client.close")]
    client = sdk.Client(remote=True)
    assert vars(client) == {"_Client__containers": [], "_Client__algorithms": [],
                            "_Client__volumes": _volumes(client)}


@pytest.mark.parametrize("inputs, outputs, message", [
    (None, None, "you have to provide an inputs folder"),
    ("inputs", None, "you have to provide an outputs folder"),
    ("missing-in", "missing-out", "provided inputs folder missing-in not found"),
    ("inputs", "missing-out", "provided outputs folder missing-out not found"),
    ("inputs", "inputs/file.txt", "provided outputs folder inputs/file.txt not found"),
])
def test_folder_checks(sdk, monkeypatch, capsys, inputs, outputs, message):
    monkeypatch.chdir(sdk.tmp)
    (sdk.tmp / "inputs" / "file.txt").write_text("")
    sdk.system.using_raw_code, sdk.log.enabled, sdk.log.from_remote = False, False, True
    before = (sdk.config.inputs_folder_path, sdk.config.outputs_folder_path)
    with pytest.raises(AssertionError) as error:
        sdk.Client(True, inputs, outputs, False, True)
    assert str(error.value) == message
    # Nothing changed: folders, raw-code switch and log flags.
    assert (sdk.config.inputs_folder_path, sdk.config.outputs_folder_path) == before
    assert (sdk.system.using_raw_code, sdk.log.enabled, sdk.log.from_remote) == (False, False, True)
    assert message in capsys.readouterr().out  # reported by the wrapping decorator


def test_folder_checks_hold_without_assertions(run_python):
    result = run_python("""
        import importlib
        Client = importlib.import_module("zorbel.client").Client
        try:
            Client(inputs="/nonexistent-inputs", outputs="/nonexistent-outputs")
        except AssertionError as error:
            print("refused:", error)
        """, env={"PYTHONOPTIMIZE": "2"})
    assert "refused: provided inputs folder /nonexistent-inputs not found" in result.stdout


def test_local_client_stores_and_binds_absolute_folders(sdk, monkeypatch):
    monkeypatch.chdir(sdk.tmp)
    client = sdk.Client(inputs="inputs", outputs=sdk.folders["outputs"])
    absolute_inputs = str(sdk.folders["inputs"])
    assert sdk.config.inputs_folder_path == absolute_inputs
    assert sdk.config.outputs_folder_path == str(sdk.folders["outputs"])
    volumes = _volumes(client)
    assert list(volumes.items()) == [
        (str(sdk.tmp / "system"), {"bind": "/system", "mode": "rw"}),
        (absolute_inputs, {"bind": "/inputs", "mode": "rw"}),
        (str(sdk.folders["outputs"]), {"bind": "/outputs", "mode": "rw"}),
    ]
    assert [list(binding) for binding in volumes.values()] == [["bind", "mode"]] * 3


def test_one_folder_for_inputs_and_outputs(sdk):
    folder = str(sdk.folders["inputs"])
    assert _volumes(sdk.Client(inputs=folder, outputs=folder)) == {
        str(sdk.tmp / "system"): {"bind": "/system", "mode": "rw"},
        folder: {"bind": "/outputs", "mode": "rw"},
    }


def test_remote_client_uses_configured_folders(sdk):
    sdk.config.inputs_folder_path, sdk.config.outputs_folder_path = "/configured/in", "/configured/out"
    client = sdk.Client(inputs="/not/there", outputs=None, remote=True)
    assert (sdk.config.inputs_folder_path, sdk.config.outputs_folder_path) == ("/configured/in", "/configured/out")
    assert {k: v["bind"] for k, v in _volumes(client).items()} == {
        str(sdk.tmp / "system"): "/system", "/configured/in": "/inputs", "/configured/out": "/outputs"}


@pytest.mark.parametrize("before, kwargs, after", [
    ((True, False), {"remote": True}, (True, True)),
    ((False, True), {"logging": True}, (True, False)),  # a local client turns dated lines off
    ((True, True), {"logging": False}, (False, True)),  # disabled, remote flag kept
    ((True, False), {"logging": False, "remote": True}, (False, False)),
])
def test_log_flags(sdk, before, kwargs, after):
    sdk.log.enabled, sdk.log.from_remote = before
    kwargs.setdefault("remote", False)
    if not kwargs["remote"]:
        kwargs.update(inputs=sdk.folders["inputs"], outputs=sdk.folders["outputs"])
    sdk.Client(**kwargs)
    assert (sdk.log.enabled, sdk.log.from_remote) == after


@pytest.mark.parametrize("before, raw, after", [(False, True, True), (True, False, True), (False, False, False)])
def test_raw_code_switch_is_only_turned_on(sdk, before, raw, after):
    sdk.system.using_raw_code = before
    sdk.Client(remote=True, raw=raw)
    assert sdk.system.using_raw_code is after


def test_raw_code_get_and_close(sdk, capsys):
    client = sdk.Client(remote=True, raw=True)
    first = client.get("yolo")
    second = client.get("yolo", version="v2")
    assert (first.version, second.version) == ("default", "v2")
    assert sdk.operations.calls == [("get_from_code", ("yolo", "default"), {}),
                                    ("get_from_code", ("yolo", "v2"), {})]
    entries = getattr(client, "_Client__algorithms")
    assert entries == [{"name": "yolo", "instance": first}, {"name": "yolo", "instance": second}]
    assert getattr(client, "_Client__containers") == []
    capsys.readouterr()

    assert client.close() is None
    assert sdk.operations.calls[2:] == [("unload_code", ("yolo",), {})] * 2
    assert entries == [{"name": "yolo"}, {"name": "yolo"}]  # released entries lose their instance
    assert getattr(client, "_Client__algorithms") == []
    assert _texts(capsys.readouterr().out) == [
        "unloading instance of yolo...", "unloading instance of yolo...", "done"]


def test_container_get_and_close(sdk, engine, capsys):
    sdk.operations.engine = engine
    sdk.system.using_raw_code = False
    client = sdk.Client(inputs=sdk.folders["inputs"], outputs=sdk.folders["outputs"])
    algorithm = client.get("yolo", "v3")
    other = client.get(algorithm_name="ocr")
    (_, args, _), (_, other_args, _) = sdk.operations.calls
    assert args[0] == "yolo" and args[2] == "v3" and other_args[2] == "default"
    assert args[1] is _volumes(client) and other_args[1] is args[1]  # the map itself, not a copy
    assert (algorithm.name, other.name) == ("yolo", "ocr")
    entries = getattr(client, "_Client__containers")
    assert [list(e) for e in entries] == [["algorithm_name", "reference"]] * 2
    assert [e["algorithm_name"] for e in entries] == ["yolo", "ocr"]
    assert all(isinstance(e["reference"], docker.models.containers.Container) for e in entries)
    ids = [e["reference"].id for e in entries]
    capsys.readouterr()

    client.close()
    assert engine.containers == {}
    expected = []
    for container_id in ids:
        expected += [("POST", f"/containers/{container_id}/stop", {}),
                     ("DELETE", f"/containers/{container_id}", {"v": "False", "link": "False", "force": "True"})]
    assert [c for c in engine.calls() if c[0] != "GET"] == expected
    assert _texts(capsys.readouterr().out) == [
        f"killing instance of {name} with ID {container_id[:10]}..."
        for name, container_id in zip(["yolo", "ocr"], ids)] + ["done"]
    assert getattr(client, "_Client__containers") == []


def test_close_only_releases_the_mode_in_force(sdk, capsys):
    client = sdk.Client(remote=True, raw=True)
    client.get("yolo")
    sdk.system.using_raw_code = False
    capsys.readouterr()
    client.close()
    assert _texts(capsys.readouterr().out) == ["done"]
    assert len(getattr(client, "_Client__algorithms")) == 1
    assert [c[0] for c in sdk.operations.calls] == ["get_from_code"]


def test_failed_release_keeps_entries(sdk, engine, capsys):
    sdk.operations.engine = engine
    sdk.system.using_raw_code = False
    client = sdk.Client(remote=True)
    client.get("yolo")
    client.get("ocr")
    first, second = [e["reference"].id for e in getattr(client, "_Client__containers")]
    engine.fail("POST", f"/containers/{second}/stop", 500, "engine stopped responding")
    capsys.readouterr()
    with pytest.raises(docker.errors.APIError):
        client.close()
    assert list(engine.containers) == [second]  # the first one was released before the failure
    assert [e["algorithm_name"] for e in getattr(client, "_Client__containers")] == ["yolo", "ocr"]
    out = capsys.readouterr().out
    assert "engine stopped responding" in out and not out.rstrip().endswith("done")


@pytest.mark.parametrize("result, error", [
    ((object(),), "not enough values to unpack (expected 2, got 1)"),
    ((1, 2, 3), "too many values to unpack (expected 2)"),
    (None, "cannot unpack non-iterable NoneType object"),
])
def test_container_result_must_be_a_pair(sdk, monkeypatch, result, error):
    sdk.system.using_raw_code = False
    monkeypatch.setattr(sdk.operations, "get", lambda *args: result)
    client = sdk.Client(remote=True)
    with pytest.raises((ValueError, TypeError), match=re.escape(error)):
        client.get("yolo")
    assert getattr(client, "_Client__containers") == []


def test_failed_get_adds_no_entry(sdk, monkeypatch, capsys):
    def broken(*args):
        raise RuntimeError("code folder of yolo is missing")

    monkeypatch.setattr(sdk.operations, "get_from_code", broken)
    client = sdk.Client(remote=True, raw=True)
    with pytest.raises(RuntimeError):
        client.get("yolo")
    assert getattr(client, "_Client__algorithms") == []
    assert "code folder of yolo is missing" in capsys.readouterr().out


def test_raw_code_instance_from_an_installed_code_folder(run_python, home, tmp_path):
    """Through the real operations: the algorithm's own class, built from its code folder."""
    code = home / ".zorbel" / "object_detection" / "detection" / "algorithms" / "yolo" / "code"
    code.mkdir(parents=True)
    (code / "algorithm.py").write_text(textwrap.dedent("""\
        class Algorithm:
            def set_version(self, version):
                self.version = version
        """))
    for name in ("inputs", "outputs"):
        (tmp_path / name).mkdir()
    result = run_python(f"""
        import importlib, sys
        importlib.import_module("zorbel.__internal.data.persistance.config").create_tables()
        importlib.import_module("zorbel.__internal.data.persistance.algorithms").save(
            "yolo", "object_detection", "detection", "yolo")
        Client = importlib.import_module("zorbel.client").Client
        client = Client(inputs={str(tmp_path / 'inputs')!r}, outputs={str(tmp_path / 'outputs')!r}, raw=True)
        algorithm = client.get("yolo", version="v1")
        print(type(algorithm).__module__, type(algorithm).__name__, algorithm.version)
        client.close()
        print("loaded after close:", "algorithm" in sys.modules)
        """)
    assert "algorithm Algorithm v1" in result.stdout
    assert "unloading instance of yolo..." in result.stdout
    assert "loaded after close: False" in result.stdout


def test_container_mode_through_the_real_operations(run_python, home, engine, tmp_path):
    """The client's volume map reaches the engine as read-write binds, the front end the
    container's server; a container whose algorithm object cannot be built is stopped and
    removed again."""
    for name in ("yolo", "broken"):
        engine.add_image(f"zorbel/{name}:latest")
    system = home / ".zorbel"
    system.mkdir()
    folders = {name: tmp_path / name for name in ("inputs", "outputs")}
    for folder in folders.values():
        folder.mkdir()
    with AlgorithmServer() as server:
        server.reply("/set_version", lambda body: {"error": "no version " + body["version"]}
                     if body["version"] == "missing" else {"status": "ok"})
        engine.host_ports.extend([server.port, server.port])
        result = run_python(f"""
            import importlib, json
            importlib.import_module("zorbel.__internal.data.persistance.config").create_tables()
            algorithms = importlib.import_module("zorbel.__internal.data.persistance.algorithms")
            for name in ("yolo", "broken"):
                algorithms.save(name, "object_detection", "detection", name)
            importlib.import_module("zorbel.__internal.utils.system").set_using_raw_code(False)
            Client = importlib.import_module("zorbel.client").Client
            client = Client(inputs={str(folders['inputs'])!r}, outputs={str(folders['outputs'])!r})
            try:
                client.get("broken", version="missing")
            except Exception as error:
                print("refused:", type(error).__name__, error)
            algorithm = client.get("yolo", version="v1")
            print("args:", json.dumps([type(algorithm).__module__, algorithm.field_name, algorithm.subfield_name,
                                       algorithm.algorithm_name, algorithm.base_url, algorithm.id,
                                       algorithm.version]))
            client.close()
            """)
    assert "refused: AlgorithmVersionNotFound no version missing" in result.stdout
    assert server.requests == [("/set_version", {"version": "missing"}), ("/set_version", {"version": "v1"})]
    broken, yolo = engine.created
    assert [body["Image"] for body in (broken, yolo)] == ["zorbel/broken", "zorbel/yolo"]
    assert yolo["HostConfig"]["Binds"] == [
        f"{system}:/system:rw", f"{folders['inputs']}:/inputs:rw", f"{folders['outputs']}:/outputs:rw"]
    # The algorithm server is reached on this machine only.
    assert yolo["HostConfig"]["PortBindings"] == {"80/tcp": [{"HostIp": "127.0.0.1", "HostPort": ""}]}
    (args_line,) = [line for line in result.stdout.splitlines() if line.startswith("args:")]
    module, field, subfield, name, base_url, container_id, version = json.loads(args_line[len("args:"):])
    assert (module, field, subfield, name, base_url, version) == (
        "zorbel.computer_vision.object_detection.algorithm", "object_detection", "detection", "yolo",
        f"http://localhost:{server.port}", "v1")
    assert ("POST", f"/containers/{container_id}/stop", {}) in engine.calls("POST")  # by close
    assert engine.containers == {}  # both released: the broken one by get, the other by close
