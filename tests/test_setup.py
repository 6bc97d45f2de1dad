"""The setup command's controller and the Linux host setup, against fake host programs."""
import json
import os
import pwd
import re
import sys
import types

import pytest

from conftest import load

linux = load("zorbel.__internal.controllers.setup.linux")
common = load("zorbel.__internal.controllers.setup.common")
system = load("zorbel.__internal.utils.system")
config = load("zorbel.__internal.data.config")

ANSI = re.compile(r"\x1b\[[0-9;]*m")
PROGRAMS = ["sudo", "apt", "apt-get", "apt-cache", "apt-key", "add-apt-repository", "curl",
            "lsb_release", "systemctl", "usermod", "groupadd", "newgrp", "tee"]
ENGINE = "https://download.docker.com"
RUNTIME = "https://nvidia.github.io"
CLOSING = (". (If you have any problems installing them, please contact us at "
           "support@zorbel.ai)")
PACKAGES = "docker-ce, docker-ce-cli, containerd.io, nvidia-container-runtime, libgl1-mesa-glx"


@pytest.fixture(autouse=True)
def db(tmp_path, monkeypatch):
    """A fresh database file behind the process's one session."""
    persistance_config = load("zorbel.__internal.data.persistance.config")
    persistance_config.session.close()
    monkeypatch.setattr(persistance_config, "database_path", str(tmp_path / "zorbel.db"))
    yield
    persistance_config.session.rollback()
    persistance_config.session.close()


def private(module, name):
    return getattr(module, "__" + name)


def plain(text):
    return ANSI.sub("", text)


class HostFacts(types.ModuleType):
    """The real system module with the distribution and word size of another host."""

    def __init__(self, distro, is_64bits=True):
        super().__init__("host_facts")
        self.distro, self.bits = distro, is_64bits

    def __getattr__(self, name):
        return getattr(system, name)

    def get_linux_distribution_info(self):
        return self.distro

    def is_64bits(self):
        return self.bits


@pytest.fixture
def host(fake_bin, monkeypatch):
    """Every host program faked and nothing else on PATH, so no real package tool can run.
    Fakes print their command line so the output shows where each one ran."""
    for program in PROGRAMS:
        fake_bin.add(program, script=f'echo "{program} $*"')
    fake_bin.add("lsb_release", script="echo bionic")
    monkeypatch.setenv("PATH", str(fake_bin.folder))
    # The shell expands $USER in the lines; the folder's owner comes from LOGNAME first.
    monkeypatch.setenv("USER", "alice")
    monkeypatch.setenv("LOGNAME", pwd.getpwuid(os.getuid()).pw_name)

    def use(distro=("ubuntu", "18.04"), is_64bits=True, present=()):
        for program in present:
            fake_bin.add(program)
        monkeypatch.setattr(linux, "system", HostFacts(distro, is_64bits))
        return fake_bin

    return use


def calls(fake_bin):
    if not fake_bin.log.exists():
        return []
    return [json.loads(line) for line in fake_bin.log.read_text().splitlines()]


def assert_ran(actual, steps):
    """`steps` holds one list of argvs per command line; the programs of one pipeline run at
    once, so their order inside a step is free."""
    at = 0
    for step in steps:
        assert sorted(actual[at:at + len(step)]) == sorted(step), f"at call {at}"
        at += len(step)
    assert at == len(actual)


def engine_steps(name):
    return [
        [["sudo", "apt", "update", "-y"]],
        [["sudo", "apt", "upgrade", "-y"]],
        [["sudo", "apt-get", "install", "-y", "curl", "apt-transport-https", "ca-certificates",
          "software-properties-common"]],
        [["curl", "-fsSL", f"{ENGINE}/linux/{name}/gpg"], ["sudo", "apt-key", "add", "-"]],
        [["lsb_release", "-cs"]],
        [["sudo", "add-apt-repository", f"deb [arch=amd64] {ENGINE}/linux/{name} bionic stable"]],
        [["sudo", "apt", "update", "-y"]],
        [["apt-cache", "policy", "docker-ce"]],
        [["sudo", "apt", "install", "-y", "docker-ce", "docker-ce-cli", "containerd.io"]],
        [["sudo", "groupadd", "docker"]],
        [["sudo", "usermod", "-aG", "docker", "alice"]],
    ]


def runtime_steps(path):
    return [
        [["curl", "-s", "-L", f"{RUNTIME}/nvidia-container-runtime/gpgkey"],
         ["sudo", "apt-key", "add", "-"]],
        [["curl", "-s", "-L", f"{RUNTIME}/nvidia-container-runtime/{path}/nvidia-container-runtime.list"],
         ["sudo", "tee", "/etc/apt/sources.list.d/nvidia-container-runtime.list"]],
        [["sudo", "apt-get", "update", "-y"]],
        [["sudo", "apt-get", "install", "-y", "nvidia-container-runtime"]],
        [["sudo", "systemctl", "stop", "docker"]],
        [["sudo", "systemctl", "start", "docker"]],
    ]


OPENCV = [[["sudo", "apt-get", "install", "-y", "libgl1-mesa-glx"]]]
NEWGRP = [[["newgrp", "docker"]]]


# --- Linux host setup: the checks --------------------------------------------------------------

UBUNTU_LIST = "16.04, 16.10, 18.04, 18.10, 19.04, 19.10, 20.04, 20.10"


def version_message(name, listed):
    return (f"the official {name} supported versions for Zorbel are: {listed}. However, you can "
            f"try installing the required packages by yourself: {PACKAGES}{CLOSING}")


NON_DEBIAN = ("for non Ubuntu/Debian, you will have to install the required packages by "
              f"yourself before using Zorbel: {PACKAGES}{CLOSING}")
WORD_SIZE = ("32 bit systems are not officially supported by Zorbel. However, you can try "
             f"installing the required packages by yourself: {PACKAGES}{CLOSING}")


@pytest.mark.parametrize("distro, is_64bits, message", [
    (("fedora", "38"), True, NON_DEBIAN),
    (("fedora", "38"), False, NON_DEBIAN),  # the distribution check comes first
    (("ubuntu", "22.04"), True, version_message("ubuntu", UBUNTU_LIST)),
    (("debian", "11"), True, version_message("debian", "9, 10")),
    (("debian", "10.4"), True, version_message("debian", "9, 10")),
    (("ubuntu", "18.04"), False, WORD_SIZE),
])
def test_unsupported_hosts_are_refused_before_anything_changes(host, capfd, distro, is_64bits, message):
    fake_bin = host(distro, is_64bits)
    with pytest.raises(AssertionError) as raised:
        linux.run_setup()
    assert str(raised.value) == message
    assert calls(fake_bin) == []
    assert capfd.readouterr().out == ""


def test_this_debian_12_host_is_refused(host):
    with pytest.raises(AssertionError, match=r"^the official debian supported versions for Zorbel are: 9, 10\. "):
        linux.run_setup()


def test_supported_versions_are_exact_entries(monkeypatch):
    supported = private(linux, "get_supported_linux_versions")
    assert supported("debian") == ["9", "10"]
    assert supported("ubuntu") == UBUNTU_LIST.split(", ")
    assert supported("Debian") is None and supported("fedora") is None
    monkeypatch.setattr(linux, "system", HostFacts(None))
    check = private(linux, "assert_can_run_linux_setup")
    assert check("debian", "9") is None and check("ubuntu", "20.10") is None


# --- Linux host setup: the command lines --------------------------------------------------------

def test_command_lines_are_the_vendors_lines():
    assert private(linux, "get_docker_linux_installation_commands")("ubuntu") == [
        "sudo apt update -y",
        "sudo apt upgrade -y",
        "sudo apt-get install -y curl apt-transport-https ca-certificates software-properties-common",
        f"curl -fsSL {ENGINE}/linux/ubuntu/gpg | sudo apt-key add -",
        f'sudo add-apt-repository "deb [arch=amd64] {ENGINE}/linux/ubuntu $(lsb_release -cs) stable"',
        "sudo apt update -y",
        "apt-cache policy docker-ce",
        "sudo apt install -y docker-ce docker-ce-cli containerd.io",
        "sudo groupadd docker",
        "sudo usermod -aG docker $USER",
    ]
    assert private(linux, "get_nvidia_container_toolkit_linux_installation_commands")("debian", "10") == [
        f"curl -s -L {RUNTIME}/nvidia-container-runtime/gpgkey | sudo apt-key add -",
        f"curl -s -L {RUNTIME}/nvidia-container-runtime/debian10/nvidia-container-runtime.list"
        " | sudo tee /etc/apt/sources.list.d/nvidia-container-runtime.list",
        "sudo apt-get update -y",
        "sudo apt-get install -y nvidia-container-runtime",
        "sudo systemctl stop docker",
        "sudo systemctl start docker",
    ]
    assert private(linux, "get_opencv_linux_installation_commands")() == [
        "sudo apt-get install -y libgl1-mesa-glx"]


@pytest.mark.parametrize("distro, present, steps, newgrp", [
    (("ubuntu", "18.04"), (), engine_steps("ubuntu") + runtime_steps("ubuntu18.04"), True),
    (("debian", "10"), (), engine_steps("debian") + runtime_steps("debian10"), True),
    (("ubuntu", "20.04"), ("docker",), runtime_steps("ubuntu20.04"), True),
    (("debian", "9"), ("nvidia-container-runtime",), engine_steps("debian"), True),
    (("ubuntu", "16.04"), ("docker", "nvidia-container-runtime"), [], False),
])
def test_setup_installs_what_is_missing(host, capfd, distro, present, steps, newgrp):
    fake_bin = host(distro, present=present)
    linux.run_setup()
    assert_ran(calls(fake_bin), steps + OPENCV + (NEWGRP if newgrp else []))
    out = [plain(line) for line in capfd.readouterr().out.splitlines()]
    # The OpenCV line runs between two empty lines, then "done"; newgrp comes last.
    tail = ["", "sudo apt-get install -y libgl1-mesa-glx", "", "[zorbel] done"]
    if newgrp:
        tail.append("newgrp docker")
    assert out[-len(tail):] == tail
    assert "ERROR" not in "".join(out)


def test_failing_lines_are_reported_and_the_rest_still_runs(host, capfd):
    fake_bin = host(("ubuntu", "18.04"), present=("nvidia-container-runtime",))
    fake_bin.add("curl", exit_code=22)  # no network
    fake_bin.add("apt-cache", exit_code=1)
    fake_bin.add("sudo", script='echo "sudo $*"; case "$1" in apt) exit 100;; esac')
    linux.run_setup()
    assert_ran(calls(fake_bin), engine_steps("ubuntu") + OPENCV + NEWGRP)
    out = [plain(line) for line in capfd.readouterr().out.splitlines()]
    errors = [line for line in out if "ERROR:" in line]
    # A pipeline's status is its last program's (sudo apt-key), so the curl lines pass.
    assert errors == [
        "[zorbel] ERROR: command failed with exit status 100: sudo apt update -y",
        "[zorbel] ERROR: command failed with exit status 100: sudo apt upgrade -y",
        "[zorbel] ERROR: command failed with exit status 100: sudo apt update -y",
        "[zorbel] ERROR: command failed with exit status 1: apt-cache policy docker-ce",
        "[zorbel] ERROR: command failed with exit status 100: sudo apt install -y docker-ce "
        "docker-ce-cli containerd.io",
        "[zorbel] ERROR: the linux setup did not complete: 5 command lines failed",
    ]
    assert "[zorbel] done" not in out
    assert out[-1] == "newgrp docker"


def test_setting_values_reach_the_shell_as_one_word(host, tmp_path, monkeypatch):
    fake_bin = host(("ubuntu", "18.04"), present=("nvidia-container-runtime",))
    marker = tmp_path / "injected"
    hostile = f'https://repo.example/a b;touch {marker} $(touch {marker})`touch {marker}`"\\'
    monkeypatch.setattr(linux, "CONTAINER_ENGINE_REPOSITORY_URL", hostile)
    linux.run_setup()
    argvs = calls(fake_bin)
    assert ["curl", "-fsSL", f"{hostile}/linux/ubuntu/gpg"] in argvs
    assert ["sudo", "add-apt-repository", f"deb [arch=amd64] {hostile}/linux/ubuntu bionic stable"] in argvs
    assert not marker.exists()


def test_system_folder_goes_to_the_user_and_may_be_missing(host, tmp_path, monkeypatch):
    fake_bin = host(present=("docker", "nvidia-container-runtime"))
    seen = []
    real_chown = system.chown
    monkeypatch.setattr(system, "chown", lambda *a, **k: (seen.append((a, k)), real_chown(*a, **k)))
    monkeypatch.setattr(config, "system_folder_path", str(tmp_path / "missing"))
    linux.run_setup()
    assert seen == [((str(tmp_path / "missing"), system.get_os_user_name()), {"recursive": True})]
    assert_ran(calls(fake_bin), OPENCV)


# --- the setup command's controller -------------------------------------------------------------

OD_PACKAGES = ("scipy==1.4.1 torch==1.11.0 torchvision==0.12.0 seaborn==0.11.0 pandas==1.3.4 "
               "tensorflow==2.10.0 tensorflowjs==4.0.0 tensorflow-decision-forests==1.0.1 "
               "numpy==1.21.6 --force-reinstall --use-deprecated=legacy-resolver")
OCR_PACKAGES = (
    "shapely==2.0.1 scikit-image==0.19.3 imgaug==0.4.0 pyclipper==1.3.0.post4 lmdb==1.4.0 "
    "tqdm==4.64.1 visualdl==2.5.0 rapidfuzz==2.13.7 opencv-python==4.6.0.66 "
    "opencv-contrib-python==4.6.0.66 Cython==0.29.33 lxml==4.9.2 premailer==3.10.0 openpyxl==3.1.1 "
    "attrdict==2.0.1 Polygon3==3.0.9.1 lanms-neo==1.0.2 PyMuPDF==1.20.2 keras-ocr==0.8.9 "
    "transformers==4.22.1 sentencepiece==0.1.97 pytesseract==0.3.10 paddlepaddle-gpu==2.4.1.post117 "
    "-f https://www.paddlepaddle.org.cn/whl/linux/mkl/avx/stable.html numpy==1.24.2 protobuf==3.20 "
    "--force-reinstall --use-deprecated=legacy-resolver")

SETUP_SNIPPET = """
    import os, types, importlib
    common = importlib.import_module("zorbel.__internal.controllers.setup.common")
    config = importlib.import_module("zorbel.__internal.data.config")
    accounts = importlib.import_module("zorbel.__internal.data.persistance.accounts")
    algorithms = importlib.import_module("zorbel.__internal.data.persistance.algorithms")
    common.run(types.SimpleNamespace(version={version!r}, subfield=None))
    print(sorted(os.listdir(config.system_folder_path)))
    # Both tables answer.
    print(accounts.at_least_one_exists(), algorithms.get("none"))
"""
READ_ENDPOINTS = """
    import importlib
    c = importlib.import_module("zorbel.__internal.connectors.config")
    print(c.VERSION, c.API_BASE_URL, c.WS_API_BASE_URL)
"""


@pytest.mark.parametrize("environment, version, endpoints", [
    ("development", "v2", "v2 https://dev-api.zorbel.ai/v2 wss://dev-api.zorbel.ai/v2/ws"),
    ("production", "v2", "v2 https://api.zorbel.ai/v2 wss://api.zorbel.ai/v2/ws"),
    ("Development", "v2", "v2 https://api.zorbel.ai/v2 wss://api.zorbel.ai/v2/ws"),
    (None, "", " https://api.zorbel.ai/ wss://api.zorbel.ai//ws"),
])
def test_setup_stores_the_environments_endpoints_folders_and_tables(run_python, home, monkeypatch,
                                                                    environment, version, endpoints):
    monkeypatch.delenv("ZORBEL_ENVIRONMENT", raising=False)
    env = {"HOME": str(home)}
    if environment is not None:
        env["ZORBEL_ENVIRONMENT"] = environment
    out = run_python(SETUP_SNIPPET.format(version=version), env=env).stdout.splitlines()
    assert plain(out[0]) == "[zorbel] done"
    assert [name for name in eval(out[1]) if "." not in name] == ["inputs", "outputs", "tmp"]
    assert out[2] == "False None"
    # A later run of the system reads what setup stored.
    assert run_python(READ_ENDPOINTS, env=env).stdout == endpoints + "\n"


@pytest.fixture
def fake_interpreter(fake_bin, monkeypatch):
    """An interpreter that records the package installer's arguments instead of installing."""
    monkeypatch.setattr(sys, "executable", str(fake_bin.add("fake-python")))
    return lambda: fake_bin.calls("fake-python")


@pytest.mark.parametrize("subfield, packages", [
    ("object-detection", OD_PACKAGES), ("ocr", OCR_PACKAGES), (None, None), ("OCR", None)])
def test_each_subfield_installs_its_pinned_packages(fake_interpreter, capsys, subfield, packages):
    common.run(types.SimpleNamespace(version="v1", subfield=subfield))
    expected = [["-m", "pip", "install", *packages.split()]] if packages else []
    assert fake_interpreter() == expected
    assert plain(capsys.readouterr().out).endswith("[zorbel] done\n")


def test_failed_installation_still_ends_in_done(fake_bin, monkeypatch, capsys):
    monkeypatch.setattr(sys, "executable", str(fake_bin.add("fake-python", exit_code=1)))
    common.run(types.SimpleNamespace(version="v1", subfield="ocr"))
    assert plain(capsys.readouterr().out).endswith("[zorbel] done\n")


def test_folders_are_prepared_and_kept():
    keep = os.path.join(config.inputs_folder_path, "image.jpg")
    os.makedirs(config.inputs_folder_path, exist_ok=True)
    with open(keep, "w") as file:
        file.write("pixels")
    os.makedirs(os.path.join(config.installation_folder, "partial"), exist_ok=True)
    common.run(types.SimpleNamespace(version="v1", subfield=None))
    assert all(os.path.isdir(path) for path in (config.system_folder_path, config.tmp_folder_path,
                                                config.inputs_folder_path, config.outputs_folder_path))
    assert open(keep).read() == "pixels"
    assert not os.path.exists(config.installation_folder)
    common.run(args=types.SimpleNamespace(version="v1", subfield=None))  # again, nothing there


def test_a_folder_failure_stops_before_tables_and_endpoints(fake_interpreter, tmp_path, monkeypatch):
    api = load("zorbel.__internal.data.persistance.api")
    common.run(types.SimpleNamespace(version="v1", subfield=None))
    blocker = tmp_path / "file"
    blocker.write_text("")
    monkeypatch.setattr(config, "outputs_folder_path", str(blocker / "outputs"))
    errors = load("zorbel.__internal.utils.io.exceptions")
    with pytest.raises(errors.FolderCreationError, match="^couldn't create "):
        common.run(types.SimpleNamespace(version="v9", subfield="ocr"))
    assert api.get().get_version() == "v1"
    assert fake_interpreter() == []


class Recorder:
    def __init__(self, name, log):
        self.name, self.log = name, log

    def run_setup(self):
        self.log.append(self.name)


@pytest.mark.parametrize("os_name, ran", [
    ("Linux", ["linux"]), ("Windows", ["windows"]), ("Darwin", ["macos"]), ("Plan9", [])])
def test_with_raw_code_off_the_systems_own_setup_runs_instead_of_done(monkeypatch, capsys, os_name, ran):
    log = []
    for name in ("linux", "windows", "macos"):
        monkeypatch.setattr(common, name, Recorder(name, log))
    facts = HostFacts(None)
    facts.get_os_name = lambda: os_name
    facts.is_using_raw_code = lambda: False
    monkeypatch.setattr(common, "system", facts)
    common.run(types.SimpleNamespace(version="v1", subfield=None))
    assert log == ran
    assert capsys.readouterr().out == ""


def test_raw_code_off_on_this_host_ends_with_the_linux_refusal(host, capsys):
    api = load("zorbel.__internal.data.persistance.api")
    system.set_using_raw_code(False)
    try:
        with pytest.raises(AssertionError, match="^the official debian supported versions"):
            common.run(types.SimpleNamespace(version="v7", subfield=None))
    finally:
        system.set_using_raw_code(True)
    # Everything before the system's own setup is in place.
    assert api.get().get_version() == "v7"
    assert capsys.readouterr().out == ""


def test_other_systems_setups_load_and_finish(capsys):
    for name in ("windows", "macos"):
        load(f"zorbel.__internal.controllers.setup.{name}").run_setup()
    assert plain(capsys.readouterr().out) == "[zorbel] done\n[zorbel] done\n"
