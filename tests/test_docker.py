"""Algorithm container images, the SDK client and `zorbel ps` / `zorbel kill`, against the real
container engine (see fakes.container_engine); the engine command line's failure texts and a
hanging load against a fake one."""
import asyncio
import json
import os
import re
import shlex
import sys
import textwrap
import time
import types

import docker
import pytest
import requests

from conftest import load
from test_cli import TAG, platform, ready, zorbel  # noqa: F401 (fixtures)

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
    engine.new_image()                                        # untagged: name "", not an algorithm
    engine.new_image("zorbel/base:latest", "zorbel/base:other")  # reserved
    engine.new_image("zorbel/basement:1")
    engine.new_image("zorbel/yolo:1")
    engine.new_image("zorbel/yolo:gpu")                       # same algorithm again
    engine.new_image("registry.local/zorbel/ocr:1")           # a registry part in front
    installed = image.get_all_installed()
    assert all(isinstance(i, docker.models.images.Image) for i in installed)
    names = [image.get_name(i) for i in installed]
    assert "" in names and "zorbel-test/server:ready" in names
    expected = [image.get_algorithm_name(n) for n in names if "zorbel/" in n and "zorbel/base:" not in n]
    # The engine lists images of the same second in no fixed order from one call to the next.
    assert sorted(image.get_all_algorithms_installed()) == sorted(expected)
    assert sorted(expected) == ["basement", "yolo", "yolo", "zorbel"]


def test_name_rules_the_engine_cannot_hold(monkeypatch):
    """Only the first tag counts, and "base" is reserved case-sensitively (the engine keeps its
    tags in its own order and refuses capitals)."""
    records = [types.SimpleNamespace(attrs={"RepoTags": tags}) for tags in
               (["ubuntu:22.04", "zorbel/hidden:1"], [], ["zorbel/Base:1"], ["zorbel/base:1"])]
    monkeypatch.setattr(image, "get_all_installed", lambda: records)
    assert [image.get_name(r) for r in records] == ["ubuntu:22.04", "", "zorbel/Base:1", "zorbel/base:1"]
    assert image.get_all_algorithms_installed() == ["Base"]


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
    image_id = engine.tag("ready", "zorbel/yolo:1")
    assert image.exists("zorbel/yolo") is True  # a repository name: any of its tags
    assert image.exists("zorbel/yolo:1") is True
    for name in ["zorbel/ocr", "zorbel/yolo:2", "zorbel/yol", "zorbel/*", "zorbel/yol?", "zorbel/[y]olo", "*"]:
        assert image.exists(name) is False, name  # names match exactly, never as patterns
    assert image.get("zorbel/yolo:1").id == image_id
    with pytest.raises(docker.errors.ImageNotFound):
        image.get("zorbel/yolo")  # no :latest
    assert "/images/create" not in engine.paths()


def test_record_without_tags_key_passes_its_error():
    with pytest.raises(KeyError):
        image.get_name(types.SimpleNamespace(attrs={}))


# -- removal --------------------------------------------------------------------------------------

@pytest.mark.parametrize("name", ["yolo", "base"])
def test_remove_algorithm(engine, capsys, name):
    image_id = engine.new_image(f"zorbel/{name}:latest")
    kept = engine.new_image("zorbel/other:latest")
    assert image.remove_algorithm(name) is None
    assert engine.calls("DELETE") == [("DELETE", f"/images/{image_id}?force=True&noprune=False")]
    ids = [i.id for i in engine.client.images.list()]
    assert kept in ids and image_id not in ids
    out = capsys.readouterr().out
    assert out.count("\n") == 1 and out.rstrip().endswith(f"{name} removed from your system")


def test_remove_absent_algorithm(engine, capsys):
    engine.new_image("zorbel/other:latest")
    with pytest.raises(exceptions.DockerImageNotFound) as error:
        image.remove_algorithm("ocr")
    assert str(error.value) == "ocr is not installed in your system"
    assert engine.calls("DELETE") == [] and capsys.readouterr().out == ""


def test_remove_algorithm_tagged_only_otherwise(engine, capsys):
    """The repository exists under another tag, but its untagged name looks up ":latest"."""
    image_id = engine.new_image("zorbel/yolo:1")
    with pytest.raises(exceptions.DockerImageRemovalError) as error:
        image.remove_algorithm("yolo")
    cause = error.value.__cause__
    assert isinstance(cause, docker.errors.ImageNotFound) and "zorbel/yolo:latest" in str(cause)
    assert str(error.value) == f"couldn't remove yolo ({cause})"
    assert engine.calls("DELETE") == [] and capsys.readouterr().out == ""
    assert engine.client.images.get("zorbel/yolo:1").id == image_id


def test_remove_algorithm_engine_refusal(engine, capsys):
    engine.tag("ready", "zorbel/yolo:latest")
    engine.client.containers.run("zorbel/yolo", detach=True)
    with pytest.raises(exceptions.DockerImageRemovalError) as error:
        image.remove_algorithm("yolo")
    text = str(error.value)
    assert text.startswith("couldn't remove yolo (409 Client Error") and text.endswith(")")
    assert "image is being used by running container" in text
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


def test_load_through_the_real_engine_command_line(engine, fake_bin, tmp_path):
    (fake_bin.folder / "docker").symlink_to("/usr/bin/docker")
    engine.new_image("zorbel/yolo:7")
    archive = tmp_path / "yolo.tar"
    with open(archive, "wb") as stream:
        for chunk in engine.client.images.get("zorbel/yolo:7").save(named=True):
            stream.write(chunk)
    engine.client.images.remove("zorbel/yolo:7", force=True)
    assert asyncio.run(image.load(str(archive))) is None
    assert image.exists("zorbel/yolo:7")
    broken = tmp_path / "broken.tar"
    broken.write_bytes(b"not an archive")
    with pytest.raises(exceptions.DockerImageLoadError) as error:
        asyncio.run(image.load(str(broken)))
    assert str(error.value) and "\n" not in str(error.value)
    assert "/images/create" not in engine.paths()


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
        container = self.engine.client.containers.run(self.engine.server_image("ready"), detach=True)
        return docker.from_env().containers.get(container.id), types.SimpleNamespace(name=args[0])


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
    assert engine.containers() == []
    expected = []
    for container_id in ids:
        expected += [("POST", f"/containers/{container_id}/stop"),
                     ("DELETE", f"/containers/{container_id}?v=False&link=False&force=True")]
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


def test_close_passes_over_containers_removed_from_outside(sdk, engine, capsys):
    sdk.operations.engine = engine
    sdk.system.using_raw_code = False
    client = sdk.Client(remote=True)
    client.get("yolo")
    client.get("ocr")
    first, second = [e["reference"] for e in getattr(client, "_Client__containers")]
    engine.client.containers.get(first.id).remove(force=True)  # gone behind the client's back
    capsys.readouterr()
    assert client.close() is None
    assert engine.containers() == []
    assert ("DELETE", f"/containers/{second.id}?v=False&link=False&force=True") in engine.calls()
    assert getattr(client, "_Client__containers") == []
    assert _texts(capsys.readouterr().out) == [
        f"killing instance of yolo with ID {first.short_id}...",
        f"killing instance of ocr with ID {second.short_id}...", "done"]


def test_failed_release_keeps_entries(sdk, engine, capsys, tmp_path):
    sdk.operations.engine = engine
    sdk.system.using_raw_code = False
    client = sdk.Client(remote=True)
    client.get("yolo")
    client.get("ocr")
    entries = getattr(client, "_Client__containers")
    second = entries[1]["reference"]
    # The second container as seen through an engine that cannot be reached any more.
    unreachable = docker.DockerClient(base_url=f"unix://{tmp_path}/missing.sock", version="1.41")
    entries[1]["reference"] = unreachable.containers.prepare_model(second.attrs)
    capsys.readouterr()
    with pytest.raises(requests.exceptions.ConnectionError):
        client.close()
    assert [c.id for c in engine.containers()] == [second.id]  # the first was released before
    assert getattr(client, "_Client__containers") is entries
    assert [e["algorithm_name"] for e in entries] == ["yolo", "ocr"]
    assert not capsys.readouterr().out.rstrip().endswith("done")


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


# -- container mode through the real operations, inside the engine's network -------------------

PRELUDE = """
import importlib, json, sys, time
importlib.import_module("zorbel.__internal.data.persistance.config").create_tables()
algorithms = importlib.import_module("zorbel.__internal.data.persistance.algorithms")
for name in NAMES:
    algorithms.save(name, "object_detection", "detection", name)
operations = importlib.import_module("zorbel.__internal.controllers.algorithm.operations")
importlib.import_module("zorbel.__internal.utils.system").set_using_raw_code(False)
client = importlib.import_module("zorbel.client").Client(inputs=INPUTS, outputs=OUTPUTS)

def attempt(name, **kwargs):
    started = time.monotonic()
    try:
        client.get(name, **kwargs)
    except Exception as error:
        print("refused:", json.dumps([type(error).__name__, str(error), round(time.monotonic() - started, 1)]))
"""


@pytest.fixture
def in_engine(engine, home, tmp_path, run_python):
    """Runs a script after PRELUDE in a fresh interpreter inside the engine's network, with a
    local client over this test's inputs and outputs folders."""
    (home / ".zorbel").mkdir()
    folders = {name: tmp_path / name for name in ("inputs", "outputs")}
    for folder in folders.values():
        folder.mkdir()

    def run(code, names=("yolo",), timeout=120):
        script = (f"NAMES, INPUTS, OUTPUTS = {list(names)!r}, {str(folders['inputs'])!r}, "
                  f"{str(folders['outputs'])!r}\n" + PRELUDE + textwrap.dedent(code))
        return run_python(script, env={"HOME": str(home), "DOCKER_HOST": engine.url}, timeout=timeout,
                          prefix=engine.nsenter).stdout

    run.folders, run.system = folders, home / ".zorbel"
    return run


def refusals(out):
    """(error type, message, seconds taken) of each refusal `attempt` printed."""
    return [tuple(json.loads(line[len("refused: "):])) for line in out.splitlines()
            if line.startswith("refused: ")]


def test_container_mode_binds_the_folders_and_reaches_the_server(engine, in_engine):
    engine.tag("ready", "zorbel/yolo:latest")
    out = in_engine("""
        algorithm = client.get("yolo", version="v1")
        container = client._Client__containers[0]["reference"]
        container.reload()
        print("attrs:", json.dumps([container.attrs["HostConfig"]["Binds"],
                                    container.attrs["HostConfig"]["PortBindings"],
                                    container.attrs["Config"]["Env"], algorithm.base_url, algorithm.id]))
        print("detected:", json.dumps(algorithm.detect(importlib.import_module(
            "zorbel.computer_vision.object_detection.utils").Image("seven.png"))))
        client.close()
        """)
    (line,) = [line for line in out.splitlines() if line.startswith("attrs:")]
    binds, ports, env, base_url, container_id = json.loads(line[len("attrs:"):])
    folders = in_engine.folders
    assert binds == [f"{in_engine.system}:/system:rw", f"{folders['inputs']}:/inputs:rw",
                     f"{folders['outputs']}:/outputs:rw"]
    # The algorithm server is reached on this machine only.
    assert ports == {"80/tcp": [{"HostIp": "127.0.0.1", "HostPort": ""}]}
    assert "ZORBEL_ALGORITHM_CONTAINER=1" in env
    assert base_url.startswith("http://localhost:")
    assert 'detected: [{"label": "dog", "request": {"image": "seven.png"}}]' in out
    # The server in the container saw the requests, and wrote through the outputs binding.
    log = (folders["outputs"] / "requests.log").read_text().splitlines()
    assert 'POST /set_version {"version": "v1"}' in log and 'POST /detect {"image": "seven.png"}' in log
    assert ("POST", f"/containers/{container_id}/stop") in engine.calls("POST")  # by close
    assert engine.containers() == [] and "/images/create" not in engine.paths()


def test_get_waits_for_a_server_that_starts_late(engine, in_engine):
    engine.tag("late", "zorbel/late:latest")
    out = in_engine("""
        started = time.monotonic()
        algorithm = client.get("late")
        print("ready after", round(time.monotonic() - started, 1))
        client.close()
        """, names=["late"])
    assert "configuring default version of late..." in out
    seconds = float(out.split("ready after ")[1].split()[0])
    assert seconds >= 2.5
    assert engine.containers() == []


def test_get_refuses_what_cannot_serve_and_leaves_no_container(engine, in_engine):
    engine.tag("crash", "zorbel/crash:latest")
    engine.tag("nocmd", "zorbel/nocmd:latest")
    engine.tag("ready", "zorbel/tagged:v1")  # present only under another tag
    engine.tag("stubborn-late", "zorbel/slow:latest")
    out = in_engine("""
        for name in ("crash", "nocmd", "tagged", "missing"):
            attempt(name)
        operations.SERVER_START_TIMEOUT = 1
        attempt("slow")
        """, names=["crash", "nocmd", "tagged", "missing", "slow"])
    (crash, nocmd, tagged, missing, slow) = refusals(out)
    assert crash[0] == "AlgorithmContainerError"
    assert crash[1].startswith("the container of crash exited with status 3 before its algorithm server "
                               "answered. Its last output:\n")
    assert "    fatal: no weights found" in crash[1] and "    loading weights from /system/weights.pt" in crash[1]
    assert nocmd[:2] == ("DockerEngineError", "the container engine refused the request: No command specified")
    assert tagged[:2] == ("DockerImageNotFound", "tagged is not installed in your system")
    assert missing[:2] == ("DockerImageNotFound", "missing is not installed in your system")
    assert slow[0] == "AlgorithmContainerError"
    assert slow[1].startswith("the algorithm server of slow did not answer within 1 seconds. Its last output:")
    assert slow[2] < 8  # its clean-up does not wait out the server's ignored stop signal
    assert engine.containers() == []
    assert "/images/create" not in engine.paths()


# -- zorbel ps / zorbel kill ----------------------------------------------------------------------

@pytest.fixture
def cli(engine, ready):
    """The console script on a set-up machine, reaching the engine through its proxy."""
    ready.env["DOCKER_HOST"] = engine.url
    return ready


def listed(result):
    """(short id, algorithm, status) of each row `zorbel ps` printed."""
    return [tuple(line.split()) for line in result.out.splitlines() if line.startswith("  ")]


def test_ps_lists_running_algorithm_containers_by_what_they_were_started_from(engine, cli):
    engine.tag("ready", "zorbel/yolo:latest", "zorbel/untagged:latest")
    engine.tag("stubborn", "other/thing:1")
    run = engine.client.containers.run
    yolo = run("zorbel/yolo", detach=True)
    untagged = run("zorbel/untagged", detach=True)
    other = run("other/thing:1", detach=True)
    engine.client.containers.create("zorbel/yolo")                 # created, never started
    engine.client.images.remove("zorbel/untagged:latest")          # untagged while it runs
    engine.tag("stubborn", "zorbel/aaa:1")                          # tagged like an algorithm now
    result = cli("ps")
    assert result.returncode == 0
    assert result.out.splitlines()[0].endswith("running algorithms:")
    assert sorted(listed(result)) == sorted([(yolo.short_id, "yolo", "running"),
                                             (untagged.short_id, "untagged", "running")])
    assert other.short_id not in result.out
    for container in (yolo, untagged):
        container.remove(force=True)
    assert cli("ps").out.endswith("no algorithms running\n")


def test_kill_by_the_id_ps_prints_or_by_name_without_waiting(engine, cli):
    engine.tag("stubborn", "zorbel/stubborn:latest")  # ignores the stop signal
    first = engine.client.containers.run("zorbel/stubborn", detach=True)
    second = engine.client.containers.run("zorbel/stubborn", detach=True, name="my-algorithm")
    (short_id, _, _), _ = sorted(listed(cli("ps")), key=lambda row: row[0] != first.short_id)
    started = time.monotonic()
    result = cli("kill", short_id)
    assert result.returncode == 0 and time.monotonic() - started < 8
    assert result.out.splitlines()[-2:] == [f"{TAG} killing algorithm {short_id}...", f"{TAG} done"]
    assert cli("kill", "my-algorithm").returncode == 0
    assert engine.containers() == []
    assert second.id not in [c.id for c in engine.containers()]


def test_kill_refuses_what_ps_does_not_list_with_one_line(engine, cli):
    engine.tag("ready", "zorbel/yolo:latest", "zorbel/gone:latest")
    engine.tag("crash", "zorbel/crash:latest")
    created = engine.client.containers.create("zorbel/yolo")
    exited = engine.client.containers.run("zorbel/crash", detach=True)
    exited.wait(timeout=30)
    gone = engine.client.containers.run("zorbel/gone", detach=True)
    gone.stop(timeout=1)
    engine.client.images.remove("zorbel/gone:latest")  # an exited container whose image is gone
    not_algorithm = engine.client.containers.run(engine.server_image("ready"), detach=True)
    for target in (created.id, exited.short_id, gone.id[:12], not_algorithm.id, "ffffffffffff"):
        result = cli("kill", target)
        assert result.returncode == 1
        assert result.out == f"{TAG} ERROR: no running algorithm with ID {target}\n", target
    assert len(engine.containers()) == 4


def test_kill_of_an_id_prefix_that_names_two_is_one_error_line(engine, cli):
    engine.tag("ready", "zorbel/yolo:latest")
    by_prefix = {}
    while True:
        container = engine.client.containers.run("zorbel/yolo", detach=True)
        if container.id[0] in by_prefix:
            break
        by_prefix[container.id[0]] = container
    prefix = container.id[0]
    result = cli("kill", prefix)
    assert result.returncode == 1
    assert result.out == (f"{TAG} ERROR: the ID {prefix} names more than one running algorithm; "
                          "please give more of it\n")
    assert {container.id, by_prefix[prefix].id} <= {c.id for c in engine.containers()}
