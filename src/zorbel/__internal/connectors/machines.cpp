// The machine agent: the platform connection (MachineClient), its sessions and the machine
// registry calls.
#include <pybind11/pybind11.h>

#include "machines_client.hpp"
#include "machines_inference.hpp"
#include "machines_registry.hpp"
#include "machines_session.hpp"
#include "machines_training.hpp"

namespace py = pybind11;

ZORBEL_MODULE(machines, m) {
    // Sessions complete coroutines from code that already runs on the loop: make the loop
    // re-entrant before anything else is imported.
    zorbel::import_all(m, {{"nest_asyncio", "nest_asyncio"}});
    m.attr("nest_asyncio").attr("apply")();

    zorbel::import_all(m,
                       {{"asyncio", "asyncio"},
                        {"quote", "urllib.parse", "quote"},
                        {"algorithms_persistance", "zorbel.__internal.data.persistance.algorithms"},
                        {"AsyncWebsocketClient", "zorbel.__internal.utils.websocket", "AsyncWebsocketClient"},
                        {"log", "zorbel.__internal.utils.log"},
                        {"system", "zorbel.__internal.utils.system"},
                        {"HttpRequest", "zorbel.__internal.utils.http", "HttpRequest"},
                        {"algorithm_setup", "zorbel.__internal.controllers.algorithm.setup"},
                        {"Client", "zorbel.client", "Client"},
                        {"errors", ".errors"},
                        {"constants", ".constants"},
                        {"config", ".config"},
                        {"URLImage", "zorbel.computer_vision.object_detection.utils", "URLImage"}});

    machines::registry::define(m);
    machines::client::define(m);
    machines::inference::define(m);
    machines_training::define(m);
}
