"""The machine agent end to end: an agent process (tests/fakes/machine_agent.py) connected to the
loopback platform (REST + WebSocket), driven by the platform's session commands; the registry
calls against the loopback REST platform."""
import json
import re

import cv2
import numpy
import pytest

from conftest import load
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
    assert events[0] == ["installer", {"algorithm_name": ALGORITHM, "version": VERSION, "weights": ["best"]},
                         ["channel_name", "send_download_progress", "send_error", "send_status"],
                         "c-start", True] or events[0][0] == "set_version"
    calls = [event for event in events if event[0] in ("set_version", "load_weights", "to_cpu", "to_gpu",
                                                        "detect", "unload")]
    assert calls == [["set_version", VERSION], ["load_weights", "best", "cpu"], ["to_cpu"],
                     ["detect", [6, 8, 3]], ["unload"]]

    out = plain(agent.interrupt())
    assert "loading best weights..." in out and "best weights loaded successfully" in out
    assert out.index("best weights loaded successfully") < out.index("det ready")
    assert "tok-alice-1" not in agent.output()
    assert out[-2:] == ["disconnected", "listen returned"]
