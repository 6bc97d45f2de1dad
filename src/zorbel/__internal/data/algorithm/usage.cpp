// Per-algorithm usage counters in one persistent dictionary, opened once per process and
// written back at exit.
#include <pybind11/pybind11.h>

#include <zorbel/module.hpp>

namespace py = pybind11;

namespace {

using zorbel::global;

py::object get_shelve() {
    py::object store = global("usage_shelve");
    if (!store.is_none()) return store;
    // Failing to open is reported only by the missing store; interrupts still pass.
    zorbel::failure_of([] {
        py::object opened = global("io_operations")
                                .attr("open_shelve")(global("config").attr("algorithms_usage_shelve_path"));
        zorbel::set_global("usage_shelve", opened);
        py::module_::import("atexit").attr("register")(opened.attr("close"));
    });
    return global("usage_shelve");
}

py::object child(const py::object& mapping, const py::object& key) {
    if (!mapping.contains(key)) mapping[key] = py::dict();
    return mapping[key];
}

void get_usage_from_shelve(py::object algorithm) {
    py::object store = global("get_shelve")();
    py::object field_name = algorithm.attr("field_name");
    py::object subfield_name = algorithm.attr("subfield_name");
    py::object name = algorithm.attr("name");
    // Nested mappings are changed in place; the store's write-back carries them to the file.
    py::object algorithms = child(child(store, field_name), subfield_name);
    if (!algorithms.contains(name)) {
        py::dict usage;
        usage["inference_count"] = 0;
        usage["inference_time"] = 0;
        algorithms[name] = usage;
    }
}

}  // namespace

ZORBEL_MODULE(usage, m) {
    zorbel::import_all(m, {{"config", "zorbel.__internal.data.config"},
                           {"io_operations", "zorbel.__internal.utils.io.operations"}});
    m.attr("usage_shelve") = py::none();
    m.attr("reports") = py::dict();

    m.def("get_shelve", &get_shelve);
    m.def("get_usage_from_shelve", &get_usage_from_shelve, py::arg("algorithm"));
}
