// The user's profile: fetched from the platform and kept in the local profile store.
#include <pybind11/pybind11.h>

#include <zorbel/module.hpp>

#include <string>
#include <vector>

namespace py = pybind11;

namespace {

using zorbel::global;

// Unpacks exactly three values, as `a, b, c = reply` would, before anything is stored.
std::vector<py::object> unpack_three(const py::object& reply) {
    // Either iteration protocol will do, so a class with only __getitem__ unpacks too. A None
    // reply ends here as "cannot unpack non-iterable NoneType object".
    if (!py::hasattr(reply, "__iter__") && !py::hasattr(reply, "__getitem__"))
        throw py::type_error("cannot unpack non-iterable " +
                             std::string(py::str(py::type::of(reply).attr("__name__"))) + " object");
    std::vector<py::object> values;
    for (py::handle item : reply) {
        // Tested before the push, so a fourth item raises at once and a longer or endless iterator
        // is not read to its end.
        if (values.size() == 3) throw py::value_error("too many values to unpack (expected 3)");
        values.push_back(py::reinterpret_borrow<py::object>(item));
    }
    if (values.size() != 3)
        throw py::value_error("not enough values to unpack (expected 3, got " +
                              std::to_string(values.size()) + ")");
    return values;
}

py::object get_and_save() {
    // The whole reply is fetched and counted before the first setter runs, so a failed request or
    // a reply of the wrong size leaves the stored profile as it was. Position decides meaning: id,
    // plan name, error logging.
    auto values = unpack_three(global("user_profile").attr("get")());
    py::object store = global("user_profile_data");
    store.attr("set_id")(values[0]);
    store.attr("set_plan_name")(values[1]);
    store.attr("set_error_logging")(values[2]);
    return store;
}

bool is_loaded() {
    py::object store = global("user_profile_data");
    py::object user_id = store.attr("user_id");
    py::object plan_name = store.attr("plan_name");
    py::object error_logging = store.attr("error_logging");
    // Only None counts as missing. An error_logging of False is a real setting and still counts as
    // loaded.
    return !user_id.is_none() && !plan_name.is_none() && !error_logging.is_none();
}

}  // namespace

ZORBEL_MODULE(profile, m) {
    zorbel::import_all(m, {{"user_profile", "zorbel.__internal.connectors.user.profile"},
                           {"user_profile_data", "zorbel.__internal.data.user.profile"}});

    m.def("get_and_save", &get_and_save);
    m.def("is_loaded", &is_loaded);
}
