"""Precondition assertions, with a stand-in account store, with assertions on and under -O."""
import json
import subprocess
import sys
import textwrap

from fakes.sanitizer import bare_env

LOGIN_MESSAGE = ("authentication credentials were not provided. Please login first. (if you don't have an "
                 "account, create one at https://zorbel.ai)\n\n    Usage: zorbel login\n")
SETUP_MESSAGE = "please run the zorbel setup before running this command.\n\n    Usage: zorbel setup\n"

# Loads the assertions with a stand-in account store whose answers the snippet sets; every
# check's outcome is printed as one JSON line.
PRELUDE = """
import importlib, json, os, sys, types
answers = {"value": 0}
asked = []
def at_least_one_exists():
    asked.append(1)
    if isinstance(answers["value"], BaseException):
        raise answers["value"]
    return answers["value"]
accounts = types.ModuleType("zorbel.__internal.data.persistance.accounts")
accounts.at_least_one_exists = at_least_one_exists
importlib.import_module("zorbel.__internal.data.persistance")
sys.modules[accounts.__name__] = accounts
asserts = importlib.import_module("zorbel.__internal.utils.asserts")
config = importlib.import_module("zorbel.__internal.data.config")
def outcome(check):
    try:
        check()
        return "pass"
    except AssertionError as error:
        return ["AssertionError", str(error)]
    except Exception as error:
        return [type(error).__name__, str(error)]
"""


def run(code, home, *flags):
    result = subprocess.run([sys.executable, *flags, "-c", PRELUDE + textwrap.dedent(code)],
                            env=bare_env(HOME=str(home), PATH="/usr/bin:/bin"), cwd=home,
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def test_checks(home):
    report = run("""
        report = {"module": [asserts.__file__.endswith(".so"), asserts.accounts_persistance is accounts,
                             asserts.config is config]}
        for value in (0, None, "", [], 1, 3, "yes", RuntimeError("database is locked")):
            answers["value"] = value
            report[repr(value)] = outcome(asserts.is_authenticated)
        report["setup before"] = outcome(asserts.setup_completed)
        os.makedirs(config.system_folder_path)
        report["setup after"] = outcome(asserts.setup_completed)
        def broken():
            raise OSError("disk gone")
        asserts.config = types.SimpleNamespace(system_folder_exists=broken)
        report["setup broken"] = outcome(asserts.setup_completed)
        print(json.dumps(report))
    """, home)
    assert report.pop("module") == [True, True, True]
    failed, passed = ["AssertionError", LOGIN_MESSAGE], "pass"
    assert report == {
        "0": failed, "None": failed, "''": failed, "[]": failed,
        "1": passed, "3": passed, "'yes'": passed,
        "RuntimeError('database is locked')": ["RuntimeError", "database is locked"],
        "setup before": ["AssertionError", SETUP_MESSAGE],
        "setup after": passed,
        "setup broken": ["OSError", "disk gone"],
    }


def test_checks_pass_untouched_with_assertions_off(home):
    report = run("""
        answers["value"] = RuntimeError("must not be asked")
        asserts.config = types.SimpleNamespace(system_folder_exists=lambda: 1 / 0)
        print(json.dumps([outcome(asserts.is_authenticated), outcome(asserts.setup_completed), len(asked),
                          config.system_folder_exists()]))
    """, home, "-O")
    assert report == ["pass", "pass", 0, False]


def test_checks_with_the_real_account_store(run_python, home):
    result = run_python("""
        import importlib, json, os
        asserts = importlib.import_module("zorbel.__internal.utils.asserts")
        config = importlib.import_module("zorbel.__internal.data.config")
        database = importlib.import_module("zorbel.__internal.data.persistance.config")
        accounts = importlib.import_module("zorbel.__internal.data.persistance.accounts")
        def outcome(check):
            try:
                check()
                return "pass"
            except Exception as error:
                return [type(error).__name__, str(error)]
        report = [asserts.accounts_persistance is accounts, outcome(asserts.is_authenticated),
                  outcome(asserts.setup_completed)]
        os.makedirs(config.system_folder_path)
        database.create_tables()
        report += [outcome(asserts.is_authenticated), outcome(asserts.setup_completed)]
        accounts.save("ann", "token", is_main=False)  # any stored account counts, main or not
        report.append(outcome(asserts.is_authenticated))
        print(json.dumps(report))
    """, env={"HOME": str(home)})
    login, setup = ["AssertionError", LOGIN_MESSAGE], ["AssertionError", SETUP_MESSAGE]
    assert json.loads(result.stdout) == [True, login, setup, login, "pass", "pass"]
