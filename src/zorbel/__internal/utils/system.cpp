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

namespace {

void import_as(py::module_& m, const char* alias, const char* module) {
    m.attr(alias) = py::module_::import(module);
}

void import_from(py::module_& m, const char* module, const char* name) {
    m.attr(name) = py::module_::import(module).attr(name);
}

void define_module(py::module_& m);

py::module_::module_def module_definition;

}  // namespace

// The module's initialisation, written out so that a failing import reaches the importer as the
// interpreter's own error (a missing library stays a ModuleNotFoundError naming it).
PYBIND11_PLUGIN_IMPL(system) {
    PYBIND11_CHECK_PYTHON_VERSION
    PYBIND11_ENSURE_INTERNALS_READY
    auto m = py::module_::create_extension_module("system", nullptr, &module_definition);
    try {
        define_module(m);
        return m.ptr();
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
        return nullptr;
    }
}

namespace {

void define_module(py::module_& m) {
    using namespace zsys;
    zorbel::bind_globals(m);

    import_as(m, "platform", "platform");
    import_as(m, "os", "os");
    import_as(m, "getpass", "getpass");
    import_as(m, "shutil", "shutil");
    import_as(m, "psutil", "psutil");
    // The GPU list comes from the NVIDIA driver's query program; no GPU library is needed.
    import_as(m, "requests", "requests");
    import_from(m, "datetime", "datetime");
    import_from(m, "datetime", "timezone");
    std::string package = py::str(m.attr("__name__")).attr("rpartition")(".")[py::int_(0)].cast<std::string>();
    m.attr("io_info") = py::module_::import((package + ".io.info").c_str());
    import_as(m, "subprocess", "subprocess");
    import_as(m, "sys", "sys");
    import_as(m, "distro", "distro");
    import_as(m, "socket", "socket");
    import_from(m, "urllib.parse", "urlparse");
    import_as(m, "cpuinfo", "cpuinfo");
    import_as(m, "importlib", "importlib");
    import_as(m, "pkgutil", "pkgutil");
    import_as(m, "asyncio", "asyncio");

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

}  // namespace
