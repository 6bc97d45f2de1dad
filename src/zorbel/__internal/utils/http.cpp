// The platform's REST transport (HttpRequest, ApiReply, HttpConnectionException), the
// resumable file download and the file-sharing download.
#include <pybind11/pybind11.h>

#include <zorbel/module.hpp>
#include "http_download.hpp"
#include "http_file_sharing.hpp"
#include "http_request.hpp"

namespace py = pybind11;

PYBIND11_MODULE(http, m) {
    zorbel::bind_globals(m);
    m.attr("accounts_persistance") = py::module_::import("zorbel.__internal.data.persistance.accounts");
    m.attr("user_auth") = py::module_::import("zorbel.__internal.data.user.authentication");
    m.attr("system") = py::module_::import("zorbel.__internal.utils.system");
    m.attr("log") = py::module_::import("zorbel.__internal.utils.log");
    m.attr("io_info") = py::module_::import("zorbel.__internal.utils.io.info");
    for (const char* name : {"asyncio", "json", "time", "urllib3", "httpx", "aiofiles", "tqdm", "requests"})
        m.attr(name) = py::module_::import(name);

    // Seconds a REST request waits for a connection and then for each read of the reply.
    m.attr("CONNECT_TIMEOUT") = 10;
    m.attr("READ_TIMEOUT") = 60;
    // The file-sharing service's direct-download address; its own query asks for a download.
    m.attr("FILE_SHARING_DOWNLOAD_URL") = "https://docs.google.com/uc?export=download";

    http_request::define(m);
    http_download::define(m);
    http_file_sharing::define(m);
}
