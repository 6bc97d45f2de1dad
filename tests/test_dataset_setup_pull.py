"""The dataset pull against the loopback platform (manifest task) and file server (manifest and
data files): incremental by entity tag, the parallel limit, retries, interruptions, hostile
manifests and names, and the cloud-storage copy through a fake `gcloud`."""
import asyncio
import json
import os
import re
import types

import pytest

from conftest import load
from fakes.fake_clock import FakeClock
from fakes.rest_platform import Reply

setup = load("zorbel.__internal.controllers.dataset.setup")
dataset_connector = load("zorbel.__internal.connectors.dataset")
connectors_config = load("zorbel.__internal.connectors.config")
data_config = load("zorbel.__internal.data.config")
http = load("zorbel.__internal.utils.http")

CREATE = "/v1/projects/proj-1/datasets/image/cars/manifest/"
TASK = "/v1/tasks/t-1/"
CLASSES = [{"id": 1, "name": "car", "color": "#ff0000", "is_superclass": False}]
ANSI = re.compile(r"\x1b\[[0-9;]*m")


def args(**changes):
    values = dict(field_path_name="computer-vision", subfield_path_name="object-detection", dataset="cars",
                  project_id="proj-1", dataset_id="ds-9", classes=CLASSES)
    values.update(changes)
    return values


class Dataset:
    """A platform dataset: its files on the file server and a manifest naming them."""

    def __init__(self, platform, files, system_folder):
        self.platform, self.files_server, self.system = platform, files, system_folder
        self.files = {}  # key -> (content, etag)
        self.version = 0

    def put(self, key, content, etag):
        self.files[key] = (content, etag)

    def publish(self, **manifest_changes):
        """Serves the manifest of the current files under a fresh address."""
        self.version += 1
        files = {}
        for key, (content, etag) in self.files.items():
            url = self.files_server.add(f"/data/{self.version}/{key}", content)
            files[key] = {"url": url, "etag": etag}
        manifest = {"files": files, "classes": CLASSES, **manifest_changes}
        url = self.files_server.add(f"/manifest-{self.version}.json", json.dumps(manifest).encode())
        self.platform.reply("GET", TASK, 200, {"state": "SUCCESS", "result": url, "complete": True})
        return manifest

    @property
    def folder(self):
        return self.system / "computer-vision" / "object-detection" / "datasets" / "cars" / "formats" / "zorbel"

    def fetched(self):
        """Keys of the data files requested from the file server since the last call."""
        paths = [r.path for r in self.files_server.requests if r.path.startswith("/data/")]
        self.files_server.requests.clear()
        return sorted(p.split("/", 3)[3] for p in paths)


@pytest.fixture
def dataset(fake_platform, file_server, logged_in, tmp_path, monkeypatch):
    monkeypatch.setattr(connectors_config, "API_BASE_URL", fake_platform.url + "/v1")
    monkeypatch.setattr(dataset_connector, "time", FakeClock())
    monkeypatch.setattr(data_config, "system_folder_path", str(tmp_path / "system"))
    fake_platform.reply("GET", CREATE, 200, {"task_id": "t-1"})
    return Dataset(fake_platform, file_server, tmp_path / "system")


@pytest.fixture
def waits(monkeypatch):
    """The pull's one-second waits, recorded and instant."""
    clock = FakeClock(asyncio)
    monkeypatch.setattr(setup, "asyncio", clock)
    return clock


class Remote:
    def __init__(self):
        self.statuses = []

    async def send_status(self, status, channel_name):
        self.statuses.append((status, channel_name))

    def mapping(self):
        return {"send_status": self.send_status, "send_download_progress": None, "send_error": None,
                "channel_name": "chan-1"}


def pull(installation_args, remote=None, during=None, **options):
    """Runs one pull to its end; `during(installer)` runs beside it. Returns the installer."""

    async def main():
        installer = setup.DatasetInstaller(installation_args, remote=remote, **options)
        await installer.install()
        assert installer.installing is True
        assert isinstance(installer.task, asyncio.Task) and installer.task.get_loop() is asyncio.get_running_loop()
        beside = asyncio.ensure_future(during(installer)) if during else None
        await asyncio.wait([installer.task])
        if beside:
            await beside
        return installer

    return asyncio.run(main())


def summary(out):
    lines = ANSI.sub("", out).splitlines()
    return [line for line in lines if re.fullmatch(r"\d+ (new|deleted|modified)", line)]


def test_pulls_are_incremental_by_entity_tag(dataset, capsys):
    for key in ["train/images/a.jpg", "train/labels/a.json", "valid/images/b.jpg", "test/images/c.jpg"]:
        dataset.put(key, key.encode() * 3, "v1")
    dataset.publish()
    remote = Remote()
    installer = pull(args(), remote=remote.mapping(), retry=True)
    assert installer.installing is False and installer.task.exception() is None
    assert remote.statuses == [("PULLING_DATASET", "chan-1"), ("DATASET_PULLED", "chan-1")]
    folder = dataset.folder
    assert (folder / "valid" / "images" / "b.jpg").read_bytes() == b"valid/images/b.jpg" * 3
    assert sorted(os.listdir(folder)) == ["configuration.yaml", "manifest.json", "test", "train", "valid"]
    assert dataset.fetched() == sorted(dataset.files)
    out = ANSI.sub("", capsys.readouterr().out)
    assert "[zorbel] cars dataset pulled successfully in less than a second:\n" in out
    assert summary(out) == ["4 new", "0 deleted", "0 modified"]

    # Second pull: a changed tag, an entry gone, a new one, an unchanged one whose file was lost.
    dataset.put("train/images/a.jpg", b"new content", "v2")
    del dataset.files["test/images/c.jpg"]
    dataset.put("test/images/d.jpg", b"d", "v1")
    (folder / "valid" / "images" / "b.jpg").unlink()
    dataset.publish()
    installer = pull(types.SimpleNamespace(**args()))  # without remote: attribute arguments, no statuses
    assert installer.installing is False
    assert dataset.fetched() == ["test/images/d.jpg", "train/images/a.jpg", "valid/images/b.jpg"]
    assert (folder / "train" / "images" / "a.jpg").read_bytes() == b"new content"
    assert not (folder / "test" / "images" / "c.jpg").exists() and (folder / "test" / "images").is_dir()
    assert json.loads((folder / "manifest.json").read_text())["files"].keys() == dataset.files.keys()
    assert not (folder / "old_manifest.json").exists()
    assert summary(capsys.readouterr().out) == ["1 new", "1 deleted", "1 modified"]


def test_no_more_downloads_than_the_limit_are_in_flight(dataset, file_server):
    for i in range(7):
        dataset.put(f"train/images/{i}.jpg", b"x" * 3000, "v1")
    dataset.publish()
    for path in list(file_server._files):
        if path.startswith("/data/"):
            file_server.change(path, chunk_size=1000, chunk_delay=0.02)
    seen = []

    async def watch(installer):
        while not installer.task.done():
            seen.append(installer.files_downloading_count)
            await asyncio.sleep(0.005)

    for limit in (1, 3):
        installer = pull(types.SimpleNamespace(**args()), during=watch, parallel_files_count=limit)
        assert max(seen) == limit and installer.files_downloading_count == 0
        assert len(dataset.fetched()) == 7
        seen.clear()
        (dataset.folder / "manifest.json").unlink()  # next round fetches everything again


def test_manifest_steps_retry_then_give_up_without_losing_the_manifest(dataset, fake_platform, file_server,
                                                                          waits, capsys):
    dataset.put("train/images/a.jpg", b"a", "v1")
    dataset.publish()
    fake_platform.script("GET", CREATE, Reply(500, {"error": "busy"}), Reply(403, {"error": "no"}))
    file_server.change("/manifest-1.json", drop_after=0, drops=1)
    installer = pull(types.SimpleNamespace(**args()))
    out = capsys.readouterr().out
    assert out.count("manifest creation error. Trying again...") == 2
    assert out.count("dataset manifest download error. Trying again...") == 1
    assert installer.installing is False and waits.sleeps[:3] == [1, 1, 1]
    assert dataset.fetched() == ["train/images/a.jpg"]
    good = (dataset.folder / "manifest.json").read_bytes()

    # A manifest that never arrives whole ends the pull; the previous one stays usable.
    dataset.publish()
    file_server.change("/manifest-2.json", drop_after=5, drops=1000)
    remote = Remote()
    installer = pull(args(), remote=remote.mapping(), max_tries=3)
    assert installer.installing is True
    assert "couldn't parse json data from" in str(installer.task.exception())
    assert remote.statuses == [("PULLING_DATASET", "chan-1")]
    assert capsys.readouterr().out.count("dataset manifest download error. Trying again...") == 3
    assert (dataset.folder / "old_manifest.json").read_bytes() == good
    assert not (dataset.folder / "manifest.json").exists()
    file_server.change("/manifest-2.json", drops=0)
    assert pull(types.SimpleNamespace(**args())).installing is False
    assert dataset.fetched() == []  # nothing changed since the good manifest
    assert not (dataset.folder / "old_manifest.json").exists()


def test_a_cancelled_pull_stops_its_downloads_and_the_next_pull_completes(dataset, file_server):
    for i in range(6):
        dataset.put(f"train/images/{i}.jpg", bytes([i]) * 4000, "v1")
    dataset.publish()
    for path in list(file_server._files):
        if path.startswith("/data/"):
            file_server.change(path, chunk_size=500, chunk_delay=0.05)

    async def cancel_soon(installer):
        while len([r for r in file_server.requests if r.path.startswith("/data/")]) < 2:
            await asyncio.sleep(0.01)
        await installer.cancel()
        await asyncio.sleep(0.2)
        assert installer.files_downloading_count == 0  # the started downloads were cancelled
        assert all(task.done() for task in installer.download_tasks) or not installer.download_tasks

    installer = pull(types.SimpleNamespace(**args()), during=cancel_soon, parallel_files_count=2)
    assert installer.task.cancelled() and installer.installing is True
    assert not (dataset.folder / "manifest.json").exists()
    requested = len(dataset.fetched())
    assert requested == 2  # nothing retried or started after the cancellation

    for path in list(file_server._files):
        file_server.change(path, chunk_delay=0)
    assert pull(types.SimpleNamespace(**args())).installing is False
    for i in range(6):
        assert (dataset.folder / "train" / "images" / f"{i}.jpg").read_bytes() == bytes([i]) * 4000
    assert not (dataset.folder / "old_manifest.json").exists()


def test_a_failed_download_is_reported_and_ends_the_pull(dataset, monkeypatch, capsys):
    for i in range(3):
        dataset.put(f"train/images/{i}.jpg", b"x", "v1")
    dataset.publish()
    real = http.download_file_from_url

    async def interrupted_for_one(url, destination, **kwargs):
        if url.endswith("1.jpg"):
            raise Exception("download cancelled")  # what an interrupted download raises
        return await real(url, destination, **kwargs)

    monkeypatch.setattr(setup, "http", types.SimpleNamespace(download_file_from_url=interrupted_for_one))
    remote = Remote()
    installer = pull(args(), remote=remote.mapping())
    assert str(installer.task.exception()) == "download cancelled"
    assert installer.installing is True and installer.files_downloading_count == 0
    assert remote.statuses == [("PULLING_DATASET", "chan-1")]
    out = ANSI.sub("", capsys.readouterr().out)
    assert "ERROR: couldn't download " + str(dataset.folder / "train" / "images" / "1.jpg") in out
    assert "pulled successfully" not in out
    assert not (dataset.folder / "manifest.json").exists()


@pytest.mark.parametrize("key", ["../escaped.jpg", "train/../../escaped.jpg", "/tmp/escaped.jpg", "train//a.jpg",
                                 "train/images/", "./a.jpg", "train/./a.jpg", "link/escaped.jpg"])
def test_hostile_manifest_keys_are_refused_before_anything_is_fetched(dataset, tmp_path, key, capsys):
    outside = tmp_path / "outside"
    outside.mkdir()
    dataset.folder.mkdir(parents=True)
    (dataset.folder / "link").symlink_to(outside)
    dataset.put("train/images/fine.jpg", b"fine", "v1")
    dataset.put(key, b"evil", "v1")
    dataset.publish()
    remote = Remote()
    installer = pull(args(), remote=remote.mapping())
    assert isinstance(installer.task.exception(), ValueError)
    assert remote.statuses == [("PULLING_DATASET", "chan-1")]
    assert dataset.fetched() == []
    assert list(outside.iterdir()) == [] and not (tmp_path / "escaped.jpg").exists()
    assert not (dataset.folder / "train").exists()
    assert "pulled successfully" not in capsys.readouterr().out


def test_a_hostile_key_of_the_previous_manifest_is_refused_in_the_deletion_pass(dataset, tmp_path):
    victim = tmp_path / "victim.txt"
    victim.write_text("keep me")
    dataset.folder.mkdir(parents=True)
    relative = os.path.relpath(victim, dataset.folder)
    (dataset.folder / "manifest.json").write_text(json.dumps(
        {"files": {relative: {"url": "http://127.0.0.1:9/x", "etag": "1"}}, "classes": CLASSES}))
    dataset.publish()
    installer = pull(types.SimpleNamespace(**args()))
    assert isinstance(installer.task.exception(), ValueError)
    assert victim.read_text() == "keep me"


@pytest.mark.parametrize("name", ["../cars", "/tmp/cars", "a//b", "a/", ".", ""])
def test_hostile_dataset_names_are_refused(dataset, name):
    remote = Remote()
    installer = pull(args(dataset=name), remote=remote.mapping())
    assert isinstance(installer.task.exception(), ValueError)
    assert remote.statuses == [("PULLING_DATASET", "chan-1")]
    assert not dataset.system.exists() or not any(dataset.system.rglob("formats"))
    assert dataset.platform.requests == []


@pytest.fixture
def cloud_vm(fake_bin, accounts_db, monkeypatch, tmp_path):
    monkeypatch.setenv("GCLOUD_VM_NAME", "vm-1")
    monkeypatch.setattr(data_config, "system_folder_path", str(tmp_path / "system"))
    load("zorbel.__internal.data.persistance.api").save("v7", "http://127.0.0.1:9/v7", "ws://127.0.0.1:9/ws")
    return fake_bin


@pytest.mark.parametrize("exit_code", [0, 3])
def test_on_a_cloud_vm_the_splits_are_copied_by_gcloud_from_an_argument_list(cloud_vm, tmp_path, exit_code,
                                                                              capsys):
    name = "my cars $(touch pwned) `id` & more"
    script = "" if exit_code else \
        'for dest; do :; done; for s in train valid test; do mkdir -p "$dest/$s/images"; done'
    cloud_vm.add("gcloud", script, exit_code=exit_code)
    remote = Remote()
    installer = pull(args(dataset=name, classes=CLASSES), remote=remote.mapping())
    folder = tmp_path / "system" / "computer-vision" / "object-detection" / "datasets" / name / "formats" / "zorbel"
    bucket = "gs://zorbel-datasets-production-v7/projects/proj-1/datasets/ds-9"
    assert cloud_vm.calls("gcloud") == [["alpha", "storage", "cp", "-r", bucket + "/train", bucket + "/valid",
                                          bucket + "/test", str(folder)]]
    assert not (tmp_path / "pwned").exists() and not (folder / "pwned").exists()
    out = ANSI.sub("", capsys.readouterr().out)
    if exit_code:
        assert "gcloud exited with 3" in str(installer.task.exception())
        assert installer.installing is True and remote.statuses == [("PULLING_DATASET", "chan-1")]
        assert "pulled successfully" not in out and not (folder / "manifest.json").exists()
        return
    assert installer.installing is False and remote.statuses[-1] == ("DATASET_PULLED", "chan-1")
    assert json.loads((folder / "manifest.json").read_text()) == {"files": {}, "classes": CLASSES}
    assert (folder / "manifest.json").read_text().startswith('{\n    "files": {},')
    assert (folder / "configuration.yaml").exists() and (folder / "train" / "images").is_dir()
    assert f"[zorbel] {name} dataset pulled successfully in less than a second\n" in out
    assert summary(out) == []
