// The console log: every message line of the package, tagged, coloured, optionally dated, on
// standard output; and the OS-safe spinner.
#include <pybind11/pybind11.h>

#include <zorbel/console.hpp>
#include <zorbel/methods.hpp>
#include <zorbel/module.hpp>

#include <vector>

#include "log_spinner.hpp"

namespace py = pybind11;

namespace {

// Module globals are looked up at each use: the flags, PROMPT and COLORS are read afresh,
// and functions call each other through the module's current definitions.
using zorbel::global;
using zorbel::truthy;

py::object style(const char* name) { return global("Style").attr(name); }
py::object fore(const char* name) { return global("Fore").attr(name); }

// How many lines the log has written and whether the last was an error line: a command that
// ends on an error line exits with a failure status.
std::size_t lines_written = 0;
bool last_line_was_error = false;

// Joins the pieces, each converted like format(piece, ""), and prints the line flushed, to the
// sys.stdout of the moment.
void write_line(const std::vector<py::object>& pieces, bool is_error = false) {
    py::list texts;
    for (const py::object& piece : pieces) {
        PyObject* text = PyObject_Format(piece.ptr(), nullptr);
        if (text == nullptr) throw py::error_already_set();
        texts.append(py::reinterpret_steal<py::object>(text));
    }
    py::object line = py::str("").attr("join")(texts);
    zorbel::print_line(line);
    ++lines_written;
    last_line_was_error = is_error;
}

py::object now() { return global("time").attr("strftime")("%Y-%m-%d %H:%M:%S"); }

void info(py::object text, py::object start) {
    if (!truthy(global("enabled"))) return;
    if (truthy(global("from_remote"))) {
        global("dated")(text, start);
        return;
    }
    write_line(
        {start, style("BRIGHT"), fore("CYAN"), global("PROMPT"), style("RESET_ALL"), py::str(" "), text});
}

void error(py::object text, py::object start) {
    if (truthy(global("from_remote"))) {
        global("dated_error")(text, start);
        return;
    }
    write_line({start, style("BRIGHT"), fore("CYAN"), global("PROMPT"), py::str(" "), fore("RED"),
                py::str("ERROR:"), style("RESET_ALL"), py::str(" "), text},
               true);
}

void dated(py::object text, py::object start) {
    py::object stamp = now();
    write_line({start, py::str("["), stamp, py::str("]"), style("BRIGHT"), fore("CYAN"), py::str(" "),
                global("PROMPT"), style("RESET_ALL"), py::str(" "), text});
}

void dated_error(py::object text, py::object start) {
    py::object stamp = now();
    write_line({start, py::str("["), stamp, py::str("]"), style("BRIGHT"), fore("CYAN"), py::str(" "),
                global("PROMPT"), py::str(" "), fore("RED"), py::str("ERROR:"), style("RESET_ALL"),
                py::str(" "), text},
               true);
}

void custom(py::object label, py::object text, py::object start, py::object label_color,
            py::object text_color) {
    py::object colors = global("COLORS");
    py::object label_code = colors[label_color];  // KeyError for an unknown name, before writing
    py::object text_code = colors[text_color];
    write_line(
        {start, style("BRIGHT"), label_code, label, text_code, py::str(" "), text, style("RESET_ALL")});
}

bool is_windows() {
    py::object name = global("system").attr("get_os_name")();
    int equal = PyObject_RichCompareBool(name.ptr(), py::str("Windows").ptr(), Py_EQ);
    if (equal < 0) throw py::error_already_set();
    return equal == 1;
}

py::object get_success_tick() {
    py::object tick = py::str("");
    if (!is_windows()) tick = fore("GREEN") + py::str("✓") + style("RESET_ALL");
    return tick;
}

void success(py::object text) {
    py::object message = py::str(text) + py::str(" ") + global("__get_success_tick")();
    global("info")(message);
}

// ---- OSSafeSpinner: a plain Python class whose methods are C++ functions ----------------------

bool not_in_windows(py::object self) { return truthy(self.attr("not_in_windows")); }

void define_spinner(py::module_& m) {
    py::object cls = zorbel::make_class(m, "OSSafeSpinner");
    zorbel::add_method(
        m, cls, "__init__",
        [](py::object self, py::object text, py::object success_text, py::object color) {
            self.attr("text") = text;
            self.attr("success_text") = success_text;
            self.attr("not_in_windows") = py::bool_(!is_windows());
            if (!truthy(self.attr("not_in_windows"))) return;
            py::object label;
            if (truthy(global("from_remote"))) {
                label = py::str("[") + global("time").attr("strftime")("%Y-%m-%d %H:%M:%S") + py::str("]") +
                        style("BRIGHT") + fore("CYAN") + py::str(" ") + global("PROMPT") + py::str(" ") +
                        style("RESET_ALL") + py::str(text);
            } else {
                label = style("BRIGHT") + fore("CYAN") + global("PROMPT") + style("RESET_ALL") +
                        py::str(" ") + py::str(text);
            }
            // Created stopped; the animation runs on its own thread between start and stop/ok.
            py::object sp = global("_Spinner")(label, py::arg("side") = "right");
            sp.attr("color") = color;
            self.attr("sp") = sp;
        },
        py::arg("self"), py::arg("text"), py::arg("success_text"), py::arg("color"));
    zorbel::add_method(
        m, cls, "start",
        [](py::object self) {
            if (not_in_windows(self)) {
                self.attr("sp").attr("start")();
            } else {
                global("info")(py::str(self.attr("text")) + py::str("..."));
            }
        },
        py::arg("self"));
    zorbel::add_method(
        m, cls, "stop",
        [](py::object self) {
            if (not_in_windows(self)) self.attr("sp").attr("stop")();
        },
        py::arg("self"));
    zorbel::add_method(
        m, cls, "ok",
        [](py::object self) {
            if (not_in_windows(self)) {
                self.attr("sp").attr("ok")("✓");
            } else {
                global("info")(self.attr("success_text"));
            }
        },
        py::arg("self"));
    m.attr("OSSafeSpinner") = cls;
}

}  // namespace

ZORBEL_MODULE(log, m) {
    zorbel::import_all(
        m,
        {{"init", "colorama", "init"}, {"Fore", "colorama", "Fore"}, {"Style", "colorama", "Style"}, "time"});
    // The host facts behind the OS check cost a line of output nothing until one is printed.
    zorbel::import_lazily(m, {{"system", "zorbel.__internal.utils.system"}});
    zorbel::log::define_terminal_spinner(m);
    global("init")();

    m.attr("enabled") = py::bool_(true);
    m.attr("from_remote") = py::bool_(false);
    m.attr("PROMPT") = py::str("[zorbel]");
    py::object Fore = m.attr("Fore");
    py::dict colors;
    colors[py::str("")] = Fore.attr("RESET");
    colors[py::str("white")] = Fore.attr("WHITE");
    colors[py::str("yellow")] = Fore.attr("YELLOW");
    colors[py::str("cyan")] = Fore.attr("CYAN");
    colors[py::str("blue")] = Fore.attr("BLUE");
    colors[py::str("green")] = Fore.attr("GREEN");
    colors[py::str("red")] = Fore.attr("RED");
    colors[py::str("magenta")] = Fore.attr("MAGENTA");
    m.attr("COLORS") = colors;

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
    define_spinner(m);
}
