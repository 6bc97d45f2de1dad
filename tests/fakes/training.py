"""Scripted, recording stand-ins for what a training session drives: the three preparation steps
(algorithm installer, dataset pull, dataset translation) and the installed algorithm's own code
in raw-code mode.

    plan = StepPlan()                         # every step succeeds after `delay` seconds
    plan.behaviour["pull"] = "hold"           # runs until cancelled
    plan.behaviour["translate"] = "fail"      # its task ends with RuntimeError("translate failed")
    plan.behaviour["translate"] = "block"     # holds the loop `delay` seconds, then succeeds
    plan.install(monkeypatch, label_format="yolov8")
    plan.built["pull"] -> the DatasetInstaller stand-in (args, remote, options, cancelled)
    plan.events  -> ["algorithm:start", "algorithm:done", "pull:start", "pull:cancel", ...]

    algorithm = RawAlgorithm(); algorithm.release.set()   # `train` returns once released
    algorithm.log({"loss": 1})                             # as the training code reports
    algorithm = OCRAlgorithm()                             # trains on the loop, step by step
    RawAlgorithm(failure=TextlessError())                  # a failure that str() cannot name
"""
import asyncio
import importlib
import sys
import threading
import time
import types

_ALGORITHM_SETUP = importlib.import_module("zorbel.__internal.controllers.algorithm.setup")
_PACKAGE_INSTALLER = _ALGORITHM_SETUP.AlgorithmInstaller

STEP_STATUSES = {
    "pull": ("PULLING_DATASET", "DATASET_PULLED"),
    "translate": ("TRANSLATING_DATASET", "DATASET_TRANSLATED"),
}


class _Step:
    name = None
    flag = "installing"

    def __init__(self, plan, installation_args, remote=None, retry=False, **options):
        self.plan = plan
        self.args = installation_args
        self.label_format_at_build = installation_args.get("label_format")
        self.remote = remote
        self.retry = retry
        self.options = options
        self.cancelled = False
        self.task = None
        setattr(self, self.flag, False)
        plan.built[self.name] = self

    async def _begin(self):
        setattr(self, self.flag, True)
        self.plan.events.append(f"{self.name}:start")
        self.task = asyncio.get_event_loop().create_task(self._run())

    async def _run(self):
        behaviour = self.plan.behaviour.get(self.name, "ok")
        statuses = STEP_STATUSES.get(self.name)
        if statuses:
            await self.remote["send_status"](statuses[0], self.remote["channel_name"])
        if behaviour == "hold":
            await asyncio.Event().wait()
        if behaviour == "block":
            time.sleep(self.plan.delay)  # a conversion that never yields
        else:
            await asyncio.sleep(self.plan.delay)
        if behaviour == "fail":
            raise RuntimeError(f"{self.name} failed")
        self._done()
        if statuses:
            await self.remote["send_status"](statuses[1], self.remote["channel_name"])
        setattr(self, self.flag, False)
        self.plan.events.append(f"{self.name}:done")

    def _done(self):
        pass

    async def cancel(self):
        self.cancelled = True
        self.plan.events.append(f"{self.name}:cancel")
        if self.task is not None:
            self.task.cancel()


class StepPlan:
    def __init__(self, delay=0.05):
        self.delay = delay
        self.behaviour = {}
        self.built = {}
        self.events = []

    def install(self, monkeypatch, label_format="yolov8", field="computer-vision",
                subfield="object-detection", algorithm_installer=True):
        """Puts the stand-ins in place; `algorithm_installer` false keeps the package's own."""
        plan = self
        algorithms = importlib.import_module("zorbel.__internal.data.persistance.algorithms")

        class AlgorithmInstaller(_Step):
            name = "algorithm"

            def __init__(self, installation_args, remote=None, retry=False, **options):
                super().__init__(plan, installation_args, remote, retry, **options)

            async def install(self):
                await self._begin()

            def _done(self):
                algorithms.save(self.args["algorithm_name"], field, subfield, label_format)

        class DatasetInstaller(_Step):
            name = "pull"

            def __init__(self, installation_args, remote=None, retry=False, **options):
                super().__init__(plan, installation_args, remote, retry, **options)

            async def install(self):
                await self._begin()

        class DatasetTranslator(_Step):
            name = "translate"
            flag = "translating"

            def __init__(self, installation_args, remote=None, retry=False, **options):
                super().__init__(plan, installation_args, remote, retry, **options)

            async def translate(self):
                await self._begin()

        monkeypatch.setattr(_ALGORITHM_SETUP, "AlgorithmInstaller",
                            AlgorithmInstaller if algorithm_installer else _PACKAGE_INSTALLER)
        dataset_setup = types.ModuleType("zorbel.__internal.controllers.dataset.setup")
        dataset_setup.DatasetInstaller = DatasetInstaller
        dataset_setup.DatasetTranslator = DatasetTranslator
        monkeypatch.setitem(sys.modules, dataset_setup.__name__, dataset_setup)
        return self


class TextlessError(RuntimeError):
    """A training failure whose text cannot be had: str() of it raises."""

    def __str__(self):
        raise ValueError("this failure has no text")


class RawAlgorithm:
    """An installed algorithm's own object in raw-code mode. `train` appends `records` to the
    logger's buffer, waits for `release` and then returns or raises `failure`."""

    def __init__(self, records=(), failure=None, code_path="/algorithms/fake/code"):
        self.records = list(records)
        self.failure = failure
        self.code_path = code_path
        self.release = threading.Event()
        self.started = threading.Event()
        self.trained_with = None
        self.calls = []
        self.logger = None

    def set_version(self, version):
        self.calls.append(("set_version", version))

    def get_code_path(self):
        if isinstance(self.code_path, Exception):
            raise self.code_path
        return self.code_path

    def set_logger(self, logger):
        self.calls.append(("set_logger", type(logger).__name__))
        self.logger = logger

    def train(self, dataset, experiment, hyperparameters, weights, kwargs):
        self.trained_with = (dataset, experiment, hyperparameters, weights, dict(kwargs))
        self.calls.append(("train", threading.current_thread() is threading.main_thread()))
        for record in self.records:
            self.logger.log(dict(record))
        self.started.set()
        if not self.release.wait(30):
            raise TimeoutError("the test never released the training")
        if self.failure is not None:
            raise self.failure

    def unload(self):
        self.calls.append(("unload",))


class OCRAlgorithm(RawAlgorithm):
    """An OCR algorithm's own object: trains on the loop's thread, reporting a record at each
    step through its logger, and lets the loop run between steps (as its logger does, so frames
    are handled meanwhile) until `until()` holds."""

    until = staticmethod(lambda: True)

    def train(self, dataset, experiment, hyperparameters, weights, kwargs):
        self.trained_with = (dataset, experiment, hyperparameters, weights, dict(kwargs))
        self.calls.append(("train", threading.current_thread() is threading.main_thread()))
        self.started.set()
        deadline = time.monotonic() + 10
        step = 0
        while time.monotonic() < deadline:
            step += 1
            self.logger.log({"step": step})
            if self.until():
                break
            self.logger.run_until_complete(asyncio.sleep(0.02))
        if self.failure is not None:
            raise self.failure
