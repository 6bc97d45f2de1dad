"""Lists the package's sources for meson: one line per file, "ext <path>" for an
extension module (a .cpp directly in the package tree), "py <path>" for a Python module or
"data <path>" for a data file a module reads beside itself (.txt)."""
import os
import sys

root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
os.chdir(os.path.join(root, "src"))
for folder, dirs, files in os.walk("zorbel"):
    dirs[:] = sorted(d for d in dirs if not d.startswith((".", "__pycache__")))
    for name in sorted(files):
        path = os.path.join(folder, name)
        if name.endswith(".cpp"):
            sys.stdout.write("ext " + path + "\n")
        elif name.endswith(".py"):
            sys.stdout.write("py " + path + "\n")
        elif name.endswith(".txt"):
            sys.stdout.write("data " + path + "\n")
