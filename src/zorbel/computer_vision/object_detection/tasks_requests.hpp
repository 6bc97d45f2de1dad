// The request tasks, the training task and deploy: the served algorithm guarded by the two
// flags (weights loaded, placed on a device), answering with reply mappings. A call on the
// algorithm that an ordinary error ends is answered with the error's text; interrupts and exit
// requests pass.
#pragma once

#include "tasks_common.hpp"

#include <optional>

namespace zorbel::tasks {

using namespace py::literals;

inline py::object set_version_task(py::object version) {
    py::object failure = zorbel::failure_of([&] { algorithm().attr("set_version")(version); });
    if (!failure.is_none()) return error_reply(py::str(failure));
    return ok();
}

inline py::object train_task(py::object dataset, py::object experiment, py::object hyperparameters,
                             py::object weights, py::object kwargs) {
    try {
        algorithm().attr("train")(dataset, experiment, hyperparameters, weights, kwargs);
    } catch (py::error_already_set& e) {
        // The front end waits for "finished_training": tell it why none will come. The
        // training's error is what passes on, even when publishing fails too.
        try {
            logger().attr("error")(py::str(e.value()));
        } catch (py::error_already_set&) {}
        throw;
    }
    logger().attr("finished_training")();
    return ok();
}

inline py::object detect(py::object image_path) {
    if (!truthy(global("loaded"))) return error_reply(PLACEMENT_REFUSAL);
    py::object full_path = full_media_path(image_path);
    std::optional<py::str> file = media_file(image_path, full_path);
    py::object image = file ? global("cv2").attr("imread")(*file) : py::none();
    if (image.is_none()) return error_reply(not_found(image_path));
    py::object detections;
    py::object failure = zorbel::failure_of([&] { detections = algorithm().attr("detect")(image); });
    if (!failure.is_none()) return error_reply(py::str(failure));
    return detections;
}

inline py::object to_device(const char* call, const char* placed_refusal, const char* weights_refusal) {
    if (truthy(global("loaded"))) return error_reply(placed_refusal);
    if (!truthy(global("loaded_weights"))) return error_reply(weights_refusal);
    py::object failure = zorbel::failure_of([&] { algorithm().attr(call)(); });
    if (!failure.is_none()) return error_reply(py::str(failure));
    set_global("loaded", py::bool_(true));
    return ok();
}

inline py::object load_weights(py::object weights, py::object device) {
    if (truthy(global("loaded_weights")))
        return error_reply("you have to unload the algorithm before loading weights to it again.");
    py::object failure =
        zorbel::failure_of([&] { algorithm().attr("load_weights")(weights, "device"_a = device); });
    if (!failure.is_none()) return error_reply(py::str(failure));
    set_global("loaded_weights", py::bool_(true));
    return ok();
}

inline py::object set_inference(py::object inference_config) {
    py::object failure = zorbel::failure_of([&] { algorithm().attr("set")(inference_config); });
    if (!failure.is_none()) return error_reply(py::str(failure));
    return ok();
}

inline py::object unload() {
    if (!truthy(global("loaded"))) return error_reply("you have to load the algorithm before unloading it.");
    if (!zorbel::failure_of([] { algorithm().attr("unload")(); }).is_none())
        return error_reply("couldn't unload algorithm.");
    set_global("loaded", py::bool_(false));
    set_global("loaded_weights", py::bool_(false));
    return ok();
}

inline void deploy(py::object algorithm_instance) {
    set_global("algorithm", algorithm_instance);
    algorithm().attr("set_logger")(logger());
}

}  // namespace zorbel::tasks
