// One record per installed algorithm in the local database.
#include <pybind11/pybind11.h>

#include <zorbel/module.hpp>

namespace py = pybind11;

namespace {

using zorbel::global;

py::object get(py::object name) {
    return global("session")
        .attr("query")(global("Algorithm"))
        .attr("filter_by")(py::arg("name") = name)
        .attr("one_or_none")();
}

void save(py::object name, py::object field_name, py::object subfield_name, py::object label_format) {
    py::object old = global("get")(name);
    py::object algorithm =
        global("Algorithm")(py::arg("name") = name, py::arg("field_name") = field_name,
                            py::arg("subfield_name") = subfield_name, py::arg("label_format") = label_format);
    py::object session = global("session");
    // The old record goes in the same commit that stores the new one, so there is never a
    // moment without a record and a failure leaves the old one in place.
    if (!old.is_none()) session.attr("delete")(old);
    session.attr("add")(algorithm);
    session.attr("commit")();
}

void delete_(py::object name) {
    py::object algorithm = global("get")(name);
    if (algorithm.is_none()) return;
    py::object session = global("session");
    session.attr("delete")(algorithm);
    session.attr("commit")();
}

}  // namespace

ZORBEL_MODULE(algorithms, m) {
    zorbel::import_all(m, {{"session", "zorbel.__internal.data.persistance.config", "session"},
                           {"Algorithm", "zorbel.__internal.data.persistance.models", "Algorithm"}});

    m.def("get", &get, py::arg("name"));
    m.def("save", &save, py::arg("name"), py::arg("field_name"), py::arg("subfield_name"),
          py::arg("label_format"));
    m.def("delete", &delete_, py::arg("name"));
}
