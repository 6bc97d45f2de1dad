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
    using namespace zsys;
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

    // Host identity and environment.
    m.def("get_os_name", &get_os_name);
    m.def("get_os_user_name", &get_os_user_name);
    m.def("is_64bits", &is_64bits);
    m.def("get_linux_distribution_info", &get_linux_distribution_info);
    m.def("is_inside_google_colab", &is_inside_google_colab);
    m.def("is_inside_container", &is_inside_container);
    m.def("is_inside_gcloud_vm", &is_inside_gcloud_vm);

    // Machine specifications and network facts.
    m.def("get_machine_specifications", &get_machine_specifications);
    m.def("get_public_ip", &get_public_ip);
    m.def("get_private_ip", &get_private_ip);
    m.def("get_free_tcp_port", &get_free_tcp_port);

    // Host report.
    m.def("get_os_information", &get_os_information);
    m.def("get_cpu_information", &get_cpu_information);
    m.def("get_gpu_information", &get_gpu_information);
    m.def("get_memory_information", &get_memory_information);
    m.def("get_boot_information", &get_boot_information);
    m.def("get_all_information", &get_all_information);

    // Shell commands and package installation.
    m.def("run_command", &run_command, py::arg("command"));
    m.def("run_commands", &run_commands, py::arg("commands"));
    m.def("run_executable_file", &run_executable_file, py::arg("path"), py::arg("priviliged") = false);
    m.def("program_exists", &program_exists, py::arg("program_name"));
    m.def("pip_install", &pip_install, py::arg("packages"));
    m.def("install_packages", &install_packages, py::arg("requirements_path"));
    m.def("install_package_list", &install_package_list, py::arg("packages"));
    m.def("uninstall_packages", &uninstall_packages, py::arg("requirements_path"));
    m.def("delete_gcloud_vm", &delete_gcloud_vm);

    // Paths, links, ownership and hidden folders.
    m.def("get_home_path", &get_home_path);
    m.def("join_paths", &join_paths);
    m.def("get_absolute_path", &get_absolute_path, py::arg("relative_path"));
    m.def("get_filename_from_url", &get_filename_from_url, py::arg("url"));
    m.def("delete_file", &delete_file, py::arg("path"));
    m.def("create_file_symlink", &create_file_symlink, py::arg("source"), py::arg("destination"));
    m.def("create_folder_symlink", &create_folder_symlink, py::arg("source"), py::arg("destination"));
    m.def("chown", &zsys::chown, py::arg("path"), py::arg("user"), py::arg("group") = py::none(),
          py::arg("recursive") = false);
    m.def("hide_folder", &hide_folder, py::arg("path"));

    // Raw-code switch and algorithm code loading.
    m.def("is_using_raw_code", &is_using_raw_code);
    m.def("set_using_raw_code", &set_using_raw_code, py::arg("value"));
    m.def("load_code_path", &load_code_path, py::arg("code_path"));
    m.def("unload_code_path", &unload_code_path, py::arg("code_path"));
    m.def("import_class", &import_class, py::arg("module"), py::arg("class_name"));
}
