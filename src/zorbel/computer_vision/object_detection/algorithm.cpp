// The object detection front end: ObjectDetectionAlgorithm drives the algorithm server of one
// container (requests, video detection, training over Socket.IO), with the iterators that
// hand out per-frame detections and training metrics.
#include <pybind11/pybind11.h>

#include <zorbel/methods.hpp>
#include <zorbel/module.hpp>

#include "algorithm_requests.hpp"
#include "algorithm_session.hpp"
#include "algorithm_training.hpp"
#include "algorithm_video.hpp"

namespace py = pybind11;
using namespace zorbel::algorithm;

ZORBEL_MODULE(algorithm, m) {
    zorbel::import_all(m, {{"threading", "threading"},
                           {"queue", "queue"},
                           {"socketio", "socketio"},
                           {"log", "zorbel.__internal.utils.log"},
                           {"DeepLearningAPI", "zorbel.api", "DeepLearningAPI"},
                           {"ObjectDetectionAPI", ".api", "ObjectDetectionAPI"},
                           {"Image", ".utils", "Image"},
                           {"URLImage", ".utils", "URLImage"},
                           {"Video", ".utils", "Video"},
                           {"AlgorithmVersionNotFound", "zorbel.exceptions", "AlgorithmVersionNotFound"},
                           {"AlgorithmWeightsLoadError", "zorbel.exceptions", "AlgorithmWeightsLoadError"},
                           {"AlgorithmToCPUError", "zorbel.exceptions", "AlgorithmToCPUError"},
                           {"AlgorithmToGPUError", "zorbel.exceptions", "AlgorithmToGPUError"},
                           {"AlgorithmUnloadError", "zorbel.exceptions", "AlgorithmUnloadError"},
                           {"AlgorithmConfigError", "zorbel.exceptions", "AlgorithmConfigError"},
                           {"BadAlgorithmInput", "zorbel.exceptions", "BadAlgorithmInput"},
                           {"TrainingError", "zorbel.exceptions", "TrainingError"},
                           {"BadVideoFilename", "zorbel.computer_vision.exceptions", "BadVideoFilename"},
                           {"DetectionError", ".exceptions", "DetectionError"}});
    require_event_hook();
    py::object api_base = m.attr("ObjectDetectionAPI");

    // Per-frame detections come many to a payload: for every Socket.IO client of the process.
    py::module_::import("engineio.payload").attr("Payload").attr("max_decode_packets") = 99999;

    // The iterators that get_detections and get_metrics return, reached through them only.
    py::class_<DetectionFrames>(m, "DetectionFrames", py::module_local())
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &DetectionFrames::next)
        .def("close", &DetectionFrames::close);
    py::class_<MetricsStream>(m, "MetricsStream", py::module_local())
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &MetricsStream::next)
        .def("close", &MetricsStream::close);
    zorbel::hide_type(m, "DetectionFrames");
    zorbel::hide_type(m, "MetricsStream");

    using zorbel::add_method;
    py::object algorithm = zorbel::make_class(m, ALGORITHM_CLASS, py::make_tuple(api_base));
    add_method(m, algorithm, "__init__", &initialise, py::arg("self"), py::arg("field_name"),
               py::arg("subfield_name"), py::arg("algorithm_name"), py::arg("base_url"),
               py::arg("cuda_available"), py::arg("container_id"), py::arg("version") = "default");
    add_method(m, algorithm, zorbel::private_name(ALGORITHM_CLASS, "configure_version").c_str(),
               &configure_version, py::arg("self"), py::arg("version"));
    add_method(m, algorithm, "load_weights", &load_weights, py::arg("self"), py::arg("weights"),
               py::arg("tag") = "default", py::arg("device") = "cpu");
    add_method(m, algorithm, "to_cpu", &to_cpu, py::arg("self"));
    add_method(m, algorithm, "to_gpu", &to_gpu, py::arg("self"));
    add_method(m, algorithm, "unload", &unload, py::arg("self"));
    add_method(m, algorithm, zorbel::private_name(ALGORITHM_CLASS, "handle_video").c_str(), &handle_video,
               py::arg("self"), py::arg("video"), py::arg("max_buffer_size"), py::arg("draw_detections"),
               py::arg("output"), py::arg("show_progress"), py::arg("alpha"));
    add_method(m, algorithm, zorbel::private_name(ALGORITHM_CLASS, "handle_image").c_str(), &handle_image,
               py::arg("self"), py::arg("image"));
    add_method(m, algorithm, "detect", &detect, py::arg("self"), py::arg("media"),
               py::arg("max_buffer_size") = 150, py::arg("draw_detections") = false,
               py::arg("output") = py::none(), py::arg("show_progress") = false, py::arg("alpha") = 0.25);
    add_method(m, algorithm, zorbel::private_name(ALGORITHM_CLASS, "detect_video_iterator").c_str(),
               &detect_video_iterator, py::arg("self"), py::arg("video"), py::arg("alpha"),
               py::arg("max_buffer_size"), py::arg("draw_detections"));
    add_method(m, algorithm, zorbel::private_name(ALGORITHM_CLASS, "detect_video").c_str(), &detect_video,
               py::arg("self"), py::arg("video"), py::arg("output"), py::arg("show_progress"),
               py::arg("alpha"));
    add_method(m, algorithm, "set", &set, py::arg("self"));
    // One mapping, made once, for every call that leaves out the hyperparameters.
    add_method(m, algorithm, "train", &train, py::arg("self"), py::arg("dataset"), py::arg("experiment"),
               py::arg("hyperparameters") = py::dict(), py::arg("weights") = "");
    m.attr(ALGORITHM_CLASS) = algorithm;

    py::object detection = zorbel::make_class(m, DETECTION_ITERATOR_CLASS);
    add_method(m, detection, "__init__", &iterator_init, py::arg("self"), py::arg("field_name"),
               py::arg("subfield_name"), py::arg("algorithm_name"), py::arg("sio"), py::arg("video"),
               py::arg("alpha"), py::arg("max_buffer_size"), py::arg("draw_detections"));
    add_method(m, detection, "start", &iterator_start, py::arg("self"));
    add_method(m, detection, "add_to_buffer", &add_to_buffer, py::arg("self"), py::arg("detection"));
    add_method(m, detection, "check_buffer", &check_buffer, py::arg("self"));
    add_method(m, detection, "get_detections", &get_detections, py::arg("self"));
    m.attr(DETECTION_ITERATOR_CLASS) = detection;

    py::object training = zorbel::make_class(m, "TrainingIterator");
    add_method(m, training, "__init__", &training_init, py::arg("self"), py::arg("field_name"),
               py::arg("subfield_name"), py::arg("algorithm_name"), py::arg("sio"));
    add_method(m, training, "start", &training_start, py::arg("self"));
    add_method(m, training, "stop", &training_stop, py::arg("self"));
    add_method(m, training, "error", &training_error, py::arg("self"), py::arg("message"));
    add_method(m, training, "add_metrics", &add_metrics, py::arg("self"), py::arg("metrics"));
    add_method(m, training, "get_metrics", &get_metrics, py::arg("self"));
    m.attr("TrainingIterator") = training;
}
