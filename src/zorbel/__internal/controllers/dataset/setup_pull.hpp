// DatasetInstaller: the pull of a platform dataset into its platform format folder, by
// manifest (incremental by entity tag, parallel downloads) or, on a cloud VM, by a bulk copy.
#pragma once

#include <zorbel/closing.hpp>
#include <zorbel/console.hpp>
#include <zorbel/coro.hpp>
#include <zorbel/errors.hpp>
#include <zorbel/methods.hpp>
#include <zorbel/module.hpp>

#include <exception>
#include <utility>

#include "setup_files.hpp"
#include "setup_paths.hpp"
#include "setup_pull_files.hpp"

namespace zorbel::setup::pull {

using zorbel::coro::Coro;

// Everything here is a free coroutine or function that takes the Python installer as `self`, and
// define() turns these into one class. install() starts pull() as an asyncio task, and pull()
// works out the dataset folder and hands over to the bulk copy or to pull_by_manifest(). The
// latter compares two manifests, starts one task per file to fetch and meets those tasks through
// attributes of `self`: a count of running downloads, an event that wakes the pull, a set of tasks
// and the first error. Downloads do not raise their failures into the pull; they store them, and
// the pull raises the stored one at its next check. The manifests are renamed in a fixed order
// around the data changes, so that a pull that ends early can be settled by the next.
inline const char* const INSTALLER = "DatasetInstaller";

// An empty mapping counts as no remote, just as None does, so no status is sent for it.
inline bool has_remote(const py::object& remote) { return !remote.is_none() && truthy(remote); }

// `status` is the name of a constant in connector_constants, not the text that is sent. The remote
// is a mapping that holds both the awaitable sender and the channel it sends to.
inline Coro send_status(py::object remote, const char* status) {
    py::object word = global("connector_constants").attr(status);
    co_await remote[py::str("send_status")](word, remote[py::str("channel_name")]);
    co_return py::none();
}

using pull_files::join;

inline py::object wall_clock() { return global("time").attr("time")(); }

// The fallback covers a duration for which display_time gives back nothing to show.
inline py::object elapsed_text(py::object start) {
    py::object seconds = wall_clock() - start;
    py::object text = global("display_time")(seconds);
    return truthy(text) ? text : py::str("less than a second");
}

// Stores the settings and binds the event loop current at construction, on which install() later
// creates the pull's task. The download count and the event are not made here but by install(), so
// pull() depends on install() having run.
inline void initialise(py::object self, py::object args, py::object remote, py::object retry,
                       py::object parallel_files_count, py::object max_tries) {
    self.attr("args") = args;
    self.attr("remote") = remote;
    self.attr("retry") = retry;
    self.attr("parallel_files_count") = parallel_files_count;
    self.attr("max_tries") = max_tries;
    self.attr("installing") = false;
    self.attr("task") = py::none();
    self.attr("loop") = global("asyncio").attr("get_event_loop")();
    // the download tasks of the pull, so that a cancelled or failed pull takes them along
    self.attr("download_tasks") = py::set();
    self.attr("download_error") = py::none();
}

// The installer's own cancel() and a pull that ends take their downloads along; those end
// quietly. Any other cancellation of a download is a failed download.
inline void cancel_downloads(py::object self) {
    self.attr(zorbel::private_name(INSTALLER, "stopping_downloads").c_str()) = true;
    for (py::handle task : py::list(self.attr("download_tasks"))) task.attr("cancel")();
}

// Tells a wanted cancellation from an outside one. Besides the flag, a pull task that is already
// done counts as stopping, since nobody is left to receive a failure.
inline bool stopping_downloads(py::object& self) {
    if (truthy(self.attr(zorbel::private_name(INSTALLER, "stopping_downloads").c_str()))) return true;
    py::object task = self.attr("task");
    return !task.is_none() && truthy(task.attr("done")());
}

// Resets the state of an earlier run, then starts the pull and returns without waiting for it;
// whoever needs the outcome awaits `task`.
inline Coro install(py::object self) {
    self.attr("installing") = true;
    self.attr("files_downloading_count") = 0;
    self.attr("download_error") = py::none();
    self.attr(zorbel::private_name(INSTALLER, "stopping_downloads").c_str()) = false;
    // create_task schedules pull() without running it. There is no await between here and the end
    // of install(), so `download_flag` exists by the time the pull first looks at it.
    self.attr("task") = self.attr("loop").attr("create_task")(
        self.attr(zorbel::private_name(INSTALLER, "install").c_str())());
    py::object flag = global("asyncio").attr("Event")();
    flag.attr("set")();
    self.attr("download_flag") = flag;
    co_return py::none();
}

// Needs an earlier install(), because `task` is None until then. Cancelling a task only asks for
// it, so the stopping flag is already set when the pull and its downloads meet their cancellation.
// pull() calls cancel_downloads() again on its way out, which does no harm to tasks that have
// ended.
inline Coro cancel(py::object self) {
    self.attr("task").attr("cancel")();
    cancel_downloads(self);
    co_return py::none();
}

// `error` (an OSError of the file side) raised again naming the file it was about.
[[noreturn]] inline void raise_naming(py::handle error, py::handle file_path) {
    py::object os_error = py::module_::import("builtins").attr("OSError");
    py::object named = error.attr("errno").is_none()
                           ? os_error(py::str("{}: {}").format(error, file_path))
                           : os_error(error.attr("errno"), error.attr("strerror"), file_path);
    zorbel::raise_from(named, error);
}

// Fetches `file_url` into `part_path`; the download retries a failing connection itself. A
// file that cannot be created or written ends it with that error, naming `file_path`; a server
// that refuses the file for good ends it with the error that says its status.
inline Coro fetch(py::object file_url, py::object part_path, py::object file_path) {
    try {
        co_await global("http").attr("download_file_from_url")(
            file_url, part_path, py::arg("with_progress_bar") = false, py::arg("resume") = false,
            py::arg("retry") = true);
    } catch (py::error_already_set& e) {
        // the class itself, not through `http`, which a caller may have replaced
        py::object failed =
            py::module_::import("zorbel.__internal.utils.http").attr("HttpConnectionException");
        if (!e.matches(failed)) throw;
        // The connection exception is a wrapper, and its cause says what really happened. Without
        // a cause the wrapper itself goes on; an OSError is raised again with the final path, as
        // the temporary name would mean nothing to a user; another cause is raised as it is.
        py::object cause = e.value().attr("__cause__");
        if (cause.is_none()) throw;
        if (py::isinstance(cause, py::handle(PyExc_OSError))) raise_naming(cause, file_path);
        zorbel::raise_object(cause);
    }
    co_return py::none();
}

// The temporary file lies in the same folder as its target, so the rename stays within one file
// system and swaps the file in as one step, replacing a file already there. Its error is raised
// again under the final name alone.
inline void put_in_place(py::object part_path, py::object file_path) {
    try {
        global("os").attr("replace")(part_path, file_path);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        raise_naming(e.value(), file_path);
    }
}

// Each failure is logged, but the first one is kept and becomes the error of the pull. Later ones
// are often mere consequences of it.
inline void record_failure(py::object& self, py::handle file_path, py::object error) {
    global("log").attr("error")(py::str("couldn't download ") + py::str(file_path) + py::str(": ") +
                                py::str(error));
    if (self.attr("download_error").is_none()) self.attr("download_error") = error;
}

// A plain Exception rather than a CancelledError: raised from the pull, the latter would make the
// pull itself look cancelled when in fact a download failed.
inline py::object cancelled_download() {
    return py::module_::import("builtins").attr("Exception")("download cancelled");
}

// One file of the pull, written whole under its name or not at all. A download that fails
// (an interrupt, a cancellation from outside, a file that cannot be written) leaves its
// failure for the pull to end with; one the installer takes along ends cancelled.
inline Coro download_file(py::object self, py::object file_url, py::object file_path, py::object pbar) {
    py::object part_path = pull_files::part_path(file_path);
    try {
        co_await fetch(file_url, part_path, file_path);
        put_in_place(part_path, file_path);
        if (!pbar.is_none()) pbar.attr("update")(1);
    } catch (py::error_already_set& e) {
        // Rethrowing lets the task end as cancelled, which on_download_done() then ignores. The
        // temporary file stays behind on this path; new_manifest.json stays too, and settling it
        // in the next pull removes the temporary file of each key it lists.
        if (zorbel::is_cancelled(e) && stopping_downloads(self)) throw;
        py::object error = zorbel::is_cancelled(e) ? cancelled_download() : e.value();
        // The outcome of the removal is dropped, so that trouble with the temporary file does not
        // take the place of the download's own error. From here the task ends normally, and
        // `download_error` is how the pull learns of the failure.
        zorbel::failure_of([&] { pull_files::remove_if_present(part_path); });
        record_failure(self, file_path, error);
    }
    co_return py::none();
}

// Called when a download task ends, however it ended: it gives its place back. One cancelled
// before its download ran is a failed download unless the installer took it along.
inline py::cpp_function on_download_done(py::object self, py::object file_path) {
    // `self` and the path are captured by value, because the callback can run after the pull's own
    // frame is gone.
    return py::cpp_function([self, file_path](py::object task) mutable {
        self.attr("download_tasks").attr("discard")(task);
        self.attr("files_downloading_count") = py::object(self.attr("files_downloading_count")) - py::int_(1);
        // Setting the event makes the waiting pull ready, but it resumes in a later turn of the
        // loop. The failure recorded below is therefore in place when the pull checks for one.
        self.attr("download_flag").attr("set")();
        if (truthy(task.attr("cancelled")()) && !stopping_downloads(self))
            record_failure(self, file_path, cancelled_download());
    });
}

// Ends the pull with the first failed download, if there was one.
inline void raise_download_failure(py::object& self) {
    py::object error = self.attr("download_error");
    if (!error.is_none()) zorbel::raise_object(error);
}

// Copies the three split folders with one gcloud call, then writes a manifest that lists no files.
// A later pull by manifest takes that as its basis, so it counts each file as new and downloads it
// again.
inline Coro pull_from_cloud_storage(py::object self, py::object dataset_path) {
    py::object args = self.attr("args");
    py::object dataset = args.attr("dataset");
    py::object log = global("log");
    log.attr("info")(py::str("pulling ") + py::str(dataset) + py::str(" dataset..."));
    py::object version = global("api_persistance").attr("get")().attr("get_version")();
    py::object start_time = wall_clock();
    // For project 7 and dataset 42 this gives
    // "<prefix><environment>-<version>/projects/7/datasets/42", to which "/train", "/valid" and
    // "/test" are added below as three sources.
    py::object bucket = py::str(global("DATASET_BUCKET_PREFIX")) +
                        py::str(global("environment").attr("NAME")) + py::str("-") + py::str(version) +
                        py::str("/projects/") + py::str(args.attr("project_id")) + py::str("/datasets/") +
                        py::str(args.attr("dataset_id"));
    // An argument list: names reach the tool as they are, never through a shell.
    py::list argv;
    for (const char* word : {"gcloud", "alpha", "storage", "cp", "-r"}) argv.append(word);
    for (const char* split : {"/train", "/valid", "/test"}) argv.append(bucket + py::str(split));
    argv.append(dataset_path);
    py::object subprocess = global("subprocess");
    py::object completed = subprocess.attr("run")(argv, py::arg("stdout") = subprocess.attr("DEVNULL"),
                                                  py::arg("stderr") = subprocess.attr("DEVNULL"));
    py::object code = completed.attr("returncode");
    // The tool's output is thrown away, so the exit code is the one sign of failure. Raising here
    // comes before the manifest is written, so a failed copy is not recorded as a finished one.
    if (!code.equal(py::int_(0)))
        zorbel::raise(PyExc_RuntimeError,
                      py::str("couldn't copy the {} dataset from cloud storage (gcloud exited with {})")
                          .format(dataset, code));
    py::dict manifest;
    manifest["files"] = py::dict();
    manifest["classes"] = args.attr("classes");
    global("io_operations").attr("save_json_to_new_file")(join(dataset_path, pull_files::MANIFEST), manifest);
    global("create_configuration_file")(manifest, dataset, dataset_path);
    log.attr("info")(py::str(dataset) + py::str(" dataset pulled successfully in ") +
                     elapsed_text(start_time));
    co_return py::none();
}

// Asks for the manifest address until one comes or max_tries asks have failed.
inline Coro manifest_url(py::object self) {
    py::object args = self.attr("args");
    long tries = 0, max_tries = self.attr("max_tries").cast<long>();
    while (tries < max_tries) {
        // The failure is carried out of the handler in a flag because C++ does not allow co_await
        // inside a catch block, and the pause below needs one.
        bool failed = false;
        try {
            py::object url =
                global("dataset_connector")
                    .attr("get_dataset_manifest_url")(args.attr("project_id"), args.attr("dataset"));
            // An answer that has no length, such as None, makes len() raise, so it is handled as a
            // failed ask and not as an empty address.
            if (py::len(url) > 0) co_return url;
        } catch (py::error_already_set& e) {
            if (zorbel::is_passthrough(e)) throw;
            failed = true;
        }
        if (!failed) continue;  // an empty address is asked again at once
        // Failed asks alone are counted, and each is followed by a pause of one second. With
        // max_tries at 100, a service that keeps failing ends the pull after at least 100 seconds;
        // with 0 the error is raised without asking.
        ++tries;
        global("log").attr("error")("manifest creation error. Trying again...");
        co_await global("asyncio").attr("sleep")(1);
    }
    zorbel::raise(PyExc_RuntimeError,
                  py::str("couldn't get the manifest of the {} dataset").format(args.attr("dataset")));
}

inline Coro download_manifest(py::object self, py::object url, py::object destination) {
    long tries = 0, max_tries = self.attr("max_tries").cast<long>();
    while (tries < max_tries) {
        try {
            co_await global("http").attr("download_file_from_url")(url, destination,
                                                                   py::arg("resume") = false);
            co_return py::none();
        } catch (py::error_already_set& e) {
            // These must not be retried. A swallowed cancellation would keep the pull running
            // after cancel(), and a coroutine that awaits again after GeneratorExit makes Python
            // raise a RuntimeError.
            if (zorbel::is_cancelled(e) || e.matches(PyExc_SystemExit) || e.matches(PyExc_GeneratorExit))
                throw;
        }
        ++tries;
        global("log").attr("error")("dataset manifest download error. Trying again...");
        co_await global("asyncio").attr("sleep")(1);
    }
    co_return py::none();
}

inline py::list keys_of(py::handle table) { return py::list(table.attr("keys")()); }

// Waits until a download ends or a second has passed.
inline Coro wait_for_downloads(py::object self) {
    py::object flag = self.attr("download_flag");
    // Without the clear, the event left set by install() or by an earlier download would end the
    // wait at once, and the caller's loop would spin.
    flag.attr("clear")();
    py::object asyncio = global("asyncio");
    try {
        co_await asyncio.attr("wait_for")(flag.attr("wait")(), 1);
    } catch (py::error_already_set& e) {
        // Running out of time is an ordinary way out: the caller reads the count and the stored
        // error again and decides whether to go on waiting.
        if (!e.matches(PyExc_TimeoutError)) throw;
    }
    co_return py::none();
}

// The basis of the comparison: the last completed pull's manifest, moved to
// "old_manifest.json", or the basis a pull that ended early left there; with what such a pull
// left folded in. Returns (its path or "", its files).
inline std::pair<py::object, py::dict> take_basis(py::object dataset_path) {
    using namespace pull_files;
    py::object io_info = global("io_info"), io_operations = global("io_operations");
    remove_bookkeeping_temporaries(dataset_path);
    py::object manifest_path = join(dataset_path, MANIFEST);
    py::object old_manifest_path = join(dataset_path, OLD_MANIFEST);
    py::object new_manifest_path = join(dataset_path, NEW_MANIFEST);
    // manifest.json is present after a completed pull. If a pull ended early after this rename,
    // the file is gone, the step is skipped and old_manifest.json is used as it stands.
    if (truthy(io_info.attr("file_exists")(manifest_path)))
        io_operations.attr("rename_file")(manifest_path, old_manifest_path);
    const bool has_basis = truthy(io_info.attr("file_exists")(old_manifest_path));
    py::dict old_files;
    if (has_basis)
        old_files = io_operations.attr("get_json_data_from_file")(old_manifest_path)[py::str("files")];
    // Called for its refusal, not its result. The pull deletes files under these keys, so even a
    // manifest read from the local disk must not name a path outside the dataset folder.
    for (auto item : old_files) paths::inside(dataset_path, item.first, "dataset file path");
    if (truthy(io_info.attr("file_exists")(new_manifest_path))) {
        // Settling stores its result under the old manifest's name, so that path is returned even
        // if no basis was there before, as after a first pull that was interrupted.
        old_files = settle_interrupted_pull(dataset_path, old_manifest_path, old_files, new_manifest_path);
        return {old_manifest_path, old_files};
    }
    return {has_basis ? old_manifest_path : py::object(py::str("")), old_files};
}

// Downloads the manifest, refuses it unless every key can be pulled, and records it as the
// manifest of the pull under way. Nothing of the data has been touched when it fails.
inline Coro take_new_manifest(py::object self, py::object url, py::object dataset_path) {
    using namespace pull_files;
    py::object io_operations = global("io_operations");
    // The manifest arrives under a name of its own. Half a manifest stored as new_manifest.json
    // would be read by the next pull as the record of an interrupted one.
    py::object download_path = join(dataset_path, MANIFEST_DOWNLOAD);
    co_await download_manifest(self, url, download_path);
    py::object manifest = io_operations.attr("get_json_data_from_file")(download_path);
    try {
        check_new_manifest(dataset_path, manifest[py::str("files")]);
    } catch (py::error_already_set& e) {
        // A refusal is a ValueError and is logged with its reason; other errors, such as a
        // KeyError for a manifest without "files", go on unlogged.
        if (e.matches(PyExc_ValueError)) global("log").attr("error")(py::str(e.value()));
        throw;
    }
    // This rename must come before the first data file is removed or fetched. From here on the
    // folder may hold a mix of both versions, and new_manifest.json is what tells the next pull
    // so.
    io_operations.attr("rename_file")(download_path, join(dataset_path, NEW_MANIFEST));
    co_return manifest;
}

inline Coro pull_by_manifest(py::object self, py::object dataset_path) {
    using pull_files::key_path;
    py::object args = self.attr("args");
    py::object dataset = args.attr("dataset");
    py::object log = global("log"), io_info = global("io_info"), io_operations = global("io_operations");
    // Asked for before take_basis() moves anything, so a service that gives no address leaves the
    // manifests in the folder as they were.
    py::object url = co_await manifest_url(self);

    auto [old_manifest_path, old_files] = take_basis(dataset_path);
    py::list old_files_paths = keys_of(old_files);

    log.attr("info")(py::str("downloading ") + py::str(dataset) + py::str(" dataset manifest:"));
    py::object manifest = co_await take_new_manifest(self, url, dataset_path);
    py::object manifest_files = manifest[py::str("files")];
    py::list files_paths = keys_of(manifest_files);
    global("create_configuration_file")(manifest, dataset, dataset_path);

    Py_ssize_t files_count = py::len(files_paths);
    log.attr("info")(py::str("pulling ") + py::str(dataset) + py::str(" dataset:"));
    zorbel::print_line();
    py::object pbar = files::new_bar(global("tqdm"), static_cast<std::size_t>(files_count));
    py::object start_time = wall_clock();
    long new_files_count = 0, deleted_files_count = 0, modified_files_count = 0;
    {
        // `closing` lives in this block so that the bar's scope ends, on success or failure,
        // before the summary is printed.
        zorbel::Closing closing(pbar);
        // Deletions come before downloads because a path may change its role. If the old manifest
        // lists the file "a" and the new one "a/b", the file "a" has to go before a folder of that
        // name can be made.
        for (py::handle key : old_files_paths) {
            if (manifest_files.contains(key)) continue;
            py::object path = key_path(dataset_path, key);
            if (truthy(io_info.attr("file_exists")(path))) {
                io_operations.attr("remove_file")(path);
                ++deleted_files_count;
            }
        }

        py::object loop = self.attr("loop");
        py::object download_tasks = self.attr("download_tasks");
        long parallel = self.attr("parallel_files_count").cast<long>();
        for (py::handle key : files_paths) {
            py::list pieces = key.attr("split")("/");
            py::object full_file_path = join(dataset_path, *pieces);
            // All pieces but the last: "train/images/1.png" gives the folder train/images, while
            // "1.png" gives no pieces and so the dataset folder itself.
            py::object full_folder_path = join(dataset_path, *py::list(pieces[py::slice(0, -1, 1)]));
            py::object entry = manifest_files[key];
            py::object file_url = entry[py::str("url")], etag = entry[py::str("etag")];
            bool needs_download = true;
            // Say the basis has a and b with tag 1, and the new manifest has a with 1, b with 2
            // and c. Then a is skipped if its file exists, b's old file is removed and counted as
            // modified, and c is counted as new. If b's file was already missing, it is fetched
            // without being counted.
            if (old_files.contains(key)) {
                py::object old_etag = old_files[key][py::str("etag")];
                if (etag.equal(old_etag)) {
                    // unchanged, but fetched again when an earlier pull never brought it
                    needs_download = !truthy(io_info.attr("file_exists")(full_file_path));
                } else if (truthy(io_info.attr("file_exists")(full_file_path))) {
                    io_operations.attr("remove_file")(full_file_path);
                    ++modified_files_count;
                }
            } else {
                ++new_files_count;
            }
            io_operations.attr("create_folder_if_it_doesnt_exist")(full_folder_path);
            if (!needs_download) continue;
            // Checked before each start, so that once a download has failed no further ones are
            // launched.
            raise_download_failure(self);
            // With a limit of 2 and two downloads running, 2 + 1 > 2 makes the pull wait. Nothing
            // else runs between the count, the clear and the wait, so no ending is missed. One
            // ending frees one place, which is why a single wait is enough before the next start.
            if (self.attr("files_downloading_count").cast<long>() + 1 > parallel) {
                py::object flag = self.attr("download_flag");
                flag.attr("clear")();
                co_await flag.attr("wait")();
                raise_download_failure(self);
            }
            // Raised here and lowered in on_download_done(), once each per task. The two must stay
            // paired, or the final wait would never end or would end too early.
            self.attr("files_downloading_count") =
                py::object(self.attr("files_downloading_count")) + py::int_(1);
            // Looked up on the instance, so a download_file replaced on the object or in a
            // subclass is the one that runs.
            py::object task = loop.attr("create_task")(
                self.attr("download_file")(file_url, full_file_path, py::arg("pbar") = pbar));
            // The event loop itself holds just a weak reference to a task; the set keeps it alive
            // and lets cancel_downloads() reach it.
            download_tasks.attr("add")(task);
            task.attr("add_done_callback")(on_download_done(self, full_file_path));
        }

        // Tasks run when the pull awaits, so if the limit was never reached, the downloads first
        // get going here. The wait of at most a second bounds the time between two looks at the
        // count and the error.
        while (self.attr("files_downloading_count").cast<long>() > 0) {
            raise_download_failure(self);
            co_await wait_for_downloads(self);
        }
        // The last download may fail and bring the count to 0 together, which ends the loop before
        // its own check. Without this one the pull would be recorded as complete.
        raise_download_failure(self);

        // The commit: reached when no download is left and none has failed. The new manifest gets
        // its final name before the old one is dropped, so a stop between the two steps still
        // leaves manifest.json for the next pull to start from.
        io_operations.attr("rename_file")(join(dataset_path, pull_files::NEW_MANIFEST),
                                          join(dataset_path, pull_files::MANIFEST));
        if (truthy(old_manifest_path)) io_operations.attr("remove_file")(old_manifest_path);

        // The bar's total counts all files, but downloads alone move it. With 10 files of which 3
        // were fetched it stands at 3, and this adds the remaining 7.
        pbar.attr("update")(py::int_(files_count) - pbar.attr("n"));
    }
    py::object elapsed_time = elapsed_text(start_time);
    zorbel::print_line();
    log.attr("info")(py::str(dataset) + py::str(" dataset pulled successfully in ") + elapsed_time +
                     py::str(":"));
    zorbel::print_line();
    // Files fetched again because they were missing appear in none of the three counts. Nor are
    // keys new if they joined the basis from an interrupted pull.
    zorbel::print_line(py::str("{} new").format(new_files_count));
    zorbel::print_line(py::str("{} deleted").format(deleted_files_count));
    zorbel::print_line(py::str("{} modified").format(modified_files_count));
    zorbel::print_line();
    co_return py::none();
}

inline Coro pull(py::object self) {
    std::exception_ptr failure;
    try {
        py::object remote = self.attr("remote");
        const bool reporting = has_remote(remote);
        if (reporting) {
            // Done before `args` is first read, since the code from here on reads its values as
            // attributes.
            self.attr("args") = global("other").attr("DictionaryObject")(self.attr("args"));
            co_await send_status(remote, "PULLING_DATASET");
        }
        py::object args = self.attr("args");
        py::object config = global("config");
        py::object datasets_folder = config.attr("get_datasets_folder_path")(args.attr("field_path_name"),
                                                                             args.attr("subfield_path_name"));
        // The dataset name comes from outside as well: one such as "../other" is refused here,
        // before any folder is created.
        py::object dataset_folder = paths::inside(datasets_folder, args.attr("dataset"), "dataset name");
        py::object dataset_path =
            config.attr("get_dataset_format_path")(dataset_folder, config.attr("dataset_format_path_name"));
        global("io_operations").attr("create_folder_if_it_doesnt_exist")(dataset_path);
        if (truthy(global("system").attr("is_inside_gcloud_vm")()))
            co_await pull_from_cloud_storage(self, dataset_path);
        else
            co_await pull_by_manifest(self, dataset_path);
        self.attr("installing") = false;
        if (reporting) co_await send_status(remote, "DATASET_PULLED");
    } catch (...) {
        // Catches everything, cancellation included, so that each way of failing passes through
        // the cleanup below.
        failure = std::current_exception();
    }
    if (failure) {
        // Asks the remaining downloads to stop without waiting for them. The original exception is
        // then rethrown unchanged, so a cancelled pull still ends as cancelled.
        cancel_downloads(self);
        std::rethrow_exception(failure);
    }
    co_return py::none();
}

// Binds the functions above as methods, with the argument names and defaults that Python callers
// see; the names must follow the order of the C++ parameters.
inline void define(py::module_& m) {
    py::object cls = zorbel::make_class(m, "DatasetInstaller");
    zorbel::add_method(m, cls, "__init__", &initialise, py::arg("self"), py::arg("args"),
                       py::arg("remote") = py::none(), py::arg("retry") = false,
                       py::arg("parallel_files_count") = 500, py::arg("max_tries") = 100);
    zorbel::add_method(m, cls, "install", &install, py::arg("self"));
    zorbel::add_method(m, cls, "cancel", &cancel, py::arg("self"));
    zorbel::add_method(m, cls, "download_file", &download_file, py::arg("self"), py::arg("file_url"),
                       py::arg("file_path"), py::arg("pbar") = py::none());
    // install() looks pull() up under this same private name, so the two places must change
    // together.
    zorbel::add_method(m, cls, zorbel::private_name(INSTALLER, "install").c_str(), &pull, py::arg("self"));
    m.attr("DatasetInstaller") = cls;
}

}  // namespace zorbel::setup::pull
