// The version task and the training task: which of the algorithm's versions serves and trains,
// and the training run whose end the front end waits for. A version change that an ordinary
// error ends is answered with the error's text; interrupts and exit requests pass.
#pragma once

#include "tasks_common.hpp"
#include "tasks_registration.hpp"

#include <zorbel/errors.hpp>

namespace zorbel::tasks::training {

inline py::object set_version_task(py::object version) {
    if (auto refusal = refusal_of([&] { algorithm().attr("set_version")(version); })) return *refusal;
    return ok();
}

inline py::object train_task(py::object dataset, py::object experiment, py::object hyperparameters,
                             py::object weights, py::object kwargs) {
    try {
        algorithm().attr("train")(dataset, experiment, hyperparameters, weights, kwargs);
    } catch (py::error_already_set& e) {
        // The front end waits for "finished_training": tell it why none will come. The
        // training's error is what passes on, even when publishing fails too.
        try {
            logger().attr("error")(py::str(e.value()));
        } catch (py::error_already_set&) {}
        throw;
    }
    logger().attr("finished_training")();
    return ok();
}

inline void define(py::module_& m) {
    using registration::def_task;
    def_task(m, "set_version_task", "version", &set_version_task, py::arg("version"));
    def_task(m, "train_task", "dataset, experiment, hyperparameters, weights, kwargs", &train_task,
             py::arg("dataset"), py::arg("experiment"), py::arg("hyperparameters"), py::arg("weights"),
             py::arg("kwargs"));
}

}  // namespace zorbel::tasks::training
