// File work of the translations, done off the interpreter's thread: path texts built as
// os.path builds them, whole-file reads and writes, image sizes from file headers, the number
// text of label lines, and a pool that runs independent items while the calling thread keeps
// the progress bar and Ctrl-C.
#pragma once

#include <pybind11/pybind11.h>

#include <zorbel/closing.hpp>
#include <zorbel/module.hpp>
#include <zorbel/signals.hpp>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "setup_json.hpp"

namespace zorbel::setup::files {

// ---- path texts ----------------------------------------------------------------------------

// os.path.join of two pieces.
inline std::string join(const std::string& a, const std::string& b) {
    if (!b.empty() && b[0] == '/') return b;
    if (a.empty() || a.back() == '/') return a + b;
    return a + "/" + b;
}

template <class... Rest>
std::string join(const std::string& a, const std::string& b, const Rest&... rest) {
    return join(join(a, b), rest...);
}

// os.path.splitext of a file name: (base, extension with its dot); leading dots do not count.
inline std::pair<std::string, std::string> split_extension(const std::string& name) {
    std::size_t slash = name.rfind('/');
    std::size_t start = slash == std::string::npos ? 0 : slash + 1;
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot < start) return {name, ""};
    for (std::size_t i = start; i < dot; ++i)
        if (name[i] != '.') return {name.substr(0, dot), name.substr(dot)};
    return {name, ""};
}

inline bool is_file(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

inline bool is_folder(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ---- failures made off the interpreter's thread ----------------------------------------------

// What went wrong, raised as the Python exception it stands for once the GIL is held again.
struct Failure {
    enum Kind { IoError, KeyText, KeyValue, Type, Value, OS, Python } kind;
    std::string detail;         // the message, or the key's text
    std::string io_class;       // for IoError: the class of the file exceptions module
    json::Value key;            // for KeyValue
    std::exception_ptr python;  // for Python: a py::error_already_set
};

inline Failure io_failure(const char* io_class, std::string message) {
    Failure f{Failure::IoError, std::move(message), io_class, {}, {}};
    return f;
}

inline Failure simple_failure(Failure::Kind kind, std::string message) {
    return Failure{kind, std::move(message), "", {}, {}};
}

// ---- whole files -------------------------------------------------------------------------------

inline bool read_file(const std::string& path, std::string& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out.clear();
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
}

inline bool write_file(const std::string& path, const std::string& data) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return ::close(fd) == 0;
}

// A label file read as get_json_data_from_file reads it (text in UTF-8, then JSON).
inline json::Value read_json(const std::string& path) {
    std::string text;
    json::Value value;
    if (!read_file(path, text) || !json::parse(text, value))
        throw io_failure("JSONFileParseError", "couldn't parse json data from " + path);
    return value;
}

// ---- image sizes -------------------------------------------------------------------------------

// (width, height) from the header of a GIF, PNG or JPEG file, read the way the image-size
// library reads them; nothing for any other file, which the caller then asks that library.
inline std::optional<std::pair<long long, long long>> header_image_size(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    unsigned char head[31];
    ssize_t size = ::pread(fd, head, sizeof head, 0);
    std::optional<std::pair<long long, long long>> result;
    auto be32 = [](const unsigned char* p) {
        return static_cast<long long>((static_cast<unsigned long>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) |
                                      p[3]);
    };
    if (size >= 10 && (std::memcmp(head, "GIF87a", 6) == 0 || std::memcmp(head, "GIF89a", 6) == 0)) {
        auto s16 = [](const unsigned char* p) {
            return static_cast<long long>(static_cast<int16_t>(p[0] | (p[1] << 8)));
        };
        result = std::make_pair(s16(head + 6), s16(head + 8));
    } else if (size >= 24 && std::memcmp(head, "\211PNG\r\n\032\n", 8) == 0 &&
               std::memcmp(head + 12, "IHDR", 4) == 0) {
        result = std::make_pair(be32(head + 16), be32(head + 20));
    } else if (size >= 16 && std::memcmp(head, "\211PNG\r\n\032\n", 8) == 0) {
        result = std::make_pair(be32(head + 8), be32(head + 12));
    } else if (size >= 2 && head[0] == 0xFF && head[1] == 0xD8) {
        // Walk the segments to the first start-of-frame marker.
        off_t pos = 0;
        long long skip = 2;
        int type = 0;
        unsigned char byte = 0;
        bool ok = true;
        auto read1 = [&](unsigned char& out) { return ::pread(fd, &out, 1, pos++) == 1; };
        while (ok && (!(type >= 0xC0 && type <= 0xCF) || type == 0xC4 || type == 0xC8 || type == 0xCC)) {
            if (skip < 0) {
                ok = false;
                break;
            }
            pos += skip;
            if (!read1(byte)) {
                ok = false;
                break;
            }
            while (byte == 0xFF)
                if (!read1(byte)) {
                    ok = false;
                    break;
                }
            if (!ok) break;
            type = byte;
            unsigned char length[2];
            if (::pread(fd, length, 2, pos) != 2) {
                ok = false;
                break;
            }
            pos += 2;
            skip = ((length[0] << 8) | length[1]) - 2;
        }
        unsigned char dims[5];
        if (ok && ::pread(fd, dims, 5, pos) == 5)
            result = std::make_pair(static_cast<long long>((dims[3] << 8) | dims[4]),
                                    static_cast<long long>((dims[1] << 8) | dims[2]));
    }
    ::close(fd);
    return result;
}

// ---- number text ---------------------------------------------------------------------------------

// The shortest text that reads back as `v`, laid out as Python's repr of a float.
inline std::string float_text(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::scientific);
    std::string text(buffer, result.ptr);
    std::string sign;
    if (text[0] == '-') {
        sign = "-";
        text.erase(0, 1);
    }
    std::size_t e = text.find('e');
    int exponent = std::stoi(text.substr(e + 1));
    std::string digits;
    for (std::size_t i = 0; i < e; ++i)
        if (text[i] != '.') digits += text[i];
    if (exponent >= -4 && exponent < 16) {
        std::string out;
        if (exponent >= 0) {
            std::size_t whole = static_cast<std::size_t>(exponent) + 1;
            if (digits.size() <= whole) {
                out = digits + std::string(whole - digits.size(), '0') + ".0";
            } else {
                out = digits.substr(0, whole) + "." + digits.substr(whole);
            }
        } else {
            out = "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
        }
        return sign + out;
    }
    std::string mantissa = digits.substr(0, 1);
    if (digits.size() > 1) mantissa += "." + digits.substr(1);
    char exp[16];
    std::snprintf(exp, sizeof exp, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return sign + mantissa + exp;
}

// ---- progress bars ---------------------------------------------------------------------------

// A console bar of `total` steps (tqdm's defaults, on standard error). A Ctrl-C is held back
// while the bar is built: one that lands inside its constructor leaves a half-made object
// whose finaliser prints a traceback.
inline py::object new_bar(py::object tqdm_module, std::size_t total) {
    auto make = [&] { return tqdm_module.attr("tqdm")(py::arg("total") = total); };
    py::object signal = py::module_::import("signal");
    py::object sigint = signal.attr("SIGINT");
    // Only a handler installed from Python can be put back afterwards.
    if (signal.attr("getsignal")(sigint).is_none()) return make();
    auto held = std::make_shared<bool>(false);
    py::object previous, bar;
    {
        zorbel::SigintScope scope(py::cpp_function([held](py::args) { *held = true; }));
        if (!scope.installed()) return make();
        previous = scope.previous();
        bar = make();
    }
    if (!*held) return bar;
    // The held-back Ctrl-C now goes where it would have gone.
    try {
        if (PyCallable_Check(previous.ptr())) {
            previous(sigint, py::none());
        } else if (!previous.equal(signal.attr("SIG_IGN"))) {
            PyErr_SetNone(PyExc_KeyboardInterrupt);
            throw py::error_already_set();
        }
    } catch (py::error_already_set&) {
        bar.attr("close")();
        throw;
    }
    return bar;
}

// ---- the pool ---------------------------------------------------------------------------------------

inline unsigned worker_count() {
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 4 : std::min(n, 16u);
}

// Runs work(i) for every i in [0, count) on worker threads, the GIL released. The calling
// (main) thread reports progress(done) and checks for Ctrl-C every few milliseconds with the
// GIL held. Items are taken in order; after a failure no item past it is started, and the
// failure of the lowest item is thrown here (a Failure or a py::error_already_set). Workers
// that need the interpreter take the GIL themselves.
inline void run_pool(std::size_t count, const std::function<void(std::size_t)>& work,
                     const std::function<void(std::size_t)>& progress) {
    std::atomic<std::size_t> next{0}, done{0};
    std::atomic<std::size_t> stop_at{count};
    std::mutex mutex;
    std::condition_variable finished;
    std::size_t failed_index = count;
    std::exception_ptr failure;
    std::size_t running = 0;

    auto worker = [&] {
        while (true) {
            std::size_t i = next.fetch_add(1);
            if (i >= count || i >= stop_at.load()) break;
            try {
                work(i);
            } catch (...) {
                std::lock_guard<std::mutex> lock(mutex);
                if (i < failed_index) {
                    failed_index = i;
                    failure = std::current_exception();
                    stop_at.store(i);
                }
            }
            done.fetch_add(1);
        }
        std::lock_guard<std::mutex> lock(mutex);
        --running;
        finished.notify_all();
    };

    unsigned threads =
        static_cast<unsigned>(std::min<std::size_t>(worker_count(), std::max<std::size_t>(count, 1)));
    std::vector<std::thread> pool;
    std::exception_ptr interrupted;
    {
        py::gil_scoped_release release;
        running = threads;
        for (unsigned t = 0; t < threads; ++t) pool.emplace_back(worker);
        std::size_t reported = 0;
        while (true) {
            bool all_done;
            {
                std::unique_lock<std::mutex> lock(mutex);
                all_done =
                    finished.wait_for(lock, std::chrono::milliseconds(20), [&] { return running == 0; });
            }
            py::gil_scoped_acquire gil;
            std::size_t now = done.load();
            if (now != reported && !interrupted) {
                try {
                    progress(now);
                } catch (...) {
                    interrupted = std::current_exception();
                    stop_at.store(0);
                }
                reported = now;
            }
            if (!interrupted && PyErr_CheckSignals() != 0) {
                interrupted = std::make_exception_ptr(py::error_already_set());
                stop_at.store(0);
            }
            if (all_done) break;
        }
        for (auto& thread : pool) thread.join();
    }
    if (interrupted) std::rethrow_exception(interrupted);
    if (failure) std::rethrow_exception(failure);
}

// run_pool under a console bar of `count` steps, closed however the pool ends; the bar is
// full once every item has run.
inline void run_pool_with_bar(std::size_t count, const std::function<void(std::size_t)>& work) {
    py::object bar = new_bar(zorbel::global("tqdm"), count);
    zorbel::Closing closing(bar);
    std::size_t shown = 0;
    run_pool(count, work, [&](std::size_t done) {
        bar.attr("update")(done - shown);
        shown = done;
    });
    bar.attr("update")(count - shown);
}

// ---- folder copy ----------------------------------------------------------------------------------

inline bool copy_contents(const std::string& source, const std::string& destination) {
    int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    struct stat st;
    if (::fstat(in, &st) != 0) {
        ::close(in);
        return false;
    }
    int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) {
        ::close(in);
        return false;
    }
    bool ok = true;
    off_t left = st.st_size;
    while (left > 0) {
        ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, static_cast<std::size_t>(left), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        left -= n;
    }
    if (left > 0) {  // not supported here, or the file grew shorter: copy the rest by reads
        char buffer[1 << 16];
        ssize_t n;
        while ((n = ::read(in, buffer, sizeof buffer)) > 0) {
            ssize_t written = 0;
            while (written < n) {
                ssize_t w = ::write(out, buffer + written, static_cast<std::size_t>(n - written));
                if (w < 0) {
                    if (errno == EINTR) continue;
                    ok = false;
                    break;
                }
                written += w;
            }
            if (!ok) break;
        }
        if (n < 0) ok = false;
    }
    // Like a copy with its metadata: permission bits and times follow the source.
    if (ok) ::fchmod(out, st.st_mode & 07777);
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (ok) ::futimens(out, times);
    if (::close(out) != 0) ok = false;
    ::close(in);
    return ok;
}

// Copies the folder `source` (links followed) to `destination`, which must not exist, files
// in parallel; every entry is tried, and any failure makes the copy fail at its end.
inline void copy_folder(const std::string& source, const std::string& destination,
                        const std::function<void(std::size_t)>& progress) {
    auto refused = [&] {
        return io_failure("FolderCopyError", "couldn't copy folder from " + source + " to " + destination);
    };
    if (!is_folder(source)) throw refused();
    struct stat st;
    if (::lstat(destination.c_str(), &st) == 0) throw refused();
    std::vector<std::pair<std::string, std::string>> files;
    bool failed = false;
    std::vector<std::pair<std::string, std::string>> folders{{source, destination}};
    for (std::size_t f = 0; f < folders.size(); ++f) {
        auto [from, to] = folders[f];
        struct stat from_st;
        if (::stat(from.c_str(), &from_st) != 0) {
            failed = true;
            continue;
        }
        // the destination's parents are made as os.makedirs makes them
        std::string partial;
        for (std::size_t pos = 1; pos <= to.size(); ++pos) {
            if (pos == to.size() || to[pos] == '/') {
                partial = to.substr(0, pos);
                if (::mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) {
                    failed = true;
                    break;
                }
            }
        }
        DIR* dir = ::opendir(from.c_str());
        if (!dir) {
            failed = true;
            continue;
        }
        while (dirent* entry = ::readdir(dir)) {
            std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            std::string child = join(from, name), target = join(to, name);
            if (is_folder(child))
                folders.emplace_back(child, target);
            else
                files.emplace_back(child, target);
        }
        ::closedir(dir);
        ::chmod(to.c_str(), from_st.st_mode & 07777);
    }
    std::atomic<bool> file_failed{false};
    run_pool(
        files.size(),
        [&](std::size_t i) {
            if (!copy_contents(files[i].first, files[i].second)) file_failed = true;
        },
        progress);
    // folder times last, once their content is in place
    for (auto& [from, to] : folders) {
        struct stat from_st;
        if (::stat(from.c_str(), &from_st) != 0) continue;
        struct timespec times[2] = {from_st.st_atim, from_st.st_mtim};
        ::utimensat(AT_FDCWD, to.c_str(), times, 0);
    }
    if (failed || file_failed) throw refused();
}

}  // namespace zorbel::setup::files
