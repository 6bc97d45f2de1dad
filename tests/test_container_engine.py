"""The suite's container engine (fakes.container_engine) on a machine of its own: it keeps off a
container runtime the host runs, says why it has no busybox, and test runs at once leave each
other's fetch and engine folder alone."""
import os
import shlex
import subprocess
import sys
import tempfile
import textwrap
import threading

import pytest

from fakes import container_engine
from fakes.peer import wait_until

ROOT = container_engine.ROOT


@pytest.mark.timeout(300)
@pytest.mark.parametrize("settings", [None, '{"hosts": ["unix:///run/docker.sock"]}'])
def test_engine_leaves_the_host_runtime_alone(tmp_path, settings):
    """In a mount namespace of its own, a host as one with Docker installed has it: a containerd
    answering at the usual socket, and maybe engine settings that the test engine's start line
    conflicts with. A container test run there passes and leaves the host's runtime folders as
    they were."""
    (tmp_path / "containerd.toml").write_text(textwrap.dedent(f"""\
        version = 2
        root = "{tmp_path}/containerd"
        state = "/run/containerd"
        disabled_plugins = ["io.containerd.grpc.v1.cri"]
        [grpc]
          address = "/run/containerd/containerd.sock"
        [plugins."io.containerd.internal.v1.opt"]
          path = "{tmp_path}/opt"
        """))
    folders = "/run /etc/docker"
    write_settings = "" if settings is None else f"echo {shlex.quote(settings)} > /etc/docker/daemon.json"
    tests = shlex.join([sys.executable, "-P", "-m", "pytest", "-q",
                        "tests/test_docker.py::test_container_get_and_close"])
    host = textwrap.dedent(f"""\
        set -e
        mount -t tmpfs tmpfs /run
        mount -t tmpfs tmpfs /etc/docker
        {write_settings}
        containerd --config {tmp_path}/containerd.toml --log-level warn 2>{tmp_path}/containerd.log &
        containerd=$!
        trap 'kill $containerd' EXIT
        i=0
        until ctr --address /run/containerd/containerd.sock version >/dev/null 2>&1; do
            i=$((i + 1)); [ $i -lt 100 ]; sleep 0.1
        done
        find {folders} | sort > {tmp_path}/before
        cd {shlex.quote(ROOT)}
        {tests} > {tmp_path}/tests.log 2>&1 || echo "the container test failed"
        find {folders} | sort > {tmp_path}/after
        """)
    result = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", host],
                            capture_output=True, text=True, timeout=240)
    assert result.returncode == 0, result.stderr
    before = (tmp_path / "before").read_text().splitlines()
    assert "/run/containerd/containerd.sock" in before
    assert (tmp_path / "after").read_text().splitlines() == before
    assert result.stdout == "", (tmp_path / "tests.log").read_text()[-3000:]


@pytest.mark.timeout(180)
def test_engine_starts_on_a_host_without_etc_docker(tmp_path):
    """In a mount namespace whose /etc has no docker folder, the engine starts and leaves /etc
    without one (its key is not written there)."""
    start = "; ".join([
        "import sys", "sys.path.insert(0, 'tests')", "from fakes.container_engine import ContainerEngine",
        "engine = ContainerEngine().start()", "assert engine.client.ping()", "engine.stop()"])
    host = textwrap.dedent(f"""\
        set -e
        mount -t tmpfs tmpfs {tmp_path}
        mkdir {tmp_path}/upper {tmp_path}/work
        mount -t overlay overlay -o lowerdir=/etc,upperdir={tmp_path}/upper,workdir={tmp_path}/work /etc
        rm -rf /etc/docker
        cd {shlex.quote(ROOT)}
        {shlex.join([sys.executable, "-P", "-c", start])}
        if [ -e /etc/docker ]; then echo "the engine made /etc/docker: $(ls /etc/docker)"; fi
        """)
    result = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", host],
                            capture_output=True, text=True, timeout=150)
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout == ""


def _apt_get(fake_bin, cases):
    """A fake apt-get first on PATH: the shell `case` branches `cases` on its first argument."""
    program = fake_bin.folder / "apt-get"
    program.write_text(f'#!/bin/sh\ncase "$1" in\n{textwrap.dedent(cases)}esac\n')
    program.chmod(0o755)


@pytest.mark.parametrize("update, error", [
    ("exit 0", "E: Unable to locate package busybox-static"),
    ("echo 'E: Failed to fetch http://deb.debian.org/debian/dists/bookworm/InRelease' >&2; exit 100",
     "E: Failed to fetch http://deb.debian.org/debian/dists/bookworm/InRelease"),
])
def test_a_failed_busybox_fetch_says_what_apt_said(fake_bin, monkeypatch, tmp_path, update, error):
    monkeypatch.setattr(container_engine, "CACHE", str(tmp_path / "cache"))
    _apt_get(fake_bin, f"""\
        download) echo 'E: Unable to locate package busybox-static' >&2; exit 100 ;;
        update) {update} ;;
        """)
    with pytest.raises(RuntimeError) as failure:
        container_engine._busybox()
    assert str(failure.value).endswith(f"exited with 100:\n{error}")
    assert not (tmp_path / "cache" / "bin" / "busybox").exists()


def _package(folder, binary):
    """A busybox-static package holding `binary` as its busybox."""
    (folder / "DEBIAN").mkdir(parents=True)
    (folder / "DEBIAN" / "control").write_text(
        "Package: busybox-static\nVersion: 1\nArchitecture: all\nMaintainer: tests <tests@localhost>\n"
        "Description: busybox\n")
    (folder / "bin").mkdir()
    (folder / "bin" / "busybox").write_bytes(binary)
    deb = folder.parent / "busybox-static_1_all.deb"
    subprocess.run(["dpkg-deb", "--build", "-Znone", str(folder), str(deb)], check=True, capture_output=True)
    return deb


def test_two_runs_fetch_busybox_at_once(fake_bin, monkeypatch, tmp_path):
    """The first run's download is still being written when the second run starts its own, and
    the second one's arrives only after the first run is through."""
    binary = os.urandom(200_000)
    deb = _package(tmp_path / "package", binary)
    half = deb.stat().st_size // 2
    marks = tmp_path / "marks"
    marks.mkdir()

    def wait_for(name):
        return f"i=0; until [ -e {marks}/{name} ] || [ $i -ge 100 ]; do sleep 0.1; i=$((i + 1)); done"

    _apt_get(fake_bin, f"""\
        download)
            if mkdir {marks}/first 2>/dev/null; then
                head -c {half} {deb} > {deb.name}
                {wait_for("second")}
                tail -c +{half + 1} {deb} >> {deb.name}
            else
                touch {marks}/second
                {wait_for("first-through")}
                cp {deb} .
            fi ;;
        """)
    monkeypatch.setattr(container_engine, "CACHE", str(tmp_path / "cache"))
    outcomes = {}

    def fetch(run):
        try:
            outcomes[run] = container_engine._busybox()
        except Exception as error:  # noqa: BLE001 (the outcome a run saw)
            outcomes[run] = error

    runs = {run: threading.Thread(target=fetch, args=(run,)) for run in ("first", "second")}
    runs["first"].start()
    wait_until(lambda: (marks / "first").exists(), 10, "the first download did not start")
    runs["second"].start()
    runs["first"].join(30)
    (marks / "first-through").touch()
    runs["second"].join(30)
    busybox = str(tmp_path / "cache" / "bin" / "busybox")
    assert outcomes == {"first": busybox, "second": busybox}
    with open(busybox, "rb") as stream:
        assert stream.read() == binary


@pytest.mark.timeout(180)
def test_a_new_engine_folder_is_never_swept(monkeypatch):
    """Another run's stale-folder sweep right after the folder is made takes nothing."""
    made = tempfile.mkdtemp

    def made_then_swept(*args, **kwargs):
        folder = made(*args, **kwargs)
        container_engine._remove_stale_folders()
        return folder

    monkeypatch.setattr(tempfile, "mkdtemp", made_then_swept)
    with container_engine.ContainerEngine() as engine:
        with open(os.path.join(engine.folder, "owner")) as owner:
            assert owner.read() == str(os.getpid())
        assert engine.client.ping()
