// Shared plumbing of the system utilities module: access to the module's own globals (imports,
// settings, switches and sibling functions are looked up there at each use, so callers and tests
// may replace them) and the catch-all used by the host queries that must never fail.
#pragma once

#include <pybind11/pybind11.h>

#include <zorbel/module.hpp>

#include <string>
#include <utility>

namespace py = pybind11;

namespace zsys {

// Globals of the module, as a Python function body would see them.
using zorbel::global;
using zorbel::truthy;

inline void set_global(const char* name, py::handle value) {
    if (PyDict_SetItemString(zorbel::globals_dict(), name, value.ptr()) != 0) throw py::error_already_set();
}

// Runs `body`; an ordinary failure (an Exception, or a C++ error) is swallowed and reported as
// false. Interrupts, exit requests, cancellation and generator exits travel on.
template <class Body>
bool swallow_failures(Body&& body) {
    try {
        std::forward<Body>(body)();
        return true;
    } catch (py::error_already_set& e) {
        if (zorbel::is_passthrough(e)) throw;
        return false;
    } catch (std::exception&) {
        return false;
    }
}

// The operating system's name as get_os_name gives it, asked anew at every call.
inline py::object os_name() { return global("get_os_name")(); }

inline bool is(const py::object& name, const char* expected) { return name.equal(py::str(expected)); }

// One word for a shell line: POSIX shells get a single-quoted word, the Windows command
// interpreter a double-quoted one.
inline std::string shell_word(const py::object& os, const std::string& word) {
    if (is(os, "Windows")) return "\"" + word + "\"";
    std::string quoted = "'";
    for (char c : word) {
        if (c == '\'') quoted += "'\"'\"'";
        else quoted += c;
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

}  // namespace zsys
