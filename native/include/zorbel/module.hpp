// Python-semantics helpers shared by the extension modules: module globals looked up at each
// use (so callers and tests can replace imports, settings and functions), plain Python classes
// with C++ methods, raising Python exceptions, and console lines on sys.stdout.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

namespace zorbel {

namespace py = pybind11;

// The module's namespace, kept for the life of the process (leaked on purpose: a static
// py::object would be torn down after the interpreter). One per extension module, since each
// module compiles its own copy of this header.
inline PyObject*& globals_dict() {
    static PyObject* dict = nullptr;
    return dict;
}

// Call first in the module's init.
inline void bind_globals(py::module_& m) {
    globals_dict() = m.attr("__dict__").ptr();
    Py_INCREF(globals_dict());
}

// A module global, looked up at each use like a Python function would.
inline py::object global(const char* name) {
    PyObject* value = PyDict_GetItemString(globals_dict(), name);
    if (value == nullptr) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(value);
}

// The same for modules that read their globals as the module object's attributes (AttributeError).
namespace module_attributes {

inline PyObject*& module_object() {
    static PyObject* module = nullptr;  // leaked on purpose, like globals_dict()
    return module;
}

inline void bind(py::module_& m) {
    module_object() = m.ptr();
    Py_INCREF(module_object());
}

inline py::object global(const char* name) {
    return py::reinterpret_borrow<py::object>(module_object()).attr(name);
}

}  // namespace module_attributes

inline bool truthy(py::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw py::error_already_set();
    return result != 0;
}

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

// A plain Python class (instances with a __dict__), made with type() in the module.
inline py::object make_class(py::module_& m, const char* name, py::tuple bases = py::tuple()) {
    py::dict namespace_;
    namespace_["__module__"] = m.attr("__name__");
    namespace_["__qualname__"] = name;
    if (bases.empty()) bases = py::make_tuple(py::module_::import("builtins").attr("object"));
    return py::module_::import("builtins").attr("type")(name, bases, namespace_);
}

// Wraps a builtin function so that, stored in a class, it binds `self` like a function defined
// in the class body.
inline py::object as_method(const py::object& function) {
    PyObject* method = PyInstanceMethod_New(function.ptr());
    if (!method) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(method);
}

// The name of the C++ function behind method `python_name`: pybind11 would mistake one named
// "__init__" for its own constructor.
inline std::string cpp_method_name(const char* python_name) {
    return std::string(python_name) == "__init__" ? "initialise" : python_name;
}

// Binds `f` as a method of the plain class `cls`; `python_name` is the attribute name.
template <class F, class... Extra>
void add_method(py::module_& m, py::object& cls, const char* python_name, F&& f,
                const Extra&... extra) {
    std::string name = cpp_method_name(python_name);
    py::cpp_function fn(std::forward<F>(f), py::name(name.c_str()), py::scope(m), extra...);
    cls.attr(python_name) = as_method(fn);
}

// pybind11 answers a call whose arguments do not fit with a TypeError that repeats every
// argument value. For functions that take secrets (tokens, passwords, request bodies) this
// wraps `inner` so that such a message keeps its signatures but loses the values.
inline py::cpp_function without_argument_echo(py::module_& m, const char* name, py::object inner) {
    return py::cpp_function(
        [inner](py::args args, py::kwargs kwargs) -> py::object {
            try {
                return inner(*args, **kwargs);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_TypeError)) throw;
                std::string message = py::str(e.value());
                std::size_t echo = message.find("\n\nInvoked with:");
                if (message.find("incompatible function arguments") == std::string::npos ||
                    echo == std::string::npos)
                    throw;
                throw py::type_error(message.substr(0, echo));
            }
        },
        py::name(name), py::scope(m));
}

// `m.def` for a function that takes secrets (see without_argument_echo).
template <class F, class... Extra>
void def_secret(py::module_& m, const char* name, F&& f, const Extra&... extra) {
    py::cpp_function inner(std::forward<F>(f), py::name(name), py::scope(m), extra...);
    m.attr(name) = without_argument_echo(m, name, inner);
}

// `add_method` for a method that takes secrets (see without_argument_echo).
template <class F, class... Extra>
void add_secret_method(py::module_& m, py::object& cls, const char* python_name, F&& f,
                       const Extra&... extra) {
    std::string name = cpp_method_name(python_name);
    py::cpp_function inner(std::forward<F>(f), py::name(name.c_str()), py::scope(m), extra...);
    cls.attr(python_name) = as_method(without_argument_echo(m, name.c_str(), inner));
}

// One line (or an empty one) on the current sys.stdout, flushed.
inline void print_line(const py::str& text = py::str("")) {
    py::object out = py::module_::import("sys").attr("stdout");
    out.attr("write")(text + py::str("\n"));
    out.attr("flush")();
}

}  // namespace zorbel
