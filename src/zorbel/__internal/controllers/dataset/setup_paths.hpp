// Path pieces that come from outside (manifest keys, dataset and format names): refused when
// they could lead out of the folder they are meant for.
#pragma once

#include <pybind11/pybind11.h>

#include <zorbel/errors.hpp>
#include <zorbel/module.hpp>

#include <string>

namespace zorbel::setup::paths {

[[noreturn]] inline void refuse(py::handle value, const char* what) {
    zorbel::raise(
        PyExc_ValueError,
        py::str("refusing the unsafe {} {!r}: it must name a place inside its folder").format(what, value));
}

// The pieces of `value` split at "/"; none may be empty, "." or "..", nor hold a NUL.
inline py::list checked_pieces(py::handle value, const char* what) {
    if (!py::isinstance<py::str>(value)) refuse(value, what);
    py::list pieces = py::reinterpret_borrow<py::str>(value).attr("split")("/");
    for (py::handle piece : pieces) {
        std::string text = py::str(piece).cast<std::string>();
        if (text.empty() || text == "." || text == ".." || text.find('\0') != std::string::npos)
            refuse(value, what);
    }
    return pieces;
}

// True when `path`, with links resolved, lies strictly inside `root`.
inline bool stays_inside(py::handle path, py::handle root) {
    py::object os_path = global("os").attr("path");
    std::string resolved = py::str(os_path.attr("realpath")(path)).cast<std::string>();
    std::string base = py::str(os_path.attr("realpath")(root)).cast<std::string>();
    if (base != "/") base += "/";
    return resolved.size() > base.size() && resolved.compare(0, base.size(), base) == 0;
}

// root joined with the checked pieces of `value`; refused unless it stays inside root.
inline py::object inside(py::object root, py::handle value, const char* what) {
    py::list pieces = checked_pieces(value, what);
    py::object path = global("system").attr("join_paths")(root, *pieces);
    if (!stays_inside(path, root)) refuse(value, what);
    return path;
}

}  // namespace zorbel::setup::paths
