// The two training session classes of the machine agent, as the module defines them.
#pragma once

#include "machines_training_common.hpp"
#include "machines_training_runs.hpp"

namespace machines_training {

// The imports only the training sessions use, beside the module's own.
inline void import_modules(py::module_& m) {
    zorbel::import_all(
        m, {{"threading", "threading"}, {"user_auth", "zorbel.__internal.data.user.authentication"}});
    // Seconds between two looks at a preparation step (and at a STOP).
    m.attr("TRAINING_STEP_POLL_INTERVAL") = 1;
}

// The members both classes share, in their declaration order up to the training members.
inline void add_shared_members(py::module_& m, py::object& cls, const Kind* kind) {
    auto priv = [kind](const char* name) { return zorbel::private_name(kind->class_name, name); };
    machines::add_contract_constructor(m, cls, &init);
    zorbel::add_method(m, cls, "connected", &connected, py::arg("self"));
    zorbel::add_method(
        m, cls, "stop", [kind](py::object self, py::object channel) { return stop(kind, self, channel); },
        py::arg("self"), py::arg("channel_name") = "");
    zorbel::add_method(
        m, cls, "send_status",
        [kind](py::object self, py::object status, py::object channel) {
            return send_status(kind, self, status, channel);
        },
        py::arg("self"), py::arg("status"), py::arg("channel_name") = "");
    zorbel::add_method(
        m, cls, "send_download_progress",
        [kind](py::object self, py::object content, py::object channel) {
            return send_content(kind, "session_send_download_progress", self, content, channel);
        },
        py::arg("self"), py::arg("content"), py::arg("channel_name") = "");
    zorbel::add_method(
        m, cls, "send_metrics_update",
        [kind](py::object self, py::object content, py::object channel) {
            return send_content(kind, "session_send_metrics_update", self, content, channel);
        },
        py::arg("self"), py::arg("content"), py::arg("channel_name") = "");
    zorbel::add_method(
        m, cls, "post_metrics_update",
        [kind](py::object self, py::object metrics) { return post_metrics_update(kind, self, metrics); },
        py::arg("self"), py::arg("metrics"));
    zorbel::add_method(
        m, cls, priv("notify_out_of_memory").c_str(),
        [kind](py::object self, py::object message) { notify_out_of_memory(kind, self, message); },
        py::arg("self"), py::arg("message"));
    zorbel::add_method(
        m, cls, "send_response",
        [kind](py::object self, py::object type, py::object content, py::object channel) {
            return send_response(kind, self, type, content, channel);
        },
        py::arg("self"), py::arg("response_type"), py::arg("content"), py::arg("channel_name") = "");
    zorbel::add_method(
        m, cls, priv("notify_started").c_str(), [](py::object self) { return notify(self, "/started/"); },
        py::arg("self"));
    zorbel::add_method(
        m, cls, priv("notify_stopped").c_str(), [](py::object self) { return notify(self, "/stopped/"); },
        py::arg("self"));
    zorbel::add_method(m, cls, priv("notify_experiment_finished").c_str(), &notify_experiment_finished,
                       py::arg("self"));
}

inline void add_final_members(py::module_& m, py::object& cls, const Kind* kind) {
    zorbel::add_method(m, cls, "get_prefixed_command", &get_prefixed_command, py::arg("self"),
                       py::arg("command"));
    zorbel::add_method(
        m, cls, "start", [kind](py::object self, py::object channel) { return start(kind, self, channel); },
        py::arg("self"), py::arg("channel_name") = "");
}

#define ZORBEL_TRAINING_RUN_ARGS                                                                       \
    py::arg("self"), py::arg("dataset"), py::arg("experiment_id"), py::arg("experiment"),              \
        py::arg("hyperparameters"), py::arg("weights"), py::arg("kwargs"), py::arg("update_interval"), \
        py::arg("channel_name")

inline py::object define_object_detection(py::module_& m) {
    const Kind* kind = &OBJECT_DETECTION_KIND;
    py::object cls = zorbel::make_class(m, kind->class_name);
    add_shared_members(m, cls, kind);
    zorbel::add_method(
        m, cls, "send_logger_metrics", [kind](py::object self) { return send_logger_metrics(kind, self); },
        py::arg("self"));
    zorbel::add_method(
        m, cls, "handle_training_metrics",
        [kind](py::object self, py::object interval) {
            return handle_training_metrics(kind, self, interval);
        },
        py::arg("self"), py::arg("update_interval"));
    zorbel::add_method(
        m, cls, "threaded_train",
        [kind](py::object self, py::object dataset, py::object experiment, py::object hyperparameters,
               py::object weights, py::object kwargs) {
            threaded_train(kind, self, dataset, experiment, hyperparameters, weights, kwargs);
        },
        py::arg("self"), py::arg("dataset"), py::arg("experiment"), py::arg("hyperparameters"),
        py::arg("weights"), py::arg("kwargs"));
    zorbel::add_method(m, cls, zorbel::private_name(kind->class_name, "read_metrics_stream").c_str(),
                       [kind](py::object self, py::object loop, py::object queue, py::object dataset,
                              py::object experiment, py::object hyperparameters, py::object weights,
                              py::object epochs, py::object batch_size, py::object device) {
                           read_metrics_stream(kind, self, loop, queue, dataset, experiment, hyperparameters,
                                               weights, epochs, batch_size, device);
                       });
    zorbel::add_method(
        m, cls, "start_training",
        [kind](py::object self, py::object dataset, py::object experiment_id, py::object experiment,
               py::object hyperparameters, py::object weights, py::object kwargs, py::object update_interval,
               py::object channel_name) {
            return start_object_detection_training(kind, self, dataset, experiment_id, experiment,
                                                   hyperparameters, weights, kwargs, update_interval,
                                                   channel_name);
        },
        ZORBEL_TRAINING_RUN_ARGS);
    add_final_members(m, cls, kind);
    return cls;
}

inline py::object define_ocr(py::module_& m) {
    const Kind* kind = &OCR_KIND;
    py::object cls = zorbel::make_class(m, kind->class_name);
    add_shared_members(m, cls, kind);
    zorbel::add_method(
        m, cls, "train",
        [kind](py::object self, py::object dataset, py::object experiment, py::object hyperparameters,
               py::object weights, py::object kwargs) {
            return train_ocr(kind, self, dataset, experiment, hyperparameters, weights, kwargs);
        },
        py::arg("self"), py::arg("dataset"), py::arg("experiment"), py::arg("hyperparameters"),
        py::arg("weights"), py::arg("kwargs"));
    zorbel::add_method(
        m, cls, "start_training",
        [kind](py::object self, py::object dataset, py::object experiment_id, py::object experiment,
               py::object hyperparameters, py::object weights, py::object kwargs, py::object update_interval,
               py::object channel_name) {
            return start_ocr_training(kind, self, dataset, experiment_id, experiment, hyperparameters,
                                      weights, kwargs, update_interval, channel_name);
        },
        ZORBEL_TRAINING_RUN_ARGS);
    add_final_members(m, cls, kind);
    return cls;
}

#undef ZORBEL_TRAINING_RUN_ARGS

// Defines both classes in the module `m`.
inline void define(py::module_& m) {
    import_modules(m);
    m.attr("ObjectDetectionTrainingSession") = define_object_detection(m);
    m.attr("OCRTrainingSession") = define_ocr(m);
}

}  // namespace machines_training
