// OCR readers of three sizes (Small: Tesseract; Medium: text detection and word recognition in
// reading order; Large: TrOCR models), the factory `load`, the word-box line ordering and
// OCRAPI, the base class of an OCR algorithm's own code.
#include <pybind11/pybind11.h>

#include <zorbel/module.hpp>

#include "ocr_api.hpp"
#include "ocr_lines.hpp"
#include "ocr_readers.hpp"

namespace py = pybind11;

ZORBEL_MODULE(ocr, m) {
    // Library warnings would drown the readers' lines: silenced for the whole process.
    py::module_::import("warnings").attr("filterwarnings")("ignore");
    zorbel::import_all(m, {{"system", "zorbel.__internal.utils.system"},
                           {"log", "zorbel.__internal.utils.log"},
                           {"io_info", "zorbel.__internal.utils.io.info"},
                           {"config", "zorbel.__internal.data.config"},
                           {"crop", "zorbel.computer_vision.object_detection.utils", "crop"},
                           {"ComputerVisionAPI", "zorbel.computer_vision.api", "ComputerVisionAPI"},
                           {"OCRNotFound", "zorbel.computer_vision.exceptions", "OCRNotFound"},
                           {"GPUNotFound", "zorbel.computer_vision.exceptions", "GPUNotFound"},
                           {"MPSNotFound", "zorbel.computer_vision.exceptions", "MPSNotFound"},
                           {"AlgorithmVersionNotFound", "zorbel.exceptions", "AlgorithmVersionNotFound"},
                           {"BadWeightsTagFormat", "zorbel.exceptions", "BadWeightsTagFormat"},
                           {"WeightsNotFound", "zorbel.exceptions", "WeightsNotFound"},
                           {"DatasetNotFound", "zorbel.exceptions", "DatasetNotFound"}});

    zorbel::ocr::tesseract::define(m);
    zorbel::ocr::lines::define(m);
    zorbel::ocr::readers::define(m);
    zorbel::ocr::api::define(m);
}
