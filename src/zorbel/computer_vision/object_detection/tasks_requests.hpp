// The request tasks, the training task and deploy: the served algorithm guarded by the two
// flags (weights loaded, placed on a device), answering with reply mappings.
#pragma once

#include "tasks_common.hpp"

#include <optional>

namespace zorbel::tasks {

using namespace py::literals;

// Runs `call` on the served algorithm; the error's text when an ordinary error ends it
// (interrupts and exit requests pass).
template <class Call>
inline std::optional<py::str> failure_of(Call&& call) {
    try {
        call();
    } catch (py::error_already_set& e) {
        if (zorbel::is_passthrough(e)) throw;
        return error_text(e);
    }
    return std::nullopt;
}

inline py::object set_version_task(py::object version) {
    if (auto failure = failure_of([&] { algorithm().attr("set_version")(version); }))
        return error_reply(*failure);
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
            logger().attr("error")(error_text(e));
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
    if (auto failure = failure_of([&] { detections = algorithm().attr("detect")(image); }))
        return error_reply(*failure);
    return detections;
}

inline py::object to_device(const char* call, const char* placed_refusal, const char* weights_refusal) {
    if (truthy(global("loaded"))) return error_reply(placed_refusal);
    if (!truthy(global("loaded_weights"))) return error_reply(weights_refusal);
    if (auto failure = failure_of([&] { algorithm().attr(call)(); })) return error_reply(*failure);
    set_global("loaded", py::bool_(true));
    return ok();
}

inline py::object load_weights(py::object weights, py::object device) {
    if (truthy(global("loaded_weights")))
        return error_reply("you have to unload the algorithm before loading weights to it again.");
    if (auto failure = failure_of([&] { algorithm().attr("load_weights")(weights, "device"_a = device); }))
        return error_reply(*failure);
    set_global("loaded_weights", py::bool_(true));
    return ok();
}

inline py::object set_inference(py::object inference_config) {
    if (auto failure = failure_of([&] { algorithm().attr("set")(inference_config); }))
        return error_reply(*failure);
    return ok();
}

inline py::object unload() {
    if (!truthy(global("loaded"))) return error_reply("you have to load the algorithm before unloading it.");
    if (failure_of([] { algorithm().attr("unload")(); })) return error_reply("couldn't unload algorithm.");
    set_global("loaded", py::bool_(false));
    set_global("loaded_weights", py::bool_(false));
    return ok();
}

inline void deploy(py::object algorithm_instance) {
    set_global("algorithm", algorithm_instance);
    algorithm().attr("set_logger")(logger());
}

}  // namespace zorbel::tasks
