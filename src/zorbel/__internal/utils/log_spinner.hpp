// The terminal spinner behind OSSafeSpinner: frame set "point", drawn beside a label by a daemon
// thread through sys.stdout. On output that is no terminal nothing is animated: only the final
// mark line of `ok` is written, so logs and pipes get no carriage-return noise.
#pragma once

#include <pybind11/pybind11.h>

#include <zorbel/methods.hpp>
#include <zorbel/module.hpp>

#include "log_lines.hpp"

#include <array>
#include <string>

namespace zorbel::log::spinner {

namespace py = pybind11;

// Keeps one terminal line redrawn from a Python thread while other work goes on, then leaves it
// erased or replaced by a final mark. `_Spinner` owns the thread and its stop event;
// `OSSafeSpinner` builds the label and hands over to it, or to plain `info` lines on Windows.
// `start` launches `_spin`, which draws until the event is set; `stop` and `ok` go through `halt`
// first, so no frame can land on top of what they write. Running spinners also sit in one shared
// set, which the exit hook empties.
struct TerminalSpinner {
    // The first and last frames are equal, so when the cycle wraps the empty mark stays for two
    // steps: 5 frames at 0.125 s make a 0.625 s cycle, 0.25 s of it at rest.
    static constexpr std::array<const char*, 5> frames{"∙∙∙", "●∙∙", "∙●∙", "∙∙●", "∙∙∙"};
    static constexpr double interval = 0.125;  // seconds per frame

    py::object text;
    bool right = true;
    py::object color = py::none();
    // Escape sequence derived from `color`; the property setter changes both together. Empty means
    // the mark is drawn uncoloured.
    std::string color_code;
    // None means not running: `start` fills it and `halt` clears it.
    py::object thread = py::none();
    py::object stop_event = py::none();
    bool tty = false;
    std::size_t frame = 0;

    // Looks up sys.stdout at each call, so a redirection made while spinning takes effect at the
    // next frame. The flush is needed because a frame has no newline to push it out of a line
    // buffer.
    static void write(const py::object& text) {
        py::object out = py::module_::import("sys").attr("stdout");
        if (out.is_none()) return;
        out.attr("write")(text);
        out.attr("flush")();
    }

    static bool stdout_is_tty() {
        py::object out = py::module_::import("sys").attr("stdout");
        if (out.is_none() || !py::hasattr(out, "isatty")) return false;
        try {
            return zorbel::truthy(out.attr("isatty")());
        } catch (py::error_already_set& e) {
            if (zorbel::is_passthrough(e)) throw;  // interrupts, exits and cancellations go on
            return false;                          // a closed or odd stream: treat as no terminal
        }
    }

    // With text "Load" and mark "●∙∙", right gives "Load ●∙∙" and left gives "●∙∙ Load". The
    // colour wraps the mark alone, so codes inside the label are left as they are.
    py::object compose(const py::object& mark, bool coloured) const {
        py::object shown = mark;
        if (coloured && !color_code.empty()) shown = py::str(color_code) + mark + py::str("\x1b[0m");
        py::object label = py::str(text);
        return right ? label + py::str(" ") + shown : shown + py::str(" ") + label;
    }

    bool running() const { return !thread.is_none(); }

    // Once this returns, the thread has ended and draws nothing more. A spinner that is not
    // running is left alone, so repeated calls are harmless.
    void halt(py::handle self, const py::object& running_spinners) {
        if (!running()) return;
        stop_event.attr("set")();
        py::object t = thread;
        // Cleared before the join, which lets other Python threads run: a second caller arriving
        // meanwhile sees a stopped spinner and returns. The local `t` keeps the thread object for
        // the join.
        thread = py::none();
        running_spinners.attr("discard")(self);
        t.attr("join")();
    }
};

// Spinners still running when the interpreter exits are stopped (and their threads joined) from
// an exit hook: a daemon thread that is still drawing when finalisation starts is killed inside
// this module's code, and unwinding its frames then crashes the exiting process.
inline py::object exit_hook(py::module_& m, py::object running_spinners) {
    return py::cpp_function(
        [running_spinners]() {
            // Iterates over a copy, because `halt` discards from the set and Python raises an
            // error when a set changes size during iteration.
            for (py::handle spinner : py::list(running_spinners)) {
                spinner.cast<TerminalSpinner&>().halt(spinner, running_spinners);
            }
        },
        py::name("_stop_running_spinners"), py::scope(m));
}

inline void define_terminal_spinner(py::module_& m) {
    using S = TerminalSpinner;
    // Shared by the lambdas below and the exit hook. It holds real references, so a running
    // spinner stays alive even if its user drops it.
    py::set running_spinners;
    py::module_::import("atexit").attr("register")(exit_hook(m, running_spinners));
    py::class_<S>(m, "_Spinner", py::module_local())
        .def(py::init([](py::object text, const std::string& side) {
                 if (side != "right" && side != "left")
                     throw py::value_error("'" + side + "': unsupported side value; use 'left' or 'right'");
                 S s;
                 s.text = std::move(text);
                 s.right = side == "right";
                 return s;
             }),
             py::arg("text"), py::arg("side") = "right")
        .def_readwrite("text", &S::text)
        .def_property(
            "color", [](const S& s) { return s.color; },
            [](S& s, py::object value) {
                static constexpr std::array<const char*, 8> names{"black", "red",     "green", "yellow",
                                                                  "blue",  "magenta", "cyan",  "white"};
                // None and the empty string both switch colouring off; the value is stored as
                // given, so reading `color` returns the same object.
                if (value.is_none() ||
                    (py::isinstance<py::str>(value) && value.cast<std::string>().empty())) {
                    s.color = value;
                    s.color_code.clear();
                    return;
                }
                if (py::isinstance<py::str>(value)) {
                    std::string name = value.cast<std::string>();
                    for (std::size_t i = 0; i < names.size(); ++i) {
                        if (name == names[i]) {
                            s.color = value;
                            // The terminal's foreground codes run from 30 to 37 in the order of
                            // `names`, so the array must not be reordered: "red" at index 1 gives
                            // 31, "cyan" at index 6 gives 36.
                            s.color_code = "\x1b[" + std::to_string(30 + i) + "m";
                            return;
                        }
                    }
                }
                // Reached before any field has changed, so a rejected value leaves the earlier
                // colour in force.
                throw py::value_error("'" + py::str(value).cast<std::string>() +
                                      "': unsupported color value; use one of black, red, green, yellow, "
                                      "blue, magenta, cyan, white");
            })
        .def("start",
             [running_spinners](py::object self) {
                 S& s = self.cast<S&>();
                 if (s.running()) return;
                 s.tty = S::stdout_is_tty();
                 // Without a terminal no thread is made and the spinner counts as not running: a
                 // later `stop` writes nothing, and `ok` still writes its line.
                 if (!s.tty) return;
                 py::module_ threading = py::module_::import("threading");
                 // Each run needs a fresh event, since a used one stays set and would end the new
                 // thread after one frame. It must be stored before the thread starts, because
                 // `_spin` reads it first.
                 s.stop_event = threading.attr("Event")();
                 s.frame = 0;
                 py::object t =
                     threading.attr("Thread")(py::arg("target") = self.attr("_spin"),
                                              py::arg("name") = "spinner", py::arg("daemon") = true);
                 t.attr("start")();
                 // Recorded only after the start succeeded; if it raises, the spinner still counts
                 // as stopped and `halt` never joins a thread that was not started.
                 s.thread = t;
                 running_spinners.attr("add")(self);
             })
        .def("_spin",
             [](py::object self) {
                 // Runs on the spinner thread; the GIL is held while drawing and released while waiting.
                 py::object event = self.cast<S&>().stop_event;
                 while (true) {
                     S& s = self.cast<S&>();
                     py::object mark = py::str(S::frames[s.frame % S::frames.size()]);
                     ++s.frame;
                     // The carriage return goes back to the start of the line, and the closing
                     // sequence erases what a longer earlier frame left on the right, as when
                     // `text` is shortened while spinning.
                     S::write(py::str("\r") + s.compose(mark, true) + py::str("\x1b[K"));
                     // The wait is both the frame delay and the stop check: it gives false after
                     // the interval, and true as soon as `halt` sets the event, so stopping need
                     // not sit out the delay.
                     if (truthy(event.attr("wait")(S::interval))) break;
                 }
             })
        .def("stop",
             [running_spinners](py::object self) {
                 S& s = self.cast<S&>();
                 // Read before `halt`, which clears the thread and with it the answer. The line is
                 // erased only if this run had drawn on it.
                 bool was_running = s.running();
                 s.halt(self, running_spinners);
                 if (was_running && s.tty) S::write(py::str("\r\x1b[K"));
             })
        .def(
            "ok",
            [running_spinners](py::object self, py::object mark) {
                S& s = self.cast<S&>();
                bool was_running = s.running();
                s.halt(self, running_spinners);
                // After a run the answer found by `start` still holds; otherwise stdout is tested
                // now, as `start` may never have been called.
                if (!was_running) s.tty = S::stdout_is_tty();
                py::object line = s.compose(py::str(mark), false);
                if (s.tty) {
                    S::write(py::str("\r") + line + py::str("\x1b[K\n"));
                } else {
                    S::write(line + py::str("\n"));
                }
            },
            py::arg("text") = "OK");
}

// ---- OSSafeSpinner: a plain Python class whose methods are C++ functions ----------------------

using lines::fore;
using lines::is_windows;
using lines::style;

inline bool not_in_windows(py::object self) { return truthy(self.attr("not_in_windows")); }

inline void define_os_safe_spinner(py::module_& m) {
    py::object cls = zorbel::make_class(m, "OSSafeSpinner");
    zorbel::add_method(
        m, cls, "__init__",
        [](py::object self, py::object text, py::object success_text, py::object color) {
            self.attr("text") = text;
            self.attr("success_text") = success_text;
            self.attr("not_in_windows") = py::bool_(!is_windows());
            // On Windows `sp` is never set, so the other methods must test `not_in_windows` before
            // touching it.
            if (!truthy(self.attr("not_in_windows"))) return;
            py::object label;
            // The flag and the time are read once, here: the date in the label is that of
            // construction and does not advance while the spinner turns.
            if (truthy(global("from_remote"))) {
                label = py::str("[") + lines::now() + py::str("]") + style("BRIGHT") + fore("CYAN") +
                        py::str(" ") + global("PROMPT") + py::str(" ") + style("RESET_ALL") + py::str(text);
            } else {
                label = style("BRIGHT") + fore("CYAN") + global("PROMPT") + style("RESET_ALL") +
                        py::str(" ") + py::str(text);
            }
            // Created stopped; the animation runs on its own thread between start and stop/ok.
            py::object sp = global("_Spinner")(label, py::arg("side") = "right");
            // An unknown colour name raises ValueError here, before `sp` is stored.
            sp.attr("color") = color;
            self.attr("sp") = sp;
        },
        py::arg("self"), py::arg("text"), py::arg("success_text"), py::arg("color"));
    zorbel::add_method(
        m, cls, "start",
        [](py::object self) {
            if (not_in_windows(self)) {
                self.attr("sp").attr("start")();
            } else {
                // Passes the bare text, not a label, because `info` adds the prompt and any date
                // itself.
                global("info")(py::str(self.attr("text")) + py::str("..."));
            }
        },
        py::arg("self"));
    zorbel::add_method(
        m, cls, "stop",
        [](py::object self) {
            if (not_in_windows(self)) self.attr("sp").attr("stop")();
        },
        py::arg("self"));
    zorbel::add_method(
        m, cls, "ok",
        [](py::object self) {
            if (not_in_windows(self)) {
                // The tick goes beside the unchanged label; `success_text` is shown only by the
                // Windows branch.
                self.attr("sp").attr("ok")("✓");
            } else {
                global("info")(self.attr("success_text"));
            }
        },
        py::arg("self"));
    m.attr("OSSafeSpinner") = cls;
}

// `OSSafeSpinner` looks up `_Spinner` in the module when an instance is made, so both must be
// defined before the first one is created.
inline void define(py::module_& m) {
    define_terminal_spinner(m);
    define_os_safe_spinner(m);
}

}  // namespace zorbel::log::spinner
