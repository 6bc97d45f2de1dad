"""The `zorbel` command, run as the installed console script in a private HOME against the
loopback platform.

Handlers hand their work to controllers that stand in for the platform; where a test is about
what the command passes to them, a `sitecustomize` on PYTHONPATH puts recording controllers in
their place inside the command's own process (see RECORDER)."""
import json
import os
import re
import select
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

from conftest import load
from fakes.fixtures import fake_platform  # noqa: F401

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

    def __init__(self, home, tmp_path):
        self.home = home
        self.calls_path = tmp_path / "calls.jsonl"
        self.recorder = tmp_path / "recorder"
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

    def interrupted(self, *argv, after, timeout=30):
        """Starts the command, sends Ctrl-C once `after` has appeared on its output and
        returns the finished process with its whole output."""
        process = subprocess.Popen([ZORBEL, *argv], env=self.env, stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=self.home)
        seen = b""
        deadline = time.monotonic() + timeout
        try:
            while after not in plain(seen.decode(errors="replace")):
                remaining = deadline - time.monotonic()
                assert remaining > 0, f"never saw {after!r} in {seen!r}"
                readable, _, _ = select.select([process.stdout], [], [], remaining)
                if readable:
                    chunk = os.read(process.stdout.fileno(), 65536)
                    assert chunk, f"the command ended before {after!r}: {seen!r}"
                    seen += chunk
            time.sleep(0.2)  # let it settle into the blocking call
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

    def point_at(self, api_base_url, version=API_VERSION):
        """What a setup leaves behind (system folder, tables, endpoints), aimed at `api_base_url`."""
        self.python(f"""
            import os
            from zorbel.__internal.data import config
            os.makedirs(config.system_folder_path, exist_ok=True)
            from zorbel.__internal.data.persistance import api, config as persistance_config
            persistance_config.create_tables()
            api.save({version!r}, {api_base_url!r}, "ws://127.0.0.1:9/ws")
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


@pytest.fixture
def zorbel(home, tmp_path):
    return Zorbel(home, tmp_path)


@pytest.fixture
def platform(fake_platform):
    """The loopback platform, serving this package and API version."""
    fake_platform.reply("GET", "/v1/versions/", 200, {
        "on_maintenance": False, "python_package": PACKAGE_VERSION, "api": API_VERSION})
    return fake_platform


@pytest.fixture
def ready(zorbel, platform):
    """A set-up machine whose platform serves this package and API version."""
    zorbel.point_at(platform.url + "/v1")
    return zorbel


def version_requests(platform):
    return [r for r in platform.requests if r.path == "/v1/versions/"]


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
    outputs = [ready(*argv) for argv in ([], ["-h"], ["--help"], ["--help", "logout"])]
    for result in outputs:
        assert result.returncode == 0 and result.stderr == ""
        assert result.stdout == outputs[0].stdout
    assert version_requests(platform) == []

    lines = outputs[0].stdout.split("\n")
    assert lines[:3] == ["", " Zorbel CLI", ""] and lines[-1] == ""
    helps = standard_helps(ready)
    assert helps[SUBCOMMANDS.index("logout")] == ready("logout", "-h").stdout
    blocks = [laid_out(name, text) for name, text in zip(SUBCOMMANDS, helps)]
    assert lines[3:-1] == [line for block in blocks for line in block]
    assert LOGOUT_BLOCK in blocks
    headings = [line for line in lines if line.startswith(" ○ ")]
    assert headings == [f" ○ {name.upper()}:" for name in SUBCOMMANDS]
    assert headings[-2] == " ○ SET-PROJECT:"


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


@pytest.mark.parametrize("argv, calls", PARSED, ids=[" ".join(argv) for argv, _ in PARSED])
def test_subcommands_hand_their_options_to_the_controllers(ready, argv, calls):
    result = ready.record()(*argv)
    assert result.returncode == 0, result.stderr
    expected = [(name, [dict(a, help=False, action=argv[0]) if isinstance(a, dict) else a
                        for a in args], kwargs) for name, args, kwargs in calls]
    assert ready.calls() == expected
    assert result.out == ""


@pytest.mark.parametrize("argv, message", [
    (["setup"], "the following arguments are required: -v/--version"),
    (["translate", "-i", "in", "-o", "out"], "the following arguments are required: -f/--format"),
    (["translate"], "the following arguments are required: -i/--input, -o/--output, -f/--format"),
    (["deploy"], "invalid choice: 'deploy'"),
    (["ps", "--all"], "unrecognized arguments: --all"),
    (["-h", "setup"], "the following arguments are required: -v/--version"),
])
def test_the_library_refuses_bad_command_lines_before_anything_runs(ready, platform, argv, message):
    result = ready.record()(*argv)
    assert result.returncode == 2
    assert message in result.stderr and "usage: zorbel" in result.stderr
    assert result.stdout == "" and ready.calls() == [] and version_requests(platform) == []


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


@pytest.mark.parametrize("status, body, output", [
    pytest.param(500, versions(), M1, id="500"),
    pytest.param(201, versions(), M1, id="201"),
    pytest.param(204, None, M1, id="204"),
    pytest.param(200, versions(on_maintenance=True, python_package="9.9.9", api="v9"), M2,
                 id="maintenance-first"),
    pytest.param(200, versions(python_package="9.9.9", api="v9"),
     f"{TAG} there is a new version of the zorbel-ai package available. Please, update it "
     "first:\n\n1. pip install zorbel-ai==9.9.9 --force-reinstall\n2. zorbel setup --version v9\n"
     "3. zorbel login\n\n", id="newer-package-first"),
    pytest.param(200, versions(python_package="0.0.1"),
     f"{TAG} there is a new version of the zorbel-ai package available. Please, update it "
     f"first:\n\n1. pip install zorbel-ai==0.0.1 --force-reinstall\n2. zorbel setup --version "
     f"{API_VERSION}\n3. zorbel login\n\n", id="older-package"),
    pytest.param(200, versions(api="v2"),
     f"{TAG} there is a new version of our API available. Please, update it first:\n\n"
     "1. zorbel setup --version v2\n2. zorbel login\n\n", id="api"),
    pytest.param(200, versions(api=None), missing("api"), id="no-api"),
    pytest.param(200, {}, missing("on_maintenance"), id="empty"),
    pytest.param(200, "<html>upgrading</html>", missing("on_maintenance"), id="not-json"),
    pytest.param(200, ["not", "a", "mapping"], missing("on_maintenance"), id="list"),
])
def test_the_gate_refuses_with_one_message(ready, platform, status, body, output):
    platform.reply("GET", "/v1/versions/", status, body)
    result = ready.record()("ps")
    assert result.returncode == 0 and result.stderr == ""
    assert result.out == output
    assert ready.calls() == []


@pytest.mark.parametrize("argv", [["logout"], ["ps"], ["translate", "-i", "a", "-o", "b", "-f", "c"],
                                  ["set-project", "P1"]])
def test_every_subcommand_but_setup_asks_the_platform_first(ready, platform, argv):
    platform.reply("GET", "/v1/versions/", 503, {})
    result = ready.record()(*argv)
    assert result.out == M1 and ready.calls() == []
    request, = version_requests(platform)
    assert request.method == "GET" and "Authorization" not in request.headers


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


@pytest.mark.parametrize("argv, answer, subfield", [
    (["-s", "anything"], "", "anything"),
    (["-s", "ocr"], "", "ocr"),
    ([], "1\n", "object-detection"),
    ([], "2\n", "ocr"),
])
def test_setup_takes_the_subfield_from_the_option_or_the_menu(zorbel, argv, answer, subfield):
    result = zorbel.record()("setup", "--version", "v3", *argv, input=answer)
    assert result.returncode == 0, result.stderr
    assert ("please, select" in result.out) == (not argv)
    if not argv:
        assert result.out.startswith(MENU)
    assert result.out.endswith(f"{TAG} setting up {subfield} subfield...\n")
    assert zorbel.calls() == [("run", [{"help": False, "action": "setup", "version": "v3",
                                        "subfield": subfield}], {})]


@pytest.mark.parametrize("answer", ["3\n", "\n", " 1\n", "1 \n"])
def test_setup_refuses_any_other_menu_answer(zorbel, answer):
    result = zorbel.record()("setup", "-v", "v3", input=answer)
    assert result.out.startswith(MENU)
    assert result.out.endswith(f"{TAG} ERROR: invalid choice, please run the setup command again.\n")
    assert "setting up" not in result.out and zorbel.calls() == []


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


@pytest.mark.parametrize("argv, answers", [
    (["-t", "ignored"], "carol\npw\n"),     # a token without a user name is not used
    (["-u", "carol"], "pw\n"),
    (["-p", "pw"], "carol\n"),
])
def test_login_prompts_for_what_is_missing(ready, platform, argv, answers):
    platform.reply("POST", "/v1/users/login/", 200, {"token": "tok-9"})
    result = ready("login", *argv, input=answers)
    assert result.out.startswith(TITLE) and result.out.endswith(f"\n{TAG} login succeeded\n")
    login, = [r for r in platform.requests if r.path == "/v1/users/login/"]
    assert json.loads(login.body) == {"username": "carol", "password": "pw"}
    assert ready.account() == ["carol", "tok-9", None]


def test_a_refused_login_stores_nothing(ready, platform):
    platform.reply("POST", "/v1/users/login/", 400, {"error": "wrong credentials"})
    result = ready("login", "-u", "carol", "-p", "pw")
    assert f"{TAG} ERROR: " in result.out and "login succeeded" not in result.out
    assert ready.account() is None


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
    assert process.returncode == 0, process.err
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
    assert process.returncode == 0, process.err
    assert process.out == line
    assert "Traceback" not in process.err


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
    assert result.returncode == 0
    assert result.out == f"{TAG} ERROR: the dataset has no manifest\n"


# -- wrapping ---------------------------------------------------------------------------------

def test_every_handler_but_setup_needs_a_completed_setup(monkeypatch, capsys, tmp_path):
    import argparse

    cli = load("zorbel.__internal.cli")
    config = load("zorbel.__internal.data.config")
    monkeypatch.setattr(config, "system_folder_path", str(tmp_path / "missing"))
    ran = []
    monkeypatch.setattr(cli, "common_setup_controller",
                        argparse.Namespace(run=lambda args: ran.append(args.subfield)))

    cli.logout(argparse.Namespace())
    assert plain(capsys.readouterr().out) == (
        f"{TAG} ERROR: please run the zorbel setup before running this command.\n\n"
        "    Usage: zorbel setup\n\n")
    cli.setup(argparse.Namespace(version="v1", subfield="ocr"))
    assert ran == ["ocr"]
