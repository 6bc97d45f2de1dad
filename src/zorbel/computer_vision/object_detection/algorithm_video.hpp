// Video detection: the flow-controlled iterator session with its DetectionIterator, and the
// saved-video session that the Video object draws into a file.
#pragma once

#include <pybind11/pybind11.h>

#include <zorbel/methods.hpp>
#include <zorbel/signals.hpp>

#include "algorithm_session.hpp"

namespace zorbel::algorithm::video {

constexpr double PACING_PERIOD = 1.0;      // seconds between pause/resume requests
constexpr double PACING_STOP_POLL = 0.05;  // how soon the pacing notices that it must stop

// Compares frames consumed, not frames received: with a frames_count of 3 it holds for
// current_frame 0, 1 and 2 and fails at 3. The pacing and the iteration both end on it.
inline bool more_frames_wanted(const py::object& iterator) {
    return zorbel::less(iterator.attr("current_frame"), iterator.attr("video").attr("frames_count"));
}

// -- DetectionIterator ------------------------------------------------------------------------
inline constexpr const char* DETECTION_ITERATOR_CLASS = "DetectionIterator";

// Besides the attributes callers read, an iterator keeps how its run ended (`closed` by the
// consumer, connection `lost`, server `error`, or the server's video `ended` with no frame
// left), which stops the pacing and the iteration.

inline py::object run_end(const py::object& iterator) {
    return iterator.attr(zorbel::private_name(DETECTION_ITERATOR_CLASS, "end").c_str());
}

inline bool run_over(const py::object& end) {
    return truthy(end.attr("closed")) || truthy(end.attr("lost")) || !end.attr("error").is_none() ||
           truthy(end.attr("ended"));
}

inline void iterator_init(py::object self, py::object field_name, py::object subfield_name,
                          py::object algorithm_name, py::object sio, py::object video, py::object alpha,
                          py::object max_buffer_size, py::object draw_detections) {
    self.attr("field_name") = field_name;
    self.attr("subfield_name") = subfield_name;
    self.attr("algorithm_name") = algorithm_name;
    self.attr("sio") = sio;
    self.attr("video") = video;
    self.attr("alpha") = alpha;
    self.attr("max_buffer_size") = max_buffer_size;
    self.attr("draw_detections") = draw_detections;
    self.attr("buffer") = py::list();
    self.attr("video_loaded") = false;
    self.attr("current_frame") = 0;
    self.attr(zorbel::private_name(DETECTION_ITERATOR_CLASS, "end").c_str()) =
        session("closed"_a = false, "lost"_a = false, "error"_a = py::none(), "ended"_a = false);
}

inline void iterator_start(py::object self) {
    self.attr("video_loaded") = true;
    // A daemon: an iterator still held when the program ends must not keep it running.
    py::object thread =
        global("threading").attr("Thread")("target"_a = self.attr("check_buffer"), "daemon"_a = true);
    self.attr("buffer_check_thread") = thread;
    thread.attr("start")();
}

inline void add_to_buffer(py::object self, py::object detection) {
    self.attr("buffer").attr("append")(detection);
}

// A failed emission (the client is gone) ends the pacing without a trace.
inline void check_buffer(py::object self) {
    zorbel::failure_of([&] {
        py::object end = run_end(self);
        // Ends when the consumer has moved past the last frame or the run is over, whichever comes
        // first.
        while (more_frames_wanted(self) && !run_over(end)) {
            // Pauses only above the limit: with max_buffer_size 10, ten buffered frames still send
            // a resume and eleven send a pause. The request is repeated each period, even when it
            // has not changed.
            bool pause = zorbel::less(self.attr("max_buffer_size"), py::int_(py::len(self.attr("buffer"))));
            self.attr("sio").attr("emit")(pause ? "pause_video_detection" : "resume_video_detection");
            // The one-second period is slept in slices of 0.05, about twenty of them, so a closed
            // or lost run is noticed after roughly one slice instead of a full period.
            for (double slept = 0; slept < PACING_PERIOD && !run_over(end); slept += PACING_STOP_POLL)
                nap(PACING_STOP_POLL);
        }
    });
}

// What `get_detections` returns: yields `video.process` of each buffered frame, oldest first,
// until the video's frames are all consumed.
class DetectionFrames {
public:
    // `end_` is read from the member `iterator_` because the parameter has been moved from by
    // then. This relies on `iterator_` being declared before `end_`, as members are initialised in
    // declaration order.
    explicit DetectionFrames(py::object iterator)
        : iterator_(std::move(iterator)), end_(run_end(iterator_)) {}
    // Not copyable: the destructor marks the shared end record as closed, so destroying a copy
    // would stop the pacing of the original.
    DetectionFrames(const DetectionFrames&) = delete;
    DetectionFrames& operator=(const DetectionFrames&) = delete;
    ~DetectionFrames() {  // abandoned: the pacing stops
        try {
            close();
        } catch (py::error_already_set& e) {
            // An exception must not leave a destructor, so a Python error is reported as
            // unraisable instead.
            e.discard_as_unraisable("closing a detection iterator");
        }
    }

    py::object next() {
        if (done_) throw py::stop_iteration();
        try {
            return step();
        } catch (...) {  // a generator that raised is over
            // Also reached by the StopIteration of a normal end, after step has closed already;
            // closing twice changes nothing.
            close();
            throw;
        }
    }

    // Ends the iteration and, through the shared end record, the pacing thread. It does not
    // disconnect.
    void close() {
        done_ = true;
        end_.attr("closed") = true;
    }

private:
    py::object step() {
        if (resumed_) {
            resumed_ = false;
            iterator_.attr("current_frame") = py::object(iterator_.attr("current_frame")) + py::int_(1);
        }
        while (more_frames_wanted(iterator_)) {
            // How the run stands is read before the buffer: a frame that came before the end
            // is then in the buffer already.
            py::object error = end_.attr("error");
            bool lost = truthy(end_.attr("lost")), ended = truthy(end_.attr("ended"));
            py::object buffer = iterator_.attr("buffer");
            if (truthy(iterator_.attr("video_loaded")) && py::len(buffer) > 0) {
                py::object detections = buffer.attr("pop")(0);
                py::object value = iterator_.attr("video").attr("process")(
                    detections, iterator_.attr("alpha"), iterator_.attr("draw_detections"));
                resumed_ = true;
                return value;
            }
            // Every frame that came before the end has been yielded.
            if (!error.is_none()) zorbel::raise(global("DetectionError"), error);
            if (ended) break;  // the video had fewer frames than its header said
            if (lost) zorbel::raise(global("DetectionError"), py::str(CONNECTION_LOST));
            nap(BUFFER_POLL);
        }
        close();
        iterator_.attr("sio").attr("disconnect")();
        py::object video = iterator_.attr("video");
        log().attr("info")(text(iterator_.attr("algorithm_name")) + py::str(" finished detecting ") +
                           text(video.attr("path")));
        throw py::stop_iteration();
    }

    py::object iterator_;
    py::object end_;
    bool resumed_ = false;
    bool done_ = false;
};

inline py::object get_detections(py::object self) {
    // Python owns the object. When it drops an unfinished iteration, the destructor runs and the
    // pacing stops.
    return py::cast(new DetectionFrames(self), py::return_value_policy::take_ownership);
}

// -- the iterator session ---------------------------------------------------------------------

inline void iterator_on_connect(py::object s) {
    py::dict payload;
    payload["video"] = media_path(s.attr("video"));
    s.attr("sio").attr("emit")("start_video_detection", payload);
}

inline void iterator_on_video_loaded(py::object s) {
    log().attr("info")(name_of(s.attr("algorithm")) + py::str(" started detecting ") +
                       text(s.attr("video").attr("path")));
    // The iterator is started before `loaded` releases detect_video_iterator, so the caller
    // receives one that can already yield and is being paced.
    s.attr("detection_iterator").attr("start")();
    set_flag("can_detect", true);
    s.attr("loaded") = true;
}

inline void iterator_on_error(py::object s, py::object message) {
    // Recorded first: the waiting call and the iteration end on it.
    run_end(s.attr("detection_iterator")).attr("error") = message;
    s.attr("ended") = true;
    // Whatever iterator_on_disconnect then records, the stored error keeps precedence over a lost
    // connection.
    s.attr("sio").attr("disconnect")();
    log().attr("error")(message);
    // This raise ends the handler; the caller gets its own DetectionError from the wait or from
    // the iteration.
    zorbel::raise(global("DetectionError"), message);
}

inline void iterator_on_detected(py::object s, py::object detections) {
    s.attr("detection_iterator").attr("add_to_buffer")(detections);
}

inline void iterator_on_video_ended(py::object s) {
    run_end(s.attr("detection_iterator")).attr("ended") = true;
}

// Also covers a connection that goes before the video has loaded: `ended` then releases the
// waiting call, which raises.
inline void iterator_on_disconnect(py::object s) {
    run_end(s.attr("detection_iterator")).attr("lost") = true;
    s.attr("ended") = true;
}

inline py::object detect_video_iterator(py::object self, py::object video, py::object alpha,
                                        py::object max_buffer_size, py::object draw_detections) {
    OrderedClient client;
    py::object sio = client.sio;
    py::object iterator = global(DETECTION_ITERATOR_CLASS)(
        self.attr("field_name"), self.attr("subfield_name"), self.attr("algorithm_name"), sio, video, alpha,
        max_buffer_size, draw_detections);
    set_flag("can_detect", false);
    py::object s = session("algorithm"_a = self, "video"_a = video, "sio"_a = sio,
                           "detection_iterator"_a = iterator, "loaded"_a = false, "ended"_a = false);
    client.on("connect", &iterator_on_connect, s);
    client.on("video_loaded", &iterator_on_video_loaded, s);
    client.on("error_ocurred", &iterator_on_error, s);
    client.on("detected", &iterator_on_detected, s);
    client.on("video_ended", &iterator_on_video_ended, s);
    client.on_disconnect(&iterator_on_disconnect, s);
    client.connect(self.attr("base_url"), "DetectionError");
    client.wait_until([&] { return truthy(s.attr("loaded")) || truthy(s.attr("ended")); }, FLAG_POLL);
    if (!truthy(s.attr("loaded"))) {
        py::object error = run_end(iterator).attr("error");
        zorbel::raise(global("DetectionError"), error.is_none() ? py::str(CONNECTION_LOST) : error);
    }
    return iterator.attr("get_detections")();
}

// -- the saved-video session ------------------------------------------------------------------

inline bool drawing(const py::object& video) {
    // Guards `draw` and `abort` in the handlers below, so neither is called unless the drawing
    // thread is running.
    return truthy(video.attr("drawing_thread").attr("is_alive")());
}

inline void mark_finished(const py::object& s) {
    // The session entry is what detect_video waits on and the handlers test, so it belongs to one
    // call; the flag below is reset at the start of each call.
    s.attr("finished") = true;
    set_flag("finished", true);
}

// The drawing starts before the server is asked for the run: an output that cannot be written
// ends the session with the video's own error, and starts no run whose frames would reach the
// next session of that server (its events name no run).
inline void saving_on_connect(py::object s) {
    py::object video = s.attr("video");
    py::object self = s.attr("algorithm");
    py::object failure = zorbel::failure_of([&] {
        video.attr("start")(self.attr("field_name"), self.attr("subfield_name"), self.attr("algorithm_name"),
                            s.attr("output"), s.attr("show_progress"), s.attr("alpha"));
    });
    if (!failure.is_none()) {
        s.attr("failure") = failure;  // first: the waiting call raises it once finished
        s.attr("sio").attr("disconnect")();
        mark_finished(s);
        return;
    }
    py::dict payload;
    payload["video"] = media_path(video);
    s.attr("sio").attr("emit")("detect_video", payload);
    log().attr("info")(name_of(self) + py::str(" started detecting ") + text(video.attr("path")) +
                       py::str(" and saving it to ") + text(s.attr("output")));
}

inline void saving_on_disconnect(py::object s) {
    py::object video = s.attr("video");
    // Only a connection lost mid-run aborts: after "video_ended" or an error the video was
    // closed, and an abort must not undo the finishing of its file.
    if (!truthy(s.attr("finished")) && drawing(video)) video.attr("abort")();
    // Marked whether or not anything was aborted, since otherwise detect_video would keep waiting
    // on a dead connection.
    mark_finished(s);
}

inline void saving_on_video_ended(py::object s) {
    // Closed before the disconnect: `finished` is still unset at that point, so
    // saving_on_disconnect would abort a video that was still drawing. Marking comes last, so
    // detect_video goes on only after the close.
    s.attr("video").attr("close")();
    s.attr("sio").attr("disconnect")();
    mark_finished(s);
}

inline void saving_on_error(py::object s, py::object message) {
    s.attr("error") = message;  // first: the waiting call raises it once finished
    // The same order as in saving_on_video_ended, for the same reason: an abort must not reach a
    // video that is being finished.
    s.attr("video").attr("close")();
    s.attr("sio").attr("disconnect")();
    mark_finished(s);
    log().attr("error")(message);
    // Raised inside the handler only; detect_video raises its own DetectionError from the stored
    // message.
    zorbel::raise(global("DetectionError"), message);
}

// A frame that fails to draw is missing from the file; the video goes on.
inline void saving_on_detected(py::object s, py::object detections) {
    zorbel::failure_of([&] {
        py::object video = s.attr("video");
        // Frames that arrive after the video was closed or aborted are dropped here.
        if (drawing(video)) video.attr("draw")(detections);
    });
}

inline void saving_on_interrupt(py::object s, py::object /*sig*/, py::object /*frame*/) {
    // A second interrupt, or one that comes after the end, does nothing, so a finished file is not
    // aborted.
    if (truthy(s.attr("finished"))) return;
    py::object video = s.attr("video");
    if (drawing(video)) video.attr("abort")();
    // Releases the wait without setting `error`, so an interrupted detect_video returns normally
    // instead of raising.
    mark_finished(s);
}

inline void detect_video(py::object self, py::object video, py::object output, py::object show_progress,
                         py::object alpha) {
    OrderedClient client;
    py::object sio = client.sio;
    set_flag("finished", false);
    py::object s = session("algorithm"_a = self, "video"_a = video, "output"_a = output,
                           "show_progress"_a = show_progress, "alpha"_a = alpha, "sio"_a = sio,
                           "finished"_a = false, "error"_a = py::none(), "failure"_a = py::none());
    client.on("connect", &saving_on_connect, s);
    client.on_disconnect(&saving_on_disconnect, s);
    client.on("video_ended", &saving_on_video_ended, s);
    client.on("error_ocurred", &saving_on_error, s);
    client.on("detected", &saving_on_detected, s);
    {
        py::cpp_function interrupt(&saving_on_interrupt, py::name("signal_handler"));
        zorbel::SigintScope installed(py::module_::import("functools").attr("partial")(interrupt, s));
        client.connect(self.attr("base_url"), "DetectionError");
        client.wait_until([&] { return truthy(s.attr("finished")); }, FLAG_POLL);
    }
    py::object failure = s.attr("failure");
    if (!failure.is_none()) zorbel::raise_object(failure);  // the drawing never started
    log().attr("info")(name_of(self) + py::str(" finished detecting ") + text(video.attr("path")));
    py::object error = s.attr("error");
    if (!error.is_none()) zorbel::raise(global("DetectionError"), error);
}

inline void define(py::module_& m) {
    using zorbel::add_method;
    define_hidden_iterator<DetectionFrames>(m, "DetectionFrames");  // what get_detections returns

    py::object algorithm = m.attr(ALGORITHM_CLASS);
    // Registered under the class-private name, so callers have to build the name with private_name
    // in the same way.
    add_method(m, algorithm, zorbel::private_name(ALGORITHM_CLASS, "detect_video_iterator").c_str(),
               &detect_video_iterator, py::arg("self"), py::arg("video"), py::arg("alpha"),
               py::arg("max_buffer_size"), py::arg("draw_detections"));
    add_method(m, algorithm, zorbel::private_name(ALGORITHM_CLASS, "detect_video").c_str(), &detect_video,
               py::arg("self"), py::arg("video"), py::arg("output"), py::arg("show_progress"),
               py::arg("alpha"));

    py::object detection = zorbel::make_class(m, DETECTION_ITERATOR_CLASS);
    add_method(m, detection, "__init__", &iterator_init, py::arg("self"), py::arg("field_name"),
               py::arg("subfield_name"), py::arg("algorithm_name"), py::arg("sio"), py::arg("video"),
               py::arg("alpha"), py::arg("max_buffer_size"), py::arg("draw_detections"));
    add_method(m, detection, "start", &iterator_start, py::arg("self"));
    add_method(m, detection, "add_to_buffer", &add_to_buffer, py::arg("self"), py::arg("detection"));
    // Must stay a method of the class: iterator_start fetches it by this name as the target of the
    // pacing thread.
    add_method(m, detection, "check_buffer", &check_buffer, py::arg("self"));
    add_method(m, detection, "get_detections", &get_detections, py::arg("self"));
    // detect_video_iterator finds the class under this module name when it is called.
    m.attr(DETECTION_ITERATOR_CLASS) = detection;
}

}  // namespace zorbel::algorithm::video
