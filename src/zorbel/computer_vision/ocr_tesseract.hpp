// The Tesseract engine behind the small reader: one started engine per reader and language, so
// repeated reads do not pay the start-up again, and the image forms a read accepts.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <omp.h>
#include <tesseract/baseapi.h>
#include <zorbel/methods.hpp>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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

// Pixel rows as Tesseract takes them: 1 (grey) or 3 (RGB) bytes per pixel, rows `stride`
// bytes apart, either borrowed from a numpy array (kept alive by `owner`) or copied.
struct Pixels {
    py::object owner;
    std::vector<unsigned char> copy;
    const unsigned char* borrowed = nullptr;
    int width = 0, height = 0, channels = 0;
    py::ssize_t stride = 0;

    const unsigned char* bytes() const { return borrowed ? borrowed : copy.data(); }
};

inline Pixels pixels_from_array(const py::array& array) {
    const bool bytes = array.dtype().kind() == 'u' && array.itemsize() == 1;
    const py::ssize_t channels = array.ndim() == 2 ? 1 : array.ndim() == 3 ? array.shape(2) : 0;
    if (!bytes || !(channels == 1 || channels == 3 || channels == 4))
        throw py::type_error("an image array must be uint8, H x W, H x W x 3 or H x W x 4; got " +
                             py::str(array.dtype()).cast<std::string>() + " of shape " +
                             py::str(array.attr("shape")).cast<std::string>());
    const py::ssize_t height = array.shape(0), width = array.shape(1);
    if (height == 0 || width == 0) throw py::value_error("the image has no pixels");
    if (height > INT_MAX || width > INT_MAX) throw py::value_error("the image is too large");

    Pixels pixels;
    pixels.owner = array;
    pixels.width = static_cast<int>(width);
    pixels.height = static_cast<int>(height);
    const auto* base = static_cast<const unsigned char*>(array.data());
    const py::ssize_t row = array.strides(0), column = array.strides(1);
    const py::ssize_t channel = channels == 1 ? 1 : array.strides(2);
    if (channels != 4 && channel == 1 && column == channels && row >= width * channels) {
        // Rows of packed pixels, such as crops of a larger image: read in place.
        pixels.borrowed = base;
        pixels.channels = static_cast<int>(channels);
        pixels.stride = row;
        return pixels;
    }
    // Any other layout is copied; transparency is laid over white, so text drawn on a
    // transparent background stays readable.
    const int out_channels = channels == 1 ? 1 : 3;
    pixels.copy.resize(static_cast<std::size_t>(width * height * out_channels));
    for (py::ssize_t y = 0; y < height; ++y) {
        for (py::ssize_t x = 0; x < width; ++x) {
            const unsigned char* in = base + y * row + x * column;
            unsigned char* out = pixels.copy.data() + (y * width + x) * out_channels;
            if (channels == 4) {
                const unsigned alpha = in[3 * channel];
                for (int c = 0; c < 3; ++c)
                    out[c] = static_cast<unsigned char>(
                        (in[c * channel] * alpha + 255 * (255 - alpha) + 127) / 255);
            } else {
                for (int c = 0; c < out_channels; ++c) out[c] = in[c * channel];
            }
        }
    }
    pixels.channels = out_channels;
    pixels.stride = width * out_channels;
    return pixels;
}

// PIL images (any mode; other than L, RGB and RGBA through RGBA) and numpy uint8 arrays. PIL
// is never imported here: an object can only be a PIL image once PIL is loaded.
inline Pixels image_pixels(const py::object& image) {
    py::object numpy = py::module_::import("numpy");
    if (py::isinstance<py::array>(image)) return pixels_from_array(image);
    py::dict modules = py::module_::import("sys").attr("modules");
    if (modules.contains("PIL.Image") && py::isinstance(image, modules["PIL.Image"].attr("Image"))) {
        std::string mode = image.attr("mode").cast<std::string>();
        py::object converted =
            mode == "L" || mode == "RGB" || mode == "RGBA" ? image : image.attr("convert")("RGBA");
        return pixels_from_array(numpy.attr("asarray")(converted));
    }
    throw py::type_error("unsupported image object " + py::repr(py::type::of(image)).cast<std::string>() +
                         ": give a PIL image or a numpy uint8 array");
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

    // The text of the image, or the language codes whose data the engine could not load.
    struct Outcome {
        std::string text;
        std::optional<std::string> missing;
    };

    // `one_thread`: read on the calling thread alone (engine_threads_chosen is asked by the
    // caller, which holds the interpreter lock that guards the environment).
    Outcome read(const Pixels& pixels, bool one_thread) {
        py::gil_scoped_release unlocked;
        std::lock_guard<std::mutex> lock(mutex_);
        if (!api_) {
            if (auto missing = start()) return {"", missing};
        }
        OneEngineThread threads(one_thread);
        api_->SetPageSegMode(::tesseract::PSM_SINGLE_BLOCK);
        api_->SetImage(pixels.bytes(), pixels.width, pixels.height, pixels.channels,
                       static_cast<int>(pixels.stride));
        std::unique_ptr<char[]> text(api_->GetUTF8Text());
        api_->Clear();
        return {text ? std::string(text.get()) : std::string(), std::nullopt};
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
