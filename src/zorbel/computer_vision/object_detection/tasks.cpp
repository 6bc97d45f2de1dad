// The task side of the algorithm server: task-queue tasks that guard and call the one served
// algorithm of this worker process, answer requests with reply mappings and publish video
// and training progress as Socket.IO events through the message queue.
#include <pybind11/pybind11.h>

#include <zorbel/module.hpp>

#include <optional>

#include "tasks_common.hpp"
#include "tasks_registration.hpp"
#include "tasks_video.hpp"

namespace py = pybind11;
using namespace py::literals;
using namespace zorbel::tasks;

namespace {

// Runs `call` on the served algorithm; the error's text when an ordinary error ends it
// (interrupts and exit requests pass).
template <class Call>
std::optional<py::str> failure_of(Call&& call) {
    try {
        call();
    } catch (py::error_already_set& e) {
        if (zorbel::is_passthrough(e)) throw;
        return error_text(e);
    }
    return std::nullopt;
}

py::object set_version_task(py::object version) {
    if (auto failure = failure_of([&] { algorithm().attr("set_version")(version); }))
        return error_reply(*failure);
    return ok();
}

py::object train_task(py::object dataset, py::object experiment, py::object hyperparameters,
                      py::object weights, py::object kwargs) {
    try {
        algorithm().attr("train")(dataset, experiment, hyperparameters, weights, kwargs);
    } catch (py::error_already_set& e) {
        // The front end waits for "finished_training": tell it why none will come. The
        // training's error is what passes on, even when publishing fails too.
        try {
            logger().attr("error")(error_text(e));
        } catch (py::error_already_set&) {
        }
        throw;
    }
    logger().attr("finished_training")();
    return ok();
}

py::object detect(py::object image_path) {
    if (!truthy(global("loaded"))) return error_reply(PLACEMENT_REFUSAL);
    py::object full_path = full_media_path(image_path);
    py::object image =
        stays_inside_inputs(image_path) ? global("cv2").attr("imread")(full_path) : py::none();
    if (image.is_none()) return error_reply(not_found(image_path));
    try {
        return algorithm().attr("detect")(image);
    } catch (py::error_already_set& e) {
        if (zorbel::is_passthrough(e)) throw;
        return error_reply(error_text(e));
    }
}

py::object to_device(const char* call, const char* placed_refusal, const char* weights_refusal) {
    if (truthy(global("loaded"))) return error_reply(placed_refusal);
    if (!truthy(global("loaded_weights"))) return error_reply(weights_refusal);
    if (auto failure = failure_of([&] { algorithm().attr(call)(); })) return error_reply(*failure);
    set_global("loaded", py::bool_(true));
    return ok();
}

py::object load_weights(py::object weights, py::object device) {
    if (truthy(global("loaded_weights")))
        return error_reply("you have to unload the algorithm before loading weights to it again.");
    if (auto failure =
            failure_of([&] { algorithm().attr("load_weights")(weights, "device"_a = device); }))
        return error_reply(*failure);
    set_global("loaded_weights", py::bool_(true));
    return ok();
}

py::object set(py::object inference_config) {
    if (auto failure = failure_of([&] { algorithm().attr("set")(inference_config); }))
        return error_reply(*failure);
    return ok();
}

py::object unload() {
    if (!truthy(global("loaded")))
        return error_reply("you have to load the algorithm before unloading it.");
    try {
        algorithm().attr("unload")();
    } catch (py::error_already_set& e) {
        if (zorbel::is_passthrough(e)) throw;
        return error_reply("couldn't unload algorithm.");
    }
    set_global("loaded", py::bool_(false));
    set_global("loaded_weights", py::bool_(false));
    return ok();
}

void deploy(py::object algorithm_instance) {
    set_global("algorithm", algorithm_instance);
    algorithm().attr("set_logger")(logger());
}

}  // namespace

PYBIND11_MODULE(tasks, m) {
    zorbel::bind_globals(m);
    m.attr("io_info") = py::module_::import("zorbel.__internal.utils.io.info");
    m.attr("ObjectDetectionWebsocketLogger") =
        py::module_::import("zorbel.computer_vision.object_detection.utils")
            .attr("ObjectDetectionWebsocketLogger");
    m.attr("Celery") = py::module_::import("celery").attr("Celery");
    m.attr("SocketIO") = py::module_::import("flask_socketio").attr("SocketIO");
    m.attr("cv2") = py::module_::import("cv2");

    m.attr("REDIS_URL") = "redis://localhost:6379/0";
    // Media paths are relative to the folder the container binds its inputs at.
    m.attr("INPUTS_FOLDER") = "/inputs/";
    m.attr("celery") = m.attr("Celery")("celery-instance", "backend"_a = m.attr("REDIS_URL"),
                                        "broker"_a = m.attr("REDIS_URL"));
    m.attr("sio") = m.attr("SocketIO")("message_queue"_a = m.attr("REDIS_URL"));
    m.attr("logger") = m.attr("ObjectDetectionWebsocketLogger")(m.attr("sio"));

    m.attr("algorithm") = py::none();
    m.attr("loaded_weights") = false;
    m.attr("loaded") = false;
    m.attr("iterator_video") = py::none();
    m.attr("detecting") = false;

    def_task(m, "set_version_task", "version", &set_version_task, py::arg("version"));
    def_task(m, "train_task", "dataset, experiment, hyperparameters, weights, kwargs", &train_task,
             py::arg("dataset"), py::arg("experiment"), py::arg("hyperparameters"),
             py::arg("weights"), py::arg("kwargs"));
    def_task(m, "detect_video_task", "video_path", &detect_video, py::arg("video_path"));
    def_task(m, "start_video_detection_task", "video_path", &start_video_detection,
             py::arg("video_path"));
    def_task(m, "resume_video_detection_task", "", [] { set_global("detecting", py::bool_(true)); });
    def_task(m, "pause_video_detection_task", "", [] { set_global("detecting", py::bool_(false)); });
    def_task(m, "detect", "image_path", &detect, py::arg("image_path"));
    def_task(m, "to_cpu", "", [] {
        return to_device("to_cpu", "you have to unload the algorithm before sending it to cpu.",
                         "you have to load weights before sending the algorithm to the cpu.");
    });
    def_task(m, "to_gpu", "", [] {
        return to_device("to_gpu", "you have to unload the algorithm before sending it to gpu.",
                         "you have to load weights before sending the algorithm to the gpu.");
    });
    def_task(m, "load_weights", "weights, device", &load_weights, py::arg("weights"),
             py::arg("device"));
    def_task(m, "set", "inference_config", &set, py::arg("inference_config"));
    def_task(m, "unload", "", &unload);
    def_task(m, "alive", "", [] { return reply("status", py::str("alive")); });
    m.def("deploy", &deploy, py::arg("algorithm_instance"));
}
