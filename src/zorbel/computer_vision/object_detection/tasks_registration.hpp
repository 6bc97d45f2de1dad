// Task functions for the task queue's `task` decorator, made from C++ callables.
//
// The decorator names a task after its function's `__module__` and `__name__`, checks the
// arguments of `.delay` against the function's signature and calls it with the task's
// arguments by position or by name. A pybind11 function has no `__annotations__` and no
// signature that `inspect` can read, so each task function is the one instance of a small
// class named after the task, whose `__call__` is the C++ function; the function's docstring
// carries its signature in the form `inspect` reads from builtins ("name(a, b)\n--\n\n").
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

namespace zorbel::tasks::registration {

namespace py = pybind11;

template <class F, class... Extra>
py::object task_function(py::module_& m, const char* name, const char* parameters, F&& f,
                         const Extra&... extra) {
    std::string signature = std::string(name) + "(" + parameters + ")\n--\n\n";
    py::cpp_function call;
    {
        py::options options;  // the signature line pybind11 would write breaks `inspect`
        options.disable_function_signatures();
        call = py::cpp_function(std::forward<F>(f), py::name(name), py::scope(m), py::doc(signature.c_str()),
                                extra...);
    }
    py::object builtins = py::module_::import("builtins");
    py::dict namespace_;
    namespace_["__module__"] = m.attr("__name__");
    namespace_["__qualname__"] = name;
    namespace_["__doc__"] = py::none();
    namespace_["__call__"] = builtins.attr("staticmethod")(call);
    py::object cls = builtins.attr("type")(name, py::make_tuple(builtins.attr("object")), namespace_);
    py::object function = cls();
    function.attr("__name__") = name;
    function.attr("__qualname__") = name;
    function.attr("__annotations__") = py::dict();
    function.attr("__signature__") = py::module_::import("inspect").attr("signature")(call);
    return function;
}

// Registers `f` on the module's task-queue application `celery` by its plain `task`
// decorator and stores the registered task as the module variable `name`.
template <class F, class... Extra>
void def_task(py::module_& m, const char* name, const char* parameters, F&& f, const Extra&... extra) {
    py::object function = task_function(m, name, parameters, std::forward<F>(f), extra...);
    m.attr(name) = m.attr("celery").attr("task")(function);
}

}  // namespace zorbel::tasks::registration
