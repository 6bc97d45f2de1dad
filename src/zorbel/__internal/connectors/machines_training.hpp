// The two training session classes of the machine agent, bound from the entry points of
// machines_training_lifecycle.hpp and machines_training_runs.hpp, each instantiated for its kind.
#pragma once

#include "machines_training_lifecycle.hpp"
#include "machines_training_runs.hpp"

namespace zorbel::machines::training {

// The members both classes share, in their declaration order up to the training members.
template <const Kind* kind>
void add_shared_members(py::module_& m, py::object& cls) {
    // Must build names as `method()` in the lifecycle header does, since the sessions look these
    // members up through it.
    auto private_method = [](const char* name) { return zorbel::private_name(kind->class_name, name); };
    add_contract_constructor(m, cls, &init);
    add_method(m, cls, "connected", &connected, py::arg("self"));
    // The default is an empty string, not None: `stopped_callback_once` leaves the channel out for
    // None but passes "" on to the callback.
    add_method(m, cls, "stop", &stop<kind>, py::arg("self"), py::arg("channel_name") = "");
    // The status is stored on the session before it is sent, so it stays changed even if the send
    // raises.
    add_method(m, cls, "send_status", &send_status<kind>, py::arg("self"), py::arg("status"),
               py::arg("channel_name") = "");
    add_method(m, cls, "send_download_progress", &send_download_progress<kind>, py::arg("self"),
               py::arg("content"), py::arg("channel_name") = "");
    add_method(m, cls, "send_metrics_update", &send_metrics_update<kind>, py::arg("self"), py::arg("content"),
               py::arg("channel_name") = "");
    // Posts over REST, where `send_metrics_update` goes through the session's sender. The
    // in-process flush and the OCR logger use this one, the container run the other.
    add_method(m, cls, "post_metrics_update", &post_metrics_update<kind>, py::arg("self"),
               py::arg("metrics"));
    // A plain function, not a coroutine, so that `out_of_memory_steps` can call it straight from
    // the training thread.
    add_method(m, cls, private_method("notify_out_of_memory").c_str(), &notify_out_of_memory<kind>,
               py::arg("self"), py::arg("message"));
    add_method(m, cls, "send_response", &send_response<kind>, py::arg("self"), py::arg("response_type"),
               py::arg("content"), py::arg("channel_name") = "");
    add_method(m, cls, private_method("notify_started").c_str(), &notify_started, py::arg("self"));
    add_method(m, cls, private_method("notify_stopped").c_str(), &notify_stopped, py::arg("self"));
    add_method(m, cls, private_method("notify_experiment_finished").c_str(), &notify_experiment_finished,
               py::arg("self"));
}

// Called after the class's own training members, which keeps the declaration order.
template <const Kind* kind>
void add_final_members(py::module_& m, py::object& cls) {
    // With the prefix set by `init`, the command "STOPPED" becomes
    // "TRAINING_SESSION_EXPERIMENT_API_STOPPED".
    add_method(m, cls, "get_prefixed_command", &get_prefixed_command, py::arg("self"), py::arg("command"));
    add_method(m, cls, "start", &start<kind>, py::arg("self"), py::arg("channel_name") = "");
}

// `start_steps` passes the eight values after `self` by position, so this order must match its
// call and both `start_training` functions.
#define ZORBEL_TRAINING_RUN_ARGS                                                                       \
    py::arg("self"), py::arg("dataset"), py::arg("experiment_id"), py::arg("experiment"),              \
        py::arg("hyperparameters"), py::arg("weights"), py::arg("kwargs"), py::arg("update_interval"), \
        py::arg("channel_name")

inline py::object define_object_detection(py::module_& m) {
    // A constexpr pointer to a namespace-scope object can be a template argument, so each kind
    // gets its own instantiations.
    constexpr const Kind* kind = &OBJECT_DETECTION_KIND;
    py::object cls = make_class(m, kind->class_name);
    add_shared_members<kind>(m, cls);
    // `flush_metrics` calls this through the instance, once per round and once more after the
    // loop, so the last records are sent too.
    add_method(m, cls, "send_logger_metrics", &send_logger_metrics<kind>, py::arg("self"));
    add_method(m, cls, "handle_training_metrics", &handle_training_metrics<kind>, py::arg("self"),
               py::arg("update_interval"));
    // Runs on a daemon thread and reports its end through the `training` and `training_error`
    // flags, which the metrics task watches.
    add_method(m, cls, "threaded_train", &threaded_train<kind>, py::arg("self"), py::arg("dataset"),
               py::arg("experiment"), py::arg("hyperparameters"), py::arg("weights"), py::arg("kwargs"));
    // Bound without argument names: the reader thread passes its nine values, from the loop to the
    // device, by position.
    add_method(m, cls, zorbel::private_name(kind->class_name, "read_metrics_stream").c_str(),
               &read_metrics_stream<kind>);
    add_method(m, cls, "start_training", &start_object_detection_training<kind>, ZORBEL_TRAINING_RUN_ARGS);
    add_final_members<kind>(m, cls);
    return cls;
}

inline py::object define_ocr(py::module_& m) {
    constexpr const Kind* kind = &OCR_KIND;
    py::object cls = make_class(m, kind->class_name);
    add_shared_members<kind>(m, cls);
    // The training call inside holds the event loop until it returns, so a STOP frame isn't
    // handled meanwhile.
    add_method(m, cls, "train", &train_ocr<kind>, py::arg("self"), py::arg("dataset"), py::arg("experiment"),
               py::arg("hyperparameters"), py::arg("weights"), py::arg("kwargs"));
    add_method(m, cls, "start_training", &start_ocr_training<kind>, ZORBEL_TRAINING_RUN_ARGS);
    add_final_members<kind>(m, cls);
    return cls;
}

#undef ZORBEL_TRAINING_RUN_ARGS

inline void define(py::module_& m) {
    m.attr("ObjectDetectionTrainingSession") = define_object_detection(m);
    m.attr("OCRTrainingSession") = define_ocr(m);
}

}  // namespace zorbel::machines::training
