"""Paths, links, ownership and hidden folders."""
import grp
import os
import platform
import pwd

import pytest

from conftest import load

system = load("zorbel.__internal.utils.system")


@pytest.mark.parametrize("pieces, expected", [
    (("a", "b", "c.txt"), "a/b/c.txt"),
    (("a/", "b"), "a/b"),
    (("a", "/b"), "/b"),
    (("a", ""), "a/"),
])
def test_join_paths(pieces, expected):
    assert system.join_paths(*pieces) == expected


@pytest.mark.parametrize("call", [
    lambda: system.join_paths(), lambda: system.join_paths("a", 3),
    lambda: system.join_paths(paths="a")])
def test_join_paths_refuses_bad_calls(call):
    with pytest.raises(TypeError):
        call()


def test_absolute_path_and_home(monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    assert system.get_absolute_path(".") == str(tmp_path)
    assert system.get_absolute_path(relative_path="a/../b") == str(tmp_path / "b")
    assert system.get_absolute_path("/x//y/./z/..") == "/x/y"
    monkeypatch.setenv("HOME", "/home/someone")
    assert system.get_home_path() == "/home/someone"


@pytest.mark.parametrize("url, expected", [
    ("https://host/data/file.zip?version=2#part", "file.zip"),
    ("https://host/data/", ""),
    ("https://host", ""),
    ("https://host/a%20b.txt", "a%20b.txt"),
])
def test_filename_from_url(url, expected):
    assert system.get_filename_from_url(url) == expected


def test_delete_file(tmp_path):
    (tmp_path / "f").write_text("x")
    system.delete_file(tmp_path / "f")
    assert not (tmp_path / "f").exists()
    (tmp_path / "d").mkdir()
    with pytest.raises(OSError):
        system.delete_file(path=str(tmp_path / "d"))
    assert (tmp_path / "d").is_dir()
    with pytest.raises(FileNotFoundError):
        system.delete_file(str(tmp_path / "missing"))


def test_symlinks(tmp_path):
    link = tmp_path / "link"
    system.create_file_symlink("missing-target", str(link))
    assert os.readlink(link) == "missing-target" and not link.exists()
    with pytest.raises(FileExistsError):
        system.create_file_symlink(source="other", destination=str(link))
    (tmp_path / "folder").mkdir()
    system.create_folder_symlink("folder", str(tmp_path / "folder link"))
    assert (tmp_path / "folder link").is_dir()
    with pytest.raises(FileNotFoundError):
        system.create_folder_symlink("folder", str(tmp_path / "no parent" / "link"))


# ---- ownership ---------------------------------------------------------------------------------

needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="changing owners needs root")


def owner(path):
    info = os.lstat(path)
    return info.st_uid, info.st_gid


@pytest.fixture
def tree(tmp_path):
    """root/ with a folder, files, links pointing out of the tree and a dangling link."""
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "secret").write_text("s")
    root = tmp_path / "system folder"
    (root / "sub" / "deeper").mkdir(parents=True)
    (root / "file").write_text("f")
    (root / "sub" / "deeper" / "weights.bin").write_text("w")
    (root / "sub" / "to secret").symlink_to(outside / "secret")
    (root / "to outside").symlink_to(outside, target_is_directory=True)
    (root / "sub" / "dangling").symlink_to(tmp_path / "gone")
    return root, outside


def tree_entries(root):
    entries = [root]
    for folder, dirs, files in os.walk(root):
        entries += [os.path.join(folder, name) for name in dirs + files]
    return entries


@needs_root
def test_recursive_chown_changes_the_tree_and_never_follows_links(tree):
    root, outside = tree
    daemon = pwd.getpwnam("daemon")
    system.chown(str(root), "daemon", recursive=True)
    entries = tree_entries(root)
    assert len(entries) == 8
    assert {owner(path) for path in entries} == {(daemon.pw_uid, grp.getgrnam("daemon").gr_gid)}
    assert owner(outside) == (0, 0) and owner(outside / "secret") == (0, 0)


@needs_root
def test_chown_of_one_entry(tree):
    root, outside = tree
    nobody, nogroup = pwd.getpwnam("nobody").pw_uid, grp.getgrnam("nogroup").gr_gid
    system.chown(str(root / "file"), nobody, "nogroup", recursive=True)  # a file: only itself
    assert owner(root / "file") == (nobody, nogroup) and owner(root) == (0, 0)
    system.chown(path=str(root / "sub"), user="nobody", group=nogroup)  # not recursive
    assert owner(root / "sub") == (nobody, nogroup) and owner(root / "sub" / "deeper") == (0, 0)


@needs_root
def test_chown_failures(tree, tmp_path):
    root, _ = tree
    assert system.chown(str(tmp_path / "missing"), "daemon", recursive=True) is None
    with pytest.raises(FileNotFoundError):
        system.chown(str(tmp_path / "missing"), "daemon")
    with pytest.raises(LookupError, match="nobody"):  # no group of the user's name
        system.chown(str(root), "nobody", recursive=True)
    with pytest.raises(LookupError):
        system.chown(str(root), "no-such-user-here", "daemon", recursive=True)
    with pytest.raises(ValueError):
        system.chown(str(root), None, recursive=True)
    assert {owner(path) for path in tree_entries(root)} == {(0, 0)}


# ---- hidden folders ----------------------------------------------------------------------------

@pytest.mark.parametrize("os_name, program, flag", [
    ("Windows", "attrib", "+H"), ("Darwin", "chflags", "hidden"), ("Linux", None, None)])
def test_hide_folder(fake_bin, monkeypatch, tmp_path, os_name, program, flag):
    fake_bin.add("attrib", exit_code=1)
    fake_bin.add("chflags", exit_code=1)
    monkeypatch.setattr(platform, "system", lambda: os_name)
    folder = tmp_path / "my system; $HOME's `folder`"
    assert system.hide_folder(folder) is None
    assert fake_bin.calls() == ([[flag, str(folder)]] if program else [])
    if program:
        assert fake_bin.calls(program) == [[flag, str(folder)]]


def test_hide_folder_without_the_program(fake_bin, monkeypatch, tmp_path):
    monkeypatch.setenv("PATH", str(fake_bin.folder))
    monkeypatch.setattr(platform, "system", lambda: "Windows")
    assert system.hide_folder(str(tmp_path)) is None
