"""The suite's container engine (fakes.container_engine) on a machine of its own: it keeps off a
container runtime the host runs."""
import shlex
import subprocess
import sys
import textwrap

import pytest

from fakes import container_engine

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
