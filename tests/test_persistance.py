"""Local settings and persistence: accounts, installed algorithms, token store, stored endpoints,
usage store and the environment name, on real SQLite and shelve files."""
import os
import sqlite3
import stat
import subprocess
import sys
import textwrap

import pytest
from sqlalchemy import event

from conftest import load

persistance_config = load("zorbel.__internal.data.persistance.config")
accounts = load("zorbel.__internal.data.persistance.accounts")
algorithms = load("zorbel.__internal.data.persistance.algorithms")
user_auth = load("zorbel.__internal.data.user.authentication")


@pytest.fixture
def db(tmp_path, monkeypatch):
    """A fresh database file with its tables, behind the process's one session."""
    session = persistance_config.session
    session.close()
    path = tmp_path / "zorbel.db"
    monkeypatch.setattr(persistance_config, "database_path", str(path))
    persistance_config.create_tables()
    yield path
    session.rollback()
    session.close()


def rows(path, sql):
    """Reads the committed state straight from the file, beside the session."""
    with sqlite3.connect(path) as connection:
        return connection.execute(sql).fetchall()


def accounts_on_disk(path):
    return rows(path, "SELECT username, token, is_main, project_key FROM accounts ORDER BY username")


@pytest.fixture
def commits():
    count = []
    listener = lambda session: count.append(1)  # noqa: E731
    event.listen(persistance_config.session, "after_commit", listener)
    yield count
    event.remove(persistance_config.session, "after_commit", listener)


def message_of(excinfo):
    return str(excinfo.value)


# --- accounts -----------------------------------------------------------------------------------

def test_empty_store(db, commits):
    assert accounts.at_least_one_exists() is False
    assert accounts.get() is None and accounts.get("alice") is None
    accounts.update_project("p1")
    for call in (lambda: accounts.update("t"), lambda: accounts.remove()):
        with pytest.raises(load("zorbel.__internal.data.persistance.exceptions").AccountDoesNotExist) as excinfo:
            call()
        assert message_of(excinfo) == "the account None does not exist"
    assert commits == [] and accounts_on_disk(db) == []


def test_save_get_and_refused_duplicate(db, commits):
    exceptions = load("zorbel.__internal.data.persistance.exceptions")
    accounts.save("alice", "t1")
    assert len(commits) == 1
    assert accounts.get("alice").token == "t1" and accounts.get().username == "alice"
    with pytest.raises(exceptions.AlgorithmAlreadyExists) as excinfo:
        accounts.save("alice", "t2", is_main=False)
    assert message_of(excinfo) == "the account alice already exists"
    assert len(commits) == 1
    assert accounts_on_disk(db) == [("alice", "t1", 1, None)]


@pytest.mark.parametrize("call", [
    lambda: accounts.save("alice", "TOKEN-123", is_main=True, extra=1),
    lambda: accounts.update("TOKEN-123", "alice", True, 4),
])
def test_wrong_calls_never_echo_the_token(db, call):
    with pytest.raises(TypeError) as excinfo:
        call()
    assert "incompatible function arguments" in str(excinfo.value)
    assert "TOKEN-123" not in str(excinfo.value)
    assert accounts_on_disk(db) == []


def test_empty_user_name_selects_the_main_account(db):
    exceptions = load("zorbel.__internal.data.persistance.exceptions")
    accounts.save("", "t0")  # no main account yet: stored under the empty name
    assert accounts.get("").username == "" and accounts.get() is accounts.get("")
    with pytest.raises(exceptions.AlgorithmAlreadyExists) as excinfo:
        accounts.save("", "t1")
    assert message_of(excinfo) == "the account  already exists"
    with pytest.raises(exceptions.AccountDoesNotExist) as excinfo:
        accounts.remove(42)
    assert message_of(excinfo) == "the account 42 does not exist"


def test_non_main_account_counts_as_logged_in(db):
    accounts.save("alice", "t1", False)
    assert accounts.at_least_one_exists() is True
    assert accounts.get() is None


def test_only_one_main_account(db, commits):
    accounts.save("alice", "t1")
    accounts.save("bob", "t2")
    assert [(name, main) for name, _, main, _ in accounts_on_disk(db)] == [("alice", 0), ("bob", 1)]
    accounts.update("t3", "alice")
    assert accounts_on_disk(db) == [("alice", "t3", 1, None), ("bob", "t2", 0, None)]
    assert accounts.get().username == "alice"
    assert len(commits) == 3  # the demotion rides in the same commit


def test_update_and_project_of_the_main_account(db):
    accounts.save("alice", "t1")
    accounts.save("bob", "t2", is_main=False)
    accounts.update_project("p1")
    accounts.update("t4", "alice", is_main=False)  # clears the main flag
    assert accounts.get() is None
    accounts.update_project("p2")  # no main account: nothing happens
    assert accounts_on_disk(db) == [("alice", "t4", 0, "p1"), ("bob", "t2", 0, None)]


def test_remove_by_name_and_main(db):
    accounts.save("alice", "t1", False)
    accounts.save("bob", "t2")
    accounts.save("carol", "t3", False)
    accounts.remove("carol")
    accounts.remove()
    assert accounts_on_disk(db) == [("alice", "t1", 0, None)]


# --- token store --------------------------------------------------------------------------------

def test_token_store_agrees_with_accounts(db):
    user_auth.save_authorization_token("alice", "t1")
    assert accounts.at_least_one_exists() and user_auth.get_authorization_token() == "t1"
    user_auth.save_authorization_token("alice", "t2")  # a new token for the same user
    assert user_auth.get_authorization_token() == "t2"
    accounts.save("bob", "t3", False)
    user_auth.remove_authorization_token()
    assert accounts.at_least_one_exists() is False and accounts_on_disk(db) == []


def test_of_several_main_accounts_the_latest_saved_is_the_main_one(db):
    # What two logins at once could leave behind; neither name order gives the latest.
    with sqlite3.connect(db) as connection:
        connection.executemany("INSERT INTO accounts (username, token, is_main) VALUES (?, ?, 1)",
                               [("carol", "t-carol"), ("alice", "t-alice"), ("bob", "t-bob")])
    assert accounts.get().username == "bob" and accounts.get("").username == "bob"
    assert user_auth.get_authorization_token() == "t-bob"
    accounts.remove()
    assert accounts.get().username == "alice" and user_auth.get_authorization_token() == "t-alice"


TOKEN_WRITER = """
    import os, sys, time
    from zorbel.__internal.data.user import authentication
    role, rounds = sys.argv[1], int(sys.argv[2])
    open(role, "w").close()  # both start together
    while not all(os.path.exists(name) for name in ("save", "remove")):
        time.sleep(0.001)
    failures = []
    for round in range(rounds):
        try:
            if role == "save":
                authentication.save_authorization_token("alice", f"tok-{round}")
            else:
                authentication.remove_authorization_token()
        except Exception as error:
            failures.append(f"{type(error).__name__}: {error}")
    print(len(failures), failures[:3])
"""


def test_token_saves_and_removals_in_two_processes_at_once(tmp_path):
    home = tmp_path / "home"
    env = dict(os.environ, HOME=str(home))
    subprocess.run([sys.executable, "-c", textwrap.dedent("""
        import os
        from zorbel.__internal.data import config
        os.makedirs(config.system_folder_path)
        from zorbel.__internal.data.persistance import config as persistance_config
        persistance_config.create_tables()
        """)], env=env, cwd=tmp_path, check=True, timeout=60)
    writers = [subprocess.Popen([sys.executable, "-c", textwrap.dedent(TOKEN_WRITER), role, "300"],
                                env=env, cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)
               for role in ("save", "remove")]
    for writer in writers:
        out, err = writer.communicate(timeout=240)
        assert (writer.returncode, out) == (0, "0 []\n"), err
    # Whichever came last, what is stored is whole: no account, or alice with her latest token.
    assert rows(home / ".zorbel" / "zorbel.db", "SELECT username, token, is_main FROM accounts") in (
        [], [("alice", "tok-299", 1)])


# --- before setup: no database file -------------------------------------------------------------

@pytest.mark.parametrize("folder_exists", [False, True], ids=["no system folder", "no database"])
def test_before_setup_reads_find_nothing_and_writes_fail(tmp_path, monkeypatch, folder_exists):
    session = persistance_config.session
    session.close()
    folder = tmp_path / "system"
    if folder_exists:
        folder.mkdir()
    path = folder / "zorbel.db"
    monkeypatch.setattr(persistance_config, "database_path", str(path))
    try:
        assert accounts.at_least_one_exists() is False
        assert accounts.get() is None and accounts.get("alice") is None and algorithms.get("yolo") is None
        accounts.update_project("p1")
        user_auth.remove_authorization_token()
        with pytest.raises(AssertionError, match="Please login first"):
            load("zorbel.__internal.utils.asserts").is_authenticated()
        for write in (lambda: accounts.save("alice", "t1"),
                      lambda: user_auth.save_authorization_token("alice", "t1"),
                      lambda: algorithms.save("yolo", "cv", "od", "yolov8")):
            with pytest.raises(FileNotFoundError) as excinfo:
                write()
            assert excinfo.value.filename == str(path)
        assert not path.exists()  # neither reads nor failed writes leave an empty database behind
        # The failed writes left the one session usable: setup, then the same writes succeed.
        folder.mkdir(exist_ok=True)
        persistance_config.create_tables()
        user_auth.save_authorization_token("alice", "t1")
        algorithms.save("yolo", "cv", "od", "yolov8")
        assert accounts_on_disk(path) == [("alice", "t1", 1, None)] and algorithms.get("yolo") is not None
    finally:
        session.rollback()
        session.close()


def test_failed_commit_leaves_the_session_usable(db):
    accounts.save("alice", "t1")
    session = persistance_config.session
    session.add(load("zorbel.__internal.data.persistance.models").Account(username="alice", token="t2", is_main=False))
    with pytest.raises(Exception, match="UNIQUE"):
        session.commit()
    accounts.save("bob", "t3", False)
    assert accounts_on_disk(db) == [("alice", "t1", 1, None), ("bob", "t3", 0, None)]


# --- installed algorithms -----------------------------------------------------------------------

def test_algorithm_round_trip(db, commits):
    assert algorithms.get("yolo") is None
    algorithms.save("yolo", "computer-vision", "object-detection", "yolov8")
    algorithms.save(name="ocr-net", field_name="computer-vision", subfield_name="ocr", label_format="paddleocr")
    assert len(commits) == 2
    record = algorithms.get("yolo")
    assert (record.name, record.field_name, record.subfield_name, record.label_format) == \
        ("yolo", "computer-vision", "object-detection", "yolov8")
    algorithms.delete("yolo")
    algorithms.delete("never-saved")  # nothing to do
    assert algorithms.get("yolo") is None
    assert rows(db, "SELECT * FROM algorithms") == [("ocr-net", "computer-vision", "ocr", "paddleocr")]
    assert len(commits) == 3


@pytest.mark.parametrize("values", [
    ("cv2", "od2", "yolo_darknet"),  # other values
    ("cv", "od", "yolov8"),          # the same values again
])
def test_algorithm_replaced_in_one_commit(db, commits, values):
    algorithms.save("yolo", "cv", "od", "yolov8")
    algorithms.save("yolo", *values)
    assert len(commits) == 2
    assert rows(db, "SELECT * FROM algorithms") == [("yolo", *values)]


def test_failed_replacement_keeps_the_old_record(db, monkeypatch):
    algorithms.save("yolo", "cv", "od", "yolov8")

    def refuse(**fields):
        raise ValueError("bad record")

    monkeypatch.setattr(algorithms, "Algorithm", refuse)
    with pytest.raises(ValueError):
        algorithms.save("yolo", "cv2", "od2", "yolo_darknet")
    persistance_config.session.commit()  # nothing of the failed call is left pending either
    assert rows(db, "SELECT * FROM algorithms") == [("yolo", "cv", "od", "yolov8")]


# --- the database file, across processes --------------------------------------------------------

def test_database_file_mode_and_later_runs(home, run_python):
    run_python("""
        import importlib, os
        config = importlib.import_module("zorbel.__internal.data.config")
        os.makedirs(config.system_folder_path)
        importlib.import_module("zorbel.__internal.data.persistance.config").create_tables()
        importlib.import_module("zorbel.__internal.data.user.authentication").save_authorization_token("alice", "t1")
        importlib.import_module("zorbel.__internal.data.persistance.api").save("v2", "https://h.test/v2", "wss://h.test/v2/ws")
    """, env={"HOME": str(home)})
    database = home / ".zorbel" / "zorbel.db"
    assert stat.S_IMODE(os.stat(database).st_mode) == 0o600
    result = run_python("""
        import importlib
        accounts = importlib.import_module("zorbel.__internal.data.persistance.accounts")
        user_auth = importlib.import_module("zorbel.__internal.data.user.authentication")
        api = importlib.import_module("zorbel.__internal.data.persistance.api")
        print(accounts.at_least_one_exists(), user_auth.get_authorization_token(), api.get().get_version())
        importlib.import_module("zorbel.__internal.data.persistance.config").create_tables()  # again: rows stay
        user_auth.remove_authorization_token()
    """, env={"HOME": str(home)})
    assert result.stdout.split() == ["True", "t1", "v2"]
    assert rows(database, "SELECT count(*) FROM accounts") == [(0,)]


# --- usage store --------------------------------------------------------------------------------

def test_usage_store_opened_once_and_written_back_at_exit(home, run_python):
    pytest.importorskip("zorbel.__internal.utils.io.operations")
    result = run_python("""
        import importlib, os, types
        usage = importlib.import_module("zorbel.__internal.data.algorithm.usage")
        config = importlib.import_module("zorbel.__internal.data.config")
        assert usage.get_shelve() is None and usage.usage_shelve is None  # no system folder yet
        os.makedirs(config.system_folder_path)
        store = usage.get_shelve()
        assert store is not None and usage.get_shelve() is store
        a = types.SimpleNamespace(field_name="cv", subfield_name="od", name="a")
        b = types.SimpleNamespace(field_name="cv", subfield_name="od", name="b")
        usage.get_usage_from_shelve(a)
        store["cv"]["od"]["a"]["inference_count"] = 7
        usage.get_usage_from_shelve(a)
        usage.get_usage_from_shelve(b)
        assert usage.reports == {}
    """, env={"HOME": str(home)})
    assert result.stdout == "" and result.stderr == ""
    read = run_python("""
        import importlib, shelve
        config = importlib.import_module("zorbel.__internal.data.config")
        with shelve.open(config.algorithms_usage_shelve_path, "r") as store:
            print(dict(store))
    """, env={"HOME": str(home)})
    assert read.stdout.strip() == repr({"cv": {"od": {
        "a": {"inference_count": 7, "inference_time": 0},
        "b": {"inference_count": 0, "inference_time": 0}}}})


def test_usage_without_store_fails_and_creates_nothing(home, run_python):
    pytest.importorskip("zorbel.__internal.utils.io.operations")
    result = run_python("""
        import importlib, types
        usage = importlib.import_module("zorbel.__internal.data.algorithm.usage")
        try:
            usage.get_usage_from_shelve(types.SimpleNamespace(field_name="cv", subfield_name="od", name="a"))
        except Exception as error:
            print(type(error).__name__)
    """, env={"HOME": str(home)})
    assert result.stdout.strip() and not (home / ".zorbel").exists()


# --- environment name ---------------------------------------------------------------------------

@pytest.mark.parametrize("value, name", [
    (None, "production"),
    ("development", "development"),
    ("Development", "Development"),
    ("development ", "development "),
    ("", ""),
])
def test_environment_name_fixed_at_import(run_python, monkeypatch, value, name):
    if value is None:
        monkeypatch.delenv("ZORBEL_ENVIRONMENT", raising=False)
    else:
        monkeypatch.setenv("ZORBEL_ENVIRONMENT", value)
    result = run_python("""
        import importlib, os
        environment = importlib.import_module("zorbel.__internal.data.environment")
        os.environ["ZORBEL_ENVIRONMENT"] = "changed later"
        print(repr(environment.NAME))
    """)
    assert result.stdout.strip() == repr(name)
