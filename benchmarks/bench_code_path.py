"""PATH and memory over many raw-code sessions of one algorithm: each cycle loads the code
folder, imports its package and unloads it, as a long-running machine agent does for every
session. Prints the length of PATH and the process's resident memory every `--every` cycles
(target: PATH as long as after the first load, and memory within 4 MiB of the first report).

    .venv/bin/python -P benchmarks/bench_code_path.py [--cycles 1500] [--every 300]
"""
import argparse
import importlib
import os
import sys
import tempfile

TARGET_MIB = 4
# A folder name as long as an installed algorithm's version folder.
FOLDER = "algorithms/detector-large-v3/versions/3f2b7c9e-1d4a-4e2b-9a77-0c5d1e8f6a21/code"


def resident_mib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise RuntimeError("no VmRSS in /proc/self/status")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cycles", type=int, default=1500)
    parser.add_argument("--every", type=int, default=300)
    options = parser.parse_args()
    system = importlib.import_module("zorbel.__internal.utils.system")
    with tempfile.TemporaryDirectory() as root:
        code = os.path.join(root, FOLDER)
        os.makedirs(os.path.join(code, "detector"))
        with open(os.path.join(code, "detector", "__init__.py"), "w") as module:
            module.write("class Model:\n    pass\n")
        path_before = len(os.environ["PATH"])
        first_mib = None
        print(f"PATH before the first load: {path_before} characters")
        for cycle in range(1, options.cycles + 1):
            system.load_code_path(code)
            importlib.import_module("detector")
            system.unload_code_path(code)
            if cycle == 1 or cycle % options.every == 0:
                mib = resident_mib()
                first_mib = mib if first_mib is None else first_mib
                print(f"after {cycle:5d} cycles: PATH {len(os.environ['PATH']):7d} characters, "
                      f"resident {mib:6.1f} MiB")
        growth = resident_mib() - first_mib
        print(f"memory growth since the first cycle: {growth:.1f} MiB (target: at most {TARGET_MIB} MiB)")


if __name__ == "__main__":
    sys.exit(main())
