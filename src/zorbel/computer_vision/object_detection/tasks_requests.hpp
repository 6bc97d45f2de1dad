// The request tasks and deploy: the served algorithm guarded by the two flags (weights loaded,
// placed on a device), answering with reply mappings. A call on the algorithm that an ordinary
// error ends is answered with the error's text; interrupts and exit requests pass.
#pragma once

#include "tasks_common.hpp"
#include "tasks_registration.hpp"

#include <optional>

namespace zorbel::tasks::requests {

using namespace py::literals;

// The placement flag is tested first, so an unplaced algorithm refuses before any path is built.
// cv2.imread gives None for a file it cannot decode, so that case and a missing file end in the
// same not-found reply.
inline py::object detect(py::object image_path) {
    if (!truthy(global("loaded"))) return error_reply(PLACEMENT_REFUSAL);
    py::object full_path = full_media_path(image_path);
    std::optional<py::str> file = media_file(image_path, full_path);
    py::object image = file ? global("cv2").attr("imread")(*file) : py::none();
    if (image.is_none()) return error_reply(not_found(image_path));
    py::object detections;
    // On success the algorithm's own result goes back as it is, not wrapped in ok().
    if (auto refusal = refusal_of([&] { detections = algorithm().attr("detect")(image); })) return *refusal;
    return detections;
}

// Passes in one state: weights loaded and not yet placed. The flag is set after the call succeeds,
// so a failed placement can be tried again, while a second one is refused until unload clears the
// flag.
inline py::object to_device(const char* call, const char* placed_refusal, const char* weights_refusal) {
    if (truthy(global("loaded"))) return error_reply(placed_refusal);
    if (!truthy(global("loaded_weights"))) return error_reply(weights_refusal);
    if (auto refusal = refusal_of([&] { algorithm().attr(call)(); })) return *refusal;
    set_global("loaded", py::bool_(true));
    return ok();
}

inline py::object load_weights(py::object weights, py::object device) {
    if (truthy(global("loaded_weights")))
        return error_reply("you have to unload the algorithm before loading weights to it again.");
    if (auto refusal = refusal_of([&] { algorithm().attr("load_weights")(weights, "device"_a = device); }))
        return *refusal;
    // Set after the call has succeeded, so a failed load leaves the flag false and can be
    // repeated.
    set_global("loaded_weights", py::bool_(true));
    return ok();
}

// Tests neither flag, so a configuration is passed on before or after loading and placement.
inline py::object set_inference(py::object inference_config) {
    if (auto refusal = refusal_of([&] { algorithm().attr("set")(inference_config); })) return *refusal;
    return ok();
}

inline py::object unload() {
    if (!truthy(global("loaded"))) return error_reply("you have to load the algorithm before unloading it.");
    // On failure both flags keep their values, and a fixed text replaces the error's own.
    if (!zorbel::failure_of([] { algorithm().attr("unload")(); }).is_none())
        return error_reply("couldn't unload algorithm.");
    // Both flags fall together: to_device refuses until load_weights has succeeded again.
    set_global("loaded", py::bool_(false));
    set_global("loaded_weights", py::bool_(false));
    return ok();
}

// A plain module function, not a task: an error from set_logger reaches the caller. It leaves both
// flags alone.
inline void deploy(py::object algorithm_instance) {
    set_global("algorithm", algorithm_instance);
    algorithm().attr("set_logger")(logger());
}

// def_task reads the module's celery attribute, so that must be set before this runs.
inline void define(py::module_& m) {
    using registration::def_task;
    def_task(m, "detect", "image_path", &detect, py::arg("image_path"));
    def_task(m, "to_cpu", "", [] {
        return to_device("to_cpu", "you have to unload the algorithm before sending it to cpu.",
                         "you have to load weights before sending the algorithm to the cpu.");
    });
    def_task(m, "to_gpu", "", [] {
        return to_device("to_gpu", "you have to unload the algorithm before sending it to gpu.",
                         "you have to load weights before sending the algorithm to the gpu.");
    });
    def_task(m, "load_weights", "weights, device", &load_weights, py::arg("weights"), py::arg("device"));
    def_task(m, "set", "inference_config", &set_inference, py::arg("inference_config"));
    def_task(m, "unload", "", &unload);
    def_task(m, "alive", "", [] { return reply("status", py::str("alive")); });
    m.def("deploy", &deploy, py::arg("algorithm_instance"));
}

}  // namespace zorbel::tasks::requests
