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
