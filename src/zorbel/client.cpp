// Client: hands out instances of installed algorithms (in process or in containers, with the
// system, inputs and outputs folders bound into them) and releases them again.
#include <pybind11/pybind11.h>

#include <zorbel/methods.hpp>
#include <zorbel/module.hpp>

#include <string>
#include <utility>

namespace py = pybind11;
using namespace py::literals;

namespace {

// Builds the Python class Client from C++ functions that take self explicitly and keep their state
// in its private attributes. The constructor settles the folders, writes them to the config module
// and prepares the volume table plus two empty lists. Getting an algorithm records what was handed
// out in one of those lists, and closing walks the list to release it. The system module's
// raw-code flag, not the client, decides which list is used, so it has to read the same at both
// moments.
const char* const CLIENT = "Client";

// The Client's private attribute `name` (self.__name in its methods).
py::detail::obj_attr_accessor private_attr(const py::object& self, const char* name) {
    // The accessor comes back unresolved: assigning to it sets the attribute, converting it to an
    // object reads it. It does not own self, so self must outlive it.
    return self.attr(py::str(zorbel::private_name(CLIENT, name)));
}

// Imports are read as the module's attributes at each use so callers and tests can replace them.
using zorbel::global;
using zorbel::truthy;

// Raised whatever the interpreter's optimisation level: these checks guard the user's folders.
using zorbel::raise_assertion;

// One value of the volumes dict, whose key is the host path. The mode is "rw" for the inputs
// folder too.
py::dict binding(const char* bind) {
    py::dict entry;
    entry["bind"] = bind;
    entry["mode"] = "rw";
    return entry;
}

// Stops at the first failure, inputs before outputs. None is tested ahead of folder_exists so that
// a missing argument gets its own message.
void assert_can_get_client(py::object, py::object inputs, py::object outputs) {
    py::object io_info = global("io_info");
    if (inputs.is_none()) raise_assertion(py::str("you have to provide an inputs folder"));
    if (!truthy(io_info.attr("folder_exists")(inputs)))
        raise_assertion(py::str("provided inputs folder {} not found").format(inputs));
    if (outputs.is_none()) raise_assertion(py::str("you have to provide an outputs folder"));
    if (!truthy(io_info.attr("folder_exists")(outputs)))
        raise_assertion(py::str("provided outputs folder {} not found").format(outputs));
}

void initialise(py::object self, py::object logging, py::object inputs, py::object outputs, py::object remote,
                py::object raw) {
    py::object config = global("config");
    if (!truthy(remote)) {
        // Runs before the config module is written, so a rejected folder leaves the configured
        // paths as they were. The call goes through self, so a replaced check is honoured.
        private_attr(self, "assert_can_get_client")(inputs, outputs);
        py::object system = global("system");
        // Made absolute first because the same values become both the configured paths and the
        // volume keys.
        inputs = system.attr("get_absolute_path")(inputs);
        outputs = system.attr("get_absolute_path")(outputs);
        config.attr("set_inputs_folder_path")(inputs);
        config.attr("set_outputs_folder_path")(outputs);
    } else {
        // A remote client ignores the folders passed in and uses those already configured, without
        // checking them.
        inputs = config.attr("inputs_folder_path");
        outputs = config.attr("outputs_folder_path");
    }
    // Only switches the flag on: raw=False leaves it as an earlier client set it.
    if (truthy(raw)) global("system").attr("set_using_raw_code")(true);

    private_attr(self, "containers") = py::list();
    private_attr(self, "algorithms") = py::list();

    // Host paths are the keys: an equal later folder takes over the earlier one's binding.
    py::dict volumes;
    // With inputs and outputs both "/data", the last assignment wins and "/data" maps to
    // "/outputs".
    volumes[config.attr("system_folder_path")] = binding("/system");
    volumes[inputs] = binding("/inputs");
    volumes[outputs] = binding("/outputs");
    private_attr(self, "volumes") = volumes;

    py::object log = global("log");
    if (truthy(logging)) {
        log.attr("enable")();
        log.attr("set_from_remote")(remote);
    } else {
        log.attr("disable")();
    }
}

py::object get_algorithm(py::object self, py::object algorithm_name, py::object version) {
    py::object operations = global("algorithm_operations");
    if (truthy(global("system").attr("is_using_raw_code")())) {
        // No container is involved here, and the volumes are not used.
        py::object algorithm = operations.attr("get_from_code")(algorithm_name, version);
        py::dict entry;
        entry["name"] = algorithm_name;
        entry["instance"] = algorithm;
        private_attr(self, "algorithms").attr("append")(entry);
        return algorithm;
    }
    // The container comes first in the pair. If the call raises, nothing has been recorded.
    auto [container, algorithm] =
        zorbel::unpack_pair(operations.attr("get")(algorithm_name, private_attr(self, "volumes"), version));
    py::dict entry;
    // close_client reads these keys back, and they differ from the raw entries, which use "name"
    // and "instance".
    entry["algorithm_name"] = algorithm_name;
    entry["reference"] = container;
    private_attr(self, "containers").attr("append")(entry);
    return algorithm;
}

// Stops and removes a container that `get` started. One the engine no longer knows was removed
// from outside, by the user or another tool: there is nothing left to release.
void release_container(py::handle reference) {
    try {
        reference.attr("stop")();
        reference.attr("remove")("force"_a = true);
    } catch (py::error_already_set& error) {
        py::object engine = py::module_::import("zorbel.__internal.utils.docker.client");
        if (!error.matches(engine.attr("NotFound"))) throw;
    }
}

void close_client(py::object self) {
    py::object log = global("log");
    if (truthy(global("system").attr("is_using_raw_code")())) {
        py::object algorithms = private_attr(self, "algorithms");
        for (py::handle algorithm : algorithms) {
            py::object name = algorithm[py::str("name")];
            log.attr("info")(py::str("unloading instance of {}...").format(name));
            global("algorithm_operations").attr("unload_code")(name);
            if (PyObject_DelItemString(algorithm.ptr(), "instance") < 0) throw py::error_already_set();
        }
        private_attr(self, "algorithms") = py::list();
    } else {
        py::object containers = private_attr(self, "containers");
        for (py::handle container : containers) {
            py::object reference = container[py::str("reference")];
            py::object name = container[py::str("algorithm_name")];
            log.attr("info")(
                py::str("killing instance of {} with ID {}...").format(name, reference.attr("short_id")));
            release_container(reference);
        }
        private_attr(self, "containers") = py::list();
    }
    log.attr("info")("done");
}

// A method under its own `log_exceptions(raise_=True)`, named as the method `name` of the class
// body would be (the bound C++ functions carry other names).
py::object reported(py::object method, const char* name) {
    py::object reporting = global("log_exceptions")("raise_"_a = true)(method);
    reporting.attr("__name__") = name;
    // For "get" this gives "Client.get".
    reporting.attr("__qualname__") = std::string("Client.") + name;
    return reporting;
}

}  // namespace

ZORBEL_MODULE(client, m) {
    // Comes before the methods are added, because reported looks up log_exceptions among the
    // module's attributes.
    zorbel::import_all(m, {{"algorithm_operations", "zorbel.__internal.controllers.algorithm.operations"},
                           {"system", "zorbel.__internal.utils.system"},
                           {"log", "zorbel.__internal.utils.log"},
                           {"io_info", "zorbel.__internal.utils.io.info"},
                           {"config", "zorbel.__internal.data.config"},
                           {"log_exceptions", "zorbel.__internal.decorators", "log_exceptions"}});

    py::object cls = zorbel::make_class(m, "Client");
    zorbel::Wrapper reporting(&reported);
    // With these defaults a plain Client() is not remote and has no inputs, so it fails in the
    // folder check.
    zorbel::add_method(m, cls, "__init__", reporting, &initialise, py::arg("self"), py::arg("logging") = true,
                       py::arg("inputs") = py::none(), py::arg("outputs") = py::none(),
                       py::arg("remote") = false, py::arg("raw") = false);
    zorbel::add_method(m, cls, "get", reporting, &get_algorithm, py::arg("self"), py::arg("algorithm_name"),
                       py::arg("version") = "default");
    zorbel::add_method(m, cls, "close", reporting, &close_client, py::arg("self"));
    // Added without the reporting wrapper: its failures surface through __init__, which has one.
    zorbel::add_method(m, cls, zorbel::private_name(CLIENT, "assert_can_get_client").c_str(),
                       &assert_can_get_client, py::arg("self"), py::arg("inputs"), py::arg("outputs"));
    m.attr("Client") = cls;
}
