"""The task-queue worker of an algorithm container, for the tests: deploys a
`StandInAlgorithm` (see served_algorithm.py), then works the server tasks' queue with a pool
of threads, so that pause and resume run beside a video task in its process.

    python celery_worker.py INPUTS_FOLDER SCRIPT_JSON RECORD_FILE
"""
import importlib
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from fakes.served_algorithm import StandInAlgorithm  # noqa: E402

THREADS = 8


def main(inputs, script, record):
    tasks = importlib.import_module("zorbel.computer_vision.object_detection.tasks")
    tasks.INPUTS_FOLDER = inputs.rstrip("/") + "/"
    tasks.deploy(StandInAlgorithm(json.loads(script), record))
    tasks.celery.worker_main(["worker", "--pool=threads", f"--concurrency={THREADS}",
                              "--loglevel=WARNING", "--without-gossip", "--without-mingle",
                              "--without-heartbeat"])


if __name__ == "__main__":
    main(*sys.argv[1:4])
