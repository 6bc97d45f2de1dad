// Label records read off the interpreter's thread: values as Python would compute with them,
// failures as the exceptions Python would raise, and the bridge between file-system texts.
#pragma once

#include <pybind11/pybind11.h>

#include <zorbel/errors.hpp>
#include <zorbel/module.hpp>

#include <cmath>
#include <map>
#include <string>
#include <tuple>

#include "setup_files.hpp"
#include "setup_json.hpp"

namespace zorbel::setup::labels {

using files::Failure;
using files::simple_failure;
using json::Value;

// ---- file-system texts ---------------------------------------------------------------------

// A path as the bytes the OS sees (os.fsencode).
inline std::string fs_bytes(py::handle text) {
    PyObject* encoded = PyUnicode_EncodeFSDefault(py::str(text).ptr());  // new
    if (!encoded) throw py::error_already_set();
    std::string bytes(PyBytes_AS_STRING(encoded),  // borrowed
                      static_cast<std::size_t>(PyBytes_GET_SIZE(encoded)));
    Py_DECREF(encoded);
    return bytes;
}

// A name that list_folder decoded as UTF-8, as the bytes the file system holds: the locale's
// file-system encoding may be another.
inline std::string utf8_bytes(py::handle text) {
    py::str name(text);
    Py_ssize_t size = 0;
    const char* bytes = PyUnicode_AsUTF8AndSize(name.ptr(), &size);  // borrowed
    if (!bytes) throw py::error_already_set();
    return std::string(bytes, static_cast<std::size_t>(size));
}

// Those bytes as Python's path text (os.fsdecode).
inline py::str fs_text(const std::string& bytes) {
    PyObject* text =
        PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));  // new
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

// ---- JSON values as Python objects -----------------------------------------------------------

inline py::object to_python(const Value& v) {
    switch (v.kind) {
        case Value::Null:
            return py::none();
        case Value::Bool:
            return py::bool_(v.boolean);
        case Value::Int:
            return v.big ? py::module_::import("builtins").attr("int")(py::str(v.text))
                         : py::object(py::int_(v.integer));
        case Value::Float:
            return py::float_(v.real);
        case Value::String:
            return py::str(v.text);
        case Value::Array: {
            py::list items;
            for (const Value& item : v.items) items.append(to_python(item));
            return items;
        }
        default: {
            py::dict members;
            for (const auto& [key, member] : v.members) members[py::str(key)] = to_python(member);
            return members;
        }
    }
}

// ---- failures ------------------------------------------------------------------------------------

[[noreturn]] inline void raise_failure(const Failure& f) {
    switch (f.kind) {
        case Failure::IoError:
            zorbel::raise(zorbel::global("io_exceptions").attr(f.io_class.c_str()), fs_text(f.detail));
        case Failure::KeyText:
            zorbel::raise(PyExc_KeyError, py::str(f.detail));
        case Failure::KeyValue:
            zorbel::raise(PyExc_KeyError, to_python(f.key));
        case Failure::Type:
            zorbel::raise(PyExc_TypeError, py::str(f.detail));
        case Failure::Value:
            zorbel::raise(PyExc_ValueError, fs_text(f.detail));
        case Failure::OS:
            zorbel::raise(PyExc_OSError, fs_text(f.detail));
        default:
            std::rethrow_exception(f.python);
    }
}

// Runs `body` and raises what it threw as a Python exception (the GIL held).
template <class Body>
void raising_failures(Body&& body) {
    try {
        body();
    } catch (const Failure& f) {
        raise_failure(f);
    }
}

// ---- record members --------------------------------------------------------------------------------

inline std::string quoted(const std::string& text) { return "'" + text + "'"; }

// label[key] on a record, as Python subscripts it.
inline const Value& member(const Value& record, const char* key) {
    if (record.kind == Value::Object) {
        if (const Value* v = record.get(key)) return *v;
        throw simple_failure(Failure::KeyText, key);
    }
    if (record.kind == Value::String)
        throw simple_failure(Failure::Type, "string indices must be integers, not 'str'");
    if (record.kind == Value::Array)
        throw simple_failure(Failure::Type, "list indices must be integers or slices, not str");
    throw simple_failure(Failure::Type, quoted(record.type_name()) + " object is not subscriptable");
}

// The items `for item in value` walks; keys for a mapping, characters for a text.
inline std::vector<Value> iterated(const Value& value) {
    if (value.kind == Value::Array) return value.items;
    std::vector<Value> items;
    if (value.kind == Value::Object) {
        for (const auto& [key, _] : value.members) {
            Value k;
            k.kind = Value::String;
            k.text = key;
            items.push_back(k);
        }
        return items;
    }
    if (value.kind == Value::String) {
        for (std::size_t i = 0; i < value.text.size();) {
            std::size_t n = 1;
            while (i + n < value.text.size() &&
                   (static_cast<unsigned char>(value.text[i + n]) & 0xC0) == 0x80)
                ++n;
            Value c;
            c.kind = Value::String;
            c.text = value.text.substr(i, n);
            items.push_back(c);
            i += n;
        }
        return items;
    }
    throw simple_failure(Failure::Type, quoted(value.type_name()) + " object is not iterable");
}

// A number of a box or keypoint, for the arithmetic `op` with an operand of type `other`.
inline double operand(const Value& v, const char* op, const char* other, bool left = true) {
    if (v.is_number()) return v.number();
    std::string a = left ? v.type_name() : other, b = left ? other : v.type_name();
    throw simple_failure(Failure::Type, std::string("unsupported operand type(s) for ") + op + ": " +
                                            quoted(a) + " and " + quoted(b));
}

// NaN and the infinities, which label files may spell, would be written into label lines.
inline double finite(double value, const char* name, const std::string& label_path) {
    if (!std::isfinite(value))
        throw simple_failure(Failure::Value, std::string("the label value ") + name + "=" +
                                                 files::float_text(value) + " of " + label_path +
                                                 " is not a finite number");
    return value;
}

// The failure being handled (a py::error_already_set), kept for the calling thread.
inline Failure python_failure() { return Failure{Failure::Python, "", "", {}, std::current_exception()}; }

// int(value), as a decimal text; what is not a plain number goes to Python's own int().
inline std::string integer_text(const Value& v) {
    if (v.kind == Value::Bool) return v.boolean ? "1" : "0";
    if (v.kind == Value::Int) return v.big ? v.text : std::to_string(v.integer);
    if (v.kind == Value::Float && std::isfinite(v.real) && std::fabs(v.real) < 9e18)
        return std::to_string(static_cast<long long>(std::trunc(v.real)));
    py::gil_scoped_acquire gil;
    try {
        py::object value = py::module_::import("builtins").attr("int")(to_python(v));
        return py::str(value).cast<std::string>();
    } catch (py::error_already_set&) {
        throw python_failure();
    }
}

// int(value) for a box edge or size, saturated to the range of long long.
inline long long integer_value(const Value& v) {
    std::string text = integer_text(v);
    errno = 0;
    long long n = std::strtoll(text.c_str(), nullptr, 10);
    return n;  // strtoll saturates out-of-range values
}

}  // namespace zorbel::setup::labels
