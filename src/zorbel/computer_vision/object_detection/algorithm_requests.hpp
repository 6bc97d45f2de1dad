// ObjectDetectionAlgorithm's construction and its requests to the algorithm server, and the
// dispatch of `detect` on the kind of its input.
#pragma once

#include <pybind11/pybind11.h>

#include <zorbel/methods.hpp>

#include "algorithm_session.hpp"

#include <optional>
#include <utility>

namespace zorbel::algorithm::requests {

// One request: the reply, or nothing once an error reply went to `raise_call_error`. `body`
// may be null: then no `data` is passed at all.
inline std::optional<py::object> request(const py::object& self, const char* path, const py::object& body,
                                         const char* exception_class) {
    py::object api = global("DeepLearningAPI");
    // A plain join: the paths given by the callers start with "/", so base_url needs no trailing
    // slash.
    py::object url = text(self.attr("base_url")) + py::str(path);
    // Tests for a null handle, not Python truth, so an empty dict would still be sent as data.
    py::object result =
        body ? api.attr("call_api")(self, url, "data"_a = body) : api.attr("call_api")(self, url);
    py::object reply = zorbel::unpack_pair(result).first;
    // For a dict reply this looks for the key "error". A result of -1 means the test itself
    // raised, for instance on a reply that is not a container.
    int has_error = PySequence_Contains(reply.ptr(), py::str("error").ptr());
    if (has_error < 0) throw py::error_already_set();
    if (has_error) {
        api.attr("raise_call_error")(self, reply, global(exception_class));
        // Reached only if raise_call_error returns instead of raising; callers then skip their
        // success step.
        return std::nullopt;
    }
    return reply;
}

// Constructing an algorithm already contacts its server, through configure_version at the end, so
// the server must be answering by then.
inline void initialise(py::object self, py::object field_name, py::object subfield_name,
                       py::object algorithm_name, py::object base_url, py::object cuda_available,
                       py::object container_id, py::object version) {
    // Called on the base class with self passed by hand, as a Python subclass would do, before
    // this class sets its own attributes.
    global("ObjectDetectionAPI").attr("__init__")(self, algorithm_name, "version"_a = version);
    self.attr("field_name") = field_name;
    self.attr("subfield_name") = subfield_name;
    self.attr("algorithm_name") = algorithm_name;
    self.attr("base_url") = base_url;
    self.attr("cuda_available") = cuda_available;
    // The starting value that unload reads until to_cpu or to_gpu changes it.
    self.attr("device") = "cpu";
    self.attr("id") = container_id;
    // Has to stay last: it reads algorithm_name for the log line and base_url for the request.
    self.attr(zorbel::private_name(ALGORITHM_CLASS, "configure_version").c_str())(version);
}

inline void configure_version(py::object self, py::object version) {
    log().attr("info")(py::str("configuring ") + text(version) + py::str(" version of ") + name_of(self) +
                       py::str("..."));
    // Called on the base class directly, so an override of set_version in a subclass is not used.
    global("ObjectDetectionAPI").attr("set_version")(self, version);
    py::dict body;
    // Sends the attribute as it stands after set_version rather than the argument, so the server
    // gets whatever the base class settled on.
    body["version"] = self.attr("version");
    request(self, "/set_version", body, "AlgorithmVersionNotFound");
}

inline void load_weights(py::object self, py::object weights, py::object /*tag*/, py::object device) {
    log().attr("info")(py::str("loading ") + text(weights) + py::str(" weights to ") + name_of(self) +
                       py::str("..."));
    py::dict body;
    body["weights"] = weights;
    // The server is told "cuda" where callers say "gpu". Any other value, "cuda" included, is sent
    // as "cpu". The device attribute is not changed here.
    body["device"] = device.equal(py::str("gpu")) ? "cuda" : "cpu";
    request(self, "/load_weights", body, "AlgorithmWeightsLoadError");
}

// Shared by to_cpu and to_gpu. The attribute is set first because the log line reads it back, and
// the null body makes this a request without data.
inline void place(py::object self, const char* device, const char* path, const char* exception_class) {
    self.attr("device") = device;
    log().attr("info")(py::str("sending ") + name_of(self) + py::str(" to ") + text(self.attr("device")) +
                       py::str("..."));
    // An empty optional means an error reply was handled, so "ready" is logged only after a reply
    // without an error.
    if (request(self, path, py::object(), exception_class))
        log().attr("info")(name_of(self) + py::str(" ready"));
}

inline void to_cpu(py::object self) { place(self, "cpu", "/to_cpu", "AlgorithmToCPUError"); }

inline void to_gpu(py::object self) {
    // Tested before place, so a refused move neither changes device nor reaches the server. The
    // value is the one given to the constructor; it is not probed again.
    if (!truthy(self.attr("cuda_available"))) {
        py::str message("cuda is not available in your system.");
        log().attr("error")(message);
        zorbel::raise(global("AlgorithmToGPUError"), message);
    }
    place(self, "gpu", "/to_gpu", "AlgorithmToGPUError");
}

inline void unload(py::object self) {
    // Serves the log line only: "cpu" reads as "ram", any other device as "gpu memory". The
    // request itself does not name the device.
    const char* memory = py::object(self.attr("device")).equal(py::str("cpu")) ? "ram" : "gpu memory";
    log().attr("info")(py::str("unloading ") + name_of(self) + py::str(" from ") + py::str(memory) +
                       py::str("..."));
    if (request(self, "/unload", py::object(), "AlgorithmUnloadError"))
        log().attr("info")(name_of(self) + py::str(" unloaded"));
}

inline void set(py::object self, py::kwargs inference_config) {
    py::list parameters;
    // Text for the log: set(a=1, b=2) is shown as "a=1, b=2". The server receives the keyword dict
    // itself, with its values unformatted.
    for (auto item : inference_config) parameters.append(py::str("{0}={1}").format(item.first, item.second));
    log().attr("info")(py::str("configuring ") + name_of(self) + py::str(" with the following parameters: ") +
                       py::str(", ").attr("join")(parameters));
    py::dict body;
    body["inference_config"] = inference_config;
    request(self, "/set", body, "AlgorithmConfigError");
}

inline py::object handle_image(py::object self, py::object image) {
    py::dict body;
    // The path is sent, not the pixels, with backslashes turned round: "imgs\a.png" goes out as
    // "imgs/a.png".
    body["image"] = media_path(image);
    std::optional<py::object> detections = request(self, "/detect", body, "DetectionError");
    // None tells the caller that an error reply was handled without an exception, as distinct from
    // a reply with no detections in it.
    if (!detections) return py::none();
    log().attr("info")(text(image.attr("path")) + py::str(" detected by ") + name_of(self));
    return *detections;
}

inline py::object detect(py::object self, py::object media, py::object max_buffer_size,
                         py::object draw_detections, py::object output, py::object show_progress,
                         py::object alpha) {
    // Video is tested first, so an object that is both a Video and an Image is handled as a video.
    // The handlers are looked up on self by their private names, so replacing one on the class
    // takes effect.
    if (zorbel::is_instance(media, global("Video")))
        return self.attr(zorbel::private_name(ALGORITHM_CLASS, "handle_video").c_str())(
            media, max_buffer_size, draw_detections, output, show_progress, alpha);
    // The buffer, drawing, output, progress and alpha arguments have no effect on images.
    if (zorbel::is_instance(media, global("Image")) || zorbel::is_instance(media, global("URLImage")))
        return self.attr(zorbel::private_name(ALGORITHM_CLASS, "handle_image").c_str())(media);
    py::str message = py::str(
                          "object detection algorithms must recieve an Image or Video object as input, but "
                          "recieved type ") +
                      text(py::type::of(media).attr("__name__")) + py::str(".");
    log().attr("error")(message);
    zorbel::raise(global("BadAlgorithmInput"), message);
}

// The output argument picks the mode. Without one the caller gets an iterator over detections and
// show_progress is ignored; with one the video goes to detect_video, None is returned, and
// max_buffer_size and draw_detections are ignored.
inline py::object handle_video(py::object self, py::object video, py::object max_buffer_size,
                               py::object draw_detections, py::object output, py::object show_progress,
                               py::object alpha) {
    if (output.is_none())
        return self.attr(zorbel::private_name(ALGORITHM_CLASS, "detect_video_iterator").c_str())(
            video, alpha, max_buffer_size, draw_detections);
    int has_extension = PySequence_Contains(output.ptr(), py::str(".avi").ptr());
    // An output that cannot be searched, such as a number, leaves a TypeError set, which is passed
    // on as it is.
    if (has_extension < 0) throw py::error_already_set();
    if (has_extension) {
        self.attr(zorbel::private_name(ALGORITHM_CLASS, "detect_video").c_str())(video, output, show_progress,
                                                                                 alpha);
        return py::none();
    }
    py::str message("the video output file name must have a .avi extension.");
    log().attr("error")(message);
    zorbel::raise(global("BadVideoFilename"), message);
}

inline void define(py::module_& m) {
    using zorbel::add_method;
    // The base class is read from the module's attributes, so the imports must have run before
    // this.
    py::object algorithm =
        zorbel::make_class(m, ALGORITHM_CLASS, py::make_tuple(global("ObjectDetectionAPI")));
    add_method(m, algorithm, "__init__", &initialise, py::arg("self"), py::arg("field_name"),
               py::arg("subfield_name"), py::arg("algorithm_name"), py::arg("base_url"),
               py::arg("cuda_available"), py::arg("container_id"), py::arg("version") = "default");
    add_method(m, algorithm, zorbel::private_name(ALGORITHM_CLASS, "configure_version").c_str(),
               &configure_version, py::arg("self"), py::arg("version"));
    add_method(m, algorithm, "load_weights", &load_weights, py::arg("self"), py::arg("weights"),
               py::arg("tag") = "default", py::arg("device") = "cpu");
    add_method(m, algorithm, "to_cpu", &to_cpu, py::arg("self"));
    add_method(m, algorithm, "to_gpu", &to_gpu, py::arg("self"));
    add_method(m, algorithm, "unload", &unload, py::arg("self"));
    add_method(m, algorithm, zorbel::private_name(ALGORITHM_CLASS, "handle_video").c_str(), &handle_video,
               py::arg("self"), py::arg("video"), py::arg("max_buffer_size"), py::arg("draw_detections"),
               py::arg("output"), py::arg("show_progress"), py::arg("alpha"));
    add_method(m, algorithm, zorbel::private_name(ALGORITHM_CLASS, "handle_image").c_str(), &handle_image,
               py::arg("self"), py::arg("image"));
    // With the defaults, detect(video) returns an iterator with a buffer size of 150 and an alpha
    // of 0.25, because output is None.
    add_method(m, algorithm, "detect", &detect, py::arg("self"), py::arg("media"),
               py::arg("max_buffer_size") = 150, py::arg("draw_detections") = false,
               py::arg("output") = py::none(), py::arg("show_progress") = false, py::arg("alpha") = 0.25);
    add_method(m, algorithm, "set", &set, py::arg("self"));
    m.attr(ALGORITHM_CLASS) = algorithm;
}

}  // namespace zorbel::algorithm::requests
