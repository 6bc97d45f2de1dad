// The machine agent: the platform connection (MachineClient), its sessions and the machine
// registry calls.
#include <pybind11/pybind11.h>

#include "machines_client.hpp"
#include "machines_inference.hpp"
#include "machines_registry.hpp"
#include "machines_session.hpp"
#if __has_include("machines_training.hpp")
#include "machines_training.hpp"
#define ZORBEL_MACHINES_TRAINING 1
#endif

namespace py = pybind11;

PYBIND11_MODULE(machines, m) {
    zorbel::bind_globals(m);
    // Sessions complete coroutines from code that already runs on the loop: make the loop
    // re-entrant before anything else is imported.
    m.attr("nest_asyncio") = py::module_::import("nest_asyncio");
    m.attr("nest_asyncio").attr("apply")();

    m.attr("asyncio") = py::module_::import("asyncio");
    m.attr("quote") = py::module_::import("urllib.parse").attr("quote");
    m.attr("algorithms_persistance") =
        py::module_::import("zorbel.__internal.data.persistance.algorithms");
    m.attr("AsyncWebsocketClient") =
        py::module_::import("zorbel.__internal.utils.websocket").attr("AsyncWebsocketClient");
    m.attr("log") = py::module_::import("zorbel.__internal.utils.log");
    m.attr("system") = py::module_::import("zorbel.__internal.utils.system");
    m.attr("HttpRequest") = py::module_::import("zorbel.__internal.utils.http").attr("HttpRequest");
    m.attr("algorithm_setup") = py::module_::import("zorbel.__internal.controllers.algorithm.setup");
    m.attr("Client") = py::module_::import("zorbel.client").attr("Client");
    m.attr("errors") = py::module_::import("zorbel.__internal.connectors.errors");
    m.attr("constants") = py::module_::import("zorbel.__internal.connectors.constants");
    m.attr("config") = py::module_::import("zorbel.__internal.connectors.config");
    m.attr("URLImage") =
        py::module_::import("zorbel.computer_vision.object_detection.utils").attr("URLImage");

    machines::registry::define(m);
    machines::client::define(m);
    machines::inference::define(m);
#ifdef ZORBEL_MACHINES_TRAINING
    machines_training::define(m);
#endif
}
