// Closes a Python object (a socket, a reply, a file, a progress bar) when the scope ends, on
// every path. On the normal path an error of close() reaches the caller; while another error
// is travelling, that error wins and close()'s own is dropped.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <utility>

namespace zorbel {

namespace py = pybind11;

class Closing {
public:
    explicit Closing(py::object object)
        : object_(std::move(object)), unwinding_(std::uncaught_exceptions()) {}
    Closing(const Closing&) = delete;
    Closing& operator=(const Closing&) = delete;

    ~Closing() noexcept(false) {
        if (std::uncaught_exceptions() == unwinding_) {
            object_.attr("close")();
            return;
        }
        try {
            object_.attr("close")();
        } catch (...) {}
    }

private:
    py::object object_;
    int unwinding_;
};

}  // namespace zorbel
