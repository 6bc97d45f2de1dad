// MachineClient: the machine's one platform connection, the dispatch of session commands to
// at most one session, and every outbound session and notification message.
#pragma once

#include "machines_common.hpp"

namespace zorbel::machines::client {

// The first text answers a STOP with nothing to stop, the second any other command that no started
// session can execute.
constexpr const char* NO_SESSION = "no session is running currently.";
constexpr const char* NO_SESSION_FOR_COMMAND =
    "no session is running currently. Please start one before sending other commands.";

// A frame without a key the dispatcher reads: reported once and dropped, the link stays up.
struct MalformedFrame {
    // This is a plain struct and not a std::exception, so a handler for std::exception does not
    // catch it. Calls to item belong inside a try that names this type.
    std::string key;
};

// `container[key]`; a missing key (or a container that has none) is a MalformedFrame.
inline py::object item(py::handle container, const char* key) {
    PyObject* value = PyObject_GetItem(container.ptr(), py::str(key).ptr());  // new
    if (value == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_LookupError) || PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            throw MalformedFrame{key};
        }
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(value);
}

inline void report_malformed(const MalformedFrame& malformed) {
    // The report goes to the local log alone; no message is sent back on the channel.
    log().attr("dated_error")(
        py::str("ignored a malformed session command: it has no \"{}\"").format(malformed.key));
}

// The name is used both to register the private methods in define and to look them up in method,
// so the two sides agree only while they share this constant.
constexpr const char* CLASS_NAME = "MachineClient";

// The private method `name` of MachineClient (self.__name).
inline py::object method(py::object self, const char* name) {
    // The lookup goes through the Python object rather than straight to the C++ function, so the
    // defaults declared in define apply, such as experiment_id being None.
    return self.attr(zorbel::private_name(CLASS_NAME, name).c_str());
}

inline void initialise(py::object self, py::object machine_uuid) {
    self.attr("loop") = global("asyncio").attr("get_event_loop")();
    py::object uri = py::str(global("config").attr("WS_API_BASE_URL")) + py::str("/machines/") +
                     path_segment(machine_uuid) + py::str("/");
    self.attr("ws") = global("AsyncWebsocketClient")(py::arg("uri") = uri,
                                                     py::arg("on_message") = method(self, "on_message"),
                                                     py::arg("with_auth") = true);
    self.attr("session") = py::none();
    self.attr("session_starting") = false;
    self.attr("session_started") = false;
    py::dict classes;
    py::handle module_globals = zorbel::globals_dict();
    for (const auto& [subfield, namespace_, name] : SESSION_CLASSES) {
        PyObject* cls = PyDict_GetItemString(module_globals.ptr(), name);  // borrowed
        if (cls == nullptr) continue;  // a class this build does not hold
        py::str key(subfield);
        if (!classes.contains(key)) classes[key] = py::dict();
        classes[key][py::str(namespace_)] = py::handle(cls);
    }
    self.attr("session_classes") = classes;
    self.attr("session_args") = py::dict();
}

inline void connect(py::object self) {
    // Blocks until the coroutine of the socket's connect has finished; its failure reaches the
    // caller.
    self.attr("loop").attr("run_until_complete")(self.attr("ws").attr("connect")());
}

// Blocks while frames are received. A normal end returns at once, an interrupt first stops the
// active session, and any other error is passed to the caller.
inline void listen(py::object self) {
    try {
        self.attr("loop").attr("run_until_complete")(self.attr("ws").attr("recieve")());
        return;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyboardInterrupt)) throw;
    }
    // The local reference keeps the session alive while it stops, even when its stop runs
    // session_stopped_callback, which sets the client's own reference to None.
    py::object session = self.attr("session");
    if (!session.is_none() &&
        (truthy(self.attr("session_started")) || truthy(self.attr("session_starting")))) {
        // The interrupt has ended the first run_until_complete, so the same loop can be run again
        // to finish the session's stop. No channel name is given, since no frame asked for this
        // stop.
        py::object failure =
            zorbel::failure_of([&] { self.attr("loop").attr("run_until_complete")(session.attr("stop")()); });
        // The user asked to leave: the failure is shown, the agent still leaves.
        if (!failure.is_none()) log().attr("dated_error")(failure);
    }
    log().attr("dated")("disconnected");
}

inline py::str get_prefixed_command(py::object, py::object, py::object, py::object command) {
    // Only command shapes the result: "STATUS" gives the prefix followed by STATUS. The other
    // arguments are part of the Python signature and have no effect on the text.
    return py::str(MESSAGE_TYPE_PREFIX) + py::str(command);
}

inline py::object prefixed(py::object self, py::object subfield, py::object namespace_, const char* kind) {
    // kind is the name of a constant and not yet the text to send; constant() turns it into the
    // word that gets the prefix.
    return self.attr("get_prefixed_command")(subfield, namespace_, constant(kind));
}

// ---- senders -------------------------------------------------------------------------------

inline Coro send(py::object self, py::dict message) {
    // All senders below end in this call. They take their Python objects by value, because a
    // coroutine can outlive the caller's variables and its frame then holds its own references.
    co_await self.attr("ws").attr("send_json")(message);
    co_return py::none();
}

// Shared body of the four session messages. Only the pointer kind is copied into the coroutine
// frame, not its characters, so callers must pass text that lives as long as the program, as the
// literals below do.
inline Coro send_session_message(py::object self, const char* kind, py::object subfield,
                                 py::object namespace_, py::object content, py::object experiment_id,
                                 py::object channel_name) {
    // Only the message type is prefixed here. The content goes out as given, so a status word in
    // it must already carry its prefix, as READY does in handle_session.
    py::object type = prefixed(self, subfield, namespace_, kind);
    co_await send(self, session_message(subfield, namespace_, type, content, experiment_id, channel_name));
    co_return py::none();
}

inline Coro send_status(py::object self, py::object subfield, py::object namespace_, py::object content,
                        py::object experiment_id, py::object channel_name) {
    // This is no coroutine itself: it hands back the one made by send_session_message, so nothing
    // is sent until the caller awaits the result.
    return send_session_message(self, "STATUS", subfield, namespace_, content, experiment_id, channel_name);
}

inline Coro send_conflict(py::object self, py::object subfield, py::object namespace_, py::object content,
                          py::object channel_name) {
    // A conflict has no experiment id to report, so None fills that place in the message.
    return send_session_message(self, "CONFLICT", subfield, namespace_, content, py::none(), channel_name);
}

inline Coro send_download_progress(py::object self, py::object subfield, py::object namespace_,
                                   py::object content, py::object experiment_id, py::object channel_name) {
    return send_session_message(self, "DOWNLOAD_PROGRESS", subfield, namespace_, content, experiment_id,
                                channel_name);
}

inline Coro send_metrics_update(py::object self, py::object subfield, py::object namespace_,
                                py::object content, py::object experiment_id, py::object channel_name) {
    return send_session_message(self, "METRICS_UPDATE", subfield, namespace_, content, experiment_id,
                                channel_name);
}

inline Coro send_response(py::object self, py::object subfield, py::object namespace_,
                          py::object response_type, py::object content, py::object channel_name) {
    // A response carries two types: this prefixed RESPONSE marks the message, while response_type
    // is passed on unchanged to tell which answer it is.
    py::object type = prefixed(self, subfield, namespace_, "RESPONSE");
    co_await send(self, response_message(subfield, namespace_, type, response_type, content, channel_name));
    co_return py::none();
}

inline Coro send_notification(py::object self, const char* kind, py::object text, py::object channel_name) {
    // Unlike the session messages, a notification sends its kind without the prefix and names no
    // subfield or namespace.
    co_await send(self, notification_message(constant(kind), text, channel_name));
    co_return py::none();
}

// ---- state callbacks -----------------------------------------------------------------------

inline void become_idle(py::object self) {
    // The four fields are reset together, with no suspension between them, so no other coroutine
    // sees a half-cleared client. A stopped session, a failed start and flags left without a
    // session all come through here.
    self.attr("session_starting") = false;
    self.attr("session_started") = false;
    self.attr("session") = py::none();
    self.attr("session_args") = py::dict();
}

inline Coro session_started_callback(py::object self, py::object, py::object, py::object) {
    // There is no await between the two assignments, so no frame can be handled while both flags
    // are false and a second START would be taken. The arguments after self are not used.
    self.attr("session_starting") = false;
    self.attr("session_started") = true;
    co_return py::none();
}

inline Coro session_stopped_callback(py::object self, py::object, py::object, py::object) {
    // This is what frees the client after a stop: until the session calls it, the flags stay set
    // and a new START is answered with a status or a conflict.
    become_idle(self);
    co_return py::none();
}

// ---- dispatch ------------------------------------------------------------------------------

// The error is a dated line first, then an ERROR notification on the channel.
inline Coro answer_error(py::object self, const char* text, py::object channel_name) {
    // The line is logged before the send, so the error is on record even when the notification
    // cannot be delivered.
    log().attr("dated_error")(text);
    co_await method(self, "send_error")(text, channel_name);
    co_return py::none();
}

// Makes the session START asks for, registers its connection callback and schedules its start.
inline Coro open_session(py::object self, py::object subfield, py::object namespace_, py::object args,
                         py::object channel_name) {
    // These reads raise an ordinary KeyError, not a MalformedFrame. start_session catches it, so a
    // START whose args lack one of these keys is answered with an ERROR notification instead of
    // being dropped.
    py::object session_args = args[py::str("args")];
    py::object session_key = args[py::str("key")];
    py::object project_id = args[py::str("project_id")];
    // An unknown subfield or namespace also ends in a KeyError and takes the same path back to
    // idle.
    py::object cls = self.attr("session_classes")[subfield][namespace_];
    py::object loop = self.attr("loop");
    // The arguments are positional, so their order is the contract with every session class;
    // changing it here means changing each constructor.
    py::object session = cls(project_id, session_key, loop.attr("run_until_complete"),
                             loop.attr("create_task"), method(self, "session_started_callback"),
                             method(self, "session_stopped_callback"), method(self, "send_status"),
                             method(self, "send_download_progress"), method(self, "send_metrics_update"),
                             method(self, "send_response"), method(self, "send_error"), session_args);
    // The session is stored before the first await, so a STOP or a repeated START handled during
    // that await finds an object to stop or to ask for its status.
    self.attr("session") = session;
    co_await self.attr("ws").attr("add_connected_callback")(session.attr("connected"));
    // create_task only schedules the start, so this coroutine ends before the session is up. An
    // error raised inside start does not come back to start_session, and session_starting stays
    // true until the session calls its started callback.
    self.attr("loop").attr("create_task")(session.attr("start")(channel_name));
    co_return py::none();
}

inline Coro start_session(py::object self, py::object subfield, py::object namespace_, py::object args,
                          py::object channel_name) {
    // The failure is returned as a value, None meaning success, because the handling below has to
    // await and C++ allows no co_await inside a catch block.
    py::object error = co_await zorbel::coro::failure_of_awaiting(
        open_session(self, subfield, namespace_, args, channel_name).to_python());
    if (!error.is_none()) {
        // Nothing was started: the client is idle again, so the next START is taken.
        log().attr("dated_error")(py::str(error));
        // The reset comes before the notification, so the client is idle while the send is
        // suspended and stays so if the send fails.
        become_idle(self);
        co_await method(self, "send_error")(py::str(error), channel_name);
    }
    co_return py::none();
}

inline Coro stop_session(py::object self, py::object channel_name) {
    // A session that is still starting counts as active, so a STOP can end it before it is ready.
    bool active = truthy(self.attr("session_started")) || truthy(self.attr("session_starting"));
    if (active && !self.attr("session").is_none()) {
        // The flags are not touched on this path; the session clears them through
        // session_stopped_callback when it has stopped.
        co_await self.attr("session").attr("stop")(channel_name);
    } else {
        // Flags that are set with no session object behind them are cleared, since they would
        // otherwise turn away every later START.
        if (active) become_idle(self);
        co_await answer_error(self, NO_SESSION, channel_name);
    }
    co_return py::none();
}

// Routes one frame by command and state: START opens a session or reports on the present one, STOP
// ends it, and any other command goes to a started session.
inline Coro handle_session(py::object self, py::object namespace_, py::object content,
                           py::object channel_name) {
    py::object command, args, subfield;
    try {
        // command and args are required in every frame, STOP included; subfield is read only for
        // START, so other commands may omit it.
        command = item(content, "command");
        args = item(content, "args");
        if (command.equal(constant("START"))) subfield = item(content, "subfield");
    } catch (const MalformedFrame& malformed) {
        report_malformed(malformed);
        co_return py::none();
    }
    // The flags are copied before the first await, so the branch is chosen from the state at the
    // moment the frame arrived.
    bool started = truthy(self.attr("session_started"));
    bool starting = truthy(self.attr("session_starting"));
    // This tests whether the C++ handle was filled, not whether the Python value is true. It is
    // filled only for START, so it stands for that command.
    if (subfield) {
        if (!started && !starting) {
            // The flag is raised before anything is awaited; a second START handled while the
            // first is being opened then cannot create another session.
            self.attr("session_starting") = true;
            co_await method(self, "start_session")(subfield, namespace_, args, channel_name);
            // A start that failed has left the client idle, with nothing to compare later with.
            if (truthy(self.attr("session_starting")) || truthy(self.attr("session_started")))
                self.attr("session_args") = args;
        } else if (args.equal(self.attr("session_args"))) {
            // An equal START is answered and not repeated, which lets a client that lost track ask
            // again. Equality is Python's, by content, so the order of the keys in args does not
            // matter. READY is prefixed here, while a starting session's own status is sent as it
            // stands.
            py::object status =
                started ? prefixed(self, subfield, namespace_, "READY") : self.attr("session").attr("status");
            co_await method(self, "send_status")(subfield, namespace_, status,
                                                 py::arg("channel_name") = channel_name);
        } else {
            // The running session is left as it is; only the sender of the differing START hears
            // of the conflict.
            co_await method(self, "send_conflict")(
                subfield, namespace_, prefixed(self, subfield, namespace_, "ANOTHER_SESSION_RUNNING"),
                channel_name);
        }
    } else if (command.equal(constant("STOP"))) {
        co_await method(self, "stop_session")(channel_name);
    } else if (started && py::hasattr(self.attr("session"), "execute")) {
        // Commands reach a session only once it has started and only if its class has an execute
        // method; in the other cases the branch below answers.
        co_await self.attr("session").attr("execute")(command, args, channel_name);
    } else {
        co_await answer_error(self, NO_SESSION_FOR_COMMAND, channel_name);
    }
    co_return py::none();
}

// Filters frames by namespace and unpacks the ones meant for sessions. Frames of other namespaces
// are left without a report, and before content or channel_name is read, so they need not have
// those keys.
inline Coro on_message(py::object self, py::object data) {
    py::object content, channel_name;
    try {
        py::object namespace_ = item(data, "namespace");
        if (!namespace_.equal(constant("INFERENCE_SESSION")) &&
            !namespace_.equal(constant("TRAINING_SESSION")))
            co_return py::none();
        content = item(data, "content");
        channel_name = item(data, "channel_name");
    } catch (const MalformedFrame& malformed) {
        report_malformed(malformed);
        co_return py::none();
    }
    // The namespace is read again because the earlier variable ended with the try block; the key
    // is known to be present by now.
    co_await method(self, "handle_session")(data[py::str("namespace")], content, channel_name);
    co_return py::none();
}

// Builds the Python class. The argument names and defaults given here are what Python callers and
// the sessions see, so they must follow the C++ parameter order.
inline void define(py::module_& m) {
    using zorbel::add_method;
    py::object cls = zorbel::make_class(m, CLASS_NAME);
    add_method(m, cls, "__init__", &initialise, py::arg("self"), py::arg("machine_uuid"));
    add_method(m, cls, "connect", &connect, py::arg("self"));
    add_method(m, cls, "listen", &listen, py::arg("self"));
    add_method(m, cls, "get_prefixed_command", &get_prefixed_command, py::arg("self"), py::arg("subfield"),
               py::arg("namespace"), py::arg("command"));
    add_method(m, cls, zorbel::private_name(CLASS_NAME, "on_message").c_str(), &on_message, py::arg("self"),
               py::arg("data"));
    add_method(m, cls, zorbel::private_name(CLASS_NAME, "handle_session").c_str(), &handle_session,
               py::arg("self"), py::arg("namespace"), py::arg("content"), py::arg("channel_name"));
    add_method(m, cls, zorbel::private_name(CLASS_NAME, "start_session").c_str(), &start_session,
               py::arg("self"), py::arg("subfield"), py::arg("namespace"), py::arg("args"),
               py::arg("channel_name") = "");
    add_method(m, cls, zorbel::private_name(CLASS_NAME, "stop_session").c_str(), &stop_session,
               py::arg("self"), py::arg("channel_name"));
    add_method(m, cls, zorbel::private_name(CLASS_NAME, "session_started_callback").c_str(),
               &session_started_callback, py::arg("self"), py::arg("subfield"), py::arg("namespace"),
               py::arg("channel_name") = "");
    add_method(m, cls, zorbel::private_name(CLASS_NAME, "session_stopped_callback").c_str(),
               &session_stopped_callback, py::arg("self"), py::arg("subfield"), py::arg("namespace"),
               py::arg("channel_name") = "");
    add_method(m, cls, zorbel::private_name(CLASS_NAME, "send_status").c_str(), &send_status, py::arg("self"),
               py::arg("subfield"), py::arg("namespace"), py::arg("content"),
               py::arg("experiment_id") = py::none(), py::arg("channel_name") = "");
    // Unlike the other session messages, this one takes no experiment_id, so its fifth positional
    // argument is the channel name.
    add_method(m, cls, zorbel::private_name(CLASS_NAME, "send_conflict").c_str(), &send_conflict,
               py::arg("self"), py::arg("subfield"), py::arg("namespace"), py::arg("content"),
               py::arg("channel_name") = "");
    add_method(m, cls, zorbel::private_name(CLASS_NAME, "send_download_progress").c_str(),
               &send_download_progress, py::arg("self"), py::arg("subfield"), py::arg("namespace"),
               py::arg("content"), py::arg("experiment_id") = py::none(), py::arg("channel_name") = "");
    add_method(m, cls, zorbel::private_name(CLASS_NAME, "send_metrics_update").c_str(), &send_metrics_update,
               py::arg("self"), py::arg("subfield"), py::arg("namespace"), py::arg("content"),
               py::arg("experiment_id") = py::none(), py::arg("channel_name") = "");
    add_method(m, cls, zorbel::private_name(CLASS_NAME, "send_response").c_str(), &send_response,
               py::arg("self"), py::arg("subfield"), py::arg("namespace"), py::arg("response_type"),
               py::arg("content"), py::arg("channel_name") = "");
    // Makes send_success, send_warning and send_error from one body; each pair holds the
    // constant's name and the method's suffix.
    for (auto [kind, suffix] :
         {std::pair{"SUCCESS", "success"}, {"WARNING", "warning"}, {"ERROR", "error"}}) {
        std::string name = zorbel::private_name(CLASS_NAME, std::string("send_") + suffix);
        add_method(
            m, cls, name.c_str(),
            [kind](py::object self, py::object message, py::object channel_name) {
                // The lambda returns the coroutine of send_notification instead of being one, so
                // kind is copied into that coroutine's frame and does not depend on the closure
                // while it is suspended.
                return send_notification(self, kind, message, channel_name);
            },
            py::arg("self"), py::arg("message"), py::arg("channel_name") = "");
    }
    m.attr("MachineClient") = cls;
}

}  // namespace zorbel::machines::client
