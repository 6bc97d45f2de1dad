// Turns the reply of a platform REST call into an exception when it reports a failure.
#include <pybind11/pybind11.h>

#include <zorbel/module.hpp>

namespace py = pybind11;

namespace {

using zorbel::global;

[[noreturn]] void raise(const char* type, py::object message) {
    zorbel::raise(global("exceptions").attr(type), message);
}

py::str text_form(py::handle value) {
    return PyUnicode_Check(value.ptr()) ? py::reinterpret_borrow<py::str>(value) : py::str(value);
}

py::object get_error_messages(py::object response_data) {
    // Anything but a JSON object is reported in its text form.
    if (!PyDict_Check(response_data.ptr())) return py::str(response_data);
    py::dict body = py::reinterpret_borrow<py::dict>(response_data);
    if (body.contains("error")) return body["error"];
    py::list pieces;
    py::str blank(" ");
    for (auto entry : body) {
        // Each field's messages (a text: its characters; an object: its keys), each followed
        // by one blank; a value that is not a collection counts as one message.
        py::handle value = entry.second;
        if (PyUnicode_Check(value.ptr()) || PyList_Check(value.ptr()) || PyTuple_Check(value.ptr()) ||
            PyDict_Check(value.ptr())) {
            for (py::handle element : value) {
                pieces.append(text_form(element));
                pieces.append(blank);
            }
        } else {
            pieces.append(text_form(value));
            pieces.append(blank);
        }
    }
    return py::str("").attr("join")(pieces);
}

void raise_request_errors_if_present(py::object status_code, py::object response_data) {
    static constexpr std::pair<long, const char*> mapped[] = {
        {400, "BadRequest"}, {401, "Unauthorized"}, {403, "Forbidden"}, {404, "NotFound"}};
    for (auto [status, type] : mapped) {
        if (status_code.equal(py::int_(status))) raise(type, global("__get_error_messages")(response_data));
    }
    if (!status_code.equal(py::int_(200))) {
        raise("UnkownServerError",
              py::str(
                  "an unkown error occured in our servers. If this keeps happening, please contact us at ") +
                  py::str(global("SUPPORT_EMAIL")));
    }
}

}  // namespace

ZORBEL_MODULE(errors, m) {
    zorbel::import_all(m, {{"exceptions", "zorbel.__internal.connectors.exceptions"}});
    m.attr("SUPPORT_EMAIL") = "support@zorbel.ai";

    m.def("__raise_request_errors_if_present", &raise_request_errors_if_present, py::arg("status_code"),
          py::arg("response_data"));
    m.def("__get_error_messages", &get_error_messages, py::arg("response_data"));
}
