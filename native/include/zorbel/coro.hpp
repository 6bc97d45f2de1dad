// The coroutine bridge: a C++20 coroutine returning `zorbel::coro::Coro` is, to Python, a
// coroutine object that asyncio can await, schedule, cancel and drive from either Task
// implementation.
//
//   zorbel::coro::Coro fetch(py::object client, py::object url) {   // parameters by value
//       py::object reply = co_await client.attr("get")(url);       // any Python awaitable
//       co_return reply;
//   }
//   m.def("fetch", &fetch);
//
// Awaiting delegates like `yield from`: what the awaited object yields goes to the event loop,
// `send`/`throw` are forwarded to it, and its result (or exception, as py::error_already_set)
// comes back at the `co_await`. Nothing runs before the first `send`. Everything runs with the
// GIL held, on the thread that drives the coroutine.
//
// Compiler rule (g++ 12): a `co_await` operand holds no conditional. For
// `co_await f(c ? a() : b())` g++ 12 evaluates both arms and destroys the chosen temporary twice
// (a py::object released once too often: a crash later, in some unrelated asyncio step), and in
// `co_await f(x && g())` it calls g() whatever x is. Compute the value in a statement of its own,
// then await the named variable:
//
//   py::object call = c ? a() : b();
//   co_await f(std::move(call));
//
// tools/check-co-await keeps the shape out; the bridge probe's co_await_shape shows the fault.
#pragma once

#include <Python.h>
#include <structmember.h>
#include <pybind11/pybind11.h>

#include <zorbel/errors.hpp>

#include <coroutine>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

namespace zorbel::coro {

namespace py = pybind11;

class Coro;

namespace detail {

using zorbel::frames_being_destroyed;
using zorbel::set_error_from_current_exception;

// Takes the pending Python error as one normalised exception instance (traceback attached).
inline PyObject* fetch_exception() {
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);  // new
    PyErr_NormalizeException(&type, &value, &trace);
    if (trace) PyException_SetTraceback(value, trace);  // borrowed
    Py_XDECREF(type);
    Py_XDECREF(trace);
    return value;
}

// Makes `exc` (a reference that is stolen) the pending Python error, without chaining it to
// whatever is being handled now.
inline void restore_exception(PyObject* exc) {
    PyObject* trace = PyException_GetTraceback(exc);  // new
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc))), exc, trace);  // steals
}

// Raises `exc` (stolen) in C++ as py::error_already_set.
[[noreturn]] inline void throw_exception(PyObject* exc) {
    restore_exception(exc);
    throw py::error_already_set();
}

struct Promise;
using Handle = std::coroutine_handle<Promise>;

// The iterator that `await obj` drives, as the interpreter's own await would take it.
inline PyObject* awaitable_iterator(PyObject* obj) {
    if (PyCoro_CheckExact(obj) || PyGen_CheckExact(obj)) return Py_NewRef(obj);  // new
    PyAsyncMethods* async = Py_TYPE(obj)->tp_as_async;
    if (!async || !async->am_await) {
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression",
                     Py_TYPE(obj)->tp_name);
        return nullptr;
    }
    PyObject* iter = async->am_await(obj);  // new
    if (!iter) return nullptr;
    if (PyCoro_CheckExact(iter)) {
        Py_DECREF(iter);
        PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
        return nullptr;
    }
    if (!PyIter_Check(iter)) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                     Py_TYPE(iter)->tp_name);
        Py_DECREF(iter);
        return nullptr;
    }
    return iter;
}

struct Promise {
    PyObject* delegate = nullptr;          // the awaited iterator while suspended on it
    PyObject* yielded = nullptr;           // what it yielded on its first step, for the event loop
    PyObject* value = nullptr;             // outcome of the last await: its result ...
    PyObject* error = nullptr;             // ... or its exception instance
    std::vector<const py::handle*> roots;  // the frame's Python parameters, for the cycle collector
    py::object result;
    std::exception_ptr exception;

    // Called with the coroutine's own parameter copies: remember the Python ones so the
    // garbage collector sees what the frame holds.
    template <class... Args>
    explicit Promise(Args&... args) {
        (remember(args), ...);
    }
    Promise(const Promise&) = delete;
    ~Promise() {
        Py_XDECREF(delegate);
        Py_XDECREF(yielded);
        Py_XDECREF(value);
        Py_XDECREF(error);
    }

    template <class T>
    void remember(T& arg) {
        if constexpr (std::is_base_of_v<py::handle, std::remove_cv_t<T>>) roots.push_back(&arg);
    }

    Coro get_return_object();
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_value(py::object v) { result = std::move(v); }
    void unhandled_exception() { exception = std::current_exception(); }

    void set_outcome(PyObject* v) { value = v; }
    void set_outcome_from_error() { error = fetch_exception(); }

    // The awaited result, or its exception thrown as py::error_already_set.
    py::object take_outcome() {
        if (PyObject* exc = std::exchange(error, nullptr)) throw_exception(exc);
        PyObject* v = std::exchange(value, nullptr);
        return v ? py::reinterpret_steal<py::object>(v) : py::none();
    }

    template <class T>
        requires std::is_base_of_v<py::handle, std::remove_cvref_t<T>>
    auto await_transform(T&& awaitable);
    auto await_transform(Coro&& other);
    template <class A>
        requires requires(A a) { typename A::is_bridge_awaitable; }
    auto await_transform(A&& awaitable);
};

// Drives one awaited iterator: takes its first step at the `co_await` and suspends the frame
// only if it yielded.
struct AwaiterBase {
    Promise* promise;
    PyObject* iter;  // owned until handed to the promise

    AwaiterBase(Promise* p, PyObject* it) : promise(p), iter(it) {}
    AwaiterBase(AwaiterBase&& o) noexcept : promise(o.promise), iter(std::exchange(o.iter, nullptr)) {}
    ~AwaiterBase() { Py_XDECREF(iter); }

    bool await_ready() const noexcept { return false; }
    bool await_suspend(Handle) {
        PyObject* res = nullptr;
        PySendResult r = PyIter_Send(iter, Py_None, &res);  // new
        if (r == PYGEN_NEXT) {
            promise->delegate = std::exchange(iter, nullptr);
            promise->yielded = res;
            return true;
        }
        Py_CLEAR(iter);
        if (r == PYGEN_RETURN)
            promise->set_outcome(res);
        else
            promise->set_outcome_from_error();
        return false;
    }
};

struct ObjectAwaiter : AwaiterBase {
    ObjectAwaiter(AwaiterBase&& base) : AwaiterBase(std::move(base)) {}
    py::object await_resume() { return promise->take_outcome(); }
};

inline AwaiterBase make_awaiter(Promise* p, py::handle awaitable) {
    PyObject* iter = awaitable_iterator(awaitable.ptr());
    if (!iter) throw py::error_already_set();
    return AwaiterBase(p, iter);
}

template <class T>
    requires std::is_base_of_v<py::handle, std::remove_cvref_t<T>>
auto Promise::await_transform(T&& awaitable) { return ObjectAwaiter(make_awaiter(this, awaitable)); }

template <class A>
    requires requires(A a) { typename A::is_bridge_awaitable; }
auto Promise::await_transform(A&& awaitable) {
    return typename std::remove_cvref_t<A>::awaiter(make_awaiter(this, awaitable.object));
}

}  // namespace detail

// The return type of a bridged coroutine. Owns the frame until it becomes a Python object.
class Coro {
public:
    using promise_type = detail::Promise;

    explicit Coro(detail::Handle h) : handle_(h) {}
    Coro(Coro&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Coro& operator=(Coro&&) = delete;
    ~Coro() {
        if (handle_) handle_.destroy();
    }

    // The Python coroutine object that drives this frame from now on.
    py::object to_python() &&;

private:
    detail::Handle handle_;
};

inline Coro detail::Promise::get_return_object() { return Coro(Handle::from_promise(*this)); }

namespace detail {

// ---- the Python coroutine type ------------------------------------------------------------

struct CoroObject {
    PyObject_HEAD
    Handle frame;  // null once finished or closed
    bool started;
    bool running;
    PyObject* weakrefs;
};

inline CoroObject* as_coro(PyObject* self) { return reinterpret_cast<CoroObject*>(self); }

inline void destroy_frame(CoroObject* self) {
    if (Handle frame = std::exchange(self->frame, {})) {
        ++frames_being_destroyed;
        frame.destroy();
        --frames_being_destroyed;
    }
}

// Runs the frame until it suspends (PYGEN_NEXT, `*out` = what to yield) or ends
// (PYGEN_RETURN, `*out` = its result; PYGEN_ERROR, Python error set).
inline PySendResult finish(CoroObject* self, PyObject** out) {
    Promise& p = self->frame.promise();
    if (std::exception_ptr ep = p.exception) {
        destroy_frame(self);
        try {
            std::rethrow_exception(ep);
        } catch (...) {
            set_error_from_current_exception();
        }
        return PYGEN_ERROR;
    }
    *out = p.result ? p.result.release().ptr() : Py_NewRef(Py_None);  // new
    destroy_frame(self);
    return PYGEN_RETURN;
}

inline PySendResult resume_frame(CoroObject* self, PyObject** out) {
    self->frame.resume();
    if (self->frame.done()) return finish(self, out);
    *out = std::exchange(self->frame.promise().yielded, nullptr);
    return PYGEN_NEXT;
}

// Forwards `exc` (borrowed) to the awaited iterator the way `yield from` does.
inline PySendResult throw_into_delegate(PyObject* delegate, PyObject* exc, PyObject** out) {
    if (PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit)) {
        PyObject* closer = PyObject_GetAttrString(delegate, "close");  // new
        if (closer) {
            PyObject* r = PyObject_CallNoArgs(closer);  // new
            Py_DECREF(closer);
            if (!r) return PYGEN_ERROR;
            Py_DECREF(r);
        } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
        } else {
            return PYGEN_ERROR;
        }
        restore_exception(Py_NewRef(exc));  // new
        return PYGEN_ERROR;
    }
    PyObject* thrower = PyObject_GetAttrString(delegate, "throw");  // new
    if (!thrower) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return PYGEN_ERROR;
        PyErr_Clear();
        restore_exception(Py_NewRef(exc));  // new
        return PYGEN_ERROR;
    }
    PyObject* r = PyObject_CallOneArg(thrower, exc);  // new
    Py_DECREF(thrower);
    if (r) {
        *out = r;
        return PYGEN_NEXT;
    }
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return PYGEN_ERROR;
    PyObject* stop = fetch_exception();
    PyObject* value = PyObject_GetAttrString(stop, "value");  // new
    Py_DECREF(stop);
    if (!value) return PYGEN_ERROR;
    *out = value;
    return PYGEN_RETURN;
}

// One step of the coroutine: send `value` (borrowed) or throw `exc` (borrowed instance).
inline PySendResult step(CoroObject* self, PyObject* value, PyObject* exc, PyObject** out) {
    if (self->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return PYGEN_ERROR;
    }
    if (!self->frame) {
        if (exc) {
            restore_exception(Py_NewRef(exc));  // new
        } else {
            PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        }
        return PYGEN_ERROR;
    }
    Promise& p = self->frame.promise();
    self->running = true;
    PySendResult r;
    if (PyObject* delegate = p.delegate) {
        PyObject* res = nullptr;
        PySendResult dr =
            exc ? throw_into_delegate(delegate, exc, &res) : PyIter_Send(delegate, value, &res);  // new
        if (dr == PYGEN_NEXT) {
            self->running = false;
            *out = res;
            return PYGEN_NEXT;
        }
        p.delegate = nullptr;
        Py_DECREF(delegate);
        if (dr == PYGEN_RETURN)
            p.set_outcome(res);
        else
            p.set_outcome_from_error();
        r = resume_frame(self, out);
    } else if (!self->started) {
        self->started = true;
        if (exc) {
            // Thrown into a coroutine that never ran: it ends at once with that exception.
            destroy_frame(self);
            restore_exception(Py_NewRef(exc));  // new
            r = PYGEN_ERROR;
        } else if (value != Py_None) {
            self->started = false;
            PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
            r = PYGEN_ERROR;
        } else {
            r = resume_frame(self, out);
        }
    } else {
        PyErr_SetString(PyExc_SystemError, "bridged coroutine suspended without an awaitable");
        r = PYGEN_ERROR;
    }
    self->running = false;
    return r;
}

// A result returned from `send`/`throw`/`__next__`: raise StopIteration carrying it (as an
// instance, so a tuple stays a tuple).
inline PyObject* returned(PySendResult r, PyObject* res) {
    if (r == PYGEN_NEXT) return res;
    if (r == PYGEN_ERROR) return nullptr;
    PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, res);  // new
    Py_DECREF(res);
    if (stop) PyErr_SetObject(PyExc_StopIteration, stop);  // borrowed
    Py_XDECREF(stop);
    return nullptr;
}

inline PySendResult am_send(PyObject* self, PyObject* arg, PyObject** out) {
    return step(as_coro(self), arg, nullptr, out);
}

inline PyObject* coro_send(PyObject* self, PyObject* arg) {
    PyObject* res = nullptr;
    PySendResult r = step(as_coro(self), arg, nullptr, &res);
    return returned(r, res);
}

inline PyObject* coro_next(PyObject* self) { return coro_send(self, Py_None); }

inline PyObject* coro_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_SetString(PyExc_TypeError, "throw expected 1 to 3 arguments");
        return nullptr;
    }
    PyObject* type = args[0];
    PyObject* val = nargs > 1 ? args[1] : Py_None;
    PyObject* trace = nargs > 2 ? args[2] : Py_None;
    if (trace == Py_None) trace = nullptr;
    if (trace && !PyTraceBack_Check(trace)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    PyObject* exc;
    if (PyExceptionClass_Check(type)) {
        PyObject* t = Py_NewRef(type);  // new
        PyObject* v = Py_NewRef(val);  // new
        PyObject* tb = Py_XNewRef(trace);  // new
        PyErr_NormalizeException(&t, &v, &tb);
        Py_DECREF(t);
        if (PyErr_Occurred()) {  // borrowed
            Py_XDECREF(v);
            Py_XDECREF(tb);
            return nullptr;
        }
        if (!PyExceptionInstance_Check(v)) {
            PyErr_Format(PyExc_TypeError,
                         "calling %R should have returned an instance of "
                         "BaseException, not %s",
                         type, Py_TYPE(v)->tp_name);
            Py_XDECREF(v);
            Py_XDECREF(tb);
            return nullptr;
        }
        exc = v;
        if (tb) {
            PyException_SetTraceback(exc, tb);  // borrowed
            Py_DECREF(tb);
        }
    } else if (PyExceptionInstance_Check(type)) {
        if (val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        exc = Py_NewRef(type);  // new
        if (trace) PyException_SetTraceback(exc, trace);  // borrowed
    } else {
        PyErr_Format(PyExc_TypeError,
                     "exceptions must be classes or instances deriving from "
                     "BaseException, not %s",
                     Py_TYPE(type)->tp_name);
        return nullptr;
    }
    PyObject* res = nullptr;
    PySendResult r = step(as_coro(self), nullptr, exc, &res);
    Py_DECREF(exc);
    return returned(r, res);
}

// Ends the coroutine without running any more of it: the awaited object is closed, the frame
// destroyed (its locals' destructors release what it held).
inline PyObject* coro_close(PyObject* self, PyObject*) {
    CoroObject* c = as_coro(self);
    if (c->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return nullptr;
    }
    bool failed = false;
    if (c->frame) {
        if (PyObject* delegate = std::exchange(c->frame.promise().delegate, nullptr)) {
            PyObject* r = PyObject_CallMethod(delegate, "close", nullptr);  // new
            if (r) {
                Py_DECREF(r);
            } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
                PyErr_Clear();
            } else {
                failed = true;
            }
            Py_DECREF(delegate);
        }
        PyObject* pending = failed ? fetch_exception() : nullptr;
        destroy_frame(c);
        if (pending) {
            restore_exception(pending);
            return nullptr;
        }
    }
    Py_RETURN_NONE;
}

inline PyObject* coro_self(PyObject* self) { return Py_NewRef(self); }  // new

inline int coro_traverse(PyObject* self, visitproc visit, void* arg) {
    CoroObject* c = as_coro(self);
    Py_VISIT(Py_TYPE(self));
    if (c->frame) {
        Promise& p = c->frame.promise();
        Py_VISIT(p.delegate);
        Py_VISIT(p.yielded);
        Py_VISIT(p.value);
        Py_VISIT(p.error);
        Py_VISIT(p.result.ptr());
        for (const py::handle* root : p.roots) Py_VISIT(root->ptr());
    }
    return 0;
}

inline int coro_clear(PyObject* self) {
    CoroObject* c = as_coro(self);
    if (!c->running) destroy_frame(c);
    return 0;
}

inline void coro_dealloc(PyObject* self) {
    CoroObject* c = as_coro(self);
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (c->weakrefs) PyObject_ClearWeakRefs(self);
    PyObject *et, *ev, *etb;
    PyErr_Fetch(&et, &ev, &etb);  // new
    destroy_frame(c);
    PyErr_Restore(et, ev, etb);  // steals
    type->tp_free(self);
    Py_DECREF(type);
}

inline PyObject* get_running(PyObject* self, void*) {
    return PyBool_FromLong(as_coro(self)->running);  // new
}

inline PyObject* get_await(PyObject* self, void*) {
    CoroObject* c = as_coro(self);
    PyObject* d = c->frame ? c->frame.promise().delegate : nullptr;
    return Py_NewRef(d ? d : Py_None);  // new
}

inline PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }

inline PyObject* get_name(PyObject*, void*) { return PyUnicode_FromString("bridged_coroutine"); }  // new

inline PyObject* coro_repr(PyObject* self) {
    return PyUnicode_FromFormat("<bridged coroutine object at %p>", self);  // new
}

// One coroutine type per extension module (each module links its own copy of this header);
// created on first use, registered as a collections.abc.Coroutine, and kept for the process.
inline PyTypeObject* coro_type() {
    static PyTypeObject* type = [] {
        static PyMethodDef methods[] = {
            {"send", coro_send, METH_O, "send(value) -> yielded value, or raise StopIteration"},
            {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coro_throw)), METH_FASTCALL,
             "throw(type[, value[, traceback]])"},
            {"close", coro_close, METH_NOARGS, "close() -> ends the coroutine"},
            {nullptr, nullptr, 0, nullptr}};
        static PyGetSetDef getset[] = {{"cr_running", get_running, nullptr, nullptr, nullptr},
                                       {"cr_await", get_await, nullptr, nullptr, nullptr},
                                       {"cr_frame", get_none, nullptr, nullptr, nullptr},
                                       {"cr_code", get_none, nullptr, nullptr, nullptr},
                                       {"__name__", get_name, nullptr, nullptr, nullptr},
                                       {"__qualname__", get_name, nullptr, nullptr, nullptr},
                                       {nullptr, nullptr, nullptr, nullptr, nullptr}};
        static PyMemberDef members[] = {
            {"__weaklistoffset__", T_PYSSIZET, offsetof(CoroObject, weakrefs), READONLY, nullptr},
            {nullptr, 0, 0, 0, nullptr}};
        static PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(coro_dealloc)},
                                      {Py_tp_traverse, reinterpret_cast<void*>(coro_traverse)},
                                      {Py_tp_clear, reinterpret_cast<void*>(coro_clear)},
                                      {Py_tp_repr, reinterpret_cast<void*>(coro_repr)},
                                      {Py_tp_iter, reinterpret_cast<void*>(coro_self)},
                                      {Py_tp_iternext, reinterpret_cast<void*>(coro_next)},
                                      {Py_tp_methods, methods},
                                      {Py_tp_getset, getset},
                                      {Py_tp_members, members},
                                      {Py_am_await, reinterpret_cast<void*>(coro_self)},
                                      {Py_am_send, reinterpret_cast<void*>(am_send)},
                                      {0, nullptr}};
        static PyType_Spec type_spec = {"zorbel.Coroutine", sizeof(CoroObject), 0,
                                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
        auto* t = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&type_spec));  // new
        if (!t) throw py::error_already_set();
        py::module_::import("collections.abc")
            .attr("Coroutine")
            .attr("register")(py::handle(reinterpret_cast<PyObject*>(t)));
        return t;
    }();
    return type;
}

}  // namespace detail

inline py::object Coro::to_python() && {
    PyTypeObject* type = detail::coro_type();
    auto* obj = reinterpret_cast<detail::CoroObject*>(type->tp_alloc(type, 0));  // new
    if (!obj) throw py::error_already_set();
    obj->frame = std::exchange(handle_, {});
    obj->started = false;
    obj->running = false;
    obj->weakrefs = nullptr;
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(obj));
}

inline auto detail::Promise::await_transform(Coro&& other) {
    return ObjectAwaiter(make_awaiter(this, std::move(other).to_python()));
}

// ---- helpers ---------------------------------------------------------------------------------

// `async with mgr as value:` — see the header comment of AsyncWith::exit for the shape.
class AsyncWith {
public:
    explicit AsyncWith(py::object manager) : manager_(std::move(manager)) {
        py::handle type = py::type::handle_of(manager_);
        enter_ = py::getattr(type, "__aenter__");
        exit_ = py::getattr(type, "__aexit__");
    }

    struct ExitAwaitable {
        using is_bridge_awaitable = void;
        struct awaiter : detail::AwaiterBase {
            awaiter(detail::AwaiterBase&& base) : detail::AwaiterBase(std::move(base)) {}
            bool await_resume() {
                py::object r = promise->take_outcome();
                int truth = PyObject_IsTrue(r.ptr());
                if (truth < 0) throw py::error_already_set();
                return truth == 1;
            }
        };
        py::object object;
    };

    // Awaitable of `__aenter__`: co_await gives the value bound by `as`.
    py::object enter() { return enter_(manager_); }

    // Awaitable of `__aexit__` with the exception that left the body (null when none):
    // co_await gives true when the manager suppressed it.
    //   std::exception_ptr ep;
    //   try { ...body... } catch (...) { ep = std::current_exception(); }
    //   bool suppressed = co_await cm.exit(ep);   // a statement of its own, never inside && or ?:
    //   if (ep && !suppressed) std::rethrow_exception(ep);
    ExitAwaitable exit(std::exception_ptr ep) {
        if (!ep) return {exit_(manager_, py::none(), py::none(), py::none())};
        py::object type, value, trace;
        try {
            std::rethrow_exception(ep);
        } catch (py::error_already_set& e) {
            type = e.type();
            value = e.value();
            trace = e.trace();
        } catch (...) {
            detail::set_error_from_current_exception();
            py::error_already_set e;
            type = e.type();
            value = e.value();
            trace = e.trace();
        }
        return {exit_(manager_, type, value, trace ? trace : py::none())};
    }

private:
    py::object manager_, enter_, exit_;
};

// `async for item in iterable:` as `while (auto item = co_await it.next()) { ... }`.
class AsyncIter {
public:
    explicit AsyncIter(py::object iterable) {
        iterator_ = py::getattr(py::type::handle_of(iterable), "__aiter__")(iterable);
        next_ = py::getattr(py::type::handle_of(iterator_), "__anext__");
    }

    struct NextAwaitable {
        using is_bridge_awaitable = void;
        struct awaiter : detail::AwaiterBase {
            awaiter(detail::AwaiterBase&& base) : detail::AwaiterBase(std::move(base)) {}
            std::optional<py::object> await_resume() {
                try {
                    return promise->take_outcome();
                } catch (py::error_already_set& e) {
                    if (e.matches(PyExc_StopAsyncIteration)) return std::nullopt;
                    throw;
                }
            }
        };
        py::object object;
    };

    // co_await gives the next item, or nothing once the iterator is exhausted.
    NextAwaitable next() { return {next_(iterator_)}; }

private:
    py::object iterator_, next_;
};

// failure_of for an await: awaits `awaitable` and gives the ordinary failure it raised, or None.
//   py::object failure = co_await failure_of_awaiting(self.attr("send_error")(text));
inline Coro failure_of_awaiting(py::object awaitable) {
    try {
        co_await awaitable;
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        co_return e.value();
    }
    co_return py::none();
}

}  // namespace zorbel::coro

namespace pybind11::detail {

// Returning a Coro from a bound function hands Python the coroutine object.
template <>
struct type_caster<zorbel::coro::Coro> {
    static constexpr auto name = const_name("Coroutine");
    static handle cast(zorbel::coro::Coro&& coro, return_value_policy, handle) {
        return std::move(coro).to_python().release();
    }
    static handle cast(zorbel::coro::Coro& coro, return_value_policy, handle) {
        return std::move(coro).to_python().release();
    }
};

}  // namespace pybind11::detail
