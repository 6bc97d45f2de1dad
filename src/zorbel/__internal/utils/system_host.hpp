// Host identity, environment markers, the machine specifications record and the host report.
#pragma once

#include "system_common.hpp"

#include <zorbel/closing.hpp>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

namespace zorbel::system::host {

// ---- identity and environment ---------------------------------------------------------------

inline py::object get_os_name() { return global("platform").attr("system")(); }

// getuser prefers environment variables such as LOGNAME and USER to the account database, so the
// answer can differ from the account the process runs under.
inline py::object get_os_user_name() { return global("getpass").attr("getuser")(); }

// Tells the width of the running interpreter, not of the machine: sys.maxsize is 2^63-1 in a
// 64-bit build and 2^31-1 in a 32-bit one, and the limit of 2^32 lies between them.
inline bool is_64bits() {
    py::object maxsize = global("sys").attr("maxsize");
    py::int_ limit(4294967296LL);
    return less(limit, maxsize);
}

// The name is lower-cased and then cut to a short form for two families: "Debian GNU/Linux"
// becomes "debian". Other names stay whole in lower case, and the version is passed on untouched.
inline py::tuple get_linux_distribution_info() {
    py::object info = global("distro").attr("linux_distribution")();
    py::object name = info[py::int_(0)].attr("lower")();
    py::object version = info[py::int_(1)];
    if (name.contains(py::str("debian")))
        name = py::str("debian");
    else if (name.contains(py::str("ubuntu")))
        name = py::str("ubuntu");
    return py::make_tuple(name, version);
}

// Only presence counts: a variable set to "0" still answers true.
inline bool environment_has(const char* variable) {
    return global("os").attr("environ").contains(py::str(variable));
}

inline bool is_inside_google_colab() { return environment_has("COLAB_GPU"); }
inline bool is_inside_container() { return environment_has("ZORBEL_ALGORITHM_CONTAINER"); }
inline bool is_inside_gcloud_vm() { return environment_has("GCLOUD_VM_NAME"); }

// ---- GPUs -----------------------------------------------------------------------------------

struct Gpu {
    // `load` is a fraction, 0.37 for 37 %. The load, memory and temperature fields may be NaN. As
    // all fields are Python objects, a Gpu must be copied and destroyed with the interpreter lock
    // held.
    py::object id, uuid, load, memory_total, memory_used, memory_free, name, temperature;
};

// A number of the query's output; fields the driver cannot report ("[N/A]") become NaN.
inline py::object gpu_number(const py::str& text) {
    PyObject* value = PyFloat_FromString(text.ptr());  // new
    if (value != nullptr) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
    PyErr_Clear();
    return py::float_(std::nan(""));
}

// The GPUs that the NVIDIA driver lists. No query program, or a query that fails, means no
// GPUs; output that cannot be read raises.
inline std::vector<Gpu> list_gpus() {
    py::object shutil = global("shutil"), subprocess = global("subprocess"), os = global("os");
    py::object program = shutil.attr("which")("nvidia-smi");
    if (program.is_none()) {
        if (!is(os_name(), "Windows")) return {};
        py::object drive = os.attr("environ").attr("get")("systemdrive", "C:");
        program = drive + py::str("\\Program Files\\NVIDIA Corporation\\NVSMI\\nvidia-smi.exe");
    }
    py::list argv;
    argv.append(program);
    argv.append(
        "--query-gpu=index,uuid,utilization.gpu,memory.total,memory.used,memory.free,"
        "driver_version,name,gpu_serial,display_active,display_mode,temperature.gpu");
    argv.append("--format=csv,noheader,nounits");
    py::object completed;
    try {
        completed = subprocess.attr("run")(argv, py::arg("stdout") = subprocess.attr("PIPE"),
                                           py::arg("stderr") = subprocess.attr("DEVNULL"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return {};
    }
    if (!py::object(completed.attr("returncode")).equal(py::int_(0))) return {};
    py::str output = completed.attr("stdout").attr("decode")("utf-8");
    std::vector<Gpu> gpus;
    for (py::handle line : output.attr("splitlines")()) {
        py::str text = py::reinterpret_borrow<py::str>(line).attr("strip")();
        if (py::len(text) == 0) continue;
        py::list values = text.attr("split")(", ");
        if (py::len(values) < 12) {
            PyErr_Format(PyExc_ValueError, "unexpected GPU query output: %R", text.ptr());
            throw py::error_already_set();
        }
        PyObject* index = PyLong_FromUnicodeObject(values[0].ptr(), 10);  // new
        if (index == nullptr) throw py::error_already_set();
        Gpu gpu;
        gpu.id = py::reinterpret_steal<py::object>(index);
        gpu.uuid = values[1];
        gpu.load = gpu_number(values[2]) / py::float_(100.0);
        gpu.memory_total = gpu_number(values[3]);
        gpu.memory_used = gpu_number(values[4]);
        gpu.memory_free = gpu_number(values[5]);
        gpu.name = values[7];
        gpu.temperature = gpu_number(values[11]);
        gpus.push_back(std::move(gpu));
    }
    return gpus;
}

// ---- CPU ------------------------------------------------------------------------------------

// The first "model name" of the kernel's processor table, or an empty text.
inline std::string proc_cpuinfo_model_name() {
    // Where the file does not exist, the first getline fails and the result is empty.
    std::ifstream file("/proc/cpuinfo");
    std::string line;
    while (std::getline(file, line)) {
        // rfind with position 0 tests the start of the line only, without searching the rest.
        if (line.rfind("model name", 0) != 0) continue;
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        // Skips the blanks after the colon: "model name : X" gives "X". A line with nothing after
        // the colon gives an empty text and ends the search.
        auto start = line.find_first_not_of(" \t", colon + 1);
        return start == std::string::npos ? std::string() : line.substr(start);
    }
    return {};
}

// The processor's brand string; older py-cpuinfo releases name it `brand`.
inline py::object cpu_brand() {
    // A key that is present wins whatever its value; the kernel's table is read only if both keys
    // are absent. With no source left a KeyError is raised, which also makes
    // get_machine_specifications fail.
    py::object info = global("cpuinfo").attr("get_cpu_info")();
    if (info.contains(py::str("brand_raw"))) return info[py::str("brand_raw")];
    if (info.contains(py::str("brand"))) return info[py::str("brand")];
    std::string model = proc_cpuinfo_model_name();
    if (!model.empty()) return py::str(model);
    throw py::key_error("brand_raw");
}

// ---- machine specifications -----------------------------------------------------------------

inline py::object get_public_ip() {
    // The address is kept in the module's global `public_ip`: once it is set, no further request
    // is made, even if the host's address changes. While it is None, each call tries again and may
    // wait on the network.
    if (global("public_ip").is_none()) {
        failure_of([] {
            py::object reply =
                global("requests").attr("get")(global("PUBLIC_IP_CHECK_URL"), py::arg("timeout") = 5);
            int status = reply.attr("status_code").cast<int>();
            // An error reply leaves the global unset, so the text of an error page is never kept
            // as the address.
            if (status < 200 || status >= 300) return;
            py::object address = reply.attr("text").attr("strip")();
            set_global("public_ip", address);
        });
    }
    return global("public_ip");
}

// Connecting a datagram socket sends nothing; it only makes the system choose a route and with it
// a local address, which getsockname then reads. The target need not exist. If no route is found,
// the loopback address stays.
inline py::object get_private_ip() {
    py::object socket = global("socket");
    py::object sock = socket.attr("socket")(socket.attr("AF_INET"), socket.attr("SOCK_DGRAM"));
    zorbel::Closing closing(sock);
    py::object address = py::str("127.0.0.1");
    failure_of([&] {
        sock.attr("connect")(py::make_tuple("10.255.255.255", 1));
        address = sock.attr("getsockname")()[py::int_(0)];
    });
    return address;
}

// Port 0 asks the system to pick an unused port, which getsockname then reveals. The port is not
// reserved for the caller: another process may take it before the caller binds it, so use it soon
// and be ready to ask again.
inline py::object get_free_tcp_port() {
    py::object socket = global("socket");
    py::object sock = socket.attr("socket")(socket.attr("AF_INET"), socket.attr("SOCK_STREAM"));
    zorbel::Closing closing(sock);
    sock.attr("bind")(py::make_tuple("", 0));
    return sock.attr("getsockname")()[py::int_(1)];
}

inline py::dict get_machine_specifications() {
    py::object os = global("get_os_name")();
    // "Darwin" becomes "macos" and other names are only lower-cased, "Linux" to "linux". The host
    // report below uses a different spelling for Darwin.
    py::object os_value = is(os, "Darwin") ? py::object(py::str("macos")) : os.attr("lower")();
    py::dict gpus_available;
    // Counts GPUs by model: two cards of one name give a single entry with 2. list_gpus finishes
    // before counting starts, so a failed query leaves the mapping empty and the record is still
    // built.
    failure_of([&] {
        for (const Gpu& gpu : list_gpus()) {
            py::object count = gpus_available.contains(gpu.name)
                                   ? py::object(gpus_available[gpu.name]) + py::int_(1)
                                   : py::int_(1);
            gpus_available[gpu.name] = count;
        }
    });
    // From here on a failure is not caught, so a disk or processor look-up that raises means no
    // record at all. The figures are bytes and cover only the file system that holds the root
    // folder.
    py::tuple usage = global("shutil").attr("disk_usage")("/");
    py::dict specifications;
    specifications["name"] = global("platform").attr("uname")().attr("node");
    specifications["os"] = os_value;
    specifications["private_ip"] = global("get_private_ip")();
    specifications["public_ip"] = global("get_public_ip")();
    specifications["cpu"] = cpu_brand();
    specifications["gpus"] = gpus_available;
    py::dict disk;
    // disk_usage gives its values in the order total, used, free.
    disk["total"] = usage[0];
    disk["used"] = usage[1];
    disk["free"] = usage[2];
    specifications["disk"] = disk;
    return specifications;
}

// ---- host report ----------------------------------------------------------------------------

inline py::dict get_os_information() {
    py::dict result;
    failure_of([&] {
        py::object uname = global("platform").attr("uname")();
        py::object os = global("get_os_name")();
        py::dict section;
        section["OS"] = is(os, "Darwin") ? py::object(py::str("Mac OS X")) : os;
        section["System Name"] = uname.attr("node");
        section["System Release"] = uname.attr("release");
        section["System Version"] = uname.attr("version");
        section["System Machine"] = uname.attr("machine");
        // Handed over only when complete, so a failure part way gives an empty section rather than
        // a half-filled one.
        result = section;
    });
    return result;
}

inline py::dict get_cpu_information() {
    py::dict result;
    failure_of([&] {
        py::object uname = global("platform").attr("uname")();
        py::object psutil = global("psutil");
        // psutil gives None where the frequency is unknown. Reading its `max` then fails, and the
        // whole section comes out empty, core counts included.
        py::object frequency = psutil.attr("cpu_freq")();
        py::dict section;
        section["System Processor"] = uname.attr("processor");
        section["System CPU Physical Cores"] = psutil.attr("cpu_count")(py::arg("logical") = false);
        section["System CPU Total Cores"] = psutil.attr("cpu_count")(py::arg("logical") = true);
        section["System CPU Max Frequency (Mhz)"] = frequency.attr("max");
        section["System CPU Min Frequency (Mhz)"] = frequency.attr("min");
        section["System CPU Current Frequency (Mhz)"] = frequency.attr("current");
        // Without an interval psutil measures since its previous call in this process, so the
        // first call has nothing to compare with and gives 0.0.
        section["System Total CPU Usage (%)"] = psutil.attr("cpu_percent")();
        result = section;
    });
    return result;
}

inline py::dict get_gpu_information() {
    py::dict result;
    failure_of([&] {
        std::vector<Gpu> gpus = list_gpus();
        // Set after the query, so a failed read gives an empty section while a host without GPUs
        // gives a count of 0. From here `result` is filled in place: a later failure keeps the
        // entries already written.
        result = py::dict();
        result["System GPU Count"] = py::int_(gpus.size());
        py::object round = py::module_::import("builtins").attr("round");
        for (const Gpu& gpu : gpus) {
            // The driver's index keeps the labels of several cards apart, as in "System GPU 0 |
            // Name".
            std::string prefix = "System GPU " + py::str(gpu.id).cast<std::string>();
            auto label = [&](const char* suffix) { return py::str(prefix + suffix); };
            result[label(" | Name")] = gpu.name;
            result[label(" | Usage (MB)")] = gpu.memory_used;
            // Turns the fraction back into percent, 0.37 into 37.0. Giving a digit count also
            // matters for NaN, which round passes through with one but rejects without.
            result[label(" | Usage (%)")] = round(gpu.load * py::int_(100), 2);
            result[label(" | Free (MB)")] = gpu.memory_free;
            result[label(" | Total (MB)")] = gpu.memory_total;
            result[label(" | Temperature (C)")] = gpu.temperature;
            result[label(" | UUID")] = gpu.uuid;
        }
    });
    return result;
}

// Unlike the three sections above, this one and the boot section let errors out to the caller.
inline py::dict get_memory_information() {
    py::object psutil = global("psutil");
    py::object virtual_memory = psutil.attr("virtual_memory")();
    py::object swap = psutil.attr("swap_memory")();
    py::dict section;
    section["System Total Virtual Memory (B)"] = virtual_memory.attr("total");
    section["System Available Virtual Memory (B)"] = virtual_memory.attr("available");
    section["System Used Virtual Memory (B)"] = virtual_memory.attr("used");
    section["System Used Virtual Memory (%)"] = virtual_memory.attr("percent");
    section["System Total Swap Memory (B)"] = swap.attr("total");
    section["System Available Swap Memory (B)"] = swap.attr("free");
    section["System Used Swap Memory (B)"] = swap.attr("used");
    section["System Used Swap Memory (%)"] = swap.attr("percent");
    return section;
}

inline py::dict get_boot_information() {
    py::object boot = global("psutil").attr("boot_time")();
    // The explicit zone keeps the host's local time out: timestamp 0 reads 1970-01-01T00:00:00
    // everywhere. The text drops fractions of a second, the raw timestamp keeps them.
    py::object instant = global("datetime").attr("fromtimestamp")(boot, global("timezone").attr("utc"));
    py::dict section;
    section["System Boot Timestamp"] = boot;
    section["System Boot Time (UTC)"] = instant.attr("strftime")("%Y-%m-%dT%H:%M:%S");
    return section;
}

inline py::dict get_all_information() {
    py::dict result;
    failure_of([&] {
        py::object os = global("get_os_information")();
        py::object cpu = global("get_cpu_information")();
        py::object gpu = global("get_gpu_information")();
        py::object memory = global("get_memory_information")();
        py::object boot = global("get_boot_information")();
        py::dict all;
        // The sections merge into one flat mapping, so their labels must differ or the later one
        // wins. An error from the memory or boot section empties the whole report, as `result` is
        // set only after the merge.
        for (const py::object& section : {os, cpu, gpu, memory, boot}) all.attr("update")(section);
        result = all;
    });
    return result;
}

// Functions here find one another through `global` by these names, so renaming an entry means
// changing its look-ups too. list_gpus and cpu_brand are called directly and are not exposed.
inline void define(py::module_& m) {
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
}

}  // namespace zorbel::system::host
