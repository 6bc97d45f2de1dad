// State, replies and media paths shared by the request tasks and the video tasks.
#pragma once

#include <pybind11/pybind11.h>

#include <zorbel/module.hpp>

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace zorbel::tasks {

namespace py = pybind11;
using zorbel::global;
using zorbel::set_global;
using zorbel::truthy;

inline const char* const PLACEMENT_REFUSAL =
    "you have to send the algorithm to the cpu or gpu before calling detect().";

inline py::object algorithm() { return global("algorithm"); }
inline py::object logger() { return global("logger"); }

inline py::dict reply(const char* key, py::object text) {
    py::dict result;
    result[key] = std::move(text);
    return result;
}
inline py::dict ok() { return reply("status", py::str("ok")); }
inline py::dict error_reply(py::object text) { return reply("error", std::move(text)); }
inline py::dict error_reply(const char* text) { return reply("error", py::str(text)); }

// Runs a call on the algorithm: the reply to give when an ordinary error ended it (the error's
// text), or nothing. Interrupts and exit requests pass.
template <class Call>
std::optional<py::dict> refusal_of(Call&& call) {
    py::object failure = zorbel::failure_of(std::forward<Call>(call));
    if (failure.is_none()) return std::nullopt;
    return error_reply(py::str(failure));
}

// The inputs folder followed by the media path, as received (a path that is not text fails
// here, as the concatenation does).
inline py::object full_media_path(py::handle media_path) {
    return zorbel::add(global("INPUTS_FOLDER"), media_path);
}

// A media path names something inside the inputs folder only when it is relative and has no
// ".." segment; any other is answered like a missing file. `path` is the encoded media path.
inline bool stays_inside_inputs(const std::string& path) {
    if (!path.empty() && path.front() == '/') return false;
    std::size_t start = 0;
    while (true) {
        std::size_t end = path.find('/', start);
        if (path.compare(start, end == std::string::npos ? std::string::npos : end - start, "..") == 0)
            return false;
        if (end == std::string::npos) return true;
        start = end + 1;
    }
}

// `path` as the file system gets it, or nothing when it cannot be written there (a lone
// surrogate): no file has such a name.
inline std::optional<std::string> encoded(py::handle path) {
    try {
        return std::string(py::bytes(py::module_::import("os").attr("fsencode")(path)));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_UnicodeEncodeError)) throw;
        return std::nullopt;
    }
}

// `path` with every link resolved, or nothing when some part of it does not exist.
inline std::optional<std::string> resolved(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) return std::nullopt;
    return std::string(real.get());
}

// The file a media path names, links followed, when it is a regular file inside the inputs
// folder; nothing otherwise (a link or a linked folder leading out, a folder, a FIFO, a
// device), which the tasks answer like a missing file. Nothing is opened to find out, so a
// FIFO never blocks the task; the file is then opened by its resolved name, which the check
// has seen.
inline std::optional<py::str> media_file(py::handle media_path, py::handle full_path) {
    std::optional<std::string> relative = encoded(media_path), path = encoded(full_path),
                               inputs = encoded(global("INPUTS_FOLDER"));
    if (!relative || !path || !inputs || !stays_inside_inputs(*relative)) return std::nullopt;
    if (path->find('\0') != std::string::npos || inputs->find('\0') != std::string::npos) return std::nullopt;
    std::optional<std::string> file = resolved(*path), folder = resolved(*inputs);
    if (!file || !folder) return std::nullopt;
    std::string prefix = folder->back() == '/' ? *folder : *folder + "/";
    if (file->size() <= prefix.size() || file->compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    struct stat status;
    if (::stat(file->c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    return py::str(py::module_::import("os").attr("fsdecode")(py::bytes(*file)));
}

inline py::str not_found(py::handle shown_path) {
    return py::str(zorbel::add(zorbel::add(py::str("file "), shown_path), py::str(" not found.")));
}

}  // namespace zorbel::tasks
