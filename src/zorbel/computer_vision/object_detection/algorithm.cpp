// The object detection front end: ObjectDetectionAlgorithm drives the algorithm server of one
// container (requests, video detection, training over Socket.IO), with the iterators that
// hand out per-frame detections and training metrics.
#include <pybind11/pybind11.h>

#include <zorbel/module.hpp>

#include "algorithm_requests.hpp"
#include "algorithm_session.hpp"
#include "algorithm_training.hpp"
#include "algorithm_video.hpp"

namespace py = pybind11;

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
    zorbel::algorithm::require_event_hook();

    // Per-frame detections come many to a payload: for every Socket.IO client of the process.
    py::module_::import("engineio.payload").attr("Payload").attr("max_decode_packets") = 99999;

    zorbel::algorithm::requests::define(m);
    zorbel::algorithm::video::define(m);
    zorbel::algorithm::training::define(m);
}
