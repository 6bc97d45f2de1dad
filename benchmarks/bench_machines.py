"""DETECT_IMAGE commands answered per second by a machine agent over loopback, with an instant
algorithm in raw-code mode, against the rate the command worker's 0.01-second poll allows:
100 per second in theory, and as measured here, an empty worker pass (one 0.01-second sleep)
repeated on the agent's own kind of event loop in a fresh process. The agent runs in a process
of its own; the platform's REST and WebSocket peers and the image server run here. A warm-up
round is not counted. Prints the rates and the ratios (target: at least 0.9).

    .venv/bin/python -P benchmarks/bench_machines.py [--commands 300] [--rounds 3]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

import cv2  # noqa: E402
import numpy  # noqa: E402

from fakes.file_server import FileServer  # noqa: E402
from fakes.machine_agent import MachineAgent, write_algorithm  # noqa: E402
from fakes.rest_platform import FakePlatform  # noqa: E402
from fakes.websocket_server import WebSocketServer  # noqa: E402

POLL_INTERVAL = 0.01  # seconds: the worker's sleep after every pass
TARGET = 0.9
SESSION = {"args": {"algorithm": {"path_name": "det", "version_path_name": "v1"}, "weights": "w",
                    "device": "cpu"}, "key": "K", "project_id": "P"}


EMPTY_PASSES = """
import asyncio, importlib, time
importlib.import_module("zorbel.__internal.connectors.machines")  # the agent's re-entrant loop

async def passes(count):
    started = time.perf_counter()
    for _ in range(count):
        await asyncio.sleep(%r)
    return count / (time.perf_counter() - started)

print(asyncio.get_event_loop().run_until_complete(passes(300)))
""" % POLL_INTERVAL


def empty_pass_rate(home):
    env = dict(os.environ, HOME=home)
    result = subprocess.run([sys.executable, "-P", "-c", EMPTY_PASSES], env=env, check=True,
                            capture_output=True, text=True)
    return float(result.stdout.split()[-1])


def frame(command, args, channel, **content):
    return {"namespace": "INFERENCE_SESSION", "content": dict(command=command, args=args, **content),
            "channel_name": channel}


def count(ws, kind):
    return sum(1 for text in list(ws.frames) if kind in text)


def wait(ws, kind, total, timeout=60):
    """Waits for `total` frames holding `kind`; returns when the last one was seen. Polls
    sparingly: this process also runs the WebSocket peer that receives them."""
    deadline = time.monotonic() + timeout
    seen, checked = count(ws, kind), len(ws.frames)
    while seen < total:
        if time.monotonic() > deadline:
            raise TimeoutError(f"{seen} of {total} {kind}")
        time.sleep(0.005)
        frames = ws.frames
        seen += sum(1 for text in frames[checked:] if kind in text)
        checked = len(frames)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--commands", type=int, default=300)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    image = cv2.imencode(".png", numpy.zeros((32, 32, 3), numpy.uint8))[1].tobytes()

    with tempfile.TemporaryDirectory(prefix="bench-machines-") as folder, \
            FakePlatform() as platform, WebSocketServer() as ws, FileServer() as files:
        home = os.path.join(folder, "home")
        os.makedirs(home)
        write_algorithm(home, "det")
        platform.reply("GET", "/v1/algorithms/det/versions/v1/", 200,
                       {"field": "computer_vision", "subfield": "object_detection", "label_format": "yolo"})
        platform.reply("POST", "/v1/projects/P/inference/sessions/K/status/set/", 200, {})
        url = files.add("/i.png", image)
        agent = MachineAgent(home, platform, ws, folder).start(record=False)
        try:
            ws.send(frame("START", SESSION, "start", subfield="OBJECT_DETECTION"))
            wait(ws, "_READY", 1)
            rates = []
            for round_ in range(args.rounds + 1):
                channels = [f"r{round_}-{n}" for n in range(args.commands)]
                for channel in channels:
                    ws.send(frame("DOWNLOAD_IMAGE", {"image_url": url}, channel))
                wait(ws, "IMAGE_DOWNLOADED", args.commands * (round_ + 1))
                answered = count(ws, "IMAGE_DETECTED")
                started = time.perf_counter()
                for channel in channels:
                    ws.send(frame("DETECT_IMAGE", None, channel))
                wait(ws, "IMAGE_DETECTED", answered + args.commands)
                rates.append(args.commands / (time.perf_counter() - started))
        finally:
            agent.kill()
        polled = empty_pass_rate(home)
        errors = [text for text in ws.frames if json.loads(text)["namespace"] == "NOTIFICATION"]
        assert not errors, errors[:3]

    warm_up, rates = rates[0], rates[1:]
    rate = statistics.median(rates)
    limit = 1 / POLL_INTERVAL
    print(f"DETECT_IMAGE answered:    {rate:.1f}/s (median of {args.rounds} rounds of {args.commands}: "
          + ", ".join(f"{r:.1f}" for r in rates) + f"; warm-up {warm_up:.1f})")
    print(f"poll limit, nominal:      {limit:.1f}/s  ratio {rate / limit:.3f}")
    print(f"poll limit, empty passes: {polled:.1f}/s  ratio {rate / polled:.3f}  (target >= {TARGET})")


if __name__ == "__main__":
    main()
