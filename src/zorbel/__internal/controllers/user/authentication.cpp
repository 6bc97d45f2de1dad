// Account controllers behind login, logout and set-project. They print nothing; the password
// only ever goes to the login connector, and neither it nor a token shows in an error text.
#include <pybind11/pybind11.h>

#include <zorbel/methods.hpp>
#include <zorbel/module.hpp>

namespace py = pybind11;

namespace {

using zorbel::global;

void assert_able_to_login() {
    if (py::bool_(global("accounts_persistance").attr("at_least_one_exists")())) {
        zorbel::raise_assertion("please logout before logging in again.\n\n    Usage: zorbel logout\n");
    }
}

void login(py::object username, py::object password) {
    py::object authorization_token = global("auth_connector").attr("login")(username, password);
    global("auth_data").attr("save_authorization_token")(username, authorization_token);
}

void save_token(py::object username, py::object token) {
    global("auth_data").attr("save_authorization_token")(username, token);
}

void logout() { global("auth_data").attr("remove_authorization_token")(); }

void set_project(py::object project_key) {
    global("accounts_persistance").attr("update_project")(project_key);
}

}  // namespace

ZORBEL_MODULE(authentication, m) {
    zorbel::import_all(m, {{"auth_connector", "zorbel.__internal.connectors.user.authentication"},
                           {"auth_data", "zorbel.__internal.data.user.authentication"},
                           {"accounts_persistance", "zorbel.__internal.data.persistance.accounts"}});

    m.def("assert_able_to_login", &assert_able_to_login);
    // A wrong call's error must not echo the password or the token.
    zorbel::def_secret(m, "login", &login, py::arg("username"), py::arg("password"));
    zorbel::def_secret(m, "save_token", &save_token, py::arg("username"), py::arg("token"));
    m.def("logout", &logout);
    m.def("set_project", &set_project, py::arg("project_key"));
}
