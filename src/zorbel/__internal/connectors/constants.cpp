// The words the machine and the platform exchange about sessions; each equals its own name.
#include <pybind11/pybind11.h>

#include <zorbel/module.hpp>

namespace py = pybind11;

namespace {

constexpr const char* words[] = {
    // namespaces
    "INFERENCE_SESSION",
    "TRAINING_SESSION",
    "NOTIFICATION",
    // subfields
    "OBJECT_DETECTION",
    "OCR",
    // session message types
    "STATUS",
    "RESPONSE",
    "DOWNLOAD_PROGRESS",
    "CONFLICT",
    // session commands
    "START",
    "STOP",
    // inference commands
    "DOWNLOAD_IMAGE",
    "DETECT_IMAGE",
    // session statuses
    "READY",
    "ENDED",
    "QUEUED",
    // algorithm preparation, in (begun, done) pairs
    "DOWNLOADING_ALGORITHM",
    "ALGORITHM_DOWNLOADED",
    "INSTALLING_ALGORITHM",
    "ALGORITHM_INSTALLED",
    "DOWNLOADING_WEIGHTS",
    "WEIGHTS_DOWNLOADED",
    "LOADING_ALGORITHM",
    "ALGORITHM_LOADED",
    "LOADING_WEIGHTS",
    "WEIGHTS_LOADED",
    "SENDING_ALGORITHM_TO_CPU",
    "ALGORITHM_SENT_TO_CPU",
    "SENDING_ALGORITHM_TO_GPU",
    "ALGORITHM_SENT_TO_GPU",
    // training statuses and message types
    "STARTED_SETUP",
    "ENDED_SETUP",
    "PULLING_DATASET",
    "DATASET_PULLED",
    "TRANSLATING_DATASET",
    "DATASET_TRANSLATED",
    "METRICS_UPDATE",
    "OUT_OF_MEMORY",
    // inference results
    "IMAGE_DOWNLOADED",
    "IMAGE_DETECTED",
    // notification kinds
    "INFORMATION",
    "SUCCESS",
    "WARNING",
    "ERROR",
    // conflict reason
    "ANOTHER_SESSION_RUNNING",
};

}  // namespace

ZORBEL_MODULE(constants, m) {
    zorbel::import_all(m, {{"config", "zorbel.__internal.connectors.config"}});
    for (const char* word : words) m.attr(word) = py::str(word);
    m.attr("MACHINES_API_BASE_URL") = py::str(m.attr("config").attr("API_BASE_URL")) + py::str("/machines");
}
