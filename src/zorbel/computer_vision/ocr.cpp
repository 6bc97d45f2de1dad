// OCR readers of three sizes (Small: Tesseract; Medium: text detection and word recognition in
// reading order; Large: TrOCR models), the factory `load`, the word-box line ordering and
// OCRAPI, the base class of an OCR algorithm's own code.
#include <pybind11/pybind11.h>

#include <zorbel/methods.hpp>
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

    // The small reader's engines live in a private attribute of each reader; the type itself
    // is no part of the module's interface.
    py::class_<ocr::Engines>(m, "_TesseractEngines", py::module_local());
    zorbel::hide_type(m, "_TesseractEngines");

    m.def("on_same_line", &ocr::on_same_line, py::arg("box_one"), py::arg("box_two"));
    m.def("segment_lines", &ocr::segment_lines, py::arg("box_group"));

    py::object small = zorbel::make_class(m, ocr::SMALL_CLASS);
    zorbel::add_method(m, small, "__init__", &ocr::small_init, py::arg("self"));
    zorbel::add_method(m, small, "read", &ocr::small_read, py::arg("self"), py::arg("image"),
                       py::arg("language") = "eng", py::arg("detections") = py::none(),
                       py::arg("classes") = py::none());
    zorbel::add_method(m, small, zorbel::private_name(ocr::SMALL_CLASS, "read").c_str(), &ocr::small_read_one,
                       py::arg("self"), py::arg("image"), py::arg("language") = "eng");
    m.attr(ocr::SMALL_CLASS) = small;

    py::object medium = zorbel::make_class(m, ocr::MEDIUM_CLASS);
    zorbel::add_method(m, medium, "__init__", &ocr::medium_init, py::arg("self"));
    zorbel::add_method(m, medium, "read", &ocr::medium_read, py::arg("self"), py::arg("image"),
                       py::arg("detections") = py::none(), py::arg("classes") = py::none());
    zorbel::add_method(m, medium, zorbel::private_name(ocr::MEDIUM_CLASS, "read").c_str(),
                       &ocr::medium_read_one, py::arg("self"), py::arg("image"));
    m.attr(ocr::MEDIUM_CLASS) = medium;

    py::object large = zorbel::make_class(m, ocr::LARGE_CLASS);
    zorbel::add_method(m, large, "__init__", &ocr::large_init, py::arg("self"),
                       py::arg("model_type") = "printed", py::arg("accuracy") = "base");
    zorbel::add_method(m, large, "to_gpu", &ocr::to_gpu, py::arg("self"));
    zorbel::add_method(m, large, "to_mps", &ocr::to_mps, py::arg("self"));
    zorbel::add_method(m, large, "read", &ocr::large_read, py::arg("self"), py::arg("image"),
                       py::arg("detections") = py::none(), py::arg("classes") = py::none());
    zorbel::add_method(m, large, zorbel::private_name(ocr::LARGE_CLASS, "read").c_str(), &ocr::large_read_one,
                       py::arg("self"), py::arg("image"));
    m.attr(ocr::LARGE_CLASS) = large;

    ocr::api::define(m);

    m.def("load", &ocr::load, py::arg("size") = "small", py::arg("model_type") = py::none(),
          py::arg("accuracy") = py::none());
}
