// Precondition checks run before a command: logged in, setup done. Like `assert`, they pass
// without asking anything when the interpreter runs with assertions off (-O).
#include <pybind11/pybind11.h>

#include <zorbel/module.hpp>

namespace py = pybind11;

namespace {

using zorbel::global;

bool assertions_off() {
    return py::module_::import("sys").attr("flags").attr("optimize").cast<int>() > 0;
}

template <typename Message>
void check(const py::object &result, Message &&message) {
    if (zorbel::truthy(result)) return;
    zorbel::raise_assertion(message());
}

}  // namespace

ZORBEL_MODULE(asserts, m) {
    // The local database behind the accounts costs a command that checks nothing its start-up.
    zorbel::import_lazily(m, {{"accounts_persistance", "zorbel.__internal.data.persistance.accounts"},
                              {"config", "zorbel.__internal.data.config"}});
    // Where a user without an account signs up; shown in the login message.
    m.attr("WEB_SITE_URL") = py::str("https://zorbel.ai");

    m.def("is_authenticated", [] {
        if (assertions_off()) return;
        py::object result = global("accounts_persistance").attr("at_least_one_exists")();
        check(result, [] {
            return py::str("authentication credentials were not provided. Please login first. "
                           "(if you don't have an account, create one at ") +
                   py::str(global("WEB_SITE_URL")) + py::str(")\n\n    Usage: zorbel login\n");
        });
    });
    m.def("setup_completed", [] {
        if (assertions_off()) return;
        py::object result = global("config").attr("system_folder_exists")();
        check(result, [] {
            return py::str("please run the zorbel setup before running this command.\n\n"
                           "    Usage: zorbel setup\n");
        });
    });
}
