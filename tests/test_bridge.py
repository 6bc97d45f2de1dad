"""The coroutine bridge: C++20 coroutines seen by Python as coroutine objects."""
import asyncio
import collections.abc
import gc
import os
import subprocess
import sys
import types
import weakref

import psutil
import pytest

from fakes.sanitizer import skip_memory_figures
from native.probes import folder

sys.path.insert(0, folder("bridge_probe"))
import bridge_probe as probe  # noqa: E402


@types.coroutine
def script(*yields, result=None, catch=None):
    """A generator-based awaitable: yields the given values, records what is sent back."""
    received = []
    for value in yields:
        try:
            received.append((yield value))
        except Exception as exc:  # noqa: BLE001 - recorded for the test
            if catch is None or not isinstance(exc, catch):
                raise
            received.append(("thrown", type(exc).__name__))
            return received
    return result if result is not None else received


class Kept:
    pass


TASKS = {"C Task": asyncio.tasks._CTask, "Python Task": asyncio.tasks._PyTask}


@pytest.fixture(params=list(TASKS))
def run(request):
    """asyncio.run whose every task, the main one included, is of one Task implementation."""
    task_type = TASKS[request.param]

    def new_loop():
        loop = asyncio.new_event_loop()
        loop.set_task_factory(lambda loop, coro, **options: task_type(coro, loop=loop, **options))
        return loop

    def run(coro):
        with asyncio.Runner(loop_factory=new_loop) as runner:
            return runner.run(coro)

    return run


def drive(coro, sends=()):
    """Steps a coroutine by hand; returns the yielded values and the StopIteration value."""
    yielded = [coro.send(None)]
    for value in sends:
        try:
            yielded.append(coro.send(value))
        except StopIteration as stop:
            return yielded, stop.value
    with pytest.raises(StopIteration) as stop:
        coro.send(None)
    return yielded, stop.value.value


def test_protocol_surface():
    coro = probe.return_tuple()
    assert isinstance(coro, collections.abc.Coroutine)
    assert asyncio.iscoroutine(coro)
    assert coro.__await__() is coro and iter(coro) is coro
    for name in ("send", "throw", "close", "__next__"):
        assert callable(getattr(coro, name))
    assert coro.cr_running is False
    coro.close()


def test_nothing_runs_before_first_send_and_values_flow_both_ways():
    marks = []
    coro = probe.mark_then_await(marks, script("a", "b", result=("x", 1)))
    assert marks == []
    assert coro.send(None) == "a" and marks == ["started"]
    assert coro.cr_await is not None
    assert coro.send(10) == "b"
    with pytest.raises(StopIteration) as stop:
        coro.send(20)
    assert stop.value.value == ("x", 1)  # a tuple result stays a tuple
    assert marks == ["started", "resumed"]
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coro.send(None)


def test_send_values_reach_the_awaited_object_and_next_works():
    coro = probe.await_value(script(1, 2))
    assert next(coro) == 1
    assert coro.send("one") == 2
    with pytest.raises(StopIteration) as stop:
        coro.send("two")
    assert stop.value.value == ["one", "two"]


def test_tuple_result_and_first_send_rules():
    assert asyncio.run(probe.return_tuple()) == (1, "two")
    coro = probe.return_tuple()
    with pytest.raises(TypeError, match="just-started"):
        coro.send(1)
    with pytest.raises(StopIteration) as stop:
        coro.send(None)
    assert stop.value.value == (1, "two")


def test_reentrant_send_is_refused():
    box = []
    coro = probe.send_to_self(box)
    box.append(coro)
    assert asyncio.run(coro) == "coroutine already executing"


@pytest.mark.parametrize("args", [
    (KeyError,),
    (KeyError("k"),),
    (KeyError, "k"),
    (KeyError, KeyError("k"), None),
])
def test_throw_forms_reach_the_awaited_object(args):
    coro = probe.await_value(script(1, 2, catch=KeyError))
    coro.send(None)
    with pytest.raises(StopIteration) as stop:
        coro.throw(*args)
    assert stop.value.value == [("thrown", "KeyError")]


def test_throw_with_traceback_and_uncaught():
    try:
        raise ValueError("with trace")
    except ValueError as exc:
        trace = exc.__traceback__
    coro = probe.await_value(script(1))
    coro.send(None)
    with pytest.raises(ValueError, match="with trace") as raised:
        coro.throw(ValueError, ValueError("with trace"), trace)
    assert raised.value.__traceback__ is not None
    with pytest.raises(RuntimeError):  # ended by the exception
        coro.send(None)


@pytest.mark.parametrize("args, message", [
    ((1,), "exceptions must be classes or instances"),
    ((KeyError("k"), "v"), "instance exception may not have a separate value"),
    ((KeyError, None, 3), "third argument must be a traceback"),
])
def test_throw_argument_errors(args, message):
    coro = probe.await_value(script(1))
    coro.send(None)
    with pytest.raises(TypeError, match=message):
        coro.throw(*args)
    coro.close()


def test_throw_into_unstarted_coroutine_ends_it():
    marks = []
    coro = probe.mark_then_await(marks, script(1))
    with pytest.raises(KeyError):
        coro.throw(KeyError("early"))
    assert marks == []
    with pytest.raises(RuntimeError):
        coro.send(None)


def test_close_destroys_frame_and_closes_awaited_generator():
    closed = []

    @types.coroutine
    def pending():
        try:
            yield "waiting"
        finally:
            closed.append(True)

    kept = Kept()
    ref = weakref.ref(kept)
    coro = probe.hold(kept, pending())
    del kept
    assert coro.send(None) == "waiting"
    assert ref() is not None
    coro.close()
    assert ref() is None and closed == [True]
    coro.close()  # closing twice is harmless
    with pytest.raises(RuntimeError):
        coro.send(None)


@pytest.mark.parametrize("ending", ["finished", "closed", "collected", "collected at shutdown"])
def test_a_failing_close_in_a_destroyed_frame_is_reported_not_thrown(run_python, ending):
    result = run_python(f"""
        import asyncio, sys, types, weakref
        sys.path.insert(0, {folder("bridge_probe")!r})
        import bridge_probe as probe

        class Resource:
            def close(self):
                raise OSError("close failed")

        @types.coroutine
        def pending():
            yield

        resource = Resource()
        released = weakref.ref(resource)
        coro = probe.close_after(resource, pending())
        del resource
        coro.send(None)
        ending = {ending!r}
        if ending == "finished":
            try:
                coro.send(None)
            except OSError as error:
                print("raised", error)
        elif ending == "closed":
            coro.close()
            print("released" if released() is None else "kept")
        elif ending == "collected":
            del coro
            print("released" if released() is None else "kept")
        else:  # a task still pending when the interpreter ends
            del coro
            loop = asyncio.new_event_loop()
            loop.create_task(probe.close_after(Resource(), loop.create_future()))
            loop.run_until_complete(asyncio.sleep(0))
        """, check=False)
    assert result.returncode == 0, result.stderr
    if ending == "finished":  # the caller takes close()'s error
        assert result.stdout == "raised close failed\n" and result.stderr == ""
        return
    assert "Exception ignored" in result.stderr and "OSError: close failed" in result.stderr
    if ending != "collected at shutdown":
        assert result.stdout == "released\n"  # the whole frame went, its parameters with it


@pytest.mark.parametrize("started", [False, True])
def test_garbage_collection_releases_the_frame(started):
    kept = Kept()
    ref = weakref.ref(kept)
    coro = probe.hold(kept, script(1))
    del kept
    if started:
        coro.send(None)
    del coro
    assert ref() is None


def test_reference_cycle_through_the_frame_is_collected():
    holder = Kept()
    coro = probe.hold(holder, script(1))
    holder.coro = coro  # frame -> holder -> coro
    coro.send(None)
    ref = weakref.ref(holder)
    del holder, coro
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize("kind, error, message", [
    ("runtime", RuntimeError, "runtime failure"),
    ("value", ValueError, "value failure"),
    ("python", KeyError, "key failure"),
])
def test_cpp_exceptions_become_python_exceptions(kind, error, message):
    with pytest.raises(error, match=message):
        asyncio.run(probe.raise_cpp(kind))


def test_python_exceptions_arrive_at_the_co_await():
    async def failing():
        await asyncio.sleep(0)
        raise LookupError("nope")

    assert asyncio.run(probe.catch_error(failing())) == ("caught", "LookupError", False)
    assert asyncio.run(probe.catch_error(asyncio.sleep(0))) == ("no error",)
    with pytest.raises(TypeError, match="can't be used in 'await' expression"):
        asyncio.run(probe.await_value(5))


def test_awaiting_futures_coroutines_and_bridged_coroutines(run):
    async def main():
        loop = asyncio.get_running_loop()
        future = loop.create_future()
        loop.call_later(0.01, future.set_result, "done")
        assert await probe.await_value(future) == "done"
        assert await probe.await_value(probe.return_tuple()) == (1, "two")
        assert await probe.nested(asyncio, 200) == 200

    run(main())


@pytest.mark.parametrize("steps", [0, 1, 5])
def test_cancellation_at_each_await_propagates(run, steps):
    async def main():
        task = asyncio.create_task(probe.sleep_n(asyncio, 1000))
        for _ in range(steps):
            await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert task.cancelled()

    run(main())


def test_cancellation_is_catchable_in_cpp(run):
    async def main():
        task = asyncio.ensure_future(
            probe.survive_cancel(asyncio.sleep(10), asyncio.sleep(0, "after")))
        await asyncio.sleep(0)
        task.cancel()
        assert await task == (True, "after")
        caught = asyncio.ensure_future(probe.catch_error(asyncio.sleep(10)))
        await asyncio.sleep(0)
        caught.cancel()
        assert await caught == ("caught", "CancelledError", True)

    run(main())


def test_wait_for_timeouts_cancel_the_cpp_frame(run):
    kept = Kept()
    ref = weakref.ref(kept)

    async def main():
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(probe.hold(kept, asyncio.sleep(5)), 0.02)
        assert await asyncio.wait_for(probe.sleep_n(asyncio, 3), 5) == 3

    run(main())
    del kept
    gc.collect()
    assert ref() is None


def test_gather_of_ten_thousand(run):
    async def main():
        return await asyncio.gather(*(probe.sleep_n(asyncio, 2) for _ in range(10000)))

    assert run(main()) == [2] * 10000


def test_registered_translators_turn_cpp_errors_into_python_exceptions(run):
    async def main():
        with pytest.raises(PermissionError, match="local failure"):
            await probe.raise_translated(asyncio, "local")
        with pytest.raises(LookupError, match="global failure"):
            await probe.raise_translated(asyncio, "global")
        task = asyncio.create_task(probe.raise_translated(asyncio, "local"))
        with pytest.raises(PermissionError):
            await task

    run(main())


class Manager:
    def __init__(self, suppress):
        self.suppress, self.events = suppress, []

    async def __aenter__(self):
        self.events.append("enter")
        return "value"

    async def __aexit__(self, exc_type, exc, trace):
        self.events.append(("exit", exc_type and exc_type.__name__))
        return self.suppress


@pytest.mark.parametrize("fail, suppress, outcome", [
    (False, False, ("value", False)),
    (True, True, ("value", True)),
    (True, False, RuntimeError),
])
def test_async_with(fail, suppress, outcome):
    manager = Manager(suppress)
    coro = probe.async_with(manager, asyncio.sleep(0), fail)
    if outcome is RuntimeError:
        with pytest.raises(RuntimeError, match="body failed"):
            asyncio.run(coro)
    else:
        assert asyncio.run(coro) == outcome
    assert manager.events == ["enter", ("exit", "RuntimeError" if fail else None)]


def test_async_for():
    async def numbers():
        for i in range(3):
            await asyncio.sleep(0)
            yield i

    assert asyncio.run(probe.async_for(numbers())) == [0, 1, 2]


def test_reentrant_loops_under_nest_asyncio(run_python):
    out = run_python(f"""
        import asyncio, sys
        sys.path.insert(0, {folder("bridge_probe")!r})
        import nest_asyncio, bridge_probe as probe
        loop = asyncio.new_event_loop()
        asyncio.set_event_loop(loop)
        nest_asyncio.apply(loop)
        assert asyncio.Task is asyncio.tasks._PyTask
        inner = lambda: loop.run_until_complete(probe.sleep_n(asyncio, 3))
        outer = probe.call_then_await(inner, probe.sleep_n(asyncio, 2))
        print(loop.run_until_complete(outer))
        task = loop.create_task(probe.sleep_n(asyncio, 100))
        loop.call_soon(task.cancel)
        try:
            loop.run_until_complete(task)
        except asyncio.CancelledError:
            print("cancelled")
    """)
    assert out.stdout.split("\n")[:2] == ["(3, 2)", "cancelled"]


@skip_memory_figures
def test_create_and_await_cycles_do_not_grow_memory():
    kept = Kept()

    async def cycles(count):
        for _ in range(count):
            await probe.hold(kept, probe.sleep_n(asyncio, 1))

    process = psutil.Process()
    asyncio.run(cycles(20000))
    gc.collect()
    refs, objects, rss = sys.getrefcount(kept), len(gc.get_objects()), process.memory_info().rss
    asyncio.run(cycles(100000))
    gc.collect()
    assert sys.getrefcount(kept) == refs
    assert len(gc.get_objects()) - objects < 100
    assert process.memory_info().rss - rss < 4 * 1024 * 1024


# ---- the compiler rule: no conditional inside a co_await operand ----

SHAPE_CHECK = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools", "check-co-await")


def test_a_conditional_computed_before_co_await_runs_one_arm_and_destroys_what_it_made():
    assert probe.co_await_shape("conditional_named") == {"calls": 1, "made": 1, "destroyed": 1}
    assert probe.co_await_shape("short_circuit_named") == {"calls": 0, "made": 0, "destroyed": 0}


@pytest.mark.skipif(probe.GNUC_MAJOR != 12, reason="the miscompilation shown is g++ 12's")
def test_gxx_12_miscompiles_a_conditional_inside_a_co_await_operand():
    # Both arms run and one temporary is destroyed twice: for a py::object, one release too many.
    # So too where a macro or nested template arguments stand between co_await and the `?:`.
    for shape in ("conditional", "conditional_in_macro", "conditional_after_nested_template"):
        inside = probe.co_await_shape(shape)
        assert inside["calls"] == 2 and inside["destroyed"] == inside["made"] + 1, shape
    # And `&&` there loses its short circuit.
    assert probe.co_await_shape("short_circuit")["calls"] == 1


@pytest.mark.parametrize("code, found", [
    ("co_await f(c ? a() : b());", True),
    ("co_await log(name.is_none() ? call(x)\n               : call(x, name));", True),
    ("co_await self.attr(\"send\")\n    .attr(\"x\")(ready && more());", True),
    ("co_await (first || second);", True),
    ("co_await step<kind>(c ? 1 : 2);", True),
    ("co_await take_t<std::vector<int>>(w ? make(t) : make(t));", True),
    ("co_await step<std::map<int, std::pair<a, b>>>::run(ready && more());", True),
    ("#define AWAIT(x) co_await (x)\nAWAIT(take(w ? make(t) : make(t)));", True),
    ("#define AWAIT(x) \\\n    co_await (x)", True),
    ("#define AWAIT(x) co_await (x)  // co_await-shape: kept", False),
    ("#define NAME \"co_await\"  // co_await", False),
    ("auto r = co_await poll(x)<limit ? a() : b();", False),
    ("py::object call = c ? a() : b();\nco_await log(std::move(call));", False),
    ("if (!truthy(co_await poll(self).to_python())) co_return c ? a : b;", False),
    ("co_await send(\"why? a && b\");  // c ? d : e", False),
    ("py::object r = co_await awaitable; return r ? 1 : 2;", False),
    ("co_await f(c ? a() : b());  // co_await-shape: kept", False),
])
def test_the_shape_check_finds_a_conditional_inside_a_co_await_operand(tmp_path, code, found):
    source = tmp_path / "shape.cpp"
    source.write_text("Coro f() {\n" + code + "\n}\n")
    result = subprocess.run([SHAPE_CHECK, str(source)], capture_output=True, text=True, timeout=30)
    assert result.returncode == (1 if found else 0), result.stdout
    assert (f"{source}:2:" in result.stdout) == found


def test_the_shape_check_refuses_a_path_that_does_not_exist(tmp_path):
    source = tmp_path / "shape.cpp"
    source.write_text("Coro f() { co_await f(); }\n")
    result = subprocess.run([SHAPE_CHECK, str(source), str(tmp_path / "gone")], capture_output=True,
                            text=True, timeout=30)
    assert result.returncode == 2 and f"{tmp_path / 'gone'}: no such file or folder" in result.stderr


def test_the_package_and_its_probes_hold_no_conditional_inside_a_co_await_operand():
    result = subprocess.run([SHAPE_CHECK], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stdout
