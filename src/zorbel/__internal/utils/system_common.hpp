// Shared plumbing of the system utilities module: the module's own globals (imports, settings,
// switches and sibling functions are looked up there at each use, so callers and tests may
// replace them) and shell quoting.
#pragma once

#include <pybind11/pybind11.h>

#include <zorbel/module.hpp>

#include <string>
#include <utility>

namespace py = pybind11;

namespace zorbel::system {

// The operating system's name as get_os_name gives it, asked anew at every call.
inline py::object os_name() { return global("get_os_name")(); }

inline bool is(const py::object& name, const char* expected) { return name.equal(py::str(expected)); }

// One word for a shell line: POSIX shells get a single-quoted word, the Windows command
// interpreter a double-quoted one.
inline std::string shell_word(const py::object& os, const std::string& word) {
    if (is(os, "Windows")) return "\"" + word + "\"";
    std::string quoted = "'";
    for (char c : word) {
        if (c == '\'')
            quoted += "'\"'\"'";
        else
            quoted += c;
    }
    return quoted + "'";
}

// A whole line for os.system. The Windows command interpreter drops the first and the last quote
// of a line that holds more than one quoted word or a quoted word with ( ) & and the like, so the
// line goes in one extra pair of quotes for it to drop.
inline py::object shell_line(const py::object& os, py::object line) {
    if (!is(os, "Windows")) return line;
    py::str quote("\"");
    return quote + line + quote;
}

}  // namespace zorbel::system
