// The machine agent's common header: what its sessions share with MachineClient (the session
// contract, the wire messages, the REST addresses) and the small helpers every session class
// uses. Included by every concern header of the module.
//
// The session contract. A session class is a plain Python class (zorbel::make_class) whose
// constructor takes, positionally, the twelve parameters of add_contract_constructor
// (keep_contract_arguments stores them under the CONTRACT_ATTRIBUTES names) and whose instances have:
//   status                    the raw, unprefixed last status the session sent (None at first)
//   connected()               coroutine, awaited after every later (re)connection
//   start(channel_name="")    coroutine, scheduled as a task by the client
//   stop(channel_name="")     coroutine, awaited on STOP and on Ctrl-C in listen
//   execute(command, args, channel_name)   only sessions that take other commands
// Callables 5 and 6 are the client's state callbacks and 7 to 11 its senders; all are
// coroutine functions bound to the client:
//   session_started_callback(subfield, namespace, channel_name="")
//   session_stopped_callback(subfield, namespace, channel_name="")
//   session_send_status(subfield, namespace, content, experiment_id=None, channel_name="")
//   session_send_download_progress(subfield, namespace, content, experiment_id=None, channel_name="")
//   session_send_metrics_update(subfield, namespace, content, experiment_id=None, channel_name="")
//   session_send_response(subfield, namespace, response_type, content, channel_name="")
//   send_error(message, channel_name="")
// A session must leave the client able to take the next START whatever happens:
//   - a start that fails releases what it obtained, reports the error (dated error line, an
//     ERROR notification with the error's text) and awaits the stopped callback;
//   - a stop awaits the stopped callback in every phase, also while the start still runs, and
//     the start then ends without another message and never calls the started callback;
//   - the stopped callback is awaited at most once per session (mark_ended tells who is first).
//
// Session classes: each concern header that holds one (machines_inference.hpp,
// machines_training.hpp) binds it in its define(m), which machines.cpp calls, and sets it as a
// module attribute; MachineClient's constructor puts every class of SESSION_CLASSES (below) that
// it finds among the module's attributes into its session_classes table.
#pragma once

#include <pybind11/pybind11.h>

#include <zorbel/coro.hpp>
#include <zorbel/errors.hpp>
#include <zorbel/methods.hpp>
#include <zorbel/module.hpp>

#include <array>
#include <string>

namespace zorbel::machines {

namespace py = pybind11;
using coro::Coro;

// The vocabulary constant `name` ("STATUS", "READY", ...), read from the constants module.
inline py::object constant(const char* name) { return global("constants").attr(name); }

inline py::object log() { return global("log"); }

// The prefix every session message type carries, whatever the subfield and namespace.
constexpr const char* MESSAGE_TYPE_PREFIX = "TRAINING_SESSION_EXPERIMENT_API_";

// ---- wire messages ---------------------------------------------------------------------------

// The frame around a session message's data, keys in the order the platform reads them.
inline py::dict session_envelope(py::object subfield, py::object namespace_, py::dict data,
                                 py::object channel_name) {
    py::dict message;
    message["subfield"] = subfield;
    message["namespace"] = namespace_;
    message["data"] = data;
    message["channel_name"] = channel_name;
    return message;
}

// A STATUS, CONFLICT, DOWNLOAD_PROGRESS or METRICS_UPDATE session message; `experiment_id`
// is left out when it is None (a CONFLICT passes None).
inline py::dict session_message(py::object subfield, py::object namespace_, py::object type,
                                py::object content, py::object experiment_id, py::object channel_name) {
    py::dict data;
    data["type"] = type;
    data["content"] = content;
    if (!experiment_id.is_none()) data["experiment_id"] = experiment_id;
    return session_envelope(subfield, namespace_, data, channel_name);
}

// A RESPONSE session message: the payload sits under data.response, never data.content.
inline py::dict response_message(py::object subfield, py::object namespace_, py::object type,
                                 py::object response_type, py::object content, py::object channel_name) {
    py::dict response;
    response["type"] = response_type;
    response["content"] = content;
    py::dict data;
    data["type"] = type;
    data["response"] = response;
    return session_envelope(subfield, namespace_, data, channel_name);
}

// A SUCCESS, WARNING or ERROR notification message.
inline py::dict notification_message(py::object type, py::object text, py::object channel_name) {
    py::dict data;
    data["type"] = type;
    data["message"] = text;
    py::dict message;
    message["namespace"] = constant("NOTIFICATION");
    message["data"] = data;
    message["channel_name"] = channel_name;
    return message;
}

// ---- the session contract ----------------------------------------------------------------------

// The attributes that keep the constructor's parameters, in order.
constexpr std::array<const char*, 12> CONTRACT_ATTRIBUTES = {"project_id",
                                                             "key",
                                                             "run_until_complete",
                                                             "create_task",
                                                             "session_started_callback",
                                                             "session_stopped_callback",
                                                             "session_send_status",
                                                             "session_send_download_progress",
                                                             "session_send_metrics_update",
                                                             "session_send_response",
                                                             "send_error",
                                                             "session_args"};

// The session classes of MachineClient's table: (subfield, namespace, module attribute).
constexpr std::array<std::array<const char*, 3>, 3> SESSION_CLASSES = {{
    {"OBJECT_DETECTION", "INFERENCE_SESSION", "ObjectDetectionInferenceSession"},
    {"OBJECT_DETECTION", "TRAINING_SESSION", "ObjectDetectionTrainingSession"},
    {"OCR", "TRAINING_SESSION", "OCRTrainingSession"},
}};

// pybind11 arguments for a constructor bound as (self, the twelve parameters).
template <class F>
void add_contract_constructor(py::module_& m, py::object& cls, F&& f) {
    zorbel::add_method(m, cls, "__init__", std::forward<F>(f), py::arg("self"), py::arg("project_id"),
                       py::arg("key"), py::arg("run_until_complete"), py::arg("create_task"),
                       py::arg("session_started_callback"), py::arg("session_stopped_callback"),
                       py::arg("session_send_status"), py::arg("send_download_progress"),
                       py::arg("send_metrics_update"), py::arg("send_response"), py::arg("send_error"),
                       py::arg("session_args"));
}

// Stores the twelve contract arguments under their attribute names, in order.
inline void keep_contract_arguments(py::object self, const std::array<py::object, 12>& values) {
    for (std::size_t i = 0; i < values.size(); ++i) self.attr(CONTRACT_ATTRIBUTES[i]) = values[i];
}

inline PyObject* instance_dict(const py::object& self) {
    PyObject** dict = _PyObject_GetDictPtr(self.ptr());  // borrowed
    if (dict == nullptr || *dict == nullptr) throw py::type_error("session without a __dict__");
    return *dict;
}

// True the first time it is called for `self` and `flag`, which it then sets in the instance's
// __dict__. Nothing calls back into Python between the check and the set, so with the GIL held
// it is atomic: the once-only steps that a worker thread and the loop race for rely on it.
inline bool first_time(const py::object& self, const std::string& flag) {
    PyObject* value = PyDict_GetItemString(instance_dict(self), flag.c_str());  // borrowed
    if (value != nullptr && truthy(value)) return false;
    if (PyDict_SetItemString(instance_dict(self), flag.c_str(), Py_True) < 0)  // borrowed
        throw py::error_already_set();
    return true;
}

// True the first time it is called for a session: only that caller awaits the stopped
// callback, so a late stop or failure never resets a session the client started since.
inline bool mark_ended(py::object self) { return first_time(self, "_session_ended"); }

// True once the session's stop has begun (its start must then end quietly).
inline bool stop_requested(py::object self) {
    return py::hasattr(self, "_stop_requested") && truthy(self.attr("_stop_requested"));
}

inline void request_stop(py::object self) { self.attr("_stop_requested") = true; }

// What the algorithm installer reports through: the session's senders on its channel.
inline py::dict installer_remote(py::object self, py::object channel_name) {
    py::dict remote;
    remote["send_status"] = self.attr("send_status");
    remote["send_download_progress"] = self.attr("send_download_progress");
    remote["send_error"] = self.attr("send_error");
    remote["channel_name"] = channel_name;
    return remote;
}

// ---- REST ----------------------------------------------------------------------------------------

// A value from the platform or the user as one path segment of a REST address.
inline py::str path_segment(py::handle value) {
    return global("quote")(py::str(value), py::arg("safe") = "");
}

// API_BASE_URL followed by "/projects/<project_key>" and `rest`.
inline py::str project_url(py::object project_key, py::str rest) {
    return py::str(global("config").attr("API_BASE_URL")) + py::str("/projects/") +
           path_segment(project_key) + rest;
}

// An authenticated POST of `data` as JSON that retries connection failures without limit;
// returns the (status code, body) pair.
inline py::object post_with_retry(py::object url, py::object data) {
    py::object request = global("HttpRequest")(url, py::arg("with_auth") = true, py::arg("retry") = true,
                                               py::arg("data") = data);
    return request.attr("post")();
}

}  // namespace zorbel::machines
