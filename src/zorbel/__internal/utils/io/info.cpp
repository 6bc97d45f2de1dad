// File and folder information: thin answers over os, os.path and imagesize. Changes nothing.
#include <pybind11/pybind11.h>

#include <zorbel/module.hpp>

namespace py = pybind11;

namespace {

// Module globals are looked up at each use like a Python function would, so callers and
// tests can replace `os`, `imagesize` or the module's own functions.
using zorbel::global;

py::object os_path() { return global("os").attr("path"); }

}  // namespace

ZORBEL_MODULE(info, m) {
    zorbel::import_all(m, {"os", "imagesize"});

    m.def(
        "file_exists", [](py::object path) { return os_path().attr("isfile")(path); }, py::arg("path"));
    m.def(
        "folder_exists", [](py::object path) { return os_path().attr("isdir")(path); }, py::arg("path"));
    m.def(
        "symlink_exists",
        [](py::object path) -> py::object {
            py::object p = os_path();
            // A link counts only when its target exists: exists() follows links.
            if (!p.attr("exists")(path).cast<bool>()) return py::bool_(false);
            return p.attr("islink")(path);
        },
        py::arg("path"));
    m.def(
        "get_file_size", [](py::object path) { return os_path().attr("getsize")(path); }, py::arg("path"));
    m.def(
        "list_folder",
        [](py::object path) {
            py::object os = global("os");
            // Listing under a byte path gives byte names; they are decoded as UTF-8 whatever the
            // file-system encoding is, so an undecodable name fails instead of being mangled.
            py::object names = os.attr("listdir")(os.attr("fsencode")(path));
            py::list result;
            for (py::handle name : names) {
                PyObject* text = PyUnicode_FromEncodedObject(name.ptr(), "utf-8", "strict");  // new
                if (text == nullptr) throw py::error_already_set();
                result.append(py::reinterpret_steal<py::object>(text));
            }
            return result;
        },
        py::arg("path"));
    m.def(
        "decode_file_name", [](py::object path) { return global("os").attr("fsdecode")(path); },
        py::arg("path"));
    m.def(
        "file_download_completed",
        [](py::object file_path, py::object file_size) -> py::object {
            if (!zorbel::truthy(global("file_exists")(file_path))) return py::bool_(false);
            py::object size = global("get_file_size")(file_path);
            return py::bool_(!zorbel::less(size, file_size));
        },
        py::arg("file_path"), py::arg("file_size"));
    m.def(
        "get_image_size", [](py::object path) { return global("imagesize").attr("get")(path); },
        py::arg("path"));
    m.def(
        "get_file_name",
        [](py::object path) -> py::object { return os_path().attr("splitext")(path)[py::int_(0)]; },
        py::arg("path"));
    m.def(
        "get_file_extension",
        [](py::object path) -> py::object { return os_path().attr("splitext")(path)[py::int_(1)]; },
        py::arg("path"));
    m.def(
        "get_path_folder", [](py::object path) { return os_path().attr("dirname")(path); }, py::arg("path"));
}
