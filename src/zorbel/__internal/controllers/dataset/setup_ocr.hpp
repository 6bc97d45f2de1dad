// The PaddleOCR translation: one cropped image per text record, a labels.txt per split and the
// character dictionary. Examples are cropped on a pool of threads; the lines are written in
// example order by the calling thread, through Python's text files.
#pragma once

#include <zorbel/closing.hpp>
#include <zorbel/console.hpp>
#include <zorbel/coro.hpp>
#include <zorbel/module.hpp>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-enum-enum-conversion"
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#pragma GCC diagnostic pop

#include <algorithm>
#include <climits>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "setup_files.hpp"
#include "setup_labels.hpp"

namespace zorbel::setup::ocr {

using files::Failure;
using files::join;
using files::simple_failure;
using json::Value;
using zorbel::coro::Coro;

struct Example {
    std::string image, label;  // paths (bytes), empty when not met
    std::string image_extension;
    bool train = false;
    // results, for the calling thread
    std::vector<std::pair<std::string, std::string>> lines;  // text image name, text
    std::vector<std::string> refused;                        // texts that cannot be one line
    std::exception_ptr failure;                              // after the lines above
    bool done = false;
};

// Every entry below `root` depth first, each folder's names sorted; hidden names are left out
// as the pattern "*" leaves them out. Links to folders are followed, once each.
inline void walk(const std::string& root, const std::string& relative, std::vector<std::string>& out,
                 std::set<std::pair<dev_t, ino_t>>& seen) {
    std::string folder = relative.empty() ? root : join(root, relative);
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0 || !seen.insert({st.st_dev, st.st_ino}).second) return;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return;
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::string child = relative.empty() ? name : relative + "/" + name;
        out.push_back(child);
        if (files::is_folder(join(root, child))) walk(root, child, out, seen);
    }
}

// The part of the decoded image inside a box, the box cut at the image's edges; empty when
// no pixel of the box lies inside. The object-detection utilities' crop cuts the same way.
inline cv::Mat crop(const cv::Mat& image, long long x, long long y, long long w, long long h) {
    auto sum = [](long long a, long long b) {
        long long result;
        if (__builtin_add_overflow(a, b, &result)) return b > 0 ? LLONG_MAX : LLONG_MIN;
        return result;
    };
    long long rows = image.rows, cols = image.cols;
    long long y0 = std::max(y, 0LL), y1 = std::min(sum(y, h), rows), x0 = std::max(x, 0LL),
              x1 = std::min(sum(x, w), cols);
    if (y1 <= y0 || x1 <= x0) return cv::Mat();
    return image(cv::Range(static_cast<int>(y0), static_cast<int>(y1)),
                 cv::Range(static_cast<int>(x0), static_cast<int>(x1)));
}

// int() of a box value; NaN and the infinities name the label file.
inline long long box_value(const Value& record, const char* key, const std::string& label_path) {
    const Value& value = labels::member(record, key);
    if (value.kind == Value::Float) labels::finite(value.real, key, label_path);
    return labels::integer_value(value);
}

inline void crop_example(const std::string& base, const std::string& train_folder,
                         const std::string& eval_folder, Example& example) {
    Value labels = files::read_json(example.label);
    cv::Mat image;
    bool read = false;
    long number = 1;
    for (const Value& record : labels::iterated(labels)) {
        if (record.kind != Value::Object) labels::member(record, "text");  // raises as Python would
        const Value* text = record.get("text");
        if (!text) continue;
        if (!text->has_length())
            throw simple_failure(Failure::Type,
                                 std::string("object of type '") + text->type_name() + "' has no len()");
        if (text->length() == 0) continue;
        if (text->kind == Value::String && text->text.find_first_of("\t\n\r") != std::string::npos) {
            example.refused.push_back(text->text);
            continue;
        }
        if (!read) {
            image = cv::imread(example.image);
            read = true;
            if (image.empty())
                throw simple_failure(Failure::Value, "couldn't read image from " + example.image);
        }
        long long x = box_value(record, "x", example.label);
        long long y = box_value(record, "y", example.label);
        long long w = box_value(record, "width", example.label);
        long long h = box_value(record, "height", example.label);
        cv::Mat part = crop(image, x, y, w, h);
        if (part.empty())
            throw simple_failure(
                Failure::Value, "the box x=" + std::to_string(x) + ", y=" + std::to_string(y) +
                                    ", width=" + std::to_string(w) + ", height=" + std::to_string(h) +
                                    " of " + example.label + " has no pixel inside its " +
                                    std::to_string(image.cols) + "x" + std::to_string(image.rows) + " image");
        std::string name = base + "-" + std::to_string(number) + example.image_extension;
        std::string path = join(example.train ? train_folder : eval_folder, name);
        bool written = false;
        try {
            written = cv::imwrite(path, part);
        } catch (const cv::Exception&) {
            written = false;
        }
        if (!written) throw simple_failure(Failure::OS, "couldn't save image to " + path);
        if (text->kind != Value::String)
            throw simple_failure(Failure::Type, std::string("can only concatenate str (not \"") +
                                                    text->type_name() + "\") to str");
        if (text->lone_surrogate) {
            // a text no encoding can write: the writing of its line fails, as it would
            example.failure = std::make_exception_ptr(simple_failure(
                Failure::Value,
                "the text of " + example.label + " holds an unpaired surrogate and cannot be written"));
            return;
        }
        example.lines.emplace_back(name, text->text);
        ++number;
    }
}

// One line of labels.txt. A text image name that the file's encoding cannot write (a source
// name that is no text in the file-system encoding) is refused with its source image named.
inline void write_line(py::object file, const Example& example, const std::string& name,
                       const std::string& text) {
    py::str name_text = labels::fs_text(name);
    try {
        file.attr("write")(name_text + py::str("\t ") + py::str(text) + py::str("\n"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_UnicodeEncodeError)) throw;
        try {
            name_text.attr("encode")(file.attr("encoding"));
        } catch (py::error_already_set& name_error) {
            if (!name_error.matches(PyExc_UnicodeEncodeError)) throw;
            py::object shown = py::bytes(example.image)
                                   .attr("decode")(py::module_::import("sys").attr("getfilesystemencoding")(),
                                                   "backslashreplace");
            py::object error =
                py::handle(PyExc_ValueError)(py::str("the name of the file {} cannot be written to {}: {}")
                                                 .format(shown, file.attr("name"), name_error.value()));
            zorbel::raise_from(error, name_error.value());
        }
        throw;
    }
}

inline Coro to_paddle_ocr(py::object self, py::object source, py::object target) {
    (void)self;
    py::object system = global("system"), log = global("log"), io_operations = global("io_operations");
    log.attr("info")("translating dataset to PaddleOCR format...");
    zorbel::print_line();
    py::object train_folder = system.attr("join_paths")(target, "train");
    py::object eval_folder = system.attr("join_paths")(target, "eval");
    io_operations.attr("create_folder_if_it_doesnt_exist")(train_folder);
    io_operations.attr("create_folder_if_it_doesnt_exist")(eval_folder);

    std::string root = labels::fs_bytes(source);
    std::vector<std::string> listing;
    std::set<std::pair<dev_t, ino_t>> seen;
    walk(root, "", listing, seen);

    // Examples by split and base name, in the order their base names are first met.
    std::vector<std::string> bases;
    std::vector<Example> examples;
    std::map<std::pair<bool, std::string>, std::size_t> index;
    for (const std::string& relative : listing) {
        std::string path = join(root, relative);
        if (!files::is_file(path)) continue;
        std::size_t slash = relative.rfind('/');
        std::string file_name = slash == std::string::npos ? relative : relative.substr(slash + 1);
        auto [base, extension] = files::split_extension(file_name);
        bool label = extension == ".json";
        if (label && base == "classes") continue;
        bool train = relative.find("train/") != std::string::npos;
        auto [it, fresh] = index.try_emplace({train, base}, examples.size());
        if (fresh) {
            examples.emplace_back();
            bases.push_back(base);
        }
        Example& example = examples[it->second];
        if (label) {
            example.label = path;
        } else {
            example.image = path;
            example.image_extension = extension;
            example.train = train;
        }
    }
    // A label file's split is that of its own path until an image joins it.
    for (auto& [key, i] : index) examples[i].train = key.first;

    std::string train_bytes = labels::fs_bytes(train_folder), eval_bytes = labels::fs_bytes(eval_folder);
    py::object open = py::module_::import("builtins").attr("open");
    {
        py::object train_labels = open(system.attr("join_paths")(train_folder, "labels.txt"), "w");
        zorbel::Closing closing_train(train_labels);
        py::object eval_labels = open(system.attr("join_paths")(eval_folder, "labels.txt"), "w");
        zorbel::Closing closing_eval(eval_labels);
        std::size_t written = 0;  // examples whose lines are in the files
        bool ended = false;       // a line or an example failed: nothing after it is written
        auto write_lines = [&] {
            if (ended) return;
            try {
                for (; written < examples.size(); ++written) {
                    Example& example = examples[written];
                    if (!example.done) break;
                    for (const std::string& text : example.refused)
                        log.attr("error")(py::str("skipped a text of ") + labels::fs_text(example.label) +
                                          py::str(" that holds a tab, line feed or carriage return: ") +
                                          py::repr(py::str(text)));
                    py::object file = example.train ? train_labels : eval_labels;
                    for (auto& [name, text] : example.lines) write_line(file, example, name, text);
                    if (example.failure)
                        labels::raising_failures([&] { std::rethrow_exception(example.failure); });
                }
            } catch (...) {
                ended = true;
                throw;
            }
        };
        try {
            try {
                files::run_pool_with_bar(examples.size(), [&](std::size_t i) {
                    Example& example = examples[i];
                    try {
                        if (!example.label.empty() && !example.image.empty())
                            crop_example(bases[i], train_bytes, eval_bytes, example);
                    } catch (...) {
                        // kept with the example: its lines so far go first, then it is raised
                        example.failure = std::current_exception();
                        example.done = true;
                        throw;
                    }
                    example.done = true;
                });
            } catch (const Failure&) {
                // raised in example order by write_lines
            }
            write_lines();
        } catch (...) {
            // what was cropped before the failure keeps its lines
            try {
                write_lines();
            } catch (...) {}
            throw;
        }
    }
    zorbel::print_line();
    {
        py::object dictionary = open(system.attr("join_paths")(target, "dictionary.txt"), "w");
        zorbel::Closing closing(dictionary);
        for (py::handle entry : global("english_dictionary"))
            dictionary.attr("write")(py::str(entry) + py::str("\n"));
    }
    co_return py::none();
}

}  // namespace zorbel::setup::ocr
