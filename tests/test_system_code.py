"""The raw-code switch and loading, importing from and unloading algorithm code folders; each
scenario runs in a fresh interpreter, since it changes the module search path and registry."""
import pytest

PRELUDE = """
import importlib, os, sys
system = importlib.import_module("zorbel.__internal.utils.system")
code = os.environ["CODE_FOLDER"]
"""


@pytest.fixture
def code_folder(tmp_path):
    """An algorithm's code folder: a package with a submodule, a plain module, a package that
    nobody imports, and a module that shares its name with a library module."""
    code = tmp_path / "algorithm code"
    (code / "detector").mkdir(parents=True)
    (code / "detector" / "__init__.py").write_text("VERSION = 1\n")
    (code / "detector" / "model.py").write_text(
        "class Model:\n    generation = 1\n\ndef build():\n    return Model()\n\nLIMIT = 7\n")
    (code / "helpers.py").write_text("HELP = True\n")
    (code / "unused").mkdir()
    (code / "unused" / "__init__.py").write_text(
        "import os\nopen(os.path.join(os.path.dirname(__file__), 'imported'), 'w').close()\n")
    (code / "textwrap.py").write_text("SHADOW = True\n")
    return code


def run(run_python, snippet, code):
    return run_python(PRELUDE + snippet, env={"CODE_FOLDER": str(code)})


def test_switch(run_python, tmp_path):
    run(run_python, """
assert system.is_using_raw_code() is True
zero = 0
system.set_using_raw_code(zero)
assert system.is_using_raw_code() is zero and system.using_raw_code is zero
system.using_raw_code = "containers"
assert system.is_using_raw_code() == "containers"
system.set_using_raw_code(value=True)
assert system.is_using_raw_code() is True
""", tmp_path)


def test_load_import_and_unload(run_python, code_folder):
    run(run_python, """
import textwrap                        # the library module, registered before the folder loads
path_before = os.environ["PATH"]
first = sys.path[0]
system.load_code_path(code)
assert sys.path[0] == first and sys.path[1] == code
assert os.environ["PATH"] == path_before + os.pathsep + code

Model = system.import_class("detector.model", "Model")
assert Model.generation == 1 and Model.__module__ == "detector.model"
assert system.import_class(module="detector.model", class_name="LIMIT") == 7
build = system.import_class("detector.model", "build")
assert isinstance(build(), Model)
held = sys.modules["detector.model"]

system.unload_code_path(code)
assert "detector" not in sys.modules and "detector.model" not in sys.modules
assert vars(held) == {}                               # emptied, also for whoever still holds it
assert os.path.exists(os.path.join(code, "unused", "imported"))  # the walk imported it ...
assert "unused" not in sys.modules                    # ... and then forgot it
assert "helpers" not in sys.modules                   # never imported: skipped
assert sys.modules["textwrap"] is textwrap and hasattr(textwrap, "dedent")  # a library stays
assert code not in sys.path
assert os.environ["PATH"] == path_before + os.pathsep + code  # PATH keeps the entry

# The next load imports the code afresh.
with open(os.path.join(code, "detector", "model.py"), "a") as f:
    f.write("Model.generation = 2\\n")
system.load_code_path(code)
assert system.import_class("detector.model", "Model").generation == 2
""", code_folder)


def test_search_path_bookkeeping(run_python, code_folder):
    run(run_python, """
path_before = os.environ["PATH"]
system.load_code_path(code)
system.load_code_path(code)
assert sys.path.count(code) == 2
assert os.environ["PATH"] == path_before + os.pathsep + code
system.unload_code_path(code)
assert sys.path.count(code) == 1 and sys.path[1] == code
assert os.environ["PATH"] == path_before + os.pathsep + code
system.unload_code_path(code)

# Spelled with a trailing separator: the modules are forgotten, the entry stays.
system.load_code_path(code)
import detector
system.unload_code_path(code + "/")
assert "detector" not in sys.modules and sys.path.count(code) == 1
sys.path.remove(code)

# Not on the search path: the modules found under the folder are forgotten all the same.
sys.path.append(code)
import detector
sys.path.remove(code)
saved = list(sys.path)
system.unload_code_path(code)
assert "detector" not in sys.modules and sys.path == saved

# A folder that does not exist finds nothing to forget; its entry is still removed.
sys.path.append(code)
import detector
sys.path.remove(code)
missing = code + "-gone"
system.load_code_path(missing)
system.unload_code_path(missing)
assert "detector" in sys.modules and missing not in sys.path

# With an empty search path the folder becomes its only entry.
sys.path[:] = []
system.load_code_path(code)
assert sys.path == [code]
""", code_folder)


def test_path_lists_a_folder_once_however_many_sessions_load_it(run_python, code_folder):
    run(run_python, """
# Entries compare as strings: the folder spelled with a trailing separator is another entry.
listed = [os.path.dirname(code), code + os.sep, "/bin"]
os.environ["PATH"] = os.pathsep.join(listed)
system.load_code_path(code)
first = os.pathsep.join(listed + [code])
assert os.environ["PATH"] == first                 # a first load puts it last
for folder in (code, code + os.sep, os.path.dirname(code)):
    system.load_code_path(folder)                  # listed already: not added again
    assert os.environ["PATH"] == first
    assert sys.path[1] == folder                   # the search path still takes each load
del sys.path[1:5]

for _ in range(1500):                              # sessions of a long-running agent
    system.load_code_path(code)
    import detector.model
    system.unload_code_path(code)
assert os.environ["PATH"] == first and code not in sys.path
""", code_folder)


def test_failures(run_python, code_folder):
    run(run_python, """
import json
system.load_code_path(code)
for module, name, error in [("detector.model", "Missing", AttributeError),
                            ("no_such_module_here", "X", ModuleNotFoundError),
                            (".model", "Model", TypeError)]:
    try:
        system.import_class(module, name)
    except error:
        pass
    else:
        raise AssertionError((module, name))
for call in [lambda: system.load_code_path(), lambda: system.unload_code_path(code, code),
             lambda: system.import_class("json")]:
    try:
        call()
    except TypeError:
        pass
    else:
        raise AssertionError("argument count not checked")

# Deciding whether a registered module came from the folder lets an interrupt through.
import types
class Interrupting(types.ModuleType):
    def __getattr__(self, name):
        raise KeyboardInterrupt
sys.modules["helpers"] = Interrupting("helpers")
try:
    system.unload_code_path(code)
except KeyboardInterrupt:
    assert "helpers" in sys.modules
else:
    raise AssertionError("interrupt swallowed")
del sys.modules["helpers"]

# Without PATH the search path has already taken the folder when the key error comes.
del os.environ["PATH"]
try:
    system.load_code_path(code + "2")
except KeyError:
    assert sys.path[1] == code + "2"
else:
    raise AssertionError("PATH missing")
""", code_folder)
