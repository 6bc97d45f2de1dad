// The platform's machine registry: register, unregister, list and read machines of a project.
#pragma once

#include "machines_common.hpp"

namespace zorbel::machines::registry {

// `rest` is appended as it stands, so it must bring its own slashes: "/unregister/" gives
// "/machines/", the escaped uuid segment, then "/unregister/".
inline py::str machine_url(py::object project_key, py::object machine_uuid, const char* rest) {
    return project_url(project_key, py::str("/machines/") + path_segment(machine_uuid) + py::str(rest));
}

// Sends the request with `verb` and returns the reply's body once the status is 200.
inline py::object checked(py::object request, const char* verb) {
    // `verb` is looked up by name on the request object, so "post" calls its `post` method.
    py::tuple reply = py::tuple(request.attr(verb)());
    if (py::len(reply) != 2) throw py::value_error("the reply is not a (status, body) pair");
    py::object status_code = reply[0], response_data = reply[1];
    // The result is dropped: an error reply shows itself by raising, which skips the return below.
    py::getattr(global("errors"), "__raise_request_errors_if_present")(status_code, response_data);
    return response_data;
}

inline py::object request(py::str url) {
    return global("HttpRequest")(url, py::arg("with_auth") = true, py::arg("retry") = true);
}

inline py::object register_machine(py::object project_key, py::object specifications) {
    py::dict data;
    data["specifications"] = specifications;
    // From here on this local hides the function `request`, which takes no body and so can't serve
    // here.
    py::object request =
        global("HttpRequest")(project_url(project_key, py::str("/machines/register/")),
                              py::arg("with_auth") = true, py::arg("retry") = true, py::arg("data") = data);
    // A body without "uuid" raises here instead of returning None.
    return checked(request, "post")[py::str("uuid")];
}

inline void unregister(py::object machine_uuid, py::object project_key) {
    // Both parameters are py::object, so swapping them would still compile: `machine_url` takes
    // the project first, this function the machine.
    checked(request(machine_url(project_key, machine_uuid, "/unregister/")), "post");
}

inline py::object get_all(py::object project_key) {
    return checked(request(project_url(project_key, py::str("/machines/all/"))), "get");
}

inline py::object get(py::object machine_uuid, py::object project_key) {
    return checked(request(machine_url(project_key, machine_uuid, "/")), "get");
}

inline void define(py::module_& m) {
    // `register` is a reserved word in C++, hence the different name of the bound function.
    m.def("register", &register_machine, py::arg("project_key"), py::arg("specifications"));
    m.def("unregister", &unregister, py::arg("machine_uuid"), py::arg("project_key"));
    m.def("get_all", &get_all, py::arg("project_key"));
    m.def("get", &get, py::arg("machine_uuid"), py::arg("project_key"));
}

}  // namespace zorbel::machines::registry
