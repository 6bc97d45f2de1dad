"""The dataset pull against the loopback platform (manifest task) and file server (manifest and
data files): incremental by entity tag, the parallel limit, retries, interruptions (cancelled,
and pulls killed in a child process then run again), hostile and unpullable manifests and
names, files that cannot be written, and the cloud-storage copy through a fake `gcloud`."""
import asyncio
import importlib
import json
import os
import random
import re
import resource
import time
import types
import zlib
from http import HTTPStatus

import pytest

from conftest import load
from fakes.dataset_pull_child import DatasetPullChild
from fakes.clock import FakeClock
from fakes.peer import await_until, wait_until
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
        self.served = {}  # key -> file server options of its next publications ("*": of every key)
        self.urls = {}  # key -> the "url" its entry gives in place of the file server's
        self.manifest = None

    def put(self, key, content, etag):
        self.files[key] = (content, etag)

    def publish(self, **manifest_changes):
        """Serves the manifest of the current files under a fresh address."""
        self.version += 1
        files = {}
        for key, (content, etag) in self.files.items():
            options = {**self.served.get("*", {}), **self.served.get(key, {})}
            url = self.files_server.add(f"/data/{self.version}/{key}", content, **options)
            files[key] = {"url": self.urls.get(key, url), "etag": etag}
        manifest = {"files": files, "classes": CLASSES, **manifest_changes}
        self.manifest = manifest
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


def test_the_manifest_and_the_files_are_fetched_through_redirects(dataset, fake_platform, file_server, waits):
    key = "train/images/a.jpg"
    dataset.put(key, b"a", "v1")
    dataset.urls[key] = file_server.add("/moved/a.jpg", b"", status=301, location=f"/data/{dataset.version + 1}/{key}")
    dataset.publish()
    moved = file_server.add("/moved/manifest.json", b"", status=302,
                            location=f"{file_server.url}/manifest-{dataset.version}.json")
    fake_platform.reply("GET", TASK, 200, {"state": "SUCCESS", "result": moved, "complete": True})
    assert pull(types.SimpleNamespace(**args())).installing is False
    assert_holds_exactly_the_manifest(dataset)


def test_a_proxy_setting_that_cannot_be_used_is_reported_against_the_file(dataset, file_server, monkeypatch,
                                                                          capsys):
    for name in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"):
        monkeypatch.delenv(name, raising=False)
        monkeypatch.delenv(name.lower(), raising=False)
    monkeypatch.setenv("ALL_PROXY", "socks5://127.0.0.1:1080")
    monkeypatch.setenv("NO_PROXY", "127.0.0.1")  # the manifest's host; the file's is "localhost"
    key = "train/images/a.jpg"
    dataset.put(key, b"a", "v1")
    dataset.urls[key] = f"http://localhost:{file_server.port}/data/{dataset.version + 1}/{key}"
    dataset.publish()
    installer = pull(types.SimpleNamespace(**args()))
    message = "the proxy that ALL_PROXY names cannot be used: downloads do not support socks5 proxies"
    assert str(installer.task.exception()) == message and installer.installing is True
    assert f"ERROR: couldn't download {dataset.folder / key}: {message}" in ANSI.sub("", capsys.readouterr().out)
    assert dataset.fetched() == []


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
        started = list(installer.download_tasks)
        await installer.cancel()
        # The started downloads end cancelled (however slowly a loaded machine gets there).
        await await_until(lambda: all(task.done() for task in started), 10, "the cancelled downloads")
        assert len(started) == 2 and all(task.cancelled() for task in started)
        assert installer.files_downloading_count == 0
        assert list((dataset.folder / "train" / "images").glob("*.jpg")) == []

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


@pytest.mark.parametrize("status, final", [(403, True), (404, True), (410, True),
                                           (408, False), (429, False), (500, False)])
def test_a_file_the_server_refuses_for_good_ends_the_pull_at_once(dataset, file_server, monkeypatch, capsys,
                                                                   status, final):
    dataset.put("train/images/a.jpg", b"a", "v1")
    dataset.put("train/images/b.jpg", b"b", "v1")
    dataset.served["train/images/b.jpg"] = dict(status=status)
    dataset.publish()
    retries = FakeClock(asyncio)  # the download's waits between attempts, recorded and instant
    monkeypatch.setattr(http, "asyncio", retries)
    served = f"/data/{dataset.version}/train/images/b.jpg"
    retries.at(1, lambda: file_server.change(served, status=200))  # refused once, then served
    installer = pull(types.SimpleNamespace(**args()))
    b = dataset.folder / "train" / "images" / "b.jpg"
    out = ANSI.sub("", capsys.readouterr().out)
    if not final:
        assert installer.installing is False and retries.sleeps == [5] and b.read_bytes() == b"b"
        return
    refusal = f"the server answered {status} {HTTPStatus(status).phrase}"
    assert str(installer.task.exception()) == refusal and installer.installing is True
    assert f"ERROR: couldn't download {b}: {refusal}" in out
    assert retries.sleeps == [] and not b.exists() and "pulled successfully" not in out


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


def data_on_disk(folder):
    """Every file under the dataset folder, hidden ones included: relative path -> bytes."""
    found = {}
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            with open(path, "rb") as file:
                found[os.path.relpath(path, folder)] = file.read()
    return found


def assert_holds_exactly_the_manifest(dataset, context=""):
    """The dataset folder holds the files of the last published manifest, each with the
    platform's bytes, its manifest and configuration, and nothing else."""
    found = data_on_disk(dataset.folder)
    assert sorted(found) == sorted(["configuration.yaml", "manifest.json", *dataset.files]), context
    for key, (content, _) in dataset.files.items():
        assert found[key] == content, f"{context} {key}"
    assert json.loads(found["manifest.json"]) == dataset.manifest, context


def part_files_with_bytes(folder):
    """The temporary files of data files under `folder` that hold bytes."""
    found = []
    for path in folder.rglob(".zorbel-part-*"):
        try:
            if path.stat().st_size:
                found.append(path)
        except FileNotFoundError:  # renamed meanwhile
            pass
    return found


def traces_of_a_pull_under_way(folder):
    """What only a pull under way leaves in the folder (the manifest it pulls, temporary files
    of data files), each with its inode and time of change, so that what a later pull wrote is
    told from what an earlier one left."""
    found = set()
    for path in [folder / "new_manifest.json", *folder.rglob(".zorbel-part-*")]:
        try:
            stat = path.stat()
        except FileNotFoundError:
            continue
        found.add((str(path), stat.st_ino, stat.st_mtime_ns))
    return found


def holds(path, content):
    try:
        return path.read_bytes() == content
    except FileNotFoundError:
        return False


@pytest.fixture
def pull_child(dataset, fake_platform, tmp_path):
    """The dataset pull in a child process of its own, for killing."""
    database = importlib.import_module("zorbel.__internal.data.persistance.config").database_path
    config = {"api": fake_platform.url + "/v1", "system": str(dataset.system), "database": database,
              "args": args(), "parallel": 4}
    return DatasetPullChild(config, str(tmp_path))


def test_a_killed_pull_that_changed_a_file_leaves_nothing_stale_when_the_tag_comes_back(dataset, pull_child):
    x = dataset.folder / "train" / "images" / "x.jpg"
    dataset.put("train/images/x.jpg", b"x at E1 " * 100, "E1")
    dataset.put("train/images/y.jpg", b"y" * 100, "E1")
    dataset.publish()
    assert pull(types.SimpleNamespace(**args())).installing is False

    # The next version changes x; its pull is killed once x holds the new bytes (y hangs).
    dataset.put("train/images/x.jpg", b"x at E2 " * 100, "E2")
    dataset.put("train/images/y.jpg", b"y" * 10000, "E2")
    dataset.served["train/images/y.jpg"] = dict(chunk_size=100, chunk_delay=1)
    dataset.publish()
    pull_child.start().wait_started()
    wait_until(lambda: holds(x, b"x at E2 " * 100), 10, "x's second content")
    pull_child.kill()

    # The third version takes x back to its first tag.
    dataset.put("train/images/x.jpg", b"x at E1 " * 100, "E1")
    dataset.served.clear()
    dataset.publish()
    assert pull(types.SimpleNamespace(**args())).installing is False
    assert_holds_exactly_the_manifest(dataset)


def test_files_of_a_killed_pull_are_removed_when_the_next_version_drops_them(dataset, file_server, pull_child):
    folder = dataset.folder / "train" / "images"
    dataset.put("train/images/a.jpg", b"a", "E1")
    dataset.publish()
    assert pull(types.SimpleNamespace(**args())).installing is False

    # A version adds two files: one arrives whole, the other is cut off by the kill.
    dataset.put("train/images/whole.jpg", b"w" * 1000, "E1")
    dataset.put("train/images/part.jpg", b"p" * 20000, "E1")
    dataset.served["train/images/part.jpg"] = dict(chunk_size=1000, chunk_delay=1)
    dataset.publish()
    file_server.requests.clear()
    pull_child.start().wait_started()
    wait_until(lambda: (folder / "whole.jpg").exists()
               and any(r.path.endswith("part.jpg") for r in file_server.requests),
               10, "whole.jpg, and the request of part.jpg")
    wait_until(lambda: part_files_with_bytes(folder), 10, "the first chunk of part.jpg")
    pull_child.kill()
    assert not (folder / "part.jpg").exists()  # a partial file never has its own name

    del dataset.files["train/images/whole.jpg"], dataset.files["train/images/part.jpg"]
    dataset.served.clear()
    dataset.publish()
    assert pull(types.SimpleNamespace(**args())).installing is False
    assert_holds_exactly_the_manifest(dataset)  # no orphan, no temporary file


def test_a_download_cancelled_from_outside_is_a_failed_download(dataset, capsys):
    dataset.put("train/images/a.jpg", b"a" * 4000, "v1")
    dataset.put("train/images/b.jpg", b"b", "v1")
    dataset.served["train/images/a.jpg"] = dict(chunk_size=500, chunk_delay=0.05)
    dataset.publish()

    async def cancel_a_download(installer):
        while not installer.download_tasks:
            await asyncio.sleep(0.005)
        next(iter(installer.download_tasks)).cancel()

    installer = pull(types.SimpleNamespace(**args()), during=cancel_a_download, parallel_files_count=1)
    assert not installer.task.cancelled() and str(installer.task.exception()) == "download cancelled"
    assert installer.installing is True and installer.files_downloading_count == 0
    out = ANSI.sub("", capsys.readouterr().out)
    assert f"ERROR: couldn't download {dataset.folder / 'train' / 'images' / 'a.jpg'}: download cancelled" in out
    assert "pulled successfully" not in out

    dataset.served.clear()
    dataset.publish()
    assert pull(types.SimpleNamespace(**args())).installing is False
    assert_holds_exactly_the_manifest(dataset)


def test_random_kills_and_reruns_always_end_in_exactly_the_manifest(dataset, pull_child):
    """Rounds of one or two pulls of changing versions, each killed at a random moment, then a
    pull that completes; after each the folder holds exactly the last manifest's files. A failing
    round is run again with ZORBEL_TEST_PULL_SEED set to the seed it printed."""
    seed = int(os.environ.get("ZORBEL_TEST_PULL_SEED") or random.randrange(1 << 32))
    print("ZORBEL_TEST_PULL_SEED", seed)
    rng = random.Random(seed)
    keys = [f"{split}/{kind}/{i}.{ext}" for split in ("train", "valid") for i in range(6)
            for kind, ext in (("images", "jpg"), ("labels", "json"))]
    # slow enough that a pull outlasts the kill window (0.8 s after it took its manifest)
    dataset.served["*"] = dict(chunk_size=2048, chunk_delay=0.03)

    def new_version():
        for key in keys:
            if rng.random() < 0.2:
                dataset.files.pop(key, None)
            elif key not in dataset.files or rng.random() < 0.5:
                etag = rng.choice(["E1", "E2", "E3"])  # tags come back: one tag, one content
                size = zlib.crc32(f"{key}@{etag}".encode()) % 1500 + 1
                dataset.put(key, f"{key}@{etag};".encode() * size, etag)
        dataset.publish()

    def begun(before):
        return pull_child.process.poll() is not None or traces_of_a_pull_under_way(dataset.folder) - before

    rounds, interrupted = 12, 0
    for round_number in range(rounds):
        context = f"seed {seed}, round {round_number}"
        for _ in range(rng.randint(1, 2)):
            new_version()
            before = traces_of_a_pull_under_way(dataset.folder)
            pull_child.start().wait_started()
            if rng.random() < 0.25:  # early: while it settles the last pull or fetches the manifest
                time.sleep(rng.random() * 0.4)
            else:  # once it has taken the new manifest, however long a loaded machine takes to get there
                wait_until(lambda: begun(before), 30, f"{context}: the pull's new manifest")
                time.sleep(rng.random() ** 2 * 0.8)
            status = pull_child.kill()
            assert status in (-9, 0), f"{context}: the pull failed\n{pull_child.output()}"
            # killed part way only when it had begun on the manifest or a file by then
            interrupted += status == -9 and bool(traces_of_a_pull_under_way(dataset.folder) - before)
        new_version()
        assert pull(types.SimpleNamespace(**args())).installing is False, context
        assert_holds_exactly_the_manifest(dataset, context)
    assert interrupted >= rounds // 2, f"seed {seed}: only {interrupted} pulls were killed part way"


SERVED = "the file server's address"
NO_HTTP_ADDRESS = 'has a "url" that is not an http(s) address'


@pytest.mark.parametrize("keys, reason, url", [(keys, reason, SERVED) for keys, reason in [
    (["manifest.json"], "names one of the pull's own files"),
    (["manifest.json.download"], "names one of the pull's own files"),
    (["old_manifest.json"], "names one of the pull's own files"),
    (["new_manifest.json"], "names one of the pull's own files"),
    (["configuration.yaml"], "names one of the pull's own files"),
    (["configuration.yaml/x.png"], "names one of the pull's own files"),
    ([".configuration.yaml.0a1b2c3d.tmp"], "names one of the pull's own files"),
    (["train/images/.zorbel-part-0123"], "uses a name kept for the pull's temporary files"),
    (["train/images/x", "train/images/x/y.png"], "names a file that other paths of it use as a folder"),
    (["train/images/" + "n" * 252 + ".jpg"], "has a name longer than the file system allows (255 bytes)"),
    (["/".join(["d" * 200] * 21) + ".jpg"], "is longer than the file system allows (4096 bytes)"),
]] + [(["train/images/u.jpg"], NO_HTTP_ADDRESS, url)
      for url in [None, 7, "gs://bucket/x", "bucket", "ftp://127.0.0.1/x", "http://", "http://[::1/x",
                  "http://127.0.0.1:abc/x", "https://exa mple.com/x", "http://xn--/x", "http://127.0.0.1:99999/x"]])
def test_manifests_that_cannot_be_pulled_are_refused_before_anything_is_fetched(dataset, keys, reason, url,
                                                                                  capsys):
    dataset.put("train/images/fine.jpg", b"fine", "v1")
    dataset.publish()
    assert pull(types.SimpleNamespace(**args())).installing is False
    dataset.fetched()
    before = data_on_disk(dataset.folder)

    for key in keys:
        dataset.put(key, b"bad", "v1")
        if url is not SERVED:
            dataset.urls[key] = url
    dataset.publish()
    installer = pull(types.SimpleNamespace(**args()))
    error = installer.task.exception()
    assert isinstance(error, ValueError) and str(error).endswith(reason) and installer.installing is True
    assert dataset.fetched() == []
    assert f"ERROR: {error}" in ANSI.sub("", capsys.readouterr().out)
    after = data_on_disk(dataset.folder)  # the data and bookkeeping untouched
    assert after.pop("old_manifest.json") == before.pop("manifest.json")
    assert after.pop("manifest.json.download") and after == before

    for key in keys:
        del dataset.files[key]
    dataset.urls.clear()
    dataset.publish()
    assert pull(types.SimpleNamespace(**args())).installing is False  # later pulls still work
    assert dataset.fetched() == []
    assert_holds_exactly_the_manifest(dataset)


def test_a_file_that_cannot_be_put_in_place_is_an_error_naming_it(dataset, waits, capsys):
    # A folder of the previous version stands where the next one has a file.
    dataset.put("train/images/x/y.png", b"y", "v1")
    dataset.publish()
    assert pull(types.SimpleNamespace(**args())).installing is False
    del dataset.files["train/images/x/y.png"]
    dataset.put("train/images/x", b"x", "v1")
    dataset.publish()
    installer = pull(types.SimpleNamespace(**args()))
    path = str(dataset.folder / "train" / "images" / "x")
    error = installer.task.exception()
    assert isinstance(error, IsADirectoryError) and error.filename == path and installer.installing is True
    assert f"ERROR: couldn't download {path}: [Errno 21] Is a directory: '{path}'" in \
        ANSI.sub("", capsys.readouterr().out)
    assert 5 not in waits.sleeps  # not retried
    assert [name for name in data_on_disk(dataset.folder) if "zorbel-part" in name] == []


def test_a_file_that_cannot_be_written_ends_the_pull_instead_of_being_retried(dataset, pull_child):
    dataset.put("train/images/big.jpg", b"b" * 300_000, "v1")
    dataset.put("train/images/small.jpg", b"s", "v1")
    dataset.publish()

    def limit_file_size():
        resource.setrlimit(resource.RLIMIT_FSIZE, (100_000, 100_000))

    pull_child.start(preexec_fn=limit_file_size)
    assert pull_child.wait(timeout=30) == 1
    out = ANSI.sub("", pull_child.output())
    big = dataset.folder / "train" / "images" / "big.jpg"
    assert f"ERROR: couldn't download {big}: [Errno 27] File too large: '{big}'" in out
    assert not big.exists()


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
