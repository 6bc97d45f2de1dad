// The platform environment this process works against, fixed when the module loads.
#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(environment, m) {
    m.attr("NAME") = py::module_::import("os").attr("environ").attr("get")("ZORBEL_ENVIRONMENT", "production");
}
