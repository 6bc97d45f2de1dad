// Test-only module exercising the coroutine bridge from C++.
#include <pybind11/pybind11.h>
#include <zorbel/closing.hpp>
#include <zorbel/coro.hpp>
#include <zorbel/errors.hpp>
#include <zorbel/methods.hpp>
#include <zorbel/module.hpp>
#include <zorbel/python.hpp>
#include <zorbel/signals.hpp>

#include <csignal>

#include <coroutine>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace py = pybind11;
using zorbel::coro::Coro;

namespace {

// Each sleep(0) suspends once, so n = 3 goes back to the event loop three times before returning
// 3. With n at zero or below the loop body is skipped and n is returned without suspending.
Coro sleep_n(py::object asyncio, long n) {
    for (long i = 0; i < n; ++i) co_await asyncio.attr("sleep")(0);
    co_return py::int_(n);
}

Coro await_value(py::object awaitable) { co_return co_await awaitable; }

// The list records progress for the caller: it stays empty until the body first runs, and
// "resumed" is added only when the awaitable finishes normally. If the await raises, the list is
// left at ["started"].
Coro mark_then_await(py::list marks, py::object awaitable) {
    marks.append("started");
    py::object r = co_await awaitable;
    marks.append("resumed");
    co_return r;
}

Coro return_tuple() { co_return py::make_tuple(1, "two"); }

// The closing co_return is what makes this function a coroutine, since throw statements alone
// would not. A kind that matches no branch returns None.
Coro raise_cpp(std::string kind) {
    if (kind == "runtime") throw std::runtime_error("runtime failure");
    if (kind == "value") throw py::value_error("value failure");
    if (kind == "python") {
        PyErr_SetString(PyExc_KeyError, "key failure");
        // error_already_set takes over the Python error that is pending at that moment, so the
        // error has to be set first.
        throw py::error_already_set();
    }
    co_return py::none();
}

// Awaits, catching what the awaited object raises, and reports it.
Coro catch_error(py::object awaitable) {
    try {
        co_await awaitable;
    } catch (py::error_already_set& e) {
        // Success gives a one-element tuple and failure three elements, the last telling a
        // cancellation from an ordinary error.
        co_return py::make_tuple("caught", e.type().attr("__name__"), zorbel::is_cancelled(e));
    }
    co_return py::make_tuple("no error");
}

// Catches a cancellation at the first await and carries on awaiting `then`.
Coro survive_cancel(py::object first, py::object then) {
    bool cancelled = false;
    try {
        co_await first;
    } catch (py::error_already_set& e) {
        // Only a cancellation is absorbed; any other error leaves the coroutine and `then` is not
        // awaited.
        if (!zorbel::is_cancelled(e)) throw;
        cancelled = true;
    }
    // C++ forbids co_await inside a catch handler, so the handler only sets a flag and the second
    // await happens after it.
    py::object r = co_await then;
    co_return py::make_tuple(cancelled, r);
}

// Each level awaits the one below and adds one: depth 2 gets 0, then 1, and returns 2. Only the
// innermost level awaits the sleep itself. The depth must not be negative, as the recursion stops
// at exactly 0.
Coro nested_child(py::object asyncio, long depth) {
    if (depth == 0) {
        co_await asyncio.attr("sleep")(0);
        co_return py::int_(0);
    }
    py::object below = co_await nested_child(asyncio, depth - 1);
    co_return py::int_(below.cast<long>() + 1);
}

Coro async_with(py::object manager, py::object body, bool fail) {
    zorbel::coro::AsyncWith cm(manager);
    py::object value = co_await cm.enter();
    // The body's exception is kept here because the exit must be awaited, which a catch handler
    // does not allow. An error from enter() comes before the try, so it propagates without exit()
    // being awaited.
    std::exception_ptr ep;
    try {
        co_await body;
        if (fail) throw std::runtime_error("body failed");
    } catch (...) {
        ep = std::current_exception();
    }
    bool suppressed = co_await cm.exit(ep);
    // Rethrown only once exit has completed and declined to suppress it. When it is suppressed,
    // the coroutine returns normally with (value, True).
    if (ep && !suppressed) std::rethrow_exception(ep);
    co_return py::make_tuple(value, suppressed);
}

// Items are collected in the order they arrive until next() gives an empty result; an iterable
// with no items returns an empty list.
Coro async_for(py::object iterable) {
    py::list items;
    zorbel::coro::AsyncIter it(iterable);
    while (auto item = co_await it.next()) items.append(*item);
    co_return items;
}

// Calls `fn` (which may run a nested event loop) from inside the coroutine, then awaits.
Coro call_then_await(py::object fn, py::object awaitable) {
    py::object first = fn();
    py::object second = co_await awaitable;
    co_return py::make_tuple(first, second);
}

// Sends to itself while running: the bridge must refuse.
Coro send_to_self(py::list box) {
    try {
        // The coroutine object exists only after the call that creates it returns, so the caller
        // puts it into the list afterwards, before the first step runs.
        box[0].attr("send")(py::none());
    } catch (py::error_already_set& e) {
        co_return py::str(e.value());
    }
    co_return py::str("no error");
}

// `kept` is a parameter, so the coroutine frame holds a reference to it for as long as the
// coroutine is suspended.
Coro hold(py::object kept, py::object awaitable) {
    co_await awaitable;
    co_return kept;
}

// Keeps `resource` open across an await; it is closed however the frame ends.
Coro close_after(py::object resource, py::object awaitable) {
    zorbel::Closing closing(resource);
    co_await awaitable;
    co_return py::none();
}

// Ends a SigintScope of `handler` while a SIGINT that Python has not handled yet is pending.
void sigint_pending_at_scope_end(py::object handler) {
    zorbel::SigintScope scope(handler);
    std::raise(SIGINT);  // Python's C-level handler only notes it
}

// C++ errors that only a registered translator turns into Python exceptions: one registered
// for this module alone, one for every module.
struct LocalFailure {
    std::string what;
};
struct GlobalFailure {
    std::string what;
};

// Throws `kind` after one await, from inside the resumed frame.
Coro raise_translated(py::object asyncio, std::string kind) {
    co_await asyncio.attr("sleep")(0);
    if (kind == "local") throw LocalFailure{"local failure"};
    // Every kind other than "local" ends here.
    throw GlobalFailure{"global failure"};
}

void register_translators() {
    py::register_local_exception_translator([](std::exception_ptr p) {
        try {
            // Rethrowing is how the stored exception's type is found. A type not caught here
            // escapes the lambda, which is how pybind11 knows to try the next translator.
            if (p) std::rethrow_exception(p);
        } catch (const LocalFailure& e) {
            PyErr_SetString(PyExc_PermissionError, e.what.c_str());
        }
    });
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const GlobalFailure& e) {
            PyErr_SetString(PyExc_LookupError, e.what.c_str());
        }
    });
}

// The shared vocabulary's failure helpers, seen from Python: what each returns for a call.
py::object failure_of_call(py::object callable) {
    return zorbel::failure_of([&] { callable(); });
}

py::object failure_of_cpp(std::string kind) {
    return zorbel::failure_of([&] {
        if (kind == "runtime") throw std::runtime_error("runtime failure");
        // Unlike raise_cpp, this lambda has no path that succeeds: any kind but "runtime" raises
        // the value error.
        throw py::value_error("value failure");
    });
}

Coro failure_of_await(py::object awaitable) {
    co_return co_await zorbel::coro::failure_of_awaiting(awaitable);
}

py::tuple unpack(py::object value) {
    // The pair is split in C++ and rebuilt as a tuple, so Python sees both halves and their order.
    auto [first, second] = zorbel::unpack_pair(value);
    return py::make_tuple(first, second);
}


// Why no co_await operand holds a conditional: with g++ 12, `co_await f(c ? a() : b())` calls
// both a() and b() and destroys the chosen temporary twice, and `co_await f(x && g())` calls g()
// even when x is false. Plain C++ with a counting type, so the fault shows without Python.
namespace shape {

struct Tally {
    int calls = 0, made = 0, destroyed = 0;
};

struct Counted {
    Tally* tally;
    explicit Counted(Tally* t) : tally(t) { ++tally->made; }
    Counted(const Counted& other) : tally(other.tally) { ++tally->made; }
    ~Counted() { ++tally->destroyed; }
    bool present() const { return tally != nullptr; }
};

Counted make(Tally& tally) {
    ++tally.calls;
    return Counted(&tally);
}

struct Suspend {
    bool await_ready() noexcept { return false; }
    void await_suspend(std::coroutine_handle<>) noexcept {}
    void await_resume() noexcept {}
};

Suspend take(const Counted&) { return {}; }
Suspend take_flag(bool) { return {}; }
template <class Kind>
Suspend take_t(const Counted&) { return {}; }

struct Run {
    struct promise_type {
        Run get_return_object() { return Run{std::coroutine_handle<promise_type>::from_promise(*this)}; }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { std::terminate(); }
    };
    std::coroutine_handle<promise_type> handle;
    void finish() {
        while (!handle.done()) handle.resume();
        handle.destroy();
    }
};

Run conditional(Tally& tally, bool which) {
    co_await take(which ? make(tally) : make(tally));  // co_await-shape: kept
}

Run conditional_named(Tally& tally, bool which) {
    Counted value = which ? make(tally) : make(tally);
    co_await take(value);
}

// The same conditional, hidden from a reader of the co_await by a macro ...
#define PROBE_AWAIT(x) co_await(x)  // co_await-shape: kept
Run conditional_in_macro(Tally& tally, bool which) {
    PROBE_AWAIT(take(which ? make(tally) : make(tally)));
}
#undef PROBE_AWAIT

// ... or behind nested template arguments.
Run conditional_after_nested_template(Tally& tally, bool which) {
    co_await take_t<std::vector<int>>(which ? make(tally) : make(tally));  // co_await-shape: kept
}

Run short_circuit(Tally& tally, bool first) {
    co_await take_flag(first && make(tally).present());  // co_await-shape: kept
}

Run short_circuit_named(Tally& tally, bool first) {
    bool both = first && make(tally).present();
    co_await take_flag(both);
}

// What one shape did: how often the factory ran, and how many objects were made and destroyed.
py::dict run_shape(const std::string& name) {
    Tally tally;
    if (name == "conditional") conditional(tally, true).finish();
    else if (name == "conditional_named") conditional_named(tally, true).finish();
    else if (name == "conditional_in_macro") conditional_in_macro(tally, true).finish();
    else if (name == "conditional_after_nested_template") conditional_after_nested_template(tally, true).finish();
    else if (name == "short_circuit") short_circuit(tally, false).finish();
    else if (name == "short_circuit_named") short_circuit_named(tally, false).finish();
    else throw py::value_error("no such shape: " + name);
    py::dict counts;
    counts["calls"] = tally.calls;
    counts["made"] = tally.made;
    counts["destroyed"] = tally.destroyed;
    return counts;
}

}  // namespace shape

}  // namespace

ZORBEL_MODULE(bridge_probe, m) {
    m.def("co_await_shape", &shape::run_shape);
#if defined(__GNUC__) && !defined(__clang__)
    m.attr("GNUC_MAJOR") = __GNUC__;
#else
    m.attr("GNUC_MAJOR") = 0;
#endif
    m.def("failure_of_call", &failure_of_call);
    m.def("failure_of_cpp", &failure_of_cpp);
    m.def("failure_of_await", &failure_of_await);
    m.def("unpack", &unpack);
    m.def("private_name", [](std::string cls, std::string name) { return zorbel::private_name(cls, name); });
    m.def("raise_object", [](py::object error) { zorbel::raise_object(error); });
    m.def("raise_from", [](py::object error, py::object cause) { zorbel::raise_from(error, cause); });
    register_translators();
    m.def("raise_translated", &raise_translated);
    m.def("sleep_n", &sleep_n);
    m.def("await_value", &await_value);
    m.def("mark_then_await", &mark_then_await);
    m.def("return_tuple", &return_tuple);
    m.def("raise_cpp", &raise_cpp);
    m.def("catch_error", &catch_error);
    m.def("survive_cancel", &survive_cancel);
    m.def("nested", &nested_child);
    m.def("async_with", &async_with);
    m.def("async_for", &async_for);
    m.def("call_then_await", &call_then_await);
    m.def("send_to_self", &send_to_self);
    m.def("hold", &hold);
    m.def("close_after", &close_after);
    m.def("sigint_pending_at_scope_end", &sigint_pending_at_scope_end);
}
