// The machine agent: the platform connection (MachineClient), its sessions and the machine
// registry calls.
//
// The hops a START frame takes through the module:
//   1. MachineClient.__on_message (machines_client.hpp) keeps frames of the INFERENCE_SESSION
//      and TRAINING_SESSION namespaces; a frame without a key it reads is reported and dropped.
//   2. __handle_session: with no session running, START goes on to __start_session; with one
//      running, the same arguments get its status and others a CONFLICT.
//   3. __start_session takes the class from session_classes[subfield][namespace] (filled from
//      SESSION_CLASSES in machines_common.hpp), makes the session with the contract's twelve
//      arguments, registers its connected() and schedules its start(channel_name) as a task.
//   4. start() is the session's own: inference::start (machines_inference.hpp) or
//      training::start (machines_training_lifecycle.hpp), whose start_training runs the
//      training (machines_training_runs.hpp).
//   5. The session reports through the client's senders and state callbacks, which it holds.
// A new session class is a concern header with its define(m), a row of SESSION_CLASSES and a
// define call below.
#include <pybind11/pybind11.h>

#include "machines_client.hpp"
#include "machines_common.hpp"
#include "machines_inference.hpp"
#include "machines_registry.hpp"
#include "machines_training.hpp"

namespace py = pybind11;

ZORBEL_MODULE(machines, m) {
    // Sessions complete coroutines from code that already runs on the loop: make the loop
    // re-entrant before anything else is imported.
    zorbel::import_all(m, {{"nest_asyncio", "nest_asyncio"}});
    m.attr("nest_asyncio").attr("apply")();

    zorbel::import_all(m,
                       {{"asyncio", "asyncio"},
                        {"threading", "threading"},
                        {"quote", "urllib.parse", "quote"},
                        {"algorithms_persistance", "zorbel.__internal.data.persistance.algorithms"},
                        {"AsyncWebsocketClient", "zorbel.__internal.utils.websocket", "AsyncWebsocketClient"},
                        {"log", "zorbel.__internal.utils.log"},
                        {"system", "zorbel.__internal.utils.system"},
                        {"HttpRequest", "zorbel.__internal.utils.http", "HttpRequest"},
                        {"algorithm_setup", "zorbel.__internal.controllers.algorithm.setup"},
                        {"user_auth", "zorbel.__internal.data.user.authentication"},
                        {"Client", "zorbel.client", "Client"},
                        {"errors", ".errors"},
                        {"constants", ".constants"},
                        {"config", ".config"},
                        {"URLImage", "zorbel.computer_vision.object_detection.utils", "URLImage"}});
    // Seconds between two looks of a training session at a preparation step (and at a STOP).
    m.attr("TRAINING_STEP_POLL_INTERVAL") = 1;

    zorbel::machines::registry::define(m);
    zorbel::machines::client::define(m);
    zorbel::machines::inference::define(m);
    zorbel::machines::training::define(m);
}
