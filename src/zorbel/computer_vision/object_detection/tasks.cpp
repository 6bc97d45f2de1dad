// The task side of the algorithm server: task-queue tasks that guard and call the one served
// algorithm of this worker process, answer requests with reply mappings and publish video
// and training progress as Socket.IO events through the message queue. The bindings; the
// tasks are in the sibling headers.
#include <pybind11/pybind11.h>

#include <zorbel/module.hpp>

#include "tasks_registration.hpp"
#include "tasks_requests.hpp"
#include "tasks_video.hpp"

namespace py = pybind11;
using namespace py::literals;
using namespace zorbel::tasks;

ZORBEL_MODULE(tasks, m) {
    zorbel::import_all(m, {{"io_info", "zorbel.__internal.utils.io.info"},
                           {"ObjectDetectionWebsocketLogger", ".utils", "ObjectDetectionWebsocketLogger"},
                           {"Celery", "celery", "Celery"},
                           {"SocketIO", "flask_socketio", "SocketIO"},
                           {"cv2", "cv2"}});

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
             py::arg("dataset"), py::arg("experiment"), py::arg("hyperparameters"), py::arg("weights"),
             py::arg("kwargs"));
    def_task(m, "detect_video_task", "video_path", &detect_video, py::arg("video_path"));
    def_task(m, "start_video_detection_task", "video_path", &start_video_detection, py::arg("video_path"));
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
    def_task(m, "load_weights", "weights, device", &load_weights, py::arg("weights"), py::arg("device"));
    def_task(m, "set", "inference_config", &set_inference, py::arg("inference_config"));
    def_task(m, "unload", "", &unload);
    def_task(m, "alive", "", [] { return reply("status", py::str("alive")); });
    m.def("deploy", &deploy, py::arg("algorithm_instance"));
}
