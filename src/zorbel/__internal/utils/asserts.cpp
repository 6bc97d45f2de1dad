// Precondition checks run before a command: logged in, setup done. Like `assert`, they pass
// without asking anything when the interpreter runs with assertions off (-O).
#include <pybind11/pybind11.h>

#include <zorbel/module.hpp>

namespace py = pybind11;

namespace {

using zorbel::global;

bool assertions_off() { return py::module_::import("sys").attr("flags").attr("optimize").cast<int>() > 0; }

// Binds check `name`: with assertions on, AssertionError(message()) unless `holds()` is true.
template <typename Holds, typename Message>
void define_check(py::module_& m, const char* name, Holds holds, Message message) {
    m.def(name, [holds, message] {
        if (assertions_off() || zorbel::truthy(holds())) return;
        zorbel::raise_assertion(message());
    });
}

}  // namespace

ZORBEL_MODULE(asserts, m) {
    // The local database behind the accounts costs a command that checks nothing its start-up.
    zorbel::import_lazily(m, {{"accounts_persistance", "zorbel.__internal.data.persistance.accounts"},
                              {"config", "zorbel.__internal.data.config"}});
    // Where a user without an account signs up; shown in the login message.
    m.attr("WEB_SITE_URL") = py::str("https://zorbel.ai");

    define_check(
        m, "is_authenticated", [] { return global("accounts_persistance").attr("at_least_one_exists")(); },
        [] {
            return py::str(
                       "authentication credentials were not provided. Please login first. "
                       "(if you don't have an account, create one at ") +
                   py::str(global("WEB_SITE_URL")) + py::str(")\n\n    Usage: zorbel login\n");
        });
    define_check(
        m, "setup_completed", [] { return global("config").attr("system_folder_exists")(); },
        [] {
            return py::str(
                "please run the zorbel setup before running this command.\n\n    Usage: zorbel setup\n");
        });
}
