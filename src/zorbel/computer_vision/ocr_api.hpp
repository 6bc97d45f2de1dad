// OCRAPI: the base class of an OCR algorithm's own code, which finds the algorithm's version,
// weights, dataset, training and code folders under the system folder. It builds paths and
// tests three of them; it creates nothing on disk.
#pragma once

#include <pybind11/pybind11.h>

#include <zorbel/errors.hpp>
#include <zorbel/methods.hpp>
#include <zorbel/module.hpp>

namespace zorbel::ocr::api {

namespace py = pybind11;
using namespace py::literals;
using zorbel::global;
using zorbel::truthy;

// The class object, for the base constructor call (leaked on purpose, like module globals).
inline PyObject*& ocr_api_class() {
    // Null until define stores the class; initialise needs it, so no instance can be built
    // earlier.
    static PyObject* cls = nullptr;
    return cls;
}

template <class... Pieces>
py::object join(Pieces&&... pieces) {
    return global("system").attr("join_paths")(std::forward<Pieces>(pieces)...);
}

inline bool folder_exists(const py::object& path) {
    return truthy(global("io_info").attr("folder_exists")(path));
}

// A name that would lead the join out of its folder: absolute, or with a ".." segment. Pieces
// that are not text are left to join_paths, which refuses them.
inline bool leaves_folder(const py::handle& piece) {
    // Only whole segments between slashes count: "a/../b" splits into "a", ".." and "b" and is
    // refused, while "v1..2" is one segment and passes.
    if (!PyUnicode_Check(piece.ptr())) return false;
    py::str text = py::reinterpret_borrow<py::str>(piece);
    if (truthy(py::module_::import("os").attr("path").attr("isabs")(text))) return true;
    for (py::handle segment : text.attr("split")("/"))
        if (segment.equal(py::str(".."))) return true;
    return false;
}

// Goes through Python's str(), so a message can be built even when the value is not text.
inline py::str text_of(const py::handle& value) { return py::str(value); }

// A C++ function has no class cell for a bare super(), so the class is named explicitly. Naming
// OCRAPI rather than the type of self also keeps a subclass instance from calling this constructor
// again without end.
inline void initialise(py::object self, py::object algorithm_name, py::object version) {
    py::object base = py::module_::import("builtins").attr("super")(py::handle(ocr_api_class()), self);
    base.attr("__init__")(algorithm_name);
    self.attr("subfield_name") = "ocr";
    // Folder-friendly form of the name: "My Reader" becomes "my-reader".
    self.attr("algorithm_name") = algorithm_name.attr("lower")().attr("replace")(" ", "-");
    // Comes last because set_version reads the names stored above. It is looked up on self, so a
    // subclass's override is used, and the existence test is off: an object can be built for a
    // version that has no folder yet.
    self.attr("set_version")(version, "check_existance"_a = false);
}

inline void set_version(py::object self, py::object version, py::object check_existance) {
    py::object algorithm_name = self.attr("algorithm_name");
    // Built up front because both refusals below use it.
    py::object missing =
        py::str("no version named ") + text_of(version) + py::str(" found for ") + text_of(algorithm_name);
    // Both names become parts of a path, so they are screened before any attribute changes.
    if (leaves_folder(version) || leaves_folder(algorithm_name))
        zorbel::raise(global("AlgorithmVersionNotFound"), missing);
    self.attr("version") = version;
    self.attr("version_path") = global("config").attr("get_algorithm_version_path")(
        self.attr("field_name"), self.attr("subfield_name"), algorithm_name, version);
    if (truthy(check_existance) && !folder_exists(self.attr("version_path")))
        zorbel::raise(global("AlgorithmVersionNotFound"), missing);
}

// The tag has one to three parts, dataset:experiment:version, and missing ones at the end get
// defaults. "books" gives books, default, best; "books:run1" gives books, run1, best; "a:b:c:d"
// has four parts and is refused.
inline py::object get_weights_path(py::object self, py::object weights) {
    py::list parts = weights.attr("split")(":");
    py::object bad = py::str("bad weights format ") + text_of(weights);
    if (py::len(parts) > 3) zorbel::raise(global("BadWeightsTagFormat"), bad);
    // Each part is checked by itself, since each goes into the path separately.
    for (py::handle part : parts)
        if (leaves_folder(part)) zorbel::raise(global("BadWeightsTagFormat"), bad);
    py::object dataset = parts[0];
    py::object experiment = py::len(parts) > 1 ? py::object(parts[1]) : py::str("default");
    py::object weights_version = py::len(parts) > 2 ? py::object(parts[2]) : py::str("best");

    py::object folder = global("config").attr("get_training_path")(self.attr("version_path"), dataset,
                                                                   experiment, weights_version);
    // Only the folder is tested; the path returned below is not.
    if (!folder_exists(folder))
        zorbel::raise(global("WeightsNotFound"), py::str("no weights with tag ") + text_of(weights) +
                                                     py::str(" found for ") +
                                                     text_of(self.attr("algorithm_name")));
    // The version name is used twice: once to find the folder and again as the last piece inside
    // it.
    return join(folder, weights_version);
}

// One text for the refusals of get_dataset_path and get_training_path.
inline py::object dataset_missing(const py::object& dataset) {
    return py::str("no folder found for ") + text_of(dataset) + py::str(" dataset");
}

inline py::object get_dataset_path(py::object self, py::object dataset, py::object label_format) {
    // A label format that would lead out of the folder is also reported as a missing dataset, with
    // the dataset's name.
    if (leaves_folder(dataset) || leaves_folder(label_format))
        zorbel::raise(global("DatasetNotFound"), dataset_missing(dataset));
    py::object config = global("config");
    // The inner call gives the dataset's folder, and the outer one the folder of the label format
    // for it.
    py::object path = config.attr("get_dataset_format_path")(
        config.attr("get_dataset_path")(self.attr("field_name"), self.attr("subfield_name"), dataset),
        label_format);
    if (!folder_exists(path)) zorbel::raise(global("DatasetNotFound"), dataset_missing(dataset));
    return path;
}

// Unlike get_dataset_path, this does not test that the folder exists, so the path can be asked for
// before a training has made it.
inline py::object get_training_path(py::object self, py::object dataset) {
    if (leaves_folder(dataset)) zorbel::raise(global("DatasetNotFound"), dataset_missing(dataset));
    return global("config").attr("get_training_path")(self.attr("version_path"), dataset);
}

// Depends on the algorithm's name but not on its version, so set_version does not change the
// result.
inline py::object get_code_path(py::object self) {
    return global("config").attr("get_algorithm_code_path")(
        self.attr("field_name"), self.attr("subfield_name"), self.attr("algorithm_name"));
}

// Reads ComputerVisionAPI and config as module globals, so they must be imported into the module
// before this runs.
inline void define(py::module_& m) {
    py::object cls = zorbel::make_class(m, "OCRAPI", py::make_tuple(global("ComputerVisionAPI")));
    ocr_api_class() = cls.ptr();
    // The static holds a bare pointer; this extra reference keeps the class alive for it after cls
    // goes out of scope.
    Py_INCREF(cls.ptr());
    // The platform format's folder name as it was when the class was made.
    py::object default_format = global("config").attr("dataset_format_path_name");

    zorbel::add_method(m, cls, "__init__", &initialise, py::arg("self"), py::arg("algorithm_name"),
                       py::arg("version") = "default");
    // The existence test is on by default here, whereas the constructor turns it off.
    zorbel::add_method(m, cls, "set_version", &set_version, py::arg("self"), py::arg("version"),
                       py::arg("check_existance") = true);
    zorbel::add_method(m, cls, "get_weights_path", &get_weights_path, py::arg("self"), py::arg("weights"));
    zorbel::add_method(m, cls, "get_dataset_path", &get_dataset_path, py::arg("self"), py::arg("dataset"),
                       py::arg("label_format") = default_format);
    zorbel::add_method(m, cls, "get_training_path", &get_training_path, py::arg("self"), py::arg("dataset"));
    zorbel::add_method(m, cls, "get_code_path", &get_code_path, py::arg("self"));
    // What each OCR algorithm's class supplies.
    zorbel::add_method(
        m, cls, "read", [](py::object, py::object) {}, py::arg("self"), py::arg("image"));
    // The class becomes visible in the module once its methods are in place.
    m.attr("OCRAPI") = cls;
}

}  // namespace zorbel::ocr::api
