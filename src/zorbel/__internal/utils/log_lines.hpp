// The console log's lines: every message line of the package, tagged, coloured, optionally
// dated, on the sys.stdout of the moment.
#pragma once

#include <pybind11/pybind11.h>

#include <zorbel/console.hpp>
#include <zorbel/module.hpp>

#include <cstddef>
#include <vector>

namespace zorbel::log::lines {

namespace py = pybind11;

// Module globals are looked up at each use (global()): the flags, PROMPT and COLORS are read
// afresh, and functions call each other through the module's current definitions.

inline py::object style(const char* name) { return global("Style").attr(name); }
inline py::object fore(const char* name) { return global("Fore").attr(name); }

// How many lines the log has written and whether the last was an error line: a command that
// ends on an error line exits with a failure status.
inline std::size_t lines_written = 0;
inline bool last_line_was_error = false;

// Joins the pieces, each converted like format(piece, ""), and prints the line flushed, to the
// sys.stdout of the moment.
inline void write_line(const std::vector<py::object>& pieces, bool is_error = false) {
    py::list texts;
    for (const py::object& piece : pieces) {
        PyObject* text = PyObject_Format(piece.ptr(), nullptr);  // new
        if (text == nullptr) throw py::error_already_set();
        texts.append(py::reinterpret_steal<py::object>(text));
    }
    py::object line = py::str("").attr("join")(texts);
    zorbel::print_line(line);
    ++lines_written;
    last_line_was_error = is_error;
}

inline py::object now() { return global("time").attr("strftime")("%Y-%m-%d %H:%M:%S"); }

inline void info(py::object text, py::object start) {
    if (!truthy(global("enabled"))) return;
    if (truthy(global("from_remote"))) {
        global("dated")(text, start);
        return;
    }
    write_line(
        {start, style("BRIGHT"), fore("CYAN"), global("PROMPT"), style("RESET_ALL"), py::str(" "), text});
}

inline void error(py::object text, py::object start) {
    if (truthy(global("from_remote"))) {
        global("dated_error")(text, start);
        return;
    }
    write_line({start, style("BRIGHT"), fore("CYAN"), global("PROMPT"), py::str(" "), fore("RED"),
                py::str("ERROR:"), style("RESET_ALL"), py::str(" "), text},
               true);
}

inline void dated(py::object text, py::object start) {
    py::object stamp = now();
    write_line({start, py::str("["), stamp, py::str("]"), style("BRIGHT"), fore("CYAN"), py::str(" "),
                global("PROMPT"), style("RESET_ALL"), py::str(" "), text});
}

inline void dated_error(py::object text, py::object start) {
    py::object stamp = now();
    write_line({start, py::str("["), stamp, py::str("]"), style("BRIGHT"), fore("CYAN"), py::str(" "),
                global("PROMPT"), py::str(" "), fore("RED"), py::str("ERROR:"), style("RESET_ALL"),
                py::str(" "), text},
               true);
}

inline void custom(py::object label, py::object text, py::object start, py::object label_color,
                   py::object text_color) {
    py::object colors = global("COLORS");
    py::object label_code = colors[label_color];  // KeyError for an unknown name, before writing
    py::object text_code = colors[text_color];
    write_line(
        {start, style("BRIGHT"), label_code, label, text_code, py::str(" "), text, style("RESET_ALL")});
}

inline bool is_windows() {
    py::object name = global("system").attr("get_os_name")();
    return name.equal(py::str("Windows"));
}

inline py::object get_success_tick() {
    py::object tick = py::str("");
    if (!is_windows()) tick = fore("GREEN") + py::str("✓") + style("RESET_ALL");
    return tick;
}

inline void success(py::object text) {
    py::object message = py::str(text) + py::str(" ") + global("__get_success_tick")();
    global("info")(message);
}

inline void define(py::module_& m) {
    m.def("info", &info, py::arg("text"), py::arg("start") = "");
    m.def("error", &error, py::arg("text"), py::arg("start") = "");
    m.def("dated", &dated, py::arg("text"), py::arg("start") = "");
    m.def("dated_error", &dated_error, py::arg("text"), py::arg("start") = "");
    m.def("custom", &custom, py::arg("label"), py::arg("text"), py::arg("start") = "",
          py::arg("label_color") = "yellow", py::arg("text_color") = "");
    m.def("__get_success_tick", &get_success_tick);
    m.def("success", &success, py::arg("text"));
    m.def("enable", [] { zorbel::set_global("enabled", Py_True); });
    m.def("disable", [] { zorbel::set_global("enabled", Py_False); });
    m.def(
        "set_from_remote", [](py::object value) { zorbel::set_global("from_remote", value); },
        py::arg("value"));
    m.def("lines_written", [] { return lines_written; });
    m.def("last_line_was_error", [] { return last_line_was_error; });
}

}  // namespace zorbel::log::lines
