// The `setup` command: API addresses for the environment, the system folders, the local
// database tables, the subfield's pinned packages and the operating system's own setup.
#include <pybind11/pybind11.h>

#include <zorbel/module.hpp>

#include <string>

namespace py = pybind11;

namespace {

using zorbel::global;
// Prepares a machine for use: run derives the API addresses from the environment and the requested
// version, creates the folders and tables, saves the addresses, installs the packages of the
// chosen subfield and hands over to the setup of the operating system. The modules it works with
// and its own settings are module attributes, looked up by name through global at the time of the
// call. The module block at the end binds those names, so a name used in the functions must match
// one bound there. The order in run matters, since later steps build on what earlier ones created.
std::string text(const py::handle& value) { return std::string(py::str(value)); }

// Passed to pip_install as one string of packages and options. The adjacent literals are joined as
// they stand, so each part but the last must end in a space, or two pins would merge into one word
// such as "pandas==1.3.4tensorflow==2.10.0".
constexpr const char* kObjectDetectionPackages =
    "scipy==1.4.1 torch==1.11.0 torchvision==0.12.0 seaborn==0.11.0 pandas==1.3.4 "
    "tensorflow==2.10.0 tensorflowjs==4.0.0 tensorflow-decision-forests==1.0.1 numpy==1.21.6 "
    "--force-reinstall --use-deprecated=legacy-resolver";

// Builds the argument string at call time, because the index address is read from a module
// attribute. In pip, -f names an extra page to search for packages, so the quoted address must
// follow it directly.
std::string ocr_packages() {
    const std::string index = text(global("OCR_WHEEL_INDEX_URL")) + "/whl/linux/mkl/avx/stable.html";
    return "shapely==2.0.1 scikit-image==0.19.3 imgaug==0.4.0 pyclipper==1.3.0.post4 lmdb==1.4.0 "
           "tqdm==4.64.1 visualdl==2.5.0 rapidfuzz==2.13.7 opencv-python==4.6.0.66 "
           "opencv-contrib-python==4.6.0.66 Cython==0.29.33 lxml==4.9.2 premailer==3.10.0 "
           "openpyxl==3.1.1 attrdict==2.0.1 Polygon3==3.0.9.1 lanms-neo==1.0.2 PyMuPDF==1.20.2 "
           "keras-ocr==0.8.9 transformers==4.22.1 sentencepiece==0.1.97 pytesseract==0.3.10 "
           "paddlepaddle-gpu==2.4.1.post117 -f " +
           // The index is a setting, so it reaches the shell as one word.
           text(py::module_::import("shlex").attr("quote")(index)) +
           " numpy==1.24.2 protobuf==3.20 --force-reinstall --use-deprecated=legacy-resolver";
}

void create_system_folders() {
    py::object config = global("config");
    py::list paths;
    paths.append(config.attr("system_folder_path"));
    paths.append(config.attr("tmp_folder_path"));
    paths.append(config.attr("inputs_folder_path"));
    paths.append(config.attr("outputs_folder_path"));
    py::object io_operations = global("io_operations");
    // The installation folder is removed and is not in the list of folders to create, so this
    // function does not bring it back by name.
    io_operations.attr("remove_folder_if_it_exists")(config.attr("installation_folder"));
    io_operations.attr("create_folders_if_they_dont_exist")(paths);
    // Hiding comes last because the folder has to exist first.
    global("system").attr("hide_folder")(config.attr("system_folder_path"));
}

void run(py::object args) {
    py::object name = global("environment").attr("NAME");
    // Only the exact name "development" selects the development host; every other environment name
    // gets the production one.
    const bool development = name.equal(py::str("development"));
    const std::string host = text(global(development ? "DEVELOPMENT_API_HOST" : "PRODUCTION_API_HOST"));
    py::object version = args.attr("version");
    const std::string version_text = text(version);
    const std::string api_base_url = "https://" + host + "/" + version_text;
    const std::string ws_api_base_url = "wss://" + host + "/" + version_text + "/ws";

    py::object system = global("system");
    py::object using_raw_code = system.attr("is_using_raw_code")();
    py::object os_name = system.attr("get_os_name")();

    // Called by its module name rather than directly, so the lookup finds whatever that attribute
    // holds. Folders come first, then the tables, then the saved addresses.
    global("__create_system_folders")();
    global("persistance_config").attr("create_tables")();
    global("api_persistance").attr("save")(version, api_base_url, ws_api_base_url);

    py::object subfield = args.attr("subfield");
    // A subfield other than these two installs no packages here, and the run goes on.
    if (subfield.equal(py::str("object-detection")))
        system.attr("pip_install")(kObjectDetectionPackages);
    else if (subfield.equal(py::str("ocr")))
        system.attr("pip_install")(ocr_packages());

    // When running from raw code the setup ends here, after the folders, tables and packages but
    // before the operating system's own steps.
    if (py::bool_(using_raw_code)) {
        global("log").attr("info")("done");
        return;
    }
    // Darwin is the system name of macOS. A name outside these three runs no further setup.
    if (os_name.equal(py::str("Linux")))
        global("linux").attr("run_setup")();
    else if (os_name.equal(py::str("Windows")))
        global("windows").attr("run_setup")();
    else if (os_name.equal(py::str("Darwin")))
        global("macos").attr("run_setup")();
}

}  // namespace

ZORBEL_MODULE(common, m) {
    // The left-hand names are the ones the functions above pass to global, so renaming one here
    // means changing its uses too.
    zorbel::import_all(m, {{"persistance_config", "zorbel.__internal.data.persistance.config"},
                           {"api_persistance", "zorbel.__internal.data.persistance.api"},
                           {"io_operations", "zorbel.__internal.utils.io.operations"},
                           {"system", "zorbel.__internal.utils.system"},
                           {"log", "zorbel.__internal.utils.log"},
                           {"environment", "zorbel.__internal.data.environment"},
                           {"config", "zorbel.__internal.data.config"},
                           // All three are loaded on every system, whichever of them will run.
                           {"linux", "zorbel.__internal.controllers.setup.linux"},
                           {"windows", "zorbel.__internal.controllers.setup.windows"},
                           {"macos", "zorbel.__internal.controllers.setup.macos"}});

    // The hosts and the index address are attributes rather than C++ constants, so a value changed
    // from Python is used on the next call.
    m.attr("PRODUCTION_API_HOST") = "api.zorbel.ai";
    m.attr("DEVELOPMENT_API_HOST") = "dev-api.zorbel.ai";
    m.attr("OCR_WHEEL_INDEX_URL") = "https://www.paddlepaddle.org.cn";

    // run looks this function up under exactly this name.
    m.def("__create_system_folders", &create_system_folders);
    m.def("run", &run, py::arg("args"));
}
