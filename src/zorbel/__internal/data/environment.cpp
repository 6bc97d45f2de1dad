// The platform environment this process works against, fixed when the module loads.
#include <pybind11/pybind11.h>

#include <zorbel/module.hpp>

namespace py = pybind11;

ZORBEL_MODULE(environment, m) {
    m.attr("NAME") =
        py::module_::import("os").attr("environ").attr("get")("ZORBEL_ENVIRONMENT", "production");
}
