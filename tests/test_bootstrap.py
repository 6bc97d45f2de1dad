"""tools/bootstrap and tools/missing-packages on a machine with none, some or all of the listed
Debian packages, against stand-in dpkg-query, apt-get, id and sudo on a PATH that holds nothing
else but basic tools: nothing is really installed or built."""
import json
import os
import shutil
import subprocess
import time
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parent.parent
PACKAGES = [line.strip() for line in (REPO / "tools/debian-packages.txt").read_text().splitlines()
            if line.strip() and not line.lstrip().startswith("#")]
BASICS = ["bash", "env", "grep", "awk", "comm", "sort", "sed", "find", "dirname", "touch", "mv",
          "rm", "cat", "mkdir"]

# dpkg-query -W -f=FORMAT PACKAGE...: answers from the state file (lines "<status> <name>"),
# as dpkg does: one line per package it knows, an error line for each one it has never seen.
DPKG_QUERY = """
    shift 2
    status=0
    for package in "$@"; do
      known=$(awk -v p="$package" '$2 == p { s = $1 } END { print s }' "$DPKG_STATE")
      if [ -n "$known" ]; then printf '%s  %s\\n' "$known" "$package"
      else echo "dpkg-query: no packages found matching $package" >&2; status=1; fi
    done
    exit $status
"""
# apt-get: notes the environment it ran in; "install" marks the named packages installed.
APT_GET = """
    echo "DEBIAN_FRONTEND=${DEBIAN_FRONTEND:-}" >> "$APT_ENV"
    [ "${APT_FAILS:-}" = "$1" ] && { echo "E: stand-in failure" >&2; exit 100; }
    if [ "$1" = install ] && [ -z "${APT_INSTALLS_NOTHING:-}" ]; then
      for arg in "$@"; do
        case "$arg" in install|-*) ;; *) echo "ii $arg" >> "$DPKG_STATE" ;; esac
      done
    fi
    exit 0
"""
# sudo with its default policy: the command runs with a reset environment.
SUDO = 'exec env -i PATH="$PATH" DPKG_STATE="$DPKG_STATE" APT_ENV="$APT_ENV" "$@"'


@pytest.fixture
def machine(tmp_path, fake_bin):
    """A copy of the tools in a tree whose .venv is already built, and the stand-ins."""
    tree = tmp_path / "tree"
    (tree / "tools").mkdir(parents=True)
    for name in ("bootstrap", "missing-packages", "debian-packages.txt"):
        shutil.copy2(REPO / "tools" / name, tree / "tools" / name)
    for name in ("src", "native", "tests/native"):  # what the build's stamp is compared with
        (tree / name).mkdir(parents=True)
    for name in ("meson.build", "pyproject.toml"):
        (tree / name).touch()
    venv = tree / ".venv/bin"
    venv.mkdir(parents=True)
    for name in ("python", "pip"):
        fake = venv / name
        fake.write_text("#!/bin/sh\necho \"pip: stand-in build failure\" >&2\nexit 3\n")
        fake.chmod(0o755)
    stamp = tree / ".venv/.zorbel-built"
    stamp.touch()
    os.utime(stamp, (time.time() + 3600,) * 2)  # built after every file of the tree

    basics = tmp_path / "basics"
    basics.mkdir()
    for name in BASICS:
        (basics / name).symlink_to(shutil.which(name))
    fake_bin.add("dpkg-query", DPKG_QUERY)
    fake_bin.add("apt-get", APT_GET)
    state, apt_env = tmp_path / "dpkg-state", tmp_path / "apt-env"
    state.touch()

    class Machine:
        def __init__(self):
            self.tree, self.state, self.bin = tree, state, fake_bin
            self.env = {"PATH": f"{fake_bin.folder}:{basics}", "DPKG_STATE": str(state),
                        "APT_ENV": str(apt_env), "HOME": str(tmp_path)}

        def has(self, **statuses):
            self.state.write_text("".join(f"{status} {name}\n" for name, status in statuses.items()))

        def run(self, tool, *args, **env):
            return subprocess.run([str(tree / "tools" / tool), *args], env=dict(self.env, **env),
                                  capture_output=True, text=True, timeout=60)

        def apt_environments(self):
            return apt_env.read_text().splitlines() if apt_env.exists() else []

    return Machine()


def as_user(machine, uid, sudo=True):
    machine.bin.add("id", f'[ "$1" = -u ] && echo {uid}')
    if sudo:
        machine.bin.add("sudo", SUDO)


# Installed, on hold, removed with its configuration kept, unpacked but not configured.
HALF = {PACKAGES[0]: "ii", PACKAGES[1]: "hi", PACKAGES[2]: "rc", PACKAGES[3]: "iU"}
STATES = {
    "fresh": ({}, sorted(PACKAGES)),
    "half-installed": (HALF, sorted(PACKAGES[2:])),
    "fully installed": ({name: "ii" for name in PACKAGES}, []),
}


@pytest.mark.parametrize("state", STATES)
@pytest.mark.parametrize("uid", [0, 1000])
def test_bootstrap_installs_exactly_what_is_missing(machine, state, uid):
    installed, missing = STATES[state]
    machine.has(**installed)
    as_user(machine, uid)
    listed = machine.run("missing-packages")
    assert listed.returncode == 0 and listed.stdout.split() == missing

    result = machine.run("bootstrap")
    assert result.returncode == 0, result.stderr
    calls = [row for row in map(json.loads, machine.bin.log.read_text().splitlines())
             if row[0] in ("apt-get", "sudo")]
    if not missing:
        assert calls == [] and result.stderr == ""
        return
    install = ["env", "DEBIAN_FRONTEND=noninteractive", "apt-get", "install", "-y", "-qq",
               "--no-install-recommends", *missing]
    if uid:  # each through sudo, which runs the stand-in in its reset environment
        assert calls == [["sudo", "apt-get", "update", "-qq"], ["apt-get", "update", "-qq"],
                         ["sudo", *install], ["apt-get", *install[3:]]]
    else:
        assert calls == [["apt-get", "update", "-qq"], ["apt-get", *install[3:]]]
    assert machine.apt_environments()[-1] == "DEBIAN_FRONTEND=noninteractive"
    assert result.stderr == f"bootstrap: installing Debian packages: {' '.join(missing)}\n"
    assert machine.run("missing-packages").stdout == ""


@pytest.mark.parametrize("case, env, message, status", [
    ("update fails", {"APT_FAILS": "update"}, "bootstrap: failed while running apt-get update (exit 100)", 100),
    ("install fails", {"APT_FAILS": "install"},
     "bootstrap: failed while installing Debian packages with apt-get (exit 100)", 100),
    ("nothing installed", {"APT_INSTALLS_NOTHING": "1"}, "bootstrap: apt-get did not install: ", 1),
    ("build fails", {}, "bootstrap: failed while building zorbel into .venv (pip install) (exit 3)", 3),
])
def test_a_failing_step_is_named_on_stderr(machine, case, env, message, status):
    as_user(machine, 0)
    if case == "build fails":
        machine.has(**{name: "ii" for name in PACKAGES})
        (machine.tree / ".venv/.zorbel-built").unlink()
    result = machine.run("bootstrap", **env)
    assert result.returncode == status
    assert message in result.stderr.splitlines()[-1], result.stderr


def test_without_root_or_sudo_nothing_is_asked_of_apt(machine):
    as_user(machine, 1000, sudo=False)
    result = machine.run("bootstrap")
    assert result.returncode == 1
    assert result.stderr.splitlines()[-1].startswith(
        "bootstrap: installing Debian packages needs root or sudo; missing: ")
    assert machine.bin.calls("apt-get") == []


def test_the_sanitizer_build_installs_what_is_missing_then_builds_into_its_own_venv(machine):
    as_user(machine, 0)
    venv = machine.tree / ".venv-sanitize/bin"
    venv.mkdir(parents=True)
    for name in ("python", "pip"):
        (venv / name).write_text('#!/bin/sh\necho "$@" >> "$HOME/pip-args"\n')
        (venv / name).chmod(0o755)
    result = machine.run("bootstrap", "--sanitize")
    assert result.returncode == 0, result.stderr
    assert machine.run("missing-packages").stdout == ""
    args = (machine.tree.parent / "pip-args").read_text().split()
    assert "--config-settings=builddir=build-sanitize" in args
    assert f"--config-settings=setup-args=--native-file={machine.tree}/tools/native-sanitize.ini" in args
    assert (machine.tree / ".venv-sanitize/.zorbel-built").exists()
    assert not (machine.tree / "build").exists()
