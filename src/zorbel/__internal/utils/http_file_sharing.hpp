// download_file_from_google_drive: one synchronous download from the file-sharing service,
// confirming its download warning when the first reply asks for it.
#pragma once

#include <zorbel/closing.hpp>
#include <zorbel/console.hpp>
#include <zorbel/module.hpp>

namespace zorbel::http::file_sharing {

// Fetches one file from the file-sharing service over a requests session and writes it to disk
// behind a byte bar. The session made by the entry function carries both possible requests, so
// cookies set by the first reply go out again with the confirming one. Whichever reply is current
// after that step must pass the status check before the bar and the destination are opened, and
// its body is then copied chunk by chunk.
constexpr int CHUNK_SIZE = 1024;

// Cookie values are confirmation secrets: shown masked.
inline const char* const MASK = "***";

inline void download(py::object session, py::object id, py::object destination, py::object total_size) {
    py::object address = global("FILE_SHARING_DOWNLOAD_URL");
    py::dict params;
    params["id"] = id;
    py::object response = session.attr("get")(address, py::arg("params") = params, py::arg("stream") = true);

    py::object token = py::none();
    // The first cookie whose name starts with "download_warning" supplies the token and ends the
    // search. Without one the token stays none, and the first reply is itself streamed as the
    // file.
    for (py::handle cookie : response.attr("cookies")) {
        py::object name = cookie.attr("name");
        zorbel::print_line(py::str("{} : {}").format(name, MASK));
        if (zorbel::truthy(py::str(name).attr("startswith")("download_warning"))) {
            token = cookie.attr("value");
            break;
        }
    }
    if (!token.is_none() && zorbel::truthy(token)) {
        py::dict confirm_params;
        confirm_params["id"] = id;
        confirm_params["confirm"] = token;
        py::dict shown;
        shown["id"] = id;
        shown["confirm"] = MASK;
        zorbel::print_line(shown);
        // The streamed first reply still holds its connection, so it is closed before the variable
        // is reused; the guard below covers only the final reply.
        response.attr("close")();
        response = session.attr("get")(address, py::arg("params") = confirm_params, py::arg("stream") = true);
    }
    zorbel::Closing closing_response(response);
    response.attr("raise_for_status")();  // an error page is never stored as the file

    bool use_ascii = global("system").attr("get_os_name")().equal(py::str("Windows"));
    py::object bar = global("tqdm").attr("tqdm")(
        py::arg("total") = total_size, py::arg("unit") = "B", py::arg("unit_scale") = true,
        py::arg("unit_divisor") = 1024, py::arg("dynamic_ncols") = true,
        py::arg("ascii") = use_ascii ? py::object(py::bool_(true)) : py::object(py::none()),
        py::arg("file") = py::module_::import("sys").attr("stdout"));
    zorbel::Closing closing_bar(bar);
    // Opening with "wb" empties an existing destination, so this must stay after the status check.
    py::object file = py::module_::import("builtins").attr("open")(destination, "wb");
    zorbel::Closing closing_file(file);
    py::object write = file.attr("write");
    py::object flush = file.attr("flush");
    py::object advance = bar.attr("update");
    // A body of 2500 bytes arrives as chunks of at most 1024, e.g. 1024, 1024 and 452.
    for (py::handle chunk : response.attr("iter_content")(CHUNK_SIZE)) {
        Py_ssize_t count = py::len(chunk);
        if (count == 0) continue;
        advance(count);
        write(chunk);
        flush();
    }
}

inline void download_file_from_google_drive(py::object id, py::object destination, py::object total_size) {
    py::object session = global("requests").attr("Session")();
    zorbel::Closing closing(session);
    download(session, id, destination, total_size);
}

inline void define(py::module_& m) {
    m.def("download_file_from_google_drive", &download_file_from_google_drive, py::arg("id"),
          py::arg("destination"), py::arg("total_size"));
}

}  // namespace zorbel::http::file_sharing
