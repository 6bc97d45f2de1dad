// Plain Python classes with C++ methods, their private names, bound functions that take secrets,
// and bound C++ types that no module attribute names.
//
//   py::object cls = zorbel::make_class(m, "Client");
//   zorbel::add_method(m, cls, "get", &get, py::arg("self"), py::arg("name"));
//   zorbel::add_method(m, cls, "__init__", zorbel::Wrapper(decorate), &init, py::arg("self"));
//   zorbel::def_secret(m, "login", &login, py::arg("username"), py::arg("password"));
//   self.attr(zorbel::private_name("MachineClient", "start_session").c_str())   // self.__start_session
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace zorbel {

namespace py = pybind11;

// A plain Python class (instances with a __dict__), made with type() in the module.
inline py::object make_class(py::module_& m, const char* name, py::tuple bases = py::tuple()) {
    py::dict namespace_;
    namespace_["__module__"] = m.attr("__name__");
    namespace_["__qualname__"] = name;
    if (bases.empty()) bases = py::make_tuple(py::module_::import("builtins").attr("object"));
    return py::module_::import("builtins").attr("type")(name, bases, namespace_);
}

// What Python makes of `__name` written inside class `class_name`: "_" + the class name without
// its leading underscores + "__" + `name`. For methods and attributes alike.
inline std::string private_name(std::string_view class_name, std::string_view name) {
    class_name.remove_prefix(std::min(class_name.find_first_not_of('_'), class_name.size()));
    return "_" + std::string(class_name) + "__" + std::string(name);
}

// Wraps a builtin function so that, stored in a class, it binds `self` like a function defined
// in the class body.
inline py::object as_method(const py::object& function) {
    PyObject* method = PyInstanceMethod_New(function.ptr());  // new
    if (!method) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(method);
}

// The name of the C++ function behind method `python_name`: pybind11 would mistake one named
// "__init__" for its own constructor.
inline std::string cpp_method_name(const char* python_name) {
    return std::string(python_name) == "__init__" ? "initialise" : python_name;
}

// What add_method stores in the class instead of the method itself: wrap(method, python_name),
// e.g. the method under a decorator.
struct Wrapper {
    explicit Wrapper(std::function<py::object(py::object, const char*)> wrap) : wrap(std::move(wrap)) {}
    std::function<py::object(py::object, const char*)> wrap;
};

// Binds `f` as method `python_name` of the plain class `cls`, as `wrapper` makes it.
template <class F, class... Extra>
void add_method(py::module_& m, py::object& cls, const char* python_name, const Wrapper& wrapper, F&& f,
                const Extra&... extra) {
    std::string name = cpp_method_name(python_name);
    py::cpp_function fn(std::forward<F>(f), py::name(name.c_str()), py::scope(m), extra...);
    cls.attr(python_name) = wrapper.wrap(as_method(fn), python_name);
}

template <class F, class... Extra>
    requires(!std::is_same_v<std::decay_t<F>, Wrapper>)
void add_method(py::module_& m, py::object& cls, const char* python_name, F&& f, const Extra&... extra) {
    add_method(m, cls, python_name, Wrapper([](py::object method, const char*) { return method; }),
               std::forward<F>(f), extra...);
}

// pybind11 answers a call whose arguments do not fit with a TypeError that repeats every
// argument value. For functions that take secrets (tokens, passwords, request bodies) this
// wraps `inner` so that such a message keeps its signatures but loses the values.
inline py::cpp_function without_argument_echo(py::module_& m, const char* name, py::object inner) {
    return py::cpp_function(
        [inner](py::args args, py::kwargs kwargs) -> py::object {
            try {
                return inner(*args, **kwargs);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_TypeError)) throw;
                std::string message = py::str(e.value());
                std::size_t echo = message.find("\n\nInvoked with:");
                if (message.find("incompatible function arguments") == std::string::npos ||
                    echo == std::string::npos)
                    throw;
                throw py::type_error(message.substr(0, echo));
            }
        },
        py::name(name), py::scope(m));
}

// `m.def` for a function that takes secrets (see without_argument_echo).
template <class F, class... Extra>
void def_secret(py::module_& m, const char* name, F&& f, const Extra&... extra) {
    py::cpp_function inner(std::forward<F>(f), py::name(name), py::scope(m), extra...);
    m.attr(name) = without_argument_echo(m, name, inner);
}

// `add_method` for a method that takes secrets (see without_argument_echo).
template <class F, class... Extra>
void add_secret_method(py::module_& m, py::object& cls, const char* python_name, F&& f,
                       const Extra&... extra) {
    add_method(m, cls, python_name, Wrapper([&m](py::object method, const char* name) {
                   return as_method(without_argument_echo(m, cpp_method_name(name).c_str(), method));
               }),
               std::forward<F>(f), extra...);
}

// Leaves the bound type `name` out of the module's attributes while keeping it alive: objects the
// module hands out (iterators, engines) need it, and pybind11's registry does not own the type.
inline void hide_type(py::module_& m, const char* name) {
    py::object(m.attr(name)).release();  // kept for the process on purpose
    py::delattr(m, name);
}

}  // namespace zorbel
