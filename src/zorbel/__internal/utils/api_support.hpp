// Small Python helpers shared by the platform-access modules (http, websocket, dataset):
// module globals looked up at each use, plain Python classes with C++ methods, raising.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

namespace api_support {

namespace py = pybind11;

// The module's namespace, kept for the life of the process (leaked on purpose: a static
// py::object would be torn down after the interpreter). One per extension module, since each
// module compiles its own copy of this header.
inline PyObject*& globals_dict() {
    static PyObject* dict = nullptr;
    return dict;
}

inline void bind_globals(py::module_& m) {
    globals_dict() = m.attr("__dict__").ptr();
    Py_INCREF(globals_dict());
}

// A module global, looked up at each use like a Python function would, so callers and tests
// can replace imports and settings.
inline py::object global(const char* name) {
    PyObject* value = PyDict_GetItemString(globals_dict(), name);
    if (value == nullptr) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(value);
}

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

[[noreturn]] inline void raise_assertion(const char* message) {
    PyErr_SetString(PyExc_AssertionError, message);
    throw py::error_already_set();
}

// The interrupt and the exits that no "any error" catch-all may swallow.
inline bool is_passthrough(const py::error_already_set& e) {
    return !e.matches(PyExc_Exception);
}

// A plain Python class (instances with a __dict__), made with type() in the module.
inline py::object make_class(py::module_& m, const char* name, py::tuple bases = py::tuple()) {
    py::dict namespace_;
    namespace_["__module__"] = m.attr("__name__");
    namespace_["__qualname__"] = name;
    if (bases.empty()) bases = py::make_tuple(py::module_::import("builtins").attr("object"));
    return py::module_::import("builtins").attr("type")(name, bases, namespace_);
}

// Binds `f` as a method of the plain class `cls` (it binds `self` like a function defined in
// the class body). `python_name` is the attribute name; the C++ function gets a name that
// pybind11 cannot mistake for a constructor.
template <class F, class... Extra>
void add_method(py::module_& m, py::object& cls, const char* python_name, F&& f,
                const Extra&... extra) {
    std::string name = python_name;
    if (name == "__init__") name = "initialise";
    py::cpp_function fn(std::forward<F>(f), py::name(name.c_str()), py::scope(m), extra...);
    cls.attr(python_name) = py::reinterpret_steal<py::object>(PyInstanceMethod_New(fn.ptr()));
}

// One line (or an empty one) on the current sys.stdout, flushed.
inline void print_line(const py::str& text = py::str("")) {
    py::object out = py::module_::import("sys").attr("stdout");
    out.attr("write")(text + py::str("\n"));
    out.attr("flush")();
}

}  // namespace api_support
