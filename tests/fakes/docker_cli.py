"""Stands in for the container engine's command-line program, for `docker load -i ARCHIVE`.

FAKE_DOCKER_LOG   file that gets one JSON line per run ({"argv": [...], "pid": ...}), written
                  before anything else
FAKE_DOCKER_MODE  "load" (default): loads an existing archive, or fails like the engine when it
                  is missing; "fail": writes FAKE_DOCKER_STDERR to standard error and exits 1;
                  "hang": waits until it is killed
"""
import json
import os
import sys
import time


def main(argv):
    log = os.environ.get("FAKE_DOCKER_LOG")
    if log:
        with open(log, "a") as stream:
            stream.write(json.dumps({"argv": argv, "pid": os.getpid()}) + "\n")
    if argv[:2] != ["load", "-i"] or len(argv) != 3:
        sys.stderr.write("docker: only 'load -i ARCHIVE' is known here\n")
        return 125
    mode = os.environ.get("FAKE_DOCKER_MODE", "load")
    if mode == "hang":
        while True:
            time.sleep(60)
    if mode == "fail":
        sys.stderr.write(os.environ.get("FAKE_DOCKER_STDERR", ""))
        return 1
    archive = argv[2]
    if not os.path.isfile(archive):
        sys.stderr.write(f"open {archive}: no such file or directory\n")
        return 1
    name = os.path.splitext(os.path.basename(archive))[0]
    print(f"Loaded image: zorbel/{name}:latest")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
