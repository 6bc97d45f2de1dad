"""The `zorbel` command, run as the installed console script in a private HOME against the
loopback platform.

Handlers hand their work to controllers that stand in for the platform; where a test is about
what the command passes to them, a `sitecustomize` on PYTHONPATH puts recording controllers in
their place inside the command's own process (see RECORDER)."""
import fcntl
import json
import os
import re
import select
import signal
import sqlite3
import subprocess
import sys
import textwrap
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from conftest import load
from fakes.datasets import make_dataset, png_header
from fakes.rest_platform import Reply

ZORBEL = str(Path(sys.executable).with_name("zorbel"))
ANSI = re.compile(r"\x1b\[[0-9;]*m")
TAG = "[zorbel]"
API_VERSION = "v1"
PACKAGE_VERSION = load("zorbel").PACKAGE_VERSION
SUPPORT = "support@zorbel.ai"
SUBCOMMANDS = ["setup", "login", "logout", "install", "remove", "ls", "ps", "kill", "connect",
               "unregister", "set-project", "translate"]


def plain(text):
    return ANSI.sub("", text)


# -- the command ------------------------------------------------------------------------------

class Zorbel:
    """Runs the console script with a private HOME; `record` puts the recording controllers in
    place and collects what they were called with."""

    def __init__(self, home, tmp_path, root="/v1"):
        self.home = home
        self.calls_path = tmp_path / "calls.jsonl"
        self.recorder = tmp_path / "recorder"
        self.root = root  # where this machine's platform API lives on the loopback platform
        self.env = dict(os.environ, HOME=str(home), COLUMNS="100", PYTHONIOENCODING="utf-8")
        self.env.pop("PYTHONPATH", None)

    def record(self):
        self.recorder.mkdir(exist_ok=True)
        (self.recorder / "sitecustomize.py").write_text(RECORDER)
        self.env["PYTHONPATH"] = str(self.recorder)
        self.env["ZORBEL_TEST_CALLS"] = str(self.calls_path)
        return self

    def calls(self):
        if not self.calls_path.exists():
            return []
        return [tuple(json.loads(line)) for line in self.calls_path.read_text().splitlines()]

    def __call__(self, *argv, input="", timeout=60):
        result = subprocess.run([ZORBEL, *argv], env=self.env, input=input, capture_output=True,
                                text=True, timeout=timeout, cwd=self.home)
        result.out = plain(result.stdout)
        return result

    def interrupted(self, *argv, after, settle=0.2, timeout=30):
        """Starts the command, sends Ctrl-C `settle` seconds after `after` (a text on its
        output, or a function that says when) and returns the finished process with its whole
        output."""
        process = subprocess.Popen([ZORBEL, *argv], env=self.env, stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=self.home)
        seen = b""
        deadline = time.monotonic() + timeout
        ready = after if callable(after) else lambda: after in plain(seen.decode(errors="replace"))
        try:
            while not ready():
                remaining = deadline - time.monotonic()
                assert remaining > 0, f"never saw {after!r} in {seen!r}"
                readable, _, _ = select.select([process.stdout], [], [], min(remaining, 0.02))
                if readable:
                    chunk = os.read(process.stdout.fileno(), 65536)
                    assert chunk, f"the command ended before {after!r}: {seen!r}"
                    seen += chunk
            time.sleep(settle)  # let it settle into the blocking call
            process.send_signal(signal.SIGINT)
            rest, err = process.communicate(timeout=timeout)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
        process.out = plain((seen + rest).decode())
        process.err = err.decode()
        return process

    def python(self, code):
        """Runs `code` in a fresh interpreter of the venv with this HOME; returns its stdout."""
        env = dict(self.env)
        env.pop("PYTHONPATH", None)
        result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env,
                                capture_output=True, text=True, timeout=60, cwd=self.home)
        assert result.returncode == 0, result.stderr
        return result.stdout

    def point_at(self, api_base_url, version=API_VERSION, ws_base_url="ws://127.0.0.1:9/ws"):
        """What a setup leaves behind (system folder, tables, endpoints), aimed at `api_base_url`."""
        self.python(f"""
            import os
            from zorbel.__internal.data import config
            os.makedirs(config.system_folder_path, exist_ok=True)
            from zorbel.__internal.data.persistance import api, config as persistance_config
            persistance_config.create_tables()
            api.save({version!r}, {api_base_url!r}, {ws_base_url!r})
            """)

    def account(self):
        """The main stored account as (username, token, project_key), or None."""
        return json.loads(self.python("""
            import json
            from zorbel.__internal.data.persistance import accounts
            account = accounts.get()
            print(json.dumps(None if account is None else
                             [account.username, account.token, account.project_key]))
            """))


RECORDER = r'''
"""Recording controllers, put in place of the real ones before the command imports them."""
import asyncio
import json
import os
import sys
import types

import zorbel.__internal.controllers.algorithm
import zorbel.__internal.controllers.dataset
import zorbel.__internal.controllers.machines
import zorbel.__internal.controllers.setup

CALLS = os.environ["ZORBEL_TEST_CALLS"]


def plain(value):
    if hasattr(value, "__dict__") and not callable(value):
        return {k: v for k, v in vars(value).items() if k != "func"}
    return value


def record(name, *args, **kwargs):
    with open(CALLS, "a") as calls:
        calls.write(json.dumps([name, [plain(a) for a in args],
                                {k: plain(v) for k, v in kwargs.items()}]) + "\n")


def module(name, **functions):
    fake = types.ModuleType(name)
    for attribute, function in functions.items():
        setattr(fake, attribute, function)
    sys.modules[name] = fake
    package, _, leaf = name.rpartition(".")
    setattr(sys.modules[package], leaf, fake)


def recorder(name):
    return lambda *args, **kwargs: record(name, *args, **kwargs)


def say(text):
    print(text, flush=True)


async def install(args):
    record("install", args)
    if args.algorithm_name == "slow":
        say("installing slowly")
        await asyncio.sleep(60)


class DatasetTranslator:
    def __init__(self, args, remote=None, retry=False, from_cli=False):
        record("DatasetTranslator", args=args, from_cli=from_cli)
        self.args, self.translating, self.task = args, False, None
        self.loop = asyncio.get_event_loop()

    async def translate(self):
        self.translating = True
        self.task = self.loop.create_task(self.__translate())

    async def __translate(self):
        mode = self.args.format
        await asyncio.sleep(0.3)
        if mode == "slow":
            say("translating slowly")
            await asyncio.sleep(60)
        if mode == "broken":
            raise ValueError("the dataset has no manifest")
        os.makedirs(self.args.output)
        open(os.path.join(self.args.output, "done"), "w").close()
        say("dataset translated successfully")
        self.translating = False


module("zorbel.__internal.controllers.setup.common", run=recorder("run"))
module("zorbel.__internal.controllers.algorithm.setup", install=install)
module("zorbel.__internal.controllers.algorithm.operations",
       **{name: recorder(name) for name in
          ["list_running", "list_installed", "remove_algorithm", "kill_algorithm"]})
module("zorbel.__internal.controllers.machines.setup",
       connect=recorder("connect"), unregister=recorder("unregister"))
module("zorbel.__internal.controllers.machines.operations",
       list=recorder("list"), list_all=recorder("list_all"))
module("zorbel.__internal.controllers.dataset.setup", DatasetTranslator=DatasetTranslator)
'''


VERSIONS = {"on_maintenance": False, "python_package": PACKAGE_VERSION, "api": API_VERSION}


@pytest.fixture
def zorbel(home, tmp_path):
    return Zorbel(home, tmp_path)


@pytest.fixture
def platform(fake_platform):
    """The loopback platform, serving this package and API version."""
    fake_platform.reply("GET", "/v1/versions/", 200, VERSIONS)
    return fake_platform


@pytest.fixture
def ready(zorbel, platform):
    """A set-up machine whose platform serves this package and API version."""
    zorbel.point_at(platform.url + "/v1")
    return zorbel


def version_requests(platform, root="/v1"):
    return [r for r in platform.requests if r.path == root + "/versions/"]


# Every run of the command spends most of its time starting up, so the cases of a table run at
# the same time, each on a machine (home, recorder, API root) of its own.

def in_parallel(function, cases):
    """Calls function(*arguments) for every case of `cases` (name -> arguments) at once and
    returns the results in order; fails naming every case whose call failed."""
    with ThreadPoolExecutor(max_workers=max(1, min(len(cases), 16))) as pool:
        futures = {name: pool.submit(function, *arguments) for name, arguments in cases.items()}
    failures = [f"{name}: {type(future.exception()).__name__}: {future.exception()}"
                for name, future in futures.items() if future.exception() is not None]
    if failures:
        pytest.fail("\n\n".join(failures))
    return [future.result() for future in futures.values()]


def machines(tmp_path, count, platform=None):
    """`count` machines with homes of their own; given a platform, each is set up against its
    own API root there, which serves this package and API version."""
    def machine(index):
        folder = tmp_path / f"machine{index}"
        home = folder / "home"
        home.mkdir(parents=True)
        machine = Zorbel(home, folder, root=f"/m{index}/v1")
        if platform is not None:
            platform.reply("GET", machine.root + "/versions/", 200, VERSIONS)
            machine.point_at(platform.url + machine.root)
        return machine

    return in_parallel(machine, {f"machine {index}": (index,) for index in range(count)})


def table(cases, tmp_path, platform=None, name=repr):
    """The cases paired with a machine each: name -> (case, machine)."""
    named = {name(case): (case, machine)
             for case, machine in zip(cases, machines(tmp_path, len(cases), platform))}
    assert len(named) == len(cases), "case names must differ"
    return named


# -- help -------------------------------------------------------------------------------------

def laid_out(name, standard_help):
    """The custom help's block for one sub-command, from that sub-command's standard help."""
    lines = [f" ○ {name.upper()}:"]
    for piece in standard_help.split("\n"):
        lines += ["", f"    • {piece}", ""] if ":" in piece else [f"        {piece}"]
    return lines + ["", ""]


LOGOUT_BLOCK = [
    " ○ LOGOUT:", "", "    • usage: zorbel logout [-h]", "", "        ", "",
    "    • options:", "", "          -h, --help  show this help message and exit", "        ",
    "", "",
]


def standard_helps(zorbel):
    """Each sub-command's own help, as the library prints it for "zorbel NAME -h"."""
    return json.loads(zorbel.python(f"""
        import contextlib, io, json, sys
        from zorbel.__internal.cli import main
        helps = []
        for name in {SUBCOMMANDS!r}:
            sys.argv = ["zorbel", name, "-h"]
            with contextlib.redirect_stdout(io.StringIO()) as text:
                try:
                    main()
                except SystemExit:
                    pass
            helps.append(text.getvalue())
        print(json.dumps(helps))
        """))


def test_help_lays_out_every_subcommand_in_order(ready, platform):
    runs = {" ".join(argv): (argv,) for argv in ([], ["-h"], ["--help"], ["--help", "logout"],
                                                 ["logout", "-h"])}
    *outputs, logout_help = in_parallel(lambda argv: ready(*argv), runs)
    helps = standard_helps(ready)
    for result in outputs:
        assert result.returncode == 0 and result.stderr == ""
        assert result.stdout == outputs[0].stdout
    assert version_requests(platform) == []

    lines = outputs[0].stdout.split("\n")
    assert lines[:3] == ["", " Zorbel CLI", ""] and lines[-1] == ""
    assert helps[SUBCOMMANDS.index("logout")] == logout_help.stdout
    blocks = [laid_out(name, text) for name, text in zip(SUBCOMMANDS, helps)]
    assert lines[3:-1] == [line for block in blocks for line in block]
    assert LOGOUT_BLOCK in blocks
    headings = [line for line in lines if line.startswith(" ○ ")]
    assert headings == [f" ○ {name.upper()}:" for name in SUBCOMMANDS]
    assert headings[-2] == " ○ SET-PROJECT:"


def test_help_bullets_any_piece_with_a_colon(capsys):
    import argparse

    parser = argparse.ArgumentParser(prog="zorbel", add_help=False)
    run = parser.add_subparsers(dest="action").add_parser("run")
    run.add_argument("--at", help="when: now or later")
    load("zorbel.__internal.cli").print_help(parser=parser)
    lines = capsys.readouterr().out.split("\n")
    assert lines == ["", " Zorbel CLI", ""] + laid_out("run", run.format_help()) + [""]
    assert [line for line in lines if "when: now or later" in line][0].startswith("    • ")


# Libraries that only the commands use; the help must not pay for loading them.
HEAVY = ["sqlalchemy", "requests", "httpx", "urllib3", "cpuinfo", "psutil", "distro", "yaml",
         "zorbel.__internal.controllers.setup.common", "zorbel.__internal.utils.io.operations"]


def test_help_loads_only_what_it_uses_and_later_names_stay_replaceable(run_python):
    out = run_python(f"""
        import sys, types
        sys.argv = ["zorbel", "--help"]
        from zorbel.__internal import cli
        cli.main()
        print(sorted(name for name in {HEAVY!r} if name in sys.modules))
        # A name imported on first use is an ordinary module attribute: replaced before that
        # use, the replacement is what the handler reaches, and the real module never loads.
        runs = []
        cli.common_setup_controller = types.SimpleNamespace(run=lambda args: runs.append(args.version))
        sys.argv = ["zorbel", "setup", "-v", "v9", "-s", "ocr"]
        cli.main()
        print(runs, "zorbel.__internal.controllers.setup.common" in sys.modules)
        print(cli.asyncio is __import__("asyncio"))
    """).stdout.splitlines()
    assert out[-4:] == ["[]", f"{TAG} setting up ocr subfield...", "['v9'] False", "True"]



# -- output streams ---------------------------------------------------------------------------

def into_closing_pipe(machine, argv, lines):
    """Runs the command with its output into a pipe of one page whose reader takes `lines`
    lines and then closes (none: closed before the command starts); returns the process, its
    standard error and what the reader took."""
    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 4096)
    if not lines:
        os.close(read_end)
    try:
        process = subprocess.Popen([ZORBEL, *argv], env=machine.env, stdin=subprocess.DEVNULL,
                                   stdout=write_end, stderr=subprocess.PIPE, cwd=machine.home)
    finally:
        os.close(write_end)
    taken = b""
    if lines:
        try:
            while taken.count(b"\n") < lines:
                chunk = os.read(read_end, 1)
                assert chunk, f"the output ended after {taken!r}"
                taken += chunk
        finally:
            os.close(read_end)
    err = process.communicate(timeout=60)[1]
    return process, err.decode(), taken


def test_output_into_a_pipe_that_closes_ends_without_a_traceback(ready, platform):
    # Narrow columns make the help longer than the pipe holds, so the command is still
    # writing when the reader goes: `zorbel --help | head -2`.
    ready.env["COLUMNS"] = "10"
    assert len(ready("--help").stdout.encode()) > 4096
    process, err, taken = into_closing_pipe(ready, ["--help"], 2)
    assert taken == b"\n Zorbel CLI\n"
    assert (process.returncode, err) == (141, "")

    # A command's own line, and the error line that reports its failure, find no reader.
    process, err, _ = into_closing_pipe(ready, ["logout"], 0)
    assert (process.returncode, err) == (141, "")
    assert len(version_requests(platform)) == 1


def test_help_on_consoles_that_lack_its_bullets(zorbel, latin1_locale):
    def help_bytes(**settings):
        env = {k: v for k, v in zorbel.env.items() if k != "PYTHONIOENCODING"}
        env.update(settings)
        result = subprocess.run([ZORBEL, "--help"], env=env, capture_output=True, timeout=60,
                                cwd=zorbel.home)
        assert (result.returncode, result.stderr) == (0, b""), result.stderr.decode()
        return result.stdout

    consoles = {
        "PYTHONIOENCODING=ascii": ({"PYTHONIOENCODING": "ascii"}, "ascii"),
        "PYTHONIOENCODING=latin-1": ({"PYTHONIOENCODING": "latin-1"}, "latin-1"),
        "Latin-1 locale": (latin1_locale, "latin-1"),
        "UTF-8 locale": ({"LC_ALL": "C.UTF-8"}, "utf-8"),
    }
    utf8 = help_bytes(PYTHONIOENCODING="utf-8")
    assert " ○ SETUP:".encode() in utf8 and "    • usage:".encode() in utf8
    outputs = in_parallel(lambda settings: help_bytes(**settings),
                          {name: (settings,) for name, (settings, _) in consoles.items()})
    for (name, (_, encoding)), output in zip(consoles.items(), outputs):
        expected = utf8.decode()
        if encoding != "utf-8":
            expected = expected.replace("○", "?").replace("•", "?")
        assert output == expected.encode(encoding), name


# -- parsing ----------------------------------------------------------------------------------

PARSED = [
    (["install", "yolo", "-v", "2", "-w", "a.pt", "b.pt"],
     [("install", [{"algorithm_name": "yolo", "version": "2", "weights": ["a.pt", "b.pt"]}], {})]),
    (["install", "yolo", "-v"],
     [("install", [{"algorithm_name": "yolo", "version": None, "weights": None}], {})]),
    (["install"], [("install", [{"algorithm_name": None, "version": None, "weights": None}], {})]),
    (["remove", "yolo"], [("remove_algorithm", [{"algorithm_name": "yolo"}], {})]),
    (["ls"], [("list_installed", [], {})]),
    (["ls", "machine"], [("list", [], {})]),
    (["ls", "machines", "--project-key", "P1"], [("list_all", ["P1"], {})]),
    (["ls", "machines"], [("list_all", [None], {})]),
    (["ls", "Machine"], []),
    (["ps"], [("list_running", [], {})]),
    (["kill", "c0ffee"], [("kill_algorithm", [{"algorithm_id": "c0ffee"}], {})]),
    (["connect", "--project-key", "P1", "--uuid", "M1"],
     [("connect", [{"project_key": "P1", "uuid": "M1"}], {})]),
    (["connect"], [("connect", [{"project_key": None, "uuid": None}], {})]),
    (["unregister", "M1"], [("unregister", [{"machine_uuid": "M1"}], {})]),
]


def test_subcommands_hand_their_options_to_the_controllers(platform, tmp_path):
    def check(case, machine):
        argv, calls = case
        result = machine.record()(*argv)
        assert result.returncode == 0, result.stderr
        expected = [(name, [dict(a, help=False, action=argv[0]) if isinstance(a, dict) else a
                            for a in args], kwargs) for name, args, kwargs in calls]
        assert machine.calls() == expected
        assert result.out == ""

    in_parallel(check, table(PARSED, tmp_path, platform, name=lambda case: " ".join(case[0])))


BAD_COMMAND_LINES = [
    (["setup"], "the following arguments are required: -v/--version"),
    (["translate", "-i", "in", "-o", "out"], "the following arguments are required: -f/--format"),
    (["translate"], "the following arguments are required: -i/--input, -o/--output, -f/--format"),
    (["deploy"], "invalid choice: 'deploy'"),
    (["ps", "--all"], "unrecognized arguments: --all"),
    (["-h", "setup"], "the following arguments are required: -v/--version"),
]


def test_the_library_refuses_bad_command_lines_before_anything_runs(platform, tmp_path):
    def check(case, machine):
        argv, message = case
        result = machine.record()(*argv)
        assert result.returncode == 2
        assert message in result.stderr and "usage: zorbel" in result.stderr
        assert result.stdout == "" and machine.calls() == []
        assert version_requests(platform, machine.root) == []

    in_parallel(check, table(BAD_COMMAND_LINES, tmp_path, platform,
                             name=lambda case: " ".join(case[0])))


# -- the version gate -------------------------------------------------------------------------

M1 = (f"{TAG} ERROR: this package was installed incorrectly, or you are using a deprecated "
      "version of our API. Please, reinstall this package properly from the instructions our "
      "platform provides.\n")
M2 = (f"{TAG} we are currently upgrading Zorbel to its latest version. You will be able to use "
      "it again shortly. We will send you an email to let you know when the new version of "
      "Zorbel is ready to use. If you have any questions, please contact us at "
      f"{SUPPORT}.\n")


def versions(**changes):
    body = {"on_maintenance": False, "python_package": PACKAGE_VERSION, "api": API_VERSION}
    body.update(changes)
    return {k: v for k, v in body.items() if v is not None}


def missing(key):
    return (f"{TAG} ERROR: unexpected reply from our servers: the version check lacks \"{key}\"."
            f" Please, try again later, and if this keeps happening contact us at {SUPPORT}.\n")


REFUSALS = {
    "500": (500, versions(), M1),
    "201": (201, versions(), M1),
    "204": (204, None, M1),
    "maintenance-first": (200, versions(on_maintenance=True, python_package="9.9.9", api="v9"), M2),
    "newer-package-first": (200, versions(python_package="9.9.9", api="v9"),
        f"{TAG} there is a new version of the zorbel-ai package available. Please, update it "
        "first:\n\n1. pip install zorbel-ai==9.9.9 --force-reinstall\n2. zorbel setup --version v9\n"
        "3. zorbel login\n\n"),
    "older-package": (200, versions(python_package="0.0.1"),
        f"{TAG} there is a new version of the zorbel-ai package available. Please, update it "
        f"first:\n\n1. pip install zorbel-ai==0.0.1 --force-reinstall\n2. zorbel setup --version "
        f"{API_VERSION}\n3. zorbel login\n\n"),
    "api": (200, versions(api="v2"),
        f"{TAG} there is a new version of our API available. Please, update it first:\n\n"
        "1. zorbel setup --version v2\n2. zorbel login\n\n"),
    "no-api": (200, versions(api=None), missing("api")),
    "empty": (200, {}, missing("on_maintenance")),
    "not-json": (200, "<html>upgrading</html>", missing("on_maintenance")),
    "list": (200, ["not", "a", "mapping"], missing("on_maintenance")),
}


def test_the_gate_refuses_with_one_message(platform, tmp_path):
    def check(case, machine):
        status, body, output = REFUSALS[case]
        platform.reply("GET", machine.root + "/versions/", status, body)
        result = machine.record()("ps")
        assert result.returncode == 1 and result.stderr == ""
        assert result.out == output
        assert machine.calls() == []

    in_parallel(check, table(list(REFUSALS), tmp_path, platform, name=str))


def test_every_subcommand_but_setup_asks_the_platform_first(platform, tmp_path):
    def check(argv, machine):
        platform.reply("GET", machine.root + "/versions/", 503, {})
        result = machine.record()(*argv)
        assert result.out == M1 and machine.calls() == []
        request, = version_requests(platform, machine.root)
        assert request.method == "GET" and "Authorization" not in request.headers

    in_parallel(check, table([["logout"], ["ps"], ["translate", "-i", "a", "-o", "b", "-f", "c"],
                              ["set-project", "P1"]], tmp_path, platform, name=" ".join))


def test_a_passing_gate_runs_the_handler(ready, platform):
    assert ready.record()("ps").returncode == 0
    assert ready.calls() == [("list_running", [], {})]
    request, = version_requests(platform)
    assert json.loads(request.body) == {}


# -- setup ------------------------------------------------------------------------------------

def test_setup_runs_without_the_gate_and_leaves_a_working_machine(zorbel):
    # No platform at all: setup must not ask for versions.
    result = zorbel("setup", "-v", "v7", "-s", "none")
    assert result.returncode == 0, result.stderr
    assert result.out == f"{TAG} setting up none subfield...\n{TAG} done\n"
    assert zorbel.python("""
        from zorbel.__internal.connectors import config
        print(config.VERSION)
        """) == "v7\n"


MENU = (f"{TAG} please, select one of the following AI subfields to setup:\n\n"
        "1. Object Detection\n2. OCR\n\n")


def test_setup_takes_the_subfield_from_the_option_or_the_menu(tmp_path):
    def check(case, machine):
        argv, answer, subfield = case
        result = machine.record()("setup", "--version", "v3", *argv, input=answer)
        assert result.returncode == 0, result.stderr
        assert ("please, select" in result.out) == (not argv)
        if not argv:
            assert result.out.startswith(MENU)
        assert result.out.endswith(f"{TAG} setting up {subfield} subfield...\n")
        assert machine.calls() == [("run", [{"help": False, "action": "setup", "version": "v3",
                                             "subfield": subfield}], {})]

    in_parallel(check, table([
        (["-s", "anything"], "", "anything"),
        (["-s", "ocr"], "", "ocr"),
        ([], "1\n", "object-detection"),
        ([], "2\n", "ocr"),
    ], tmp_path))


def test_setup_refuses_any_other_menu_answer(tmp_path):
    def check(answer, machine):
        result = machine.record()("setup", "-v", "v3", input=answer)
        assert result.returncode == 1
        assert result.out.startswith(MENU)
        assert result.out.endswith(
            f"{TAG} ERROR: invalid choice, please run the setup command again.\n")
        assert "setting up" not in result.out and machine.calls() == []

    in_parallel(check, table(["3\n", "\n", " 1\n", "1 \n"], tmp_path))


# -- accounts ---------------------------------------------------------------------------------

TITLE = "\n Zorbel CLI\n\n"


def test_login_with_a_token_then_logout_then_login_with_a_password(ready, platform):
    result = ready("login", "-u", "alice", "-t", "tok-1")
    assert result.out == f"{TITLE}\n{TAG} login succeeded\n"
    assert ready.account() == ["alice", "tok-1", None]
    assert [r for r in platform.requests if r.path != "/v1/versions/"] == []

    again = ready("login", "-u", "bob", "-t", "tok-2")
    assert again.out == (f"\n{TAG} ERROR: please logout before logging in again.\n\n"
                         "    Usage: zorbel logout\n\n")
    assert ready.account() == ["alice", "tok-1", None]

    assert ready("logout").out == f"{TAG} credentials removed\n"
    assert ready.account() is None

    platform.reply("POST", "/v1/users/login/", 200, {"token": "tok-3"})
    result = ready("login", "-u", "bob", "-p", "s3cret")
    assert result.out == f"{TITLE}\n{TAG} login succeeded\n"
    login, = [r for r in platform.requests if r.path == "/v1/users/login/"]
    assert json.loads(login.body) == {"username": "bob", "password": "s3cret"}
    assert ready.account() == ["bob", "tok-3", None]
    assert "s3cret" not in result.stdout + result.stderr


def test_login_prompts_for_what_is_missing(platform, tmp_path):
    def check(case, machine):
        argv, answers = case
        platform.reply("POST", machine.root + "/users/login/", 200, {"token": "tok-9"})
        result = machine("login", *argv, input=answers)
        assert result.out.startswith(TITLE) and result.out.endswith(f"\n{TAG} login succeeded\n")
        login, = platform.requests_to(machine.root + "/users/login/")
        assert json.loads(login.body) == {"username": "carol", "password": "pw"}
        assert machine.account() == ["carol", "tok-9", None]

    in_parallel(check, table([
        (["-t", "ignored"], "carol\npw\n"),     # a token without a user name is not used
        (["-u", "carol"], "pw\n"),
        (["-p", "pw"], "carol\n"),
    ], tmp_path, platform))


def test_a_refused_login_stores_nothing(ready, platform):
    platform.reply("POST", "/v1/users/login/", 400, {"error": "wrong credentials"})
    result = ready("login", "-u", "carol", "-p", "pw")
    assert f"{TAG} ERROR: " in result.out and "login succeeded" not in result.out
    assert ready.account() is None


def test_input_that_ends_at_a_login_prompt_says_which_answer_is_missing(platform, tmp_path):
    def check(case, machine):
        argv, answers, missing = case
        result = machine("login", *argv, input=answers)
        assert result.returncode == 1
        assert result.out.endswith(f"\n{TAG} ERROR: the input ended before the {missing} was given\n")
        assert platform.requests_to(machine.root + "/users/login/") == []
        assert machine.account() is None

    in_parallel(check, table([
        ([], "", "username"),
        ([], "alice\n", "password"),
        (["-u", "alice"], "", "password"),
        (["-p", "pw"], "", "username"),
    ], tmp_path, platform))


def stored_accounts(machine):
    with sqlite3.connect(machine.home / ".zorbel" / "zorbel.db") as connection:
        return connection.execute("SELECT username, token, is_main FROM accounts").fetchall()


@pytest.mark.parametrize("names", [("alice", "bob"), ("alice", "alice")],
                         ids=["two users", "one user"])
def test_two_logins_at_once_store_one_account_and_refuse_the_other(ready, platform, names):
    # The platform answers neither login before both have asked: both commands have then
    # passed the "logout first" check, and neither has stored its account yet.
    both_asked = threading.Barrier(2, timeout=30)
    issued = []

    def answer(request):
        both_asked.wait()
        token = f"tok-{request.json()['username']}-{len(issued)}"
        issued.append(token)
        return Reply(200, {"token": token})

    platform.respond("POST", "/v1/users/login/", answer)
    for _ in range(6):
        issued.clear()
        with ThreadPoolExecutor(2) as pool:
            results = list(pool.map(lambda name: ready("login", "-u", name, "-p", "pw"), names))
        outcomes = sorted((result.returncode, result.out) for result in results)
        assert [status for status, _ in outcomes] == [0, 1], outcomes
        (_, succeeded), (_, refused) = outcomes
        assert succeeded.endswith(f"{TAG} login succeeded\n")
        assert refused == (f"{TITLE}\n{TAG} ERROR: please logout before logging in again.\n\n"
                           "    Usage: zorbel logout\n\n")
        (stored,) = stored_accounts(ready)
        assert stored[0] in names and stored[1] in issued and stored[1].startswith(f"tok-{stored[0]}-")
        assert ready("logout").returncode == 0 and stored_accounts(ready) == []


def test_set_project_needs_an_account(ready):
    result = ready("set-project", "P1")
    assert result.out == (f"{TAG} ERROR: you are not logged in, so no project was set. Please "
                          "login first.\n\n    Usage: zorbel login\n\n")
    assert "project added" not in result.out

    ready("login", "-u", "alice", "-t", "tok-1")
    assert ready("set-project", "P1").out == f"{TAG} project added successfully\n"
    assert ready.account() == ["alice", "tok-1", "P1"]


# -- Ctrl-C -----------------------------------------------------------------------------------

def test_ctrl_c_at_the_login_prompt_cancels_the_login(ready):
    process = ready.interrupted("login", after="username")
    assert process.returncode == 130, process.err
    assert process.out.startswith(TITLE)
    assert process.out.endswith(f"\n\n{TAG} login cancelled\n")
    assert "Traceback" not in process.err
    assert ready.account() is None


@pytest.mark.parametrize("argv, line", [
    pytest.param(["install", "slow"], f"installing slowly\n\n{TAG} slow installation cancelled\n",
                 id="install"),
    pytest.param(["translate", "-i", "in", "-o", "out", "-f", "slow"],
                 f"translating slowly\n\n{TAG} dataset translation cancelled\n", id="translate"),
])
def test_ctrl_c_cancels_an_installation_or_a_translation(ready, argv, line):
    process = ready.record().interrupted(*argv, after=line.split("\n")[0])
    assert process.returncode == 130, process.err
    assert process.out == line
    assert process.err == ""


def test_ctrl_c_that_the_versions_retry_takes_leaves_the_status_to_the_command(platform, tmp_path):
    """The versions request retries an attempt that Ctrl-C interrupted; the command then runs to
    its end by itself, and its status is how it ended."""
    commands = {
        "translate": (["translate", "-i", "in", "-o", "out", "-f", "yolo"],
                      "dataset translated successfully\n", "DatasetTranslator"),
        "connect": (["connect", "--project-key", "P1", "--uuid", "M1"], "", "connect"),
    }

    def check(command, machine):
        argv, ending, controller_call = commands[command]
        platform.script("GET", machine.root + "/versions/", Reply(200, VERSIONS, delay=3))
        process = machine.record().interrupted(
            *argv, after=lambda: version_requests(platform, machine.root))
        assert process.returncode == 0, process.err
        assert process.out.endswith("connection error. Retrying in 5 seconds...\n" + ending), \
            process.out
        assert len(version_requests(platform, machine.root)) == 2
        assert [call[0] for call in machine.calls()] == [controller_call]

    in_parallel(check, table(list(commands), tmp_path, platform, name=str))


def platform_dataset(root, per_split):
    classes = [{"id": 1, "name": "car", "color": "#ff0000", "is_superclass": False}]
    labels = [{"class_id": 1, "x": 1, "y": 2, "width": 30, "height": 20}]
    return make_dataset(root, {f"{split}/{index}.png": (png_header(64, 48), labels)
                               for split in ("train", "test", "valid") for index in range(per_split)},
                        classes=classes)


# Keeps the interpreter's shutdown going for a while after the command has ended.
SLOW_EXIT = """
import atexit, time
atexit.register(lambda: (print("shutting down", flush=True), time.sleep(1)))
"""


def test_ctrl_c_before_during_or_after_the_real_translation_exits_130(platform, tmp_path):
    """The real translator: interrupted while the version gate waits for its next attempt, while
    it writes, and once its last line is out while the interpreter shuts down."""
    source = platform_dataset(tmp_path / "in", 1500)

    def check(moment, machine):
        output = machine.home / "out"
        if moment == "before":
            machine.point_at("http://127.0.0.1:9/v1")  # nothing listens: the gate waits to retry
            after = "Retrying in 5 seconds..."
        elif moment == "during":
            after = "copying dataset train images"
        else:
            machine.recorder.mkdir()
            (machine.recorder / "sitecustomize.py").write_text(SLOW_EXIT)
            machine.env["PYTHONPATH"] = str(machine.recorder)
            after = "shutting down"
        process = machine.interrupted("translate", "-i", str(source), "-o", str(output), "-f",
                                      "yolo_darknet", after=after, settle=0)
        # the progress bars are on standard error; nothing else may be
        assert process.returncode == 130, process.err
        assert "Traceback" not in process.err and "Task" not in process.err, process.err
        ending = process.out.rstrip("\n").rsplit("\n", 1)[-1]
        complete = (output / "configuration.yaml").exists()
        if moment == "before":
            assert ending == f"{TAG} ERROR: connection error. Retrying in 5 seconds..."
            assert not output.exists()
        elif moment == "during":
            assert ending == f"{TAG} dataset translation cancelled" and not complete
        else:
            assert process.out.endswith(f"{TAG} dataset translated successfully\nshutting down\n")
            assert complete

    in_parallel(check, table(["before", "during", "after"], tmp_path, platform, name=str))


def test_ctrl_c_before_or_after_the_machine_link_is_up_exits_130(zorbel, platform, ws_platform):
    zorbel.point_at(platform.url + "/v1", ws_base_url=ws_platform.url)
    zorbel.python("""
        from zorbel.__internal.data.user import authentication
        authentication.save_authorization_token("alice", "tok-alice-1")
        """)
    argv = ["connect", "--project-key", "P1", "--uuid", "M1"]

    ws_platform.answer_upgrade = False  # the connection is accepted, the link never comes up
    waiting = zorbel.interrupted(*argv, after="connecting machine...", settle=0.5)
    assert waiting.returncode == 130 and waiting.err == ""
    assert undated(waiting.out) == ["connecting machine..."]

    ws_platform.answer_upgrade = True
    linked = zorbel.interrupted(*argv, after="connected")
    assert linked.returncode == 130 and linked.err == ""
    assert undated(linked.out) == ["connecting machine...", "connected", "disconnected"]


def undated(output):
    """The texts of dated log lines."""
    return [line.split(f"] {TAG} ", 1)[1] for line in output.splitlines()]


# -- the algorithm controllers --------------------------------------------------------------

def test_install_list_and_remove_an_algorithm(ready, platform):
    ready("login", "-u", "alice", "-t", "tok-1")
    platform.reply("GET", "/v1/algorithms/yolo/versions/v2/", 200, {
        "field": "computer-vision", "subfield": "object-detection", "label_format": "yolov8"})
    installed = ready("install", "yolo", "-v", "v2")
    assert installed.out.startswith(f"{TAG} installing yolo (v2)...\n{TAG} yolo installed")
    request, = platform.requests_to("/v1/algorithms/yolo/versions/v2/")
    assert request.headers["Authorization"] == "Token tok-1"

    listed = ready("ls")
    assert "yolo  computer-vision/object-detection  yolov8" in listed.out
    assert ready("remove", "yolo").out == f"{TAG} yolo removed\n"
    assert ready("ls").out == f"{TAG} no algorithms installed\n"
    assert ready("remove", "yolo").out == f"{TAG} ERROR: algorithm yolo is not installed\n"


def test_install_keeps_names_that_become_folders_plain(ready, platform):
    ready("login", "-u", "alice", "-t", "tok-1")
    assert ready("install", "../yolo").out == f"{TAG} ERROR: invalid algorithm name: ../yolo\n"
    platform.reply("GET", "/v1/algorithms/yolo/versions/default/", 200, {
        "field": "..", "subfield": "object-detection", "label_format": "yolov8"})
    refused = ready("install", "yolo")
    assert refused.out.endswith(f"{TAG} ERROR: the platform's description of yolo (default) is "
                                "incomplete or invalid\n")
    assert ready("ls").out == f"{TAG} no algorithms installed\n"


# -- translate --------------------------------------------------------------------------------

def test_translate_returns_once_the_translation_has_ended(ready, tmp_path):
    output = tmp_path / "out"
    result = ready.record()("translate", "-i", "in", "-o", str(output), "-f", "yolov8")
    assert result.out == "dataset translated successfully\n"
    assert (output / "done").exists()
    assert ready.calls() == [("DatasetTranslator", [], {
        "args": {"help": False, "action": "translate", "input": "in", "output": str(output),
                 "format": "yolov8"},
        "from_cli": True})]


def test_a_failed_translation_is_reported(ready):
    result = ready.record()("translate", "-i", "in", "-o", "out", "-f", "broken")
    assert result.returncode == 1
    assert result.out == f"{TAG} ERROR: the dataset has no manifest\n"


# -- exit status ------------------------------------------------------------------------------

FAILING_COMMANDS = [
    (["login"], "", f"username: \n{TAG} ERROR: the input ended before the username was given\n"),
    (["kill", "c0ffee"], "", f"{TAG} ERROR: the container engine cannot be reached. Please, check "
                             "that Docker is installed and running\n"),
    (["remove", "yolo"], "", f"{TAG} ERROR: algorithm yolo is not installed\n"),
    (["set-project", "P1"], "", f"{TAG} ERROR: you are not logged in, so no project was set. "
                                "Please login first.\n\n    Usage: zorbel login\n\n"),
]


def test_a_command_that_ends_on_an_error_exits_1(platform, tmp_path):
    def check(case, machine):
        argv, answers, output = case
        machine.env["DOCKER_HOST"] = f"unix://{tmp_path}/no-engine.sock"
        result = machine(*argv, input=answers)
        assert result.returncode == 1 and result.out.endswith(output), result.out

    in_parallel(check, table(FAILING_COMMANDS, tmp_path, platform, name=lambda case: case[0][0]))


def test_only_the_last_log_line_of_the_handler_decides(monkeypatch, capsys):
    cli = load("zorbel.__internal.cli")
    log = load("zorbel.__internal.utils.log")
    endings = {"recovered": ([log.error, log.info], None), "failed": ([log.info, log.error], 1),
               "silent": ([], None), "prints after the error": ([log.error, print], 1)}
    for name, (calls, status) in endings.items():
        log.error("an error line before the handler runs")
        monkeypatch.setattr(cli, "setup", lambda args: [call("line") for call in calls])
        monkeypatch.setattr(sys, "argv", ["zorbel", "setup", "-v", "v1"])
        assert cli.main() == status, name
    capsys.readouterr()


# -- wrapping ---------------------------------------------------------------------------------

def test_every_handler_but_setup_needs_a_completed_setup(monkeypatch, capsys, tmp_path):
    import argparse

    cli = load("zorbel.__internal.cli")
    config = load("zorbel.__internal.data.config")
    monkeypatch.setattr(config, "system_folder_path", str(tmp_path / "missing"))
    ran = []
    monkeypatch.setattr(cli, "common_setup_controller",
                        argparse.Namespace(run=lambda args: ran.append(args.subfield)))

    refusal = (f"{TAG} ERROR: please run the zorbel setup before running this command.\n\n"
               "    Usage: zorbel setup\n\n")
    for name in ["login", "logout", "install_algorithm", "list_running_algorithms", "list_",
                 "remove_algorithm", "kill_algorithm", "connect", "unregister", "translate",
                 "set_project"]:
        getattr(cli, name)(argparse.Namespace())
        spacing = "\n" if name == "login" else ""
        assert plain(capsys.readouterr().out) == spacing + refusal, name
    cli.setup(argparse.Namespace(version="v1", subfield="ocr"))
    assert ran == ["ocr"]
