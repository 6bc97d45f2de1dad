// The `zorbel` command: parser, custom help, platform version gate and the command handlers.
//
// Everything the module names (its imports, its handlers, print_title, print_help) lives in the
// module's __dict__ and is looked up there at each use, so the handlers bound by the parser are
// the decorated ones and a caller can replace any of them.
#include <pybind11/pybind11.h>

#include <zorbel/console.hpp>
#include <zorbel/module.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

namespace py = pybind11;
using namespace py::literals;

namespace {

using zorbel::global;
using zorbel::print_line;
using zorbel::truthy;

py::object import_module(const char* dotted) { return py::module_::import(dotted); }

bool is_keyboard_interrupt(const py::error_already_set& e) { return e.matches(PyExc_KeyboardInterrupt); }

py::object log() { return global("log"); }
void log_info(py::object text) { log().attr("info")(text); }
void log_info(const char* text) { log_info(py::str(text)); }

void call_module_function(const char* name) { global(name)(); }

// ---- Ctrl-C during the command -------------------------------------------------------------

// Whether Ctrl-C ended the command: it left the handler, or the handler caught it and ended on
// it. A press that some step took and went on after (the versions request's retry takes one)
// leaves the status to how the command then ends.
bool ended_by_interrupt = false;

// Whether Ctrl-C was pressed while the console script watched.
bool pressed = false;

// ---- banner and help -----------------------------------------------------------------------

void print_title() { print_line("\n Zorbel CLI\n"); }

void print_help(py::object parser) {
    call_module_function("print_title");
    py::object subparsers_action = global("argparse").attr("_SubParsersAction");
    py::list groups;
    for (py::handle action : parser.attr("_actions")) {
        if (py::isinstance(action, subparsers_action)) groups.append(action);
    }
    const py::str line_end("\n");
    for (py::handle group : groups) {
        for (py::handle item : group.attr("choices").attr("items")()) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
            py::object name = pair[0], subparser = pair[1];
            print_line(py::str(" ○ ") + name.attr("upper")() + py::str(":"));
            py::object pieces = subparser.attr("format_help")().attr("split")(line_end);
            for (py::handle piece : pieces) {
                py::object text = py::reinterpret_borrow<py::object>(piece);
                if (text.contains(py::str(":")))
                    print_line(py::str("\n    • ") + text + line_end);
                else
                    print_line(py::str("        ") + text);
            }
            print_line(line_end);
        }
    }
}

// ---- handlers ------------------------------------------------------------------------------

void handle_setup(py::object args) {
    py::object log_module = log();
    if (args.attr("subfield").is_none()) {
        log_module.attr("info")("please, select one of the following AI subfields to setup:");
        print_line();
        print_line("1. Object Detection");
        print_line("2. OCR");
        print_line();
        py::object subfield_number =
            global("io_operations").attr("get_console_input")("enter your choice (1 or 2)");
        print_line();
        if (subfield_number.equal(py::str("1"))) {
            args.attr("subfield") = "object-detection";
        } else if (subfield_number.equal(py::str("2"))) {
            args.attr("subfield") = "ocr";
        } else {
            log_module.attr("error")("invalid choice, please run the setup command again.");
            return;
        }
    }
    log_module.attr("info")(py::str("setting up ") + py::str(args.attr("subfield")) +
                            py::str(" subfield..."));
    global("common_setup_controller").attr("run")(args);
}

// A prompt's answer; input that ends first (a pipe or a file run dry) fails with a line that
// says which answer it lacked, in place of the bare end-of-file error.
template <class Prompt>
py::object answer_or_say_missing(const char* what, Prompt&& prompt) {
    try {
        return prompt();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_EOFError)) throw;
        py::object eof_error = py::reinterpret_borrow<py::object>(PyExc_EOFError);  // borrowed
        zorbel::raise_instead(eof_error(py::str("the input ended before the {} was given").format(what)), e);
    }
}

void handle_login(py::object args) {
    py::object user_auth_controller = import_module("zorbel.__internal.controllers.user.authentication");
    try {
        user_auth_controller.attr("assert_able_to_login")();
        call_module_function("print_title");
        py::object username = args.attr("username");
        py::object token = args.attr("token");
        if (!username.is_none() && !token.is_none()) {
            user_auth_controller.attr("save_token")(username, token);
        } else {
            py::object io_operations = global("io_operations");
            if (username.is_none())
                username = answer_or_say_missing("username", [&] {
                    return io_operations.attr("get_console_input")("username");
                });
            py::object password = args.attr("password");
            if (password.is_none())
                password = answer_or_say_missing("password", [&] {
                    return io_operations.attr("get_console_input")("password", "type_"_a = "password");
                });
            user_auth_controller.attr("login")(username, password);
        }
        log().attr("info")("login succeeded", "start"_a = "\n");
    } catch (py::error_already_set& e) {
        if (!is_keyboard_interrupt(e)) throw;
        ended_by_interrupt = true;
        log().attr("info")("login cancelled", "start"_a = "\n\n");
    }
}

void handle_logout(py::object) {
    py::object user_auth_controller = import_module("zorbel.__internal.controllers.user.authentication");
    user_auth_controller.attr("logout")();
    log_info("credentials removed");
}

void handle_install_algorithm(py::object args) {
    py::object algorithm_setup_controller = import_module("zorbel.__internal.controllers.algorithm.setup");
    try {
        py::object event_loop = global("asyncio").attr("get_event_loop")();
        event_loop.attr("run_until_complete")(algorithm_setup_controller.attr("install")(args));
    } catch (py::error_already_set& e) {
        if (!is_keyboard_interrupt(e)) throw;
        ended_by_interrupt = true;
        print_line();
        log_info(py::str(args.attr("algorithm_name")) + py::str(" installation cancelled"));
    }
}

void handle_list_running_algorithms(py::object) {
    import_module("zorbel.__internal.controllers.algorithm.operations").attr("list_running")();
}

void handle_list(py::object args) {
    py::object machine_operations_controller =
        import_module("zorbel.__internal.controllers.machines.operations");
    py::object algorithm_operations_controller =
        import_module("zorbel.__internal.controllers.algorithm.operations");
    py::object entity = args.attr("entity");
    if (entity.is_none())
        algorithm_operations_controller.attr("list_installed")();
    else if (entity.equal(py::str("machine")))
        machine_operations_controller.attr("list")();
    else if (entity.equal(py::str("machines")))
        machine_operations_controller.attr("list_all")(args.attr("project_key"));
}

void handle_remove_algorithm(py::object args) {
    import_module("zorbel.__internal.controllers.algorithm.operations").attr("remove_algorithm")(args);
}

void handle_kill_algorithm(py::object args) {
    import_module("zorbel.__internal.controllers.algorithm.operations").attr("kill_algorithm")(args);
}

// The agent listens until Ctrl-C, which it takes itself to stop its session: a press during it
// is what ended it. One that an earlier step took (the versions request retries after it) does
// not count.
void handle_connect(py::object args) {
    py::object machine_setup_controller = import_module("zorbel.__internal.controllers.machines.setup");
    pressed = false;
    machine_setup_controller.attr("connect")(args);
    if (pressed) ended_by_interrupt = true;
}

void handle_unregister(py::object args) {
    import_module("zorbel.__internal.controllers.machines.setup").attr("unregister")(args);
}

// From here on a further Ctrl-C does nothing: the command is ending anyway, and its last
// lines must not be cut by a traceback. A signal already caught but not yet handled runs this
// handler too.
void quiet_interrupts() {
    py::object signal = import_module("signal");
    signal.attr("signal")(signal.attr("SIGINT"), py::cpp_function([](py::args) {}));
}

// Leaves no task behind that would report itself at exit: a pending one is cancelled and run to
// its end, the failure of an ended one is taken.
void settle_translation(py::object event_loop, py::object translator) {
    try {
        if (translator.is_none()) return;
        py::object task = translator.attr("task");
        if (task.is_none()) return;
        if (!truthy(task.attr("done")())) {
            task.attr("cancel")();
            event_loop.attr("run_until_complete")(
                global("asyncio").attr("gather")(task, "return_exceptions"_a = true));
        } else if (!truthy(task.attr("cancelled")())) {
            task.attr("exception")();
        }
    } catch (py::error_already_set&) {}
}

void handle_translate(py::object args) {
    py::object event_loop = py::none(), translator = py::none();
    try {
        py::object dataset_setup_controller = import_module("zorbel.__internal.controllers.dataset.setup");
        translator = dataset_setup_controller.attr("DatasetTranslator")("args"_a = args, "from_cli"_a = true);
        event_loop = global("asyncio").attr("get_event_loop")();
        event_loop.attr("run_until_complete")(translator.attr("translate")());
        // translate() only starts the task; run the loop until it has ended, so that its
        // failure reaches the caller instead of staying unseen in the task.
        py::object task = translator.attr("task");
        if (!task.is_none()) event_loop.attr("run_until_complete")(task);
    } catch (py::error_already_set& e) {
        if (!is_keyboard_interrupt(e)) throw;
        ended_by_interrupt = true;
        quiet_interrupts();
        if (!event_loop.is_none()) settle_translation(event_loop, translator);
        print_line();
        log_info("dataset translation cancelled");
    }
}

void handle_set_project(py::object args) {
    py::object user_auth_controller = import_module("zorbel.__internal.controllers.user.authentication");
    // The controller silently stores nothing without a main account; say so rather than
    // confirming a project that was not kept.
    if (import_module("zorbel.__internal.data.persistance.accounts").attr("get")().is_none()) {
        log().attr("error")(
            "you are not logged in, so no project was set. Please login first.\n\n"
            "    Usage: zorbel login\n");
        return;
    }
    user_auth_controller.attr("set_project")(args.attr("project_key"));
    log_info("project added successfully");
}

// ---- parser --------------------------------------------------------------------------------

py::object build_parser() {
    py::object argparse = global("argparse");
    py::object str = import_module("builtins").attr("str");
    py::object parser = argparse.attr("ArgumentParser")("add_help"_a = false);
    parser.attr("add_argument")("-h", "--help", "action"_a = "store_true");
    py::object subparsers = parser.attr("add_subparsers")("dest"_a = "action", "help"_a = "actions");

    auto add = [&](const char* command, const char* handler) {
        py::object subparser = subparsers.attr("add_parser")(command);
        subparser.attr("set_defaults")("func"_a = global(handler));
        return subparser;
    };

    py::object p = add("setup", "setup");
    p.attr("add_argument")("-v", "--version", "type"_a = str, "required"_a = true,
                           "help"_a = "zorbel api version");
    p.attr("add_argument")("-s", "--subfield", "type"_a = str, "required"_a = false,
                           "help"_a = "zorbel AI subfield");

    p = add("login", "login");
    p.attr("add_argument")("-u", "--username");
    p.attr("add_argument")("-p", "--password");
    p.attr("add_argument")("-t", "--token");

    add("logout", "logout");

    p = add("install", "install_algorithm");
    p.attr("add_argument")("algorithm_name", "type"_a = str, "nargs"_a = "?");
    p.attr("add_argument")("-v", "--version", "type"_a = str, "nargs"_a = "?");
    p.attr("add_argument")("-w", "--weights", "type"_a = str, "nargs"_a = "+");

    p = add("remove", "remove_algorithm");
    p.attr("add_argument")("algorithm_name", "type"_a = str, "nargs"_a = "?");

    p = add("ls", "list_");
    p.attr("add_argument")("entity", "type"_a = str, "nargs"_a = "?");
    p.attr("add_argument")("--project-key", "type"_a = str);

    add("ps", "list_running_algorithms");

    p = add("kill", "kill_algorithm");
    p.attr("add_argument")("algorithm_id", "type"_a = str, "nargs"_a = "?");

    p = add("connect", "connect");
    p.attr("add_argument")("--project-key", "type"_a = str);
    p.attr("add_argument")("--uuid", "type"_a = str, "default"_a = py::none());

    p = add("unregister", "unregister");
    p.attr("add_argument")("machine_uuid", "type"_a = str, "nargs"_a = "?");

    p = add("set-project", "set_project");
    p.attr("add_argument")("project_key", "type"_a = str, "nargs"_a = "?");

    p = add("translate", "translate");
    p.attr("add_argument")("-i", "--input", "type"_a = str, "required"_a = true,
                           "help"_a = "input dataset folder path");
    p.attr("add_argument")("-o", "--output", "type"_a = str, "required"_a = true,
                           "help"_a = "output dataset folder path");
    p.attr("add_argument")("-f", "--format", "type"_a = str, "required"_a = true,
                           "help"_a = "target dataset format");

    return parser;
}

// ---- entry ---------------------------------------------------------------------------------

// The exit status of a command that ends on a refusal or an error line; the console script
// exits with what main returns.
constexpr int kFailed = 1;

// Runs the handler; true when the command's last log line is an error line (a handler's own
// error, or a failure that log_exceptions reported). Lines written before it do not count.
bool dispatch_failed(py::object args) {
    py::object log_module = log();
    py::object before = log_module.attr("lines_written")();
    args.attr("func")(args);
    return log_module.attr("lines_written")().not_equal(before) &&
           truthy(log_module.attr("last_line_was_error")());
}

py::object main_() {
    py::object parser = build_parser();
    py::object args = parser.attr("parse_args")();

    if (!truthy(args.attr("action")) || truthy(args.attr("help"))) {
        global("print_help")(parser);
        return py::none();
    }

    if (!py::object(args.attr("action")).equal(py::str("setup"))) {
        py::object package_version = import_module("zorbel").attr("PACKAGE_VERSION");
        py::object http_request = import_module("zorbel.__internal.utils.http").attr("HttpRequest");
        py::object config = import_module("zorbel.__internal.connectors.config");

        py::object request =
            http_request(py::str(config.attr("API_BASE_URL")) + py::str("/versions/"), "retry"_a = true);
        py::tuple reply(request.attr("get")());
        if (reply.size() != 2)
            throw py::value_error("expected the status code and the body of the versions reply");
        py::object status_code = reply[0], response_data = reply[1];

        py::object log_module = log();
        if (status_code.not_equal(py::int_(200))) {
            log_module.attr("error")(
                "this package was installed incorrectly, or you are using a deprecated version of our API. "
                "Please, reinstall this package properly from the instructions our platform provides.");
            return py::int_(kFailed);
        }

        py::object values[3];
        const char* keys[3] = {"on_maintenance", "python_package", "api"};
        for (int i = 0; i < 3; ++i) {
            try {
                values[i] = response_data[py::str(keys[i])];
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_LookupError) && !e.matches(PyExc_TypeError)) throw;
                log_module.attr("error")(
                    py::str("unexpected reply from our servers: the version check lacks \"") +
                    py::str(keys[i]) +
                    py::str("\". Please, try again later, and if this keeps happening contact us at ") +
                    py::str(global("SUPPORT_EMAIL")) + py::str("."));
                return py::int_(kFailed);
            }
        }
        py::object on_maintenance = values[0], python_package = values[1], api = values[2];

        if (truthy(on_maintenance)) {
            log_module.attr("info")(py::str("we are currently upgrading Zorbel to its latest version. You "
                                            "will be able to use it again "
                                            "shortly. We will send you an email to let you know when the new "
                                            "version of Zorbel is ready "
                                            "to use. If you have any questions, please contact us at ") +
                                    py::str(global("SUPPORT_EMAIL")) + py::str("."));
            return py::int_(kFailed);
        }
        if (python_package.not_equal(package_version)) {
            log_module.attr("info")(
                "there is a new version of the zorbel-ai package available. Please, update it first:\n");
            print_line(py::str("1. pip install zorbel-ai==") + py::str(python_package) +
                       py::str(" --force-reinstall"));
            print_line(py::str("2. zorbel setup --version ") + py::str(api));
            print_line("3. zorbel login\n");
            return py::int_(kFailed);
        }
        if (api.not_equal(config.attr("VERSION"))) {
            log_module.attr("info")(
                "there is a new version of our API available. Please, update it first:\n");
            print_line(py::str("1. zorbel setup --version ") + py::str(api));
            print_line("2. zorbel login\n");
            return py::int_(kFailed);
        }
    }

    if (dispatch_failed(args)) return py::int_(kFailed);
    return py::none();
}

// ---- console entry -------------------------------------------------------------------------

// The shell's status for a command that Ctrl-C ended: 128 + SIGINT.
constexpr int kInterrupted = 130;

// Whether this run watches Ctrl-C.
bool watching_interrupts = false;
volatile std::sig_atomic_t late_interrupt = 0;

// Python's own handler, once the press is noted.
void note_interrupt(py::object signum, py::object frame) {
    pressed = true;
    import_module("signal").attr("default_int_handler")(signum, frame);
}

// Only over Python's default handler: an "ignore" inherited from the shell stays.
void watch_interrupts() {
    py::object signal = import_module("signal");
    py::object sigint = signal.attr("SIGINT");
    if (!signal.attr("getsignal")(sigint).is(signal.attr("default_int_handler"))) return;
    signal.attr("signal")(sigint, py::cpp_function(&note_interrupt));
    watching_interrupts = true;
}

extern "C" void note_late_interrupt(int) {
    if (late_interrupt) _exit(kInterrupted);  // pressed again: the shutdown hangs, leave now
    late_interrupt = 1;
}

// The interpreter's last step, after its streams were flushed.
extern "C" void exit_if_interrupted_late() {
    if (!late_interrupt) return;
    std::fflush(nullptr);
    _exit(kInterrupted);
}

bool take_late_interrupts() {
    struct sigaction action = {};
    action.sa_handler = note_late_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return sigaction(SIGINT, &action, nullptr) == 0;
}

// After the command the interpreter shuts down (bars close, threads are joined, modules are
// freed): a KeyboardInterrupt there prints a traceback from whatever runs, and the signal
// module gives SIGINT back its default action, which kills the process mid-way. So Python is
// told to ignore SIGINT, which keeps it from touching the signal again, and a handler of our
// own notes a press and turns it into the exit status at the very end.
void hold_late_interrupts() {
    if (!watching_interrupts || !take_late_interrupts()) return;
    // A press that Python has noted but not yet handled is handled now, while its handler
    // still stands; from here on presses reach our own handler.
    if (PyErr_CheckSignals() != 0) {
        if (!PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) throw py::error_already_set();
        PyErr_Clear();
        ended_by_interrupt = true;
    }
    py::object signal = import_module("signal");
    signal.attr("signal")(signal.attr("SIGINT"), signal.attr("SIG_IGN"));
    if (take_late_interrupts()) Py_AtExit(exit_if_interrupted_late);
}

// ---- output streams ------------------------------------------------------------------------

// What a shell reports for a writer whose reader went away: 128 + SIGPIPE.
constexpr int kOutputGone = 141;

// A console whose encoding lacks the help's bullets (an ASCII or Latin-1 locale, or
// PYTHONIOENCODING) shows them replaced rather than ending the command. Only streams that
// would fail change: a UTF-8 one encodes every line as before, and an error handler that
// the user or the interpreter chose (surrogateescape, backslashreplace) stays.
void replace_unencodable_output() {
    py::object sys = import_module("sys");
    for (const char* name : {"stdout", "stderr"}) {
        py::object stream = sys.attr(name);
        if (stream.is_none() || !py::hasattr(stream, "reconfigure") || !py::hasattr(stream, "errors"))
            continue;
        if (py::object(stream.attr("errors")).equal(py::str("strict")))
            stream.attr("reconfigure")("errors"_a = "replace");
    }
}

// Whether the reader of `fd` is gone: Linux flags the write end of a pipe without readers
// (and a socket whose peer closed) as failed.
bool reader_gone(int fd) {
    pollfd watched = {fd, POLLOUT, 0};
    return poll(&watched, 1, 0) == 1 && (watched.revents & (POLLERR | POLLHUP)) != 0;
}

// When the reader of standard output (or of standard error) has gone, points that descriptor
// at /dev/null, so that the interpreter's last flush at exit has somewhere to go, and says
// whether it had gone. A broken pipe of some other connection is no such ending.
bool output_reader_gone() {
    bool gone = false;
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        if (!reader_gone(fd)) continue;
        gone = true;
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null < 0) continue;
        dup2(null, fd);
        close(null);
    }
    return gone;
}

// The console script's entry: `main`, with Ctrl-C turned into exit status 130 and no
// traceback, and a closed output pipe into 141 and no traceback. It owns SIGINT and the
// console streams' settings for the rest of the process, so it is for the command's own
// process only.
py::object console_main() {
    replace_unencodable_output();
    watch_interrupts();
    py::object status;
    try {
        status = global("main")();
    } catch (py::error_already_set& e) {
        if (is_keyboard_interrupt(e)) {
            ended_by_interrupt = true;
        } else if (e.matches(PyExc_BrokenPipeError) && output_reader_gone()) {
            status = py::int_(kOutputGone);
        } else {
            hold_late_interrupts();
            throw;
        }
    }
    hold_late_interrupts();
    if (ended_by_interrupt) return py::int_(kInterrupted);
    return status;
}

// Binds `name` to log_exceptions(**options)(setup_completed(handler)), or without
// setup_completed when `completed` is false.
void define_handler(py::module_& m, const char* name, void (*body)(py::object), py::dict options,
                    bool completed) {
    py::object handler = py::cpp_function(body, py::name(name), py::scope(m), py::arg("args"));
    py::object decorator = m.attr("log_exceptions")(**options);
    if (completed) handler = m.attr("setup_completed")(handler);
    m.attr(name) = decorator(handler);
}

}  // namespace

ZORBEL_MODULE(cli, m) {
    // Interpreter warnings would drown the command's own lines; silence them for the whole
    // process before anything else is imported.
    py::module_::import("warnings").attr("filterwarnings")("ignore");

    zorbel::import_all(m, {{"log_exceptions", "zorbel.__internal.decorators", "log_exceptions"},
                           {"setup_completed", "zorbel.__internal.decorators", "setup_completed"},
                           {"log", "zorbel.__internal.utils.log"},
                           "argparse"});
    // What only the commands use waits for its first use: `zorbel --help` loads none of it.
    zorbel::import_lazily(m, {{"common_setup_controller", "zorbel.__internal.controllers.setup.common"},
                              {"io_operations", "zorbel.__internal.utils.io.operations"},
                              "asyncio"});

    // Where users are sent when the platform is down for an upgrade or answers oddly.
    m.attr("SUPPORT_EMAIL") = "support@zorbel.ai";

    m.def("print_title", &print_title);

    // name, body, empty lines before its error line, whether it needs a completed setup
    struct Handler {
        const char* name;
        void (*body)(py::object);
        int spacing;
        bool completed;
    };
    const Handler handlers[] = {
        {"login", &handle_login, 1, true},
        {"logout", &handle_logout, 0, true},
        {"setup", &handle_setup, 0, false},
        {"install_algorithm", &handle_install_algorithm, 0, true},
        {"list_running_algorithms", &handle_list_running_algorithms, 0, true},
        {"list_", &handle_list, 0, true},
        {"remove_algorithm", &handle_remove_algorithm, 0, true},
        {"kill_algorithm", &handle_kill_algorithm, 0, true},
        {"connect", &handle_connect, 0, true},
        {"unregister", &handle_unregister, 0, true},
        {"translate", &handle_translate, 0, true},
        {"set_project", &handle_set_project, 0, true},
    };
    for (const Handler& handler : handlers) {
        py::dict options;
        if (handler.spacing) options["spacing"] = handler.spacing;
        define_handler(m, handler.name, handler.body, options, handler.completed);
    }

    m.def("print_help", &print_help, py::arg("parser"));
    m.def("main", &main_);
    m.def("console_main", &console_main);
}
