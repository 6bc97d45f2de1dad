"""How the agent's training sessions end, each ending in many fresh processes with homes of their
own: a session that ended must have called the client's stopped callback once, and the process
must live on and leave cleanly. A fault here (a reference released once too often) kills the
process only now and then, so every ending runs often enough to show it."""
import json
import os
import time
from concurrent.futures import ThreadPoolExecutor
from typing import NamedTuple

import pytest

from fakes.host_programs import FakeBin
from fakes.machine_agent import NOTICE_BASE, MachineAgent, training_args
from fakes.rest_platform import FakePlatform
from fakes.websocket_server import WebSocketServer

TESTS = os.path.dirname(os.path.abspath(__file__))

# ---- the session alone ---------------------------------------------------------------------------

# The state the metrics task finds once the training thread has failed: an empty logger buffer
# and training_error set; the task then ends the session. The stopped callback returns a
# coroutine (as the client's does), or an awaitable of which the script keeps three references.
ENDED_SESSION_SCRIPT = """
import asyncio, importlib, json, os, sys
sys.path.insert(0, {tests!r})
from fakes.training import RawAlgorithm

machines = importlib.import_module("zorbel.__internal.connectors.machines")
utils = importlib.import_module("zorbel.computer_vision.object_detection.utils")
calls, ran, made, kept = [], [], [], []


async def nothing(*args, **kwargs):
    pass


async def stopped_body():
    ran.append(True)


class Held:
    def __await__(self):
        return iter(())


def stopped(*args):
    calls.append(args)
    if {awaitable!r} == "coroutine":
        return stopped_body()
    held = Held()
    made.append(held)
    kept.append((held, held))
    return held


loop = asyncio.new_event_loop()
asyncio.set_event_loop(loop)
session = machines.ObjectDetectionTrainingSession(
    7, "key", loop.run_until_complete, loop.create_task, nothing, stopped, nothing, nothing, nothing,
    nothing, nothing, {{"experiment_id": 1}})
session.algorithm = RawAlgorithm()
session.algorithm.set_logger(utils.ObjectDetectionLogger(loop.create_task, "tok", 7, "key", 1))
session.running = session.training = session.training_error = True
task = loop.create_task(session.handle_training_metrics(0))
loop.run_until_complete(asyncio.sleep(0.05))
print(json.dumps({{"calls": calls, "ran": len(ran), "done": task.done() and task.exception() is None,
                  "references": [sys.getrefcount(held) - 2 for held in made]}}), flush=True)
os._exit(0)  # an over-released object must not be torn down
"""


@pytest.mark.parametrize("awaitable, ran, references", [("coroutine", 1, []), ("held", 0, [3])])
def test_an_ended_training_awaits_its_stopped_callback_once(run_python, home, awaitable, ran, references):
    result = run_python(ENDED_SESSION_SCRIPT.format(tests=TESTS, awaitable=awaitable), check=False)
    assert result.returncode == 0, result.stdout + result.stderr
    report = json.loads(result.stdout)
    assert report == {"calls": [["OBJECT_DETECTION", "TRAINING_SESSION"]], "ran": ran, "done": True,
                      "references": references}
    assert "never awaited" not in result.stderr


# ---- as the platform drives it -------------------------------------------------------------------

RUNS = 16  # a fault that kills one run in four hides in 16 runs once in a hundred times
OUT_OF_MEMORY = "CUDA out of memory. Tried to allocate 2 GiB"
NOTICES = ("/started/", "/metrics/update/", "/memory/out/", "/finished/", "/stopped/")
NO_SESSION = {"namespace": "NOTIFICATION", "data": {"type": "ERROR", "message": "no session is running currently."},
              "channel_name": "c-stop"}
VM = {"GCLOUD_VM_NAME": "vm-1", "GCLOUD_VM_ZONE": "zone-a"}
VM_DELETION = [["--quiet", "compute", "instances", "delete", "vm-1", "--zone=zone-a"]]


class Ending(NamedTuple):
    notices: tuple                # what the platform hears (in any order)
    line: str                     # a text of the agent's console
    failure: str | None = None    # the text of the training's RuntimeError
    textless: bool = False        # the training raises an error without text instead
    released: bool = False        # the out-of-memory steps unload the algorithm
    refused: str | None = None    # the notice the platform answers with 404
    stop: bool = False            # a STOP comes once the session has ended
    subfield: str = "OBJECT_DETECTION"


FAILED = ("/started/", "/metrics/update/")
OUT_OF_MEMORY_NOTICES = FAILED + ("/memory/out/",)
FINISHED = FAILED + ("/finished/",)
ENDINGS = {
    "failed-CUDA-Out-Of-Memory": Ending(FAILED, "CUDA Out Of Memory", failure="CUDA Out Of Memory"),
    "failed-cuDNN": Ending(OUT_OF_MEMORY_NOTICES, "CUDNN_STATUS_NOT_SUPPORTED",
                           failure="cuDNN error: CUDNN_STATUS_NOT_SUPPORTED", released=True),
    "failed-other": Ending(FAILED, "some other failure", failure="some other failure"),
    "out-of-memory-then-STOP": Ending(OUT_OF_MEMORY_NOTICES, OUT_OF_MEMORY, failure=OUT_OF_MEMORY,
                                      released=True, stop=True),
    "out-of-memory-notice-refused": Ending(OUT_OF_MEMORY_NOTICES, OUT_OF_MEMORY, failure=OUT_OF_MEMORY,
                                           released=True, refused="/memory/out/"),
    "finished-notice-refused": Ending(FINISHED, "notified that experiment finished successfully",
                                      refused="/finished/"),
    "failure-handling-fails": Ending(FAILED, "this failure has no text", textless=True),
    "OCR-finished": Ending(FINISHED, "notified that experiment finished successfully", subfield="OCR"),
}


def end_a_session(ending, folder):
    """One agent process with a home and platform peers of its own: the session starts, trains
    and ends; the agent runs on half a second, then the user leaves with Ctrl-C."""
    home, bin_folder = folder / "home", folder / "bin"
    home.mkdir(parents=True)
    bin_folder.mkdir()
    host = FakeBin(bin_folder)
    host.add("gcloud")
    with FakePlatform() as rest, WebSocketServer() as ws:
        for suffix in NOTICES:
            rest.reply("POST", "/v1" + NOTICE_BASE + suffix, 404 if suffix == ending.refused else 200, {})
        agent = MachineAgent(home, rest, ws, folder)
        try:
            trainer = {"subfield": ending.subfield, "failure": ending.failure, "textless": ending.textless}
            agent.start(trainer=trainer, env=dict(VM, PATH=f"{bin_folder}{os.pathsep}{os.environ['PATH']}"))
            content = {"command": "START", "args": {"args": training_args(), "key": "key-1", "project_id": 7},
                       "subfield": ending.subfield}
            agent.send({"namespace": "TRAINING_SESSION", "content": content, "channel_name": "c-start"})
            agent.wait(host.calls, "end of the session (its VM deletion)")
            if ending.stop:
                content = {"command": "STOP", "args": None, "subfield": ending.subfield}
                agent.send({"namespace": "TRAINING_SESSION", "content": content, "channel_name": "c-stop"})
                agent.wait(lambda: NO_SESSION in ws.json_frames(), "answer to the STOP")
            time.sleep(0.5)
            out = agent.interrupt()
        finally:
            agent.kill()
        base = "/v1" + NOTICE_BASE
        notices = [r.path[len(base):] for r in rest.requests if r.path.startswith(base)]
    events = agent.events()
    assert agent.process.returncode == 0, f"exit status {agent.process.returncode}:\n{out}"
    stopped = [event[1:] for event in events if event[0] == "stopped"]
    assert stopped == [[ending.subfield, "TRAINING_SESSION"]], f"stopped callback calls {stopped}:\n{out}"
    (ended,) = [event[1] for event in events if event[0] == "ended"]
    assert ended["client"] == {"session_starting": False, "session_started": False}
    assert (ended["session"]["installing"], ended["session"]["running"]) == (False, False)
    assert sorted(notices) == sorted(ending.notices)
    assert ending.line in out and host.calls("gcloud") == VM_DELETION
    algorithm, finished = ended["algorithm"], ending.failure is None and not ending.textless
    assert algorithm["calls"].count(["unload"]) == ending.released
    assert algorithm["logger closed"] == (finished or ending.released)


@pytest.mark.parametrize("name", ENDINGS)
def test_a_training_session_ends_cleanly_every_time(tmp_path, name):
    ending = ENDINGS[name]
    with ThreadPoolExecutor(RUNS) as pool:
        runs = [pool.submit(end_a_session, ending, tmp_path / str(run)) for run in range(RUNS)]
        failures = [run.exception() for run in runs if run.exception() is not None]
    assert not failures, f"{len(failures)} of {RUNS} runs went wrong; the first: {failures[0]}"
