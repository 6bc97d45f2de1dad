// Console output of the extension modules: the interpreter's own print, flushed, so lines go
// to whatever sys.stdout (or sys.stderr) is at the time and interleave with the console log.
#pragma once

#include <pybind11/pybind11.h>

namespace zorbel {

namespace py = pybind11;

// print(value, flush=True); without a value, an empty line.
inline void print_line(py::handle value) {
    py::module_::import("builtins").attr("print")(value, py::arg("flush") = true);
}

inline void print_line() { py::module_::import("builtins").attr("print")(py::arg("flush") = true); }

inline void print_line(const char* text) { print_line(py::str(text)); }

// The same on sys.stderr, for warnings that must not mix with a command's output.
inline void print_error_line(py::handle value) {
    py::module_::import("builtins")
        .attr("print")(value, py::arg("file") = py::module_::import("sys").attr("stderr"),
                       py::arg("flush") = true);
}

}  // namespace zorbel
