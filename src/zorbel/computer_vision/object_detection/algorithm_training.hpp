// Training: `train` requests a run from the algorithm server, and TrainingIterator hands the
// metrics the server streams back to the caller.
#pragma once

#include <pybind11/pybind11.h>

#include <zorbel/methods.hpp>

#include "algorithm_session.hpp"

namespace zorbel::algorithm::training {

// -- TrainingIterator -------------------------------------------------------------------------

inline void training_init(py::object self, py::object field_name, py::object subfield_name,
                          py::object algorithm_name, py::object sio) {
    self.attr("field_name") = field_name;
    self.attr("subfield_name") = subfield_name;
    self.attr("algorithm_name") = algorithm_name;
    self.attr("sio") = sio;
    // Used as a queue: add_metrics appends at the tail and MetricsStream::step pops index 0, so
    // records come out in arrival order.
    self.attr("buffer") = py::list();
    self.attr("training") = false;
    // Empty text is falsy, and MetricsStream::step reads that as "no failure".
    self.attr("error_message") = "";
}

// Has to run before the stream is read: with `training` false and an empty buffer, step takes the
// run for finished and disconnects.
inline void training_start(py::object self) { self.attr("training") = true; }

// Leaves the buffer alone, so the stream can still hand out the records that came before the end.
inline void training_stop(py::object self) { self.attr("training") = false; }

inline void training_error(py::object self, py::object message) {
    // The message is stored before the flag is cleared. In the opposite order a reader could see
    // `training` false with no message yet and report a failed run as finished.
    self.attr("error_message") = message;
    self.attr("training") = false;
}

inline void add_metrics(py::object self, py::object metrics) { self.attr("buffer").attr("append")(metrics); }

// What `get_metrics` returns: the records in arrival order while the run goes on and, once it
// has finished, those still buffered; after a failure the rest is dropped.
class MetricsStream {
public:
    explicit MetricsStream(py::object iterator) : iterator_(std::move(iterator)) {}
    // Not copyable: copies would pop from the same buffer, each with its own `done_`, and so split
    // the records between them.
    MetricsStream(const MetricsStream&) = delete;
    MetricsStream& operator=(const MetricsStream&) = delete;

    py::object next() {
        // Once over, further calls stop here without touching the buffer or disconnecting a second
        // time.
        if (done_) throw py::stop_iteration();
        try {
            return step();
        } catch (...) {  // a generator that raised is over
            done_ = true;
            throw;
        }
    }

    // Only ends the iteration; the buffer, the `training` state and the connection stay as they
    // are.
    void close() { done_ = true; }

private:
    // Polls the iterator's attributes, which the event handlers change, until there is a record to
    // return or the run is over. The normal end leaves through the StopIteration at the bottom,
    // which `next` passes on.
    py::object step() {
        while (true) {
            py::object buffer = iterator_.attr("buffer");
            // Read before the buffer's length. If the length came first, a last record and the
            // stop could both arrive between the two reads, and the loop would end with that
            // record still buffered.
            bool training = truthy(iterator_.attr("training"));
            // With two records buffered, a stopped run still returns both on the next two calls,
            // while a run that ended with an error message returns neither.
            if (py::len(buffer) > 0 && (training || !truthy(iterator_.attr("error_message"))))
                return buffer.attr("pop")(0);
            // Reached with an empty buffer or a failed run. While the run goes on, an empty buffer
            // only means waiting for the next record.
            if (!training) break;
            nap(BUFFER_POLL);
        }
        done_ = true;
        // `training` is already false here, so training_on_disconnect does not record this
        // deliberate disconnect as a lost connection, and the message read below is the run's own.
        iterator_.attr("sio").attr("disconnect")();
        py::object message = iterator_.attr("error_message");
        if (!truthy(message))
            log().attr("info")(text(iterator_.attr("algorithm_name")) + py::str(" finished training"), "\n");
        else
            log().attr("error")(message);
        // A failed run also ends this way: its message goes to the log and the caller's loop
        // simply stops.
        throw py::stop_iteration();
    }

    py::object iterator_;
    bool done_ = false;
};

inline py::object get_metrics(py::object self) {
    // Python owns the new stream and deletes it with its wrapper. Streams made from one iterator
    // share its buffer, so a record popped by one is not seen by another.
    return py::cast(new MetricsStream(self), py::return_value_policy::take_ownership);
}

// -- the training session ---------------------------------------------------------------------

inline void training_on_connect(py::object s) {
    py::object info = log().attr("info");
    info("new training session:");
    info(py::str("- dataset = ") + text(s.attr("dataset")));
    info(py::str("- weights = ") + text(s.attr("weights")));
    py::dict kwargs = s.attr("kwargs");
    for (auto item : kwargs) info(py::str("- ") + text(item.first) + py::str(" = ") + text(item.second));
    info(py::str("started training ") + name_of(s.attr("algorithm")));
    info("waiting for training metrics...");
    py::dict payload;
    payload["dataset"] = s.attr("dataset");
    payload["experiment"] = s.attr("experiment");
    payload["hyperparameters"] = s.attr("hyperparameters");
    payload["weights"] = s.attr("weights");
    payload["kwargs"] = kwargs;
    s.attr("sio").attr("emit")("train", payload);
    // Comes before `requested` is set: `train` returns the stream once it sees that entry, and a
    // stream read before the start would end at once.
    s.attr("training_iterator").attr("start")();
    set_flag("training", true);
    // Set last, as it releases the wait in `train`.
    s.attr("requested") = true;
}

inline void training_on_error(py::object s, py::object message) {
    // Recorded before the raise below, so the stream ends on this message whatever becomes of the
    // exception raised inside the handler.
    s.attr("training_iterator").attr("error")(message);
    zorbel::raise(global("TrainingError"), message);
}

inline void training_on_new_metrics(py::object s, py::object metrics) {
    s.attr("training_iterator").attr("add_metrics")(metrics);
}

// The connection stays open here; the stream closes it after the remaining records have been read.
inline void training_on_finished(py::object s) { s.attr("training_iterator").attr("stop")(); }

inline void training_on_disconnect(py::object s) {
    // Releases `train` if the connection goes before the run was requested.
    s.attr("ended") = true;
    py::object iterator = s.attr("training_iterator");
    // A run that was stopped or has already failed keeps its outcome; only one still going is
    // marked as lost.
    if (truthy(iterator.attr("training"))) iterator.attr("error")(CONNECTION_LOST);
}

inline py::object train(py::object self, py::object dataset, py::object experiment,
                        py::object hyperparameters, py::object weights, py::kwargs kwargs) {
    OrderedClient client;
    py::object sio = client.sio;
    // Looked up by its module name at call time, so `define` must have published the class there.
    py::object iterator = global("TrainingIterator")(self.attr("field_name"), self.attr("subfield_name"),
                                                     self.attr("algorithm_name"), sio);
    set_flag("training", false);
    py::object s =
        session("algorithm"_a = self, "dataset"_a = dataset, "experiment"_a = experiment,
                "hyperparameters"_a = hyperparameters, "weights"_a = weights, "kwargs"_a = py::dict(kwargs),
                "sio"_a = sio, "training_iterator"_a = iterator, "requested"_a = false, "ended"_a = false);
    // Handlers are registered before connecting, so that the "connect" event, which sends the
    // request, finds its handler.
    client.on("connect", &training_on_connect, s);
    client.on("error_ocurred", &training_on_error, s);
    client.on("new_metrics", &training_on_new_metrics, s);
    client.on("finished_training", &training_on_finished, s);
    client.on_disconnect(&training_on_disconnect, s);
    client.connect(self.attr("base_url"), "TrainingError");
    // Waits for either outcome; with `requested` alone, a connection that dropped early would
    // leave the caller waiting.
    client.wait_until([&] { return truthy(s.attr("requested")) || truthy(s.attr("ended")); }, FLAG_POLL);
    // Tests `requested` and not `ended`: a run that was requested and then lost still returns its
    // stream, which logs the failure when read.
    if (!truthy(s.attr("requested"))) {
        py::object message = iterator.attr("error_message");
        // The message is empty when the connection ended before the iterator was started, since
        // training_on_disconnect records nothing then; the general text stands in.
        zorbel::raise(global("TrainingError"), truthy(message) ? message : py::str(CONNECTION_LOST));
    }
    return iterator.attr("get_metrics")();
}

inline void define(py::module_& m) {
    using zorbel::add_method;
    define_hidden_iterator<MetricsStream>(m, "MetricsStream");  // what get_metrics returns

    // The algorithm class must already be in the module when this runs.
    py::object algorithm = m.attr(ALGORITHM_CLASS);
    // One mapping, made once, for every call that leaves out the hyperparameters.
    add_method(m, algorithm, "train", &train, py::arg("self"), py::arg("dataset"), py::arg("experiment"),
               py::arg("hyperparameters") = py::dict(), py::arg("weights") = "");

    py::object training = zorbel::make_class(m, "TrainingIterator");
    add_method(m, training, "__init__", &training_init, py::arg("self"), py::arg("field_name"),
               py::arg("subfield_name"), py::arg("algorithm_name"), py::arg("sio"));
    // The handlers and `train` call these methods by name through Python attributes, so a name
    // changed here must change there too.
    add_method(m, training, "start", &training_start, py::arg("self"));
    add_method(m, training, "stop", &training_stop, py::arg("self"));
    add_method(m, training, "error", &training_error, py::arg("self"), py::arg("message"));
    add_method(m, training, "add_metrics", &add_metrics, py::arg("self"), py::arg("metrics"));
    add_method(m, training, "get_metrics", &get_metrics, py::arg("self"));
    m.attr("TrainingIterator") = training;
}

}  // namespace zorbel::algorithm::training
