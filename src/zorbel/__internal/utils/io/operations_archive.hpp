// Unpacking archives without writing outside the destination. The format is chosen by the
// archive's name as the standard library would; zip and tar members are filtered here (this
// interpreter's tarfile has no extraction filter): absolute names, names with a ".." step, links
// pointing out, anything that would land outside through a link already present, and device
// and FIFO members are skipped, each named in a warning line on standard error; set-id and
// world-write bits are cleared from the modes that are kept.
#pragma once

#include <pybind11/pybind11.h>

#include <zorbel/closing.hpp>
#include <zorbel/console.hpp>
#include <zorbel/module.hpp>

#include <string>

namespace zorbel::operations::archive {

namespace py = pybind11;

struct ArchiveContext {
    py::object os;
    py::object path;  // os.path
    py::object real_root;
    py::object archive_name;

    ArchiveContext(py::object os_module, const py::object& destination, py::object filename)
        : os(std::move(os_module)),
          path(os.attr("path")),
          real_root(path.attr("realpath")(destination)),
          archive_name(std::move(filename)) {}

    // One line per member left out, so a partial extraction does not pass unseen.
    void refuse(const py::object& member_name, const char* why) const {
        py::object line =
            py::str("warning: not extracted from {}: {} ({})").format(archive_name, member_name, why);
        zorbel::print_error_line(line);
    }

    // True when `target` (links resolved) is the destination or lies below it.
    bool inside(const py::object& target) const {
        py::object real = path.attr("realpath")(target);
        py::list both;
        both.append(real_root);
        both.append(real);
        return path.attr("commonpath")(both).equal(real_root);
    }
};

// A member name is refused when it is absolute or has a parent-folder step.
inline bool unsafe_name(const std::string& name) {
    if (name.empty() || name.front() == '/' || name.front() == '\\') return true;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find_first_of("/\\", start);
        if (end == std::string::npos) end = name.size();
        if (name.compare(start, end - start, "..") == 0 && end - start == 2) return true;
        start = end + 1;
    }
    return false;
}

constexpr const char* kUnsafeName = "an absolute name or a parent-folder step";
constexpr const char* kOutside = "it would land outside the destination";

// A file where a member needs a folder (a link-typed zip member is unpacked as a plain file)
// fails the extraction with the package's own error, naming the member.
[[noreturn]] inline void raise_blocked(const ArchiveContext& ctx, const py::object& name,
                                       py::error_already_set& e) {
    py::object cls = zorbel::global("exceptions").attr("ArchiveExtractionError");
    py::object error = cls(py::str("couldn't extract {} from {}: a file stands where a folder is needed")
                               .format(name, ctx.archive_name));
    zorbel::raise_instead(error, e);
}

inline void unpack_zip(ArchiveContext& ctx, const py::object& filename, const py::object& destination,
                       const py::object& shutil) {
    py::module_ zipfile = py::module_::import("zipfile");
    if (!zipfile.attr("is_zipfile")(filename).cast<bool>()) {
        zorbel::raise(shutil.attr("ReadError"), py::str(filename) + py::str(" is not a zip file"));
    }
    py::object archive = zipfile.attr("ZipFile")(filename);
    zorbel::Closing closing(archive);
    for (py::handle info : archive.attr("infolist")()) {
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        py::object name = info.attr("filename");
        if (unsafe_name(name.cast<std::string>())) {
            ctx.refuse(name, kUnsafeName);
            continue;
        }
        py::object target = ctx.path.attr("join")(destination, *name.attr("split")("/"));
        if (!ctx.inside(target)) {
            ctx.refuse(name, kOutside);
            continue;
        }
        py::object folder = ctx.path.attr("dirname")(target);
        try {
            if (!ctx.path.attr("isdir")(folder).cast<bool>()) ctx.os.attr("makedirs")(folder);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_FileExistsError) && !e.matches(PyExc_NotADirectoryError)) throw;
            raise_blocked(ctx, name, e);
        }
        if (name.attr("endswith")("/").cast<bool>()) continue;
        py::object source = archive.attr("open")(info);
        zorbel::Closing source_closing(source);
        py::object out = py::module_::import("builtins").attr("open")(target, "wb");
        zorbel::Closing out_closing(out);
        shutil.attr("copyfileobj")(source, out);
    }
}

inline void unpack_tar(ArchiveContext& ctx, const py::object& filename, const py::object& destination,
                       const py::object& shutil) {
    py::module_ tarfile = py::module_::import("tarfile");
    py::object archive;
    try {
        archive = tarfile.attr("open")(filename);
    } catch (py::error_already_set& e) {
        if (!e.matches(tarfile.attr("TarError"))) throw;
        zorbel::raise(shutil.attr("ReadError"),
                      py::str(filename) + py::str(" is not a compressed or uncompressed tar file"));
    }
    py::list folders;
    py::list links;   // (path, member name)
    py::set refused;  // normalised names of members left out, which hard links must not revive
    py::object normpath = ctx.path.attr("normpath");
    const int kept_bits = ~(04000 | 02000 | 00002);  // set-user-id, set-group-id, world-write
    zorbel::Closing closing(archive);
    for (py::handle member : archive) {
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        py::object name = member.attr("name");
        const char* refusal = nullptr;
        bool is_symlink = member.attr("issym")().cast<bool>();
        py::object target = ctx.path.attr("join")(destination, name);
        if (unsafe_name(name.cast<std::string>())) {
            refusal = kUnsafeName;
        } else if (!ctx.inside(target)) {
            refusal = kOutside;
        } else if (member.attr("isdev")().cast<bool>()) {  // character, block device or FIFO
            refusal = "a device or FIFO";
        } else if (is_symlink) {
            // A relative link target counts from the link's own folder.
            py::object pointed =
                ctx.path.attr("join")(ctx.path.attr("dirname")(target), member.attr("linkname"));
            if (!ctx.inside(pointed)) refusal = "a link pointing outside the destination";
        } else if (member.attr("islnk")().cast<bool>()) {
            // A hard link's target names a member, relative to the archive's root; tarfile
            // would unpack a target that is not on disk once more in the link's place.
            py::object pointed = ctx.path.attr("join")(destination, member.attr("linkname"));
            if (!ctx.inside(pointed))
                refusal = "a link pointing outside the destination";
            else if (refused.contains(normpath(member.attr("linkname"))))
                refusal = "a link to a member that was not extracted";
        }
        if (refusal != nullptr) {
            refused.add(normpath(name));
            ctx.refuse(name, refusal);
            continue;
        }
        member.attr("mode") = py::int_(member.attr("mode").cast<long>() & kept_bits);
        if (is_symlink) links.append(py::make_tuple(target, name));
        if (member.attr("isdir")().cast<bool>()) {
            // Folder times and modes are set after their content is written, as extractall does.
            archive.attr("extract")(member, destination, py::arg("set_attrs") = false);
            folders.append(member);
            continue;
        }
        archive.attr("extract")(member, destination);
    }
    // A link checked when written can point out once later links exist (a -> b/.., then
    // b -> .): links that end up pointing out are removed. Writes were checked one by one.
    for (py::handle link : links) {
        py::object path = link[py::int_(0)];
        if (ctx.path.attr("islink")(path).cast<bool>() && !ctx.inside(path)) {
            ctx.os.attr("unlink")(path);
            ctx.refuse(link[py::int_(1)], "a link that ends up pointing outside the destination");
        }
    }
    folders.attr("sort")(py::arg("key") = py::module_::import("operator").attr("attrgetter")("name"),
                         py::arg("reverse") = true);
    for (py::handle folder : folders) {
        py::object folder_path = ctx.path.attr("join")(destination, folder.attr("name"));
        try {
            archive.attr("chown")(folder, folder_path, false);
            archive.attr("utime")(folder, folder_path);
            archive.attr("chmod")(folder, folder_path);
        } catch (py::error_already_set& e) {
            if (!e.matches(tarfile.attr("ExtractError"))) throw;
        }
    }
}

inline void unpack_archive(py::object os, py::object shutil, py::object source, py::object destination) {
    py::object filename = os.attr("fspath")(source);
    destination = os.attr("fspath")(destination);
    // The format comes from the name, as the standard library chooses it.
    py::object format = py::none();
    for (py::handle entry : shutil.attr("get_unpack_formats")()) {
        for (py::handle extension : entry[py::int_(1)]) {
            if (filename.attr("endswith")(extension).cast<bool>()) {
                format = entry[py::int_(0)];
                break;
            }
        }
        if (!format.is_none()) break;
    }
    if (format.is_none()) {
        zorbel::raise(shutil.attr("ReadError"),
                      py::str("Unknown archive format '") + py::str(filename) + py::str("'"));
    }
    std::string name = format.cast<std::string>();
    ArchiveContext ctx(os, destination, filename);
    if (name == "zip") {
        unpack_zip(ctx, filename, destination, shutil);
    } else if (name == "tar" || name == "gztar" || name == "bztar" || name == "xztar") {
        unpack_tar(ctx, filename, destination, shutil);
    } else {
        shutil.attr("unpack_archive")(source, destination, format);  // a format registered by a caller
    }
}

}  // namespace zorbel::operations::archive
