// Account controllers behind login, logout and set-project. They print nothing; the password
// only ever goes to the login connector, and neither it nor a token shows in an error text.
#include <pybind11/pybind11.h>

#include <zorbel/module.hpp>

#include <array>
#include <string>

namespace py = pybind11;

namespace {

using zorbel::module_attributes::global;

void assert_able_to_login() {
    if (py::bool_(global("accounts_persistance").attr("at_least_one_exists")())) {
        zorbel::raise_assertion("please logout before logging in again.\n\n    Usage: zorbel logout\n");
    }
}

// Binds the two arguments of a call that carries a secret by hand: pybind11's own mismatch
// error would echo every argument, the password or token included, into a message that
// handlers log.
std::array<py::object, 2> bind_secret_arguments(const std::string &function,
                                                const std::array<const char *, 2> &names,
                                                const py::args &args, const py::kwargs &kwargs) {
    const std::string fn = function + "()";
    if (args.size() > names.size())
        throw py::type_error(fn + " takes 2 positional arguments but " +
                             std::to_string(args.size()) + " were given");
    std::array<py::object, 2> bound;
    for (size_t i = 0; i < args.size(); ++i) bound[i] = args[i];
    for (auto item : kwargs) {
        const std::string key = py::str(item.first);
        size_t i = 0;
        while (i < names.size() && key != names[i]) ++i;
        if (i == names.size())
            throw py::type_error(fn + " got an unexpected keyword argument '" + key + "'");
        if (bound[i]) throw py::type_error(fn + " got multiple values for argument '" + key + "'");
        bound[i] = py::reinterpret_borrow<py::object>(item.second);
    }
    for (size_t i = 0; i < names.size(); ++i)
        if (!bound[i]) throw py::type_error(fn + " missing required argument: '" + names[i] + "'");
    return bound;
}

void login(py::args args, py::kwargs kwargs) {
    auto [username, password] = bind_secret_arguments("login", {"username", "password"}, args, kwargs);
    py::object authorization_token = global("auth_connector").attr("login")(username, password);
    global("auth_data").attr("save_authorization_token")(username, authorization_token);
}

void save_token(py::args args, py::kwargs kwargs) {
    auto [username, token] = bind_secret_arguments("save_token", {"username", "token"}, args, kwargs);
    global("auth_data").attr("save_authorization_token")(username, token);
}

void logout() { global("auth_data").attr("remove_authorization_token")(); }

void set_project(py::object project_key) {
    global("accounts_persistance").attr("update_project")(project_key);
}

}  // namespace

PYBIND11_MODULE(authentication, m) {
    zorbel::module_attributes::bind(m);

    m.attr("auth_connector") = py::module_::import("zorbel.__internal.connectors.user.authentication");
    m.attr("auth_data") = py::module_::import("zorbel.__internal.data.user.authentication");
    m.attr("accounts_persistance") = py::module_::import("zorbel.__internal.data.persistance.accounts");

    m.def("assert_able_to_login", &assert_able_to_login);
    m.def("login", &login);
    m.def("save_token", &save_token);
    m.def("logout", &logout);
    m.def("set_project", &set_project, py::arg("project_key"));
}
