// The pull's own files in the dataset folder, the manifests it refuses before anything is
// fetched, and how a pull that ended early (killed, cancelled, failed) is settled by the next.
//
// A data file only ever reaches its final name whole: it is downloaded to a temporary name
// beside it and renamed. While a pull runs, "old_manifest.json" holds the basis (for every key
// it lists, the file is either missing or holds that entry's bytes, and no other data file is
// there) and "new_manifest.json" the manifest being pulled. A pull that finds the latter left
// behind folds it into the basis first: files whose tag differs between the two may hold
// either version and are removed, temporary files are removed, and keys only the interrupted
// pull knew join the basis (their files, if any, came whole from that pull), so the deletion
// pass removes what the new manifest no longer lists.
#pragma once

#include <pybind11/pybind11.h>

#include <zorbel/errors.hpp>
#include <zorbel/module.hpp>

#include <algorithm>
#include <string>

#include "setup_paths.hpp"

namespace zorbel::setup::pull_files {

inline const char* const MANIFEST = "manifest.json";
inline const char* const MANIFEST_DOWNLOAD = "manifest.json.download";  // the manifest as it arrives
inline const char* const OLD_MANIFEST = "old_manifest.json";
inline const char* const NEW_MANIFEST = "new_manifest.json";
inline const char* const CONFIGURATION = "configuration.yaml";
inline const char* const BOOKKEEPING[] = {MANIFEST, MANIFEST_DOWNLOAD, OLD_MANIFEST, NEW_MANIFEST,
                                          CONFIGURATION};
// Temporary names of data files begin with this; no key may use it.
inline const char* const PART_PREFIX = ".zorbel-part-";

template <class... Pieces>
py::object join(Pieces&&... pieces) {
    return global("system").attr("join_paths")(std::forward<Pieces>(pieces)...);
}

inline bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

inline bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// What a file of the folder's own is written through first: ".<name>.<token>.tmp" beside it.
inline bool is_bookkeeping_temporary(const std::string& name) {
    if (!ends_with(name, ".tmp")) return false;
    for (const char* own : BOOKKEEPING)
        if (starts_with(name, std::string(".") + own + ".")) return true;
    return false;
}

inline bool is_bookkeeping(const std::string& name) {
    for (const char* own : BOOKKEEPING)
        if (name == own) return true;
    return is_bookkeeping_temporary(name);
}

// The temporary name of a data file: fixed length, so that it fits wherever the name does.
inline py::object part_path(py::handle file_path) {
    py::object os = global("os");
    py::object name = os.attr("fsencode")(os.attr("path").attr("basename")(file_path));
    py::object digest = py::module_::import("hashlib").attr("sha256")(name).attr("hexdigest")();
    return os.attr("path").attr("join")(os.attr("path").attr("dirname")(file_path),
                                        py::str(PART_PREFIX) + digest[py::slice(0, 32, 1)]);
}

inline py::object key_path(py::handle dataset_path, py::handle key) {
    return join(dataset_path, *py::list(key.attr("split")("/")));
}

[[noreturn]] inline void refuse(py::handle key, const std::string& reason) {
    zorbel::raise(
        PyExc_ValueError,
        py::str("refusing the dataset manifest: its file path {!r} {}").format(key, py::str(reason)));
}

inline std::size_t byte_length(py::handle text) { return py::len(global("os").attr("fsencode")(text)); }

inline bool is_http_scheme(py::handle scheme) {
    return scheme.equal(py::str("http")) || scheme.equal(py::str("https"));
}

// An address the download can fetch: an http(s) text that names a host, read as urllib and as
// the download's client (httpx) read it. httpx takes an authority it cannot parse (a port that
// is no number, a blank in the host) for none, and refuses the address when it sends it; a
// port above 65535 no connect takes.
inline bool is_http_address(py::handle url) {
    if (!py::isinstance<py::str>(url)) return false;
    py::module_ httpx = py::module_::import("httpx");
    py::object parts, client_url;
    try {
        parts = py::module_::import("urllib.parse").attr("urlsplit")(url);
        client_url = httpx.attr("Request")("GET", url).attr("url");
        client_url.attr("host");  // decodes the IDNA form, which may fail
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(httpx.attr("InvalidURL"))) throw;
        return false;
    }
    if (!is_http_scheme(parts.attr("scheme")) || !truthy(parts.attr("hostname"))) return false;
    py::object port = client_url.attr("port");
    return is_http_scheme(client_url.attr("scheme")) && truthy(client_url.attr("raw_host")) &&
           (port.is_none() || port.cast<long long>() <= 65535);
}

// Every key of a new manifest, checked before anything is fetched: a place inside the folder,
// none of the pull's own names, no longer than the file system allows, a record with "url"
// and "etag" whose "url" is an http(s) address, and no key that is the folder of another.
inline void check_new_manifest(py::object dataset_path, py::object files) {
    if (!py::isinstance<py::dict>(files))
        zorbel::raise(PyExc_ValueError, "refusing the dataset manifest: its \"files\" is not a mapping");
    py::object os = global("os");
    long name_max = os.attr("pathconf")(dataset_path, "PC_NAME_MAX").cast<long>();
    long path_max = os.attr("pathconf")(dataset_path, "PC_PATH_MAX").cast<long>();
    py::object absolute = os.attr("path").attr("abspath")(dataset_path);
    py::set keys, folders;
    for (auto [key, entry] : py::reinterpret_borrow<py::dict>(files)) {
        py::list pieces = paths::checked_pieces(key, "dataset file path");
        paths::inside(dataset_path, key, "dataset file path");
        if (is_bookkeeping(py::str(pieces[0]).cast<std::string>()))
            refuse(key, "names one of the pull's own files");
        for (py::handle piece : pieces) {
            if (starts_with(py::str(piece).cast<std::string>(), PART_PREFIX))
                refuse(key, "uses a name kept for the pull's temporary files");
            if (static_cast<long>(byte_length(piece)) > name_max)
                refuse(key, py::str("has a name longer than the file system allows ({} bytes)")
                                .format(name_max)
                                .cast<std::string>());
        }
        py::object full = key_path(absolute, key);
        if (static_cast<long>(std::max(byte_length(full), byte_length(part_path(full)))) >= path_max)
            refuse(key, py::str("is longer than the file system allows ({} bytes)")
                            .format(path_max)
                            .cast<std::string>());
        if (!py::isinstance<py::dict>(entry) || !entry.contains("url") || !entry.contains("etag"))
            refuse(key, "has no record with \"url\" and \"etag\"");
        if (!is_http_address(entry[py::str("url")]))
            refuse(key, "has a \"url\" that is not an http(s) address");
        keys.add(key);
        for (Py_ssize_t i = 1; i < static_cast<Py_ssize_t>(py::len(pieces)); ++i)
            folders.add(py::str("/").attr("join")(pieces[py::slice(0, i, 1)]));
    }
    for (py::handle folder : folders)
        if (keys.contains(folder)) refuse(folder, "names a file that other paths of it use as a folder");
}

// Removes a file if it is there; a path that holds no file (nothing, a folder, a file where a
// folder would be) has nothing to remove.
inline void remove_if_present(py::handle path) {
    try {
        global("os").attr("unlink")(path);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_FileNotFoundError) && !e.matches(PyExc_NotADirectoryError) &&
            !e.matches(PyExc_IsADirectoryError))
            throw;
    }
}

// Temporary files of the folder's own files that a killed write left behind.
inline void remove_bookkeeping_temporaries(py::object dataset_path) {
    for (py::handle name : global("os").attr("listdir")(dataset_path))
        if (is_bookkeeping_temporary(py::str(name).cast<std::string>()))
            remove_if_present(join(dataset_path, name));
}

// Folds the manifest of a pull that ended early into the basis `old_files` (see the top of
// this file), stores the result as the basis and drops the interrupted manifest. Returns the
// new basis' files. Running it again after it was itself interrupted gives the same result.
inline py::dict settle_interrupted_pull(py::object dataset_path, py::object old_manifest_path,
                                        py::dict old_files, py::object new_manifest_path) {
    py::object io_operations = global("io_operations");
    py::object interrupted = io_operations.attr("get_json_data_from_file")(new_manifest_path);
    py::dict interrupted_files = interrupted[py::str("files")];
    for (auto item : interrupted_files) paths::inside(dataset_path, item.first, "dataset file path");
    py::dict basis = old_files.attr("copy")();
    for (auto [key, entry] : interrupted_files) {
        py::object path = key_path(dataset_path, key);
        remove_if_present(part_path(path));
        if (!old_files.contains(key))
            basis[key] = entry;
        else if (!old_files[key][py::str("etag")].equal(entry[py::str("etag")]))
            remove_if_present(path);
    }
    py::dict record;
    record["files"] = basis;
    record["classes"] = interrupted.attr("get")("classes", py::list());
    io_operations.attr("save_json_to_new_file")(old_manifest_path, record);
    io_operations.attr("remove_file")(new_manifest_path);
    return basis;
}

}  // namespace zorbel::setup::pull_files
