// The video tasks: the one-pass run, the paced run and its pause and resume.
//
// Paced runs of one process take turns: a run that starts claims the turn, the older loop
// sees it at its next check, drops the frame it holds, releases its own capture and ends;
// only then does the newer run open its video. So two loops never read or detect at once,
// no capture is released under a loop that still reads it, and no frame of an older video
// follows the newer run's "video_loaded".
#pragma once

#include "tasks_common.hpp"
#include "tasks_registration.hpp"

#include <zorbel/closing.hpp>
#include <zorbel/errors.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

namespace zorbel::tasks::video {

// The next frame, or None at the end of the video (or when it cannot be decoded).
inline py::object next_frame(py::handle capture) {
    auto [read, frame] = zorbel::unpack_pair(capture.attr("read")());
    return truthy(read) ? frame : py::none();
}

inline py::object open_capture(py::handle path) { return global("cv2").attr("VideoCapture")(path); }

// The refusals of both runs, published; the file to open when the run may go on.
inline std::optional<py::str> accepted_video(py::handle video_path, py::handle full_path) {
    if (!truthy(global("loaded"))) {
        logger().attr("error")(PLACEMENT_REFUSAL);
        return std::nullopt;
    }
    std::optional<py::str> file = media_file(video_path, full_path);
    if (!file || !truthy(global("io_info").attr("file_exists")(full_path))) {
        logger().attr("error")(not_found(full_path));
        return std::nullopt;
    }
    return file;
}

// Publishes through the logger from inside a run's guard: a failure of the publication
// itself is dropped, so that the run still ends as it should.
template <class... Args>
void publish_quietly(const char* operation, Args&&... args) {
    zorbel::failure_of([&] { logger().attr(operation)(std::forward<Args>(args)...); });
}

// The one-pass run's frames. A failed detection or publication ends the run, said with an
// error event; an interrupt or exit request ends it too, and then travels on once
// "video_ended" has been published, so the front end is not left waiting.
inline void detect_frames(py::handle capture) {
    while (truthy(global("loaded")) && truthy(capture.attr("isOpened")())) {
        py::object frame = next_frame(capture);
        if (frame.is_none()) return;
        py::object failure;
        try {
            failure =
                zorbel::failure_of([&] { logger().attr("detected")(algorithm().attr("detect")(frame)); });
        } catch (py::error_already_set&) {  // an interrupt or exit request
            publish_quietly("video_ended");
            throw;
        }
        if (!failure.is_none()) {
            publish_quietly("error", py::str(failure));
            return;
        }
    }
}

inline void detect_video(py::object video_path) {
    py::object full_path = full_media_path(video_path);
    std::optional<py::str> file = accepted_video(video_path, full_path);
    if (!file) return;
    py::object capture = open_capture(*file);
    zorbel::Closing released(capture, "release");  // on every way out
    detect_frames(capture);
    logger().attr("video_ended")();
}

// Whose turn it is among the paced runs of this process.
struct PacedTurns {
    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<std::uint64_t> latest{0};  // the newest run
    bool looping = false;                  // a run's loop holds the turn
};

inline PacedTurns& paced_turns() {
    static PacedTurns turns;
    return turns;
}

// The loop's hold on the turn, given back however the loop ends.
class Turn {
public:
    explicit Turn(std::uint64_t run) : run_(run) {}
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() {
        PacedTurns& turns = paced_turns();
        {
            std::lock_guard<std::mutex> lock(turns.mutex);
            turns.looping = false;
        }
        turns.changed.notify_all();
    }
    bool superseded() const { return paced_turns().latest.load() != run_; }

private:
    std::uint64_t run_;
};

// Claims the turn for a new run once the older loop has ended; false when a still newer run
// arrived meanwhile (this one then does nothing at all).
inline bool claim_turn(std::uint64_t& run) {
    PacedTurns& turns = paced_turns();
    py::gil_scoped_release released;
    std::unique_lock<std::mutex> lock(turns.mutex);
    run = ++turns.latest;
    turns.changed.notify_all();
    turns.changed.wait(lock, [&] { return !turns.looping || turns.latest.load() != run; });
    if (turns.latest.load() != run) return false;
    turns.looping = true;
    return true;
}

inline void pause_briefly() {
    py::gil_scoped_release released;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// How one paced iteration ends the loop, if it does.
enum class Paced { going_on, video_over, stopped };

inline Paced paced_step(py::handle capture, const Turn& turn) {
    if (!truthy(global("detecting"))) {
        pause_briefly();
        return Paced::going_on;
    }
    py::object frame = next_frame(capture);
    if (frame.is_none()) return Paced::video_over;
    py::object detections = algorithm().attr("detect")(frame);
    if (turn.superseded()) return Paced::stopped;
    logger().attr("detected")(detections);
    return Paced::going_on;
}

// The step, with an ordinary failure published as the run's error, which ends the loop.
inline Paced paced_iteration(py::handle capture, const Turn& turn) {
    Paced step = Paced::stopped;
    py::object failure = zorbel::failure_of([&] { step = paced_step(capture, turn); });
    if (failure.is_none()) return step;
    publish_quietly("error", py::str(failure));
    return Paced::stopped;
}

inline void start_video_detection(py::object video_path) {
    py::object full_path = full_media_path(video_path);
    std::optional<py::str> file = accepted_video(video_path, full_path);
    if (!file) return;
    std::uint64_t run = 0;
    if (!claim_turn(run)) return;
    Turn turn(run);
    py::object previous = global("iterator_video");
    if (!previous.is_none()) previous.attr("release")();
    py::object capture = open_capture(*file);
    set_global("iterator_video", capture);
    set_global("detecting", py::bool_(true));
    logger().attr("video_loaded")();
    Paced step = Paced::going_on;
    while (step == Paced::going_on && !turn.superseded() && truthy(capture.attr("isOpened")()))
        step = paced_iteration(capture, turn);
    bool superseded = turn.superseded();
    if (superseded) capture.attr("release")();
    set_global("detecting", py::bool_(false));
    // The front end counts frames by the video's header, which a file cut short overstates:
    // told that no frame is left, it ends its iteration once it has what came.
    if (!superseded && step != Paced::stopped) logger().attr("video_ended")();
}

inline void define(py::module_& m) {
    using registration::def_task;
    def_task(m, "detect_video_task", "video_path", &detect_video, py::arg("video_path"));
    def_task(m, "start_video_detection_task", "video_path", &start_video_detection, py::arg("video_path"));
    def_task(m, "resume_video_detection_task", "", [] { set_global("detecting", py::bool_(true)); });
    def_task(m, "pause_video_detection_task", "", [] { set_global("detecting", py::bool_(false)); });
}

}  // namespace zorbel::tasks::video
