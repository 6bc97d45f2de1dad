// The download's httpx transport: httpcore's connection pool over a network backend of our
// own whose streams read the socket in blocks of up to 1 MiB.
//
// httpcore's stock backend reads 64 KiB at a time (and asyncio's transports 256 KiB under it),
// and h11, httpcore and httpx do Python work for every read, which held a loopback download
// to about half of what curl reaches; a read here takes everything that has arrived, up to
// 1 MiB, so that work is done far less often per byte. The sockets are driven through the
// event loop's own socket calls (sock_connect, sock_recv, sock_sendall) and TLS through ssl's
// memory BIOs, so nothing private of asyncio, anyio, httpcore or httpx is touched, but for
// httpx's reading of the proxy and certificate variables (`proxy_mounts`, `ssl_context`). The
// classes are made on first use: the module loads without httpx.
#pragma once

#include <zorbel/coro.hpp>

#include <poll.h>

#include <string>
#include <utility>

#include <zorbel/errors.hpp>
#include <zorbel/methods.hpp>
#include <zorbel/module.hpp>

namespace zorbel::http::transport {

using zorbel::coro::Coro;

// httpcore asks every read for 64 KiB; its HTTP/1.1 connection hands whatever a read returns
// to h11, which takes any amount, so the streams read this much instead.
constexpr Py_ssize_t READ_BLOCK = Py_ssize_t{1} << 20;

inline py::module_ asyncio() { return py::module_::import("asyncio"); }
inline py::object running_loop() { return asyncio().attr("get_running_loop")(); }

// `await awaitable`, bounded by `timeout` seconds unless it is none. Through asyncio.timeout,
// not wait_for: wait_for hands back the result of an awaitable that finished just as its task
// was cancelled, and the cancellation is lost (a cancelled download would run on).
inline Coro within(py::object awaitable, py::object timeout) {
    if (timeout.is_none()) co_return co_await awaitable;
    zorbel::coro::AsyncWith scope(asyncio().attr("timeout")(timeout));
    co_await scope.enter();
    py::object result;
    std::exception_ptr failure;
    try {
        result = co_await awaitable;
    } catch (...) {
        failure = std::current_exception();
    }
    bool suppressed = co_await scope.exit(failure);  // a time-out is raised here, as TimeoutError
    if (failure && !suppressed) std::rethrow_exception(failure);
    co_return result;
}

// Raises httpcore's `timeout_error` or `network_error` in place of a time-out or a socket
// failure (ssl's errors are socket failures too), as the stock backend does; anything else
// (cancellation, the user's interrupt) travels on unchanged.
[[noreturn]] inline void raise_as_httpcore(py::error_already_set& e, const char* timeout_error,
                                           const char* network_error) {
    const char* name = e.matches(PyExc_TimeoutError) ? timeout_error
                       : e.matches(PyExc_OSError)    ? network_error
                                                     : nullptr;
    if (!name) throw e;
    std::string message = py::str(e.value());
    py::raise_from(e, py::module_::import("httpcore").attr(name).ptr(), message.c_str());
    throw py::error_already_set();
}

// Raises the httpx error of the same name in place of an httpcore error, as httpx's own
// transport does; anything else travels on unchanged.
[[noreturn]] inline void raise_as_httpx(py::error_already_set& e) {
    py::module_ httpcore = py::module_::import("httpcore"), httpx = py::module_::import("httpx");
    for (py::handle cls : py::reinterpret_borrow<py::tuple>(e.type().attr("__mro__"))) {
        py::str name = cls.attr("__name__");
        if (!py::hasattr(httpcore, name) || httpcore.attr(name).ptr() != cls.ptr() ||
            !py::hasattr(httpx, name))
            continue;
        std::string message = py::str(e.value());
        py::raise_from(e, httpx.attr(name).ptr(), message.c_str());
        throw py::error_already_set();
    }
    throw e;
}

// --- plain sockets -------------------------------------------------------------------------

// One recv of up to READ_BLOCK bytes; empty at the end of the stream. Bytes already waiting
// are taken at once, and the read still gives way to the loop once, as a read that waits does.
inline Coro receive(py::object sock, py::object timeout) {
    py::object data;
    try {
        data = sock.attr("recv")(READ_BLOCK);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_BlockingIOError)) throw;
    }
    if (data) {
        co_await asyncio().attr("sleep")(0);
        co_return data;
    }
    co_return co_await within(running_loop().attr("sock_recv")(sock, READ_BLOCK), timeout);
}

inline Coro send_all(py::object sock, py::object data, py::object timeout) {
    if (py::len(data) > 0) co_await within(running_loop().attr("sock_sendall")(sock, data), timeout);
    co_return py::none();
}

// One attempt: a non-blocking socket connected to `address`; a failed or cancelled attempt
// closes its socket.
inline Coro connect_to(py::object family_type_proto_address, py::object local_address) {
    py::module_ socket = py::module_::import("socket");
    py::tuple entry = py::reinterpret_borrow<py::tuple>(family_type_proto_address);
    py::object sock = socket.attr("socket")(entry[0], entry[1], entry[2]);
    try {
        sock.attr("setblocking")(false);
        if (!local_address.is_none()) sock.attr("bind")(py::make_tuple(local_address, 0));
        co_await running_loop().attr("sock_connect")(sock, entry[4]);
        sock.attr("setsockopt")(socket.attr("IPPROTO_TCP"), socket.attr("TCP_NODELAY"), 1);
    } catch (...) {
        sock.attr("close")();
        throw;
    }
    co_return sock;
}

// Seconds an attempt has before the next address is tried beside it, as the stock backend
// does (a host whose first address does not answer, e.g. a broken IPv6 route, is still reached).
constexpr double NEXT_ADDRESS_DELAY = 0.25;

// Cancels the attempts still running; a socket that one of them connected meanwhile is closed.
inline void abandon(py::list attempts) {
    for (py::handle attempt : attempts) {
        if (!attempt.attr("done")().cast<bool>()) {
            attempt.attr("cancel")();
        } else if (!attempt.attr("cancelled")().cast<bool>() && attempt.attr("exception")().is_none()) {
            attempt.attr("result")().attr("close")();
        }
    }
}

// A non-blocking socket connected to the first address of `host` that answers; attempts
// start NEXT_ADDRESS_DELAY apart and the first to connect wins.
inline Coro open_socket(py::object host, py::object port, py::object local_address) {
    py::module_ aio = asyncio();
    py::list addresses = co_await running_loop().attr("getaddrinfo")(
        host, port, py::arg("type") = py::module_::import("socket").attr("SOCK_STREAM"));
    py::list attempts;
    py::object connected, last_failure;
    try {
        std::size_t started = 0;
        while (!connected && (started < addresses.size() || py::len(attempts) > 0)) {
            if (started < addresses.size())
                attempts.append(
                    aio.attr("ensure_future")(connect_to(addresses[started++], local_address).to_python()));
            py::object delay =
                started < addresses.size() ? py::object(py::float_(NEXT_ADDRESS_DELAY)) : py::none();
            py::tuple outcome = co_await aio.attr("wait")(
                attempts, py::arg("timeout") = delay, py::arg("return_when") = aio.attr("FIRST_COMPLETED"));
            for (py::handle attempt : py::set(outcome[0])) {
                attempts.attr("remove")(attempt);
                if (attempt.attr("cancelled")().cast<bool>()) continue;
                py::object failure = attempt.attr("exception")();
                if (failure.is_none() && !connected)
                    connected = attempt.attr("result")();
                else if (failure.is_none())
                    attempt.attr("result")().attr("close")();
                else
                    last_failure = failure;
            }
        }
    } catch (...) {
        abandon(attempts);
        throw;
    }
    abandon(attempts);
    if (connected) co_return connected;
    if (last_failure) zorbel::raise_object(last_failure);
    zorbel::raise(PyExc_OSError, "no address found for the host");
}

// --- TLS over memory BIOs ------------------------------------------------------------------

// What a stream holds: its socket and, once secured, the TLS object with its two BIOs.
struct Parts {
    py::object sock, tls, incoming, outgoing;
    explicit Parts(py::handle stream)
        : sock(stream.attr("_socket")),
          tls(stream.attr("_tls")),
          incoming(stream.attr("_incoming")),
          outgoing(stream.attr("_outgoing")) {}
};

inline Coro flush_tls(py::object sock, py::object outgoing, py::object timeout) {
    co_return co_await send_all(sock, outgoing.attr("read")(), timeout);
}

// Decrypted bytes, up to READ_BLOCK; empty at the end of the stream. A peer that closes
// without TLS's closing message ends the stream as well, as the stock backend has it; a body
// cut short is still found by its length.
inline Coro read_tls(Parts s, py::object timeout) {
    py::module_ ssl = py::module_::import("ssl");
    for (;;) {
        py::list pieces;
        Py_ssize_t total = 0;
        bool ended = false;
        while (total < READ_BLOCK && !ended) {
            try {
                py::object piece = s.tls.attr("read")(READ_BLOCK - total);
                Py_ssize_t count = py::len(piece);
                ended = count == 0;
                total += count;
                if (count) pieces.append(piece);
            } catch (py::error_already_set& e) {
                if (e.matches(ssl.attr("SSLWantReadError"))) break;
                if (!e.matches(ssl.attr("SSLZeroReturnError")) && !e.matches(ssl.attr("SSLEOFError"))) throw;
                ended = true;
            }
        }
        if (total > 0 || ended) co_return py::bytes("").attr("join")(pieces);
        co_await flush_tls(s.sock, s.outgoing, timeout);  // e.g. a key update to answer
        py::object data = co_await receive(s.sock, timeout);
        if (py::len(data) == 0)
            s.incoming.attr("write_eof")();
        else
            s.incoming.attr("write")(data);
    }
}

inline Coro write_tls(Parts s, py::object data, py::object timeout) {
    py::object view = py::module_::import("builtins").attr("memoryview")(data);
    for (Py_ssize_t done = 0, size = py::len(view); done < size;) {
        py::object rest = view[py::slice(done, size, 1)];
        done += s.tls.attr("write")(rest).cast<Py_ssize_t>();
    }
    co_return co_await flush_tls(s.sock, s.outgoing, timeout);
}

inline Coro handshake(Parts s) {
    py::object want_read = py::module_::import("ssl").attr("SSLWantReadError");
    for (;;) {
        bool done = false;
        try {
            s.tls.attr("do_handshake")();
            done = true;
        } catch (py::error_already_set& e) {
            if (!e.matches(want_read)) throw;
        }
        co_await flush_tls(s.sock, s.outgoing, py::none());
        if (done) co_return py::none();
        py::object data = co_await receive(s.sock, py::none());
        if (py::len(data) == 0)
            zorbel::raise(PyExc_ConnectionResetError,
                          "the server closed the connection during the TLS handshake");
        s.incoming.attr("write")(data);
    }
}

// --- the httpcore stream and backend -------------------------------------------------------

inline py::object stream_class();
inline py::object backend_class();
inline py::object reply_body_class();

inline py::object make_stream(py::object sock, py::object tls = py::none(), py::object incoming = py::none(),
                              py::object outgoing = py::none()) {
    py::object stream = stream_class()();
    stream.attr("_socket") = sock;
    stream.attr("_tls") = tls;
    stream.attr("_incoming") = incoming;
    stream.attr("_outgoing") = outgoing;
    return stream;
}

inline Coro stream_read(py::object self, py::object /*max_bytes*/, py::object timeout) {
    Parts s(self);
    try {
        if (s.tls.is_none()) co_return co_await receive(s.sock, timeout);
        co_return co_await read_tls(s, timeout);
    } catch (py::error_already_set& e) {
        raise_as_httpcore(e, "ReadTimeout", "ReadError");
    }
}

inline Coro stream_write(py::object self, py::object buffer, py::object timeout) {
    Parts s(self);
    try {
        if (s.tls.is_none()) co_return co_await send_all(s.sock, buffer, timeout);
        co_return co_await write_tls(s, buffer, timeout);
    } catch (py::error_already_set& e) {
        raise_as_httpcore(e, "WriteTimeout", "WriteError");
    }
}

inline Coro stream_close(py::object self) {
    self.attr("_socket").attr("close")();
    co_return py::none();
}

inline Coro stream_start_tls(py::object self, py::object ssl_context, py::object server_hostname,
                             py::object timeout) {
    py::module_ ssl = py::module_::import("ssl");
    py::object sock = self.attr("_socket");
    py::object incoming = ssl.attr("MemoryBIO")(), outgoing = ssl.attr("MemoryBIO")();
    py::object secured;
    try {
        py::object tls = ssl_context.attr("wrap_bio")(incoming, outgoing, py::arg("server_side") = false,
                                                      py::arg("server_hostname") = server_hostname);
        secured = make_stream(sock, tls, incoming, outgoing);
        co_await within(handshake(Parts(secured)).to_python(), timeout);
    } catch (py::error_already_set& e) {
        sock.attr("close")();
        raise_as_httpcore(e, "ConnectTimeout", "ConnectError");
    }
    co_return secured;
}

// Whether the connection has something to read (or has been closed): an idle kept-alive
// connection that does is not reused.
inline bool socket_readable(py::handle sock) {
    int fd = sock.attr("fileno")().cast<int>();
    if (fd < 0) return true;
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0;
}

inline py::object stream_extra_info(py::object self, std::string info) {
    py::object sock = self.attr("_socket");
    if (info == "socket") return sock;
    if (info == "ssl_object") return self.attr("_tls");
    if (info == "client_addr") return sock.attr("getsockname")();
    if (info == "server_addr") return sock.attr("getpeername")();
    if (info == "is_readable") return py::bool_(socket_readable(sock));
    return py::none();
}

inline Coro backend_connect_tcp(py::object /*self*/, py::object host, py::object port, py::object timeout,
                                py::object local_address) {
    py::object sock;
    try {
        sock = co_await within(open_socket(host, port, local_address).to_python(), timeout);
    } catch (py::error_already_set& e) {
        raise_as_httpcore(e, "ConnectTimeout", "ConnectError");
    }
    co_return make_stream(sock);
}

inline Coro backend_sleep(py::object /*self*/, py::object seconds) {
    co_return co_await asyncio().attr("sleep")(seconds);
}

// --- the httpx transport -------------------------------------------------------------------

inline Coro transport_handle(py::object self, py::object request) {
    py::module_ httpcore = py::module_::import("httpcore");
    py::object url = request.attr("url");
    py::object target = httpcore.attr("URL")(
        py::arg("scheme") = url.attr("raw_scheme"), py::arg("host") = url.attr("raw_host"),
        py::arg("port") = url.attr("port"), py::arg("target") = url.attr("raw_path"));
    py::object forwarded = httpcore.attr("Request")(
        py::arg("method") = request.attr("method"), py::arg("url") = target,
        py::arg("headers") = request.attr("headers").attr("raw"), py::arg("content") = request.attr("stream"),
        py::arg("extensions") = request.attr("extensions"));
    py::object reply;
    try {
        reply = co_await self.attr("_pool").attr("handle_async_request")(forwarded);
    } catch (py::error_already_set& e) {
        raise_as_httpx(e);
    }
    py::object body = reply_body_class()();
    body.attr("_stream") = reply.attr("stream");
    co_return py::module_::import("httpx").attr("Response")(
        py::arg("status_code") = reply.attr("status"), py::arg("headers") = reply.attr("headers"),
        py::arg("stream") = body, py::arg("extensions") = reply.attr("extensions"));
}

inline Coro transport_close(py::object self) {
    try {
        co_await self.attr("_pool").attr("aclose")();
    } catch (py::error_already_set& e) {
        raise_as_httpx(e);
    }
    co_return py::none();
}

// httpx's own verification settings (certificates, SSL_CERT_FILE / SSL_CERT_DIR,
// SSLKEYLOGFILE), made once for each value of those settings and shared by the transports of
// every download: loading the certificate bundle costs more CPU than a small download itself.
// A context holds no state of a connection, so any number of them may use it at once.
inline py::object ssl_context() {
    // (settings, context), leaked on purpose: a static py::object would outlive the interpreter
    static auto* cached = new std::pair<py::object, py::object>();
    py::tuple now = py::make_tuple(py::module_::import("httpx._utils").attr("get_ca_bundle_from_env")(),
                                   py::module_::import("os").attr("environ").attr("get")("SSLKEYLOGFILE"));
    if (!cached->first || !now.equal(cached->first)) {
        cached->second = py::module_::import("httpx").attr("create_ssl_context")();
        cached->first = now;
    }
    return cached->second;
}

inline void transport_init(py::object self) {
    // A download uses one connection at a time, so the pool's own limits do.
    self.attr("_pool") = py::module_::import("httpcore")
                             .attr("AsyncConnectionPool")(py::arg("ssl_context") = ssl_context(),
                                                          py::arg("network_backend") = backend_class()());
}

inline py::object body_iter(py::object self) {
    self.attr("_iterator") = self.attr("_stream").attr("__aiter__")();
    return self;
}

inline Coro body_next(py::object self) {
    try {
        co_return co_await self.attr("_iterator").attr("__anext__")();
    } catch (py::error_already_set& e) {
        raise_as_httpx(e);  // the end of the body travels on unchanged
    }
}

inline Coro body_close(py::object self) {
    try {
        co_await self.attr("_stream").attr("aclose")();
    } catch (py::error_already_set& e) {
        raise_as_httpx(e);
    }
    co_return py::none();
}

// --- the classes ---------------------------------------------------------------------------

// The base classes of httpcore's backend interface (exported by the package itself from 0.17).
inline py::object backend_base(const char* name) {
    py::module_ httpcore = py::module_::import("httpcore");
    if (py::hasattr(httpcore, name)) return httpcore.attr(name);
    return py::module_::import("httpcore.backends.base").attr(name);
}

// Made once on first use and kept for the process on purpose.
template <class Define>
py::object lazy_class(PyObject*& made, const char* name, py::object base, Define define) {
    if (!made) {
        py::module_ m = py::reinterpret_borrow<py::module_>(zorbel::module_object());
        py::object cls = zorbel::make_class(m, name, py::make_tuple(base));
        define(m, cls);
        made = cls.release().ptr();
    }
    return py::reinterpret_borrow<py::object>(made);
}

inline py::object stream_class() {
    static PyObject* made = nullptr;
    return lazy_class(made, "LargeReadStream", backend_base("AsyncNetworkStream"),
                      [](py::module_& m, py::object& cls) {
                          zorbel::add_method(m, cls, "read", &stream_read, py::arg("self"),
                                             py::arg("max_bytes"), py::arg("timeout") = py::none());
                          zorbel::add_method(m, cls, "write", &stream_write, py::arg("self"),
                                             py::arg("buffer"), py::arg("timeout") = py::none());
                          zorbel::add_method(m, cls, "aclose", &stream_close, py::arg("self"));
                          zorbel::add_method(m, cls, "start_tls", &stream_start_tls, py::arg("self"),
                                             py::arg("ssl_context"), py::arg("server_hostname") = py::none(),
                                             py::arg("timeout") = py::none());
                          zorbel::add_method(m, cls, "get_extra_info", &stream_extra_info, py::arg("self"),
                                             py::arg("info"));
                      });
}

inline py::object backend_class() {
    static PyObject* made = nullptr;
    return lazy_class(
        made, "LargeReadBackend", backend_base("AsyncNetworkBackend"), [](py::module_& m, py::object& cls) {
            zorbel::add_method(m, cls, "connect_tcp", &backend_connect_tcp, py::arg("self"), py::arg("host"),
                               py::arg("port"), py::arg("timeout") = py::none(),
                               py::arg("local_address") = py::none());
            zorbel::add_method(m, cls, "sleep", &backend_sleep, py::arg("self"), py::arg("seconds"));
        });
}

inline py::object reply_body_class() {
    static PyObject* made = nullptr;
    py::object base = py::module_::import("httpx").attr("AsyncByteStream");
    return lazy_class(made, "LargeReadReplyBody", base, [](py::module_& m, py::object& cls) {
        zorbel::add_method(m, cls, "__aiter__", &body_iter, py::arg("self"));
        zorbel::add_method(m, cls, "__anext__", &body_next, py::arg("self"));
        zorbel::add_method(m, cls, "aclose", &body_close, py::arg("self"));
    });
}

inline py::object transport_class() {
    static PyObject* made = nullptr;
    py::object base = py::module_::import("httpx").attr("AsyncBaseTransport");
    return lazy_class(made, "LargeReadTransport", base, [](py::module_& m, py::object& cls) {
        zorbel::add_method(m, cls, "__init__", &transport_init, py::arg("self"));
        zorbel::add_method(m, cls, "handle_async_request", &transport_handle, py::arg("self"),
                           py::arg("request"));
        zorbel::add_method(m, cls, "aclose", &transport_close, py::arg("self"));
    });
}

// Why httpx cannot send to `address`, or none when it can: an address it cannot parse (IDNA
// included), one whose scheme is not http or https, one without a host (which httpx takes for a
// relative address), or a port that no connect takes. Given as the error httpx raises for it.
inline py::object address_refusal(py::handle address) {
    py::module_ httpx = py::module_::import("httpx");
    py::object invalid = httpx.attr("InvalidURL");
    py::object url;
    try {
        url = httpx.attr("Request")("GET", address).attr("url");
        url.attr("host");  // decodes the IDNA form, which may fail
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError) && !e.matches(invalid)) throw;
        return invalid(py::str(e.value()));
    }
    py::object scheme = url.attr("scheme");
    if (!scheme.equal(py::str("http")) && !scheme.equal(py::str("https")))
        return httpx.attr("UnsupportedProtocol")(
            py::str("the address's scheme is {!r}, not 'http' or 'https'").format(scheme));
    if (!truthy(url.attr("raw_host"))) return invalid("the address has no host and port that can be read");
    py::object port = url.attr("port");
    if (!port.is_none() && port.cast<long long>() > 65535)
        return invalid(py::str("the address's port {} is above 65535").format(port));
    return py::none();
}

// The variable that gave httpx's proxy mount `pattern` ("http://", "https://", "all://"):
// urllib reads the lower-case name before the upper-case one.
inline py::str proxy_variable(py::handle pattern) {
    std::string scheme = py::str(pattern).cast<std::string>();
    scheme.erase(scheme.find(':'));
    py::object environ = py::module_::import("os").attr("environ");
    py::str lower(scheme + "_proxy");
    if (truthy(environ.attr("get")(lower))) return lower;
    return lower.attr("upper")();
}

inline const char* const ADDRESS_NOT_VALID = "its address is not a valid {} address";

// Raises HttpConnectionException for a proxy setting that no download can use: it is the
// setting, not the network, so the download makes no further attempt. The address itself is
// not shown, since it may carry a password.
[[noreturn]] inline void refuse_proxy(py::handle pattern, py::handle proxy_url, const char* reason,
                                      py::error_already_set* caught = nullptr) {
    py::object scheme = py::str(proxy_url).attr("partition")("://")[py::int_(0)];
    py::str message = py::str("the proxy that {} names cannot be used: {}")
                          .format(proxy_variable(pattern), py::str(reason).format(scheme));
    py::object error = global("HttpConnectionException")(message);
    if (caught) zorbel::raise_instead(error, *caught);
    zorbel::raise_object(error);
}

// httpx's proxy transport (CONNECT for https) for the proxy `proxy_url` that gave the mount
// `pattern`, on the shared SSL context.
inline py::object proxy_transport(py::handle pattern, py::handle proxy_url) {
    py::module_ httpx = py::module_::import("httpx");
    py::object settings, transport;
    try {
        settings = httpx.attr("Proxy")(proxy_url);
        transport = httpx.attr("AsyncHTTPTransport")(py::arg("proxy") = settings, py::arg("verify") = ssl_context());
    } catch (py::error_already_set& e) {
        if (zorbel::is_passthrough(e)) throw;
        if (e.matches(httpx.attr("InvalidURL"))) refuse_proxy(pattern, proxy_url, ADDRESS_NOT_VALID, &e);
        // an unknown scheme (ValueError), or SOCKS without its package (ImportError)
        refuse_proxy(pattern, proxy_url, "downloads do not support {} proxies", &e);
    }
    py::object address = settings.attr("url"), port = address.attr("port");
    if (!truthy(address.attr("raw_host")) || (!port.is_none() && port.cast<long long>() > 65535))
        refuse_proxy(pattern, proxy_url, ADDRESS_NOT_VALID);
    return transport;
}

// A proxy mount whose transport is built when an address first needs it: a download that goes
// direct builds none, and a proxy setting that no download can use fails only the downloads
// that would go through it.
inline py::object proxy_on_demand_class();

inline void on_demand_init(py::object self, py::object pattern, py::object proxy_url) {
    self.attr("_pattern") = pattern;
    self.attr("_proxy_url") = proxy_url;
    self.attr("_transport") = py::none();
    self.attr("_refusal") = py::none();  // the error of a setting that cannot be used
}

inline Coro on_demand_handle(py::object self, py::object request) {
    py::object transport = self.attr("_transport");
    if (transport.is_none()) {
        try {
            transport = proxy_transport(self.attr("_pattern"), self.attr("_proxy_url"));
        } catch (py::error_already_set& e) {
            if (zorbel::is_ordinary(e)) self.attr("_refusal") = e.value();
            throw;
        }
        self.attr("_transport") = transport;
    }
    co_return co_await transport.attr("handle_async_request")(request);
}

inline Coro on_demand_close(py::object self) {
    py::object transport = self.attr("_transport");
    if (!transport.is_none()) co_await transport.attr("aclose")();
    co_return py::none();
}

// The error of the first mount of `mounts` whose proxy setting turned out unusable, or none.
inline py::object proxy_refusal(py::dict mounts) {
    for (auto item : mounts)
        if (!item.second.is_none() && !item.second.attr("_refusal").is_none()) return item.second.attr("_refusal");
    return py::none();
}

inline py::object proxy_on_demand_class() {
    static PyObject* made = nullptr;
    py::object base = py::module_::import("httpx").attr("AsyncBaseTransport");
    return lazy_class(made, "ProxyOnDemandTransport", base, [](py::module_& m, py::object& cls) {
        zorbel::add_method(m, cls, "__init__", &on_demand_init, py::arg("self"), py::arg("pattern"),
                           py::arg("proxy_url"));
        zorbel::add_method(m, cls, "handle_async_request", &on_demand_handle, py::arg("self"),
                           py::arg("request"));
        zorbel::add_method(m, cls, "aclose", &on_demand_close, py::arg("self"));
    });
}

// The mounts that httpx's client makes by itself from HTTP_PROXY, HTTPS_PROXY, ALL_PROXY (and
// their lower-case forms) and NO_PROXY, and stops making once it is given a transport: each
// proxied pattern gets httpx's own proxy transport, built on demand, each NO_PROXY pattern
// none, which sends it through the client's transport, as does any address no pattern names.
// The variables are read through httpx's own function, so they mean what they mean to httpx.
inline py::dict proxy_mounts() {
    py::dict proxies = py::module_::import("httpx._utils").attr("get_environment_proxies")();
    py::object on_demand = proxy_on_demand_class();
    py::dict mounts;
    for (auto [pattern, proxy_url] : proxies)
        mounts[pattern] = proxy_url.is_none() ? py::object(py::none()) : on_demand(pattern, proxy_url);
    return mounts;
}

}  // namespace zorbel::http::transport
