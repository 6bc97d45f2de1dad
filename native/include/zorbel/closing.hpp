// Closes a Python object (a socket, a reply, a file, a progress bar) when the scope ends, on
// every path. On the normal path an error of close() reaches the caller; while another error
// is travelling, that error wins and close()'s own is dropped; in a coroutine frame being
// destroyed it is reported as unraisable. Objects that close by another name (a video
// capture's release()) name it.
#pragma once

#include <pybind11/pybind11.h>
#include <zorbel/errors.hpp>

#include <exception>
#include <utility>

namespace zorbel {

namespace py = pybind11;

class Closing {
public:
    explicit Closing(py::object object, const char* method = "close")
        : object_(std::move(object)),
          method_(method),
          unwinding_(std::uncaught_exceptions()),
          destroying_(frames_being_destroyed) {}
    Closing(const Closing&) = delete;
    Closing& operator=(const Closing&) = delete;

    ~Closing() noexcept(false) {
        const bool frame_destroyed = frames_being_destroyed != destroying_;
        if (std::uncaught_exceptions() == unwinding_ && !frame_destroyed) {
            object_.attr(method_)();
            return;
        }
        try {
            object_.attr(method_)();
        } catch (py::error_already_set& e) {
            if (frame_destroyed) e.discard_as_unraisable(object_);
        } catch (...) {}
    }

private:
    py::object object_;
    const char* method_;
    int unwinding_;
    int destroying_;  // frames being destroyed when this was made
};

}  // namespace zorbel
