"""Shell commands, executables, package installation and the cloud VM's self-deletion, run
against fake host programs that record their arguments."""
import asyncio
import os
import platform
import subprocess
import sys

import pytest

from conftest import load

system = load("zorbel.__internal.utils.system")

REAL_PYTHON = sys.executable
AWKWARD = "my dir/it's $HOME; `x` & y"  # a path piece with blanks and shell characters


@pytest.fixture
def fake_python(fake_bin, monkeypatch):
    """A fake interpreter, at a path with shell characters, as sys.executable."""

    def install(script="", exit_code=0):
        monkeypatch.setattr(sys, "executable", REAL_PYTHON)  # the fake records through it
        path = fake_bin.add("py $thon's", script=script, exit_code=exit_code)
        monkeypatch.setattr(sys, "executable", str(path))
        return path

    return install


def test_run_command_discards_output_and_keeps_the_status(capfd):
    result = system.run_command("echo out; echo err >&2; exit 3")
    assert isinstance(result, subprocess.CompletedProcess) and result.returncode == 3
    assert capfd.readouterr() == ("", "")


def test_run_commands_runs_every_command_in_order(fake_bin):
    fake_bin.add("first", exit_code=1)
    fake_bin.add("second")
    # The exit statuses come back for callers that report failing lines; none stops the run.
    assert system.run_commands(["first a", "second b", "exit 3"]) == [1, 0, 3]
    assert fake_bin.calls() == [["a"], ["b"]]
    assert system.run_commands([]) == []
    system.run_commands(iter(["second c"]))
    assert fake_bin.calls("second")[-1] == ["c"]


def test_run_commands_keeps_a_status_that_is_no_wait_status(monkeypatch):
    monkeypatch.setattr(os, "system", lambda command: -1)  # the shell could not be started
    assert system.run_commands(["a", "b"]) == [-1, -1]


def test_run_commands_stops_at_an_error_of_the_library(fake_bin):
    fake_bin.add("second")
    with pytest.raises(TypeError):
        system.run_commands([42, "second"])
    assert fake_bin.calls() == []


@pytest.mark.parametrize("os_name, priviliged, expected", [
    ("Linux", False, [("file", [])]),
    ("Linux", True, [("sudo", ["{path}"])]),
    ("Darwin", False, [("open", ["{path}"])]),
    ("Darwin", True, [("sudo", ["open", "{path}"])]),
    ("SunOS", True, []),
    ("SunOS", False, []),
])
def test_run_executable_file(fake_bin, tmp_path, monkeypatch, os_name, priviliged, expected):
    folder = tmp_path / AWKWARD
    folder.mkdir(parents=True)
    monkeypatch.setattr(fake_bin, "folder", folder)
    path = str(fake_bin.add("file"))
    monkeypatch.setattr(fake_bin, "folder", tmp_path / "bin")
    fake_bin.add("sudo")
    fake_bin.add("open")
    monkeypatch.setattr(platform, "system", lambda: os_name)
    assert system.run_executable_file(path, priviliged=priviliged) is None
    recorded = [(name, [a.replace(path, "{path}") for a in args])
                for name in ("file", "sudo", "open") for args in fake_bin.calls(name)]
    assert recorded == expected


@pytest.fixture
def windows_lines(monkeypatch):
    """Pretends to be Windows and records the lines handed to the command interpreter."""
    lines = []
    monkeypatch.setattr(platform, "system", lambda: "Windows")
    monkeypatch.setattr(os, "system", lambda line: lines.append(line) or 0)
    return lines


# cmd /c drops the first and the last quote of a line with several quotes or with ( ) in a quoted
# word, so each line carries one extra pair of quotes around it.
@pytest.mark.parametrize("call, line", [
    (lambda: system.run_executable_file(r"C:\Program Files (x86)\Tool\setup.exe"),
     r'""C:\Program Files (x86)\Tool\setup.exe""'),
    (lambda: system.run_executable_file(r"C:\Program Files (x86)\Tool\setup.exe", True),
     r'""C:\Program Files (x86)\Tool\setup.exe""'),   # the flag plays no part
    (lambda: system.pip_install('"numpy>=1.2" six'),
     r'""C:\Program Files (x86)\Python\python.exe" -m pip install "numpy>=1.2" six"'),
])
def test_windows_command_lines(windows_lines, monkeypatch, call, line):
    monkeypatch.setattr(sys, "executable", r"C:\Program Files (x86)\Python\python.exe")
    assert call() is None
    assert windows_lines == [line]


def test_program_exists(fake_bin):
    fake_bin.add("some-tool")
    assert system.program_exists("some-tool") is True
    assert system.program_exists(program_name="no-such-tool-here") is False


def test_pip_install_splits_the_text_and_frames_the_output(fake_python, fake_bin, capfd):
    fake_python(script="echo installing", exit_code=1)
    assert system.pip_install("pkg-a==1.0 'pkg b' --quiet") is None
    assert fake_bin.calls("py $thon's") == [["-m", "pip", "install", "pkg-a==1.0", "pkg b", "--quiet"]]
    assert capfd.readouterr().out == "\ninstalling\n\n"


def test_install_packages_hands_the_path_over_as_one_argument(fake_python, fake_bin, tmp_path):
    fake_python(script="echo out; echo err >&2", exit_code=1)
    requirements = str(tmp_path / AWKWARD)
    coroutine = system.install_packages(requirements)
    assert fake_bin.calls() == []  # nothing starts before it is awaited
    assert asyncio.run(coroutine) == (b"out\n", b"err\n")
    assert fake_bin.calls("py $thon's") == [["-m", "pip", "install", "-r", requirements]]


@pytest.mark.parametrize("packages", [["numpy==1.26", "a b", "--pre"], []])
def test_install_package_list(fake_python, fake_bin, packages):
    fake_python()

    async def main():
        # Both installations run at once on one loop.
        return await asyncio.gather(system.install_package_list(packages),
                                    system.install_package_list(packages=packages))

    assert asyncio.run(main()) == [(b"", b""), (b"", b"")]
    assert fake_bin.calls("py $thon's") == [["-m", "pip", "install", *packages]] * 2


def test_installations_check_their_arguments_when_called():
    with pytest.raises(TypeError):
        system.install_packages()
    with pytest.raises(TypeError):
        system.install_package_list(["a"], ["b"])


def test_uninstall_packages(fake_python, fake_bin, tmp_path):
    requirements = str(tmp_path / AWKWARD)
    fake_python()
    assert system.uninstall_packages(requirements) is None
    assert fake_bin.calls("py $thon's") == [["-m", "pip", "uninstall", "-r", requirements, "-y"]]
    fake_python(exit_code=2)
    with pytest.raises(subprocess.CalledProcessError) as failure:
        system.uninstall_packages(requirements_path=requirements)
    assert failure.value.returncode == 2
    assert failure.value.cmd == [sys.executable, "-m", "pip", "uninstall", "-r", requirements, "-y"]


@pytest.mark.parametrize("environment, missing", [
    ({"GCLOUD_VM_NAME": "agent vm", "GCLOUD_VM_ZONE": "europe-west4-a"}, None),
    ({"GCLOUD_VM_NAME": "agent vm"}, "GCLOUD_VM_ZONE"),
    ({"GCLOUD_VM_ZONE": "europe-west4-a"}, "GCLOUD_VM_NAME"),
    ({}, "GCLOUD_VM_NAME"),
])
def test_delete_gcloud_vm(fake_bin, monkeypatch, environment, missing):
    fake_bin.add("gcloud", exit_code=1)
    for variable in ("GCLOUD_VM_NAME", "GCLOUD_VM_ZONE"):
        monkeypatch.delenv(variable, raising=False)
    for variable, value in environment.items():
        monkeypatch.setenv(variable, value)
    if missing:
        with pytest.raises(KeyError, match=missing):
            system.delete_gcloud_vm()
        assert fake_bin.calls("gcloud") == []
    else:
        assert system.delete_gcloud_vm() is None
        assert fake_bin.calls("gcloud") == [
            ["--quiet", "compute", "instances", "delete", "agent vm", "--zone=europe-west4-a"]]
