// Python's own semantics for the small moves C++ code makes on Python values: truth, unpacking,
// `+`, `<`, and isinstance against a class the module imports.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

namespace zorbel {

namespace py = pybind11;

// bool(value).
inline bool truthy(py::handle value) {
    // Runs the value's own `__bool__` or `__len__`, which may raise; the -1 must be caught first,
    // since `result != 0` would read it as true.
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw py::error_already_set();
    return result != 0;
}

// `first, second = value`, with the interpreter's own errors.
inline std::pair<py::object, py::object> unpack_pair(py::handle value) {
    PyObject* iterator = PyObject_GetIter(value.ptr());  // new
    if (iterator == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                     Py_TYPE(value.ptr())->tp_name);
        throw py::error_already_set();
    }
    py::object it = py::reinterpret_steal<py::object>(iterator);
    py::object items[2];
    for (int i = 0; i < 2; ++i) {
        PyObject* item = PyIter_Next(it.ptr());  // new
        if (item == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();  // borrowed
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            throw py::error_already_set();
        }
        items[i] = py::reinterpret_steal<py::object>(item);
    }
    PyObject* extra = PyIter_Next(it.ptr());  // new
    if (extra != nullptr) {
        Py_DECREF(extra);
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();  // borrowed
    return {std::move(items[0]), std::move(items[1])};
}

// a + b.
inline py::object add(py::handle a, py::handle b) {
    PyObject* sum = PyNumber_Add(a.ptr(), b.ptr());  // new
    if (!sum) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(sum);
}

// a < b.
inline bool less(py::handle a, py::handle b) {
    // -1 covers a failing comparison and a result whose truth test raises.
    int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    if (result < 0) throw py::error_already_set();
    return result != 0;
}

// isinstance(value, cls).
inline bool is_instance(py::handle value, py::handle cls) {
    // A class can override this through `__instancecheck__`, so it may run Python code and raise.
    int result = PyObject_IsInstance(value.ptr(), cls.ptr());
    if (result < 0) throw py::error_already_set();
    return result != 0;
}

}  // namespace zorbel
