// The error policy of the extension modules: raising Python exceptions from C++, telling the
// errors that must travel on (interrupts, exits, cancellation) from ordinary failures, and
// the catch-all for calls that must never fail.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <utility>

namespace zorbel {

namespace py = pybind11;

// Raises `type(args...)` as a Python exception.
template <class... Args>
[[noreturn]] void raise(py::handle type, Args&&... args) {
    py::object error = py::reinterpret_borrow<py::object>(type)(std::forward<Args>(args)...);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

[[noreturn]] inline void raise_assertion(py::handle message) {
    PyErr_SetObject(PyExc_AssertionError, message.ptr());
    throw py::error_already_set();
}

[[noreturn]] inline void raise_assertion(const char* message) {
    PyErr_SetString(PyExc_AssertionError, message);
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
// where a coroutine cannot use swallow_failures); a C++ error is an ordinary failure.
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

// Runs `body`; an ordinary failure (an Exception, or a C++ error) is swallowed and reported as
// false. Interrupts, exit requests, cancellation and generator exits travel on.
template <class Body>
bool swallow_failures(Body&& body) {
    try {
        std::forward<Body>(body)();
        return true;
    } catch (py::error_already_set& e) {
        if (is_passthrough(e)) throw;
        return false;
    } catch (std::exception&) {
        return false;
    }
}

}  // namespace zorbel
