// download_file_from_url: the resumable asynchronous download with a byte bar and progress
// reports, on httpx (streamed reply, through the large-read transport), aiofiles (writes)
// and tqdm (bar).
#pragma once

#include <zorbel/closing.hpp>
#include <zorbel/coro.hpp>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include <zorbel/console.hpp>
#include <zorbel/module.hpp>
#include "http_request.hpp"
#include "http_transport.hpp"

namespace zorbel::http::download {

using zorbel::coro::AsyncIter;
using zorbel::coro::AsyncWith;
using zorbel::coro::Coro;

constexpr int RETRY_INTERVAL = 5;             // seconds between failed attempts
constexpr double STATUS_UPDATE_INTERVAL = 1;  // least seconds between two reports
constexpr int REPLY_TIMEOUT = 30;             // connect, every wait for data, every write

// "bytes <first>-<last>/<size>" or "bytes */<size>" of a Content-Range header.
struct ContentRange {
    std::optional<long long> first;
    std::optional<long long> size;
};

inline std::optional<long long> parse_number(const std::string& text) {
    if (text.empty() || text.size() > 18) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    return std::stoll(text);
}

inline ContentRange parse_content_range(py::handle header) {
    ContentRange range;
    if (header.is_none()) return range;
    std::string text = py::str(header);
    const std::string unit = "bytes ";
    if (text.compare(0, unit.size(), unit) != 0) return range;
    text.erase(0, unit.size());
    std::size_t slash = text.find('/');
    if (slash == std::string::npos) return range;
    range.size = parse_number(text.substr(slash + 1));
    std::string span = text.substr(0, slash);
    std::size_t dash = span.find('-');
    if (dash != std::string::npos) range.first = parse_number(span.substr(0, dash));
    return range;
}

// A client error says the file will not come however often it is asked for, except those
// that ask to come back later: 408 Request Timeout, 425 Too Early, 429 Too Many Requests.
inline bool is_final_refusal(int status) {
    return status >= 400 && status <= 499 && status != 408 && status != 425 && status != 429;
}

// A reply that cannot become (part of) the file fails the attempt and is never written; one
// whose status is a final refusal fails it with an error that says that status.
[[noreturn]] inline void refuse_reply(py::handle response) {
    int status = response.attr("status_code").cast<int>();
    if (!is_final_refusal(status)) request::raise_connection_error();
    py::object message =
        py::str("the server answered {} {}").format(status, response.attr("reason_phrase")).attr("rstrip")();
    zorbel::raise_object(global("httpx").attr("HTTPStatusError")(
        message, py::arg("request") = response.attr("request"), py::arg("response") = response));
}

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Sends one report; a failing or missing reporter is ignored, the download goes on.
inline Coro report(py::object remote, py::object progress) {
    try {
        py::object sender = remote[py::str("send_download_progress")];
        py::object result = sender(progress, remote[py::str("channel_name")]);
        co_await result;
    } catch (py::error_already_set& e) {
        if (zorbel::is_passthrough(e)) throw;
    }
    co_return py::none();
}

// The body is written (through aiofiles' worker thread) while the next chunks are read:
// writing and flushing every network chunk in turn with the reads would bound the throughput
// well below the link's. A chunk that arrives while no write is running is written at once, so
// slow transfers reach the file (and the bar) as they arrive; chunks that arrive during a
// write are written together by the next one, as the list of their chunks (no copy into one
// buffer), so the hand-overs to the thread shrink as the speed grows. Writes go in order, one
// at a time; the bytes count as downloaded once written and flushed. Reading waits for the
// running write once WRITE_BLOCK bytes are waiting, so at most about two blocks are held.
constexpr Py_ssize_t WRITE_BLOCK = Py_ssize_t{16} << 20;

// What one attempt keeps while it writes the body.
struct Transfer {
    py::object write_lines, flush, advance, remote, required;
    long long downloaded = 0;
    Clock::time_point last_update;  // of the last report (or of the reply's headers)
    long long last_update_bytes = 0;
    py::list pending;  // chunks read, not yet handed to a write
    Py_ssize_t pending_bytes = 0;
    py::object in_flight;  // the task writing the previous block, if any
    Py_ssize_t in_flight_bytes = 0;
};

inline Coro write_and_flush(py::object write_lines, py::object flush, py::object chunks) {
    co_await write_lines(chunks);
    co_await flush();
    co_return py::none();
}

// Waits for the block being written, then counts it: bar, total, report when due. A
// cancellation does not reach the write itself (its worker thread could not be stopped
// anyway): the block stays in flight, so that the caller can still wait for it before
// anything else is written or the file is closed.
// `transfer` belongs to the awaiting frame, which outlives this one.
inline Coro finish_write(Transfer* transfer) {
    Transfer& t = *transfer;
    if (!t.in_flight) co_return py::none();
    co_await global("asyncio").attr("shield")(t.in_flight);
    t.in_flight = py::object();
    Py_ssize_t count = std::exchange(t.in_flight_bytes, 0);
    if (!t.advance.is_none()) t.advance(count);
    t.downloaded += count;
    if (t.remote.is_none()) co_return py::none();
    double elapsed = seconds_since(t.last_update);
    if (elapsed < STATUS_UPDATE_INTERVAL) co_return py::none();
    t.last_update = Clock::now();
    auto per_second =
        static_cast<long long>(static_cast<double>(t.downloaded - t.last_update_bytes) / elapsed);
    t.last_update_bytes = t.downloaded;
    py::dict progress;
    progress["total_size"] = t.required;
    progress["downloaded"] = t.downloaded;
    progress["bytes_per_second"] = per_second;
    co_await report(t.remote, progress);
    co_return py::none();
}

// Hands the pending chunks to a write, once the previous write has been counted.
inline Coro start_write(Transfer* transfer) {
    Transfer& t = *transfer;
    co_await finish_write(transfer);
    if (t.pending_bytes == 0) co_return py::none();
    py::list chunks = std::exchange(t.pending, py::list());
    t.in_flight_bytes = std::exchange(t.pending_bytes, 0);
    t.in_flight =
        global("asyncio").attr("ensure_future")(write_and_flush(t.write_lines, t.flush, chunks).to_python());
    co_return py::none();
}

// Streams the reply's body into the open file; returns once everything read is written.
inline Coro write_body(Transfer* transfer, py::object response) {
    Transfer& t = *transfer;
    std::exception_ptr broken;
    try {
        AsyncIter chunks(response.attr("aiter_bytes")());
        while (auto chunk = co_await chunks.next()) {
            Py_ssize_t count = py::len(*chunk);
            if (count == 0) continue;
            t.pending.append(*chunk);
            t.pending_bytes += count;
            if (!t.in_flight || truthy(t.in_flight.attr("done")()) || t.pending_bytes >= WRITE_BLOCK)
                co_await start_write(transfer);
        }
        co_await start_write(transfer);
        co_await finish_write(transfer);
    } catch (...) {
        broken = std::current_exception();
    }
    if (!broken) co_return py::none();
    // What arrived is kept, also from a broken transfer, for a later resume: the block in
    // flight is waited for, then the rest is written after it, never beside it. A
    // cancellation or interrupt meanwhile outranks a plain failure of the transfer.
    std::exception_ptr outranking;
    bool settled = true;
    try {
        co_await finish_write(transfer);
    } catch (...) {
        settled = false;
        if (zorbel::is_passthrough(std::current_exception())) outranking = std::current_exception();
    }
    if (settled) {
        try {
            co_await start_write(transfer);
            co_await finish_write(transfer);
        } catch (...) {
            if (zorbel::is_passthrough(std::current_exception())) outranking = std::current_exception();
        }
    }
    std::rethrow_exception(outranking && !zorbel::is_passthrough(broken) ? outranking : broken);
}

// The size the file must reach: the one the caller knows, else the whole file's by the reply.
inline py::object size_to_reach(py::handle headers, std::optional<long long> announced_size,
                                py::object known_file_size, bool resumed, long long stored) {
    py::object total;
    if (announced_size) {
        total = py::int_(*announced_size);
    } else {
        py::object length = headers.attr("get")("content-length");
        total = length.is_none() ? py::int_(0) : py::module_::import("builtins").attr("int")(length);
        if (resumed) total = total + py::int_(stored);
    }
    return known_file_size.is_none() ? total : known_file_size;
}

// Streams an accepted reply's body into the file (appended to the partial when `resumed`),
// with the progress bar and the remote reports; a file already whole gets only its bar.
inline Coro store_reply(py::object response, py::object destination, py::object remote, py::object required,
                        bool with_bar, bool resumed, long long stored, bool already_complete) {
    bool use_ascii = global("system").attr("get_os_name")().equal(py::str("Windows"));
    Transfer transfer;
    transfer.remote = remote;
    transfer.required = required;
    transfer.downloaded = stored;
    transfer.last_update = Clock::now();
    transfer.last_update_bytes = stored;  // the rate counts only bytes of this run
    transfer.advance = py::none();
    std::optional<zorbel::Closing> closing_bar;
    if (with_bar) {
        py::object bar = global("tqdm").attr("tqdm")(
            py::arg("total") = required, py::arg("unit") = "B", py::arg("unit_scale") = true,
            py::arg("unit_divisor") = 1024, py::arg("dynamic_ncols") = true,
            py::arg("ascii") = use_ascii ? py::object(py::bool_(true)) : py::object(py::none()),
            py::arg("file") = py::module_::import("sys").attr("stdout"), py::arg("initial") = stored);
        transfer.advance = bar.attr("update");
        closing_bar.emplace(bar);
    }
    if (already_complete) co_return py::none();

    AsyncWith file_cm(global("aiofiles").attr("open")(destination, resumed ? "ab" : "wb"));
    py::object file = co_await file_cm.enter();
    std::exception_ptr write_failure;
    try {
        transfer.write_lines = file.attr("writelines");
        transfer.flush = file.attr("flush");
        co_await write_body(&transfer, response);
    } catch (...) {
        write_failure = std::current_exception();
    }
    bool suppressed = co_await file_cm.exit(write_failure);
    if (write_failure && !suppressed) std::rethrow_exception(write_failure);
    co_return py::none();
}

// One request of an attempt: check the reply, stream its body into the file. Returns the size
// the file must reach, or none when the stored partial cannot be continued because it is
// larger than the server's file: the attempt then starts the file again without "Range".
inline Coro request_into_file(py::object client, py::object url, py::object destination, py::object remote,
                              py::object known_file_size, bool with_bar, bool resumed, long long stored) {
    py::dict request_headers;
    if (resumed) request_headers["Range"] = py::str("bytes={}-").format(stored);

    // Redirects are followed, up to httpx's limit; "Range" goes along.
    AsyncWith stream(client.attr("stream")("GET", url, py::arg("headers") = request_headers,
                                           py::arg("timeout") = REPLY_TIMEOUT,
                                           py::arg("follow_redirects") = true));
    py::object response = co_await stream.enter();
    py::object required;
    bool restart = false;
    std::exception_ptr failure;
    try {
        int status = response.attr("status_code").cast<int>();
        py::object headers = response.attr("headers");
        bool already_complete = false;
        std::optional<long long> announced_size;  // of the whole file, from Content-Range
        if (resumed) {
            ContentRange range = parse_content_range(headers.attr("get")("content-range"));
            if (status == 206) {
                if (range.first != stored) refuse_reply(response);
            } else if (status == 200) {
                // The server sends the whole file: start it again from empty.
                resumed = false;
                stored = 0;
            } else if (status == 416 && !range.first && range.size == stored) {
                // Nothing left to fetch: the stored file is already whole.
                already_complete = true;
                announced_size = range.size;
            } else if (status == 416 && !range.first && range.size) {
                // The server's file is another size than the partial: this one is not its start.
                restart = true;
            } else {
                refuse_reply(response);
            }
        } else if (status < 200 || status > 299) {
            refuse_reply(response);
        }

        if (!restart) {
            required = size_to_reach(headers, announced_size, known_file_size, resumed, stored);
            co_await store_reply(response, destination, remote, required, with_bar, resumed, stored,
                                 already_complete);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    bool suppressed = co_await stream.exit(failure);
    if (failure && !suppressed) std::rethrow_exception(failure);
    if (restart) co_return py::none();
    co_return required;
}

// One attempt: an address httpx can send to, the request(s), the size check.
inline Coro attempt(py::object client, py::object url, py::object destination, py::object remote,
                    py::object known_file_size, bool with_bar, bool resume) {
    py::object io_info = global("io_info");
    bool resumed = resume && truthy(io_info.attr("file_exists")(destination));
    long long stored = resumed ? io_info.attr("get_file_size")(destination).cast<long long>() : 0;
    if (with_bar) zorbel::print_line();

    py::object refusal = transport::address_refusal(url);
    if (!refusal.is_none()) zorbel::raise_object(refusal);
    py::object required =
        co_await request_into_file(client, url, destination, remote, known_file_size, with_bar, resumed, stored);
    if (required.is_none())
        required = co_await request_into_file(client, url, destination, remote, known_file_size, with_bar, false, 0);

    // Completion check: judged by the size on disk.
    if (io_info.attr("get_file_size")(destination) < required) request::raise_connection_error();
    co_return py::none();
}

// A failure that another attempt would only meet again, every few seconds, without end: one
// of the local file (it cannot be created or written), not of the connection; a final refusal
// by the server; an address httpx cannot send to (the one asked for, or one a redirect
// names); or a redirect loop.
inline bool fails_every_attempt(py::handle error) {
    if (!error) return false;
    // borrowed: every PyErr_GivenExceptionMatches below only reads its arguments
    bool local = PyErr_GivenExceptionMatches(error.ptr(), PyExc_OSError) &&
                 !PyErr_GivenExceptionMatches(error.ptr(), PyExc_ConnectionError) &&
                 !PyErr_GivenExceptionMatches(error.ptr(), PyExc_TimeoutError);
    if (local) return true;
    py::object httpx = global("httpx");
    for (const char* final : {"HTTPStatusError", "InvalidURL", "UnsupportedProtocol", "TooManyRedirects"})
        if (PyErr_GivenExceptionMatches(error.ptr(), httpx.attr(final).ptr())) return true;
    return false;
}

inline Coro download_file_from_url(py::object url, py::object destination, py::object remote,
                                   py::object retry, py::object known_file_size, py::object with_progress_bar,
                                   py::object resume, py::object pbar) {
    const bool with_bar = truthy(with_progress_bar);
    const bool may_resume = truthy(resume);
    py::object client_class = global("httpx").attr("AsyncClient");
    py::dict mounts = transport::proxy_mounts();
    AsyncWith client_cm(client_class(py::arg("transport") = transport::transport_class()(),
                                     py::arg("mounts") = mounts));
    py::object client = co_await client_cm.enter();
    std::exception_ptr failure;
    try {
        bool downloaded_successfully = false;
        while (!downloaded_successfully) {
            bool interrupted = false;
            py::object attempt_error;
            try {
                co_await attempt(client, url, destination, remote, known_file_size, with_bar, may_resume);
                downloaded_successfully = true;
            } catch (py::error_already_set& e) {
                if (e.matches(PyExc_KeyboardInterrupt))
                    interrupted = true;
                else if (zorbel::is_passthrough(e))
                    throw;  // cancellation and the interpreter's exits go on unchanged
                attempt_error = e.value();
            } catch (std::exception&) {
                // any other failure of the attempt: retried or reported below
            }
            if (interrupted) {
                if (with_bar) zorbel::print_line();
                zorbel::raise(PyExc_Exception, "download cancelled");
            }
            if (!downloaded_successfully) {
                if (with_bar) zorbel::print_line();
                // A proxy setting that no download can use: its own error, which says which.
                py::object refusal = transport::proxy_refusal(mounts);
                if (!refusal.is_none()) zorbel::raise_object(refusal);
                if (!truthy(retry) || fails_every_attempt(attempt_error))
                    request::raise_connection_error_from(attempt_error);
                co_await global("asyncio").attr("sleep")(RETRY_INTERVAL);
            }
        }
        if (with_bar) zorbel::print_line();
        if (!pbar.is_none()) pbar.attr("update")(1);
    } catch (...) {
        failure = std::current_exception();
    }
    bool suppressed = co_await client_cm.exit(failure);
    if (failure && !suppressed) std::rethrow_exception(failure);
    co_return py::none();
}

inline void define(py::module_& m) {
    m.def("download_file_from_url", &download_file_from_url, py::arg("url"), py::arg("destination"),
          py::arg("remote") = py::none(), py::arg("retry") = false, py::arg("known_file_size") = py::none(),
          py::arg("with_progress_bar") = true, py::arg("resume") = true, py::arg("pbar") = py::none());
}

}  // namespace zorbel::http::download
