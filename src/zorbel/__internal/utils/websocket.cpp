// AsyncWebsocketClient: the machine's self-healing WebSocket connection to the platform,
// exchanging JSON messages. It reconnects by itself for ever and probes a silent connection
// with one ping of its own (the library's keep-alive pings stay off); a send that the link does
// not take within the same time-out ends the link like a failed probe.
#include <pybind11/pybind11.h>

#include <zorbel/coro.hpp>
#include <zorbel/methods.hpp>
#include <zorbel/module.hpp>

namespace py = pybind11;
using zorbel::global;
using zorbel::is_passthrough;
using zorbel::truthy;
using zorbel::coro::Coro;

namespace {

const char* const WEBSOCKET_CLIENT = "AsyncWebsocketClient";
constexpr int SEND_RETRY_INTERVAL = 1;  // seconds

py::object asyncio() { return global("asyncio"); }

// The lock that lets one send at a time onto the link (self.__sending).
std::string sending_lock() { return zorbel::private_name(WEBSOCKET_CLIENT, "sending"); }
py::object log() { return global("log"); }

void init(py::object self, py::object uri, py::object on_message, py::object timeout,
          py::object reconnection_interval, py::object with_auth, py::object query_params) {
    self.attr("uri") = uri;
    self.attr("on_message") = on_message;
    self.attr("timeout") = timeout;
    self.attr("reconnection_interval") = reconnection_interval;
    // A client given no mapping gets an empty one of its own.
    self.attr("query_params") = query_params.is_none() ? py::dict() : query_params;
    self.attr("connecting") = false;
    self.attr("connected_callbacks") = py::list();
    self.attr(sending_lock().c_str()) = global("asyncio").attr("Lock")();
    if (truthy(with_auth))
        self.attr(zorbel::private_name(WEBSOCKET_CLIENT, "add_auth_token_to_query_params").c_str())();
}

void add_auth_token_to_query_params(py::object self) {
    if (!truthy(global("accounts_persistance").attr("at_least_one_exists")()))
        zorbel::raise_assertion("you are not logged in");
    py::object token = global("user_auth").attr("get_authorization_token")();
    py::object params = py::module_::import("builtins").attr("dict")(self.attr("query_params"));
    params["token"] = token;
    self.attr("query_params") = params;
}

// "?key=value&..." in the mapping's order; values are percent-encoded so that none can add
// parameters or change the address (a plain token reads the same).
py::str get_query_string(py::object self) {
    py::object params = self.attr("query_params");
    if (py::len(params) == 0) return py::str("");
    py::object quote = global("urllib").attr("parse").attr("quote");
    py::list items;
    for (py::handle key : params) {
        py::object value = params[key];
        items.append(py::str(key) + py::str("=") + quote(py::str(value), py::arg("safe") = ""));
    }
    return py::str("?") + py::str("&").attr("join")(items);
}

Coro add_connected_callback(py::object self, py::object connected_callback) {
    self.attr("connected_callbacks").attr("append")(connected_callback);
    co_return py::none();
}

// Awaits every connected callback in list order. One that fails is reported like a failed
// attempt and does not keep the callbacks after it from running; after a failure the pause of
// a failed attempt follows the last callback, and the connection stays open.
Coro run_connected_callbacks(py::object self) {
    py::object callbacks = self.attr("connected_callbacks");
    bool any_failed = false;
    for (std::size_t i = 0; i < py::len(callbacks); ++i) {
        py::object callback = callbacks[py::int_(i)];
        const bool failed = !(co_await zorbel::coro::failure_of_awaiting(callback())).is_none();
        if (failed) log().attr("dated_error")("machine connection error.");
        any_failed = any_failed || failed;
    }
    if (any_failed) co_await asyncio().attr("sleep")(self.attr("reconnection_interval"));
    co_return py::none();
}

Coro connect(py::object self) {
    bool connected = false;
    while (!connected) {
        bool failed = false;
        try {
            py::object uri = self.attr("uri");
            py::object address =
                uri + self.attr(zorbel::private_name(WEBSOCKET_CLIENT, "get_query_string").c_str())();
            log().attr("dated")("connecting machine...");
            self.attr("connecting") = true;
            // The library's own open time-out is off: `timeout` alone bounds the open.
            py::object opening = global("websockets")
                                     .attr("connect")(address, py::arg("ping_interval") = py::none(),
                                                      py::arg("open_timeout") = py::none(),
                                                      py::arg("close_timeout") = global("CLOSE_TIMEOUT"));
            py::object ws = co_await asyncio().attr("wait_for")(opening, self.attr("timeout"));
            self.attr("ws") = ws;
            self.attr("connecting") = false;
            connected = true;
            log().attr("dated")("connected");
            co_await run_connected_callbacks(self);
        } catch (...) {
            if (is_passthrough(std::current_exception())) {
                // A cancelled attempt is over too: a receive loop run later must not take it
                // for one still under way (it would never reconnect).
                self.attr("connecting") = false;
                throw;
            }
            failed = true;
        }
        if (failed) {
            log().attr("dated_error")("machine connection error.");
            self.attr("connecting") = false;
            co_await asyncio().attr("sleep")(self.attr("reconnection_interval"));
        }
    }
    co_return py::none();
}

Coro on_disconnect(py::object self) {
    log().attr("dated")("disconnected");
    py::object ws = self.attr("ws");
    if (!truthy(ws.attr("closed"))) {
        py::object close_error = co_await zorbel::coro::failure_of_awaiting(ws.attr("close")());
        if (!close_error.is_none())
            log().attr("dated_error")(py::str("error when closing websocket: ") + py::str(close_error));
    }
    co_await asyncio().attr("sleep")(self.attr("reconnection_interval"));
    co_await self.attr("connect")();
    co_return py::none();
}

// Sends `text` on the current link; returns the link when it took nothing for `timeout`, else
// None; raises the send's error. Sends go one at a time, so the time-out measures how long the
// link takes this frame, not how long the frame waits behind others: the library writes every
// frame into the buffer at once, and each of its sends waits until the whole buffer is through.
Coro send_on_current_link(py::object self, py::object text) {
    py::object lock = self.attr(sending_lock().c_str());
    co_await lock.attr("acquire")();
    py::object stalled = py::none();
    try {
        // `ws` is read at every attempt, so a retry goes out on the newest connection.
        py::object ws = self.attr("ws");
        try {
            py::object sending = ws.attr("send")(text);
            co_await asyncio().attr("wait_for")(sending, self.attr("timeout"));
        } catch (py::error_already_set& e) {
            if (!e.matches(asyncio().attr("TimeoutError"))) throw;
            stalled = ws;
        }
    } catch (...) {
        lock.attr("release")();
        throw;
    }
    lock.attr("release")();
    co_return stalled;
}

// A link that takes no frame for `timeout` is as dead as one whose ping goes unanswered: the
// send that finds it so reports it and closes it (the close of a disconnection, bounded by
// CLOSE_TIMEOUT), and whichever loop waits on the link (the receive loop, or a handler it
// awaits) sees it closed and reconnects. The send then goes out again on the new link.
Coro send_json(py::object self, py::object content) {
    py::object text = co_await self.attr("encode_json")(content);
    for (;;) {
        bool sent = false;
        py::object stalled = py::none();  // the link this attempt could not finish on
        try {
            stalled = co_await send_on_current_link(self, text);
            sent = stalled.is_none();
        } catch (...) {
            if (is_passthrough(std::current_exception())) throw;
        }
        if (sent) co_return py::none();
        // Other sends stalled on the same link find it closing and only retry.
        if (!stalled.is_none() && truthy(stalled.attr("open"))) {
            log().attr("dated_error")("machine connection error.");
            // A close that fails leaves the link to the receive loop's own close and report.
            co_await zorbel::coro::failure_of_awaiting(stalled.attr("close")());
        }
        co_await asyncio().attr("sleep")(SEND_RETRY_INTERVAL);
    }
}

// Failures of one receive step that a ping can tell apart: a silent, closed or broken link.
bool calls_for_probe(const py::error_already_set& e) {
    return e.matches(asyncio().attr("TimeoutError")) ||
           e.matches(global("websockets").attr("exceptions").attr("ConnectionClosed")) ||
           e.matches(PyExc_OSError);
}

// Sends one ping and waits for its pong.
Coro ping(py::object ws) {
    py::object pong = co_await ws.attr("ping")();
    co_await pong;
    co_return py::none();
}

// Awaits the handler of one frame. A handler that sends waits for a working connection, and
// only this loop would re-establish a lost one: while the handler runs, a link that closes is
// replaced at once, so the handler's pending send goes out on the new connection.
Coro handle(py::object self, py::object message) {
    py::object asyncio_ = asyncio();
    py::object handling = asyncio_.attr("ensure_future")(self.attr("on_message")(message));
    try {
        while (!truthy(handling.attr("done")())) {
            py::object closed = asyncio_.attr("ensure_future")(self.attr("ws").attr("wait_closed")());
            py::set waited;
            waited.add(handling);
            waited.add(closed);
            try {
                co_await asyncio_.attr("wait")(waited,
                                               py::arg("return_when") = asyncio_.attr("FIRST_COMPLETED"));
            } catch (...) {
                closed.attr("cancel")();
                throw;
            }
            closed.attr("cancel")();
            if (!truthy(handling.attr("done")()) && !truthy(self.attr("connecting")))
                co_await self.attr("on_disconnect")();
        }
    } catch (...) {
        handling.attr("cancel")();  // the receive loop is being cancelled: so is its handler
        throw;
    }
    co_await handling;  // its result, or its exception
    co_return py::none();
}

Coro recieve(py::object self) {
    for (;;) {
        bool probe = false, reconnect = false;
        try {
            py::object frame =
                co_await asyncio().attr("wait_for")(self.attr("ws").attr("recv")(), self.attr("timeout"));
            py::object message = co_await self.attr("decode_json")(frame);
            co_await handle(self, message);
        } catch (py::error_already_set& e) {
            if (is_passthrough(e)) throw;
            probe = calls_for_probe(e);
            reconnect = !probe;
        } catch (...) {
            reconnect = true;
        }
        if (probe) {
            bool alive = false;
            try {
                // The time-out covers sending the ping too: on a dead link whose buffers are
                // full of unsent frames, the ping itself would wait for ever.
                co_await asyncio().attr("wait_for")(ping(self.attr("ws")).to_python(), self.attr("timeout"));
                alive = true;
            } catch (...) {
                if (is_passthrough(std::current_exception())) throw;
            }
            reconnect = !alive;
        }
        if (reconnect && !truthy(self.attr("connecting"))) co_await self.attr("on_disconnect")();
    }
}

Coro decode_json(py::object /*self*/, py::object text_data) {
    co_return global("json").attr("loads")(text_data);
}

Coro encode_json(py::object /*self*/, py::object content) { co_return global("json").attr("dumps")(content); }

}  // namespace

ZORBEL_MODULE(websocket, m) {
    zorbel::import_all(m, {{"accounts_persistance", "zorbel.__internal.data.persistance.accounts"},
                           {"user_auth", "zorbel.__internal.data.user.authentication"},
                           {"log", "zorbel.__internal.utils.log"},
                           "urllib.parse",
                           "asyncio",
                           "json",
                           "websockets.client",  // websockets.connect
                           "websockets.exceptions"});
    // Seconds a close may wait for each step of the closing handshake. The client closes only
    // to reconnect, often a link that no longer answers: the library's 10 s per step would
    // hold the reconnection for half a minute.
    m.attr("CLOSE_TIMEOUT") = 1;

    py::object cls = zorbel::make_class(m, "AsyncWebsocketClient");
    zorbel::add_method(m, cls, "__init__", &init, py::arg("self"), py::arg("uri"), py::arg("on_message"),
                       py::arg("timeout") = 300, py::arg("reconnection_interval") = 5,
                       py::arg("with_auth") = false, py::arg("query_params") = py::none());
    zorbel::add_method(m, cls,
                       zorbel::private_name(WEBSOCKET_CLIENT, "add_auth_token_to_query_params").c_str(),
                       &add_auth_token_to_query_params, py::arg("self"));
    zorbel::add_method(m, cls, zorbel::private_name(WEBSOCKET_CLIENT, "get_query_string").c_str(),
                       &get_query_string, py::arg("self"));
    zorbel::add_method(m, cls, "add_connected_callback", &add_connected_callback, py::arg("self"),
                       py::arg("connected_callback"));
    zorbel::add_method(m, cls, "connect", &connect, py::arg("self"));
    zorbel::add_method(m, cls, "on_disconnect", &on_disconnect, py::arg("self"));
    zorbel::add_method(m, cls, "send_json", &send_json, py::arg("self"), py::arg("content"));
    zorbel::add_method(m, cls, "recieve", &recieve, py::arg("self"));
    zorbel::add_method(m, cls, "decode_json", &decode_json, py::arg("self"), py::arg("text_data"));
    zorbel::add_method(m, cls, "encode_json", &encode_json, py::arg("self"), py::arg("content"));
    m.attr("AsyncWebsocketClient") = cls;
}
