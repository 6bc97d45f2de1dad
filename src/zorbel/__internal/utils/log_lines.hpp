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

// format(piece, ""): how every piece of a line becomes text.
inline py::object formatted(py::handle piece) {
    PyObject* text = PyObject_Format(piece.ptr(), nullptr);  // new
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(text);
}

// Joins the pieces, each converted like format(piece, ""), and prints the line flushed, to the
// sys.stdout of the moment.
inline void write_line(const std::vector<py::object>& pieces, bool is_error = false) {
    py::list texts;
    for (const py::object& piece : pieces) texts.append(formatted(piece));
    py::object line = py::str("").attr("join")(texts);
    zorbel::print_line(line);
    ++lines_written;
    last_line_was_error = is_error;
}

// The caller's text is shown inert: its control characters (C0, DEL, C1), which could move the
// cursor, clear the screen, set the title or pass for a line of the log's own, are written as
// escapes (\n, \r, \t, \x1b), so a message from the platform or a file changes no terminal
// state. Only the pieces the log adds itself (`start`, time, tag, colours) reach the terminal
// as they are. Plain, error and custom lines keep line feeds: the package's own messages lay out
// their usage hints with them ("...\n\n    Usage: zorbel login\n") and these lines cannot tell
// whose text they hold. Dated lines are the agent's records of its work for the platform, and
// stay one line each.
enum class LineFeeds { kept, escaped };

inline py::object inert(const py::object& text, LineFeeds line_feeds) {
    PyObject* s = text.ptr();
    const Py_ssize_t length = PyUnicode_GET_LENGTH(s);
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);  // borrowed: the str's own buffer
    auto escaped = [line_feeds](Py_UCS4 c) {
        if (c == '\n') return line_feeds == LineFeeds::escaped;
        return c < 0x20 || (c >= 0x7f && c <= 0x9f);
    };
    Py_ssize_t first = 0;
    while (first < length && !escaped(PyUnicode_READ(kind, data, first))) ++first;
    if (first == length) return text;
    static constexpr char digits[] = "0123456789abcdef";
    std::vector<Py_UCS4> out;
    out.reserve(static_cast<std::size_t>(length) + 16);
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (!escaped(c)) {
            out.push_back(c);
            continue;
        }
        out.push_back('\\');
        if (c == '\n') {
            out.push_back('n');
        } else if (c == '\r') {
            out.push_back('r');
        } else if (c == '\t') {
            out.push_back('t');
        } else {
            out.push_back('x');
            out.push_back(static_cast<Py_UCS4>(digits[c >> 4]));
            out.push_back(static_cast<Py_UCS4>(digits[c & 0xf]));
        }
    }
    PyObject* result =
        PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), static_cast<Py_ssize_t>(out.size()));  // new
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// The caller's text as the line shows it. A success message (a `_TextWithTick`) ends in the
// log's own tick, which keeps its colour.
inline py::object shown(const py::object& text, LineFeeds line_feeds) {
    py::object whole = formatted(text);
    if (!py::isinstance(text, global("_TextWithTick"))) return inert(whole, line_feeds);
    py::object tick = text.attr("tick");
    const py::ssize_t own = py::len(whole) - py::len(tick);
    py::object callers = whole[py::slice(0, own, 1)];
    return inert(callers, line_feeds) + tick;
}

inline py::object now() { return global("time").attr("strftime")("%Y-%m-%d %H:%M:%S"); }

inline void info(py::object text, py::object start) {
    if (!truthy(global("enabled"))) return;
    if (truthy(global("from_remote"))) {
        global("dated")(text, start);
        return;
    }
    write_line({start, style("BRIGHT"), fore("CYAN"), global("PROMPT"), style("RESET_ALL"), py::str(" "),
                shown(text, LineFeeds::kept)});
}

inline void error(py::object text, py::object start) {
    if (truthy(global("from_remote"))) {
        global("dated_error")(text, start);
        return;
    }
    write_line({start, style("BRIGHT"), fore("CYAN"), global("PROMPT"), py::str(" "), fore("RED"),
                py::str("ERROR:"), style("RESET_ALL"), py::str(" "), shown(text, LineFeeds::kept)},
               true);
}

inline void dated(py::object text, py::object start) {
    py::object stamp = now();
    write_line({start, py::str("["), stamp, py::str("]"), style("BRIGHT"), fore("CYAN"), py::str(" "),
                global("PROMPT"), style("RESET_ALL"), py::str(" "), shown(text, LineFeeds::escaped)});
}

inline void dated_error(py::object text, py::object start) {
    py::object stamp = now();
    write_line({start, py::str("["), stamp, py::str("]"), style("BRIGHT"), fore("CYAN"), py::str(" "),
                global("PROMPT"), py::str(" "), fore("RED"), py::str("ERROR:"), style("RESET_ALL"),
                py::str(" "), shown(text, LineFeeds::escaped)},
               true);
}

inline void custom(py::object label, py::object text, py::object start, py::object label_color,
                   py::object text_color) {
    py::object colors = global("COLORS");
    py::object label_code = colors[label_color];  // KeyError for an unknown name, before writing
    py::object text_code = colors[text_color];
    write_line({start, style("BRIGHT"), label_code, shown(label, LineFeeds::kept), text_code, py::str(" "),
                shown(text, LineFeeds::kept), style("RESET_ALL")});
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
    py::object callers = py::str(text);
    py::object tick = global("__get_success_tick")();
    py::object message = global("_TextWithTick")(callers + py::str(" ") + tick);
    message.attr("tick") = tick;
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
