// The raw-code switch and the loading and unloading of algorithm code folders.
#pragma once

#include "system_common.hpp"

namespace zorbel::system::code {

inline py::object is_using_raw_code() { return global("using_raw_code"); }

inline void set_using_raw_code(py::object value) { set_global("using_raw_code", value); }

inline void load_code_path(py::object code_path) {
    global("sys").attr("path").attr("insert")(1, code_path);
    py::object os = global("os");
    py::object environ = os.attr("environ");
    py::object current = environ[py::str("PATH")], separator = os.attr("pathsep");
    // A folder PATH lists already stays where it is: appending it again on every session would
    // grow PATH without end (and the C library keeps each value it replaced).
    if (current.attr("split")(separator).contains(code_path)) return;
    py::object extended = current + separator + code_path;
    environ[py::str("PATH")] = extended;
}

// Whether `location` lies inside the folder whose real path is `folder`.
inline bool lies_inside(const py::object& os_path, const py::object& location, const py::object& folder) {
    if (!PyUnicode_Check(location.ptr())) return false;
    py::list both;
    both.append(os_path.attr("realpath")(location));
    both.append(folder);
    bool inside = false;  // paths on different drives have no common path
    failure_of([&] { inside = os_path.attr("commonpath")(both).equal(folder); });
    return inside;
}

// getattr(value, name, None): only a missing attribute gives None; any other error travels on.
inline py::object attribute_or_none(const py::object& value, const char* name) {
    if (PyObject* found = PyObject_GetAttrString(value.ptr(), name))  // new
        return py::reinterpret_steal<py::object>(found);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::none();
}

// A module was loaded from the folder when its file, or one of its package folders, is inside.
inline bool loaded_from(const py::object& module, const py::object& folder) {
    py::object os_path = global("os").attr("path");
    if (lies_inside(os_path, attribute_or_none(module, "__file__"), folder)) return true;
    py::object search = attribute_or_none(module, "__path__");
    if (search.is_none()) return false;
    bool inside = false;
    failure_of([&] {
        for (py::handle entry : search)
            if (lies_inside(os_path, py::reinterpret_borrow<py::object>(entry), folder)) inside = true;
    });
    return inside;
}

inline void unload_code_path(py::object code_path) {
    py::object sys = global("sys");
    py::list search_path_of_walk;
    search_path_of_walk.append(code_path);
    py::list modules_names;
    for (py::handle found : global("pkgutil").attr("walk_packages")(search_path_of_walk))
        modules_names.append(found[py::int_(1)]);

    py::object folder = global("os").attr("path").attr("realpath")(code_path);
    for (py::handle name : modules_names) {
        py::object registry = sys.attr("modules");
        if (!registry.contains(name)) continue;
        // A library module that merely shares a name with one in the folder stays.
        if (!loaded_from(registry[name], folder)) continue;
        py::list symbols = py::module_::import("builtins").attr("dir")(registry[name]);
        for (py::handle symbol : symbols) {
            py::object module = sys.attr("modules")[name];
            if (PyObject_DelAttr(module.ptr(), symbol.ptr()) != 0) throw py::error_already_set();
        }
        sys.attr("modules").attr("__delitem__")(name);
    }

    py::object search_path = sys.attr("path");
    if (search_path.contains(code_path)) search_path.attr("remove")(code_path);
}

inline py::object import_class(py::object module, py::object class_name) {
    py::object imported = global("importlib").attr("import_module")(module);
    return imported.attr(class_name);
}

inline void define(py::module_& m) {
    // Raw-code switch and algorithm code loading.
    m.def("is_using_raw_code", &is_using_raw_code);
    m.def("set_using_raw_code", &set_using_raw_code, py::arg("value"));
    m.def("load_code_path", &load_code_path, py::arg("code_path"));
    m.def("unload_code_path", &unload_code_path, py::arg("code_path"));
    m.def("import_class", &import_class, py::arg("module"), py::arg("class_name"));
}

}  // namespace zorbel::system::code
