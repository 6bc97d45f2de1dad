// Paths, links, ownership and hidden folders.
#pragma once

#include "system_common.hpp"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace zorbel::system::files {

// Every helper that calls this sees the module's current `os`, so replacing that one global
// redirects them together.
inline py::object os_path() { return global("os").attr("path"); }

// When no home folder can be found, expanduser gives its input back, so the result may be the bare
// tilde.
inline py::object get_home_path() { return os_path().attr("expanduser")("~"); }

// An absolute part discards those before it: "/a", "/b" gives "/b".
inline py::object join_paths(py::args paths) { return os_path().attr("join")(*paths); }

inline py::object get_absolute_path(py::object relative_path) {
    return os_path().attr("abspath")(relative_path);
}

// Parsing first drops query and fragment: a path "/a/b.zip" followed by "?x=1" gives "b.zip". A
// path that ends in a slash gives an empty name.
inline py::object get_filename_from_url(py::object url) {
    return os_path().attr("basename")(global("urlparse")(url).attr("path"));
}

inline void delete_file(py::object path) { global("os").attr("remove")(path); }

inline void create_file_symlink(py::object source, py::object destination) {
    global("os").attr("symlink")(source, destination);
}

// The directory flag matters on Windows only, where links to files and to folders differ; other
// systems ignore it.
inline void create_folder_symlink(py::object source, py::object destination) {
    global("os").attr("symlink")(source, destination, py::arg("target_is_directory") = true);
}

// Host account look-ups, answering as shutil.chown does.
inline std::string fs_name(const py::handle& name) {
    py::bytes encoded = py::reinterpret_steal<py::bytes>(PyUnicode_EncodeFSDefault(name.ptr()));  // new
    if (!encoded) throw py::error_already_set();
    std::string text = encoded;
    if (text.find('\0') != std::string::npos) throw py::value_error("embedded null byte");
    return text;
}

// The entry's text fields point into `buffer`, which is gone on return: callers may read only
// plain numbers such as pw_uid. An error other than ERANGE ends the search as not found.
template <class Entry, class Lookup>
bool look_up(const std::string& name, Entry& entry, Lookup lookup) {
    std::vector<char> buffer(16384);
    Entry* found = nullptr;
    // The lock stays released until return, so neither the loop nor `lookup` may touch Python
    // objects.
    py::gil_scoped_release unlocked;  // the account database may be remote (NSS)
    for (;;) {
        int error = lookup(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
        if (error != ERANGE) break;
        // ERANGE means the entry did not fit: 16384 bytes become 32768, and so on.
        buffer.resize(buffer.size() * 2);
    }
    return found != nullptr;
}

// None becomes -1, which tells chown to leave that id alone. Any other non-text passes through as
// a numeric id, while text is a name even if it is all digits.
inline py::object user_id(const py::object& user) {
    if (user.is_none()) return py::int_(-1);
    if (!PyUnicode_Check(user.ptr())) return user;
    passwd entry{};
    if (!look_up(fs_name(user), entry, getpwnam_r)) {
        PyErr_Format(PyExc_LookupError, "no such user: %R", user.ptr());
        throw py::error_already_set();
    }
    return py::int_(entry.pw_uid);
}

inline py::object group_id(const py::object& group) {
    if (group.is_none()) return py::int_(-1);
    if (!PyUnicode_Check(group.ptr())) return group;
    // The parameter `group` hides the type of the same name, hence `struct`.
    struct group entry {};
    if (!look_up(fs_name(group), entry, getgrnam_r)) {
        PyErr_Format(PyExc_LookupError, "no such group: %R", group.ptr());
        throw py::error_already_set();
    }
    return py::int_(entry.gr_gid);
}

inline void chown(py::object path, py::object user, py::object group, py::object recursive) {
    // Without a group the user's value serves for both: user 1000 also sets group 1000, and a user
    // name must then exist as a group name.
    if (group.is_none()) group = user;
    if (!truthy(recursive) || truthy(global("io_info").attr("file_exists")(path))) {
        global("shutil").attr("chown")(path, user, group);
        return;
    }
    py::object os = global("os");
    py::object uid, gid;
    for (py::handle step : os.attr("walk")(path)) {
        // The ids are resolved once, at the first step. A walk that yields nothing therefore looks
        // up nothing and raises nothing.
        if (!uid) {
            if (user.is_none() && group.is_none()) throw py::value_error("user and/or group must be set");
            uid = user_id(user);
            gid = group_id(group);
        }
        py::object root = step[py::int_(0)];
        os.attr("chown")(root, uid, gid);
        // Entries are links or real entries: a link changes itself, never what it points at.
        for (int kind : {1, 2}) {
            // A step is (root, folders, files), so 1 and 2 pick the two lists of names.
            for (py::handle name : step[py::int_(kind)]) {
                os.attr("chown")(os.attr("path").attr("join")(root, name), uid, gid,
                                 py::arg("follow_symlinks") = false);
            }
        }
        // Lets Ctrl-C stop a long walk between folders; those already done keep their new owner.
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
}

inline void hide_folder(py::object path) {
    py::object os = os_name();
    py::list arguments;
    if (is(os, "Windows")) {
        arguments.append("attrib");
        arguments.append("+H");
    } else if (is(os, "Darwin")) {
        arguments.append("chflags");
        arguments.append("hidden");
    } else {
        return;
    }
    // An argument list runs without a shell, so the path needs no quoting.
    arguments.append(py::str(path));
    // Hiding is best effort: neither the exit code nor the result of failure_of is looked at.
    failure_of([&] { global("subprocess").attr("call")(arguments); });
}

inline void define(py::module_& m) {
    // Paths, links, ownership and hidden folders.
    m.def("get_home_path", &get_home_path);
    m.def("join_paths", &join_paths);
    m.def("get_absolute_path", &get_absolute_path, py::arg("relative_path"));
    m.def("get_filename_from_url", &get_filename_from_url, py::arg("url"));
    m.def("delete_file", &delete_file, py::arg("path"));
    m.def("create_file_symlink", &create_file_symlink, py::arg("source"), py::arg("destination"));
    m.def("create_folder_symlink", &create_folder_symlink, py::arg("source"), py::arg("destination"));
    m.def("chown", &chown, py::arg("path"), py::arg("user"), py::arg("group") = py::none(),
          py::arg("recursive") = false);
    m.def("hide_folder", &hide_folder, py::arg("path"));
}

}  // namespace zorbel::system::files
