// Python's own semantics for the small moves C++ code makes on Python values: truth, unpacking,
// `+`, `<`, and isinstance against a class the module imports.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

namespace zorbel {

namespace py = pybind11;

// bool(value).
inline bool truthy(py::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw py::error_already_set();
    return result != 0;
}

// `first, second = value`, with Python's errors for anything that is not two items.
inline std::pair<py::object, py::object> unpack_pair(py::handle value) {
    py::object iterator = py::reinterpret_steal<py::object>(PyObject_GetIter(value.ptr()));
    if (!iterator) {
        PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %s object", Py_TYPE(value.ptr())->tp_name);
        throw py::error_already_set();
    }
    py::object items[2];
    for (int i = 0; i < 2; ++i) {
        items[i] = py::reinterpret_steal<py::object>(PyIter_Next(iterator.ptr()));
        if (items[i]) continue;
        if (PyErr_Occurred()) throw py::error_already_set();
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
        throw py::error_already_set();
    }
    py::object extra = py::reinterpret_steal<py::object>(PyIter_Next(iterator.ptr()));
    if (extra) {
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return {std::move(items[0]), std::move(items[1])};
}

// a + b.
inline py::object add(py::handle a, py::handle b) {
    PyObject* sum = PyNumber_Add(a.ptr(), b.ptr());
    if (!sum) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(sum);
}

// a < b.
inline bool less(py::handle a, py::handle b) {
    int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    if (result < 0) throw py::error_already_set();
    return result != 0;
}

// isinstance(value, cls).
inline bool is_instance(py::handle value, py::handle cls) {
    int result = PyObject_IsInstance(value.ptr(), cls.ptr());
    if (result < 0) throw py::error_already_set();
    return result != 0;
}

}  // namespace zorbel
