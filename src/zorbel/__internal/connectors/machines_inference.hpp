// ObjectDetectionInferenceSession: installs, loads and places an algorithm, keeps the session's
// state on the platform, then serves DOWNLOAD_IMAGE and DETECT_IMAGE commands one at a time.
#pragma once

#include "machines_common.hpp"

namespace zorbel::machines::inference {

// How long execute_commands sleeps after each pass, whether or not it ran a command, so an idle
// worker picks up a new command, or sees that running was cleared, after about this long.
constexpr double WORKER_POLL_INTERVAL = 0.01;  // seconds
// How long start_steps sleeps between looks at the installer. A stop that comes 0.3 s into a sleep
// therefore has the installer cancelled about 0.7 s later, not at once.
constexpr int INSTALLATION_POLL_INTERVAL = 1;  // seconds

constexpr const char* CLASS_NAME = "ObjectDetectionInferenceSession";

inline py::object subfield() { return constant("OBJECT_DETECTION"); }
inline py::object namespace_() { return constant("INFERENCE_SESSION"); }

// Decides two things here: whether detect_image loads the image before handing it to the
// algorithm, and whether start_steps logs its progress.
inline bool raw_code() { return truthy(global("system").attr("is_using_raw_code")()); }

inline void initialise(py::object self, py::object project_id, py::object key, py::object run_until_complete,
                       py::object create_task, py::object session_started_callback,
                       py::object session_stopped_callback, py::object session_send_status,
                       py::object send_download_progress, py::object send_metrics_update,
                       py::object send_response, py::object send_error, py::object session_args) {
    // keep_contract_arguments pairs values and CONTRACT_ATTRIBUTES by position alone. Two entries
    // swapped here would raise nothing and leave a callback stored under another one's name.
    keep_contract_arguments(self, {project_id, key, run_until_complete, create_task, session_started_callback,
                                   session_stopped_callback, session_send_status, send_download_progress,
                                   send_metrics_update, send_response, send_error, session_args});
    // First in, first out: execute appends at the end and execute_commands pops from the front.
    self.attr("tasks") = py::list();
    // Keyed by channel name, so a channel holds at most one image and channels do not disturb each
    // other's.
    self.attr("images") = py::dict();
    // True only while start_steps polls the installer. stop clears it to ask that poll to cancel,
    // so it is a signal as well as a state.
    self.attr("installing") = false;
    // The loop condition of execute_commands: start_steps sets it just before creating the worker,
    // and clearing it is what ends the worker.
    self.attr("running") = false;
    self.attr("status") = py::none();
    self.attr("command_prefix") =
        py::str("_").attr("join")(py::make_tuple(py::str(subfield()), py::str(namespace_())));
}

// ---- senders -------------------------------------------------------------------------------

inline py::str get_prefixed_command(py::object self, py::object command) {
    return py::str("{}_{}").format(self.attr("command_prefix"), command);
}

// The raw status is stored before the await, so self.status already has the new value while the
// message is on its way. Only the message carries the prefix.
inline Coro send_status(py::object self, py::object status, py::object channel_name) {
    self.attr("status") = status;
    co_await self.attr("session_send_status")(subfield(), namespace_(),
                                              self.attr("get_prefixed_command")(status),
                                              py::arg("channel_name") = channel_name);
    co_return py::none();
}

inline Coro send_download_progress(py::object self, py::object content, py::object channel_name) {
    co_await self.attr("session_send_download_progress")(subfield(), namespace_(), content,
                                                         py::arg("channel_name") = channel_name);
    co_return py::none();
}

// The response type gets the same prefix as a status, but self.status is left alone: a response is
// not a state of the session.
inline Coro send_response(py::object self, py::object response_type, py::object content,
                          py::object channel_name) {
    co_await self.attr("session_send_response")(
        subfield(), namespace_(), self.attr("get_prefixed_command")(response_type), content, channel_name);
    co_return py::none();
}

// Goes through the Python attribute and hands back its awaitable without awaiting it, so the
// caller has to co_await the result.
inline py::object send_status_of(py::object self, const char* status, py::object channel_name) {
    return self.attr("send_status")(constant(status), channel_name);
}

// ---- images --------------------------------------------------------------------------------

// Deletes every image still held: nothing downloaded for a session outlives it.
inline void delete_images(py::object self) {
    // This is the instance's own dictionary, not a copy, so the clear below is seen by a download
    // that is still suspended.
    py::dict images = self.attr("images");
    for (auto entry : images) entry.second.attr("delete")();
    images.clear();
}

// Deletes `image` and drops it from `images` unless a later one has taken its channel.
inline void forget_image(py::object self, py::object channel_name, py::object image) {
    // Runs even when the dictionary no longer holds the image. After a stop has emptied it through
    // delete_images, a download that was in flight deletes its image a second time here, so
    // delete() has to accept a repeated call.
    image.attr("delete")();
    py::dict images = self.attr("images");
    if (images.contains(channel_name) && py::object(images[channel_name]).is(image))
        if (PyDict_DelItem(images.ptr(), channel_name.ptr()) < 0) throw py::error_already_set();
}

// True once the session no longer serves commands (stopped, or its start failed).
inline bool serving(py::object self) { return truthy(self.attr("running")) && !stop_requested(self); }

inline Coro download_image(py::object self, py::object args, py::object channel_name) {
    py::object url = args[py::str("image_url")];
    py::dict images = self.attr("images");
    // A null py::object, not None, stands for "nothing to replace"; the test below relies on that
    // difference.
    py::object replaced = images.contains(channel_name) ? py::object(images[channel_name]) : py::object();
    py::object image = global("URLImage")(url);
    // Stored before the download is awaited, so a stop that comes meanwhile finds the image in
    // delete_images. The previous image is deleted only after this, so if URLImage rejects the
    // address the channel keeps the image it had.
    images[channel_name] = image;
    if (replaced) replaced.attr("delete")();
    try {
        co_await image.attr("download")(py::arg("retry") = true);
    } catch (py::error_already_set&) {
        forget_image(self, channel_name, image);  // a partial file is no image
        // Ends up in execute_commands, which gets the exception as a value and reports it on this
        // channel.
        throw;
    }
    if (!serving(self)) {
        forget_image(self, channel_name, image);  // ended after the stop: no session to serve
        co_return py::none();
    }
    co_await send_status_of(self, "IMAGE_DOWNLOADED", channel_name);
    co_return py::none();
}

// The unnamed parameter is the command's args, taken so that run_command can call both commands
// the same way.
inline Coro detect_image(py::object self, py::object, py::object channel_name) {
    py::dict images = self.attr("images");
    if (!images.contains(channel_name))
        zorbel::raise(PyExc_LookupError,
                      py::str("no image was downloaded on channel {}. Please send DOWNLOAD_IMAGE "
                              "first.")
                          .format(channel_name));
    // Kept apart from `image`, which may become the loaded data below: forget_image compares by
    // identity and needs the very object the dictionary holds.
    py::object url_image = images[channel_name];
    py::object image = url_image;
    if (raw_code()) image = co_await url_image.attr("load")();
    // Called without an await, so the event loop runs nothing else until the detection returns.
    py::object detections = self.attr("algorithm").attr("detect")(image);
    co_await self.attr("send_response")(constant("IMAGE_DETECTED"), detections, channel_name);
    // A detection uses up its image: a second DETECT_IMAGE on the channel needs a new
    // DOWNLOAD_IMAGE. If detecting or sending raises, this line is not reached and the image stays
    // for another try.
    forget_image(self, channel_name, url_image);
    co_return py::none();
}

// Only queues the command; the worker runs it later. The worker is created at the end of
// start_steps, so commands that arrive earlier wait in the list until then.
inline Coro execute(py::object self, py::object command, py::object args, py::object channel_name) {
    py::dict task;
    task["command"] = command;
    task["args"] = args;
    task["channel_name"] = channel_name;
    self.attr("tasks").attr("append")(task);
    co_await send_status_of(self, "QUEUED", channel_name);
    co_return py::none();
}

// Compares with the unprefixed constants. A command that matches neither ends here without an
// error or a response.
inline Coro run_command(py::object self, py::object command, py::object args, py::object channel_name) {
    if (command.equal(constant("DOWNLOAD_IMAGE")))
        co_await self.attr("download_image")(args, channel_name);
    else if (command.equal(constant("DETECT_IMAGE")))
        co_await self.attr("detect_image")(args, channel_name);
    co_return py::none();
}

inline Coro execute_commands(py::object self) {
    while (truthy(self.attr("running"))) {
        py::list tasks = self.attr("tasks");
        if (py::len(tasks) > 0) {
            // Taken off the list before it runs, so a command that fails is not tried again. The
            // next one is popped only after this one has been awaited, which keeps commands
            // strictly one at a time.
            py::object task = tasks.attr("pop")(0);
            py::object channel_name = task[py::str("channel_name")];
            py::object failure = co_await zorbel::coro::failure_of_awaiting(
                run_command(self, task[py::str("command")], task[py::str("args")], channel_name).to_python());
            // A failed command is reported on its channel; the worker goes on with the next.
            if (!failure.is_none() && serving(self)) {
                // A failure that surfaces once the session is ending is dropped instead, since the
                // stop or the failed start does the reporting then.
                log().attr("dated_error")(failure);
                co_await self.attr("send_error")(py::str(failure), channel_name);
            }
        }
        // Also gives the event loop its turn; with an empty list this is the only await of the
        // pass, and without it a stop could never run.
        co_await global("asyncio").attr("sleep")(WORKER_POLL_INTERVAL);
    }
    co_return py::none();
}

// ---- lifecycle -----------------------------------------------------------------------------

inline Coro update_session_status(py::object self, py::object status) {
    // path_segment escapes slashes too, so a key such as a/b becomes a%2Fb and stays a single
    // segment of the address.
    py::object url =
        project_url(self.attr("project_id"), py::str("/inference/sessions/") +
                                                 path_segment(self.attr("key")) + py::str("/status/set/"));
    py::dict data;
    data["status"] = status;
    // A synchronous call that retries connection failures without limit, so whoever awaits this
    // coroutine goes no further until the platform has answered.
    post_with_retry(url, data);
    co_return py::none();
}

// The method is bound in define under the same private_name result, and both places must use the
// same class and method names. The temporary string outlives the attribute lookup, so c_str() is
// valid here.
inline py::object post(py::object self, const char* status) {
    return self.attr(zorbel::private_name(CLASS_NAME, "update_session_status").c_str())(status);
}

// Works from the two flags rather than from self.status, which holds the last message sent, such
// as QUEUED or IMAGE_DOWNLOADED, and not a lifecycle state.
inline Coro connected(py::object self) {
    const char* status = truthy(self.attr("installing")) ? "STARTING"
                         : truthy(self.attr("running"))  ? "RUNNING"
                                                         : "OFF";
    co_await post(self, status);
    co_return py::none();
}

// Releases what start obtained: the algorithm, then the client.
inline void release(py::object self) {
    // initialise sets neither attribute, so a session that ends early may lack one or both. The
    // algorithm goes first because it was obtained through the client.
    if (py::hasattr(self, "algorithm")) self.attr("algorithm").attr("unload")();
    if (py::hasattr(self, "client")) self.attr("client").attr("close")();
}

// The request is recorded before the first await, so a start suspended anywhere in start_steps
// sees it at its next check and returns without sending more.
inline Coro stop(py::object self, py::object channel_name) {
    request_stop(self);
    co_await post(self, "STOPPING");
    if (truthy(self.attr("installing"))) {
        self.attr("installing") = false;  // the installation poll cancels the installer
    } else {
        // The session ends all the same: the platform and the client must see it end.
        py::object failure = zorbel::failure_of([&] { release(self); });
        if (!failure.is_none()) log().attr("dated_error")(failure);
    }
    // The worker leaves its loop at the next test. A download still running then finds serving()
    // false and removes its own image.
    self.attr("running") = false;
    delete_images(self);
    co_await post(self, "OFF");
    if (mark_ended(self))
        co_await self.attr("session_stopped_callback")(subfield(), namespace_(),
                                                       py::arg("channel_name") = channel_name);
    // Sent even when fail_start was first to mark the session ended; only the stopped callback is
    // limited to one call.
    co_await self.attr("send_status")(constant("ENDED"), py::arg("channel_name") = channel_name);
    co_return py::none();
}

// The failure path of start: the session ends, releasing what it obtained.
inline Coro fail_start(py::object self, py::object error, py::object channel_name) {
    log().attr("dated_error")(error);
    self.attr("running") = false;
    // Cleared with running so that a reconnection after the failure makes connected() report OFF
    // and not STARTING.
    self.attr("installing") = false;
    py::object failure = zorbel::failure_of([&] { release(self); });
    if (!failure.is_none()) log().attr("dated_error")(failure);
    delete_images(self);
    co_await post(self, "ERROR");
    // Idle before the platform hears of the failure, so its next START is taken.
    if (mark_ended(self))
        co_await self.attr("session_stopped_callback")(subfield(), namespace_(),
                                                       py::arg("channel_name") = channel_name);
    co_await self.attr("send_error")(py::str(error), channel_name);
    co_return py::none();
}

// Anything other than "gpu" gives "cpu". start_steps is stricter when it moves the algorithm: for
// "tpu" the weights would be loaded with "cpu" and neither to_cpu nor to_gpu would be called.
inline py::str device_for_weights(py::object device) {
    return py::str(device.equal(py::str("gpu")) ? "cuda" : "cpu");
}

// Installs, loads and places the algorithm, then starts serving. Each step ends quietly once a stop
// has begun: the stop has said everything.
inline Coro start_steps(py::object self, py::object channel_name) {
    // A stop can run during any await, which is why a check of stop_requested follows each one
    // from here on.
    co_await post(self, "STARTING");
    if (stop_requested(self)) co_return py::none();
    py::object session_args = self.attr("session_args");
    py::object algorithm_name = session_args[py::str("algorithm")][py::str("path_name")];
    py::object algorithm_version = session_args[py::str("algorithm")][py::str("version_path_name")];
    py::object weights = session_args[py::str("weights")];
    py::object device = session_args[py::str("device")];

    py::object client = global("Client")(py::arg("remote") = true);
    // Stored at once, so release can close it if any later step raises.
    self.attr("client") = client;

    py::dict installation_args;
    installation_args["algorithm_name"] = algorithm_name;
    installation_args["version"] = algorithm_version;
    // The tuple makes this a list with one element. Building the list straight from a string would
    // split it into characters.
    installation_args["weights"] = py::list(py::make_tuple(weights));
    py::dict remote = installer_remote(self, channel_name);
    py::object installer = global("algorithm_setup")
                               .attr("AlgorithmInstaller")(installation_args, py::arg("remote") = remote,
                                                           py::arg("retry") = true);

    // install() may return while the installation still goes on, which is why the installer's own
    // flag is polled below.
    co_await installer.attr("install")();
    if (stop_requested(self)) {
        // During that await self.installing was still false, so the stop could not signal through
        // it, and the cancel has to happen here.
        if (truthy(installer.attr("installing"))) co_await installer.attr("cancel")();
        co_return py::none();
    }
    // From here until the poll ends, a stop leaves the cancelling to the loop below.
    self.attr("installing") = true;
    while (truthy(installer.attr("installing"))) {
        if (!truthy(self.attr("installing"))) {
            co_await installer.attr("cancel")();
            co_return py::none();
        }
        co_await global("asyncio").attr("sleep")(INSTALLATION_POLL_INTERVAL);
    }
    // The installation may finish during the same sleep in which a stop arrives. The loop then
    // ends by itself with nothing left to cancel, but the start must still not go on.
    if (stop_requested(self)) co_return py::none();
    // Cleared before the algorithm is obtained, so that a stop from now on releases it instead of
    // waiting for a poll that has ended.
    self.attr("installing") = false;

    co_await send_status_of(self, "LOADING_ALGORITHM", channel_name);
    if (stop_requested(self)) co_return py::none();
    py::object algorithm = client.attr("get")(algorithm_name, py::arg("version") = algorithm_version);
    // Kept on the instance for detect_image, and for release should a later step fail.
    self.attr("algorithm") = algorithm;
    co_await send_status_of(self, "ALGORITHM_LOADED", channel_name);
    if (stop_requested(self)) co_return py::none();
    co_await send_status_of(self, "LOADING_WEIGHTS", channel_name);
    if (stop_requested(self)) co_return py::none();
    py::str parsed_device = device_for_weights(device);
    if (raw_code()) log().attr("info")(py::str("loading ") + py::str(weights) + py::str(" weights..."));
    algorithm.attr("load_weights")(weights, py::arg("device") = parsed_device);
    if (raw_code()) log().attr("info")(py::str(weights) + py::str(" weights loaded successfully"));
    co_await send_status_of(self, "WEIGHTS_LOADED", channel_name);
    if (stop_requested(self)) co_return py::none();

    // For "gpu" the placement is "GPU", which gives SENDING_ALGORITHM_TO_GPU, then a call of
    // to_gpu, then ALGORITHM_SENT_TO_GPU. Any device but these two leaves it null and skips the
    // move.
    const char* placement = device.equal(py::str("cpu"))   ? "CPU"
                            : device.equal(py::str("gpu")) ? "GPU"
                                                           : nullptr;
    if (placement) {
        std::string sending = std::string("SENDING_ALGORITHM_TO_") + placement;
        std::string sent = std::string("ALGORITHM_SENT_TO_") + placement;
        std::string move = placement[0] == 'C' ? "to_cpu" : "to_gpu";
        co_await send_status_of(self, sending.c_str(), channel_name);
        if (stop_requested(self)) co_return py::none();
        algorithm.attr(move.c_str())();
        co_await send_status_of(self, sent.c_str(), channel_name);
        if (stop_requested(self)) co_return py::none();
    }

    // Must come before the worker is created, since execute_commands returns at once if it finds
    // this false. No await lies between the last stop check and this line, so it cannot undo the
    // clearing done by a stop.
    self.attr("running") = true;
    self.attr("create_task")(self.attr("execute_commands")());
    co_await post(self, "RUNNING");
    if (stop_requested(self)) co_return py::none();
    // Reached only if no stop began while RUNNING was being posted, so the client is not told of a
    // start after the session was stopped.
    co_await self.attr("session_started_callback")(subfield(), namespace_(),
                                                   py::arg("channel_name") = channel_name);
    if (stop_requested(self)) co_return py::none();
    co_await send_status_of(self, "READY", channel_name);
    if (raw_code()) log().attr("info")(py::str(algorithm_name) + py::str(" ready"));
    co_return py::none();
}

// The failure arrives as a value instead of an exception, so fail_start can be awaited outside a
// catch block, where C++ does not allow co_await.
inline Coro start(py::object self, py::object channel_name) {
    py::object failure =
        co_await zorbel::coro::failure_of_awaiting(start_steps(self, channel_name).to_python());
    if (!failure.is_none()) {
        if (stop_requested(self))
            log().attr("dated_error")(failure);  // the stop has ended the session already
        else
            co_await fail_start(self, failure, channel_name);
    }
    co_return py::none();
}

// The methods above call each other mostly through Python attributes, so the names, argument order
// and defaults given here are what those calls depend on, not the C++ signatures alone.
inline void define(py::module_& m) {
    using zorbel::add_method;
    py::object cls = zorbel::make_class(m, CLASS_NAME);
    add_contract_constructor(m, cls, &initialise);
    add_method(m, cls, "connected", &connected, py::arg("self"));
    add_method(m, cls, "stop", &stop, py::arg("self"), py::arg("channel_name") = "");
    add_method(m, cls, zorbel::private_name(CLASS_NAME, "update_session_status").c_str(),
               &update_session_status, py::arg("self"), py::arg("status"));
    add_method(m, cls, "execute", &execute, py::arg("self"), py::arg("command"), py::arg("args"),
               py::arg("channel_name"));
    // Bound as a method because start_steps fetches it from the instance to hand its coroutine to
    // create_task.
    add_method(m, cls, "execute_commands", &execute_commands, py::arg("self"));
    add_method(m, cls, "download_image", &download_image, py::arg("self"), py::arg("args"),
               py::arg("channel_name"));
    add_method(m, cls, "detect_image", &detect_image, py::arg("self"), py::arg("args"),
               py::arg("channel_name"));
    add_method(m, cls, "send_status", &send_status, py::arg("self"), py::arg("status"),
               py::arg("channel_name") = "");
    add_method(m, cls, "send_download_progress", &send_download_progress, py::arg("self"), py::arg("content"),
               py::arg("channel_name") = "");
    add_method(m, cls, "send_response", &send_response, py::arg("self"), py::arg("response_type"),
               py::arg("content"), py::arg("channel_name") = "");
    add_method(m, cls, "get_prefixed_command", &get_prefixed_command, py::arg("self"), py::arg("command"));
    add_method(m, cls, "start", &start, py::arg("self"), py::arg("channel_name") = "");
    // The attribute name has to equal the third entry of the matching row in SESSION_CLASSES, or
    // the client would not find the class.
    m.attr("ObjectDetectionInferenceSession") = cls;
}

}  // namespace zorbel::machines::inference
