"""Host identity, the machine specifications record, network facts and the host report."""
import json
import math
import platform
import shlex
import shutil
import socket
import subprocess
import sys
import textwrap
import time
import types

import pytest

from conftest import load
from fakes.echo_http import EchoServer

system = load("zorbel.__internal.utils.system")

GPU_QUERY = [
    "--query-gpu=index,uuid,utilization.gpu,memory.total,memory.used,memory.free,driver_version,"
    "name,gpu_serial,display_active,display_mode,temperature.gpu",
    "--format=csv,noheader,nounits",
]
A100_0 = "0, GPU-aaaa, 12.3456, 40960, 1024, 39936, 535.54, NVIDIA A100, 1320, Disabled, Disabled, 41"
A100_1 = "1, GPU-bbbb, 0, 40960, 0, 40960, 535.54, NVIDIA A100, 1321, Disabled, Disabled, [N/A]"
T4_2 = "2, GPU-cccc, 100, 15360, 15000, 360, 535.54, Tesla T4, 1322, Enabled, Enabled, 77"


@pytest.fixture
def gpus(fake_bin, tmp_path):
    """Installs a fake GPU query program that prints the given lines."""

    def install(*lines, exit_code=0):
        listing = tmp_path / "gpus.csv"
        listing.write_text("".join(line + "\n" for line in lines))
        fake_bin.add("nvidia-smi", script=f"cat {shlex.quote(str(listing))}", exit_code=exit_code)

    return install


@pytest.fixture
def echo(monkeypatch):
    with EchoServer() as server:
        monkeypatch.setattr(system, "PUBLIC_IP_CHECK_URL", server.url)
        monkeypatch.setattr(system, "public_ip", None)
        yield server


# ---- loading -----------------------------------------------------------------------------------

FUNCTIONS = """get_os_name get_os_user_name is_64bits get_linux_distribution_info
is_inside_google_colab is_inside_container is_inside_gcloud_vm get_machine_specifications
get_public_ip get_private_ip get_free_tcp_port get_os_information get_cpu_information
get_gpu_information get_memory_information get_boot_information get_all_information run_command
run_commands run_executable_file program_exists pip_install install_packages install_package_list
uninstall_packages delete_gcloud_vm get_home_path join_paths get_absolute_path
get_filename_from_url delete_file create_file_symlink create_folder_symlink chown hide_folder
is_using_raw_code set_using_raw_code load_code_path unload_code_path import_class""".split()


def test_loading_binds_imports_globals_and_forty_functions(run_python):
    result = run_python("""
        import importlib, sys
        system = importlib.import_module("zorbel.__internal.utils.system")
        info = importlib.import_module("zorbel.__internal.utils.io.info")
        import datetime, urllib.parse, cpuinfo, distro, psutil, requests
        assert system.__file__.endswith(".so")
        assert system.io_info is info
        assert system.datetime is datetime.datetime and system.timezone is datetime.timezone
        assert system.urlparse is urllib.parse.urlparse and system.cpuinfo is cpuinfo
        for name in ["platform", "os", "getpass", "shutil", "psutil", "requests", "subprocess",
                     "sys", "distro", "socket", "importlib", "pkgutil", "asyncio"]:
            assert getattr(system, name) is sys.modules[name], name
        assert system.using_raw_code is True and system.public_ip is None
        assert system.PUBLIC_IP_CHECK_URL.startswith("https://")
        assert "GPUtil" not in sys.modules
        print(" ".join(n for n, v in vars(system).items() if callable(v) and not isinstance(v, type)
                       and getattr(v, "__module__", None) == system.__name__))
    """)
    assert result.stdout.split() == FUNCTIONS


def test_a_missing_library_fails_the_loading(run_python):
    result = run_python("""
        import sys, importlib
        sys.modules["distro"] = None
        try:
            importlib.import_module("zorbel.__internal.utils.system")
        except ImportError as error:
            print(type(error).__name__, error)
    """)
    assert result.stdout.startswith("ModuleNotFoundError") and "distro" in result.stdout


def test_a_library_already_in_sys_modules_counts_as_installed(run_python):
    # A module made at run time has no __spec__; the finders refuse to describe it.
    result = run_python("""
        import sys, types, importlib
        stand_in = types.ModuleType("distro")
        assert stand_in.__spec__ is None
        sys.modules["distro"] = stand_in
        system = importlib.import_module("zorbel.__internal.utils.system")
        print(system.distro is stand_in)
    """)
    assert result.stdout == "True\n"


# ---- identity and environment ------------------------------------------------------------------

@pytest.mark.parametrize("reported, expected", [
    (("Debian GNU/Linux", "12", "bookworm"), ("debian", "12")),
    (("Ubuntu", "22.04", "jammy"), ("ubuntu", "22.04")),
    (("Linux Mint", "21.2", "victoria"), ("linux mint", "21.2")),
    (("Ubuntu on Debian", "x", ""), ("debian", "x")),
    (("", "", ""), ("", "")),
])
def test_linux_distribution(monkeypatch, reported, expected):
    monkeypatch.setattr(system, "distro", types.SimpleNamespace(linux_distribution=lambda: reported))
    assert system.get_linux_distribution_info() == expected


def test_identity_matches_the_host(monkeypatch):
    assert system.get_os_name() == platform.system()
    monkeypatch.setattr(platform, "system", lambda: "Plan9")
    assert system.get_os_name() == "Plan9"
    import getpass
    assert system.get_os_user_name() == getpass.getuser()


@pytest.mark.parametrize("maxsize, expected", [
    (2**31 - 1, False), (2**32, False), (2**32 + 1, True), (2**63 - 1, True)])
def test_is_64bits_compares_the_interpreter_word_size(monkeypatch, maxsize, expected):
    monkeypatch.setattr(system, "sys", types.SimpleNamespace(maxsize=maxsize))
    assert system.is_64bits() is expected


@pytest.mark.parametrize("function, variable", [
    ("is_inside_google_colab", "COLAB_GPU"),
    ("is_inside_container", "ZORBEL_ALGORITHM_CONTAINER"),
    ("is_inside_gcloud_vm", "GCLOUD_VM_NAME"),
])
def test_environment_markers_test_presence_only(monkeypatch, function, variable):
    monkeypatch.delenv(variable, raising=False)
    assert getattr(system, function)() is False
    monkeypatch.setenv(variable, "")
    assert getattr(system, function)() is True


# ---- machine specifications --------------------------------------------------------------------

def test_specifications_record(gpus, fake_bin, echo):
    gpus(A100_0, T4_2, A100_1)
    record = system.get_machine_specifications()
    assert list(record) == ["name", "os", "private_ip", "public_ip", "cpu", "gpus", "disk"]
    assert record["name"] == platform.uname().node
    assert record["os"] == "linux"
    socket.inet_aton(record["private_ip"])
    assert record["public_ip"] == "203.0.113.7"
    assert isinstance(record["cpu"], str) and record["cpu"]
    assert list(record["gpus"].items()) == [("NVIDIA A100", 2), ("Tesla T4", 1)]
    assert list(record["disk"]) == ["total", "used", "free"]
    assert record["disk"]["total"] == shutil.disk_usage("/").total
    assert all(type(v) is int for v in record["disk"].values())
    assert list(json.loads(json.dumps(record))) == list(record)
    assert fake_bin.calls("nvidia-smi") == [GPU_QUERY]


@pytest.mark.parametrize("os_name, expected", [
    ("Darwin", "macos"), ("Windows", "windows"), ("Linux", "linux"), ("", "")])
def test_specifications_os_name(monkeypatch, echo, os_name, expected):
    monkeypatch.setattr(platform, "system", lambda: os_name)
    assert system.get_machine_specifications()["os"] == expected


@pytest.mark.parametrize("lines, exit_code", [
    ([A100_0], 9),                      # the query fails
    (["0, GPU-aaaa, not enough"], 0),   # output that cannot be read
    ([], 0),                            # no GPU
], ids=["failing-query", "garbage", "empty"])
def test_specifications_without_gpus(gpus, echo, lines, exit_code):
    gpus(*lines, exit_code=exit_code)
    record = system.get_machine_specifications()
    assert record["gpus"] == {} and list(record)[-1] == "disk"


@pytest.mark.parametrize("brand_keys, expected", [
    ({"brand_raw": "Raw CPU", "brand": "Old CPU"}, "Raw CPU"),
    ({"brand": "Old CPU"}, "Old CPU"),
])
def test_specifications_cpu_brand(monkeypatch, echo, brand_keys, expected):
    monkeypatch.setattr(system, "cpuinfo", types.SimpleNamespace(get_cpu_info=lambda: brand_keys))
    assert system.get_machine_specifications()["cpu"] == expected


def test_specifications_cpu_brand_from_the_kernel_table(monkeypatch, echo):
    monkeypatch.setattr(system, "cpuinfo", types.SimpleNamespace(get_cpu_info=lambda: {}))
    with open("/proc/cpuinfo") as table:
        models = [line.split(":", 1)[1].strip() for line in table if line.startswith("model name")]
    if models:
        assert system.get_machine_specifications()["cpu"] == models[0]
    else:
        with pytest.raises(KeyError, match="brand_raw"):
            system.get_machine_specifications()


def test_specifications_let_host_failures_through(monkeypatch, echo):
    def broken(path):
        raise PermissionError(path)
    monkeypatch.setattr(shutil, "disk_usage", broken)
    with pytest.raises(PermissionError):
        system.get_machine_specifications()


def test_specifications_offline():
    if shutil.which("unshare") is None or subprocess.run(["unshare", "-n", "true"]).returncode:
        pytest.skip("needs a private network namespace (unshare -n, as root)")
    code = textwrap.dedent("""
        import importlib, json
        system = importlib.import_module("zorbel.__internal.utils.system")
        print(json.dumps(system.get_machine_specifications()))
    """)
    result = subprocess.run(["unshare", "-n", sys.executable, "-c", code], capture_output=True,
                            text=True, timeout=60, check=True)
    record = json.loads(result.stdout)
    assert list(record) == ["name", "os", "private_ip", "public_ip", "cpu", "gpus", "disk"]
    assert record["private_ip"] == "127.0.0.1" and record["public_ip"] is None


# ---- public address ----------------------------------------------------------------------------

@pytest.mark.parametrize("body, expected", [
    (b"203.0.113.7\n", "203.0.113.7"), (b"  198.51.100.1 \r\n", "198.51.100.1"), (b"", "")])
def test_public_ip_is_asked_once_and_cached(echo, body, expected):
    echo.body = body
    assert system.get_public_ip() == expected
    echo.body = b"192.0.2.99"
    assert system.get_public_ip() == expected
    assert system.public_ip == expected and echo.requests == 1


def test_public_ip_failure_is_null_and_asks_again(echo):
    echo.status = 503
    assert system.get_public_ip() is None and system.public_ip is None
    echo.status = 200
    assert system.get_public_ip() == "203.0.113.7"
    assert echo.requests == 2


def test_public_ip_unreachable_or_silent_service_gives_null(echo, monkeypatch):
    with socket.socket() as unused:
        unused.bind(("127.0.0.1", 0))
        port = unused.getsockname()[1]
    monkeypatch.setattr(system, "PUBLIC_IP_CHECK_URL", f"http://127.0.0.1:{port}/")
    assert system.get_public_ip() is None
    monkeypatch.setattr(system, "PUBLIC_IP_CHECK_URL", echo.url)
    echo.hang = True
    assert system.get_public_ip() is None  # the request times out
    assert echo.requests == 1 and system.public_ip is None


def test_private_ip_and_free_port():
    socket.inet_aton(system.get_private_ip())
    port = system.get_free_tcp_port()
    assert type(port) is int and port > 0
    with socket.socket() as sock:
        sock.bind(("", port))


def test_private_ip_falls_back_without_a_route(monkeypatch):
    closed = []

    class NoRoute:
        def __init__(self, *args):
            pass

        def connect(self, address):
            raise OSError("Network is unreachable")

        def close(self):
            closed.append(True)

    monkeypatch.setattr(system, "socket", types.SimpleNamespace(
        socket=NoRoute, AF_INET=socket.AF_INET, SOCK_DGRAM=socket.SOCK_DGRAM))
    assert system.get_private_ip() == "127.0.0.1"
    assert closed == [True]


# ---- host report -------------------------------------------------------------------------------

OS_LABELS = ["OS", "System Name", "System Release", "System Version", "System Machine"]
CPU_LABELS = ["System Processor", "System CPU Physical Cores", "System CPU Total Cores",
              "System CPU Max Frequency (Mhz)", "System CPU Min Frequency (Mhz)",
              "System CPU Current Frequency (Mhz)", "System Total CPU Usage (%)"]
MEMORY_LABELS = ["System Total Virtual Memory (B)", "System Available Virtual Memory (B)",
                 "System Used Virtual Memory (B)", "System Used Virtual Memory (%)",
                 "System Total Swap Memory (B)", "System Available Swap Memory (B)",
                 "System Used Swap Memory (B)", "System Used Swap Memory (%)"]
BOOT_LABELS = ["System Boot Timestamp", "System Boot Time (UTC)"]


def test_host_report_sections_and_order(gpus, monkeypatch):
    gpus(A100_0, A100_1)
    freq = types.SimpleNamespace(max=3000.0, min=800.0, current=2100.5)
    monkeypatch.setattr(system.psutil, "cpu_freq", lambda: freq)
    report = system.get_all_information()
    gpu_labels = ["System GPU Count"] + [
        f"System GPU {i} | {suffix}" for i in (0, 1) for suffix in
        ["Name", "Usage (MB)", "Usage (%)", "Free (MB)", "Total (MB)", "Temperature (C)", "UUID"]]
    assert list(report) == OS_LABELS + CPU_LABELS + gpu_labels + MEMORY_LABELS + BOOT_LABELS
    assert report["OS"] == platform.system()
    assert report["System CPU Max Frequency (Mhz)"] == 3000.0
    assert report["System CPU Current Frequency (Mhz)"] == 2100.5
    assert report["System GPU Count"] == 2
    assert report["System GPU 0 | Name"] == "NVIDIA A100"
    assert report["System GPU 0 | Usage (%)"] == 12.35
    assert report["System GPU 0 | Usage (MB)"] == 1024.0
    assert report["System GPU 0 | Free (MB)"] == 39936.0
    assert report["System GPU 0 | Temperature (C)"] == 41.0
    assert report["System GPU 1 | UUID"] == "GPU-bbbb"
    assert math.isnan(report["System GPU 1 | Temperature (C)"])
    assert report["System Available Swap Memory (B)"] == system.psutil.swap_memory().free


def test_host_report_on_macos(monkeypatch):
    monkeypatch.setattr(platform, "system", lambda: "Darwin")
    assert system.get_os_information()["OS"] == "Mac OS X"


@pytest.mark.parametrize("lines, exit_code, expected", [
    ([], 0, {"System GPU Count": 0}),
    ([A100_0], 1, {"System GPU Count": 0}),   # a failing driver query lists no GPU
    (["x, y"], 0, {}),                       # output that cannot be read
])
def test_gpu_report_without_gpus(gpus, lines, exit_code, expected):
    gpus(*lines, exit_code=exit_code)
    assert system.get_gpu_information() == expected
    labels = list(system.get_all_information())
    assert ("System GPU Count" in labels) == bool(expected) and "OS" in labels


def test_cpu_report_is_empty_without_a_frequency_reading(monkeypatch):
    monkeypatch.setattr(system.psutil, "cpu_freq", lambda: None)
    assert system.get_cpu_information() == {}
    assert "System Processor" not in system.get_all_information()


@pytest.mark.parametrize("section, reading", [
    ("get_memory_information", "virtual_memory"), ("get_boot_information", "boot_time")])
def test_memory_and_boot_failures_reach_the_caller_but_empty_the_whole_report(monkeypatch, section,
                                                                               reading):
    def broken():
        raise RuntimeError("no reading")
    monkeypatch.setattr(system.psutil, reading, broken)
    with pytest.raises(RuntimeError):
        getattr(system, section)()
    assert system.get_all_information() == {}


@pytest.fixture
def tokyo_time(monkeypatch):
    monkeypatch.setenv("TZ", "Asia/Tokyo")
    time.tzset()
    yield
    monkeypatch.undo()
    time.tzset()


def test_boot_time_is_formatted_in_utc(monkeypatch, tokyo_time):
    monkeypatch.setattr(system.psutil, "boot_time", lambda: 1704089104.75)
    assert system.get_boot_information() == {
        "System Boot Timestamp": 1704089104.75, "System Boot Time (UTC)": "2024-01-01T06:05:04"}
