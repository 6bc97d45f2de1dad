"""File and folder operations with their own exceptions, archives (hostile members included),
data files, persistent dictionaries, chunked reads and console input."""
import getpass
import io
import os
import pathlib
import shutil
import subprocess
import sys
import tarfile
import textwrap
import threading
import types
import zipfile

import pytest

from conftest import load

op = load("zorbel.__internal.utils.io.operations")
exc = load("zorbel.__internal.utils.io.exceptions")


@pytest.fixture
def here(tmp_path, monkeypatch):
    """Works in a fresh current folder, so relative paths show as passed."""
    monkeypatch.chdir(tmp_path)
    return tmp_path


def test_module_shape():
    assert op.__file__.endswith(".so")
    assert op.exceptions is exc and op.getpass is getpass.getpass
    names = ["FolderCreationError", "FolderCopyError", "FileCopyError", "FileRenameError", "FileRemovalError",
             "FolderRemovalError", "JSONFileCreationError", "JSONFileParseError", "YAMLFileParseError",
             "YAMLFileCreationError", "TXTFileCreationError"]
    for name in names:
        error = getattr(exc, name)("couldn't x")
        assert isinstance(error, Exception) and str(error) == "couldn't x"


# ---- guarded operations -----------------------------------------------------------------------


def make(here):
    (here / "file").write_text("data")
    (here / "folder").mkdir()
    (here / "folder" / "inner").write_text("x")
    (here / "full").mkdir()
    (here / "full" / "f").write_text("y")


@pytest.mark.parametrize("call, cls, message", [
    (lambda: op.create_folder_if_it_doesnt_exist("file"), "FolderCreationError", "couldn't create file"),
    (lambda: op.copy_folder("folder", "full"), "FolderCopyError", "couldn't copy folder from folder to full"),
    (lambda: op.copy_folder("missing", "new"), "FolderCopyError", "couldn't copy folder from missing to new"),
    (lambda: op.copy_file("file", "folder"), "FileCopyError", "couldn't copy file from file to folder"),
    (lambda: op.copy_file("file", "file"), "FileCopyError", "couldn't copy file from file to file"),
    (lambda: op.rename_file("missing", "other"), "FileRenameError", "couldn't rename missing to other"),
    (lambda: op.rename_folder("folder", "full"), "FileRenameError", "couldn't rename folder to full"),
    (lambda: op.remove_file("folder"), "FileRemovalError", "couldn't remove folder"),
    (lambda: op.remove_folder("missing"), "FolderRemovalError", "couldn't remove missing"),
    (lambda: op.remove_folder_if_it_exists("file"), "FolderRemovalError", "couldn't remove file"),
    (lambda: op.remove_file(pathlib.Path("missing")), "FileRemovalError", "couldn't remove missing"),
])
def test_guarded_failures(here, call, cls, message):
    make(here)
    try:
        raise LookupError("the caller's own, being handled")
    except LookupError:
        with pytest.raises(getattr(exc, cls)) as raised:
            call()
    assert type(raised.value) is getattr(exc, cls) and str(raised.value) == message
    # The library's error is kept only as the one being handled (not the caller's own).
    assert isinstance(raised.value.__context__, OSError) and raised.value.__cause__ is None
    assert sorted(os.listdir(here)) == ["file", "folder", "full"]
    assert (here / "full" / "f").read_text() == "y" and os.listdir(here / "full") == ["f"]


def test_guarded_successes(here):
    make(here)
    (here / "dangling").symlink_to(here / "nothing")
    op.create_folder_if_it_doesnt_exist("folder")  # exists: nothing changes
    op.create_folder_if_it_doesnt_exist("a/b/c")
    op.copy_folder("folder", "deep/copy")
    op.copy_file("file", "copy")
    op.rename_file("copy", "renamed")
    op.rename_folder("deep", "deeper")
    op.remove_folder_if_it_exists("missing")
    op.remove_folder_if_it_exists("dangling")
    assert (here / "a/b/c").is_dir() and (here / "deeper/copy/inner").read_text() == "x"
    assert (here / "renamed").read_text() == "data" and (here / "dangling").is_symlink()
    op.remove_file("renamed")
    op.remove_folder("deeper")
    op.remove_folder_if_it_exists("a")
    assert sorted(os.listdir(here)) == ["dangling", "file", "folder", "full"]


def test_the_guard_takes_the_interrupt_but_not_exit(monkeypatch):
    def interrupted(*args):
        raise KeyboardInterrupt

    def exiting(*args):
        raise SystemExit(3)

    monkeypatch.setattr(op, "shutil", types.SimpleNamespace(copytree=interrupted, rmtree=exiting))
    with pytest.raises(exc.FolderCopyError) as raised:
        op.copy_folder("a", "b")
    assert isinstance(raised.value.__context__, KeyboardInterrupt)
    with pytest.raises(SystemExit):
        op.remove_folder("a")


def test_the_class_is_looked_up_when_reporting(monkeypatch, here):
    monkeypatch.setattr(op, "exceptions", types.SimpleNamespace())
    op.create_folder_if_it_doesnt_exist("fine")  # success needs no class
    with pytest.raises(AttributeError):
        op.remove_file("missing")


def test_list_operations_stop_at_the_first_failure(here):
    (here / "blocker").write_text("")
    with pytest.raises(exc.FolderCreationError) as raised:
        op.create_folders_if_they_dont_exist(["one", "blocker/two", "three"])
    assert str(raised.value) == "couldn't create blocker/two"
    assert (here / "one").is_dir() and not (here / "three").exists()
    for name in ("a", "c"):
        (here / name).write_text("")
    with pytest.raises(exc.FileRemovalError) as raised:
        op.remove_files(iter(["a", "b", "c"]))
    assert str(raised.value) == "couldn't remove b"
    assert not (here / "a").exists() and (here / "c").exists()
    op.create_folders_if_they_dont_exist([])
    op.remove_files([])


def test_move_and_copy_file_lists(here):
    (here / "dest").mkdir()
    for name in ("a", "b"):
        (here / name).write_text("new " + name)
    (here / "dest" / "a").write_text("old a")
    op.copy_files_to_folder(["a", "b"], "dest")  # replaces a file of the same name
    assert (here / "dest/a").read_text() == "new a" and (here / "dest/b").read_text() == "new b"
    (here / "c").write_text("c")
    with pytest.raises(shutil.Error):  # the library's own error, not a package exception
        op.move_files_to_folder(["c", "a", "b"], "dest")
    assert (here / "dest/c").exists() and (here / "a").exists() and (here / "b").exists()


# ---- archives ----------------------------------------------------------------------------------


def test_zip_round_trip(here):
    (here / "data/sub").mkdir(parents=True)
    (here / "data/sub/f.txt").write_text("hello")
    (here / "data/top").write_text("top")
    assert op.zip_folder("data") == "data.zip"
    with zipfile.ZipFile("data.zip") as archive:
        assert sorted(archive.namelist()) == ["sub/", "sub/f.txt", "top"]
        assert all(i.compress_type == zipfile.ZIP_DEFLATED for i in archive.infolist() if not i.is_dir())
    (here / "data/top").unlink()
    assert op.zip_folder("data") == "data.zip"  # replaces the archive
    with zipfile.ZipFile("data.zip") as archive:
        assert sorted(archive.namelist()) == ["sub/", "sub/f.txt"]
    (here / "out").mkdir()
    op.unzip_file("data.zip", "out")
    assert (here / "out/sub/f.txt").read_text() == "hello" and os.listdir(here / "out") == ["sub"]


def test_zip_folder_edges(here):
    (here / "data").mkdir()
    assert op.zip_folder("data/") == "data.zip"  # beside the folder, not inside it
    assert os.listdir(here / "data") == []
    with zipfile.ZipFile("data.zip") as archive:
        assert archive.namelist() == []
    (here / "plain").write_text("")
    for source, error in (("missing", FileNotFoundError), ("plain", NotADirectoryError)):
        with pytest.raises(error):
            op.zip_folder(source)
        assert not (here / (source + ".zip")).exists()


def test_unzip_failures_and_absent_destination(here):
    (here / "notes.txt").write_text("x")
    with pytest.raises(shutil.ReadError):
        op.unzip_file("notes.txt", "out")
    (here / "fake.zip").write_text("not a zip")
    with pytest.raises(shutil.ReadError):
        op.unzip_file("fake.zip", "out")
    assert not (here / "out").exists()
    with tarfile.open("good.tar.gz", "w:gz") as archive:
        archive.add("notes.txt", "nested/notes.txt")
    op.unzip_file("good.tar.gz", "new/out")
    assert (here / "new/out/nested/notes.txt").read_text() == "x"


def tar_member(archive, name, kind=tarfile.REGTYPE, data=b"evil", linkname=""):
    member = tarfile.TarInfo(name)
    member.type, member.linkname = kind, linkname
    member.size = len(data) if kind == tarfile.REGTYPE else 0
    archive.addfile(member, io.BytesIO(data) if kind == tarfile.REGTYPE else None)


def refused(capsys, archive):
    """The member names of the warning lines, in order."""
    prefix = f"warning: not extracted from {archive}: "
    lines = capsys.readouterr().err.splitlines()
    assert all(line.startswith(prefix) for line in lines), lines
    return [line[len(prefix):].rsplit(" (", 1)[0] for line in lines]


@pytest.mark.parametrize("suffix", [".tar", ".tar.gz", ".tgz", ".tar.bz2", ".tar.xz"])
def test_hostile_tar_members_are_skipped(tmp_path, suffix, capsys):
    root = tmp_path / "root"
    dest = root / "dest"
    (root / "outside").mkdir(parents=True)
    dest.mkdir()
    # A link already in the destination that points out must not be written through either.
    (dest / "pre").symlink_to(root / "outside")
    path = tmp_path / ("hostile" + suffix)
    mode = {".tar": "w", ".tar.gz": "w:gz", ".tgz": "w:gz", ".tar.bz2": "w:bz2", ".tar.xz": "w:xz"}[suffix]
    with tarfile.open(path, mode) as archive:
        tar_member(archive, "../escaped")
        tar_member(archive, "ok/../../escaped2")
        tar_member(archive, str(root / "outside/absolute"))
        tar_member(archive, "up", tarfile.SYMTYPE, linkname="../outside")
        tar_member(archive, "abs", tarfile.SYMTYPE, linkname=str(root / "outside"))
        tar_member(archive, "up/through")
        tar_member(archive, "pre/through")
        tar_member(archive, "hard", tarfile.LNKTYPE, linkname="../outside/target")
        tar_member(archive, "ok", tarfile.DIRTYPE)
        tar_member(archive, "ok/file", data=b"fine")
        tar_member(archive, "inner", tarfile.SYMTYPE, linkname="ok/file")
        # Each link points inside when written; together "ok/chain" ends up pointing out.
        tar_member(archive, "ok/chain", tarfile.SYMTYPE, linkname="../loop/..")
        tar_member(archive, "loop", tarfile.SYMTYPE, linkname=".")
        tar_member(archive, "ok/chain/outside/through")
    op.unzip_file(str(path), str(dest))
    assert refused(capsys, path) == ["../escaped", "ok/../../escaped2", str(root / "outside/absolute"),
                                     "up", "abs", "pre/through", "hard", "ok/chain/outside/through", "ok/chain"]
    assert os.listdir(root / "outside") == [] and sorted(os.listdir(root)) == ["dest", "outside"]
    # The refused link "up" leaves "up/through" to be written as a plain folder inside.
    assert sorted(os.listdir(dest)) == ["inner", "loop", "ok", "pre", "up"] and os.listdir(dest / "ok") == ["file"]
    assert not (dest / "up").is_symlink() and os.listdir(dest / "up") == ["through"]
    assert (dest / "inner").read_bytes() == b"fine" and os.readlink(dest / "inner") == "ok/file"


def test_special_members_are_refused_and_set_id_bits_cleared(tmp_path, capsys):
    path, dest = tmp_path / "special.tar", tmp_path / "dest"
    with tarfile.open(path, "w") as archive:
        for name, kind in [("fifo", tarfile.FIFOTYPE), ("chr", tarfile.CHRTYPE), ("blk", tarfile.BLKTYPE)]:
            member = tarfile.TarInfo(name)
            member.type, member.devmajor, member.devminor = kind, 1, 3
            archive.addfile(member)
        tar_member(archive, "revived", tarfile.LNKTYPE, linkname="chr")
        folder = tarfile.TarInfo("shared")
        folder.type, folder.mode = tarfile.DIRTYPE, 0o2777
        archive.addfile(folder)
        member = tarfile.TarInfo("shared/tool")
        member.mode, member.size = 0o4777, 4
        archive.addfile(member, io.BytesIO(b"tool"))
        alias = tarfile.TarInfo("alias")  # a hard link's mode is set on the file it shares
        alias.type, alias.linkname, alias.mode = tarfile.LNKTYPE, "shared/tool", 0o6777
        archive.addfile(alias)
    op.unzip_file(path, dest)
    assert refused(capsys, path) == ["fifo", "chr", "blk", "revived"]
    assert sorted(os.listdir(dest)) == ["alias", "shared"]
    modes = {name: os.stat(dest / name).st_mode & 0o7777 for name in ("shared", "shared/tool", "alias")}
    assert modes == {"shared": 0o775, "shared/tool": 0o775, "alias": 0o775}


def test_a_file_in_the_way_of_a_folder_is_the_packages_own_error(tmp_path):
    path = tmp_path / "linked.zip"
    with zipfile.ZipFile(path, "w") as archive:
        link = zipfile.ZipInfo("link")
        link.external_attr = (0o120777 << 16)  # a symbolic link, unpacked as a plain file
        archive.writestr(link, "elsewhere")
        archive.writestr("link/file", b"data")
    with pytest.raises(exc.ArchiveExtractionError) as raised:
        op.unzip_file(path, tmp_path / "dest")
    assert str(raised.value) == f"couldn't extract link/file from {path}: a file stands where a folder is needed"
    assert isinstance(raised.value.__context__, FileExistsError)
    assert (tmp_path / "dest/link").read_text() == "elsewhere"


def test_hostile_zip_members_are_skipped(tmp_path, capsys):
    root = tmp_path / "root"
    dest = root / "dest"
    (root / "outside").mkdir(parents=True)
    dest.mkdir()
    (dest / "pre").symlink_to(root / "outside")
    path = tmp_path / "hostile.zip"
    with zipfile.ZipFile(path, "w") as archive:
        for name in ("../escaped", "a/../../escaped2", "/" + str(root / "outside/absolute").lstrip("/"),
                     "pre/through"):
            archive.writestr(zipfile.ZipInfo(name), b"evil")
        archive.writestr("ok/file", b"fine")
        archive.writestr("a..b", b"dots inside a name are fine")
    op.unzip_file(path, dest)
    assert refused(capsys, path) == ["../escaped", "a/../../escaped2", str(root / "outside/absolute"),
                                     "pre/through"]
    assert os.listdir(root / "outside") == []
    assert sorted(os.listdir(dest)) == ["a..b", "ok", "pre"] and (dest / "ok/file").read_bytes() == b"fine"


# ---- data files ------------------------------------------------------------------------------


def test_json_round_trip_and_layout(here):
    (here / "m.json").write_text("old content that is longer than the new one" * 10)
    op.save_json_to_new_file("m.json", {"key": [1, 2]})
    assert (here / "m.json").read_text() == '{\n    "key": [\n        1,\n        2\n    ]\n}'
    value = {"b": 1, "a": ["é", None, True, 2.5]}
    op.save_json_to_new_file(path="v.json", data=value)
    assert "\\u00e9" in (here / "v.json").read_text()
    read = op.get_json_data_from_file("v.json")
    assert read == value and list(read) == ["b", "a"]


def test_unwritable_values_leave_the_existing_file_alone(here):
    for name in ("j", "y", "t"):
        (here / name).write_text("precious")
    cases = [
        (lambda: op.save_json_to_new_file("j", {1, 2}), exc.JSONFileCreationError, "couldn't save json data to j"),
        (lambda: op.save_data_to_yaml_file("y", threading.Lock()), exc.YAMLFileCreationError,
         "couldn't save yaml data to y"),
        (lambda: op.save_to_txt_file("t", b"bytes"), exc.TXTFileCreationError, "couldn't save txt data to t"),
        (lambda: op.save_to_txt_file("t", ["a"]), exc.TXTFileCreationError, "couldn't save txt data to t"),
        (lambda: op.save_to_txt_file("t", "\udcff"), exc.TXTFileCreationError, "couldn't save txt data to t"),
    ]
    for call, cls, message in cases:
        with pytest.raises(cls) as raised:
            call()
        assert str(raised.value) == message and raised.value.__cause__ is None
    assert [(here / n).read_text() for n in ("j", "y", "t")] == ["precious"] * 3


def test_a_write_cut_short_by_a_size_limit_leaves_the_old_file_whole(here, run_python):
    for name in ("j", "y", "t"):
        (here / name).write_text("precious")
    result = run_python("""
        import importlib, resource
        op = importlib.import_module("zorbel.__internal.utils.io.operations")
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, resource.RLIM_INFINITY))
        big = "x" * 10000
        for call in (lambda: op.save_json_to_new_file("j", [big]),
                     lambda: op.save_data_to_yaml_file("y", [big]),
                     lambda: op.save_to_txt_file("t", big)):
            try:
                call()
            except Exception as error:
                print(type(error).__name__, error)
        """)
    assert result.stdout.splitlines() == ["JSONFileCreationError couldn't save json data to j",
                                          "YAMLFileCreationError couldn't save yaml data to y",
                                          "TXTFileCreationError couldn't save txt data to t"]
    assert sorted(os.listdir(here)) == ["j", "t", "y"]
    assert [(here / n).read_text() for n in ("j", "y", "t")] == ["precious"] * 3


def test_a_replaced_file_keeps_its_mode_and_links_are_written_through(here):
    (here / "kept").write_text("old")
    (here / "kept").chmod(0o640)
    (here / "link").symlink_to("kept")
    op.save_to_txt_file("link", "new")
    assert (here / "link").is_symlink() and (here / "kept").read_text() == "new"
    assert (here / "kept").stat().st_mode & 0o7777 == 0o640
    umask = os.umask(0o027)
    try:
        op.save_to_txt_file("fresh", "text")
    finally:
        os.umask(umask)
    assert (here / "fresh").stat().st_mode & 0o7777 == 0o640
    assert sorted(os.listdir(here)) == ["fresh", "kept", "link"]


def test_write_failures_name_the_path_as_given(here):
    with pytest.raises(exc.JSONFileCreationError) as raised:
        op.save_json_to_new_file(pathlib.Path("no/such/folder.json"), {})
    assert str(raised.value) == "couldn't save json data to no/such/folder.json"
    with pytest.raises(exc.TXTFileCreationError):
        op.save_to_txt_file(".", "text")
    (here / "folder").mkdir()
    with pytest.raises(exc.TXTFileCreationError):
        op.save_to_txt_file("folder", "text")
    assert os.listdir(here) == ["folder"] and os.listdir(here / "folder") == []


@pytest.mark.parametrize("content", [None, "", "{not json"])
def test_json_parse_failures(here, content):
    if content is not None:
        (here / "f.json").write_text(content)
    with pytest.raises(exc.JSONFileParseError) as raised:
        op.get_json_data_from_file("f.json")
    assert str(raised.value) == "couldn't parse json data from f.json"


def test_yaml_round_trip_and_empty_document(here):
    value = {"names": ["a", "b"], "nc": 2, "nested": {"x": None}}
    op.save_data_to_yaml_file("c.yaml", value)
    assert op.get_data_from_yaml_file("c.yaml") == value
    assert (here / "c.yaml").read_text() == "names:\n- a\n- b\nnc: 2\nnested:\n  x: null\n"
    (here / "empty.yaml").write_text("")
    assert op.get_data_from_yaml_file("empty.yaml") is None


@pytest.mark.parametrize("content", [
    None,
    "!!python/object/apply:os.system ['echo pwned']\n",
    "a: 1\n---\nb: 2\n",
    "key: [unclosed\n",
])
def test_yaml_parse_failures(here, content):
    if content is not None:
        (here / "f.yaml").write_text(content)
    with pytest.raises(exc.YAMLFileParseError) as raised:
        op.get_data_from_yaml_file("f.yaml")
    assert str(raised.value) == "couldn't parse yaml data from f.yaml"


def test_txt_file(here):
    op.save_to_txt_file("labels.txt", "0 0.5 0.5 0.1 0.1\n1 ✓\n")
    assert (here / "labels.txt").read_text() == "0 0.5 0.5 0.1 0.1\n1 ✓\n"


def test_shelve_round_trip_with_write_back(here):
    store = op.open_shelve("usage")
    store["algo"] = {"counts": {"detect": 1}}
    store["algo"]["counts"]["detect"] += 1  # changed in place: written back on close
    store.close()
    store = op.open_shelve(path="usage")
    assert store["algo"] == {"counts": {"detect": 2}}
    store.close()
    with pytest.raises(Exception):
        op.open_shelve("no/such/folder/usage")


class RecordingFile:
    def __init__(self, data):
        self.stream, self.reads = io.BytesIO(data), []

    def read(self, size):
        self.reads.append(size)
        return self.stream.read(size)


@pytest.mark.parametrize("data, size, chunks", [
    (b"0123456789", 4, [b"0123", b"4567", b"89"]),
    (b"0123456789", 0, []),
    (b"0123456789", -1, [b"0123456789"]),
    (b"", 4, []),
])
def test_read_file_in_chunks(data, size, chunks):
    source = RecordingFile(data)
    generator = op.read_file_in_chunks(source, size)
    assert source.reads == []  # calling it reads nothing
    assert iter(generator) is generator
    assert list(generator) == chunks and len(source.reads) == len(chunks) + 1
    assert list(generator) == [] and len(source.reads) == len(chunks) + 1  # finished stays finished


def test_read_file_in_chunks_text_mode_and_errors(here):
    (here / "t").write_text("abcde")
    with open("t") as file:
        assert list(op.read_file_in_chunks(file_object=file, chunk_size=2)) == ["ab", "cd", "e"]
        assert not file.closed  # the caller owns the file
    generator = op.read_file_in_chunks(object(), 4)
    with pytest.raises(AttributeError):
        next(generator)


# ---- console input -------------------------------------------------------------------------


def test_text_input(capsys, monkeypatch):
    monkeypatch.setattr(sys, "stdin", io.StringIO("  Mixed Case  \n\n"))
    assert op.get_console_input("username") == "  Mixed Case  "
    prompt = capsys.readouterr().out
    assert prompt == "\x1b[1m\x1b[36m[*]\x1b[0m username: \x1b[1m\x1b[36m" and len(prompt) == 36
    assert op.get_console_input(label=3, type_="text") == ""
    assert capsys.readouterr().out == "\x1b[1m\x1b[36m[*]\x1b[0m 3: \x1b[1m\x1b[36m"


@pytest.mark.parametrize("type_", ["Text", "PASSWORD", None, "other"])
def test_other_input_types_read_nothing(capsys, monkeypatch, type_):
    monkeypatch.setattr(sys, "stdin", io.StringIO("unread\n"))
    assert op.get_console_input("x", type_) is None
    assert capsys.readouterr().out == "" and sys.stdin.read() == "unread\n"


def test_end_of_input_reaches_the_caller(monkeypatch):
    monkeypatch.setattr(sys, "stdin", io.StringIO(""))
    with pytest.raises(EOFError):
        op.get_console_input("x")


def test_password_is_read_without_echo_on_a_terminal():
    import fcntl, select, termios, time
    master, slave = os.openpty()
    code = textwrap.dedent("""
        import importlib
        op = importlib.import_module("zorbel.__internal.utils.io.operations")
        answer = op.get_console_input("password", type_="password")
        print("|matches", answer == " s3cret ")
    """)
    child = subprocess.Popen([sys.executable, "-c", code], stdin=slave, stdout=slave, stderr=slave,
                             start_new_session=True, preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
    os.close(slave)
    out, sent, deadline = b"", False, time.monotonic() + 20
    try:
        while time.monotonic() < deadline and b"|matches" not in out:
            if not sent and b"password: " in out:
                os.write(master, b" s3cret \n")
                sent = True
            if select.select([master], [], [], 0.2)[0]:
                try:
                    out += os.read(master, 4096)
                except OSError:
                    break
        while select.select([master], [], [], 0.5)[0]:
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break
            if not chunk:
                break
            out += chunk
    finally:
        os.close(master)
        child.wait(timeout=5)
    text = out.decode()
    assert text.startswith("\x1b[1m\x1b[36m[*]\x1b[0m password: \x1b[1m\x1b[36m")
    assert "|matches True" in text and "s3cret" not in text
