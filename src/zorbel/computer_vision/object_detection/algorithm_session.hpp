// The Socket.IO side shared by video detection and training: one client per run whose events
// are handled in arrival order, its connection, and the waits of the calling thread.
#pragma once

#include <pybind11/pybind11.h>

#include <zorbel/errors.hpp>
#include <zorbel/methods.hpp>
#include <zorbel/module.hpp>

#include <chrono>
#include <memory>
#include <thread>
#include <utility>

namespace zorbel::algorithm {

namespace py = pybind11;
using namespace py::literals;
using zorbel::global;
using zorbel::truthy;

constexpr double FLAG_POLL = 0.1;      // seconds between tests of a session's flag
constexpr double BUFFER_POLL = 0.001;  // seconds between looks at an empty buffer

// Ends a run whose connection went away without the server saying why.
inline const char* const CONNECTION_LOST = "the connection to the algorithm server was lost";

inline constexpr const char* ALGORITHM_CLASS = "ObjectDetectionAlgorithm";

inline py::object log() { return global("log"); }

// Module flags are plain entries of the module's namespace, created by the first run.
inline void set_flag(const char* name, bool value) { zorbel::set_global(name, py::bool_(value)); }

inline py::str text(const py::handle& value) { return py::str(value); }

inline py::str name_of(const py::object& self) { return text(self.attr("algorithm_name")); }

// The text the server gets for a media path: folders separated by "/".
inline py::object media_path(const py::object& media) {
    return media.attr("path").attr("replace")("\\", "/");
}

// Sleeps with the GIL released, then runs pending signal handlers (an installed SIGINT
// handler, or the interrupt).
inline void nap(double seconds) {
    {
        py::gil_scoped_release released;
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

template <class Done>
void wait_until(Done done, double period) {
    while (!done()) nap(period);
}

// The version of the installed distribution `name`, or "of unknown version".
inline py::str distribution_version(const char* name) {
    py::object version;
    py::object failure = zorbel::failure_of(
        [&] { version = py::module_::import("importlib.metadata").attr("version")(name); });
    return failure.is_none() ? py::str(version) : py::str("of unknown version");
}

// Whether `hook` takes (self, event, *args, **kwargs), as OrderedClient calls it.
inline bool has_event_hook_signature(const py::object& hook) {
    py::object inspect = py::module_::import("inspect");
    py::object parameter = inspect.attr("Parameter");
    py::list kinds;
    py::object failure = zorbel::failure_of([&] {
        for (py::handle each : inspect.attr("signature")(hook).attr("parameters").attr("values")())
            kinds.append(each.attr("kind"));
    });
    if (!failure.is_none()) return false;  // no signature to read: not the function we know
    py::object positional = parameter.attr("POSITIONAL_OR_KEYWORD");
    py::list expected;
    for (py::object kind : {positional, positional, py::object(parameter.attr("VAR_POSITIONAL")),
                            py::object(parameter.attr("VAR_KEYWORD"))})
        expected.append(kind);
    return kinds.equal(expected);
}

// Arrival order rests on engineio.Client._trigger_event, which the library keeps private
// (python-socketio has no public way to run a client's handlers in order). A release that
// renamed or reshaped it would lose the order silently, or fail every run before it connects,
// so the module refuses to load with it.
inline void require_event_hook() {
    py::object hook =
        py::getattr(py::module_::import("engineio").attr("Client"), "_trigger_event", py::none());
    if (!hook.is_none() && PyCallable_Check(hook.ptr()) && has_event_hook_signature(hook)) return;
    py::str message =
        py::str(
            "python-engineio {} is not supported: its engineio.Client._trigger_event(self, event, *args, "
            "**kwargs), through which the object detection front end handles Socket.IO events in arrival "
            "order, is missing or has changed")
            .format(distribution_version("python-engineio"));
    zorbel::raise(PyExc_ImportError, message);
}

// The engine.io client runs every incoming message on a thread of its own, so a burst can be
// handled out of order, and the end of the connection is reported at once, ahead of messages
// that came before it (or not at all, when it ends while the client is still connecting). A
// run's client therefore puts its messages and the end of its connection on one queue, handled
// in order on one thread: the messages through the library's own dispatch, then the run's
// disconnection handler, once.
class OrderedClient {
public:
    OrderedClient()
        : sio(global("socketio").attr("Client")("reconnection"_a = false)),
          events_(global("queue").attr("SimpleQueue")()),
          ended_(std::make_shared<bool>(false)) {
        py::object eio = sio.attr("eio");
        // Weak: the client holds the routing function, which must not keep the client alive.
        client_ = py::module_::import("weakref").attr("ref")(eio);
        deliver_ = py::type::of(eio).attr("_trigger_event");
        py::object events = events_, deliver = deliver_, client = client_;
        auto ended = ended_;
        eio.attr("_trigger_event") = py::cpp_function(
            [events, deliver, client, ended](py::object event, py::args args,
                                             py::kwargs kwargs) -> py::object {
                bool run_async = kwargs.contains("run_async") && truthy(kwargs["run_async"]);
                if (run_async && event.equal(py::str("message"))) {
                    events.attr("put")(py::make_tuple(event, args));
                    return py::none();
                }
                py::object eio = client();
                py::object result = eio.is_none() ? py::none() : deliver(eio, event, *args, **kwargs);
                if (event.equal(py::str("disconnect"))) queue_end(events, ended);
                return result;
            },
            py::name("_trigger_event"));
    }

    OrderedClient(const OrderedClient&) = delete;
    OrderedClient& operator=(const OrderedClient&) = delete;

    // A run that did not connect ends its event thread; a connected one keeps it for as long
    // as the connection lasts.
    ~OrderedClient() {
        if (!dispatching_ || connected_) return;
        try {
            events_.attr("put")(py::none());
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("ending a Socket.IO event thread");
        }
    }

    // Registers `function(session, ...)` under the event `name`.
    template <class F>
    void on(const char* name, F function, const py::object& session) {
        sio.attr("event")(handler(name, function, session));
    }

    // The same for "disconnect": it runs once, after every message that came before the end.
    template <class F>
    void on_disconnect(F function, const py::object& session) {
        disconnected_ = handler("disconnect", function, session);
        py::object events = events_;
        auto ended = ended_;
        py::object queued =
            py::cpp_function([events, ended]() { queue_end(events, ended); }, py::name("disconnect"));
        sio.attr("event")(queued);
    }

    // Connects to the server; a server that cannot be reached fails as `exception_class`.
    void connect(const py::object& url, const char* exception_class) {
        start_dispatching();
        py::object failure = zorbel::failure_of([&] { sio.attr("connect")(url); });
        if (!failure.is_none()) {
            py::str message =
                py::str("couldn't connect to the algorithm server at {}: {}").format(url, failure);
            zorbel::raise_from(global(exception_class)(message), failure);
        }
        connected_ = true;
    }

    // Waits for the session's own flags; a wait cut short (Ctrl-C) leaves no run behind.
    template <class Done>
    void wait_until(Done done, double period) {
        try {
            zorbel::algorithm::wait_until(done, period);
        } catch (...) {
            try {
                sio.attr("disconnect")();
            } catch (py::error_already_set& e) {
                e.discard_as_unraisable("disconnecting an interrupted Socket.IO run");
            }
            throw;
        }
    }

    py::object sio;

private:
    static void queue_end(const py::object& events, const std::shared_ptr<bool>& ended) {
        if (*ended) return;
        *ended = true;
        events.attr("put")(py::make_tuple("end"));
    }

    template <class F>
    static py::object handler(const char* name, F function, const py::object& session) {
        py::cpp_function bound(function, py::name(name));
        py::object partial = py::module_::import("functools").attr("partial")(bound, session);
        partial.attr("__name__") = name;
        return partial;
    }

    // The thread holds the disconnection handler, and with it the run, while the connection
    // lasts.
    void start_dispatching() {
        py::object events = events_, deliver = deliver_, client = client_, disconnected = disconnected_;
        py::cpp_function dispatch(
            [events, deliver, client, disconnected]() {
                while (true) {
                    py::object item = events.attr("get")();  // waits with the GIL released
                    if (item.is_none()) return;
                    if (py::len(item) == 1) {  // the end of the connection
                        if (disconnected) {
                            try {
                                disconnected();
                            } catch (py::error_already_set& e) {
                                e.discard_as_unraisable("the Socket.IO disconnect handler");
                            }
                        }
                        return;
                    }
                    py::object eio = client();
                    if (eio.is_none()) return;
                    deliver(eio, item[py::int_(0)], *item[py::int_(1)]);  // the library logs a failed handler
                }
            },
            py::name("dispatch_events"));
        global("threading")
            .attr("Thread")("target"_a = dispatch, "name"_a = "socketio-events", "daemon"_a = true)
            .attr("start")();
        dispatching_ = true;
    }

    py::object events_;
    std::shared_ptr<bool> ended_;
    py::object client_;
    py::object deliver_;
    py::object disconnected_;
    bool dispatching_ = false;
    bool connected_ = false;
};

// Binds `Stream` (next, close) as the Python iterator type `name`, reached only through the
// iterators the module hands out.
template <class Stream>
void define_hidden_iterator(py::module_& m, const char* name) {
    py::class_<Stream>(m, name, py::module_local())
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &Stream::next)
        .def("close", &Stream::close);
    zorbel::hide_type(m, name);
}

// The run's shared state: the call's objects and its own flags, read and written by reference.
template <class... Values>
py::object session(Values&&... values) {
    return py::module_::import("types").attr("SimpleNamespace")(std::forward<Values>(values)...);
}

}  // namespace zorbel::algorithm
