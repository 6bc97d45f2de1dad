// The error policy of the extension modules: raising Python exceptions from C++, telling the
// errors that must travel on (interrupts, exits, cancellation) from ordinary failures, and
// the catch-all for calls that must never fail.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <utility>

// Python errors are set from C++ exceptions through pybind11's internal translator lists
// (detail::apply_exception_translators, get_local_internals), whose shape is fixed for the
// release below; check them again (and the translator test) before allowing another one.
static_assert(PYBIND11_VERSION_MAJOR == 2 && PYBIND11_VERSION_MINOR == 10,
              "errors.hpp uses pybind11 internals checked for pybind11 2.10 only");

namespace zorbel {

namespace py = pybind11;

// Frames of bridged coroutines this thread is destroying now (closed, or collected while
// suspended). Their locals' destructors have no caller to hand an error to (g++ sends one to the
// promise and abandons the frame half destroyed), so they report it as unraisable, as the
// interpreter does for a generator it finalises.
inline thread_local int frames_being_destroyed = 0;

// Sets the Python error indicator from a C++ exception in flight, the way pybind11 does when
// a bound function throws (registered translators included). Call only inside a catch block.
inline void set_error_from_current_exception() {
    try {
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (...) {
        if (py::detail::apply_exception_translators(
                py::detail::get_local_internals().registered_exception_translators))
            return;
        if (py::detail::apply_exception_translators(
                py::detail::get_internals().registered_exception_translators))
            return;
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

// Raises `error`, an exception instance already made (a caught failure, a task's exception), as
// `raise error` does.
[[noreturn]] inline void raise_object(py::handle error) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());  // borrowed
    throw py::error_already_set();
}

// What `raise` says of a value that is no exception instance; the C API would take it for one.
inline void require_exception_instance(py::handle error) {
    if (PyExceptionInstance_Check(error.ptr())) return;
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    throw py::error_already_set();
}

// `raise error from cause`, inside the handler of `cause`.
[[noreturn]] inline void raise_from(py::handle error, py::handle cause) {
    require_exception_instance(error);
    PyException_SetCause(error.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());  // steals
    PyException_SetContext(error.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());  // steals
    raise_object(error);
}

// Raises `type(args...)` as a Python exception.
template <class... Args>
[[noreturn]] void raise(py::handle type, Args&&... args) {
    raise_object(py::reinterpret_borrow<py::object>(type)(std::forward<Args>(args)...));
}

[[noreturn]] inline void raise_assertion(py::handle message) {
    PyErr_SetObject(PyExc_AssertionError, message.ptr());  // borrowed
    throw py::error_already_set();
}

[[noreturn]] inline void raise_assertion(const char* message) {
    PyErr_SetString(PyExc_AssertionError, message);
    throw py::error_already_set();
}

// Raises `error` (an exception instance) in place of `caught`, which stays attached only as the
// error that was being handled (its __context__), as `except: raise error` leaves it: not
// chained to an exception the caller itself is handling.
[[noreturn]] inline void raise_instead(py::object error, py::error_already_set& caught) {
    require_exception_instance(error);
    py::object original = caught.value();
    if (caught.trace()) PyException_SetTraceback(original.ptr(), caught.trace().ptr());  // borrowed
    PyException_SetContext(error.ptr(), original.release().ptr());  // steals
    // Restore, not SetObject: SetObject would put the caller's handled exception over `caught`.
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(error.ptr()));
    Py_INCREF(type);
    PyErr_Restore(type, error.release().ptr(), nullptr);  // steals
    throw py::error_already_set();
}

// The interrupt and the exits (KeyboardInterrupt, SystemExit, GeneratorExit, CancelledError)
// that no "any error" catch-all may swallow.
inline bool is_passthrough(const py::error_already_set& e) { return !e.matches(PyExc_Exception); }

// The exits and cancellation alone, for the catch-alls that take the user's interrupt as one more
// failure (a retried request, a file operation reported as the module's own error).
inline bool is_exit(const py::error_already_set& e) {
    return is_passthrough(e) && !e.matches(PyExc_KeyboardInterrupt);
}

// The same as is_passthrough for an exception held or in flight (`std::current_exception()` in a `catch (...)`,
// where a coroutine cannot use failure_of); a C++ error is an ordinary failure.
inline bool is_passthrough(std::exception_ptr ep) {
    if (!ep) return false;
    try {
        std::rethrow_exception(ep);
    } catch (py::error_already_set& e) {
        return is_passthrough(e);
    } catch (...) {
        return false;
    }
}

// True when `e` is asyncio's CancelledError.
inline bool is_cancelled(const py::error_already_set& e) {
    static PyObject* cancelled =  // kept for the process on purpose
        py::object(py::module_::import("asyncio").attr("CancelledError")).release().ptr();
    return e.matches(cancelled);
}

// `e` is an ordinary failure (an Exception), which the "any error" catch-alls catch.
inline bool is_ordinary(const py::error_already_set& e) { return !is_passthrough(e); }

// Runs `body`; returns the ordinary failure it raised (the exception instance; a C++ error as
// the Python exception pybind11 would make of it), or None when it succeeded. Interrupts, exit
// requests, cancellation and generator exits travel on.
template <class Body>
py::object failure_of(Body&& body) {
    try {
        std::forward<Body>(body)();
        return py::none();
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        return e.value();
    } catch (std::exception&) {
        set_error_from_current_exception();
        return py::error_already_set().value();
    }
}

}  // namespace zorbel
