// Duration text and the two configuration writers with their inline-list type.
#pragma once

#include <pybind11/pybind11.h>

#include <zorbel/closing.hpp>
#include <zorbel/methods.hpp>
#include <zorbel/module.hpp>

namespace zorbel::setup::config {

// Turns a number of seconds into text and writes the `configuration.yaml` of a dataset in two
// layouts. Both writers go through the manifest's classes and leave out superclasses; the YOLOv8
// one also wraps its keypoint lists in `FlowList`, which `flow_list_rep` makes YAML print inline.
// `define` needs the module's `yaml` attribute in place. The duration text takes whole units from
// the remainder in the order of `intervals`, largest first: 3700 gives 1 hour, leaves 100, and
// ends as "1 hour, 1 minute, 40 seconds".
inline py::object display_time(py::object seconds) {
    py::list result;
    for (py::handle unit : global("intervals")) {
        py::object name = unit[py::int_(0)], length = unit[py::int_(1)];
        PyObject* value = PyNumber_FloorDivide(seconds.ptr(), length.ptr());  // new
        if (!value) throw py::error_already_set();
        py::object v = py::reinterpret_steal<py::object>(value);
        // Units that come to zero are left out, so 0 seconds gives an empty text.
        if (!truthy(v)) continue;
        PyObject* used = PyNumber_Multiply(v.ptr(), length.ptr());  // new
        if (!used) throw py::error_already_set();
        PyObject* rest = PyNumber_Subtract(seconds.ptr(), used);  // new
        // Released before the check, so that a failed subtraction does not leak it.
        Py_DECREF(used);
        if (!rest) throw py::error_already_set();
        seconds = py::reinterpret_steal<py::object>(rest);
        if (v.equal(py::int_(1))) name = name.attr("rstrip")("s");
        result.append(py::str("{} {}").format(v, name));
    }
    return py::str(", ").attr("join")(result);
}

inline void create_configuration_file(py::object manifest, py::object dataset_name,
                                      py::object target_dataset_path) {
    py::list classes;
    for (py::handle class_ : manifest[py::str("classes")]) {
        if (truthy(class_[py::str("is_superclass")])) continue;
        py::dict entry;
        entry["name"] = class_[py::str("name")];
        entry["color"] = class_[py::str("color")];
        classes.append(entry);
    }
    py::dict data;
    data["name"] = dataset_name;
    data["train"] = "train/images";
    data["val"] = "valid/images";
    data["test"] = "test/images";
    // Counted after the filter, so it agrees with the `classes` list and not with the manifest.
    data["nc"] = py::len(classes);
    data["classes"] = classes;
    py::object path = global("system").attr("join_paths")(target_dataset_path, "configuration.yaml");
    py::object io_operations = global("io_operations");
    if (truthy(global("io_info").attr("file_exists")(path))) io_operations.attr("remove_file")(path);
    io_operations.attr("save_data_to_yaml_file")(path, data);
}

inline void create_yolov8_configuration_file(py::object manifest, py::object dataset_name,
                                             py::object target_dataset_path, py::object kpt_shape,
                                             py::object flip_idx) {
    py::dict names;
    long index = 0;
    for (py::handle class_ : manifest[py::str("classes")]) {
        if (truthy(class_[py::str("is_superclass")])) continue;
        // The index moves on only for a class that is kept, so ids have no gaps: a superclass
        // followed by two plain classes gives ids 0 and 1.
        names[py::int_(index++)] = class_[py::str("name")];
    }
    py::object flow_list = global("FlowList");
    py::dict data;
    data["path"] = dataset_name;
    data["train"] = "images/train";
    data["val"] = "images/val";
    data["test"] = "images/test";
    data["kpt_shape"] = flow_list(kpt_shape);
    data["flip_idx"] = flow_list(flip_idx);
    data["names"] = names;
    py::object system = global("system");
    py::object path = system.attr("join_paths")(target_dataset_path, "configuration.yaml");
    py::object os = global("os");
    // With the old file gone first, a failure further down leaves no `configuration.yaml` that
    // would pass for a finished translation.
    if (truthy(os.attr("path").attr("exists")(path))) os.attr("remove")(path);
    // The file that marks a translation complete is written beside and renamed into place, so
    // it is never seen half written.
    py::object partial = system.attr("join_paths")(target_dataset_path, ".configuration.yaml.partial");
    try {
        {
            // The inner block ends the file's use before the rename below, so the text is complete
            // when it gets its final name.
            py::object file = py::module_::import("builtins").attr("open")(partial, "w");
            zorbel::Closing closing(file);
            global("yaml").attr("dump")(data, file, py::arg("default_flow_style") = false);
        }
        os.attr("replace")(partial, path);
    } catch (py::error_already_set&) {
        // A failed clean-up, such as when the partial file was never created, is dropped so that
        // the first error is the one rethrown.
        try {
            os.attr("unlink")(partial);
        } catch (py::error_already_set&) {}
        throw;
    }
}

// The tag is YAML's ordinary sequence tag, so the value loads back as a plain list.
inline py::object flow_list_rep(py::object dumper, py::object data) {
    return dumper.attr("represent_sequence")("tag:yaml.org,2002:seq", data, py::arg("flow_style") = true);
}

inline void define(py::module_& m) {
    m.def("display_time", &display_time, py::arg("seconds"));
    m.def("create_configuration_file", &create_configuration_file, py::arg("manifest"),
          py::arg("dataset_name"), py::arg("target_dataset_path"));
    py::object list_type = py::module_::import("builtins").attr("list");
    // A type of its own is needed because PyYAML looks representers up by exact type: plain lists
    // keep the block style.
    m.attr("FlowList") = zorbel::make_class(m, "FlowList", py::make_tuple(list_type));
    m.def("flow_list_rep", &flow_list_rep, py::arg("dumper"), py::arg("data"));
    m.attr("yaml").attr("add_representer")(m.attr("FlowList"), m.attr("flow_list_rep"));
    m.def("create_yolov8_configuration_file", &create_yolov8_configuration_file, py::arg("manifest"),
          py::arg("dataset_name"), py::arg("target_dataset_path"), py::arg("kpt_shape"), py::arg("flip_idx"));
}

}  // namespace zorbel::setup::config
