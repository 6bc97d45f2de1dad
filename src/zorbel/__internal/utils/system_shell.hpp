// Shell commands, executables, package installation and the cloud VM's self-deletion.
#pragma once

#include "system_common.hpp"

#include <zorbel/console.hpp>
#include <zorbel/coro.hpp>

#include <string>

namespace zorbel::system::shell {

// The command is read by the shell, so quoting is up to the caller. Its output is discarded and a
// failing exit code raises nothing; the caller must look at `returncode` in the result.
inline py::object run_command(py::object command) {
    py::object subprocess = global("subprocess");
    return subprocess.attr("run")(command, py::arg("shell") = true,
                                  py::arg("stdout") = subprocess.attr("DEVNULL"),
                                  py::arg("stderr") = subprocess.attr("DEVNULL"));
}

// On POSIX os.system gives the wait status; elsewhere it is the exit code already. A shell that
// could not be started at all (-1, no wait status) is reported as that value.
inline py::object exit_code(const py::object& os, const py::object& status) {
    try {
        // Decodes the status: 256 becomes exit code 1, and a death by signal 9 becomes -9.
        return os.attr("waitstatus_to_exitcode")(status);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return status;
    }
}

// Returns the exit status of each command, in order, so a caller can report failing lines;
// nothing here looks at them.
inline py::list run_commands(py::object commands) {
    py::list statuses;
    py::object os = global("os");
    const bool posix = py::object(os.attr("name")).equal(py::str("posix"));
    for (py::handle command : commands) {
        py::object status = os.attr("system")(command);
        statuses.append(posix ? exit_code(os, status) : status);
        // Lets a pending signal such as Ctrl-C raise between commands; the rest do not run and the
        // statuses gathered so far are not returned.
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
    return statuses;
}

inline void run_executable_file(py::object path, py::object priviliged) {
    py::object os = os_name();
    // Takes effect on Linux and Darwin only; the Windows line is the same with or without it.
    bool as_admin = truthy(priviliged);
    std::string file = py::str(path).cast<std::string>();
    std::string line;
    if (is(os, "Linux"))
        line = (as_admin ? "sudo " : "") + shell_word(os, file);
    else if (is(os, "Windows"))
        line = shell_word(os, file);
    else if (is(os, "Darwin"))
        line = std::string(as_admin ? "sudo " : "") + "open " + shell_word(os, file);
    else
        return;
    // With a file "/opt/a b" and the flag set, Linux runs sudo '/opt/a b'. The exit status is
    // dropped, so a caller does not learn of a failure.
    global("os").attr("system")(shell_line(os, py::str(line)));
}

// A bare name is searched on PATH, while one with a folder part is checked at that place; either
// way the file must be executable.
inline bool program_exists(py::object program_name) {
    return !global("shutil").attr("which")(program_name).is_none();
}

// `packages` must be text and joins the line unquoted, so "a b" installs two packages and a
// requirement containing < or > needs its own quotes. The exit status is not reported.
inline void pip_install(py::object packages) {
    zorbel::print_line();
    py::object os = os_name();
    // Running pip through the current interpreter installs into that interpreter's environment,
    // whatever pip is on PATH.
    std::string executable = py::str(global("sys").attr("executable")).cast<std::string>();
    py::object line = py::str(shell_word(os, executable) + " -m pip install ") + packages;
    global("os").attr("system")(shell_line(os, line));
    zorbel::print_line();
}

// The package installer run from `arguments` without a shell; gives (output, error output).
inline zorbel::coro::Coro run_installer(py::list arguments) {
    py::object asyncio = global("asyncio");
    py::object pipe = asyncio.attr("subprocess").attr("PIPE");
    py::object process = co_await asyncio.attr("create_subprocess_exec")(*arguments, py::arg("stdout") = pipe,
                                                                         py::arg("stderr") = pipe);
    // communicate drains both pipes while it waits; waiting alone could hang once the installer
    // fills one. The exit code is not passed on, so a failed install shows only in the error
    // output.
    py::object outputs = co_await process.attr("communicate")();
    co_return outputs;
}

// Builds a new list at each call, so callers may append to it freely.
inline py::list installer_arguments() {
    py::list arguments;
    arguments.append(global("sys").attr("executable"));
    for (const char* word : {"-m", "pip", "install"}) arguments.append(word);
    return arguments;
}

// The path is taken by value because the coroutine frame must keep it alive across suspensions.
inline zorbel::coro::Coro install_packages(py::object requirements_path) {
    py::list arguments = installer_arguments();
    arguments.append("-r");
    arguments.append(requirements_path);
    py::object outputs = co_await run_installer(arguments);
    co_return outputs;
}

inline zorbel::coro::Coro install_package_list(py::object packages) {
    py::list arguments = installer_arguments();
    // Each item is one argument, so "a>=1" needs no quotes. A plain string would be split into its
    // characters: pass a list.
    for (py::handle package : packages) arguments.append(package);
    py::object outputs = co_await run_installer(arguments);
    co_return outputs;
}

inline void uninstall_packages(py::object requirements_path) {
    py::list arguments;
    arguments.append(global("sys").attr("executable"));
    for (const char* word : {"-m", "pip", "uninstall", "-r"}) arguments.append(word);
    arguments.append(requirements_path);
    // Answers pip's confirmation in advance, as otherwise it would wait for input.
    arguments.append("-y");
    // Unlike the installs, a failing exit code raises here, as CalledProcessError.
    global("subprocess").attr("check_call")(arguments);
}

inline void delete_gcloud_vm() {
    py::object environ = global("os").attr("environ");
    // Both variables are read before anything runs, so a missing one raises KeyError and no
    // deletion is attempted.
    py::object name = environ[py::str("GCLOUD_VM_NAME")];
    py::object zone = environ[py::str("GCLOUD_VM_ZONE")];
    py::list arguments;
    for (const char* word : {"gcloud", "--quiet", "compute", "instances", "delete"}) arguments.append(word);
    arguments.append(name);
    arguments.append(py::str("--zone=") + zone);
    // The --quiet flag suppresses the confirmation prompt. The exit code is dropped, so a refused
    // deletion goes unreported.
    global("subprocess").attr("call")(arguments);
}

inline void define(py::module_& m) {
    // Shell commands and package installation.
    m.def("run_command", &run_command, py::arg("command"));
    m.def("run_commands", &run_commands, py::arg("commands"));
    // The keyword's spelling is part of the Python interface; changing it breaks callers that pass
    // it by name.
    m.def("run_executable_file", &run_executable_file, py::arg("path"), py::arg("priviliged") = false);
    m.def("program_exists", &program_exists, py::arg("program_name"));
    m.def("pip_install", &pip_install, py::arg("packages"));
    m.def("install_packages", &install_packages, py::arg("requirements_path"));
    m.def("install_package_list", &install_package_list, py::arg("packages"));
    m.def("uninstall_packages", &uninstall_packages, py::arg("requirements_path"));
    m.def("delete_gcloud_vm", &delete_gcloud_vm);
}

}  // namespace zorbel::system::shell
