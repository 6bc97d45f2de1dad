// The three OCR readers and their shared contract: the text of a whole image, or the text of
// each selected detection record's region written into the record.
#pragma once

#include <pybind11/pybind11.h>

#include <zorbel/errors.hpp>
#include <zorbel/methods.hpp>
#include <zorbel/module.hpp>

#include <string>
#include <utility>

#include "ocr_languages.hpp"
#include "ocr_tesseract.hpp"

namespace zorbel::ocr::readers {

namespace py = pybind11;
using namespace py::literals;
using zorbel::global;
using zorbel::truthy;

// Turns images into text through three Python classes built from C++ functions, and picks one of
// them by size. A reader's `read` goes through `read_contract`, which either reads the whole image
// or walks the detection records, crops each selected one and stores the text in it. The reading
// itself is done by a second method under a private name, which `read` looks up on `self`. State
// lives as attributes on the Python instance: Tesseract engines for Small, a detector and
// recognizer for Medium, processor, model and device for Large. Large starts on the CPU and can be
// moved to CUDA or MPS afterwards.
inline void log_info(const char* text) { global("log").attr("info")(text); }

// `from module import name`, with Python's ImportError when the name is missing.
inline py::object import_from(const char* module, const char* name) {
    // The non-empty `fromlist` makes `__import__` return the innermost module: without it
    // "transformers.utils" would yield the `transformers` package. It also imports `name` when
    // that is a submodule.
    py::object imported =
        py::module_::import("builtins").attr("__import__")(module, "fromlist"_a = py::make_tuple(name));
    PyObject* value = PyObject_GetAttrString(imported.ptr(), name);  // new
    if (value == nullptr) {
        // Only a missing name becomes ImportError. Another error raised while the attribute is
        // looked up, such as one from a module that loads its names lazily, passes on unchanged.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
        throw py::error_already_set();
    }
    // The lookup returned a new reference, so it is stolen: borrowing it here would leak one count
    // per call.
    return py::reinterpret_steal<py::object>(value);
}

// The reader contract. `read_one` reads one image (the whole one, or a record's crop); `prepare`
// turns the image into the form its crops are cut from, once, before the first crop.
template <class Prepare, class ReadOne>
py::object read_contract(py::object image, const py::object& detections, const py::object& classes,
                         Prepare&& prepare, ReadOne&& read_one) {
    // Without records the result is the text itself, `classes` plays no part and `prepare` is not
    // run: `read_one` gets the image exactly as the caller passed it.
    if (detections.is_none()) return read_one(image);
    bool prepared = false;
    for (py::handle detection : detections) {
        if (!classes.is_none()) {
            py::object value = detection[py::str("class")];
            // This is Python's `in`, so a list, tuple or set of classes works, and a plain string
            // is searched for a substring: classes "cat" would select a record of class "ca". A
            // negative result means that the test raised, and the pending Python error is passed
            // on.
            int selected = PySequence_Contains(classes.ptr(), value.ptr());
            if (selected < 0) throw py::error_already_set();
            if (!selected) continue;
        }
        // Prepared on the first selected record, so a call that selects none never converts the
        // image. The result replaces `image`, and later crops are cut from it without another
        // conversion.
        if (!prepared) {
            image = prepare(image);
            prepared = true;
        }
        py::object region = global("crop")(image, detection);
        // Records are changed in place, one after the other. If a read raises, the records before
        // it keep their new text and the rest stay untouched.
        detection[py::str("text")] = read_one(region);
    }
    // The caller gets its own `detections` object back, including the records that were skipped,
    // which gain no "text" here.
    return detections;
}

// Chosen by argument count when no `prepare` is given: the identity stands in for it, so crops are
// cut from the image as passed.
template <class ReadOne>
py::object read_contract(py::object image, const py::object& detections, const py::object& classes,
                         ReadOne&& read_one) {
    return read_contract(
        std::move(image), detections, classes, [](py::object same) { return same; },
        std::forward<ReadOne>(read_one));
}

// What Medium and Large cut boxes from: a PIL image becomes its RGB array (crops are array
// slices); any other object stays as it is, for the engines and `crop` to judge.
inline py::object pil_as_array(const py::object& image) {
    if (!tesseract::is_pil_image(image)) return image;
    // Converting first gives height x width x 3 whatever the mode: a palette image would otherwise
    // yield palette indices and a greyscale one an array without a channel axis.
    return py::module_::import("numpy").attr("asarray")(image.attr("convert")("RGB"));
}

// Each constant serves as class name, as module variable and as input to `private_name`, both
// where `define` registers a method and where it is looked up, so the two sides cannot drift
// apart.
inline constexpr const char* SMALL_CLASS = "Small";
inline constexpr const char* MEDIUM_CLASS = "Medium";
inline constexpr const char* LARGE_CLASS = "Large";

// --- Small: Tesseract, page segmentation as one uniform block of text.

inline void small_init(py::object self) {
    log_info("loading the small OCR model...");
    // No engine is made here; `reader_engines` attaches their holder at the first read.
    self.attr("languages") = languages::language_table();
    log_info("small OCR model loaded successfully");
}

// Gives the engines held by this reader instance, created on first use and reused by later reads.
// The reference points into the Python object stored on `self`, so it is valid only while that
// attribute stays in place.
inline tesseract::Engines& reader_engines(py::object& self) {
    const std::string name = zorbel::private_name(SMALL_CLASS, "engines");
    if (!py::hasattr(self, name.c_str()))
        self.attr(name.c_str()) = py::cast(tesseract::Engines(), py::return_value_policy::move);
    return self.attr(name.c_str()).cast<tesseract::Engines&>();
}

// The language as the engine's language text: codes joined by "+", refused before any read.
inline std::string language_code(const py::object& language) {
    // Checked explicitly because pybind11's cast to `std::string` would accept bytes as well as
    // text.
    if (!py::isinstance<py::str>(language))
        throw py::type_error("the OCR language must be a text such as 'eng', not " +
                             py::str(py::type::of(language).attr("__name__")).cast<std::string>());
    const std::string code = language.cast<std::string>();
    if (!tesseract::valid_language(code))
        zorbel::raise(global("OCRNotFound"),
                      "the OCR language must be Tesseract language codes joined by +, such as "
                      "eng or eng+deu, not " +
                          py::repr(language).cast<std::string>());
    return code;
}

// Reads one image with the engine for the language. The engine reports failures in its outcome,
// and they become Python exceptions here: missing language data, a failed image copy and
// unreadable text each get their own type.
inline py::object small_read_one(py::object self, py::object image, py::object language) {
    const std::string code = language_code(language);
    tesseract::OwnedPix pix = tesseract::image_pix(image);
    // Taken before the read because `pix` is moved into the engine, while the error messages below
    // still need the dimensions.
    const std::string size = tesseract::size_text(pixGetWidth(pix.get()), pixGetHeight(pix.get()));
    auto engine = reader_engines(self).get(code);
    tesseract::Engine::Outcome outcome = engine->read(std::move(pix), !tesseract::engine_threads_chosen());
    if (outcome.missing)
        zorbel::raise(global("OCRNotFound"), "no Tesseract language data found for " + *outcome.missing);
    if (outcome.failure == tesseract::Engine::Failure::no_copy)
        zorbel::raise(py::handle(PyExc_MemoryError),
                      "the OCR engine could not copy the " + size + " image: out of memory");
    if (outcome.failure == tesseract::Engine::Failure::no_text)
        throw py::value_error("the OCR engine could not read the " + size + " image");
    return py::str(outcome.text);
}

// `language` comes before `detections` here, whereas the other two readers take `detections`
// directly after the image; callers that switch between readers should pass these by name.
inline py::object small_read(py::object self, py::object image, py::object language, py::object detections,
                             py::object classes) {
    // Called for its check alone: a bad language is refused even when the record list is empty or
    // no class matches, cases in which no read would notice it.
    language_code(language);
    // Boxes are cut from the 8-bit array that a whole read would see, so a PIL image or a deep
    // greyscale one reads as its array does.
    return read_contract(image, detections, classes, &tesseract::engine_array, [&](const py::object& one) {
        // Looked up on `self` rather than called directly, so a subclass that defines the private
        // name replaces the single-image step.
        return self.attr(zorbel::private_name(SMALL_CLASS, "read").c_str())(one, language);
    });
}

// --- Medium: text detection, line ordering, word recognition.

inline void medium_init(py::object self) {
    // Imported when a Medium reader is built, so the module loads without keras_ocr, and a missing
    // package fails before the loading line is logged.
    py::object keras_ocr = py::module_::import("keras_ocr");
    log_info("loading the medium OCR model...");
    self.attr("detector") = keras_ocr.attr("detection").attr("Detector")();
    self.attr("recognizer") = keras_ocr.attr("recognition").attr("Recognizer")();
    log_info("medium OCR model loaded successfully");
}

// Finds the word boxes, puts them in reading order and recognizes each one. Line breaks are not
// kept: a line with "a" and "b" above a line with "c" gives "a b c".
inline py::object medium_read_one(py::object self, py::object image) {
    py::list images;
    images.append(image);
    // The detector works on a batch, so the image goes in as a list of one and element 0 is its
    // boxes.
    py::object boxes = self.attr("detector").attr("detect")(images)[py::int_(0)];
    // An image without text ends here with an empty string. An empty plain list would make
    // `segment_lines` raise IndexError, since its array has one dimension instead of three.
    if (py::len(boxes) == 0) return py::str("");
    py::object ordered = global("segment_lines")(boxes);
    py::list one_image, box_groups;
    one_image.append(image);
    // Groups run parallel to the images: one image, one group. The words come back in box order,
    // which is why the boxes are ordered before recognition.
    box_groups.append(ordered);
    py::object words =
        self.attr("recognizer").attr("recognize_from_boxes")(one_image, box_groups)[py::int_(0)];
    return py::str(" ").attr("join")(words);
}

inline py::object medium_read(py::object self, py::object image, py::object detections, py::object classes) {
    return read_contract(image, detections, classes, &pil_as_array, [&](const py::object& one) {
        return self.attr(zorbel::private_name(MEDIUM_CLASS, "read").c_str())(one);
    });
}

// --- Large: a TrOCR vision encoder-decoder model on the CPU, CUDA or MPS.

inline py::object model_size(const py::object& model_type, const py::object& accuracy) {
    // The type is checked before the accuracy, so when both are wrong the error names the type.
    if (!model_type.equal(py::str("str")) && !model_type.equal(py::str("printed")) &&
        !model_type.equal(py::str("handwritten")))
        zorbel::raise(global("OCRNotFound"),
                      "the only available large OCR types are: str, printed and handwritten");
    // Public accuracy names are shifted against the checkpoint sizes: base gives "small", medium
    // gives "base" and best gives "large". So "medium" with "printed" ends up as
    // "microsoft/trocr-base-printed", and "base" with "str" is refused.
    if (accuracy.equal(py::str("base"))) {
        if (model_type.equal(py::str("str")))
            zorbel::raise(
                global("OCRNotFound"),
                "the only available large OCR accuracies for the str model type are: medium and best");
        return py::str("small");
    }
    if (accuracy.equal(py::str("medium"))) return py::str("base");
    if (accuracy.equal(py::str("best"))) return py::str("large");
    zorbel::raise(global("OCRNotFound"),
                  "the only available large OCR accuracies are: base, medium and best");
}

inline void large_init(py::object self, py::object model_type, py::object accuracy) {
    py::object logging = import_from("transformers.utils", "logging");
    // Applies to the transformers library in the whole process, not just to this reader.
    logging.attr("set_verbosity")(logging.attr("CRITICAL"));
    py::object processor_class = import_from("transformers", "TrOCRProcessor");
    py::object model_class = import_from("transformers", "VisionEncoderDecoderModel");
    log_info("loading the large OCR model...");
    // Settled before any `from_pretrained` call, so a refused combination does not start loading
    // or downloading a model.
    py::object size = model_size(model_type, accuracy);
    py::object torch = py::module_::import("torch");
    self.attr("device") = torch.attr("device")("cpu");
    // With the defaults "printed" and "base" this gives "microsoft/trocr-small-printed". Processor
    // and model must come from the same identifier to fit together.
    py::object identifier = zorbel::add(py::str("microsoft/trocr-") + size + py::str("-"), model_type);
    self.attr("processor") = processor_class.attr("from_pretrained")(identifier);
    self.attr("model") = model_class.attr("from_pretrained")(identifier);
    log_info("large OCR model loaded successfully");
}

inline py::object large_read_one(py::object self, py::object image) {
    py::object processor = self.attr("processor");
    py::object pixel_values = processor("images"_a = image, "return_tensors"_a = "pt").attr("pixel_values");
    // The input has to be on the same device as the model, which is why `move_to` keeps `device`
    // in step with it.
    py::object generated = self.attr("model").attr("generate")(pixel_values.attr("to")(self.attr("device")));
    py::object decoded = processor.attr("batch_decode")(generated, "skip_special_tokens"_a = true);
    // The batch held one image, so the first decoded text is the whole result.
    return decoded[py::int_(0)];
}

inline py::object large_read(py::object self, py::object image, py::object detections, py::object classes) {
    return read_contract(image, detections, classes, &pil_as_array, [&](const py::object& one) {
        return self.attr(zorbel::private_name(LARGE_CLASS, "read").c_str())(one);
    });
}

// The device changes only once the model is on it: a failed move leaves the reader working
// where it was.
inline void move_to(py::object& self, const char* device_name) {
    py::object device = py::module_::import("torch").attr("device")(device_name);
    // A torch module moves its parameters in place, so the returned module need not be stored.
    self.attr("model").attr("to")(device);
    self.attr("device") = device;
}

inline void to_gpu(py::object self) {
    // Checked before the move, so a machine without CUDA gets GPUNotFound and the reader is left
    // as it was.
    if (!truthy(py::module_::import("torch").attr("cuda").attr("is_available")()))
        zorbel::raise(global("GPUNotFound"), "no cuda device found on this machine.");
    move_to(self, "cuda");
}

inline void to_mps(py::object self) {
    py::object mps = py::module_::import("torch").attr("backends").attr("mps");
    // Both must hold: torch has to be built with MPS support and the machine has to offer it.
    if (!truthy(mps.attr("is_available")()) || !truthy(mps.attr("is_built")()))
        zorbel::raise(global("MPSNotFound"), "no mps device found on this machine.");
    move_to(self, "mps");
}

// --- load: the reader of a size.

inline py::object load(py::object size, py::object model_type, py::object accuracy) {
    // Refused even when the value equals a default, since None alone means "not given". An unknown
    // size passes this test and gets the size error at the end.
    if ((!model_type.is_none() || !accuracy.is_none()) &&
        (size.equal(py::str("small")) || size.equal(py::str("medium"))))
        zorbel::raise(global("OCRNotFound"),
                      "model_type and accuracy parameters are only available in the large OCR size");
    if (size.equal(py::str("small"))) return global(SMALL_CLASS)();
    if (size.equal(py::str("medium"))) return global(MEDIUM_CLASS)();
    if (size.equal(py::str("large"))) {
        if (model_type.is_none()) model_type = py::str("printed");
        // Filled in independently of the type, so size "large" with type "str" and no accuracy
        // becomes "str" with "base", which `model_size` refuses; that type needs "medium" or
        // "best" spelled out.
        if (accuracy.is_none()) accuracy = py::str("base");
        return global(LARGE_CLASS)("model_type"_a = model_type, "accuracy"_a = accuracy);
    }
    zorbel::raise(global("OCRNotFound"), "the only available OCR sizes are: small, medium and large");
}

inline void define(py::module_& m) {
    py::object small = zorbel::make_class(m, SMALL_CLASS);
    zorbel::add_method(m, small, "__init__", &small_init, py::arg("self"));
    zorbel::add_method(m, small, "read", &small_read, py::arg("self"), py::arg("image"),
                       py::arg("language") = "eng", py::arg("detections") = py::none(),
                       py::arg("classes") = py::none());
    // Must be registered under the very name that `small_read` looks up; the other two classes
    // follow the same pattern.
    zorbel::add_method(m, small, zorbel::private_name(SMALL_CLASS, "read").c_str(), &small_read_one,
                       py::arg("self"), py::arg("image"), py::arg("language") = "eng");
    m.attr(SMALL_CLASS) = small;

    py::object medium = zorbel::make_class(m, MEDIUM_CLASS);
    zorbel::add_method(m, medium, "__init__", &medium_init, py::arg("self"));
    zorbel::add_method(m, medium, "read", &medium_read, py::arg("self"), py::arg("image"),
                       py::arg("detections") = py::none(), py::arg("classes") = py::none());
    zorbel::add_method(m, medium, zorbel::private_name(MEDIUM_CLASS, "read").c_str(), &medium_read_one,
                       py::arg("self"), py::arg("image"));
    m.attr(MEDIUM_CLASS) = medium;

    // These defaults serve direct construction and repeat the ones `load` fills in; change both
    // together.
    py::object large = zorbel::make_class(m, LARGE_CLASS);
    zorbel::add_method(m, large, "__init__", &large_init, py::arg("self"), py::arg("model_type") = "printed",
                       py::arg("accuracy") = "base");
    zorbel::add_method(m, large, "to_gpu", &to_gpu, py::arg("self"));
    zorbel::add_method(m, large, "to_mps", &to_mps, py::arg("self"));
    zorbel::add_method(m, large, "read", &large_read, py::arg("self"), py::arg("image"),
                       py::arg("detections") = py::none(), py::arg("classes") = py::none());
    zorbel::add_method(m, large, zorbel::private_name(LARGE_CLASS, "read").c_str(), &large_read_one,
                       py::arg("self"), py::arg("image"));
    m.attr(LARGE_CLASS) = large;

    // The defaults are None rather than "printed" and "base" so that `load` can tell whether the
    // caller gave them: real defaults would make `load("small")` fail.
    m.def("load", &load, py::arg("size") = "small", py::arg("model_type") = py::none(),
          py::arg("accuracy") = py::none());
}

}  // namespace zorbel::ocr::readers
