// Container images of installed algorithms: naming, listing, lookup, removal, and loading
// an image archive through the engine's command-line program.
#include <pybind11/pybind11.h>

#include <zorbel/coro.hpp>
#include <zorbel/module.hpp>

#include <string>

namespace py = pybind11;
using namespace py::literals;

namespace {

// Every function reads the module's globals (client, exceptions, log, asyncio, the prefix, the
// other functions) as its attributes at each call, so callers and tests can replace them.
using zorbel::global;

py::object exception_class(const char* name) { return global("exceptions").attr(name); }

// Raises the named image error with `message`; a given `cause` becomes its __cause__ and
// __context__, as `raise ... from cause` inside its handler would make them.
[[noreturn]] void raise(const char* class_name, const py::object& message,
                        const py::object& cause = py::object()) {
    py::object error = exception_class(class_name)(message);
    if (cause) zorbel::raise_from(error, cause);
    zorbel::raise_object(error);
}

// Whether `tag` ("repository:tag") is `image_name`: the same reference, or, for a name without a
// tag, a tag of that repository.
bool names(const std::string& tag, const std::string& image_name) {
    if (tag == image_name) return true;
    std::size_t colon = tag.rfind(':');
    return image_name.find(':', image_name.rfind('/') + 1) == std::string::npos &&
           colon != std::string::npos && tag.compare(0, colon, image_name) == 0 && colon == image_name.size();
}

// The engine's name filter reads "*", "?" and "[" as patterns: only records that carry the name
// itself count.
bool exists(py::object image_name) {
    py::object low_level = global("client").attr("get")("low_level"_a = true);
    std::string name = py::str(image_name);
    for (py::handle record : low_level.attr("images")("name"_a = image_name)) {
        py::object tags = record.attr("get")("RepoTags");
        if (tags.is_none()) continue;
        for (py::handle tag : tags)
            if (names(py::str(tag), name)) return true;
    }
    return false;
}

py::object get_all_installed() { return global("client").attr("get")().attr("images").attr("list")(); }

py::object get(py::object image_name) {
    return global("client").attr("get")().attr("images").attr("get")(image_name);
}

py::object get_name(py::object image) {
    py::object tags = image.attr("attrs")[py::str("RepoTags")];
    if (py::len(tags) > 0) return tags[py::int_(0)];
    return py::str("");
}

bool is_an_algorithm(py::object image_name) {
    int found = PySequence_Contains(image_name.ptr(), global("ALGORITHM_IMAGE_PREFIX").ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

py::object get_algorithm_name(py::object image_name) {
    py::object piece = image_name.attr("split")("/")[py::int_(1)];
    return piece.attr("split")(":")[py::int_(0)];
}

py::list get_all_algorithms_installed() {
    py::list names;
    for (py::handle image : global("get_all_installed")()) {
        py::object image_name = global("get_name")(image);
        if (!py::bool_(global("is_an_algorithm")(image_name))) continue;
        py::object algorithm_name = global("get_algorithm_name")(image_name);
        if (algorithm_name.not_equal(py::str("base"))) names.append(algorithm_name);
    }
    return names;
}

void remove_algorithm(py::object algorithm_name) {
    try {
        py::object engine = global("client").attr("get")();
        py::object image_name = global("ALGORITHM_IMAGE_PREFIX") + py::str(algorithm_name);
        if (py::bool_(global("exists")(image_name))) {
            py::object image_id = global("get")(image_name).attr("id");
            engine.attr("images").attr("remove")(image_id, "force"_a = true);
            global("log").attr("info")(py::str(algorithm_name) + py::str(" removed from your system"));
            return;
        }
        raise("DockerImageNotFound", py::str(algorithm_name) + py::str(" is not installed in your system"));
    } catch (py::error_already_set& e) {
        // Cancellation, Ctrl-C and exit requests are not engine failures.
        if (zorbel::is_passthrough(e) || e.matches(exception_class("DockerImageNotFound"))) throw;
        py::object cause = e.value();
        raise("DockerImageRemovalError",
              py::str("couldn't remove {} ({})").format(py::str(algorithm_name), py::str(cause)), cause);
    }
}

zorbel::coro::Coro load(py::object image_path) {
    py::object asyncio = global("asyncio");
    py::object pipe = asyncio.attr("subprocess").attr("PIPE");
    py::object process = py::none();
    bool cancelled = false;
    try {
        process = co_await asyncio.attr("create_subprocess_exec")("docker", "load", "-i", image_path,
                                                                  "stdout"_a = pipe, "stderr"_a = pipe);
        py::object streams = co_await process.attr("communicate")();
        py::object returncode = process.attr("returncode");
        if (returncode.not_equal(py::int_(0))) {
            py::object stderr_text = streams[py::int_(1)].attr("decode")("utf-8");
            py::object reason = stderr_text.attr("split")(":")[py::int_(-1)].attr("replace")("\n", "");
            raise("DockerImageLoadError", reason);
        }
    } catch (py::error_already_set& e) {
        if (!zorbel::is_cancelled(e)) throw;
        cancelled = true;
    }
    if (cancelled) {
        if (!process.is_none()) {
            try {
                process.attr("kill")();
            } catch (py::error_already_set& e) {
                // Already gone between the cancellation and the kill: nothing left to stop.
                if (!e.matches(PyExc_ProcessLookupError)) throw;
            }
        }
        raise("DockerImageLoadCancelled", py::str("algorithm installation cancelled"));
    }
    co_return py::none();
}

}  // namespace

ZORBEL_MODULE(image, m) {
    zorbel::import_all(m, {{"client", "zorbel.__internal.utils.docker.client"},
                           {"exceptions", "zorbel.__internal.utils.docker.exceptions"},
                           {"log", "zorbel.__internal.utils.log"},
                           "asyncio"});
    m.attr("ALGORITHM_IMAGE_PREFIX") = py::str("zorbel/");

    m.def("exists", &exists, py::arg("image_name"));
    m.def("load", &load, py::arg("image_path"));
    m.def("get_all_installed", &get_all_installed);
    m.def("get_all_algorithms_installed", &get_all_algorithms_installed);
    m.def("get", &get, py::arg("image_name"));
    m.def("get_name", &get_name, py::arg("image"));
    m.def("is_an_algorithm", &is_an_algorithm, py::arg("image_name"));
    m.def("get_algorithm_name", &get_algorithm_name, py::arg("image_name"));
    m.def("remove_algorithm", &remove_algorithm, py::arg("algorithm_name"));
}
