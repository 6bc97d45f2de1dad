"""One dataset pull in a process of its own, for tests that kill it part way.

    child = DatasetPullChild(config, folder)   # config: api, system, database, args, parallel
    child.start(); child.wait_started(); child.kill()   # SIGKILL once the pull runs
    child.start(); child.wait(timeout) -> exit status (0: pulled, 1: failed); child.output()

Run as a script it reads that configuration (JSON) from its first argument, creates the file
named by its second once the pull task has been created, and exits 0 when the pull completed,
1 when it ended otherwise (its output, errors included, goes to the log file). The platform and
the file server are the test's peers on loopback; only the manifest task's polling waits are
skipped.
"""
import json
import os
import signal
import subprocess
import sys
import time


class DatasetPullChild:
    def __init__(self, config, folder):
        self.config_path = os.path.join(folder, "pull-child.json")
        self.log_path = os.path.join(folder, "pull-child.log")
        self.started_path = os.path.join(folder, "pull-child.started")
        with open(self.config_path, "w") as file:
            json.dump(config, file)
        self.process = None

    def start(self, preexec_fn=None):
        if os.path.exists(self.started_path):
            os.unlink(self.started_path)
        with open(self.log_path, "w") as log:
            self.process = subprocess.Popen(
                [sys.executable, "-P", os.path.abspath(__file__), self.config_path, self.started_path],
                stdout=log, stderr=subprocess.STDOUT, preexec_fn=preexec_fn)
        return self

    def wait_started(self, timeout=30):
        deadline = time.monotonic() + timeout
        while not os.path.exists(self.started_path):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise AssertionError(f"the pull did not start:\n{self.output()}")
            time.sleep(0.005)

    def kill(self):
        self.process.send_signal(signal.SIGKILL)
        return self.wait()

    def wait(self, timeout=60):
        return self.process.wait(timeout=timeout)

    def output(self):
        with open(self.log_path) as file:
            return file.read()


def _main(config_path, started_path):
    import asyncio
    import importlib
    import types

    with open(config_path) as file:
        config = json.load(file)
    importlib.import_module("zorbel.__internal.data.persistance.config").database_path = config["database"]
    importlib.import_module("zorbel.__internal.connectors.config").API_BASE_URL = config["api"]
    importlib.import_module("zorbel.__internal.data.config").system_folder_path = config["system"]
    connector = importlib.import_module("zorbel.__internal.connectors.dataset")
    connector.time = types.SimpleNamespace(sleep=lambda seconds: None, time=time.time)
    setup = importlib.import_module("zorbel.__internal.controllers.dataset.setup")

    async def pull():
        installer = setup.DatasetInstaller(types.SimpleNamespace(**config["args"]),
                                           parallel_files_count=config.get("parallel", 500))
        await installer.install()
        open(started_path, "w").close()
        await asyncio.wait([installer.task])
        if installer.installing:
            print("pull failed:", None if installer.task.cancelled() else installer.task.exception(),
                  file=sys.stderr, flush=True)
            return 1
        return 0

    return asyncio.run(pull())


if __name__ == "__main__":
    sys.exit(_main(sys.argv[1], sys.argv[2]))
