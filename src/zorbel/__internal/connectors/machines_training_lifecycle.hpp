// The lifecycle of the machine agent's training sessions (ObjectDetectionTrainingSession and
// OCRTrainingSession): their state, senders and REST notices, the stop, and the start that
// announces the experiment, installs the algorithm, pulls and translates the dataset and loads
// the algorithm before the training run (machines_training_runs.hpp) takes over. The entry
// points that machines_training.hpp binds are templated on the session's Kind.
//
// Both are plain Python classes whose methods are C++ functions; their state lives in the
// instance's __dict__, so the platform's callers and the tests read and set it as attributes.
// The worker threads touch that state with the GIL held; a check-and-set done in C++ without
// calling back into Python in between is therefore atomic, which is what the once-only steps
// below rely on.
#pragma once

#include <pybind11/pybind11.h>

#include <zorbel/console.hpp>
#include <zorbel/coro.hpp>
#include <zorbel/errors.hpp>
#include <zorbel/methods.hpp>
#include <zorbel/module.hpp>

#include <string>

#include "machines_common.hpp"

namespace zorbel::machines::training {

using namespace py::literals;

// What tells the two classes apart.
struct Kind {
    const char* class_name;
    const char* subfield;       // the name of the vocabulary constant (equal to its value)
    const char* subfield_path;  // the dataset and algorithm folders' subfield
    bool ocr;
};

inline const Kind OBJECT_DETECTION_KIND{"ObjectDetectionTrainingSession", "OBJECT_DETECTION",
                                        "object-detection", false};
inline const Kind OCR_KIND{"OCRTrainingSession", "OCR", "ocr", true};

// Outside modules reached by their path when used, so that a stand-in put in their place
// (sys.modules or an attribute of the module) is the one called.
inline const char* const ALGORITHM_SETUP = "zorbel.__internal.controllers.algorithm.setup";
inline const char* const DATASET_SETUP = "zorbel.__internal.controllers.dataset.setup";
inline const char* const MEDIA_UTILS = "zorbel.computer_vision.object_detection.utils";

inline const char* const OUT_OF_MEMORY_SIGNS[] = {"out of memory", "CUDNN_STATUS_NOT_SUPPORTED",
                                                  "CUDNN_STATUS_NOT_INITIALIZED"};

inline py::object outside(const char* module, const char* name) {
    return py::module_::import("importlib").attr("import_module")(module).attr(name);
}

inline py::object system() { return global("system"); }

// ---- instance state ------------------------------------------------------------------------

inline bool has_attribute(const py::object& self, const char* name) { return py::hasattr(self, name); }

inline py::object method(const Kind* kind, const py::object& self, const char* name) {
    return self.attr(zorbel::private_name(kind->class_name, name).c_str());
}

// One dated error line for a failure that the session reports and goes on from.
inline void error_line(const py::object& text) { log().attr("dated_error")(text); }

// Runs `step`; an ordinary failure becomes an error line.
template <class F>
void log_failure_of(F&& step) {
    py::object failure = zorbel::failure_of(std::forward<F>(step));
    if (!failure.is_none()) error_line(py::str(failure));
}

// Awaits `awaitable`; an ordinary failure becomes an error line.
inline Coro log_failure_of_awaiting(py::object awaitable) {
    py::object failure = co_await zorbel::coro::failure_of_awaiting(awaitable);
    if (!failure.is_none()) error_line(py::str(failure));
    co_return py::none();
}

// ---- construction, prefix, connection --------------------------------------------------------

inline void init(py::object self, py::object project_id, py::object key, py::object run_until_complete,
                 py::object create_task, py::object session_started_callback,
                 py::object session_stopped_callback, py::object session_send_status,
                 py::object send_download_progress, py::object send_metrics_update, py::object send_response,
                 py::object send_error, py::object session_args) {
    machines::keep_contract_arguments(
        self, {project_id, key, run_until_complete, create_task, session_started_callback,
               session_stopped_callback, session_send_status, send_download_progress, send_metrics_update,
               send_response, send_error, session_args});
    self.attr("installing") = false;
    self.attr("running") = false;
    self.attr("status") = py::none();
    self.attr("training") = false;
    self.attr("training_error") = false;
    self.attr("command_prefix") = "TRAINING_SESSION_EXPERIMENT_API";
}

inline py::str get_prefixed_command(py::object self, py::object command) {
    return py::str(self.attr("command_prefix")) + py::str("_") + py::str(command);
}

inline Coro connected(py::object /*self*/) { co_return py::none(); }

inline py::object experiment_id(const py::object& self) {
    return self.attr("session_args")[py::str("experiment_id")];
}

// ---- WebSocket senders ---------------------------------------------------------------------

template <const Kind* kind>
Coro send_status(py::object self, py::object status, py::object channel_name) {
    self.attr("status") = status;
    co_await self.attr("session_send_status")(
        constant(kind->subfield), constant("TRAINING_SESSION"), self.attr("get_prefixed_command")(status),
        "experiment_id"_a = experiment_id(self), "channel_name"_a = channel_name);
    co_return py::none();
}

// The download progress and metrics senders: the content goes unchanged.
inline Coro send_content(const Kind* kind, const char* sender, py::object self, py::object content,
                         py::object channel_name) {
    co_await self.attr(sender)(constant(kind->subfield), constant("TRAINING_SESSION"), content,
                               "experiment_id"_a = experiment_id(self), "channel_name"_a = channel_name);
    co_return py::none();
}

template <const Kind* kind>
Coro send_download_progress(py::object self, py::object content, py::object channel_name) {
    return send_content(kind, "session_send_download_progress", self, content, channel_name);
}

template <const Kind* kind>
Coro send_metrics_update(py::object self, py::object content, py::object channel_name) {
    return send_content(kind, "session_send_metrics_update", self, content, channel_name);
}

template <const Kind* kind>
Coro send_response(py::object self, py::object response_type, py::object content, py::object channel_name) {
    co_await self.attr("session_send_response")(constant(kind->subfield), constant("TRAINING_SESSION"),
                                                self.attr("get_prefixed_command")(response_type), content,
                                                channel_name);
    co_return py::none();
}

// ---- REST notices ----------------------------------------------------------------------------

inline py::str notice_url(const py::object& self, const char* suffix) {
    py::object id = experiment_id(self);
    return machines::project_url(self.attr("project_id"),
                                 py::str("/training/sessions/") + machines::path_segment(self.attr("key")) +
                                     py::str("/experiments/") + machines::path_segment(id) + py::str(suffix));
}

// {"subfield", "namespace", "data": {"type", "content", "experiment_id"}} of a notice body.
inline py::dict experiment_message(const Kind* kind, const py::object& self, const char* type,
                                   const py::object& content) {
    py::object id = experiment_id(self);
    py::dict data;
    data["type"] = self.attr("get_prefixed_command")(constant(type));
    data["content"] = content;
    data["experiment_id"] = id;
    py::dict message;
    message["subfield"] = constant(kind->subfield);
    message["namespace"] = constant("TRAINING_SESSION");
    message["data"] = data;
    return message;
}

// The platform's reply is not looked at.
inline void post(py::str url, py::object data) { machines::post_with_retry(url, data); }

inline py::dict content_body(py::dict message) {
    py::dict body;
    body["content"] = message;
    return body;
}

inline Coro notify(py::object self, const char* suffix) {
    post(notice_url(self, suffix), py::dict());
    co_return py::none();
}

inline Coro notify_started(py::object self) { return notify(self, "/started/"); }

inline Coro notify_stopped(py::object self) { return notify(self, "/stopped/"); }

inline Coro notify_experiment_finished(py::object self) {
    co_await notify(self, "/finished/");
    if (truthy(system().attr("is_inside_gcloud_vm")()))
        log().attr("dated")("notified that experiment finished successfully");
    co_return py::none();
}

template <const Kind* kind>
Coro post_metrics_update(py::object self, py::object metrics) {
    py::dict body = content_body(experiment_message(kind, self, "METRICS_UPDATE", metrics));
    post(notice_url(self, "/metrics/update/"), body);
    co_return py::none();
}

template <const Kind* kind>
void notify_out_of_memory(py::object self, py::object message) {
    py::dict body = content_body(experiment_message(kind, self, "OUT_OF_MEMORY", message));
    post(notice_url(self, "/memory/out/"), body);
}

// ---- ending ----------------------------------------------------------------------------------

// Tells the agent the session is over, once: a second call could forget a newer session. An
// ended session, whether a STOP, a failure or the training's end ended it, is neither
// installing nor running, so nothing that asks it takes it for a live one.
inline Coro stopped_callback_once(const Kind* kind, py::object self, py::object channel_name) {
    if (!machines::mark_ended(self)) co_return py::none();
    self.attr("installing") = false;
    self.attr("running") = false;
    py::object callback = self.attr("session_stopped_callback");
    py::object subfield = constant(kind->subfield), namespace_ = constant("TRAINING_SESSION");
    py::object call = channel_name.is_none() ? callback(subfield, namespace_)
                                             : callback(subfield, namespace_, channel_name);
    co_await log_failure_of_awaiting(std::move(call));
    co_return py::none();
}

// Unloads the algorithm and closes the client, once, whoever comes first (a STOP on the loop
// or the out-of-memory path on the worker thread). Each failure is an error line.
inline void release_once(const Kind* kind, const py::object& self) {
    if (!first_time(self, zorbel::private_name(kind->class_name, "released"))) return;
    if (has_attribute(self, "algorithm")) log_failure_of([&] { self.attr("algorithm").attr("unload")(); });
    if (has_attribute(self, "client")) log_failure_of([&] { self.attr("client").attr("close")(); });
}

// The end of a training run, once per session: the agent is told, the platform hears of a
// training that finished, and a cloud VM deletes itself.
inline Coro end_training(const Kind* kind, py::object self, bool finished) {
    if (!first_time(self, zorbel::private_name(kind->class_name, "training_ended"))) co_return py::none();
    co_await stopped_callback_once(kind, self, py::none());
    if (finished) co_await log_failure_of_awaiting(method(kind, self, "notify_experiment_finished")());
    log_failure_of([] {
        if (truthy(system().attr("is_inside_gcloud_vm")())) system().attr("delete_gcloud_vm")();
    });
    co_return py::none();
}

inline bool is_out_of_memory(const std::string& text) {
    for (const char* sign : OUT_OF_MEMORY_SIGNS)
        if (text.find(sign) != std::string::npos) return true;
    return false;
}

// The out-of-memory steps after a failed training: the notice, the logger closed, the
// algorithm released. Each failure is an error line and the next step still runs.
inline void out_of_memory_steps(const Kind* kind, const py::object& self, const py::str& text) {
    log_failure_of([&] { method(kind, self, "notify_out_of_memory")(text); });
    log_failure_of([&] { self.attr("algorithm").attr("logger").attr("close")(); });
    release_once(kind, self);
}

// A failure that ends the session before or as its training starts: a dated error line and an
// ERROR notification with its text, then the agent is told.
inline Coro report_and_end(const Kind* kind, py::object self, py::object error, py::object channel_name) {
    log().attr("dated_error")(error);
    co_await log_failure_of_awaiting(self.attr("send_error")(py::str(error), channel_name));
    co_await stopped_callback_once(kind, self, channel_name);
    co_return py::none();
}

// A training run that failed before it could finish: reported, then ended unfinished.
inline Coro fail_training(const Kind* kind, py::object self, py::object error, py::object channel_name) {
    co_await report_and_end(kind, self, error, channel_name);
    co_await end_training(kind, self, false);
    co_return py::none();
}

// ---- stop ------------------------------------------------------------------------------------

template <const Kind* kind>
Coro stop(py::object self, py::object channel_name) {
    if (machines::stop_requested(self)) co_return py::none();
    machines::request_stop(self);
    if (truthy(self.attr("installing")))
        self.attr("installing") = false;  // the start task abandons its step at its next look
    else if (has_attribute(self, "algorithm"))
        release_once(kind, self);
    self.attr("running") = false;
    co_await stopped_callback_once(kind, self, channel_name);
    co_await log_failure_of_awaiting(method(kind, self, "notify_stopped")());
    co_return py::none();
}

// ---- start -----------------------------------------------------------------------------------

// Follows one preparation step until its flag goes false. A STOP cancels it; a step whose task
// ended with a failure raises that failure.
inline Coro poll_step(py::object self, py::object step, const char* flag_name) {
    for (;;) {
        if (!truthy(step.attr(flag_name))) co_return py::bool_(true);
        if (!truthy(self.attr("installing")) || stop_requested(self)) {
            co_await step.attr("cancel")();
            co_return py::bool_(false);
        }
        py::object task = py::getattr(step, "task", py::none());
        if (!task.is_none() && truthy(task.attr("done")())) {
            if (truthy(task.attr("cancelled")())) throw py::value_error("the preparation step was cancelled");
            py::object failure = task.attr("exception")();
            if (!failure.is_none()) zorbel::raise_object(failure);
        }
        co_await global("asyncio").attr("sleep")(global("TRAINING_STEP_POLL_INTERVAL"));
    }
}

// Starts one step (`install` or `translate`) and follows it; false when a STOP ended it.
inline Coro run_step(py::object self, py::object step, const char* starter, const char* flag_name) {
    co_await step.attr(starter)();
    if (stop_requested(self)) {
        co_await step.attr("cancel")();
        co_return py::bool_(false);
    }
    co_return co_await poll_step(self, step, flag_name).to_python();
}

inline py::dict pairs_to_mapping(py::object entries, py::dict mapping) {
    for (py::handle entry : entries) mapping[entry[py::str("key")]] = entry[py::str("value")];
    return mapping;
}

// Announces the experiment, installs the algorithm, pulls and translates the dataset, loads the
// algorithm and schedules the training run.
inline Coro start_steps(const Kind* kind, py::object self, py::object channel_name) {
    co_await method(kind, self, "notify_started")();
    if (stop_requested(self)) co_return py::none();

    py::object args = self.attr("session_args");
    py::object update_interval = args[py::str("update_interval")];
    py::object parallel_files_count = args[py::str("download_parallel_files_count")];
    py::object algorithm_args = args[py::str("algorithm")];
    py::object algorithm_name = algorithm_args[py::str("path_name")];
    py::object version = algorithm_args[py::str("version_path_name")];
    py::object dataset = args[py::str("dataset")];
    py::object dataset_id = args.attr("get")("dataset_id");
    py::object classes = args.attr("get")("classes");
    py::object experiment = args[py::str("experiment")];
    py::object experiment_id_ = args[py::str("experiment_id")];
    py::object weights = args[py::str("weights")];
    py::object setup = args[py::str("setup")];
    py::object hyperparameter_list = args[py::str("hyperparameters")];
    py::object convert_to_tfjs = args.attr("get")("convert_to_tfjs", false);

    py::dict kwargs;
    kwargs["convert_to_tfjs"] = convert_to_tfjs;
    pairs_to_mapping(setup, kwargs);
    py::dict hyperparameters = pairs_to_mapping(hyperparameter_list, py::dict());

    self.attr("client") = global("Client")("remote"_a = true);

    py::dict installation_args;
    installation_args["algorithm_name"] = algorithm_name;
    installation_args["version"] = version;
    installation_args["project_id"] = self.attr("project_id");
    installation_args["dataset"] = dataset;
    installation_args["dataset_id"] = dataset_id;
    installation_args["classes"] = classes;
    py::list weights_list;
    weights_list.append(weights);
    installation_args["weights"] = weights_list;
    installation_args["field_path_name"] = "computer-vision";
    installation_args["subfield_path_name"] = kind->subfield_path;
    py::dict remote = machines::installer_remote(self, channel_name);

    py::object installer_class = outside(ALGORITHM_SETUP, "AlgorithmInstaller");
    py::object installer = kind->ocr
                               ? installer_class(installation_args, "remote"_a = remote, "retry"_a = true,
                                                 "zip_weights"_a = true)
                               : installer_class(installation_args, "remote"_a = remote, "retry"_a = true);
    co_await installer.attr("install")();
    if (stop_requested(self)) {
        co_await installer.attr("cancel")();
        co_return py::none();
    }
    self.attr("installing") = true;
    if (!truthy(co_await poll_step(self, installer, "installing").to_python())) co_return py::none();
    if (stop_requested(self)) co_return py::none();

    py::object record = global("algorithms_persistance").attr("get")(algorithm_name);
    installation_args["label_format"] = record.attr("label_format");

    py::object dataset_installer =
        outside(DATASET_SETUP, "DatasetInstaller")(installation_args, "remote"_a = remote, "retry"_a = true,
                                                   "parallel_files_count"_a = parallel_files_count);
    if (!truthy(co_await run_step(self, dataset_installer, "install", "installing").to_python()))
        co_return py::none();
    if (stop_requested(self)) co_return py::none();

    py::object translator =
        outside(DATASET_SETUP, "DatasetTranslator")(installation_args, "remote"_a = remote, "retry"_a = true);
    if (!truthy(co_await run_step(self, translator, "translate", "translating").to_python()))
        co_return py::none();
    // The translation holds the loop: frames that came meanwhile (a STOP) are read only
    // now. One more look gives the agent the time to handle them before training starts.
    co_await global("asyncio").attr("sleep")(global("TRAINING_STEP_POLL_INTERVAL"));
    if (stop_requested(self)) co_return py::none();

    self.attr("installing") = false;
    self.attr("algorithm") = self.attr("client").attr("get")(algorithm_name, "version"_a = version);
    self.attr("running") = true;
    co_await self.attr("session_started_callback")(constant(kind->subfield), constant("TRAINING_SESSION"),
                                                   "channel_name"_a = channel_name);
    self.attr("create_task")(self.attr("start_training")(dataset, experiment_id_, experiment, hyperparameters,
                                                         weights, kwargs, update_interval, channel_name));
    co_return py::none();
}

template <const Kind* kind>
Coro start(py::object self, py::object channel_name) {
    py::object failure =
        co_await zorbel::coro::failure_of_awaiting(start_steps(kind, self, channel_name).to_python());
    if (!failure.is_none()) {
        // What the failed start obtained is released, and the session ends.
        if (has_attribute(self, "algorithm")) release_once(kind, self);
        co_await report_and_end(kind, self, failure, channel_name);
    }
    co_return py::none();
}

}  // namespace zorbel::machines::training
