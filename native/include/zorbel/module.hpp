// The module side of the extension modules: one init macro, the module's globals looked up at
// each use (so callers and tests can replace imports, settings and functions), and the imports
// a module binds under its aliases, eagerly or on first use.
//
//   ZORBEL_MODULE(name, m) {
//       zorbel::import_all(m, {{"log", "zorbel.__internal.utils.log"}, {"Path", "pathlib", "Path"}});
//       zorbel::import_lazily(m, {{"requests", "requests"}});   // loaded when first read
//       m.def(...);
//   }
//   ... zorbel::global("log").attr("info")(...);
#pragma once

#include <pybind11/pybind11.h>

#include <zorbel/errors.hpp>
#include <zorbel/python.hpp>

#include <initializer_list>
#include <string>

namespace zorbel {

namespace py = pybind11;

// ---- the module and its globals --------------------------------------------------------------

// The module object, kept for the life of the process (leaked on purpose: a static py::object
// would be torn down after the interpreter). One per extension module, since each module
// compiles its own copy of this header.
inline PyObject*& module_object() {
    static PyObject* module = nullptr;
    return module;
}

inline PyObject* globals_dict() { return PyModule_GetDict(module_object()); }  // borrowed

// A module global, looked up at each use like a Python function would: the module's namespace
// first, then its __getattr__ (names imported on first use). A missing name raises `missing`
// (NameError, as in a function body, unless a caller needs AttributeError).
inline py::object global(const char* name, PyObject* missing = PyExc_NameError) {
    if (PyObject* value = PyDict_GetItemString(globals_dict(), name))  // borrowed
        return py::reinterpret_borrow<py::object>(value);
    PyObject* value = PyObject_GetAttrString(module_object(), name);  // new
    if (value != nullptr) return py::reinterpret_steal<py::object>(value);
    if (missing != PyExc_AttributeError && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(missing, "name '%s' is not defined", name);
    }
    throw py::error_already_set();
}

inline void set_global(const char* name, py::handle value) {
    if (PyDict_SetItemString(globals_dict(), name, value.ptr()) != 0)  // borrowed
        throw py::error_already_set();
}

// ---- initialisation --------------------------------------------------------------------------

// Runs `define` on the new module. An error leaves as it was raised: a missing library stays
// the interpreter's own ModuleNotFoundError naming it (pybind11's own init macro would wrap it
// in ImportError("initialization failed")).
inline PyObject* init_module(py::module_ m, void (*define)(py::module_&)) {
    module_object() = m.ptr();
    Py_INCREF(module_object());
    try {
        define(m);
        return m.ptr();
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    }
    return nullptr;
}

}  // namespace zorbel

// The extension module `name`; the block that follows defines it, with `m` the module.
#define ZORBEL_MODULE(name, m)                                                                       \
    static void zorbel_define_##name(::pybind11::module_&);                                          \
    static ::pybind11::module_::module_def zorbel_module_def_##name;                                 \
    PYBIND11_PLUGIN_IMPL(name) {                                                                     \
        PYBIND11_CHECK_PYTHON_VERSION                                                                \
        PYBIND11_ENSURE_INTERNALS_READY                                                              \
        return ::zorbel::init_module(                                                                \
            ::pybind11::module_::create_extension_module(#name, nullptr, &zorbel_module_def_##name), \
            &zorbel_define_##name);                                                                  \
    }                                                                                                \
    void zorbel_define_##name(::pybind11::module_& m)

namespace zorbel {

// ---- imports under their aliases ---------------------------------------------------------------

// One entry of an import table:
//   "os"                         import os
//   "urllib.parse"               import urllib.parse   (binds `urllib`, with urllib.parse loaded)
//   {"info", ".io.info"}         import <this package>.io.info as info
//   {"Path", "pathlib", "Path"}  from pathlib import Path
// A module written ".rest" is taken relative to this module's package.
struct Import {
    Import(const char* module)  // NOLINT: a plain name is the common entry
        : alias(std::string(module).substr(0, std::string(module).find('.'))),
          module(module),
          binds_top(true) {}
    Import(const char* alias, const char* module, const char* name = nullptr)
        : alias(alias), module(module), name(name) {}

    std::string alias;
    const char* module;
    const char* name = nullptr;
    bool binds_top = false;  // `import a.b` binds `a`
};

inline std::string absolute_module(py::module_& m, const char* module) {
    if (module[0] != '.') return module;
    std::string self = py::str(m.attr("__name__"));
    return self.substr(0, self.rfind('.')) + module;
}

inline py::object import_value(const std::string& module, const char* name, bool binds_top) {
    py::object imported = py::module_::import(module.c_str());
    if (name) return imported.attr(name);
    if (binds_top) return py::module_::import(module.substr(0, module.find('.')).c_str());
    return imported;
}

inline void import_all(py::module_& m, std::initializer_list<Import> table) {
    for (const Import& entry : table)
        m.attr(entry.alias.c_str()) =
            import_value(absolute_module(m, entry.module), entry.name, entry.binds_top);
}

// The names waiting for their first read: alias -> (module, name or None, binds_top). Kept for
// the process.
inline PyObject* lazy_imports() {
    static PyObject* pending = PyDict_New();  // new
    return pending;
}

inline py::object import_pending(py::str alias) {
    py::dict pending = py::reinterpret_borrow<py::dict>(lazy_imports());
    if (!pending.contains(alias)) {
        py::object module_name = py::reinterpret_borrow<py::object>(module_object()).attr("__name__");
        PyErr_Format(PyExc_AttributeError, "module '%U' has no attribute '%U'", module_name.ptr(),
                     alias.ptr());
        throw py::error_already_set();
    }
    py::tuple where = pending[alias];
    py::object name = where[1];
    py::object value =
        import_value(where[0].cast<std::string>(),
                     name.is_none() ? nullptr : name.cast<std::string>().c_str(), where[2].cast<bool>());
    set_global(std::string(alias).c_str(), value);
    return value;
}

// Whether `import top` can succeed. A module already loaded counts as installed without asking
// the finders: find_spec raises ValueError for one made at run time (its __spec__ is None). One
// set to None in sys.modules is blocked, as the import system treats it.
inline bool library_available(const std::string& top) {
    PyObject* loaded = PyDict_GetItemString(PySys_GetObject("modules"), top.c_str());  // borrowed
    if (loaded != nullptr) return loaded != Py_None;
    return !py::module_::import("importlib.util").attr("find_spec")(top).is_none();
}

// The same names, imported when first read (a heavy library costs nothing to a process that
// never uses it) and then kept as ordinary module attributes, so callers and tests read and
// replace them as if imported eagerly. A library that is not installed at all still fails the
// module's own import with the interpreter's ModuleNotFoundError.
inline void import_lazily(py::module_& m, std::initializer_list<Import> table) {
    py::dict pending = py::reinterpret_borrow<py::dict>(lazy_imports());
    for (const Import& entry : table) {
        std::string module = absolute_module(m, entry.module);
        std::string top = module.substr(0, module.find('.'));
        if (!library_available(top))
            raise(py::handle(PyExc_ModuleNotFoundError), "No module named '" + top + "'",
                  py::arg("name") = top);
        py::object name = entry.name ? py::object(py::str(entry.name)) : py::none();
        pending[entry.alias.c_str()] = py::make_tuple(module, name, entry.binds_top);
    }
    // No scope: the hook carries no __module__ of this module, so it is not one of its functions.
    m.attr("__getattr__") = py::cpp_function(&import_pending, py::name("__getattr__"));
}

}  // namespace zorbel
