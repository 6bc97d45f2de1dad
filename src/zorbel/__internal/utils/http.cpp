// The platform's REST transport (HttpRequest, ApiReply, HttpConnectionException), the
// resumable file download and the file-sharing download.
#include <pybind11/pybind11.h>

#include <zorbel/module.hpp>
#include "http_download.hpp"
#include "http_file_sharing.hpp"
#include "http_request.hpp"

namespace py = pybind11;

ZORBEL_MODULE(http, m) {
    zorbel::import_all(m, {{"accounts_persistance", "zorbel.__internal.data.persistance.accounts"},
                           {"user_auth", "zorbel.__internal.data.user.authentication"},
                           {"system", "zorbel.__internal.utils.system"},
                           {"log", "zorbel.__internal.utils.log"},
                           {"io_info", "zorbel.__internal.utils.io.info"},
                           "asyncio",
                           "json",
                           "time"});
    zorbel::import_lazily(m, {"urllib3", "httpx", "aiofiles", "tqdm", "requests"});

    // Seconds a REST request waits for a connection and then for each read of the reply.
    m.attr("CONNECT_TIMEOUT") = 10;
    m.attr("READ_TIMEOUT") = 60;
    // The file-sharing service's direct-download address; its own query asks for a download.
    m.attr("FILE_SHARING_DOWNLOAD_URL") = "https://docs.google.com/uc?export=download";

    zorbel::http::request::define(m);
    zorbel::http::download::define(m);
    zorbel::http::file_sharing::define(m);
}
