// The console log: every message line of the package, tagged, coloured, optionally dated, on
// standard output; and the OS-safe spinner.
#include <pybind11/pybind11.h>

#include <zorbel/module.hpp>

#include "log_lines.hpp"
#include "log_spinner.hpp"

namespace py = pybind11;

ZORBEL_MODULE(log, m) {
    zorbel::import_all(
        m,
        {{"init", "colorama", "init"}, {"Fore", "colorama", "Fore"}, {"Style", "colorama", "Style"}, "time"});
    // The host facts behind the OS check cost a line of output nothing until one is printed.
    zorbel::import_lazily(m, {{"system", "zorbel.__internal.utils.system"}});
    zorbel::global("init")();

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

    // A success message: the caller's text, then the log's own tick, which is shown as it is.
    py::dict namespace_;
    namespace_["__module__"] = m.attr("__name__");
    m.attr("_TextWithTick") = py::module_::import("builtins").attr("type")(
        "_TextWithTick", py::make_tuple(py::module_::import("builtins").attr("str")), namespace_);

    zorbel::log::lines::define(m);
    zorbel::log::spinner::define(m);
}
