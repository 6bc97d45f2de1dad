// Word-box line ordering: the detector's boxes of one image put into reading order, lines from
// top to bottom and the boxes of a line from left to right. A box is a 4 x 2 array of corners
// (x, y); only the y of corners 0 and 2 (top, bottom) and the x of corner 0 are read.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

namespace zorbel::ocr::lines {

namespace py = pybind11;

// True when the span of box two starts within, ends within or covers the span of box one;
// every comparison inclusive, so touching spans share a line.
inline bool same_line(double one_start, double one_end, double two_start, double two_end) {
    if (two_start <= one_end && two_start >= one_start) return true;
    if (two_end <= one_end && two_end >= one_start) return true;
    return two_end >= one_end && two_start <= one_start;
}

// Ascending with NaN last, as numpy sorts.
inline bool before(double a, double b) { return std::isnan(b) ? !std::isnan(a) : a < b; }

using Boxes = py::array_t<double, py::array::c_style | py::array::forcecast>;

// The values as float64, or TypeError for values that are not numbers.
inline Boxes numbers(const py::handle& values) {
    Boxes converted = Boxes::ensure(values);
    if (!converted) throw py::type_error("boxes must hold numbers");
    return converted;
}

inline std::string shape_text(const py::array& array) {
    return py::str(array.attr("shape")).cast<std::string>();
}

// The box as float64 with at least corners 0 to 2 of (x, y), or IndexError.
inline Boxes box_values(const py::object& box) {
    Boxes values = numbers(box);
    if (values.ndim() != 2 || values.shape(0) < 3 || values.shape(1) < 2)
        throw py::index_error("a box must be a 4 x 2 array of corners, got shape " + shape_text(values));
    return values;
}

inline bool on_same_line(const py::object& box_one, const py::object& box_two) {
    Boxes one = box_values(box_one), two = box_values(box_two);
    return same_line(one.at(0, 1), one.at(2, 1), two.at(0, 1), two.at(2, 1));
}

inline void sort_by(std::vector<py::ssize_t>& indices, const std::vector<double>& key) {
    std::sort(indices.begin(), indices.end(),
              [&](py::ssize_t a, py::ssize_t b) { return before(key[a], key[b]); });
}

// Result position -> index of the input box placed there. Lines are decided against their
// first box only; a member list that is not a consecutive run (only possible for a box that
// starts below its own end) cannot fill its slots, and the ordering fails.
inline std::vector<py::ssize_t> reading_order(const std::vector<double>& start,
                                              const std::vector<double>& end,
                                              const std::vector<double>& left) {
    const py::ssize_t n = static_cast<py::ssize_t>(start.size());
    std::vector<py::ssize_t> sorted(n);
    std::iota(sorted.begin(), sorted.end(), 0);
    sort_by(sorted, start);

    std::vector<py::ssize_t> placed(n);
    std::vector<py::ssize_t> members;
    for (py::ssize_t i = 0; i < n;) {
        members.clear();
        const py::ssize_t first = sorted[i];
        for (py::ssize_t j = i + 1; j < n; ++j) {
            if (!same_line(start[first], end[first], start[sorted[j]], end[sorted[j]])) continue;
            if (members.empty()) members.push_back(i);
            members.push_back(j);
        }
        if (members.empty()) members.push_back(i);
        const py::ssize_t last = members.back();
        if (static_cast<py::ssize_t>(members.size()) != last - i + 1)
            throw py::value_error("boxes " + std::to_string(i) + " to " + std::to_string(last) +
                                  " (by top) do not form one line: a box starts below its own end");
        std::vector<py::ssize_t> line(members.size());
        std::transform(members.begin(), members.end(), line.begin(),
                       [&](py::ssize_t k) { return sorted[k]; });
        sort_by(line, left);
        std::copy(line.begin(), line.end(), placed.begin() + i);
        i = last + 1;
    }
    return placed;
}

inline py::object segment_lines(const py::object& box_group) {
    py::array boxes = py::module_::import("numpy").attr("asarray")(box_group);
    if (boxes.ndim() != 3 || boxes.shape(1) < 1 || boxes.shape(2) < 2)
        throw py::index_error("box_group must be an n x 4 x 2 array of boxes, got shape " +
                              shape_text(boxes));
    // Nothing to order: a copy in the input's element type.
    if (boxes.shape(0) < 2) return boxes.attr("copy")();
    if (boxes.shape(1) < 3)
        throw py::index_error("a box must be a 4 x 2 array of corners, got shape " + shape_text(boxes));

    Boxes values = numbers(boxes);
    const py::ssize_t n = values.shape(0), box_size = values.shape(1) * values.shape(2);
    const py::ssize_t row = values.shape(2);
    Boxes result(std::vector<py::ssize_t>{values.shape(0), values.shape(1), values.shape(2)});
    const double* in = values.data();
    double* out = result.mutable_data();
    {
        py::gil_scoped_release unlocked;
        std::vector<double> start(n), end(n), left(n);
        for (py::ssize_t k = 0; k < n; ++k) {
            start[k] = in[k * box_size + 1];
            end[k] = in[k * box_size + 2 * row + 1];
            left[k] = in[k * box_size];
        }
        // A failure here is a C++ exception; it becomes a Python error once the lock is back.
        const std::vector<py::ssize_t> placed = reading_order(start, end, left);
        for (py::ssize_t p = 0; p < n; ++p)
            std::memcpy(out + p * box_size, in + placed[p] * box_size, sizeof(double) * box_size);
    }
    return result;
}

inline void define(py::module_& m) {
    m.def("on_same_line", &on_same_line, py::arg("box_one"), py::arg("box_two"));
    m.def("segment_lines", &segment_lines, py::arg("box_group"));
}

}  // namespace zorbel::ocr::lines
