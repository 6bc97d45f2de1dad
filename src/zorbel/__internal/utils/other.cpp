// DictionaryObject: a mapping read through attribute names.
#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(other, m) {
    // A plain Python class (base `object`, instance __dict__) so instances behave exactly
    // like any user-defined object: attributes can be added, replaced and removed.
    py::object type = py::module_::import("builtins").attr("type");
    py::dict namespace_;
    namespace_["__module__"] = m.attr("__name__");
    namespace_["__qualname__"] = "DictionaryObject";
    py::object cls = type("DictionaryObject", py::make_tuple(py::module_::import("builtins").attr("object")), namespace_);
    py::cpp_function init(
        [](py::object self, py::object data) { self.attr("__dict__").attr("update")(data); },
        // pybind11 treats a function named "__init__" as a constructor of its own classes.
        py::name("initialise"), py::scope(m), py::arg("self"), py::arg("data"));
    // A builtin function does not bind `self`; the instance-method wrapper makes it bind
    // like a function defined in the class body.
    cls.attr("__init__") = py::reinterpret_steal<py::object>(PyInstanceMethod_New(init.ptr()));
    m.attr("DictionaryObject") = cls;
}
