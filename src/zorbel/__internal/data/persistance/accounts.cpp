// The platform accounts of the machine's user, kept in the local database.
#include <pybind11/pybind11.h>

#include <zorbel/methods.hpp>
#include <zorbel/module.hpp>

namespace py = pybind11;

namespace {

// The module's globals, looked up at each use so a caller can replace them.
using zorbel::global;

using zorbel::truthy;

// None and an empty str both stand for the main account. Any other value, whatever its type, is
// looked up as a username.
bool selects_main(const py::object& username) {
    return username.is_none() ||
           (PyUnicode_Check(username.ptr()) && PyUnicode_GetLength(username.ptr()) == 0);
}

// The name goes through Python's format, so a call without one reads "the account None does not
// exist".
py::str account_message(const py::object& username, const char* tail) {
    return py::str("the account {}{}").format(username, tail);
}

[[noreturn]] void raise(const char* type, py::str message) {
    zorbel::raise(global("exceptions").attr(type), message);
}

// A main account is the only main one: demote every other in the same commit.
void demote_other_main_accounts(const py::object& session, const py::object& keep) {
    // Only changes the objects; the caller must commit. During save the new account is not in the
    // session yet, while during update the kept account may itself be in this result, hence the
    // identity test below.
    py::object others =
        session.attr("query")(global("Account")).attr("filter_by")(py::arg("is_main") = true).attr("all")();
    for (py::handle other : others) {
        if (!other.is(keep)) other.attr("is_main") = false;
    }
}

py::object get(py::object username) {
    py::object query = global("session").attr("query")(global("Account"));
    if (selects_main(username)) {
        // A database may hold several main accounts (two logins at once could store both): the
        // latest saved one is the main one. A new row's rowid exceeds every stored one's.
        py::object latest_first = global("literal_column")("rowid").attr("desc")();
        return query.attr("filter_by")(py::arg("is_main") = true)
            .attr("order_by")(latest_first)
            .attr("limit")(1)
            .attr("one_or_none")();
    }
    return query.attr("filter_by")(py::arg("username") = username).attr("one_or_none")();
}

// Goes through the module's "get" rather than the C++ function, so a replaced "get" also takes
// effect in save, update, update_project and remove.
py::object lookup(const py::object& username) { return global("get")(username); }

void save(py::object username, py::object token, py::object is_main) {
    if (!lookup(username).is_none())
        raise("AlgorithmAlreadyExists", account_message(username, " already exists"));
    py::object session = global("session");
    py::object account = global("Account")(py::arg("username") = username, py::arg("token") = token,
                                           py::arg("is_main") = is_main);
    // With "a" as main, saving "b" as main sets a's flag to false and adds b in one commit. A
    // false is_main leaves the other accounts' flags alone.
    if (truthy(is_main)) demote_other_main_accounts(session, account);
    session.attr("add")(account);
    session.attr("commit")();
}

void update(py::object token, py::object username, py::object is_main) {
    // Without a username this changes the main account. Passing a false is_main for that account
    // leaves no main one, and a later get() without a name returns None.
    py::object account = lookup(username);
    if (account.is_none()) raise("AccountDoesNotExist", account_message(username, " does not exist"));
    py::object session = global("session");
    account.attr("token") = token;
    if (truthy(is_main)) demote_other_main_accounts(session, account);
    account.attr("is_main") = is_main;
    session.attr("commit")();
}

void update_project(py::object project_key) {
    py::object account = lookup(py::none());
    // Having no main account is not an error here, unlike in update and remove: the project key is
    // dropped silently.
    if (account.is_none()) return;
    account.attr("project_key") = project_key;
    global("session").attr("commit")();
}

void remove_(py::object username) {
    // Removing the main account promotes no other, so accounts can remain while get() without a
    // name returns None.
    py::object account = lookup(username);
    if (account.is_none()) raise("AccountDoesNotExist", account_message(username, " does not exist"));
    py::object session = global("session");
    session.attr("delete")(account);
    session.attr("commit")();
}

// Counts every account, main or not, so it can be true when no main account is set.
bool at_least_one_exists() {
    py::object count = global("session").attr("query")(global("Account")).attr("count")();
    return zorbel::less(py::int_(0), count);
}

}  // namespace

ZORBEL_MODULE(accounts, m) {
    zorbel::import_all(m, {{"session", "zorbel.__internal.data.persistance.config", "session"},
                           {"Account", "zorbel.__internal.data.persistance.models", "Account"},
                           {"exceptions", "zorbel.__internal.data.persistance.exceptions"},
                           {"literal_column", "sqlalchemy", "literal_column"}});

    m.def("get", &get, py::arg("username") = py::none());
    // Both take the login token.
    zorbel::def_secret(m, "save", &save, py::arg("username"), py::arg("token"), py::arg("is_main") = true);
    zorbel::def_secret(m, "update", &update, py::arg("token"), py::arg("username") = py::none(),
                       py::arg("is_main") = true);
    m.def("update_project", &update_project, py::arg("project_key"));
    m.def("remove", &remove_, py::arg("username") = py::none());
    m.def("at_least_one_exists", &at_least_one_exists);
}
