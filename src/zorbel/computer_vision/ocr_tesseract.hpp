// The Tesseract engine behind the small reader: one started engine per reader and language, so
// repeated reads do not pay the start-up again, and the image forms a read accepts.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <omp.h>
#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <zorbel/errors.hpp>
#include <zorbel/methods.hpp>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace zorbel::ocr::tesseract {

namespace py = pybind11;

// Only language codes joined by "+": the text goes to the engine as its language, where a
// path or an option would load data from elsewhere.
inline bool valid_language(const std::string& language) {
    bool code_started = false;
    for (char c : language) {
        bool code_char =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (code_char) {
            code_started = true;
        } else if (c == '+' && code_started) {
            code_started = false;
        } else {
            return false;
        }
    }
    return code_started;
}

inline std::vector<std::string> language_codes(const std::string& language) {
    std::vector<std::string> codes;
    std::size_t from = 0;
    for (std::size_t plus; (plus = language.find('+', from)) != std::string::npos; from = plus + 1)
        codes.push_back(language.substr(from, plus - from));
    codes.push_back(language.substr(from));
    return codes;
}

// The engine's own image: 8 bits per pixel for grey, 32 for colour.
struct PixFree {
    void operator()(Pix* pix) const { pixDestroy(&pix); }
};
using OwnedPix = std::unique_ptr<Pix, PixFree>;

inline std::string size_text(py::ssize_t width, py::ssize_t height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

// Refuses, before any pixel is copied, an image whose pixel buffer the engine cannot hold. The
// engine's header maker is the judge (it allocates no pixels); the engine itself would go on
// with the image it failed to make and write through a null buffer.
inline void check_engine_size(py::ssize_t width, py::ssize_t height, int depth) {
    if (height == 0 || width == 0) throw py::value_error("the image has no pixels");
    bool fits = width <= INT_MAX && height <= INT_MAX;
    if (fits) {
        Pix* header = pixCreateHeader(static_cast<int>(width), static_cast<int>(height), depth);
        fits = header != nullptr;
        pixDestroy(&header);
    }
    if (!fits)
        throw py::value_error("the " + size_text(width, height) + " image is too large for the OCR engine");
}

// Deep greyscale (16-bit scans, PIL's I and F modes): the values' own range, darkest to
// lightest, is stretched over 0..255. Clamping at 255 would turn such a page all white.
inline bool deep_grey(const py::array& array) {
    const char kind = array.dtype().kind();
    const auto size = array.itemsize();
    return array.ndim() == 2 && (((kind == 'u' || kind == 'i') && (size == 2 || size == 4 || size == 8)) ||
                                 (kind == 'f' && (size == 4 || size == 8)));
}

template <class T>
void stretch(const char* base, py::ssize_t row, py::ssize_t column, py::ssize_t height, py::ssize_t width,
             unsigned char* out) {
    auto value = [&](py::ssize_t y, py::ssize_t x) {
        T v;
        std::memcpy(&v, base + y * row + x * column, sizeof v);
        return v;
    };
    // Not-a-number and infinities take no part in the range.
    bool any = false;
    T low{}, high{};
    for (py::ssize_t y = 0; y < height; ++y) {
        for (py::ssize_t x = 0; x < width; ++x) {
            const T v = value(y, x);
            if constexpr (std::is_floating_point_v<T>) {
                if (!std::isfinite(v)) continue;
            }
            if (!any || v < low) low = v;
            if (!any || v > high) high = v;
            any = true;
        }
    }
    const double span = any ? static_cast<double>(high) - static_cast<double>(low) : 0.0;
    for (py::ssize_t y = 0; y < height; ++y) {
        for (py::ssize_t x = 0; x < width; ++x) {
            unsigned char grey = 255;  // a page of one value holds no text: blank
            if (span > 0) {
                const double level =
                    (static_cast<double>(value(y, x)) - static_cast<double>(low)) * 255.0 / span;
                // Not-a-number fails both tests and goes to 0; infinities go to the ends.
                grey = level >= 255 ? 255 : level > 0 ? static_cast<unsigned char>(level + 0.5) : 0;
            }
            *out++ = grey;
        }
    }
}

inline py::array eight_bit_grey(py::array array) {
    const py::ssize_t height = array.shape(0), width = array.shape(1);
    check_engine_size(width, height, 8);
    if (!array.dtype().attr("isnative").cast<bool>())
        array = array.attr("astype")(array.dtype().attr("newbyteorder")("="));
    py::array grey(py::dtype::of<unsigned char>(), {height, width});
    const char* base = static_cast<const char*>(array.data());
    const py::ssize_t row = array.strides(0), column = array.strides(1);
    auto* out = static_cast<unsigned char*>(grey.mutable_data());
    const char kind = array.dtype().kind();
    const auto size = array.itemsize();
    {
        py::gil_scoped_release unlocked;
        if (kind == 'f') {
            if (size == 4)
                stretch<float>(base, row, column, height, width, out);
            else
                stretch<double>(base, row, column, height, width, out);
        } else if (kind == 'u') {
            if (size == 2)
                stretch<std::uint16_t>(base, row, column, height, width, out);
            else if (size == 4)
                stretch<std::uint32_t>(base, row, column, height, width, out);
            else
                stretch<std::uint64_t>(base, row, column, height, width, out);
        } else {
            if (size == 2)
                stretch<std::int16_t>(base, row, column, height, width, out);
            else if (size == 4)
                stretch<std::int32_t>(base, row, column, height, width, out);
            else
                stretch<std::int64_t>(base, row, column, height, width, out);
        }
    }
    return grey;
}

// PIL is never imported here: an object can only be a PIL image once PIL is loaded.
inline bool is_pil_image(const py::object& image) {
    py::dict modules = py::module_::import("sys").attr("modules");
    return modules.contains("PIL.Image") && py::isinstance(image, modules["PIL.Image"].attr("Image"));
}

// The 8-bit array the engine reads, and that detection boxes are cut from: PIL images (L, RGB and
// RGBA as they are, deep greyscale stretched, any other mode through RGBA) and deep greyscale
// arrays are converted; any other object comes back as it is, for the caller to judge.
inline py::object engine_array(const py::object& image) {
    py::object numpy = py::module_::import("numpy");
    if (py::isinstance<py::array>(image)) {
        py::array array = image;
        return deep_grey(array) ? eight_bit_grey(array) : image;
    }
    if (!is_pil_image(image)) return image;
    const std::string mode = image.attr("mode").cast<std::string>();
    const bool deep = mode == "F" || mode.rfind("I", 0) == 0;
    const bool as_is = mode == "L" || mode == "RGB" || mode == "RGBA";
    // Checked here too, before PIL copies the pixels into an array.
    py::tuple size = image.attr("size");
    check_engine_size(size[0].cast<py::ssize_t>(), size[1].cast<py::ssize_t>(), deep || mode == "L" ? 8 : 32);
    py::array array = numpy.attr("asarray")(deep || as_is ? image : image.attr("convert")("RGBA"));
    return deep && deep_grey(array) ? eight_bit_grey(array) : py::object(array);
}

// The engine's image of an 8-bit array of any layout (rows of a larger image, a view, Fortran
// order), built before the engine sees it so that a failure is ours to report. Transparency is
// laid over white, so text drawn on a transparent background stays readable.
inline OwnedPix engine_pix(const py::array& array) {
    const bool bytes = array.dtype().kind() == 'u' && array.itemsize() == 1;
    const py::ssize_t channels = array.ndim() == 2 ? 1 : array.ndim() == 3 ? array.shape(2) : 0;
    if (!bytes || !(channels == 1 || channels == 3 || channels == 4))
        throw py::type_error(
            "an image array must be uint8 (H x W, H x W x 3 or H x W x 4) or H x W greyscale of integers or "
            "floats; got " +
            py::str(array.dtype()).cast<std::string>() + " of shape " +
            py::str(array.attr("shape")).cast<std::string>());
    const py::ssize_t height = array.shape(0), width = array.shape(1);
    const int depth = channels == 1 ? 8 : 32;
    check_engine_size(width, height, depth);
    OwnedPix pix(pixCreate(static_cast<int>(width), static_cast<int>(height), depth));
    if (!pix)
        zorbel::raise(py::handle(PyExc_MemoryError),
                      "no memory for the pixels of the " + size_text(width, height) + " image");

    const auto* base = static_cast<const unsigned char*>(array.data());
    const py::ssize_t row = array.strides(0), column = array.strides(1);
    const py::ssize_t channel = channels == 1 ? 0 : array.strides(2);
    l_uint32* data = pixGetData(pix.get());
    const py::ssize_t wpl = pixGetWpl(pix.get());
    {
        py::gil_scoped_release unlocked;
        for (py::ssize_t y = 0; y < height; ++y) {
            l_uint32* line = data + y * wpl;
            const unsigned char* in = base + y * row;
            for (py::ssize_t x = 0; x < width; ++x, in += column) {
                if (channels == 1) {
                    SET_DATA_BYTE(line, x, *in);
                    continue;
                }
                l_uint32 rgb[3];
                if (channels == 4) {
                    const unsigned alpha = in[3 * channel];
                    for (int c = 0; c < 3; ++c)
                        rgb[c] = (in[c * channel] * alpha + 255 * (255 - alpha) + 127) / 255;
                } else {
                    for (int c = 0; c < 3; ++c) rgb[c] = in[c * channel];
                }
                line[x] = (rgb[0] << 24) | (rgb[1] << 16) | (rgb[2] << 8);
            }
        }
    }
    return pix;
}

inline OwnedPix image_pix(const py::object& image) {
    py::object array = engine_array(image);
    if (!py::isinstance<py::array>(array))
        throw py::type_error("unsupported image object " + py::repr(py::type::of(image)).cast<std::string>() +
                             ": give a PIL image or a numpy array");
    return engine_pix(array);
}

// The engine spreads a read over a team of threads that mostly spin: no faster, several times
// the CPU. Unless the user chose the OpenMP thread counts, a read keeps the engine's parallel
// regions on the calling thread. The setting is that thread's own and is put back after.
inline bool engine_threads_chosen() {
    for (const char* name : {"OMP_THREAD_LIMIT", "OMP_NUM_THREADS"}) {
        const char* value = std::getenv(name);
        if (value && *value) return true;
    }
    return false;
}

class OneEngineThread {
public:
    explicit OneEngineThread(bool active) : active_(active) {
        if (!active_) return;
        saved_ = omp_get_max_active_levels();
        omp_set_max_active_levels(0);
    }
    ~OneEngineThread() {
        if (active_) omp_set_max_active_levels(saved_);
    }
    OneEngineThread(const OneEngineThread&) = delete;
    OneEngineThread& operator=(const OneEngineThread&) = delete;

private:
    bool active_;
    int saved_ = 0;
};

// One engine for one language text. Its reads are serialised; the interpreter lock is released
// while it starts and recognises.
class Engine {
public:
    explicit Engine(std::string language) : language_(std::move(language)) {}
    ~Engine() {
        if (api_) api_->End();
    }

    // The text of the image, or the language codes whose data the engine could not load, or
    // what the engine could not do with the image.
    enum class Failure { none, no_copy, no_text };
    struct Outcome {
        std::string text;
        std::optional<std::string> missing;
        Failure failure = Failure::none;
    };

    // `one_thread`: read on the calling thread alone (engine_threads_chosen is asked by the
    // caller, which holds the interpreter lock that guards the environment).
    Outcome read(OwnedPix pix, bool one_thread) {
        py::gil_scoped_release unlocked;
        std::lock_guard<std::mutex> lock(mutex_);
        if (!api_) {
            if (auto missing = start()) return {"", missing};
        }
        OneEngineThread threads(one_thread);
        api_->SetPageSegMode(::tesseract::PSM_SINGLE_BLOCK);
        // The engine reads from a copy of its own, which it may fail to make.
        api_->SetImage(pix.get());
        pix.reset();
        if (api_->GetInputImage() == nullptr) {
            api_->Clear();
            return {"", std::nullopt, Failure::no_copy};
        }
        std::unique_ptr<char[]> text(api_->GetUTF8Text());
        api_->Clear();
        if (!text) return {"", std::nullopt, Failure::no_text};
        return {std::string(text.get()), std::nullopt};
    }

private:
    // Starts the engine with the language data found by the library's default look-up. A code
    // whose data is missing fails the start: the engine would silently go on without it.
    std::optional<std::string> start() {
        auto api = std::make_unique<::tesseract::TessBaseAPI>();
        // The engine's diagnostics (resolution estimates, missing files) would go to stderr.
        api->SetVariable("debug_file", "/dev/null");
        if (api->Init(nullptr, language_.c_str()) != 0) return language_;
        std::vector<std::string> loaded;
        api->GetLoadedLanguagesAsVector(&loaded);
        std::string missing;
        for (const std::string& code : language_codes(language_)) {
            if (std::find(loaded.begin(), loaded.end(), code) != loaded.end()) continue;
            missing += (missing.empty() ? "" : "+") + code;
        }
        if (!missing.empty()) {
            api->End();
            return missing;
        }
        api_ = std::move(api);
        return std::nullopt;
    }

    std::string language_;
    std::mutex mutex_;
    std::unique_ptr<::tesseract::TessBaseAPI> api_;
};

// The engines of one reader, by language text; kept in the reader under a private name.
class Engines {
public:
    std::shared_ptr<Engine> get(const std::string& language) {
        auto& engine = engines_[language];
        if (!engine) engine = std::make_shared<Engine>(language);
        return engine;
    }

private:
    std::map<std::string, std::shared_ptr<Engine>> engines_;
};

// The engines' type: the small reader keeps them in a private attribute of each reader, and the
// type is no part of the module's interface.
inline void define(py::module_& m) {
    py::class_<Engines>(m, "_TesseractEngines", py::module_local());
    zorbel::hide_type(m, "_TesseractEngines");
}

}  // namespace zorbel::ocr::tesseract
