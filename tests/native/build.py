"""Compiles the test-only native probe modules beside the tests, as tools/dev-build does."""
import os
import shutil
import subprocess
import sysconfig

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
OUT = os.path.join(ROOT, "tests", "_native", "build")


def build(name):
    """Builds tests/native/<name>.cpp; returns the folder to put on sys.path."""
    source = os.path.join(HERE, name + ".cpp")
    target = os.path.join(OUT, name + sysconfig.get_config_var("EXT_SUFFIX"))
    headers = [os.path.join(ROOT, "native", "include", "zorbel", h)
               for h in os.listdir(os.path.join(ROOT, "native", "include", "zorbel"))]
    newest = max(os.path.getmtime(p) for p in [source, *headers])
    if os.path.exists(target) and os.path.getmtime(target) >= newest:
        return OUT
    os.makedirs(OUT, exist_ok=True)
    includes = subprocess.run(["/usr/bin/python3-config", "--includes"], check=True,
                              capture_output=True, text=True).stdout.split()
    compiler = ["ccache", "g++"] if shutil.which("ccache") else ["g++"]
    subprocess.run([*compiler, "-std=c++20", "-O2", "-Wall", "-Wextra", "-Werror", "-fPIC",
                    "-shared", "-fvisibility=hidden", *includes,
                    "-I" + os.path.join(ROOT, "native", "include"), source, "-o", target + ".tmp"],
                   check=True, env={**os.environ, "CCACHE_DIR": os.path.join(ROOT, ".ccache")})
    os.replace(target + ".tmp", target)
    return OUT
