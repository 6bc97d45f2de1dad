// A SIGINT handler for the length of a scope.
#pragma once

#include <pybind11/pybind11.h>

namespace zorbel {

namespace py = pybind11;

// Installs `handler` for SIGINT while it lives, on the main thread only (the only one where
// Python allows it), and puts the previous handler back however the scope is left.
class SigintScope {
public:
    explicit SigintScope(const py::object& handler) {
        py::object threading = py::module_::import("threading");
        if (!threading.attr("current_thread")().is(threading.attr("main_thread")())) return;
        py::object signal = py::module_::import("signal");
        previous_ = signal.attr("signal")(signal.attr("SIGINT"), handler);
        installed_ = true;
    }
    SigintScope(const SigintScope&) = delete;
    SigintScope& operator=(const SigintScope&) = delete;
    ~SigintScope() {
        if (!installed_) return;
        // signal.signal first runs the handlers of signals caught but not yet handled; one that
        // raises stops it before the swap. Each try runs those it finds, so it is tried again,
        // a few times only: an error that is not a handler's would come back on every try.
        for (int tries = 0; tries < restore_tries; ++tries) {
            try {
                restore_previous();
                return;
            } catch (py::error_already_set& e) {
                e.discard_as_unraisable("restoring the SIGINT handler");
            }
        }
    }

    bool installed() const { return installed_; }
    // The handler that was there before (None when it was not installed from Python).
    const py::object& previous() const { return previous_; }

private:
    void restore_previous() {
        py::object signal = py::module_::import("signal");
        // None: the previous handler was not installed from Python.
        py::object handler = previous_.is_none() ? signal.attr("SIG_DFL") : previous_;
        signal.attr("signal")(signal.attr("SIGINT"), handler);
    }

    static constexpr int restore_tries = 8;

    py::object previous_;
    bool installed_ = false;
};

}  // namespace zorbel
