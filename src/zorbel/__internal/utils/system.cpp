// System utilities: host identity and facts, the machine specifications record, shell commands
// and package installation, paths and ownership, and the raw-code switch with the loading of
// algorithm code folders.
//
// Every import, setting and switch is a module global looked up at each use, and the functions
// reach one another through the module too, so callers and tests may replace any of them.
#include "system_code.hpp"
#include "system_common.hpp"
#include "system_files.hpp"
#include "system_host.hpp"
#include "system_shell.hpp"

#include <string>

ZORBEL_MODULE(system, m) {
    zorbel::import_all(m, {"platform",
                           "os",
                           "getpass",
                           "shutil",
                           {"datetime", "datetime", "datetime"},
                           {"timezone", "datetime", "timezone"},
                           {"io_info", ".io.info"},
                           "subprocess",
                           "sys",
                           "socket",
                           {"urlparse", "urllib.parse", "urlparse"},
                           "importlib",
                           "pkgutil",
                           "asyncio"});
    // The GPU list comes from the NVIDIA driver's query program; no GPU library is needed.
    zorbel::import_lazily(m, {"psutil", "requests", "distro", "cpuinfo"});

    m.attr("using_raw_code") = true;
    m.attr("public_ip") = py::none();
    m.attr("PUBLIC_IP_CHECK_URL") = "https://api.ipify.org";

    zorbel::system::host::define(m);
    zorbel::system::shell::define(m);
    zorbel::system::files::define(m);
    zorbel::system::code::define(m);
}
