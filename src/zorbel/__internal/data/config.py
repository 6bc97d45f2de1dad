"""The system folder layout: where the machine's local files live.

The system folder sits in the user's home folder, so a process started with another HOME gets
a fresh system folder (and with it a fresh database, token store and usage store).
"""
import os

system_folder_name = ".zorbel"
system_folder_path = os.path.join(os.path.expanduser("~"), system_folder_name)

tmp_folder_path = os.path.join(system_folder_path, "tmp")
inputs_folder_path = os.path.join(system_folder_path, "inputs")
outputs_folder_path = os.path.join(system_folder_path, "outputs")

# Left behind by an interrupted installation; setup removes it before creating the folders.
installation_folder = os.path.join(system_folder_path, "installation")

database_path = os.path.join(system_folder_path, "zorbel.db")
algorithms_usage_shelve_path = os.path.join(system_folder_path, "algorithms-usage")

# Folder name of the platform's own dataset format (beside "yolo_darknet", "yolov8", ...).
dataset_format_path_name = "zorbel"
algorithm_code_folder_name = "code"


def get_system_folder_path():
    return system_folder_path


def system_folder_exists():
    return os.path.isdir(system_folder_path)


def set_inputs_folder_path(path):
    global inputs_folder_path
    inputs_folder_path = path


def set_outputs_folder_path(path):
    global outputs_folder_path
    outputs_folder_path = path



# The layout of a subfield's folder, "<system folder>/<field>/<subfield>":
#   datasets/<dataset>/formats/<label format>            a dataset in each of its label formats
#   algorithms/<algorithm>/<algorithm_code_folder_name>  an installed algorithm's code
#   algorithms/<algorithm>/versions/<version>            one of its versions
#   .../versions/<version>/training/<dataset>/<experiment>/<weights version>
# The functions read this module's names at every call, so tests can replace them.


def get_datasets_folder_path(field_name, subfield_name):
    return os.path.join(get_system_folder_path(), field_name, subfield_name, "datasets")


def get_dataset_path(field_name, subfield_name, dataset):
    return os.path.join(get_datasets_folder_path(field_name, subfield_name), dataset)


def get_dataset_formats_path(dataset_path):
    return os.path.join(dataset_path, "formats")


def get_dataset_format_path(dataset_path, label_format):
    """A dataset's folder for one label format (dataset_format_path_name: the platform's own)."""
    return os.path.join(get_dataset_formats_path(dataset_path), label_format)


def get_algorithm_path(field_name, subfield_name, algorithm_name):
    return os.path.join(get_system_folder_path(), field_name, subfield_name, "algorithms", algorithm_name)


def get_algorithm_code_path(field_name, subfield_name, algorithm_name):
    return os.path.join(get_algorithm_path(field_name, subfield_name, algorithm_name),
                        algorithm_code_folder_name)


def get_algorithm_version_path(field_name, subfield_name, algorithm_name, version):
    return os.path.join(get_algorithm_path(field_name, subfield_name, algorithm_name), "versions", version)


def get_training_path(version_path, *pieces):
    """A version's training folder, or the place in it that `pieces` (dataset, experiment,
    weights version) name."""
    return os.path.join(version_path, "training", *pieces)
