// The YOLO darknet and YOLOv8 translations: split images copied, one label text file per
// labelled image, computed on a pool of threads, then the configuration file.
#pragma once

#include <zorbel/console.hpp>
#include <zorbel/coro.hpp>
#include <zorbel/module.hpp>

#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "setup_files.hpp"
#include "setup_labels.hpp"

namespace zorbel::setup::yolo {

using files::Failure;
using files::join;
using files::simple_failure;
using json::Value;
using zorbel::coro::Coro;

// A class id as a dict key: values that Python counts equal (1, 1.0, True) meet here too.
struct ClassKey {
    // The kind is compared first, so keys of different kinds are never equal. Fields that a kind
    // does not use keep their defaults, which leaves one field to decide within a kind. Kind 5
    // also occurs, set by the key_of that takes a Python object.
    int kind = 0;  // 0 null, 1 integer, 2 big integer (text), 3 real, 4 text
    long long integer = 0;
    double real = 0;
    std::string text;
    // The lexicographic order over all fields is what std::map needs; two keys count as the same
    // when neither is less than the other.
    bool operator<(const ClassKey& o) const {
        return std::tie(kind, integer, real, text) < std::tie(o.kind, o.integer, o.real, o.text);
    }
};

// A whole number is stored as an integer, so 2.0 gets the same key as 2, while 2.5 stays a real.
// The limit of 9e18 lies below the largest long long, about 9.22e18, which keeps the cast in
// range.
inline ClassKey real_key(double r) {
    ClassKey k;
    if (std::isfinite(r) && std::trunc(r) == r && std::fabs(r) < 9e18) {
        k.kind = 1;
        k.integer = static_cast<long long>(r);
    } else {
        k.kind = 3;
        k.real = r;
    }
    return k;
}

// Keys for class ids read from label files. It works without Python objects because label_line
// calls it on the pool's threads. A list or an object ends in a Type failure, as it would when
// used as a dict key in Python.
inline ClassKey key_of(const Value& v) {
    ClassKey k;
    switch (v.kind) {
        case Value::Null:
            return k;
        case Value::Bool:
            k.kind = 1;
            k.integer = v.boolean;
            return k;
        case Value::Int:
            if (v.big) {
                k.kind = 2;
                k.text = v.text;
            } else {
                k.kind = 1;
                k.integer = v.integer;
            }
            return k;
        case Value::Float:
            return real_key(v.real);
        case Value::String:
            k.kind = 4;
            k.text = v.text;
            return k;
        default:
            throw simple_failure(Failure::Type, std::string("unhashable type: '") + v.type_name() + "'");
    }
}

// Keys for class ids from the manifest. They must come out the same as those of the other key_of
// for equal values, or label_line would not find the class.
inline ClassKey key_of(py::handle id) {
    ClassKey k;
    if (id.is_none()) return k;
    // Python's bool is a kind of int, so True yields the integer key 1, the same as a JSON true.
    if (py::isinstance<py::bool_>(id) || py::isinstance<py::int_>(id)) {
        int overflow = 0;
        long long n = PyLong_AsLongLongAndOverflow(id.ptr(), &overflow);
        // A return of -1 is also a valid id, so only a pending Python error marks a failure. A
        // number too large for long long sets overflow without raising, and its text becomes the
        // key.
        if (n == -1 && PyErr_Occurred()) throw py::error_already_set();  // borrowed
        if (overflow) {
            k.kind = 2;
            k.text = py::str(id).cast<std::string>();
        } else {
            k.kind = 1;
            k.integer = n;
        }
        return k;
    }
    if (py::isinstance<py::float_>(id)) return real_key(id.cast<double>());
    if (py::isinstance<py::str>(id)) {
        k.kind = 4;
        k.text = id.cast<std::string>();
        return k;
    }
    k.kind = 5;  // another hashable object: no label value can be equal to it
    k.text = py::repr(id).cast<std::string>();
    return k;
}

// The manifest's classes to YOLO class indices, built as a Python dict would be.
inline std::map<ClassKey, long> class_id_mapping(py::object manifest) {
    // A Python dict is filled first so that Python's own equality and hashing settle repeated ids:
    // the later index replaces the earlier one.
    py::dict mapping;
    long mapped_id = 0;
    for (py::handle class_ : manifest[py::str("classes")]) {
        // Superclasses use up no index. With ids 10 (a superclass), 11 and 12, the result is 11 to
        // 0 and 12 to 1.
        if (truthy(class_[py::str("is_superclass")])) continue;
        mapping[class_[py::str("id")]] = py::int_(mapped_id++);
    }
    std::map<ClassKey, long> result;
    for (auto [id, index] : mapping) result[key_of(id)] = index.cast<long>();
    return result;
}

// Image width and height from the file's header; other formats through io_info.
inline std::pair<double, double> image_size(const std::string& path) {
    // The usual path reads the header natively and needs no interpreter lock, so the pool's
    // threads can do it side by side.
    if (auto size = files::header_image_size(path))
        return {static_cast<double>(size->first), static_cast<double>(size->second)};
    // Taken outside the try block so that the lock is still held in the handlers, where
    // python_failure deals with the Python error.
    py::gil_scoped_acquire gil;
    try {
        py::object size = global("io_info").attr("get_image_size")(labels::fs_text(path));
        return {size[py::int_(0)].cast<double>(), size[py::int_(1)].cast<double>()};
    } catch (py::error_already_set&) {
        throw labels::python_failure();
    } catch (py::cast_error&) {
        throw simple_failure(Failure::Type, "the image size is not a pair of numbers: " + path);
    }
}

// What the workers of one split share and only read. The mapping is a pointer to the map owned by
// translate, which has to outlive the pool's run.
struct Split {
    std::string source_images, source_labels, target_labels;
    const std::map<ClassKey, long>* mapping;
    bool keypoints;
};

// One listed image. A worker writes only to first_keypoints of its own entry, so the entries need
// no lock.
struct Entry {
    std::string name, base;
    bool writes = true;         // false when a later entry writes the same label file
    long first_keypoints = -1;  // keypoints of the first record; -1 without records
};

inline std::string keypoint_text(const Value& keypoint, double width, double height,
                                 const std::string& label_path) {
    using labels::finite;
    const Value& x = labels::member(keypoint, "x");
    const Value& y = labels::member(keypoint, "y");
    const Value& visible = labels::member(keypoint, "visible");
    // Pixel positions become fractions of the image size: x = 320 in an image 640 wide gives 0.5.
    double kp_x = finite(labels::operand(x, "/", "int"), "x", label_path) / width;
    double kp_y = finite(labels::operand(y, "/", "int"), "y", label_path) / height;
    // A real number is checked for being finite before integer_text has to turn it into a whole
    // number.
    if (visible.kind == Value::Float) finite(visible.real, "visible", label_path);
    return files::float_text(kp_x) + " " + files::float_text(kp_y) + " " + labels::integer_text(visible);
}

inline std::string label_line(const Split& split, const Value& record, double width, double height,
                              const std::string& label_path) {
    const Value& class_id = labels::member(record, "class_id");
    // A class id that is not in the mapping, such as that of a superclass, fails here. The failure
    // carries the value as it stood in the label file, so the error can show the original id and
    // not the key.
    auto found = split.mapping->find(key_of(class_id));
    if (found == split.mapping->end()) {
        Failure f = simple_failure(Failure::KeyValue, "");
        f.key = class_id;
        throw f;
    }
    const Value& x = labels::member(record, "x");
    const Value& y = labels::member(record, "y");
    const Value& w = labels::member(record, "width");
    const Value& h = labels::member(record, "height");
    using labels::finite;
    using labels::operand;
    // YOLO wants the centre of the box, while the record holds a corner and a size. With x = 100,
    // width = 50 and an image 500 wide, the centre is (100 + 25) / 500 = 0.25 and the relative
    // width 50 / 500 = 0.1.
    double half_w = finite(operand(w, "/", "int"), "width", label_path) / 2;
    // The result is checked again because two finite numbers can still add up to infinity.
    double x_center = finite((finite(operand(x, "+", "float"), "x", label_path) + half_w) / width,
                             "x + width / 2", label_path);
    double half_h = finite(operand(h, "/", "int"), "height", label_path) / 2;
    double y_center = finite((finite(operand(y, "+", "float"), "y", label_path) + half_h) / height,
                             "y + height / 2", label_path);
    // The sizes can be read directly as numbers here, since operand and finite have already dealt
    // with both values above.
    double norm_w = w.number() / width, norm_h = h.number() / height;
    std::string line = std::to_string(found->second) + " " + files::float_text(x_center) + " " +
                       files::float_text(y_center) + " " + files::float_text(norm_w) + " " +
                       files::float_text(norm_h);
    if (split.keypoints) {
        const Value& keypoints = labels::member(record, "keypoints");
        // Checked before the loop so that a value of another type is reported by its type name.
        if (keypoints.kind != Value::Array)
            throw simple_failure(
                Failure::Type, std::string("keypoints must be a list, not '") + keypoints.type_name() + "'");
        line += " ";
        bool first = true;
        for (const Value& keypoint : keypoints.items) {
            if (!first) line += " ";
            first = false;
            line += keypoint_text(keypoint, width, height, label_path);
        }
    }
    return line;
}

// Runs on a pool thread for one image. Problems are thrown as Failure values, which leave through
// the raising_failures call in translate_split.
inline void translate_entry(const Split& split, Entry& entry) {
    std::string label_path = join(split.source_labels, entry.base + ".json");
    // An image without a label file is allowed: it was copied already, gets no text file, and its
    // entry keeps -1 for the keypoints.
    if (!files::is_file(label_path)) return;
    Value labels = files::read_json(label_path);
    std::string image_path = join(split.source_images, entry.name);
    auto [width, height] = image_size(image_path);
    std::vector<Value> records = labels::iterated(labels);
    // A header without a size (a text file named .png, a signature alone) is no image.
    if (!records.empty() && !(width > 0 && height > 0))
        throw simple_failure(Failure::Value, "couldn't read image from " + image_path);
    std::string text;
    for (std::size_t i = 0; i < records.size(); ++i) {
        // The line break goes between records, so the text does not end with one.
        if (i) text += "\n";
        text += label_line(split, records[i], width, height, label_path);
    }
    // An empty list of records produces no file. An entry that lost its file to a later one is
    // still translated, so its faulty labels are still reported; only the write is left out, which
    // keeps two threads from writing the same path.
    if (!records.empty() && entry.writes) {
        std::string path = join(split.target_labels, entry.base + ".txt");
        if (!files::write_file(path, text))
            throw files::io_failure("TXTFileCreationError", "couldn't save txt data to " + path);
    }
    if (!records.empty()) {
        // Only the first record is counted. A record without a keypoints list counts as 0, which
        // differs from the -1 of an image without records.
        const Value& first = records.front();
        const Value* keypoints = first.kind == Value::Object ? first.get("keypoints") : nullptr;
        entry.first_keypoints =
            keypoints && keypoints->kind == Value::Array ? static_cast<long>(keypoints->items.size()) : 0;
    }
}

// The names of an images folder, as list_folder decodes them (UTF-8); a name that is no UTF-8
// is refused with the file named, its undecodable bytes written as escapes.
inline py::list listed_names(py::object folder) {
    try {
        return global("io_info").attr("list_folder")(folder);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_UnicodeDecodeError)) throw;
        // Python's decode error carries the bytes it failed on in "object". With backslashreplace,
        // a stray byte 0xff is shown as the four characters \xff, so the name can be printed.
        py::object name = e.value().attr("object");
        if (!py::isinstance<py::bytes>(name)) throw;
        py::object shown =
            global("system").attr("join_paths")(folder, name.attr("decode")("utf-8", "backslashreplace"));
        py::object error = py::handle(PyExc_ValueError)(
            py::str("the name of the file {} is not valid UTF-8: {}").format(shown, e.value()));
        // The decode error is kept as the cause, so the traceback shows both.
        zorbel::raise_from(error, e.value());
    }
}

// One split: copy its images, then translate the labels of every listed image. Returns the
// keypoint count of the last image with records, if any.
inline std::optional<long> translate_split(py::object source, py::object target, const char* split_name,
                                           py::object dataset_label, const char* folder_label,
                                           const std::map<ClassKey, long>& mapping, bool keypoints) {
    // All Python work of the split, such as listing and decoding names, happens here before the
    // pool starts; the workers then deal mostly in plain strings.
    py::object system = global("system"), log = global("log"), io_info = global("io_info"),
               io_operations = global("io_operations");
    py::str split(split_name);
    io_operations.attr("create_folder_if_it_doesnt_exist")(system.attr("join_paths")(target, split));
    if (dataset_label.is_none())
        log.attr("info")(py::str("copying dataset ") + split + py::str(" images to ") +
                         py::str(folder_label) + py::str(" folder..."));
    else
        log.attr("info")(py::str("copying ") + py::str(dataset_label) + py::str(" dataset ") + split +
                         py::str(" images to ") + py::str(folder_label) + py::str(" folder..."));
    py::object source_images = system.attr("join_paths")(source, split, "images");
    py::object target_images = system.attr("join_paths")(target, split, "images");
    labels::raising_failures([&] {
        // The images are copied whatever their labels hold. A label that fails later therefore
        // leaves the copied images in the target.
        files::copy_folder(labels::fs_bytes(source_images), labels::fs_bytes(target_images),
                           [](std::size_t) {});
    });
    py::object target_labels = system.attr("join_paths")(target, split, "labels");
    io_operations.attr("create_folder_if_it_doesnt_exist")(target_labels);
    // Names come from the source folder, so files in the target do not influence which labels are
    // translated.
    py::list names = listed_names(source_images);
    if (dataset_label.is_none())
        log.attr("info")(py::str("translating dataset ") + split + py::str(" labels:"));
    else
        log.attr("info")(py::str("translating ") + py::str(dataset_label) + py::str(" dataset ") + split +
                         py::str(" labels:"));
    zorbel::print_line();

    std::vector<Entry> entries;
    entries.reserve(py::len(names));
    std::unordered_map<std::string, std::size_t> last_with_base;
    for (py::handle name : names) {
        py::object full_image_file_name = io_info.attr("decode_file_name")(name);
        py::object image_file_name = io_info.attr("get_file_name")(full_image_file_name);
        Entry entry;
        entry.name = labels::utf8_bytes(full_image_file_name);
        entry.base = labels::utf8_bytes(image_file_name);
        // The index stored is the place the entry takes at the push_back below. With a.jpg at 0
        // and a.png at 1, both want a.txt: entry 0 loses its write and the map moves on to 1,
        // ready for a third file of that base name.
        auto [it, fresh] = last_with_base.try_emplace(entry.base, entries.size());
        if (!fresh) {
            entries[it->second].writes = false;  // the entry listed later wins
            it->second = entries.size();
        }
        entries.push_back(std::move(entry));
    }
    Split work{labels::fs_bytes(source_images),
               labels::fs_bytes(system.attr("join_paths")(source, split, "labels")),
               labels::fs_bytes(target_labels), &mapping, keypoints};

    labels::raising_failures([&] {
        // Each call gets its own index and changes only that entry. The vector must not grow while
        // the pool runs, or the references held by the workers would dangle.
        files::run_pool_with_bar(entries.size(), [&](std::size_t i) { translate_entry(work, entries[i]); });
    });
    zorbel::print_line();
    // Looked up after the pool has finished and in listing order, so the answer does not depend on
    // which thread ended last. Counts of 17, -1 and 0 give 0, because -1 is passed over and 0 is a
    // real count.
    std::optional<long> last;
    for (const Entry& entry : entries)
        if (entry.first_keypoints >= 0) last = entry.first_keypoints;
    return last;
}

// Both translations: the manifest and its classes, the three splits, the configuration file.
inline Coro translate(py::object self, py::object source, py::object target, bool v8) {
    py::object manifest =
        global("io_operations")
            .attr("get_json_data_from_file")(global("system").attr("join_paths")(source, "manifest.json"));
    // Built once and kept in the coroutine's frame for all three splits, so the class indices
    // agree between them and the pointer in Split stays valid.
    std::map<ClassKey, long> mapping = class_id_mapping(manifest);
    bool from_cli = truthy(self.attr("from_cli"));
    // None makes translate_split choose the messages without a dataset name, as a command line run
    // has only paths.
    py::object dataset_label =
        from_cli ? py::object(py::none()) : py::object(self.attr("args").attr("dataset"));
    std::optional<long> keypoints;
    for (const char* split : {"train", "test", "valid"}) {
        auto last = translate_split(source, target, split, dataset_label, v8 ? "yolo_v8" : "yolo_darknet",
                                    mapping, v8);
        // A later split overrides an earlier one, but only if it had records: 17 from train,
        // nothing from test and 5 from valid end in 5.
        if (last) keypoints = last;
    }
    py::object dataset_name = from_cli ? source : py::object(self.attr("args").attr("dataset"));
    // The darknet format ends here; its label lines carry no keypoints, so its configuration needs
    // no keypoint shape.
    if (!v8) {
        global("create_configuration_file")(manifest, dataset_name, target);
        co_return py::none();
    }
    // Without any labelled image the shape is that of records without keypoints.
    long n = keypoints.value_or(0);
    py::list kpt_shape, flip_idx;
    // The shape is the number of keypoints followed by 3, the values that keypoint_text writes for
    // each one: x, y and visible.
    kpt_shape.append(n);
    kpt_shape.append(3);
    // The flip indices map each keypoint to itself, so n = 3 gives [0, 1, 2]. The list must have
    // as many entries as the shape has keypoints.
    for (long i = 0; i < n; ++i) flip_idx.append(i);
    global("create_yolov8_configuration_file")(manifest, dataset_name, target, kpt_shape, flip_idx);
    co_return py::none();
}

// Registered as a method of DatasetTranslator, hence self comes first. The false turns off
// keypoints in the label lines and selects the darknet configuration file.
inline Coro to_yolo_darknet(py::object self, py::object source, py::object target) {
    co_await translate(self, source, target, false);
    co_return py::none();
}

// The same path with true: every record must now have a keypoints list, and the configuration file
// also receives the keypoint shape and flip indices.
inline Coro to_yolov8(py::object self, py::object source, py::object target) {
    co_await translate(self, source, target, true);
    co_return py::none();
}

}  // namespace zorbel::setup::yolo
