"""The shared C++ helpers for failures, private names, unpacking and SIGINT scopes, seen from
Python."""
import asyncio
import signal
import sys

import pytest

from native.probes import folder

sys.path.insert(0, folder("bridge_probe"))
import bridge_probe as probe  # noqa: E402


def raiser(error):
    def call():
        raise error
    return call


def test_failure_of_gives_the_ordinary_failure_and_lets_exits_travel():
    assert probe.failure_of_call(lambda: 1) is None
    error = KeyError("k")
    assert probe.failure_of_call(raiser(error)) is error
    for passing in (KeyboardInterrupt, SystemExit, asyncio.CancelledError, GeneratorExit):
        with pytest.raises(passing):
            probe.failure_of_call(raiser(passing()))


@pytest.mark.parametrize("kind, cls, text", [("runtime", RuntimeError, "runtime failure"),
                                             ("value", ValueError, "value failure")])
def test_failure_of_gives_cpp_errors_as_pybind11_raises_them(kind, cls, text):
    failure = probe.failure_of_cpp(kind)
    assert type(failure) is cls and str(failure) == text


def test_failure_of_awaiting_gives_the_failure_and_lets_cancellation_travel():
    async def fails():
        raise OSError("down")

    async def returns():
        return 5

    async def main():
        assert await probe.failure_of_await(returns()) is None
        failure = await probe.failure_of_await(fails())
        assert type(failure) is OSError and str(failure) == "down"
        task = asyncio.ensure_future(probe.failure_of_await(asyncio.sleep(10)))
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())


def test_raise_object_raises_the_instance_itself():
    error = LookupError("x")
    with pytest.raises(LookupError) as caught:
        probe.raise_object(error)
    assert caught.value is error


def test_raise_from_chains_the_cause_and_refuses_what_is_no_exception():
    cause, error = OSError("disk full"), LookupError("x")
    with pytest.raises(LookupError) as caught:
        probe.raise_from(error, cause)
    assert caught.value is error
    assert (error.__cause__, error.__context__, error.__suppress_context__) == (cause, cause, True)
    with pytest.raises(TypeError, match="exceptions must derive from BaseException"):
        probe.raise_from(object(), cause)


@pytest.mark.parametrize("cls, name", [("MachineClient", "start_session"), ("_Hidden", "x"),
                                       ("__Both", "on_message")])
def test_private_name_is_what_python_makes_of_a_double_underscore_name(cls, name):
    body = {}
    exec(f"class {cls}:\n    def __{name}(self): pass\n", body)
    assert probe.private_name(cls, name) in vars(body[cls])


@pytest.mark.parametrize("make", [lambda: (1, 2), lambda: [3, 4], lambda: iter("ab"), lambda: (1,),
                                  lambda: (1, 2, 3), lambda: 5, lambda: ()])
def test_unpack_pair_behaves_as_python_unpacking(make):
    def python(value):
        first, second = value
        return first, second

    try:
        expected = python(make())
    except Exception as error:  # noqa: BLE001 - compared with the helper's
        with pytest.raises(type(error)) as caught:
            probe.unpack(make())
        assert str(caught.value) == str(error)
    else:
        assert probe.unpack(make()) == expected


def test_a_sigint_scope_puts_the_previous_handler_back_when_a_pending_signal_raises(monkeypatch):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda unraisable: reported.append(unraisable.exc_value))
    previous = signal.getsignal(signal.SIGINT)

    def failing(signum, frame):
        raise RuntimeError("handler failed")

    try:
        probe.sigint_pending_at_scope_end(failing)
        assert signal.getsignal(signal.SIGINT) is previous
    finally:
        signal.signal(signal.SIGINT, previous)
    assert [str(error) for error in reported] == ["handler failed"]
