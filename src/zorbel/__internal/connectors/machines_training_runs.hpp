// The training runs of the two training sessions: object detection in process (a worker
// thread, with a loop task that posts the logger's buffered metrics) or in an algorithm
// container (streamed metrics), and OCR on the event loop itself.
#pragma once

#include "machines_training_lifecycle.hpp"

#include <optional>

namespace zorbel::machines::training {

// Seconds between two looks of the container run at a STOP while no metrics record arrives.
constexpr double STREAM_POLL_INTERVAL = 0.1;

inline py::object threading() { return global("threading"); }

// Runs `target(*args)` on a daemon thread: a training that never ends must not hold the
// agent's exit.
inline void start_daemon_thread(py::object target, py::tuple args) {
    threading().attr("Thread")("target"_a = target, "args"_a = args, "daemon"_a = true).attr("start")();
}

// A failed training run's error line, and the out-of-memory steps when that is what it was.
inline void report_training_failure(const Kind* kind, const py::object& self, const py::object& failure) {
    py::str text(failure);
    log_failure_of([&] { log().attr("error")(text); });
    if (is_out_of_memory(text)) out_of_memory_steps(kind, self, text);
}

// ---- object detection, in process ------------------------------------------------------------

template <const Kind* kind>
void threaded_train(py::object self, py::object dataset, py::object experiment, py::object hyperparameters,
                    py::object weights, py::object kwargs) {
    // The flag is set whatever the failure steps do, so that the metrics task always ends.
    try {
        py::object failure = zorbel::failure_of([&] {
            py::object algorithm = self.attr("algorithm");
            algorithm.attr("train")(dataset, experiment, hyperparameters, weights, kwargs);
            algorithm.attr("logger").attr("close")();
            self.attr("training") = false;
        });
        if (failure.is_none()) return;
        report_training_failure(kind, self, failure);
    } catch (...) {
        self.attr("training_error") = true;
        throw;
    }
    self.attr("training_error") = true;
}

// The logger's buffer is filled on the training thread; a logger that offers a `lock` holds
// it while it appends, and the buffer is swapped under the same lock.
inline py::object take_buffer(const py::object& logger) {
    py::object lock = py::getattr(logger, "lock", py::none());
    if (!lock.is_none()) lock.attr("acquire")();
    py::object records;
    try {
        records = logger.attr("buffer");
        if (py::len(records) != 0) logger.attr("buffer") = py::list();
    } catch (...) {
        if (!lock.is_none()) lock.attr("release")();
        throw;
    }
    if (!lock.is_none()) lock.attr("release")();
    return records;
}

inline py::list pending_metrics(const Kind* kind, const py::object& self) {
    std::string name = zorbel::private_name(kind->class_name, "pending_metrics");
    PyObject* value = PyDict_GetItemString(instance_dict(self), name.c_str());  // borrowed
    if (value != nullptr) return py::reinterpret_borrow<py::list>(value);
    py::list pending;
    if (PyDict_SetItemString(instance_dict(self), name.c_str(), pending.ptr()) < 0)  // borrowed
        throw py::error_already_set();
    return pending;
}

// Takes the record's "summary" out of it, when it has one.
inline std::optional<py::object> take_summary(const py::handle& record) {
    py::str summary("summary");
    int found = PySequence_Contains(record.ptr(), summary.ptr());
    if (found < 0) throw py::error_already_set();
    if (found == 0) return std::nullopt;
    py::object taken = record[summary];
    if (PyObject_DelItem(record.ptr(), summary.ptr()) < 0) throw py::error_already_set();
    return taken;
}

// One flush of the metrics: records that could not be posted are kept, in their order, for
// the next flush.
template <const Kind* kind>
Coro send_logger_metrics(py::object self) {
    py::object records = take_buffer(self.attr("algorithm").attr("logger"));
    py::list pending = pending_metrics(kind, self);
    if (py::len(records) == 0 && py::len(pending) == 0) co_return py::none();
    for (py::handle record : records) take_summary(record);
    py::list batch;
    for (py::handle record : pending) batch.append(record);
    for (py::handle record : records) batch.append(record);
    py::object failure = co_await zorbel::coro::failure_of_awaiting(self.attr("post_metrics_update")(batch));
    pending.attr("clear")();
    if (!failure.is_none()) {
        pending.attr("extend")(batch);
        error_line(py::str("training metrics not posted, kept for the next update: ") + py::str(failure));
    }
    co_return py::none();
}

inline bool keeps_flushing(const py::object& self) {
    return truthy(self.attr("running")) && truthy(self.attr("training")) &&
           !truthy(self.attr("training_error"));
}

// Flushes the metrics every `update_interval` seconds while the training runs, then once more.
inline Coro flush_metrics(py::object self, py::object update_interval) {
    while (keeps_flushing(self)) {
        co_await self.attr("send_logger_metrics")();
        if (!truthy(self.attr("training_error"))) co_await global("asyncio").attr("sleep")(update_interval);
    }
    co_await self.attr("send_logger_metrics")();
    co_return py::none();
}

template <const Kind* kind>
Coro handle_training_metrics(py::object self, py::object update_interval) {
    co_await log_failure_of_awaiting(flush_metrics(self, update_interval).to_python());
    co_await end_training(kind, self, !truthy(self.attr("training_error")));
    co_return py::none();
}

inline void start_in_process(py::object self, py::object dataset, py::object experiment_id_,
                             py::object experiment, py::object hyperparameters, py::object weights,
                             py::dict kwargs, py::object update_interval) {
    py::object algorithm = self.attr("algorithm");
    kwargs["code_path"] = algorithm.attr("get_code_path")();
    py::object token = global("user_auth").attr("get_authorization_token")();
    py::object logger = outside(MEDIA_UTILS, "ObjectDetectionLogger")(
        self.attr("create_task"), token, self.attr("project_id"), self.attr("key"), experiment_id_,
        "upload_tfjs"_a = kwargs[py::str("convert_to_tfjs")]);
    algorithm.attr("set_logger")(logger);
    self.attr("training") = true;
    self.attr("create_task")(self.attr("handle_training_metrics")(update_interval));
    try {
        zorbel::print_line();
        start_daemon_thread(self.attr("threaded_train"),
                            py::make_tuple(dataset, experiment, hyperparameters, weights, kwargs));
    } catch (py::error_already_set& e) {
        // The metrics task is running: it ends the session once it sees the flag.
        if (zorbel::is_ordinary(e)) self.attr("training_error") = true;
        throw;
    }
}

// ---- object detection, in a container ------------------------------------------------------

// Body of the thread that reads the algorithm server's stream: it hands each record, then the
// end or the failure, to the loop. It stops reading once the session has stopped.
template <const Kind* kind>
void read_metrics_stream(py::object self, py::object loop, py::object queue, py::object dataset,
                         py::object experiment, py::object hyperparameters, py::object weights,
                         py::object epochs, py::object batch_size, py::object device) {
    auto deliver = [&](const char* tag, py::object value) {
        try {
            loop.attr("call_soon_threadsafe")(queue.attr("put_nowait"), py::make_tuple(tag, value));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_RuntimeError)) throw;  // the loop has closed: nobody listens
        }
    };
    py::object failure = zorbel::failure_of([&] {
        py::object metrics =
            self.attr("algorithm")
                .attr("train")(dataset, experiment, hyperparameters, weights, "epochs"_a = epochs,
                               "batch_size"_a = batch_size, "device"_a = device);
        py::object iterator = py::reinterpret_steal<py::object>(PyObject_GetIter(metrics.ptr()));  // new
        if (!iterator) throw py::error_already_set();
        while (!stop_requested(self)) {
            PyObject* record = PyIter_Next(iterator.ptr());  // new
            if (record == nullptr) {
                if (PyErr_Occurred()) throw py::error_already_set();  // borrowed
                deliver("end", py::none());
                return;
            }
            deliver("record", py::reinterpret_steal<py::object>(record));
        }
    });
    if (!failure.is_none()) deliver("error", failure);
}

inline Coro run_in_container(const Kind* kind, py::object self, py::object dataset, py::object experiment,
                             py::object hyperparameters, py::object weights, py::dict kwargs,
                             py::object channel_name) {
    py::object epochs = kwargs[py::str("epochs")];
    py::object batch_size = kwargs[py::str("batch_size")];
    py::object device = kwargs[py::str("device")];
    py::object asyncio = global("asyncio");
    py::object queue = asyncio.attr("Queue")();
    start_daemon_thread(method(kind, self, "read_metrics_stream"),
                        py::make_tuple(asyncio.attr("get_event_loop")(), queue, dataset, experiment,
                                       hyperparameters, weights, epochs, batch_size, device));
    py::object failure;
    bool finished = true;
    while (!stop_requested(self)) {
        py::object item;
        bool waited_out = false;
        try {
            item = co_await asyncio.attr("wait_for")(queue.attr("get")(), STREAM_POLL_INTERVAL);
        } catch (py::error_already_set& e) {
            if (!e.matches(asyncio.attr("TimeoutError"))) throw;
            waited_out = true;
        }
        if (waited_out) continue;
        std::string tag = py::str(item[py::int_(0)]);
        py::object value = item[py::int_(1)];
        if (tag == "end") break;
        if (tag == "error") {
            failure = value;
            finished = false;
            break;
        }
        if (stop_requested(self)) break;  // records that come after a STOP are not sent
        if (auto summary = take_summary(value)) zorbel::print_line(py::str(*summary));
        co_await self.attr("send_metrics_update")(value);
    }
    // The agent forgets the session as it ends, so no STOP would ever stop its container.
    release_once(kind, self);
    if (failure) co_await report_and_end(kind, self, failure, channel_name);
    co_await end_training(kind, self, finished);
    co_return py::none();
}

// ---- object detection: the run --------------------------------------------------------------

template <const Kind* kind>
Coro start_object_detection_training(py::object self, py::object dataset, py::object experiment_id_,
                                     py::object experiment, py::object hyperparameters, py::object weights,
                                     py::object kwargs, py::object update_interval, py::object channel_name) {
    if (stop_requested(self)) co_return py::none();  // a STOP came before the training began
    py::object failure;
    bool container = false;
    try {
        failure = zorbel::failure_of([&] {
            if (truthy(system().attr("is_using_raw_code")()))
                start_in_process(self, dataset, experiment_id_, experiment, hyperparameters, weights, kwargs,
                                 update_interval);
            else
                container = true;
        });
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyboardInterrupt)) throw;
        co_return py::none();
    }
    if (!failure.is_none()) {
        if (truthy(self.attr("training"))) {
            // The metrics task runs already: it ends the session once it sees the flag.
            log().attr("dated_error")(failure);
            co_await log_failure_of_awaiting(self.attr("send_error")(py::str(failure), channel_name));
        } else {
            co_await fail_training(kind, self, failure, channel_name);
        }
        co_return py::none();
    }
    if (!container) co_return py::none();
    try {
        failure = co_await zorbel::coro::failure_of_awaiting(
            run_in_container(kind, self, dataset, experiment, hyperparameters, weights, kwargs, channel_name)
                .to_python());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyboardInterrupt)) throw;
        co_return py::none();
    }
    if (!failure.is_none()) {
        release_once(kind, self);  // as at the end of a run
        co_await fail_training(kind, self, failure, channel_name);
    }
    co_return py::none();
}

// ---- OCR ---------------------------------------------------------------------------------

template <const Kind* kind>
Coro train_ocr(py::object self, py::object dataset, py::object experiment, py::object hyperparameters,
               py::object weights, py::object kwargs) {
    py::object failure = zorbel::failure_of([&] {
        py::object algorithm = self.attr("algorithm");
        algorithm.attr("train")(dataset, experiment, hyperparameters, weights, kwargs);  // holds the loop
        algorithm.attr("logger").attr("close")();
    });
    if (!failure.is_none()) report_training_failure(kind, self, failure);
    co_await end_training(kind, self, failure.is_none());
    co_return py::none();
}

template <const Kind* kind>
Coro start_ocr_training(py::object self, py::object dataset, py::object experiment_id_, py::object experiment,
                        py::object hyperparameters, py::object weights, py::object kwargs,
                        py::object update_interval, py::object channel_name) {
    if (stop_requested(self)) co_return py::none();
    py::object failure;
    try {
        failure = zorbel::failure_of([&] {
            py::object algorithm = self.attr("algorithm");
            kwargs[py::str("code_path")] = algorithm.attr("get_code_path")();
            py::object token = global("user_auth").attr("get_authorization_token")();
            py::object logger = outside(MEDIA_UTILS, "OCRLogger")(
                self.attr("run_until_complete"), self.attr("post_metrics_update"), token,
                self.attr("project_id"), self.attr("key"), experiment_id_,
                "update_interval"_a = update_interval);
            algorithm.attr("set_logger")(logger);
            self.attr("create_task")(
                self.attr("train")(dataset, experiment, hyperparameters, weights, kwargs));
        });
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyboardInterrupt)) throw;
        co_return py::none();
    }
    if (!failure.is_none()) co_await fail_training(kind, self, failure, channel_name);
    co_return py::none();
}

}  // namespace zorbel::machines::training
