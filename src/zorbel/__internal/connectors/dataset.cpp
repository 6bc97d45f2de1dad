// The dataset manifest connector: asks the platform to build a dataset's manifest and follows
// the building task until it reports completion.
#include <pybind11/pybind11.h>

#include <zorbel/closing.hpp>
#include <zorbel/console.hpp>
#include <zorbel/module.hpp>

namespace py = pybind11;
using zorbel::global;

namespace {

// The interval is passed to time.sleep after each look at the task, so a finished task can go
// unnoticed for about this long.
constexpr int POLL_INTERVAL = 5;  // seconds

// A path segment from outside, percent-encoded so it cannot change the address.
py::object segment(py::handle value) {
    // quote accepts only text or bytes, so py::str comes first: an integer id such as 7 becomes
    // "7" instead of raising a TypeError.
    return global("urllib").attr("parse").attr("quote")(py::str(value), py::arg("safe") = "");
}

py::object api_base_url() { return py::str(global("config").attr("API_BASE_URL")); }

py::object get(py::object url) {
    // The result is read by position: element 0 is the HTTP status and element 1 the decoded body.
    return global("HttpRequest")(url, py::arg("with_auth") = true, py::arg("retry") = true).attr("get")();
}

bool has(py::handle mapping, const char* key) {
    // The dict test comes first, so a body that is a text, a list or None counts as having no keys
    // instead of raising.
    return py::isinstance<py::dict>(mapping) && mapping.contains(key);
}

py::object get_dataset_manifest_url(py::object project_id, py::object dataset) {
    py::object reply = get(api_base_url() + py::str("/projects/") + segment(project_id) +
                           py::str("/datasets/image/") + segment(dataset) + py::str("/manifest/"));
    py::object status_code = reply[py::int_(0)], response_data = reply[py::int_(1)];
    // This raises for every status other than 200, so it must run before task_id is read: the body
    // of a refused request need not have that key.
    global("errors").attr("__raise_request_errors_if_present")(status_code, response_data);
    py::object task_id = response_data[py::str("task_id")];

    py::object complete = py::bool_(false);
    py::object progress_state = py::str("");
    py::object manifest_url = py::str("");

    global("log").attr("info")(py::str("creating ") + py::str(dataset) + py::str(" dataset manifest:"));
    zorbel::print_line();
    py::object bar = global("tqdm").attr("tqdm")(py::arg("total") = 100);

    {
        // This block ends the life of closing before the last print_line, on the normal path as
        // well as on a return or a throw.
        zorbel::Closing closing(bar);
        try {
            while (!zorbel::truthy(complete)) {
                py::object task = get(api_base_url() + py::str("/tasks/") + segment(task_id) + py::str("/"));
                py::object data = task[py::int_(1)];
                // Each key is optional. A reply that lacks one leaves the matching variable as the
                // previous round set it, and the loop asks again.
                if (has(data, "state")) {
                    progress_state = data[py::str("state")];
                    if (progress_state.equal(py::str("SUCCESS")) && has(data, "result"))
                        manifest_url = data[py::str("result")];
                }
                if (has(data, "progress")) {
                    py::object progress = data[py::str("progress")];
                    if (has(progress, "percent")) {
                        py::object progress_percent = progress[py::str("percent")];
                        // tqdm's update adds to its counter rather than setting it, so the
                        // absolute percentage is turned into a step: with the bar at 30 and a
                        // reported 45, it advances by 15.
                        bar.attr("update")(progress_percent - bar.attr("n"));
                    }
                }
                if (has(data, "complete")) complete = data[py::str("complete")];
                global("time").attr("sleep")(POLL_INTERVAL);
            }
        } catch (py::error_already_set& e) {
            // The user's interrupt ends the polling without a result.
            if (e.matches(PyExc_KeyboardInterrupt)) return py::none();
            throw;
        }
    }
    zorbel::print_line();
    // The address is set only by a SUCCESS state that came with a result. A task that completes in
    // another state returns the initial value, not None, which is kept for the interrupt.
    return manifest_url;
}

}  // namespace

ZORBEL_MODULE(dataset, m) {
    // These rows supply the names that global() looks up above. The urllib.parse row is reached as
    // global("urllib").attr("parse").
    zorbel::import_all(m, {{"HttpRequest", "zorbel.__internal.utils.http", "HttpRequest"},
                           {"errors", "zorbel.__internal.connectors.errors"},
                           {"config", "zorbel.__internal.connectors.config"},
                           {"log", "zorbel.__internal.utils.log"},
                           "tqdm",
                           "time",
                           "urllib.parse"});

    m.def("get_dataset_manifest_url", &get_dataset_manifest_url, py::arg("project_id"), py::arg("dataset"));
}
