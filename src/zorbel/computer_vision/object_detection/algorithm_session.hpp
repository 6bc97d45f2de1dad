// The Socket.IO side shared by video detection and training: one client per run whose events
// are handled in arrival order, its connection, and the waits of the calling thread.
#pragma once

#include <pybind11/pybind11.h>

#include <zorbel/module.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <utility>

namespace zorbel::algorithm {

namespace py = pybind11;
using namespace py::literals;
using zorbel::global;
using zorbel::truthy;

// Ends a run whose connection went away without the server saying why.
inline const char* const CONNECTION_LOST = "the connection to the algorithm server was lost";

inline py::object log() { return global("log"); }

// Module flags are plain entries of the module's namespace, created by the first run.
inline void set_flag(const char* name, bool value) {
    if (PyDict_SetItemString(globals_dict(), name, value ? Py_True : Py_False) < 0)
        throw py::error_already_set();
}

// The text the server gets for a media path: folders separated by "/".
inline py::object media_path(const py::object& media) {
    return media.attr("path").attr("replace")("\\", "/");
}

// Raises `exception_class(message)`, chained to the error being handled when there is one.
[[noreturn]] inline void raise_error(const char* exception_class, py::handle message,
                                     py::handle cause = py::handle()) {
    py::object error = global(exception_class)(message);
    if (cause) PyException_SetCause(error.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

inline bool equals(const py::handle& a, const char* b) {
    int result = PyObject_RichCompareBool(a.ptr(), py::str(b).ptr(), Py_EQ);
    if (result < 0) throw py::error_already_set();
    return result != 0;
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

// The engine.io client runs every incoming message on a thread of its own, so a burst can be
// handled out of order, and a lost connection is reported at once, ahead of the messages that
// came before it. A run's client therefore puts its messages and its disconnection handler on
// one queue, handled in order on one thread through the library's own dispatch.
class OrderedClient {
   public:
    OrderedClient() {
        sio = global("socketio").attr("Client")("reconnection"_a = false);
        py::object eio = sio.attr("eio");
        events_ = global("queue").attr("SimpleQueue")();
        // Weak: the client holds the routing function, which must not keep the client alive.
        py::object client = py::module_::import("weakref").attr("ref")(eio);
        py::object deliver = py::type::of(eio).attr("_trigger_event");
        py::object events = events_;
        eio.attr("_trigger_event") = py::cpp_function(
            [events, deliver, client](py::object event, py::args args, py::kwargs kwargs) -> py::object {
                bool run_async = kwargs.contains("run_async") && truthy(kwargs["run_async"]);
                if (run_async && equals(event, "message")) {
                    events.attr("put")(py::make_tuple(event, args));
                    return py::none();
                }
                py::object eio = client();
                return eio.is_none() ? py::none() : deliver(eio, event, *args, **kwargs);
            },
            py::name("_trigger_event"));
        py::cpp_function dispatch(
            [events, deliver, client]() {
                while (true) {
                    py::object item = events.attr("get")();  // waits with the GIL released
                    if (item.is_none()) return;
                    py::object what = item[py::int_(0)];
                    if (!py::isinstance<py::str>(what)) {  // the disconnection handler: the last one
                        run_handler(what);
                        return;
                    }
                    py::object eio = client();
                    if (eio.is_none()) return;
                    deliver(eio, what, *item[py::int_(1)]);  // the library logs a failed handler
                }
            },
            py::name("dispatch_events"));
        global("threading")
            .attr("Thread")("target"_a = dispatch, "name"_a = "socketio-events", "daemon"_a = true)
            .attr("start")();
    }

    // Registers `function(session, ...)` under the event `name`.
    template <class F>
    void on(const char* name, F function, const py::object& session) {
        sio.attr("event")(handler(name, function, session));
    }

    // The same for "disconnect": it runs after every message that came before it.
    template <class F>
    void on_disconnect(F function, const py::object& session) {
        py::object events = events_;
        py::object queued = py::module_::import("functools").attr("partial")(
            py::cpp_function([events](py::object run) { events.attr("put")(py::make_tuple(run)); }),
            handler("disconnect", function, session));
        queued.attr("__name__") = "disconnect";
        sio.attr("event")(queued);
    }

    OrderedClient(const OrderedClient&) = delete;
    OrderedClient& operator=(const OrderedClient&) = delete;

    // A run that never connected ends its event thread; a connected one keeps it for as long as
    // the connection lasts.
    ~OrderedClient() {
        if (connected_) return;
        try {
            events_.attr("put")(py::none());
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("ending a Socket.IO event thread");
        }
    }

    // Connects to the server; a server that cannot be reached fails as `exception_class`.
    void connect(const py::object& url, const char* exception_class) {
        try {
            sio.attr("connect")(url);
        } catch (py::error_already_set& e) {
            if (zorbel::is_passthrough(e)) throw;
            py::str message = py::str("couldn't connect to the algorithm server at {}: {}").format(url, e.value());
            raise_error(exception_class, message, e.value());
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
    template <class F>
    static py::object handler(const char* name, F function, const py::object& session) {
        py::cpp_function bound(function, py::name(name));
        py::object partial = py::module_::import("functools").attr("partial")(bound, session);
        partial.attr("__name__") = name;
        return partial;
    }

    static void run_handler(const py::object& run) {
        try {
            run();
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable(py::str("the Socket.IO disconnect handler"));
        }
    }

    py::object events_;
    bool connected_ = false;
};

// The run's shared state: the call's objects and its own flags, read and written by reference.
template <class... Values>
py::object session(Values&&... values) {
    return py::module_::import("types").attr("SimpleNamespace")(std::forward<Values>(values)...);
}


}  // namespace zorbel::algorithm
