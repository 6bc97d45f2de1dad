// HttpRequest: one blocking REST call with a JSON body, the token header and endless retries.
#pragma once

#include <zorbel/methods.hpp>
#include <zorbel/module.hpp>

namespace zorbel::http::request {

// Sends a JSON body to one URL with blocking urllib3 calls and turns each answer into a status
// code with decoded data. Construction prepares the headers, the encoded body and the connection
// pool once; get and post then go through the retry loop to a single send, whose reply is parsed
// into the named tuple. The steps find each other through private names on the Python object, and
// the connection errors raised here serve the download as well.
inline const char* const HTTP_REQUEST = "HttpRequest";

inline const char* const CONNECTION_ERROR =
    "connection error. Please check your internet connection and try again";

[[noreturn]] inline void raise_connection_error() {
    zorbel::raise(global("HttpConnectionException"), CONNECTION_ERROR);
}

// The same, with the failure behind it as its __cause__, so that a caller can still tell a
// local file error from a lost connection.
[[noreturn]] inline void raise_connection_error_from(py::object cause) {
    // An empty cause, or one that is not an exception instance, is left out and the error is
    // raised alone.
    py::object error = global("HttpConnectionException")(CONNECTION_ERROR);
    if (cause && PyExceptionInstance_Check(cause.ptr())) zorbel::raise_from(error, cause);
    zorbel::raise_object(error);
}

inline void init(py::object self, py::object url, py::object headers, py::object query_fields,
                 py::object data, py::object with_auth, py::object retry, py::object retry_interval) {
    self.attr("url") = url;
    if (!py::isinstance(headers, py::module_::import("collections.abc").attr("Mapping"))) {
        PyErr_Format(PyExc_TypeError, "headers must be a mapping, not %.100s",
                     Py_TYPE(headers.ptr())->tp_name);
        throw py::error_already_set();
    }
    // A fresh dict keeps the caller's mapping, and the default one shared between calls,
    // unchanged. Caller entries come second, so their "Content-Type" replaces the JSON one; a key
    // in other letter case would stand beside it instead.
    py::dict merged;
    merged["Content-Type"] = "application/json";
    for (py::handle name : headers) merged[name] = headers[name];
    self.attr("headers") = merged;
    self.attr("query_fields") = query_fields;  // kept; no request sends them
    // Needs the merged headers already stored on the object, since the method reads and replaces
    // them.
    if (zorbel::truthy(with_auth))
        self.attr(zorbel::private_name(HTTP_REQUEST, "add_auth_token_to_headers").c_str())();
    self.attr("retry") = retry;
    self.attr("retry_interval") = retry_interval;
    // Encoding happens here, so data that JSON cannot represent fails at construction and not
    // inside the retry loop. The default empty dict becomes the two bytes "{}", which get sends as
    // well as post.
    py::object text = global("json").attr("dumps")(data);
    self.attr("data") = text.attr("encode")("utf-8");
    py::object urllib3 = global("urllib3");
    // Finite time-outs, so that a silent server cannot hold a caller (and the agent's one
    // event loop) for ever; everything else stays at the pool's defaults.
    py::object timeout = urllib3.attr("Timeout")(py::arg("connect") = global("CONNECT_TIMEOUT"),
                                                 py::arg("read") = global("READ_TIMEOUT"));
    self.attr("pool_manager") = urllib3.attr("PoolManager")(py::arg("timeout") = timeout);
}

// Requires a stored account, otherwise an assertion error is raised. The token is read once,
// during construction, so retries repeat the same header; a token "abc" gives "Token abc" and
// replaces an Authorization entry from the caller.
inline void add_auth_token_to_headers(py::object self) {
    if (!zorbel::truthy(global("accounts_persistance").attr("at_least_one_exists")()))
        zorbel::raise_assertion("you are not logged in");
    py::object token = global("user_auth").attr("get_authorization_token")();
    py::object headers = py::module_::import("builtins").attr("dict")(self.attr("headers"));
    headers["Authorization"] = py::str("Token ") + py::str(token);
    self.attr("headers") = headers;
}

// The status survives an unreadable body: a 502 with an HTML page gives status_code 502 and an
// empty dict. Valid JSON is passed on as decoded, so a body "[1]" yields a list, not a dict.
inline py::object parse_response(py::object /*self*/, py::object response) {
    py::object status_code = response.attr("status");
    py::object response_data = py::dict();
    try {
        py::object text = response.attr("data").attr("decode")("utf-8");
        response_data = global("json").attr("loads")(text);
    } catch (py::error_already_set& e) {
        // Not UTF-8 or not JSON (an empty body included): the reply carries no data.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_RecursionError)) throw;
    }
    return global("ApiReply")(status_code, response_data);
}

inline py::object send(py::object self, py::object http_method) {
    py::object response;
    try {
        response =
            self.attr("pool_manager")
                .attr("request")(http_method, self.attr("url"), py::arg("headers") = self.attr("headers"),
                                 py::arg("body") = self.attr("data"));
    } catch (py::error_already_set& e) {
        py::object exceptions = global("urllib3").attr("exceptions");
        // The pool wraps a failure in MaxRetryError once its own retries are used up, but a read
        // time-out of a POST, which it does not repeat by default, arrives as a TimeoutError.
        // Errors outside these three kinds reach the caller unchanged.
        if (e.matches(exceptions.attr("MaxRetryError")) || e.matches(exceptions.attr("NewConnectionError")) ||
            e.matches(exceptions.attr("TimeoutError")))
            raise_connection_error();
        throw;
    }
    return self.attr(zorbel::private_name(HTTP_REQUEST, "parse_response").c_str())(response);
}

// Without retry, one send is made and its error goes to the caller. With retry, the loop ends at
// the first reply whatever its status, so a 500 that send returns is handed back and not repeated.
inline py::object request(py::object self, const char* method) {
    py::str http_method(method);
    if (!zorbel::truthy(self.attr("retry")))
        return self.attr(zorbel::private_name(HTTP_REQUEST, "send").c_str())(http_method);
    for (;;) {
        try {
            return self.attr(zorbel::private_name(HTTP_REQUEST, "send").c_str())(http_method);
        } catch (py::error_already_set& e) {
            // Every failure of an attempt, the user's interrupt included, is retried; only
            // the interpreter's own exits pass.
            if (zorbel::is_exit(e)) throw;
        }
        // Read again on each round, so a changed interval applies from the next wait.
        py::object interval = self.attr("retry_interval");
        global("log").attr("error")(py::str("connection error. Retrying in ") + py::str(interval) +
                                    py::str(" seconds..."));
        // Blocks the calling thread, an event loop on it included. The wait lies outside the try,
        // so an interrupt during it leaves the loop.
        global("time").attr("sleep")(interval);
    }
}

inline void define(py::module_& m) {
    py::object exception_base = py::module_::import("builtins").attr("Exception");
    m.attr("HttpConnectionException") =
        zorbel::make_class(m, "HttpConnectionException", py::make_tuple(exception_base));

    py::object namedtuple = py::module_::import("collections").attr("namedtuple");
    // The module is named explicitly because namedtuple would otherwise take it from the calling
    // Python frame, which is not this module.
    m.attr("ApiReply") = namedtuple("ApiReply", py::make_tuple("status_code", "response_data"),
                                    py::arg("module") = m.attr("__name__"));

    py::object cls = zorbel::make_class(m, "HttpRequest");
    // The body and headers may hold a password or a token.
    zorbel::add_secret_method(m, cls, "__init__", &init, py::arg("self"), py::arg("url"),
                              py::arg("headers") = py::dict(), py::arg("query_fields") = py::dict(),
                              py::arg("data") = py::dict(), py::arg("with_auth") = false,
                              py::arg("retry") = false, py::arg("retry_interval") = 5);
    // Registered under the same private_name result that the callers look up, so a rename must
    // change both places.
    zorbel::add_method(m, cls, zorbel::private_name(HTTP_REQUEST, "add_auth_token_to_headers").c_str(),
                       &add_auth_token_to_headers, py::arg("self"));
    zorbel::add_method(m, cls, zorbel::private_name(HTTP_REQUEST, "parse_response").c_str(), &parse_response,
                       py::arg("self"), py::arg("response"));
    zorbel::add_method(m, cls, zorbel::private_name(HTTP_REQUEST, "send").c_str(), &send, py::arg("self"),
                       py::arg("http_method"));
    zorbel::add_method(
        m, cls, "get", [](py::object self) { return request(self, "GET"); }, py::arg("self"));
    zorbel::add_method(
        m, cls, "post", [](py::object self) { return request(self, "POST"); }, py::arg("self"));
    m.attr("HttpRequest") = cls;
}

}  // namespace zorbel::http::request
