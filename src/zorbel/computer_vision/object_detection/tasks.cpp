// The task side of the algorithm server: task-queue tasks that guard and call the one served
// algorithm of this worker process, answer requests with reply mappings and publish video
// and training progress as Socket.IO events through the message queue.
#include <pybind11/pybind11.h>

#include <zorbel/module.hpp>

#include "tasks_requests.hpp"
#include "tasks_training.hpp"
#include "tasks_video.hpp"

namespace py = pybind11;
using namespace py::literals;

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

    zorbel::tasks::training::define(m);
    zorbel::tasks::video::define(m);
    zorbel::tasks::requests::define(m);
}
