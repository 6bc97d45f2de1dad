// DatasetTranslator: the translation task around the three formats.
#pragma once

#include <zorbel/coro.hpp>
#include <zorbel/errors.hpp>
#include <zorbel/methods.hpp>
#include <zorbel/module.hpp>

#include <string>

#include "setup_ocr.hpp"
#include "setup_paths.hpp"
#include "setup_pull.hpp"
#include "setup_yolo.hpp"

namespace zorbel::setup::translator {

using zorbel::coro::Coro;

// This name goes into private_name both where methods are registered in define and where they are
// looked up in translate and translate_folders. The two sides must use the same string, or the
// lookup on self finds no attribute.
inline const char* const TRANSLATOR = "DatasetTranslator";

// The event loop is taken at construction, and translate later schedules its task on that loop.
// The object therefore has to be built where asyncio can supply the loop that will run the work.
inline void initialise(py::object self, py::object args, py::object remote, py::object retry,
                       py::object from_cli) {
    self.attr("args") = args;
    self.attr("remote") = remote;
    self.attr("retry") = retry;
    self.attr("from_cli") = from_cli;
    self.attr("translating") = false;
    self.attr("task") = py::none();
    self.attr("loop") = global("asyncio").attr("get_event_loop")();
}

// Returns as soon as the task is scheduled, without waiting for the translation. The task is kept
// on self because cancel needs it, and because asyncio itself holds only a weak reference to a
// running task.
inline Coro translate(py::object self) {
    self.attr("translating") = true;
    self.attr("task") = self.attr("loop").attr("create_task")(
        self.attr(zorbel::private_name(TRANSLATOR, "translate").c_str())());
    co_return py::none();
}

// Asks the task to stop and does not wait until it has. It relies on an earlier translate, which
// is what replaces the None stored by initialise with a task.
inline Coro cancel(py::object self) {
    self.attr("task").attr("cancel")();
    co_return py::none();
}

// Removing the target would take the source with it.
inline void refuse_overlap(py::object source, py::object target) {
    // Links are resolved first, so two spellings of one folder compare equal: a target that is a
    // link to the source is refused just like the source path itself.
    py::object realpath = global("os").attr("path").attr("realpath");
    if (realpath(source).equal(realpath(target)) || paths::stays_inside(source, target))
        zorbel::raise(PyExc_ValueError,
                      py::str("refusing to translate {!r} into {!r}: the output folder would "
                              "remove the input dataset")
                          .format(source, target));
}

// The step that produces a format; none for a text that names no format.
inline const char* step_of(py::handle format) {
    // The second text of each pair must match a name registered in define, since translate_folders
    // looks the step up on self. Both are string literals, so the returned pointer stays valid
    // after the call.
    static const std::pair<const char*, const char*> steps[] = {
        {"yolo_darknet", "to_yolo_darknet"}, {"yolov8", "to_yolov8"}, {"paddleocr", "to_paddle_ocr"}};
    // The comparison is Python's own equality, so a format that is None or a number simply matches
    // no entry and falls through to the null result.
    for (auto [name, step] : steps)
        if (format.equal(py::str(name))) return step;
    return nullptr;
}

// A mistyped command must not cost the output folder, often the last good translation: the
// input folder and the format are checked before anything is removed.
inline void refuse_mistyped_command(py::object source, py::object format) {
    if (!truthy(global("io_info").attr("folder_exists")(source)))
        zorbel::raise(PyExc_FileNotFoundError,
                      py::str("refusing to translate: the input folder {!r} does not exist").format(source));
    if (!step_of(format))
        zorbel::raise(PyExc_ValueError,
                      py::str("refusing to translate into the format {!r}: the formats are yolo_darknet, "
                              "yolov8 and paddleocr")
                          .format(format));
}

// The earlier result is renamed out of the way, in one step, before it is removed: at no moment
// does its configuration file lie beside a tree that is partly gone. A removal cut short leaves
// only that hidden folder, which the next translation into the same target removes first.
inline void remove_earlier_result(py::object target) {
    py::object os = global("os"), os_path = os.attr("path"), io_operations = global("io_operations");
    // An absolute path has no trailing slash, so "out/" still gives the base name "out"; taken
    // from the raw text, the base name would be empty.
    py::object absolute = os_path.attr("abspath")(target);
    // For /data/out this is /data/.out.being-removed. Staying in the same parent folder is what
    // lets a plain rename do the move.
    py::object aside =
        os_path.attr("join")(os_path.attr("dirname")(absolute),
                             py::str(".{}.being-removed").format(os_path.attr("basename")(absolute)));
    // Done before the test for an existing target, so a leftover goes even when there is no
    // earlier result. It also has to be gone before the rename, which fails onto a folder that
    // still has content.
    if (truthy(os_path.attr("lexists")(aside))) io_operations.attr("remove_folder")(aside);
    if (!truthy(global("io_info").attr("folder_exists")(target))) return;
    // A link is not renamed: its removal fails as it always has.
    if (truthy(os_path.attr("islink")(absolute))) {
        io_operations.attr("remove_folder")(target);
        return;
    }
    try {
        os.attr("rename")(absolute, aside);
    } catch (py::error_already_set& e) {
        // Errors that is_ordinary does not accept travel on unchanged; the others become a
        // FolderRemovalError that names the target as the caller gave it, not the hidden path.
        if (!zorbel::is_ordinary(e)) throw;
        zorbel::raise_instead(
            global("io_exceptions").attr("FolderRemovalError")(py::str("couldn't remove ") + py::str(target)),
            e);
    }
    io_operations.attr("remove_folder")(aside);
}

// The file operations turn a Ctrl-C into their own failure; the translation passes it on as
// the interrupt it was.
inline bool interrupted_operation(const py::error_already_set& e) {
    // Only a FileOperationError can hide an interrupt here. Python keeps the exception that was
    // being handled when another was raised as its context, and that is where the
    // KeyboardInterrupt is found.
    if (!e.matches(global("io_exceptions").attr("FileOperationError"))) return false;
    // The call hands over a reference, or null when there is no context. The match is therefore
    // guarded against null, and made before the reference is released.
    PyObject* context = PyException_GetContext(e.value().ptr());  // new
    bool interrupt = context && PyErr_GivenExceptionMatches(context, PyExc_KeyboardInterrupt);
    Py_XDECREF(context);
    return interrupt;
}

inline Coro translate_folders(py::object self, py::object args);

// This is the body of the task that translate schedules. It wraps translate_folders with the
// status messages for a remote and with the handling of interrupts.
inline Coro run(py::object self) {
    py::object remote = self.attr("remote");
    const bool reporting = pull::has_remote(remote);
    if (reporting) {
        // The wrapped form replaces args on self, not just in a local, because the format steps
        // read self.args again later, for example for the dataset name.
        self.attr("args") = global("other").attr("DictionaryObject")(self.attr("args"));
        co_await pull::send_status(remote, "TRANSLATING_DATASET");
    }
    bool interrupted = false;
    try {
        co_await translate_folders(self, self.attr("args"));
    } catch (py::error_already_set& e) {
        if (!interrupted_operation(e)) throw;
        interrupted = true;
    }
    // The catch block only sets a flag, and the interrupt is raised once that block has ended.
    // PyErr_SetNone sets Python's error indicator, and the error_already_set constructor takes the
    // exception from there, so the two lines belong together in this order.
    if (interrupted) {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        throw py::error_already_set();
    }
    global("log").attr("info")("dataset translated successfully");
    self.attr("translating") = false;
    // Reached only if translate_folders returned without an exception, so a remote is not told of
    // a success that did not happen.
    if (reporting) co_await pull::send_status(remote, "DATASET_TRANSLATED");
    co_return py::none();
}

inline Coro translate_folders(py::object self, py::object args) {
    py::object source, target, format;
    // Without the command line, both folders are derived from the configured dataset folders, and
    // the names taken from args pass through paths::inside. With it, the paths are used as given,
    // after refuse_mistyped_command.
    if (!truthy(self.attr("from_cli"))) {
        py::object config = global("config");
        py::object datasets = config.attr("get_datasets_folder_path")(args.attr("field_path_name"),
                                                                      args.attr("subfield_path_name"));
        py::object dataset = paths::inside(datasets, args.attr("dataset"), "dataset name");
        py::object formats = config.attr("get_dataset_formats_path")(dataset);
        source = config.attr("get_dataset_format_path")(dataset, config.attr("dataset_format_path_name"));
        target = paths::inside(formats, args.attr("label_format"), "label format");
        format = args.attr("label_format");
    } else {
        source = args.attr("input");
        target = args.attr("output");
        format = args.attr("format");
        refuse_mistyped_command(source, format);
    }
    // The order matters: every check must come before remove_earlier_result, because after that
    // call the previous output is no longer in place.
    refuse_overlap(source, target);
    remove_earlier_result(target);
    if (const char* step = step_of(format)) {
        // The step is called through self under its private name, so it runs the function define
        // registered. Only the two paths are passed; anything else the step needs it reads from
        // self.
        py::object converting = self.attr(zorbel::private_name(TRANSLATOR, step).c_str())(source, target);
        co_await converting;
    }
    co_return py::none();
}

inline void define(py::module_& m) {
    py::object cls = zorbel::make_class(m, "DatasetTranslator");
    zorbel::add_method(m, cls, "__init__", &initialise, py::arg("self"), py::arg("args"),
                       py::arg("remote") = py::none(), py::arg("retry") = false, py::arg("from_cli") = false);
    zorbel::add_method(m, cls, "translate", &translate, py::arg("self"));
    zorbel::add_method(m, cls, "cancel", &cancel, py::arg("self"));
    // The task body is registered under the private form of "translate", beside the public method
    // of that name. The public one schedules, this one does the work.
    zorbel::add_method(m, cls, zorbel::private_name(TRANSLATOR, "translate").c_str(), &run, py::arg("self"));
    zorbel::add_method(m, cls, zorbel::private_name(TRANSLATOR, "to_yolo_darknet").c_str(),
                       &yolo::to_yolo_darknet, py::arg("self"), py::arg("source_dataset_path"),
                       py::arg("target_dataset_path"));
    zorbel::add_method(m, cls, zorbel::private_name(TRANSLATOR, "to_yolov8").c_str(), &yolo::to_yolov8,
                       py::arg("self"), py::arg("source_dataset_path"), py::arg("target_dataset_path"));
    zorbel::add_method(m, cls, zorbel::private_name(TRANSLATOR, "to_paddle_ocr").c_str(), &ocr::to_paddle_ocr,
                       py::arg("self"), py::arg("source_dataset_path"), py::arg("target_dataset_path"));
    m.attr("DatasetTranslator") = cls;
}

}  // namespace zorbel::setup::translator
