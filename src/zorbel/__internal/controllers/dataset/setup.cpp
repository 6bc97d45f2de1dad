// The dataset pull and translation: DatasetInstaller, DatasetTranslator, the configuration
// writers and the OCR character dictionary read from en_ocr_dict.txt beside this module.
#include <pybind11/pybind11.h>

#include <zorbel/closing.hpp>
#include <zorbel/module.hpp>

#include "setup_config.hpp"
#include "setup_pull.hpp"
#include "setup_translator.hpp"

namespace py = pybind11;

namespace {

// The file's lines, trailing white space removed; the module does not load without it.
py::list read_dictionary(py::module_& m) {
    // __file__ is set only once the module has loaded; the import system knows it already.
    py::object origin =
        py::module_::import("importlib.util").attr("find_spec")(m.attr("__name__")).attr("origin");
    py::object os_path = py::module_::import("os").attr("path");
    py::object path = os_path.attr("join")(os_path.attr("dirname")(origin), "en_ocr_dict.txt");
    py::object lines;
    {
        py::object file = py::module_::import("builtins").attr("open")(path);
        zorbel::Closing closing(file);
        lines = file.attr("readlines")();
    }
    py::list entries;
    for (py::handle line : lines) entries.append(line.attr("rstrip")());
    return entries;
}

}  // namespace

ZORBEL_MODULE(setup, m) {
    zorbel::import_all(m, {{"dataset_connector", "zorbel.__internal.connectors.dataset"},
                           {"connector_constants", "zorbel.__internal.connectors.constants"},
                           {"io_operations", "zorbel.__internal.utils.io.operations"},
                           {"io_info", "zorbel.__internal.utils.io.info"},
                           {"io_exceptions", "zorbel.__internal.utils.io.exceptions"},
                           {"other", "zorbel.__internal.utils.other"},
                           {"log", "zorbel.__internal.utils.log"},
                           {"system", "zorbel.__internal.utils.system"},
                           {"http", "zorbel.__internal.utils.http"},
                           {"environment", "zorbel.__internal.data.environment"},
                           {"config", "zorbel.__internal.data.config"},
                           {"api_persistance", "zorbel.__internal.data.persistance.api"},
                           {"crop", "zorbel.computer_vision.object_detection.utils", "crop"},
                           {"asyncio", "asyncio"},
                           {"os", "os"},
                           {"subprocess", "subprocess"},
                           {"time", "time"},
                           {"yaml", "yaml"},
                           {"tqdm", "tqdm"}});

    // Where the cloud-storage copies of platform datasets live; the environment name and the
    // API version complete the bucket's name.
    m.attr("DATASET_BUCKET_PREFIX") = "gs://zorbel-datasets-";

    py::list intervals;
    for (auto [name, seconds] :
         {std::pair{"weeks", 604800}, {"days", 86400}, {"hours", 3600}, {"minutes", 60}, {"seconds", 1}})
        intervals.append(py::make_tuple(name, seconds));
    m.attr("intervals") = intervals;
    m.attr("english_dictionary") = read_dictionary(m);

    zorbel::setup::config::define(m);
    zorbel::setup::pull::define(m);
    zorbel::setup::translator::define(m);
}
