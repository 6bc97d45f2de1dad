"""Console log lines (byte for byte) and the OS-safe spinner, on pipes and on a pseudo-terminal."""
import datetime
import fcntl
import os
import pathlib
import pty
import re
import select
import subprocess
import sys
import termios
import textwrap
import time
import types

import pytest

from conftest import load

log = load("zorbel.__internal.utils.log")

B, CYAN, RED, GREEN, YELLOW, DEFAULT, RESET = ("\x1b[1m", "\x1b[36m", "\x1b[31m", "\x1b[32m", "\x1b[33m",
                                               "\x1b[39m", "\x1b[0m")
TAG = B + CYAN + "[zorbel]" + RESET
STAMP = "2024-02-29 13:05:09"


class FixedClock:
    """Stands in for the `time` module: a fixed local time, and the formats asked for."""

    def __init__(self):
        self.formats = []

    def strftime(self, fmt):
        self.formats.append(fmt)
        return STAMP


class FakeSystem:
    def __init__(self, name):
        self.name, self.calls = name, 0

    def get_os_name(self):
        self.calls += 1
        return self.name


@pytest.fixture(autouse=True)
def fresh_flags(monkeypatch):
    """Every test starts enabled and local, and the process flags are restored afterwards."""
    monkeypatch.setattr(log, "enabled", True)
    monkeypatch.setattr(log, "from_remote", False)


@pytest.fixture
def clock(monkeypatch):
    clock = FixedClock()
    monkeypatch.setattr(log, "time", clock)
    return clock


def on(monkeypatch, os_name):
    system = FakeSystem(os_name)
    monkeypatch.setattr(log, "system", system)
    return system


def output(capsys):
    captured = capsys.readouterr()
    assert captured.err == ""
    return captured.out


def test_module_shape():
    assert log.__file__.endswith(".so")
    assert (log.enabled, log.from_remote, log.PROMPT) == (True, False, "[zorbel]")
    assert list(log.COLORS) == ["", "white", "yellow", "cyan", "blue", "green", "red", "magenta"]
    assert [log.COLORS[k] for k in log.COLORS] == [f"\x1b[{n}m" for n in (39, 37, 33, 36, 34, 32, 31, 35)]


@pytest.mark.parametrize("call, expected", [
    (lambda: log.info("hello"), TAG + " hello\n"),
    (lambda: log.info("hello", start="\n"), "\n" + TAG + " hello\n"),
    (lambda: log.error("bad"), B + CYAN + "[zorbel] " + RED + "ERROR:" + RESET + " bad\n"),
    (lambda: log.dated("up", "\n\n"), "\n\n[" + STAMP + "]" + B + CYAN + " [zorbel]" + RESET + " up\n"),
    (lambda: log.dated_error("down"),
     "[" + STAMP + "]" + B + CYAN + " [zorbel] " + RED + "ERROR:" + RESET + " down\n"),
    (lambda: log.custom("LABEL", "text"), B + YELLOW + "LABEL" + DEFAULT + " text" + RESET + "\n"),
    (lambda: log.custom("L", "t", start="\n", label_color="blue", text_color="red"),
     "\n" + B + "\x1b[34mL" + RED + " t" + RESET + "\n"),
    # Pieces that are not text are written in their string form.
    (lambda: log.info(42), TAG + " 42\n"),
    (lambda: log.error(ValueError("boom"), start=pathlib.Path("p")),
     "p" + B + CYAN + "[zorbel] " + RED + "ERROR:" + RESET + " boom\n"),
])
def test_line_shapes(capsys, clock, call, expected):
    call()
    assert output(capsys) == expected
    assert set(clock.formats) <= {"%Y-%m-%d %H:%M:%S"}


@pytest.mark.parametrize("enabled, remote, expected", [
    (True, False, {"info": TAG + " i\n", "error": B + CYAN + "[zorbel] " + RED + "ERROR:" + RESET + " e\n"}),
    (True, True, {"info": "[" + STAMP + "]" + B + CYAN + " [zorbel]" + RESET + " i\n",
                  "error": "[" + STAMP + "]" + B + CYAN + " [zorbel] " + RED + "ERROR:" + RESET + " e\n"}),
    (False, False, {"info": "", "error": B + CYAN + "[zorbel] " + RED + "ERROR:" + RESET + " e\n"}),
    (False, True, {"info": "", "error": "[" + STAMP + "]" + B + CYAN + " [zorbel] " + RED + "ERROR:" + RESET + " e\n"}),
])
def test_flag_states(capsys, clock, enabled, remote, expected):
    (log.enable if enabled else log.disable)()
    log.set_from_remote(remote)
    log.info("i")
    assert output(capsys) == expected["info"]
    log.error("e")
    assert output(capsys) == expected["error"]
    # dated, dated_error and custom ignore both flags.
    log.dated("d")
    log.dated_error("x")
    log.custom("c", "t")
    assert output(capsys).count("\n") == 3


@pytest.mark.parametrize("value, dated", [("", False), (0, False), ("yes", True), ([1], True)])
def test_set_from_remote_keeps_the_value(capsys, clock, value, dated):
    log.set_from_remote(value)
    assert log.from_remote is value
    log.info("x")
    assert output(capsys).startswith("[" + STAMP + "]") is dated


def test_info_and_error_go_through_the_current_definitions(monkeypatch):
    seen = []
    monkeypatch.setattr(log, "dated", lambda *args: seen.append(("dated", args)))
    monkeypatch.setattr(log, "dated_error", lambda *args: seen.append(("dated_error", args)))
    monkeypatch.setattr(log, "PROMPT", "[other]")
    log.set_from_remote(True)
    log.info("a", start="\n")
    log.error("b")
    assert seen == [("dated", ("a", "\n")), ("dated_error", ("b", ""))]


@pytest.mark.parametrize("os_name, line", [
    ("Linux", TAG + " done " + GREEN + "✓" + RESET + "\n"),
    ("Darwin", TAG + " done " + GREEN + "✓" + RESET + "\n"),
    ("Windows", TAG + " done \n"),
])
def test_success_tick_by_os(capsys, monkeypatch, os_name, line):
    on(monkeypatch, os_name)
    log.success("done")
    assert output(capsys) == line


def test_success_asks_the_os_even_when_disabled_and_dates_in_remote_mode(capsys, clock, monkeypatch):
    system = on(monkeypatch, "Linux")
    log.disable()
    log.success(7)
    assert output(capsys) == "" and system.calls == 1
    log.enable()
    log.set_from_remote(True)
    log.success(7)
    assert output(capsys) == "[" + STAMP + "]" + B + CYAN + " [zorbel]" + RESET + " 7 " + GREEN + "✓" + RESET + "\n"


@pytest.mark.parametrize("kwargs, missing", [
    ({"label_color": "Yellow"}, "Yellow"),
    ({"text_color": "orange"}, "orange"),
    ({"label_color": "pink", "text_color": "orange"}, "pink"),  # the label colour is looked up first
])
def test_custom_with_unknown_colour_writes_nothing(capsys, kwargs, missing):
    with pytest.raises(KeyError) as raised:
        log.custom("l", "t", **kwargs)
    assert raised.value.args == (missing,)
    assert output(capsys) == ""


def test_argument_errors():
    with pytest.raises(TypeError):
        log.info()
    with pytest.raises(TypeError):
        log.info("a", colour="red")
    with pytest.raises(TypeError):
        log.success("a", "b")


# Text from the platform: a title, a screen clear, a forged line, and the other control characters.
HOSTILE = "best\x1b]0;OWNED\x07\x1b[2J\n[2027-01-01 00:00:00] [zorbel] FORGED\r\t\x00\x7f\x9b\u00e9"
ESCAPED = r"best\x1b]0;OWNED\x07\x1b[2J" "{lf}" r"[2027-01-01 00:00:00] [zorbel] FORGED\r\t\x00\x7f\x9b" "\u00e9"
DATED = "[" + STAMP + "]" + B + CYAN + " [zorbel]"


@pytest.mark.parametrize("call, expected", [
    # Dated lines, the agent's records, are one line each.
    (lambda: log.dated(HOSTILE, start="\n"), "\n" + DATED + RESET + " " + ESCAPED.format(lf=r"\n") + "\n"),
    (lambda: log.dated_error(ValueError(HOSTILE)),
     DATED + " " + RED + "ERROR:" + RESET + " " + ESCAPED.format(lf=r"\n") + "\n"),
    # The other lines keep line feeds, which the package's own messages lay out usage hints with.
    (lambda: log.info(HOSTILE), TAG + " " + ESCAPED.format(lf="\n") + "\n"),
    (lambda: log.error("not logged in\x1b[2J\n\n    Usage: zorbel login\n"),
     B + CYAN + "[zorbel] " + RED + "ERROR:" + RESET + r" not logged in\x1b[2J" "\n\n    Usage: zorbel login\n\n"),
    (lambda: log.custom("L\x1b[31m", "t\x07", text_color="red"),
     B + YELLOW + r"L\x1b[31m" + RED + r" t\x07" + RESET + "\n"),
    # The success tick is the log's own and keeps its colours; the caller's text does not.
    (lambda: log.success("a\x1b[2J\x1b[32m"), TAG + r" a\x1b[2J\x1b[32m " + GREEN + "✓" + RESET + "\n"),
    (lambda: (log.set_from_remote(True), log.success("a\nb")),
     DATED + RESET + r" a\nb " + GREEN + "✓" + RESET + "\n"),
], ids=["dated", "dated error", "plain", "usage hint", "custom", "success", "remote success"])
def test_the_callers_text_is_shown_inert(capsys, clock, monkeypatch, call, expected):
    on(monkeypatch, "Linux")
    call()
    assert output(capsys) == expected


def test_a_title_sequence_in_a_line_on_a_pipe_is_written_as_text(run_python):
    # On a pipe the colour library reads the sequences it is given, and takes a title for a call of
    # its own that fails where there is no console.
    result = run_python(r"""
        import importlib
        log = importlib.import_module("zorbel.__internal.utils.log")
        log.set_from_remote(True)
        log.info("loading best\x1b]0;OWNED\x07\x1b[2J\n[2027-01-01 00:00:00] [zorbel] FORGED weights...")
    """)
    assert (result.returncode, result.stderr) == (0, "")
    line, = result.stdout.splitlines()
    assert line.endswith(r" [zorbel] loading best\x1b]0;OWNED\x07\x1b[2J\n[2027-01-01 00:00:00] [zorbel] FORGED "
                         "weights...")


def test_fresh_process_dates_in_local_time_and_never_writes_to_stderr(run_python):
    # A fixed zone far from UTC (POSIX notation: local time is UTC+05:45).
    result = run_python("""
        import importlib
        log = importlib.import_module("zorbel.__internal.utils.log")
        log.dated("one")
        log.error("two")
        log.set_from_remote("on")
        log.error("three", start="\\n")
    """, env={"TZ": "XYZ-05:45"})
    assert result.stderr == ""
    lines = result.stdout.split("\n")
    stamp = re.fullmatch(r"\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\] \[zorbel\] one", lines[0]).group(1)
    local = datetime.datetime.strptime(stamp, "%Y-%m-%d %H:%M:%S")
    expected = datetime.datetime.utcnow() + datetime.timedelta(hours=5, minutes=45)
    assert abs((expected - local).total_seconds()) < 60
    # Standard output is a pipe here: the colour library strips the codes, the texts stay.
    assert lines[1] == "[zorbel] ERROR: two"
    assert lines[2] == "" and re.fullmatch(r"\[[^]]+\] \[zorbel\] ERROR: three", lines[3])


# ---- OSSafeSpinner ---------------------------------------------------------------------------


def test_windows_spinner_writes_log_lines(capsys, monkeypatch):
    on(monkeypatch, "Windows")
    spinner = log.OSSafeSpinner(3, "installed", "no such colour")  # colour never looked at
    assert not hasattr(spinner, "sp") and spinner.not_in_windows is False
    spinner.start()
    spinner.ok()
    assert output(capsys) == TAG + " 3...\n" + TAG + " installed\n"
    spinner = log.OSSafeSpinner(text="t", success_text="s", color="red")
    spinner.start()
    spinner.stop()
    assert output(capsys) == TAG + " t...\n"


def test_windows_spinner_follows_the_log_flags(capsys, clock, monkeypatch):
    on(monkeypatch, "Windows")
    log.disable()
    spinner = log.OSSafeSpinner("t", "s", "red")
    spinner.start()
    spinner.ok()
    assert output(capsys) == ""
    log.enable()
    log.set_from_remote(True)
    spinner.start()
    spinner.ok()
    dated = "[" + STAMP + "]" + B + CYAN + " [zorbel]" + RESET + " "
    assert output(capsys) == dated + "t...\n" + dated + "s\n"


def test_spinner_on_a_pipe_writes_only_the_final_mark(capsys, clock, monkeypatch):
    on(monkeypatch, "Linux")
    log.disable()  # the spinner does not read `enabled`
    spinner = log.OSSafeSpinner("loading", "never shown", "cyan")
    assert spinner.not_in_windows is True
    spinner.start()
    spinner.ok()
    assert output(capsys) == TAG + " loading ✓\n"
    spinner = log.OSSafeSpinner("loading", "s", "cyan")
    spinner.start()
    spinner.stop()
    assert output(capsys) == ""


def test_remote_spinner_label_is_stamped_at_construction(capsys, monkeypatch):
    on(monkeypatch, "Linux")
    clock = FixedClock()
    monkeypatch.setattr(log, "time", clock)
    log.set_from_remote(True)
    spinner = log.OSSafeSpinner(["x"], "s", "green")
    log.set_from_remote(False)
    monkeypatch.setattr(log, "time", None)  # nothing after construction may ask for the time
    spinner.start()
    spinner.ok()
    assert output(capsys) == "[" + STAMP + "]" + B + CYAN + " [zorbel] " + RESET + "['x'] ✓\n"


@pytest.mark.parametrize("colour", ["purple", "Red", 5])
def test_spinner_rejects_unknown_colours(monkeypatch, colour):
    on(monkeypatch, "Linux")
    with pytest.raises(ValueError):
        log.OSSafeSpinner("t", "s", colour)


def run_on_terminal(code, timeout=20):
    """Runs `code` in a fresh interpreter whose standard streams are a pseudo-terminal."""
    master, slave = os.openpty()
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], stdin=slave, stdout=slave,
                             stderr=slave, start_new_session=True,
                             preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
    os.close(slave)
    chunks, deadline = [], time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 0.2)
            if ready:
                try:
                    data = os.read(master, 4096)
                except OSError:  # the child closed the terminal
                    break
                if not data:
                    break
                chunks.append(data)
            elif child.poll() is not None:
                break
    finally:
        os.close(master)
        child.wait(timeout=5)
    return child.returncode, b"".join(chunks).decode()


@pytest.mark.parametrize("finish, tail", [
    ("ok", "\r" + TAG + " working ✓\x1b[K\r\n"),
    ("stop", "\r\x1b[K"),
])
def test_spinner_animates_on_a_terminal_until_stopped(finish, tail):
    code, out = run_on_terminal(f"""
        import importlib, threading, time
        log = importlib.import_module("zorbel.__internal.utils.log")
        spinner = log.OSSafeSpinner("working", "done", "green")
        spinner.start()
        time.sleep(0.6)
        spinner.{finish}()
        print("|threads", threading.active_count())
    """)
    assert code == 0, out
    body, after = out.split("|threads")
    assert after.split()[0] == "1"  # the drawing thread was joined
    frame = "\r" + TAG + " working " + GREEN + "{}" + RESET + "\x1b[K"
    assert body.startswith(frame.format("∙∙∙") + frame.format("●∙∙"))
    assert frame.format("∙●∙") in body and frame.format("∙∙●") in body
    assert body.endswith(tail)
    assert "done" not in body


def test_spinner_left_running_is_stopped_at_exit():
    # The reporting hook is registered before the log module's own, so it runs after it.
    code, out = run_on_terminal("""
        import atexit, importlib, threading, time
        atexit.register(lambda: print("|threads", threading.active_count()))
        log = importlib.import_module("zorbel.__internal.utils.log")
        log.OSSafeSpinner("working", "done", "green").start()
        time.sleep(0.3)
    """)
    assert code == 0, out
    assert out.split("|threads")[1].split()[0] == "1"  # joined before the interpreter winds down
