// Linux host setup: checks that the host is a supported Debian or Ubuntu release in a 64-bit
// process, hands the system folder to the user, and installs the container engine, the GPU
// container runtime and the OpenCV system library through the host's own package tools.
#include <pybind11/pybind11.h>

#include <zorbel/console.hpp>
#include <zorbel/module.hpp>

#include <string>
#include <vector>

namespace py = pybind11;

namespace {

using zorbel::global;
// Sets up a Debian or Ubuntu host by running lists of shell lines. run_setup first asserts that
// the host is supported, then changes the owner of the system folder, builds the command lists and
// runs the ones that are needed. run_and_report passes each list to the system module and counts
// the failed lines, and that count decides the closing log message. Helper functions, settings and
// modules are looked up by name through global, so the names bound in the module block at the end
// must match those used here.
std::string text(const py::handle& value) { return std::string(py::str(value)); }

// Used only in the messages for hosts that must install by hand. The command lists spell out their
// own package names, so a change of packages has to be made in both places.
constexpr const char* kPackages =
    "docker-ce, docker-ce-cli, containerd.io, nvidia-container-runtime, libgl1-mesa-glx";

std::string closing_sentence() {
    return ". (If you have any problems installing them, please contact us at " +
           text(global("SUPPORT_EMAIL")) + ")";
}

// One shell word for a piece that is not a constant of the line.
std::string quote(const std::string& piece) {
    // shlex.quote leaves a plain word as it is and wraps others in single quotes, so "a b" becomes
    // 'a b'.
    return text(py::module_::import("shlex").attr("quote")(piece));
}

// A piece spliced into a double-quoted shell word: only these four characters are special there.
std::string quote_in_double_quotes(const std::string& piece) {
    std::string out;
    for (char c : piece) {
        // Each special character gets a backslash in front, so a$b becomes a\$b. Single quotes
        // from quote would not help here, since inside double quotes they are ordinary characters.
        if (c == '\\' || c == '"' || c == '$' || c == '`') out += '\\';
        out += c;
    }
    return out;
}

py::list lines(const std::vector<std::string>& items) {
    py::list out;
    for (const auto& item : items) out.append(py::str(item));
    return out;
}

// Names are compared exactly, in lower case. None means an unsupported distribution, and the
// caller turns it into its own message.
py::object get_supported_linux_versions(py::object distro_name) {
    if (distro_name.equal(py::str("debian"))) return global("SUPPORTED_DEBIAN_VERSIONS");
    if (distro_name.equal(py::str("ubuntu"))) return global("SUPPORTED_UBUNTU_VERSIONS");
    return py::none();
}

// Marked noreturn because it always ends in an exception; the checks that follow a call can rely
// on the earlier ones having passed.
[[noreturn]] void fail(const std::string& message) { zorbel::raise_assertion(message.c_str()); }

// Checks the distribution, then its version, then the 64-bit process, and raises an assertion
// error at the first that does not hold. The version test needs the list from the first check.
void assert_can_run_linux_setup(py::object distro_name, py::object distro_version) {
    py::object versions = global("__get_supported_linux_versions")(distro_name);
    if (versions.is_none())
        fail(std::string("for non Ubuntu/Debian, you will have to install the required packages by "
                         "yourself before using Zorbel: ") +
             kPackages + closing_sentence());
    // This is Python's "in" test, so the version must be a string equal to an entry: "20.04" is
    // found for ubuntu, the number 20.04 is not.
    if (!versions.contains(distro_version)) {
        std::string listed;
        for (py::handle entry : versions) {
            if (!listed.empty()) listed += ", ";
            listed += text(entry);
        }
        fail("the official " + text(distro_name) + " supported versions for Zorbel are: " + listed +
             ". However, you can try installing the required packages by yourself: " + kPackages +
             closing_sentence());
    }
    if (!py::bool_(global("system").attr("is_64bits")()))
        fail(std::string("32 bit systems are not officially supported by Zorbel. However, you can "
                         "try installing the required packages by yourself: ") +
             kPackages + closing_sentence());
}

// The order of the lines matters: curl is installed before it fetches the key, the key is added
// before the repository, and the second update makes apt read that repository before docker-ce is
// installed. For ubuntu the repository path ends in /linux/ubuntu and the key is /linux/ubuntu/gpg
// below the configured address.
py::list docker_commands(py::object distro_name) {
    const std::string repository =
        text(global("CONTAINER_ENGINE_REPOSITORY_URL")) + "/linux/" + text(distro_name);
    // In the repository line only the address is escaped. $(lsb_release -cs) stays as it is, so
    // the shell replaces it with the release's code name, and $USER below is likewise left to the
    // shell.
    return lines({
        "sudo apt update -y",
        "sudo apt upgrade -y",
        "sudo apt-get install -y curl apt-transport-https ca-certificates software-properties-common",
        "curl -fsSL " + quote(repository + "/gpg") + " | sudo apt-key add -",
        "sudo add-apt-repository \"deb [arch=amd64] " + quote_in_double_quotes(repository) +
            " $(lsb_release -cs) stable\"",
        "sudo apt update -y",
        "apt-cache policy docker-ce",
        "sudo apt install -y docker-ce docker-ce-cli containerd.io",
        "sudo groupadd docker",
        "sudo usermod -aG docker $USER",
    });
}

// Name and version are joined without a separator, so ubuntu and 20.04 give the folder
// ubuntu20.04. The list file is written through sudo tee because a plain redirection would be
// opened by the calling shell without root rights. Docker is stopped and started at the end, so it
// must already be installed when these lines run.
py::list nvidia_commands(py::object distro_name, py::object distro_version) {
    const std::string base = text(global("GPU_RUNTIME_REPOSITORY_URL")) + "/nvidia-container-runtime/";
    return lines({
        "curl -s -L " + quote(base + "gpgkey") + " | sudo apt-key add -",
        "curl -s -L " +
            quote(base + text(distro_name) + text(distro_version) + "/nvidia-container-runtime.list") +
            " | sudo tee /etc/apt/sources.list.d/nvidia-container-runtime.list",
        "sudo apt-get update -y",
        "sudo apt-get install -y nvidia-container-runtime",
        "sudo systemctl stop docker",
        "sudo systemctl start docker",
    });
}

py::list opencv_commands() { return lines({"sudo apt-get install -y libgl1-mesa-glx"}); }

// Runs one list; every line runs whatever the others did. When the runner hands back the exit
// statuses, each failing line gets an error line naming it. Returns how many lines failed.
int run_and_report(py::object commands) {
    py::list listed(commands);
    py::object statuses = global("system").attr("run_commands")(commands);
    // A string also passes the sequence test, so it is excluded by name. Without a sequence of
    // statuses the function returns 0, which the caller counts as no failure.
    if (!py::isinstance<py::sequence>(statuses) || py::isinstance<py::str>(statuses)) return 0;
    py::list seq(statuses);
    int failed = 0;
    // Bounded by both lengths, so a shorter list of statuses leaves the remaining lines
    // unreported.
    for (size_t i = 0; i < seq.size() && i < listed.size(); ++i) {
        py::object status = seq[i];
        // None and 0 both count as success. Statuses 0, 100, None log the second line and return
        // 1.
        if (status.is_none() || !py::bool_(status)) continue;
        ++failed;
        global("log").attr("error")("command failed with exit status " + text(status) + ": " +
                                    text(listed[i]));
    }
    return failed;
}

void run_setup() {
    py::object system = global("system");
    py::tuple info(system.attr("get_linux_distribution_info")());
    // The pair is unpacked by hand, with the same error texts Python gives for a wrong number of
    // values.
    if (info.size() != 2)
        throw py::value_error(info.size() > 2 ? "too many values to unpack (expected 2)"
                                              : "not enough values to unpack (expected 2, got " +
                                                    std::to_string(info.size()) + ")");
    py::object name = info[0], version = info[1];
    // Raises on an unsupported host before anything on it is changed.
    global("__assert_can_run_linux_setup")(name, version);

    py::object folder = global("config").attr("system_folder_path");
    py::object user = system.attr("get_os_user_name")();
    system.attr("chown")(folder, user, py::arg("recursive") = true);

    // All three lists are built before the first one runs, so an error while building them leaves
    // the packages untouched.
    py::object docker = global("__get_docker_linux_installation_commands")(name);
    py::object nvidia = global("__get_nvidia_container_toolkit_linux_installation_commands")(name, version);
    py::object opencv = global("__get_opencv_linux_installation_commands")();

    bool executed_something = false;
    int failed = 0;
    // Docker comes before the GPU runtime, whose commands restart it. Each list is skipped when
    // its program is already present.
    if (!py::bool_(system.attr("program_exists")("docker"))) {
        failed += run_and_report(docker);
        executed_something = true;
    }
    if (!py::bool_(system.attr("program_exists")("nvidia-container-runtime"))) {
        failed += run_and_report(nvidia);
        executed_something = true;
    }
    zorbel::print_line();
    // This list runs on every setup, with no check for an installed program, and does not set
    // executed_something.
    failed += run_and_report(opencv);
    zorbel::print_line();
    if (failed == 0)
        global("log").attr("info")("done");
    else
        global("log").attr("error")("the linux setup did not complete: " + std::to_string(failed) +
                                    (failed == 1 ? " command line failed" : " command lines failed"));
    // newgrp starts a new shell in the docker group, so it comes last, after the summary. The
    // usermod line above affects only later logins, and this applies the group at once. Its result
    // is not added to the count.
    if (executed_something) run_and_report(lines({"newgrp docker"}));
}

}  // namespace

ZORBEL_MODULE(linux, m) {
    zorbel::import_all(m, {{"system", "zorbel.__internal.utils.system"},
                           {"log", "zorbel.__internal.utils.log"},
                           {"config", "zorbel.__internal.data.config"}});

    // Versions are strings because they are compared as text; as a number, 16.10 would turn into
    // 16.1.
    py::list debian;
    for (const char* v : {"9", "10"}) debian.append(v);
    py::list ubuntu;
    for (const char* v : {"16.04", "16.10", "18.04", "18.10", "19.04", "19.10", "20.04", "20.10"})
        ubuntu.append(v);
    // The lists and addresses are read on each call, so a changed attribute takes effect without a
    // rebuild.
    m.attr("SUPPORTED_DEBIAN_VERSIONS") = debian;
    m.attr("SUPPORTED_UBUNTU_VERSIONS") = ubuntu;

    m.attr("CONTAINER_ENGINE_REPOSITORY_URL") = "https://download.docker.com";
    m.attr("GPU_RUNTIME_REPOSITORY_URL") = "https://nvidia.github.io";
    m.attr("SUPPORT_EMAIL") = "support@zorbel.ai";

    // run_setup and the assertion look these helpers up under exactly these names.
    m.def("__get_supported_linux_versions", &get_supported_linux_versions, py::arg("distro_name"));
    m.def("__assert_can_run_linux_setup", &assert_can_run_linux_setup, py::arg("distro_name"),
          py::arg("distro_version"));
    m.def("__get_docker_linux_installation_commands", &docker_commands, py::arg("distro_name"));
    m.def("__get_nvidia_container_toolkit_linux_installation_commands", &nvidia_commands,
          py::arg("distro_name"), py::arg("distro_version"));
    m.def("__get_opencv_linux_installation_commands", &opencv_commands);
    m.def("run_setup", &run_setup);
}
