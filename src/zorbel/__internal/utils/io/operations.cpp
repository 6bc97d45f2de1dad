// File and folder operations, data files, persistent dictionaries and console input. The guarded
// operations replace any failure of their one library call by the package's own exception.
#include <pybind11/pybind11.h>

#include <zorbel/closing.hpp>
#include <zorbel/methods.hpp>
#include <zorbel/module.hpp>

#include <string>
#include <utility>

#include "operations_archive.hpp"

namespace py = pybind11;

namespace {

using zorbel::global;
using zorbel::truthy;

py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

// Runs `body`; a failure is raised as exceptions.<class_name>(message()) in its place.
template <typename Body, typename Message>
void guarded(const char* class_name, Body&& body, Message&& message) {
    try {
        body();
    } catch (py::error_already_set& e) {
        // Exits and cancellation are never turned into a file error; the user's interrupt is (the
        // guard takes every failure of the call, Ctrl-C included).
        if (zorbel::is_exit(e)) throw;
        zorbel::raise_instead(global("exceptions").attr(class_name)(message()), e);
    }
}

py::object text_of(const py::object& value) { return py::str(value); }

py::object concat(std::initializer_list<py::object> pieces) {
    py::object result = py::str("");
    for (const py::object& piece : pieces) result = result + piece;
    return result;
}

// Calls f(file) on path opened in mode; the file is closed on every exit. A failure to close
// after success (buffered data that cannot be flushed) is a failure of the call.
template <typename F>
py::object with_open(const py::object& path, const char* mode, F&& f) {
    py::object file = mode ? builtin("open")(path, mode) : builtin("open")(path);
    zorbel::Closing closing(file);
    return f(file);
}

// Opens a new file beside `target` for writing as text, with the mode that open(target, "w")
// would give a new file; returns (file, its path).
std::pair<py::object, py::object> open_beside(const py::object& os, const py::object& target) {
    py::object folder = os.attr("path").attr("dirname")(target);
    py::object base = os.attr("path").attr("basename")(target);
    py::object token_hex = py::module_::import("secrets").attr("token_hex");
    for (int tries = 0;; ++tries) {
        py::object name = py::str(".{}.{}.tmp").format(base, token_hex(4));
        py::object candidate = os.attr("path").attr("join")(folder, name);
        try {
            return {builtin("open")(candidate, "x"), candidate};
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_FileExistsError) || tries == 10) throw;
        }
    }
}

// The text is made and checked against the encoding that text-mode open uses before anything
// is written. It goes to a file beside the target that is then renamed over it, so a write
// that fails part way (a full disk) leaves an existing file whole. The new file keeps the old
// one's permission bits, and a link is written through, as open(path, "w") would.
void write_text_file(const py::object& path, const py::object& text) {
    if (!py::isinstance<py::str>(text)) {
        PyErr_Format(PyExc_TypeError, "write() argument must be str, not %s", Py_TYPE(text.ptr())->tp_name);
        throw py::error_already_set();
    }
    py::object encoding = py::module_::import("locale").attr("getpreferredencoding")(false);
    text.attr("encode")(encoding);
    py::object os = global("os");
    py::object target = os.attr("path").attr("realpath")(os.attr("fspath")(path));
    if (truthy(os.attr("path").attr("isdir")(target))) {
        py::tuple args = py::make_tuple(21, "Is a directory", path);
        PyErr_SetObject(PyExc_IsADirectoryError, args.ptr());  // borrowed
        throw py::error_already_set();
    }
    py::object old_mode = py::none();
    try {
        old_mode = py::module_::import("stat").attr("S_IMODE")(os.attr("stat")(target).attr("st_mode"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
    }
    auto [file, written] = open_beside(os, target);
    try {
        file.attr("write")(text);
        file.attr("close")();
        if (!old_mode.is_none()) os.attr("chmod")(written, old_mode);
        os.attr("replace")(written, target);
    } catch (py::error_already_set&) {
        try {
            file.attr("close")();
        } catch (py::error_already_set&) {}
        try {
            os.attr("unlink")(written);
        } catch (py::error_already_set&) {}
        throw;
    }
}

// ---- guarded file and folder operations ------------------------------------------------------

void create_folder_if_it_doesnt_exist(py::object path) {
    guarded(
        "FolderCreationError", [&] { global("os").attr("makedirs")(path, py::arg("exist_ok") = true); },
        [&] {
            return concat({py::str("couldn't create "), text_of(path)});
        });
}

void copy_folder(py::object source, py::object destination) {
    guarded(
        "FolderCopyError", [&] { global("shutil").attr("copytree")(source, destination); },
        [&] {
            return concat({py::str("couldn't copy folder from "), text_of(source), py::str(" to "),
                           text_of(destination)});
        });
}

void copy_file(py::object source, py::object destination) {
    guarded(
        "FileCopyError", [&] { global("shutil").attr("copyfile")(source, destination); },
        [&] {
            return concat({py::str("couldn't copy file from "), text_of(source), py::str(" to "),
                           text_of(destination)});
        });
}

void rename_entry(py::object path, py::object new_path) {
    guarded(
        "FileRenameError", [&] { global("os").attr("rename")(path, new_path); },
        [&] {
            return concat({py::str("couldn't rename "), text_of(path), py::str(" to "), text_of(new_path)});
        });
}

void remove_file(py::object path) {
    guarded(
        "FileRemovalError", [&] { global("os").attr("remove")(path); },
        [&] {
            return concat({py::str("couldn't remove "), text_of(path)});
        });
}

void remove_folder(py::object path) {
    guarded(
        "FolderRemovalError", [&] { global("shutil").attr("rmtree")(path); },
        [&] {
            return concat({py::str("couldn't remove "), text_of(path)});
        });
}

void remove_folder_if_it_exists(py::object path) {
    if (!truthy(global("os").attr("path").attr("exists")(path))) return;
    remove_folder(path);
}

// ---- unguarded operations ----------------------------------------------------------------------

void move_files_to_folder(py::object files, py::object folder) {
    for (py::handle file : files) global("shutil").attr("move")(file, folder);
}

void copy_files_to_folder(py::object files, py::object folder) {
    for (py::handle file : files) global("shutil").attr("copy")(file, folder);
}

py::object zip_folder(py::object source) {
    py::object os = global("os");
    // A missing source, or one that is no folder, fails here with the OS error; the archiver
    // itself would write an empty archive for it.
    os.attr("scandir")(source).attr("close")();
    py::object text = os.attr("fspath")(source);
    py::object base = text;
    if (py::isinstance<py::str>(text)) {
        // A trailing separator must not put the archive inside the folder being zipped.
        py::object separators = os.attr("sep");
        if (!os.attr("path").attr("altsep").is_none())
            separators = separators + os.attr("path").attr("altsep");
        py::object stripped = text.attr("rstrip")(separators);
        if (truthy(stripped)) base = stripped;
    }
    global("shutil").attr("make_archive")(base, "zip", source);
    return base + py::str(".zip");
}

void unzip_file(py::object source, py::object destination) {
    zorbel::operations::archive::unpack_archive(global("os"), global("shutil"), source, destination);
}

// ---- data files ----------------------------------------------------------------------------------

void save_json_to_new_file(py::object path, py::object data) {
    guarded(
        "JSONFileCreationError",
        [&] {
            py::object text = global("json").attr("dumps")(data, py::arg("indent") = 4);
            write_text_file(path, text);
        },
        [&] {
            return concat({py::str("couldn't save json data to "), text_of(path)});
        });
}

py::object get_json_data_from_file(py::object path) {
    py::object result;
    guarded(
        "JSONFileParseError",
        [&] {
            result = with_open(path, "r", [](py::object& file) { return global("json").attr("load")(file); });
        },
        [&] {
            return concat({py::str("couldn't parse json data from "), text_of(path)});
        });
    return result;
}

py::object get_data_from_yaml_file(py::object path) {
    py::object result;
    guarded(
        "YAMLFileParseError",
        [&] {
            result = with_open(path, nullptr, [](py::object& file) {
                py::object yaml = global("yaml");
                return yaml.attr("load")(file, py::arg("Loader") = yaml.attr("SafeLoader"));
            });
        },
        [&] {
            return concat({py::str("couldn't parse yaml data from "), text_of(path)});
        });
    return result;
}

void save_data_to_yaml_file(py::object path, py::object data) {
    guarded(
        "YAMLFileCreationError",
        [&] {
            py::object text = global("yaml").attr("dump")(data);
            write_text_file(path, text);
        },
        [&] {
            return concat({py::str("couldn't save yaml data to "), text_of(path)});
        });
}

void save_to_txt_file(py::object path, py::object data) {
    guarded(
        "TXTFileCreationError", [&] { write_text_file(path, data); },
        [&] {
            return concat({py::str("couldn't save txt data to "), text_of(path)});
        });
}

py::object open_shelve(py::object path) {
    return global("shelve").attr("open")(path, py::arg("writeback") = true);
}

// The lazy chunk generator: one read per chunk asked for, finished after the first empty read.
struct ChunkReader {
    py::object file;
    py::object chunk_size;
    bool finished = false;

    py::object next() {
        if (finished) throw py::stop_iteration();
        py::object chunk;
        try {
            chunk = file.attr("read")(chunk_size);
            if (!truthy(chunk)) {
                finish();
                throw py::stop_iteration();
            }
        } catch (py::error_already_set&) {
            finish();  // like a generator, one that raised is done
            throw;
        }
        return chunk;
    }

    void finish() {
        finished = true;
        file = py::none();
        chunk_size = py::none();
    }
};

// ---- console input -----------------------------------------------------------------------------

py::object get_console_input(py::object label, py::object type_) {
    py::object Style = global("Style");
    py::object Fore = global("Fore");
    py::object prompt =
        concat({Style.attr("BRIGHT"), Fore.attr("CYAN"), py::str("[*]"), Style.attr("RESET_ALL"),
                py::str(" "), text_of(label), py::str(": "), Style.attr("BRIGHT"), Fore.attr("CYAN")});
    if (type_.equal(py::str("text"))) return builtin("input")(prompt);
    if (type_.equal(py::str("password"))) return global("getpass")(py::arg("prompt") = prompt);
    return py::none();
}

}  // namespace

ZORBEL_MODULE(operations, m) {
    zorbel::import_all(m, {{"exceptions", "zorbel.__internal.utils.io.exceptions"},
                           "os",
                           "json",
                           "yaml",
                           "shelve",
                           {"getpass", "getpass", "getpass"},
                           {"Fore", "colorama", "Fore"},
                           {"Style", "colorama", "Style"},
                           "shutil"});

    py::class_<ChunkReader>(m, "_ChunkReader", py::module_local())
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &ChunkReader::next);
    zorbel::hide_type(m, "_ChunkReader");

    m.def("create_folder_if_it_doesnt_exist", &create_folder_if_it_doesnt_exist, py::arg("path"));
    m.def(
        "create_folders_if_they_dont_exist",
        [](py::object paths) {
            for (py::handle path : paths) global("create_folder_if_it_doesnt_exist")(path);
        },
        py::arg("paths"));
    m.def("copy_folder", &copy_folder, py::arg("source"), py::arg("destination"));
    m.def("copy_file", &copy_file, py::arg("source"), py::arg("destination"));
    m.def("rename_file", &rename_entry, py::arg("path"), py::arg("new_path"));
    m.def("rename_folder", &rename_entry, py::arg("path"), py::arg("new_path"));
    m.def("remove_file", &remove_file, py::arg("path"));
    m.def(
        "remove_files",
        [](py::object paths) {
            for (py::handle path : paths) global("remove_file")(path);
        },
        py::arg("paths"));
    m.def("remove_folder", &remove_folder, py::arg("path"));
    m.def("remove_folder_if_it_exists", &remove_folder_if_it_exists, py::arg("path"));
    m.def("move_files_to_folder", &move_files_to_folder, py::arg("files"), py::arg("folder"));
    m.def("copy_files_to_folder", &copy_files_to_folder, py::arg("files"), py::arg("folder"));
    m.def("zip_folder", &zip_folder, py::arg("source"));
    m.def("unzip_file", &unzip_file, py::arg("source"), py::arg("destination"));

    m.def("save_json_to_new_file", &save_json_to_new_file, py::arg("path"), py::arg("data"));
    m.def("get_json_data_from_file", &get_json_data_from_file, py::arg("path"));
    m.def("get_data_from_yaml_file", &get_data_from_yaml_file, py::arg("path"));
    m.def("save_data_to_yaml_file", &save_data_to_yaml_file, py::arg("path"), py::arg("data"));
    m.def("save_to_txt_file", &save_to_txt_file, py::arg("path"), py::arg("data"));
    m.def("open_shelve", &open_shelve, py::arg("path"));
    m.def(
        "read_file_in_chunks",
        [](py::object file_object, py::object chunk_size) {
            return ChunkReader{std::move(file_object), std::move(chunk_size)};
        },
        py::arg("file_object"), py::arg("chunk_size"));

    m.def("get_console_input", &get_console_input, py::arg("label"), py::arg("type_") = "text");
}
