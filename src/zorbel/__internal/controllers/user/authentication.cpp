// Account controllers behind login, logout and set-project. They print nothing; the password
// only ever goes to the login connector, and neither it nor a token shows in an error text.
#include <pybind11/pybind11.h>

#include <zorbel/methods.hpp>
#include <zorbel/module.hpp>
#include <zorbel/python.hpp>

namespace py = pybind11;

namespace {

using zorbel::global;

void assert_able_to_login() {
    if (py::bool_(global("accounts_persistance").attr("at_least_one_exists")())) {
        zorbel::raise_assertion("please logout before logging in again.\n\n    Usage: zorbel logout\n");
    }
}

// `with manager: body()`.
template <class Body>
void with(py::object manager, Body&& body) {
    py::object exit = manager.attr("__exit__");
    manager.attr("__enter__")();
    try {
        body();
    } catch (py::error_already_set& e) {
        // An error raised here in C++ has no traceback yet.
        py::object trace = e.trace() ? e.trace() : py::none();
        if (!zorbel::truthy(exit(e.type(), e.value(), trace))) throw;
        return;
    }
    exit(py::none(), py::none(), py::none());
}

// The "logout first" check again, and the save, in one write transaction of the local
// database: of two logins at once, both pass the first check, and the later one then finds the
// earlier one's account here and is refused as any second login is.
void save_when_logged_out(const py::object& username, const py::object& token) {
    with(global("persistance_config").attr("write_transaction")(), [&] {
        assert_able_to_login();
        global("auth_data").attr("save_authorization_token")(username, token);
    });
}

void login(py::object username, py::object password) {
    py::object authorization_token = global("auth_connector").attr("login")(username, password);
    save_when_logged_out(username, authorization_token);
}

void save_token(py::object username, py::object token) { save_when_logged_out(username, token); }

void logout() { global("auth_data").attr("remove_authorization_token")(); }

void set_project(py::object project_key) {
    global("accounts_persistance").attr("update_project")(project_key);
}

}  // namespace

ZORBEL_MODULE(authentication, m) {
    zorbel::import_all(m, {{"auth_connector", "zorbel.__internal.connectors.user.authentication"},
                           {"auth_data", "zorbel.__internal.data.user.authentication"},
                           {"accounts_persistance", "zorbel.__internal.data.persistance.accounts"},
                           {"persistance_config", "zorbel.__internal.data.persistance.config"}});

    m.def("assert_able_to_login", &assert_able_to_login);
    // A wrong call's error must not echo the password or the token.
    zorbel::def_secret(m, "login", &login, py::arg("username"), py::arg("password"));
    zorbel::def_secret(m, "save_token", &save_token, py::arg("username"), py::arg("token"));
    m.def("logout", &logout);
    m.def("set_project", &set_project, py::arg("project_key"));
}
