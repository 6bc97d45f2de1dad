"""The machine agent end to end: an agent process (tests/fakes/machine_agent.py) connected to the
loopback platform (REST + WebSocket), driven by the platform's session commands; the registry
calls against the loopback REST platform."""
import base64
import json
import os
import re
import signal
import subprocess
import sys
import time
import urllib.parse
from pathlib import Path

import cv2
import numpy
import pytest

from conftest import load
from fakes.fixtures import InTheEngineNetwork
from fakes.machine_agent import MachineAgent, write_algorithm

ALGORITHM = "det"
VERSION = "v2"
DESCRIPTION = {"field": "computer_vision", "subfield": "object_detection", "label_format": "yolo"}
STATUS_PATH = "/v1/projects/P1/inference/sessions/K1/status/set/"
SESSION_ARGS = {"algorithm": {"path_name": ALGORITHM, "version_path_name": VERSION},
                "weights": "best", "device": "cpu"}
START_ARGS = {"args": SESSION_ARGS, "key": "K1", "project_id": "P1"}
DETECTIONS = [{"x": 1, "y": 2, "width": 3, "height": 4, "label": "cat", "confidence": 0.5}]
PREFIX = "OBJECT_DETECTION_INFERENCE_SESSION_"
NO_SESSION = "no session is running currently."
NO_SESSION_FOR_COMMAND = ("no session is running currently. Please start one before sending "
                          "other commands.")
LOADED_ON_CPU = ["LOADING_ALGORITHM", "ALGORITHM_LOADED", "LOADING_WEIGHTS", "WEIGHTS_LOADED",
                 "SENDING_ALGORITHM_TO_CPU", "ALGORITHM_SENT_TO_CPU"]


# -- frames -----------------------------------------------------------------------------------

def command(name, args=None, channel="c", namespace="INFERENCE_SESSION", subfield="OBJECT_DETECTION"):
    content = {"command": name, "args": args}
    if name == "START":
        content["subfield"] = subfield
    return {"namespace": namespace, "content": content, "channel_name": channel}


def start(args=START_ARGS, channel="c-start", **kwargs):
    return command("START", args, channel, **kwargs)


def status(content, channel, subfield="OBJECT_DETECTION", namespace="INFERENCE_SESSION"):
    """The exact text of a STATUS session message (key order included)."""
    return json.dumps({"subfield": subfield, "namespace": namespace,
                       "data": {"type": "TRAINING_SESSION_EXPERIMENT_API_STATUS", "content": content},
                       "channel_name": channel})


def session_status(name, channel):
    return status(PREFIX + name, channel)


def response(detections, channel):
    return json.dumps({"subfield": "OBJECT_DETECTION", "namespace": "INFERENCE_SESSION",
                       "data": {"type": "TRAINING_SESSION_EXPERIMENT_API_RESPONSE",
                                "response": {"type": PREFIX + "IMAGE_DETECTED", "content": detections}},
                       "channel_name": channel})


def error(message, channel):
    return json.dumps({"namespace": "NOTIFICATION", "data": {"type": "ERROR", "message": message},
                       "channel_name": channel})


def conflict(channel, subfield="OBJECT_DETECTION", namespace="INFERENCE_SESSION"):
    return json.dumps({"subfield": subfield, "namespace": namespace,
                       "data": {"type": "TRAINING_SESSION_EXPERIMENT_API_CONFLICT",
                                "content": "TRAINING_SESSION_EXPERIMENT_API_ANOTHER_SESSION_RUNNING"},
                       "channel_name": channel})


def plain(text):
    """Console lines without colours and dates."""
    text = re.sub(r"\x1b\[[0-9;]*m", "", text)
    return [re.sub(r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[zorbel\] ", "", line)
            for line in text.splitlines()]


# -- fixtures ---------------------------------------------------------------------------------

@pytest.fixture
def platform(fake_platform):
    fake_platform.reply("GET", f"/v1/algorithms/{ALGORITHM}/versions/{VERSION}/", 200, DESCRIPTION)
    fake_platform.reply("POST", STATUS_PATH, 200, {})
    return fake_platform


@pytest.fixture
def image_url(file_server):
    ok, png = cv2.imencode(".png", numpy.zeros((6, 8, 3), numpy.uint8))
    return file_server.add("/images/a.png", png.tobytes())


@pytest.fixture
def agent(home, platform, ws_platform, tmp_path):
    write_algorithm(home, ALGORITHM)
    agent = MachineAgent(home, platform, ws_platform, tmp_path)
    yield agent
    agent.kill()


def posts(platform):
    return [request.json()["status"] for request in platform.requests_to(STATUS_PATH, "POST")]


def wait_posts(platform, count):
    platform.wait_requests(count, path=STATUS_PATH, method="POST")
    return posts(platform)


def start_session(agent, channel="c-start"):
    """A START answered up to READY; returns the frames so far."""
    before = len(agent.frames())
    agent.send(start(channel=channel))
    return agent.wait_frames(before + len(LOADED_ON_CPU) + 1)


def inputs(home):
    return sorted(p.name for p in (home / ".zorbel" / "inputs").iterdir())


# -- a session end to end -----------------------------------------------------------------------

def test_an_inference_session_runs_end_to_end(agent, platform, image_url, home):
    agent.start()
    connection = agent.ws_platform.connections[0]
    assert connection.path == "/machines/m-1/?token=tok-alice-1"

    frames = start_session(agent)
    assert frames == [session_status(name, "c-start") for name in LOADED_ON_CPU + ["READY"]]
    assert posts(platform) == ["STARTING", "RUNNING"]
    assert platform.requests_to(STATUS_PATH)[0].headers["Authorization"] == "Token tok-alice-1"

    agent.send(command("DOWNLOAD_IMAGE", {"image_url": image_url}, "a"))
    agent.wait_frames(9)
    assert inputs(home) and all(name.endswith(".png") for name in inputs(home))
    agent.send(command("DETECT_IMAGE", None, "a"))
    frames = agent.wait_frames(11)
    assert frames[7:] == [session_status("QUEUED", "a"), session_status("IMAGE_DOWNLOADED", "a"),
                          session_status("QUEUED", "a"), response(DETECTIONS, "a")]
    assert inputs(home) == []

    agent.send(command("STOP", None, "c-stop"))
    assert agent.wait_frames(12)[11] == session_status("ENDED", "c-stop")
    assert wait_posts(platform, 4) == ["STARTING", "RUNNING", "STOPPING", "OFF"]

    events = agent.events()
    calls = [event for event in events if event[0] in ("set_version", "load_weights", "to_cpu", "to_gpu",
                                                        "detect", "unload")]
    assert calls == [["set_version", VERSION], ["load_weights", "best", "cpu"], ["to_cpu"],
                     ["detect", [6, 8, 3]], ["unload"]]

    out = plain(agent.interrupt())
    assert "loading best weights..." in out and "best weights loaded successfully" in out
    assert out.index("best weights loaded successfully") < out.index("det ready")
    assert "tok-alice-1" not in agent.output()
    assert out[-2:] == ["disconnected", "listen returned"]


@pytest.mark.parametrize("device, weights_device, moves", [
    ("gpu", "cuda", ["SENDING_ALGORITHM_TO_GPU", "ALGORITHM_SENT_TO_GPU"]),
    ("GPU", "cpu", []),
    (7, "cpu", []),
])
def test_the_device_chooses_the_weights_device_and_the_placement(agent, platform, device, weights_device, moves):
    agent.start()
    args = dict(START_ARGS, args=dict(SESSION_ARGS, device=device))
    agent.send(start(args))
    names = LOADED_ON_CPU[:4] + moves + ["READY"]
    assert agent.wait_frames(len(names)) == [session_status(name, "c-start") for name in names]
    assert wait_posts(platform, 2) == ["STARTING", "RUNNING"]
    placed = [event for event in agent.events() if event[0] in ("load_weights", "to_cpu", "to_gpu")]
    assert placed == [["load_weights", "best", weights_device]] + ([["to_gpu"]] if moves else [])


def test_platform_text_in_the_agents_lines_is_inert(agent, platform, home):
    # Through the installer's, the loading and the ready lines; the agent's output is a file,
    # where the colour library would take a title sequence for a call of its own and fail.
    forged = "\n[2027-01-01 00:00:00] [zorbel] FORGED"
    name, weights = "det\x1b]0;OWNED\x07" + forged, "best\x1b]0;OWNED\x07\x1b[2J" + forged
    write_algorithm(home, name)
    platform.reply("GET", f"/v1/algorithms/{urllib.parse.quote(name, safe='')}/versions/{VERSION}/", 200,
                   DESCRIPTION)
    agent.start()
    algorithm = {"path_name": name, "version_path_name": VERSION}
    agent.send(start(dict(START_ARGS, args=dict(SESSION_ARGS, algorithm=algorithm, weights=weights))))
    names = LOADED_ON_CPU + ["READY"]
    assert agent.wait_frames(len(names)) == [session_status(n, "c-start") for n in names]
    shown = {"name": r"det\x1b]0;OWNED\x07\n[2027-01-01 00:00:00] [zorbel] FORGED",
             "weights": r"best\x1b]0;OWNED\x07\x1b[2J\n[2027-01-01 00:00:00] [zorbel] FORGED"}
    output = agent.interrupt()
    lines = output.splitlines()
    assert lines[-1] == "listen returned"
    assert all(re.match(r"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[zorbel\] ", line) for line in lines[:-1])
    assert not any(line.startswith("[2027-01-01") for line in lines) and "\x07" not in output
    out = plain(output)
    for line in (f"installing {shown['name']} ({VERSION})...", f"loading {shown['weights']} weights...",
                 f"{shown['weights']} weights loaded successfully", f"{shown['name']} ready"):
        assert line in out


class TestContainerMode(InTheEngineNetwork):
    """Container sessions on the real engine: the platform's peers and the agent inside the
    engine's network namespace, where the algorithm container's port is published."""

    @pytest.fixture
    def file_server(self, engine_file_server):
        return engine_file_server

    def test_container_mode_hands_the_image_object_to_the_algorithm(self, agent, platform, image_url, engine,
                                                                    home):
        engine.tag("ready", f"zorbel/{ALGORITHM}:latest")
        agent.start(raw_code=False)
        start_session(agent)
        (container,) = engine.containers()
        container_id = container.id
        agent.send(command("DOWNLOAD_IMAGE", {"image_url": image_url}, "a"))
        agent.wait_frames(9)
        agent.send(command("DETECT_IMAGE", None, "a"))
        detected = json.loads(agent.wait_frames(11)[10])["data"]["response"]["content"]
        # The front end hands the server the image object's file name, in the bound inputs folder.
        (name,) = [d["request"]["image"] for d in detected]
        assert detected == [{"label": "dog", "request": {"image": name}}]
        assert name.endswith(".png") and "/" not in name
        agent.send(command("STOP", None, "s"))
        agent.wait_frames(12)
        system = home / ".zorbel"
        assert container.attrs["HostConfig"]["Binds"] == [
            f"{system}:/system:rw", f"{system / 'inputs'}:/inputs:rw", f"{system / 'outputs'}:/outputs:rw"]
        log = (system / "outputs" / "requests.log").read_text().splitlines()
        served = [line.rstrip() for line in log if line.startswith("POST")]
        assert served == [f'POST /set_version {{"version": "{VERSION}"}}',
                          'POST /load_weights {"weights": "best", "device": "cpu"}', "POST /to_cpu",
                          f'POST /detect {{"image": "{name}"}}', "POST /unload"]
        assert [c for c in engine.calls() if c[0] != "GET"] == [
            ("POST", "/containers/create"), ("POST", f"/containers/{container_id}/start"),
            ("POST", f"/containers/{container_id}/stop"),
            ("DELETE", f"/containers/{container_id}?v=False&link=False&force=True")]
        assert engine.containers() == []
        out = plain(agent.interrupt())
        # The agent's own loading lines are raw-code mode's; the client closes what it started.
        assert "best weights loaded successfully" not in out
        assert out[out.index("det unloaded") + 1:][:2] == [
            f"killing instance of {ALGORITHM} with ID {container_id[:10]}...", "done"]


# -- the dispatcher -----------------------------------------------------------------------------

def test_repeated_and_competing_starts(agent, platform):
    agent.start(installer={"install_seconds": 1.5})
    agent.send(start())
    agent.send(start(channel="again"))                       # starting, no status yet
    other = dict(START_ARGS, key="K2")
    agent.send(start(other, channel="other"))
    agent.send(command("DETECT_IMAGE", None, "early"))       # not started: not queued
    assert agent.wait_frames(3) == [status(None, "again"), conflict("other"),
                                    error(NO_SESSION_FOR_COMMAND, "early")]
    frames = agent.wait_frames(3 + len(LOADED_ON_CPU) + 1)
    assert frames[-1] == session_status("READY", "c-start")

    nested = {"args": dict(SESSION_ARGS, algorithm={"path_name": ALGORITHM, "version_path_name": "v3"}),
              "key": "K1", "project_id": "P1"}
    agent.send(start(channel="same"))
    agent.send(start(channel="ocr", subfield="OCR", namespace="TRAINING_SESSION"))
    agent.send(start(nested, channel="nested"))
    assert agent.wait_frames(len(frames) + 3)[len(frames):] == [
        status("TRAINING_SESSION_EXPERIMENT_API_READY", "same"),
        status("TRAINING_SESSION_EXPERIMENT_API_READY", "ocr", "OCR", "TRAINING_SESSION"),
        conflict("nested")]
    assert sum(event[0] == "installer" for event in agent.events()) == 1


def test_a_repeated_start_while_loading_answers_the_raw_status(agent, platform):
    # The installer's own status, sent through the session, is what a repeated START hears.
    agent.start(installer={"statuses": ["DOWNLOADING_ALGORITHM"], "progress": True, "install_seconds": 1})
    agent.send(start())
    agent.wait_frames(2)
    agent.send(start(channel="again"))
    frames = agent.wait_frames(3)
    assert agent.events()[0] == [
        "installer", {"algorithm_name": ALGORITHM, "version": VERSION, "weights": ["best"]},
        ["send_status", "send_download_progress", "send_error", "channel_name"], "c-start", True]
    assert frames == [
        session_status("DOWNLOADING_ALGORITHM", "c-start"),
        json.dumps({"subfield": "OBJECT_DETECTION", "namespace": "INFERENCE_SESSION",
                    "data": {"type": "TRAINING_SESSION_EXPERIMENT_API_DOWNLOAD_PROGRESS",
                             "content": {"total_size": 10, "downloaded": 5, "bytes_per_second": 2.5}},
                    "channel_name": "c-start"}),
        status("DOWNLOADING_ALGORITHM", "again")]


def test_commands_without_a_session_and_frames_the_dispatcher_cannot_read(agent, platform):
    agent.start()
    for frame in ({"namespace": "NOTIFICATION", "content": {"command": "STOP", "args": None}, "channel_name": "n"},
                  {"content": {}},                                            # no namespace
                  {"namespace": "INFERENCE_SESSION", "channel_name": "x"},   # no content
                  {"namespace": "INFERENCE_SESSION", "content": {"args": {}}, "channel_name": "x"},
                  {"namespace": "INFERENCE_SESSION", "content": {"command": "START", "args": {}}, "channel_name": "x"},
                  ["not", "a", "mapping"]):
        agent.send(frame)
    agent.send(command("STOP", None, "s"))
    agent.send(command("DETECT_IMAGE", None, "d"))
    agent.send(start(channel="ocr", subfield="OCR"))          # no OCR inference session
    frames = agent.wait_frames(3)
    assert frames[:2] == [error(NO_SESSION, "s"), error(NO_SESSION_FOR_COMMAND, "d")]
    # The lookup error names the first missing key ("OCR" while no OCR training class is built).
    assert frames[2] in (error("'INFERENCE_SESSION'", "ocr"), error("'OCR'", "ocr"))
    start_session(agent)                                       # the failed START left it idle
    assert len(agent.ws_platform.connections) == 1
    out = plain(agent.interrupt())
    malformed = [line for line in out if line.startswith("ERROR: ignored a malformed session command")]
    assert malformed == ['ERROR: ignored a malformed session command: it has no "namespace"',
                         'ERROR: ignored a malformed session command: it has no "content"',
                         'ERROR: ignored a malformed session command: it has no "command"',
                         'ERROR: ignored a malformed session command: it has no "subfield"',
                         'ERROR: ignored a malformed session command: it has no "namespace"']
    assert "ERROR: " + NO_SESSION in out and "ERROR: " + NO_SESSION_FOR_COMMAND in out


def test_a_session_without_execute_answers_other_commands_as_idle(agent, platform):
    agent.start(training=True)
    training_args = {"args": {"experiment_id": ""}, "key": "T1", "project_id": "P1"}
    agent.send(start(training_args, channel="t", subfield="OCR", namespace="TRAINING_SESSION"))
    agent.send(command("DETECT_IMAGE", None, "d", namespace="TRAINING_SESSION"))
    frames = agent.wait_frames(2)
    assert frames[0] == json.dumps({
        "subfield": "OCR", "namespace": "TRAINING_SESSION",
        "data": {"type": "TRAINING_SESSION_EXPERIMENT_API_STATUS",
                 "content": "TRAINING_SESSION_EXPERIMENT_API_READY", "experiment_id": ""},
        "channel_name": "t"})
    assert frames[1] == error(NO_SESSION_FOR_COMMAND, "d")
    agent.send(command("STOP", None, "s", namespace="TRAINING_SESSION"))
    agent.send(command("STOP", None, "s2"))                   # idle again after the stop
    assert agent.wait_frames(4)[3] == error(NO_SESSION, "s2")
    assert len(agent.ws_platform.connections) == 1


# -- failed starts and stops in every phase --------------------------------------------------------

@pytest.mark.parametrize("case, sent, message, released", [
    ("no device", [], "'device'", []),
    ("install fails", [], "no such version", []),
    ("weights fail", LOADED_ON_CPU[:3], "weights are corrupt", ["unload"]),
    ("gpu refused", LOADED_ON_CPU[:4] + ["SENDING_ALGORITHM_TO_GPU"], "cuda is not available in your system.",
     ["unload"]),
])
def test_a_failed_start_is_reported_releases_what_it_got_and_leaves_the_agent_idle(
        agent, platform, case, sent, message, released):
    session_args = dict(SESSION_ARGS)
    installer, fail = None, {}
    if case == "no device":
        del session_args["device"]
    elif case == "install fails":
        installer = {"fail": message}
    elif case == "weights fail":
        fail = {"load_weights": message}
    else:
        session_args["device"] = "gpu"
        fail = {"to_gpu": message}
    agent.start(installer=installer, fail=fail)
    agent.send(start(dict(START_ARGS, args=session_args)))
    frames = agent.wait_frames(len(sent) + 1)
    assert frames == [session_status(name, "c-start") for name in sent] + [error(message, "c-start")]
    assert wait_posts(platform, 2) == ["STARTING", "ERROR"]
    assert [event[0] for event in agent.events() if event[0] == "unload"] == released

    agent.send(command("STOP", None, "s"))                    # idle: nothing to stop
    assert agent.wait_frames(len(frames) + 1)[-1] == error(NO_SESSION, "s")
    start_session(agent)                                      # and a new START is taken
    assert posts(platform) == ["STARTING", "ERROR", "STARTING", "RUNNING"]
    out = plain(agent.interrupt())
    assert "ERROR: " + message in out


@pytest.mark.parametrize("phase, installer, cancelled", [
    ("while install() runs", {"install_seconds": 2}, False),
    ("during the installation poll", {"polls": 30}, True),
])
def test_stop_ends_the_session_at_once_in_every_phase(agent, platform, phase, installer, cancelled):
    agent.start(installer=installer)
    agent.send(start())
    if cancelled:
        agent.wait(lambda: any(event[0] == "installed" for event in agent.events()), "installation")
    else:
        agent.wait(lambda: any(event[0] == "install" for event in agent.events()), "install()")
    agent.send(command("STOP", None, "s"))
    assert agent.wait_frames(1, timeout=1.5) == [session_status("ENDED", "s")]
    assert wait_posts(platform, 3) == ["STARTING", "STOPPING", "OFF"]
    if cancelled:
        agent.wait(lambda: any(event[0] == "cancel" for event in agent.events()), "cancel()", timeout=3)
    else:
        agent.wait(lambda: any(event[0] == "installed" for event in agent.events()), "install's end", timeout=4)
    # The start ends quietly: nothing loaded, nothing sent, never "started".
    agent.send(start(channel="next"))
    agent.wait_frames(1 + len(LOADED_ON_CPU) + 1)
    assert agent.frames()[1] == session_status("LOADING_ALGORITHM", "next")
    assert [event[0] for event in agent.events() if event[0] in ("unload", "set_version")] == ["set_version"]
    assert posts(platform) == ["STARTING", "STOPPING", "OFF", "STARTING", "RUNNING"]


def test_a_reconnection_during_the_installation_poll_posts_starting(agent, platform):
    agent.start(installer={"polls": 30}, reconnection_interval=0.1)
    agent.send(start())
    agent.wait(lambda: any(event[0] == "installed" for event in agent.events()), "installation")
    agent.ws_platform.close()
    assert wait_posts(platform, 2) == ["STARTING", "STARTING"]
    agent.send(command("STOP", None, "s"))
    assert wait_posts(platform, 4) == ["STARTING", "STARTING", "STOPPING", "OFF"]


def test_ctrl_c_stops_the_running_session_and_listen_returns(agent, platform):
    agent.start()
    start_session(agent)
    out = plain(agent.interrupt())
    assert agent.frames()[-1] == session_status("ENDED", "")
    assert posts(platform) == ["STARTING", "RUNNING", "STOPPING", "OFF"]
    assert out[-2:] == ["disconnected", "listen returned"] and agent.process.returncode == 0
    assert [event[0] for event in agent.events()][-1] == "unload"


def test_ctrl_c_without_a_session_only_says_disconnected(agent, platform):
    agent.start()
    out = plain(agent.interrupt())
    assert out == ["connecting machine...", "connected", "disconnected", "listen returned"]
    assert agent.frames() == [] and posts(platform) == []


# -- the command worker ---------------------------------------------------------------------------

def test_the_worker_reports_a_failing_command_and_serves_the_next(agent, platform, file_server, image_url, home):
    missing = file_server.url + "/images/missing.png"
    agent.start()
    frames = start_session(agent)
    sent = [command("DETECT_IMAGE", None, "a"),                                 # nothing downloaded
            command("DOWNLOAD_IMAGE", {"image_url": "file:///etc/passwd"}, "b"),
            command("DOWNLOAD_IMAGE", {"image_url": missing}, "c"),
            command("DOWNLOAD_IMAGE", {}, "d"),
            command("RENAME", None, "e"),                                       # queued, then dropped
            command("DOWNLOAD_IMAGE", {"image_url": image_url}, "f")]
    for frame in sent:
        agent.send(frame)
    start = len(frames)
    frames = agent.wait_frames(start + 2 * len(sent) - 1)
    by_channel = {}
    for frame in frames[start:]:
        by_channel.setdefault(json.loads(frame)["channel_name"], []).append(frame)
    assert by_channel["a"] == [session_status("QUEUED", "a"), error(
        "no image was downloaded on channel a. Please send DOWNLOAD_IMAGE first.", "a")]
    assert by_channel["b"][1] == error(
        "only http and https image addresses can be downloaded, not file", "b")
    assert by_channel["c"][1] == error("the image could not be downloaded: the server answered 404", "c")
    assert by_channel["d"][1] == error("'image_url'", "d")
    assert by_channel["e"] == [session_status("QUEUED", "e")]
    assert by_channel["f"] == [session_status("QUEUED", "f"), session_status("IMAGE_DOWNLOADED", "f")]
    # First in, first out across channels: the answers come in the order of the commands.
    answers = [json.loads(f)["channel_name"] for f in frames[start:] if "QUEUED" not in f]
    assert answers == ["a", "b", "c", "d", "f"]
    assert not any(r.path == "/etc/passwd" for r in file_server.requests)
    assert len(inputs(home)) == 1
    out = plain(agent.interrupt())
    assert "ERROR: 'image_url'" in out and inputs(home) == []


def test_replaced_left_and_late_images_are_deleted(agent, platform, file_server, image_url, home):
    ok, png = cv2.imencode(".png", numpy.zeros((2, 2, 3), numpy.uint8))
    slow = file_server.add("/images/slow.png", png.tobytes(), headers_delay=1.5)
    agent.start()
    start_session(agent)
    for channel in ("a", "a", "b"):
        agent.send(command("DOWNLOAD_IMAGE", {"image_url": image_url}, channel))
    agent.wait_frames(7 + 6)
    assert len(inputs(home)) == 2                              # "a" replaced its first image
    agent.send(command("DOWNLOAD_IMAGE", {"image_url": slow}, "c"))
    agent.wait_frames(14)
    agent.send(command("STOP", None, "s"))
    assert agent.wait_frames(15)[-1] == session_status("ENDED", "s")
    assert inputs(home) == []                                  # left at the stop
    file_server.wait_requests(1, path="/images/slow.png")
    agent.wait(lambda: len(file_server.requests_to("/images/slow.png")) == 1, "slow download")
    time.sleep(2)                                              # the slow download ends after the stop
    assert inputs(home) == []
    assert len(agent.frames()) == 15                           # and sends nothing


# -- the connection ------------------------------------------------------------------------------

@pytest.mark.parametrize("loss", ["dropped", "platform restarted"])
def test_a_lost_connection_is_restored_mid_session(agent, platform, image_url, loss):
    agent.start(reconnection_interval=0.1)
    start_session(agent)
    if loss == "dropped":
        agent.ws_platform.close()
    else:
        agent.ws_platform.stop()
        time.sleep(0.5)                                        # refused meanwhile
        agent.ws_platform.start()
    agent.wait(lambda: len(agent.ws_platform.connections) == 2, "reconnection")
    assert wait_posts(platform, 3) == ["STARTING", "RUNNING", "RUNNING"]     # connected() says so
    agent.send(command("DOWNLOAD_IMAGE", {"image_url": image_url}, "a"), connection=1)
    agent.wait_frames(9)
    agent.send(command("DETECT_IMAGE", None, "a"), connection=1)
    agent.wait_frames(11)
    assert agent.ws_platform.connections[1].frames[-1] == response(DETECTIONS, "a")

    # Two sessions later, a reconnection reminds the platform of both, the older first.
    agent.send(command("STOP", None, "s"), connection=1)
    agent.wait_frames(12)
    other = "/v1/projects/P1/inference/sessions/K2/status/set/"
    platform.reply("POST", other, 200, {})
    agent.send(start(dict(START_ARGS, key="K2")), connection=1)
    agent.wait_frames(12 + len(LOADED_ON_CPU) + 1)
    agent.send(command("STOP", None, "s"), connection=1)
    agent.wait_frames(12 + len(LOADED_ON_CPU) + 2)
    before = len(platform.requests)
    agent.ws_platform.close()
    agent.wait(lambda: len(agent.ws_platform.connections) == 3, "reconnection")
    platform.wait_requests(before + 2)
    assert [(r.path, r.json()) for r in platform.requests[before:]] == [
        (STATUS_PATH, {"status": "OFF"}), (other, {"status": "OFF"})]


def test_a_reply_pending_when_the_link_drops_goes_out_once_on_the_new_link(agent, platform):
    agent.start(training=True, reconnection_interval=0.1)
    training_args = {"args": {"experiment_id": 7, "stop_seconds": 1}, "key": "T1", "project_id": "P1"}
    agent.send(start(training_args, channel="t", subfield="OCR", namespace="TRAINING_SESSION"))
    agent.wait_frames(1)
    # The session's stop is still under way when the platform drops the link.
    agent.send(command("STOP", None, "s", namespace="TRAINING_SESSION"))
    agent.ws_platform.close()
    agent.wait(lambda: len(agent.ws_platform.connections) == 2, "reconnection")
    agent.wait(lambda: agent.ws_platform.connections[1].frames, "ENDED")
    ended = json.dumps({"subfield": "OCR", "namespace": "TRAINING_SESSION",
                        "data": {"type": "TRAINING_SESSION_EXPERIMENT_API_STATUS",
                                 "content": "TRAINING_SESSION_EXPERIMENT_API_ENDED", "experiment_id": 7},
                        "channel_name": "s"})
    first, second = agent.ws_platform.connections
    assert second.frames == [ended] and ended not in first.frames
    start_session(agent)                                      # the next START works
    assert second.frames[-1] == session_status("READY", "c-start")
    assert agent.events().count(["training.connected", "T1"]) == 1


def test_a_stop_held_by_its_posts_while_the_link_drops_answers_once(agent, platform):
    from fakes.rest_platform import Reply

    agent.start(reconnection_interval=0.1)
    start_session(agent)
    platform.script("POST", STATUS_PATH, Reply(200, {}, delay=1))  # STOPPING holds the loop
    agent.send(command("STOP", None, "s"))
    agent.wait(lambda: len(posts(platform)) == 3, "STOPPING")
    agent.ws_platform.close()
    agent.wait(lambda: len(agent.ws_platform.connections) == 2, "reconnection")
    agent.wait(lambda: session_status("ENDED", "s") in agent.frames(), "ENDED")
    start_session(agent)
    assert agent.frames().count(session_status("ENDED", "s")) == 1
    assert agent.ws_platform.connections[1].frames[-1] == session_status("READY", "c-start")


def test_a_platform_that_stops_reading_is_left_and_the_agent_reconnects(agent, platform):
    # 30 STOPs whose long (incompressible) channel names fill the socket buffers with replies.
    agent.start(reconnection_interval=0.1, timeout=1)
    agent.ws_platform.stop_reading()
    channels = [f"{n}-" + base64.b64encode(os.urandom(675_000)).decode() for n in range(30)]
    for channel in channels:
        agent.send(command("STOP", None, channel))
    agent.wait(lambda: len(agent.ws_platform.connections) == 2, "reconnection", timeout=30)
    # The reply that found the link stalled goes out again on the new one.
    agent.wait(lambda: agent.ws_platform.connections[1].frames, "the stalled reply")
    (reply,) = agent.ws_platform.connections[1].json_frames()
    assert reply["data"] == {"type": "ERROR", "message": NO_SESSION} and reply["channel_name"] in channels
    out = plain(agent.interrupt())
    stalled = out.index("ERROR: machine connection error.")
    assert out[stalled + 1:stalled + 4] == ["disconnected", "connecting machine...", "connected"]


# -- the registry calls and the module's loading -------------------------------------------------

REGISTRY = """
    import importlib, json, os, sys
    from zorbel.__internal.data import config as data_config
    os.makedirs(data_config.system_folder_path)
    from zorbel.__internal.data.persistance import api, config
    config.create_tables()
    api.save("v1", sys.argv[1], "ws://127.0.0.1:9")
    if sys.argv[2] == "logged in":
        from zorbel.__internal.data.user import authentication
        authentication.save_authorization_token("alice", "tok-alice-1")
    machines = importlib.import_module("zorbel.__internal.connectors.machines")
    results = []
    for name, args in json.loads(sys.argv[3]):
        try:
            results.append(["returned", getattr(machines, name)(*args)])
        except Exception as error:
            results.append([type(error).__name__, str(error)])
    print(json.dumps(results))
"""


def registry(run_python, platform, calls, logged_in="logged in"):
    result = run_python("import sys; sys.argv[1:] = %r\n" % [platform.url + "/v1", logged_in, json.dumps(calls)]
                        + REGISTRY.replace("\n    ", "\n"))
    return json.loads(result.stdout.splitlines()[-1])


def test_the_registry_calls(run_python, home, fake_platform):
    fake_platform.reply("POST", "/v1/projects/P1/machines/register/", 200, {"uuid": "m-9", "other": 1})
    fake_platform.reply("POST", "/v1/projects/P1/machines/m-9/unregister/", 200, {})
    fake_platform.reply("GET", "/v1/projects/P1/machines/all/", 200, [{"uuid": "m-9"}])
    fake_platform.reply("GET", "/v1/projects/P1/machines/m-9/", 200, {"uuid": "m-9", "name": "box"})
    fake_platform.reply("GET", "/v1/projects/42/machines/m-1/", 404, {"error": "no such machine"})
    fake_platform.reply("POST", "/v1/projects/P2/machines/register/", 201, {"uuid": "m-2"})
    fake_platform.reply("POST", "/v1/projects/P3/machines/register/", 200, {})
    fake_platform.reply("GET", "/v1/projects/a%2Fb%3Fc/machines/all/", 200, [])
    specifications = {"cpu": {"cores": 4}, "gpus": []}
    results = registry(run_python, fake_platform, [
        ["register", ["P1", specifications]], ["unregister", ["m-9", "P1"]], ["get_all", ["P1"]],
        ["get", ["m-9", "P1"]], ["get", ["m-1", 42]], ["register", ["P2", {}]], ["register", ["P3", {}]],
        ["get_all", ["a/b?c"]],
    ])
    assert results[:4] == [["returned", "m-9"], ["returned", None], ["returned", [{"uuid": "m-9"}]],
                           ["returned", {"uuid": "m-9", "name": "box"}]]
    assert results[4] == ["NotFound", "no such machine"]
    assert results[5][0] == "UnkownServerError" and results[6] == ["KeyError", "'uuid'"]
    assert results[7] == ["returned", []]
    register = fake_platform.requests[0]
    assert (register.method, register.json(), register.headers["Authorization"]) == (
        "POST", {"specifications": specifications}, "Token tok-alice-1")
    assert [r.body for r in fake_platform.requests[1:4]] == [b"{}"] * 3
    assert [r.target for r in fake_platform.requests][-1] == "/v1/projects/a%2Fb%3Fc/machines/all/"


def test_the_registry_calls_need_an_account(run_python, home, fake_platform):
    assert registry(run_python, fake_platform, [["get_all", ["P1"]]], "logged out") == [
        ["AssertionError", "you are not logged in"]]
    assert fake_platform.requests == []


def test_loading_makes_the_loop_reentrant_before_the_other_imports(run_python, home):
    result = run_python("""
        import asyncio, importlib, sys
        seen = {}
        class Watch:
            def find_spec(self, name, path=None, target=None):
                if name == "zorbel.client" and "client" not in seen:
                    seen["client"] = getattr(asyncio.get_event_loop(), "_nest_patched", False)
                return None
        sys.meta_path.insert(0, Watch())
        importlib.import_module("zorbel.__internal.connectors.machines")
        loop = asyncio.get_event_loop()

        async def inner():
            return 5

        async def outer():
            return loop.run_until_complete(inner())  # re-entrant

        print(seen["client"], loop.run_until_complete(outer()))
        """)
    assert result.stdout.split() == ["True", "5"]


# -- the zorbel command ---------------------------------------------------------------------------

def zorbel_command():
    return str(Path(sys.executable).with_name("zorbel"))


def test_zorbel_connect_ls_machines_and_unregister(home, fake_platform, ws_platform, run_python, tmp_path):
    versions = {"on_maintenance": False, "python_package": load("zorbel").PACKAGE_VERSION, "api": "v1"}
    fake_platform.reply("GET", "/v1/versions/", 200, versions)
    fake_platform.reply("GET", "/ip", 200, "203.0.113.5")
    fake_platform.reply("POST", "/v1/projects/P1/machines/register/", 200, {"uuid": "m-9"})
    fake_platform.reply("GET", "/v1/projects/P1/machines/all/", 200, [{"uuid": "m-9", "name": "box"}])
    fake_platform.reply("POST", "/v1/projects/P1/machines/m-9/unregister/", 200, {})
    run_python(f"""
        import os
        from zorbel.__internal.data import config
        os.makedirs(config.system_folder_path)
        from zorbel.__internal.data.persistance import api, config as persistance_config
        persistance_config.create_tables()
        api.save("v1", {fake_platform.url + "/v1"!r}, {ws_platform.url!r})
        from zorbel.__internal.data.user import authentication
        authentication.save_authorization_token("alice", "tok-alice-1")
        """)
    site = tmp_path / "site"
    site.mkdir()
    (site / "sitecustomize.py").write_text(
        "from zorbel.__internal.utils import system\n"
        f"system.PUBLIC_IP_CHECK_URL = {fake_platform.url + '/ip'!r}\n")
    env = dict(os.environ, PYTHONPATH=str(site))

    def zorbel(*argv):
        return subprocess.run([zorbel_command(), *argv], env=env, capture_output=True, text=True,
                              timeout=60, cwd=home)

    assert zorbel("set-project", "P1").returncode == 0
    output = tmp_path / "connect.out"
    with open(output, "w") as out:
        connect = subprocess.Popen([zorbel_command(), "connect"], env=env, stdout=out,
                                   stderr=subprocess.STDOUT, cwd=home)
    try:
        ws_platform.wait_connections_blocking(1, timeout=30)
        ws_platform.send(command("STOP", None, "s"))
        ws_platform.wait_frames_blocking(1)
        assert ws_platform.frames == [error(NO_SESSION, "s")]
        connect.send_signal(signal.SIGINT)
        assert connect.wait(30) == 130
    finally:
        connect.kill()
    assert ws_platform.connections[0].path == "/machines/m-9/?token=tok-alice-1"
    register = fake_platform.requests_to("/v1/projects/P1/machines/register/")[0]
    assert register.json()["specifications"]["public_ip"] == "203.0.113.5"
    lines = plain(output.read_text())
    assert lines[0] == "[zorbel] machine registered with uuid m-9"
    assert lines[1:] == ["connecting machine...", "connected", "ERROR: " + NO_SESSION, "disconnected"]
    assert "tok-alice-1" not in output.read_text()

    this = zorbel("ls", "machine")
    assert "this machine:" in this.stdout and "public_ip: 203.0.113.5" in this.stdout
    listed = zorbel("ls", "machines", "--project-key", "P1")
    assert "machines of project P1:" in listed.stdout and "uuid: m-9" in listed.stdout
    removed = zorbel("unregister", "m-9")
    assert "machine m-9 unregistered" in plain(removed.stdout)[-1]
    assert fake_platform.requests_to("/v1/projects/P1/machines/m-9/unregister/", "POST")
