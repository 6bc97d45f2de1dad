// DictionaryObject: a mapping read through attribute names.
#include <pybind11/pybind11.h>

#include <zorbel/methods.hpp>
#include <zorbel/module.hpp>

namespace py = pybind11;

ZORBEL_MODULE(other, m) {
    // A plain Python class (base `object`, instance __dict__) so instances behave exactly
    // like any user-defined object: attributes can be added, replaced and removed.
    py::object cls = zorbel::make_class(m, "DictionaryObject");
    zorbel::add_method(
        m, cls, "__init__",
        [](py::object self, py::object data) { self.attr("__dict__").attr("update")(data); }, py::arg("self"),
        py::arg("data"));
    m.attr("DictionaryObject") = cls;
}
