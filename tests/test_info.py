"""File and folder information: existence through links, sizes, names, listings, image sizes."""
import os

import pytest
from PIL import Image

from conftest import load

info = load("zorbel.__internal.utils.io.info")


@pytest.fixture
def tree(tmp_path):
    (tmp_path / "file").write_text("12345")
    (tmp_path / "folder").mkdir()
    (tmp_path / "file_link").symlink_to(tmp_path / "file")
    (tmp_path / "folder_link").symlink_to(tmp_path / "folder")
    (tmp_path / "dangling").symlink_to(tmp_path / "nothing")
    return tmp_path


def test_module_shape():
    assert info.__file__.endswith(".so")
    assert sorted(n for n in vars(info) if not n.startswith("__")) == sorted([
        "os", "imagesize", "file_exists", "folder_exists", "symlink_exists", "get_file_size", "list_folder",
        "decode_file_name", "file_download_completed", "get_image_size", "get_file_name",
        "get_file_extension", "get_path_folder"])


@pytest.mark.parametrize("name, is_file, is_folder, is_link", [
    ("file", True, False, False),
    ("folder", False, True, False),
    ("file_link", True, False, True),
    ("folder_link", False, True, True),
    ("dangling", False, False, False),
    ("missing", False, False, False),
])
def test_existence(tree, name, is_file, is_folder, is_link):
    path = str(tree / name)
    assert (info.file_exists(path), info.folder_exists(path), info.symlink_exists(path)) == \
        (is_file, is_folder, is_link)
    assert info.file_exists(path=tree / name) is is_file  # path objects and keywords work too


def test_existence_of_a_non_path_fails():
    with pytest.raises(TypeError):
        info.folder_exists(None)


@pytest.mark.parametrize("path, name, extension", [
    ("data/archive.tar.gz", "data/archive.tar", ".gz"),
    ("data/.hidden", "data/.hidden", ""),
    ("notes.", "notes", "."),
    ("a.b/c", "a.b/c", ""),
    ("photo.JPG", "photo", ".JPG"),
])
def test_file_name_and_extension(path, name, extension):
    assert (info.get_file_name(path), info.get_file_extension(path)) == (name, extension)


@pytest.mark.parametrize("path, folder", [("a/b/c.txt", "a/b"), ("c.txt", ""), ("a/b/", "a/b")])
def test_path_folder(path, folder):
    assert info.get_path_folder(path) == folder


def test_sizes_and_download_completion(tree):
    empty = tree / "empty"
    empty.write_bytes(b"")
    assert info.get_file_size(str(empty)) == 0
    assert info.get_file_size(str(tree / "file_link")) == 5
    with pytest.raises(FileNotFoundError):
        info.get_file_size(str(tree / "missing"))
    path = str(tree / "file")
    assert [info.file_download_completed(path, n) for n in (6, 5, 4)] == [False, True, True]
    assert info.file_download_completed(str(tree / "missing"), 1) is False
    with pytest.raises(TypeError):
        info.file_download_completed(path, "5")


def test_download_completion_passes_on_a_failing_existence_answer(monkeypatch, tree):
    class Unanswerable:
        def __bool__(self):
            raise OSError("stale handle")

    monkeypatch.setattr(info, "file_exists", lambda path: Unanswerable())
    with pytest.raises(OSError, match="stale handle"):
        info.file_download_completed(str(tree / "file"), 1)


def test_list_folder(tree, tmp_path):
    (tree / ".hidden").write_text("")
    (tree / "café").write_text("")
    assert sorted(info.list_folder(str(tree))) == sorted(
        ["file", "folder", "file_link", "folder_link", "dangling", ".hidden", "café"])
    assert info.list_folder(tree / "folder") == []
    with pytest.raises(FileNotFoundError):
        info.list_folder(str(tree / "missing"))
    with pytest.raises(NotADirectoryError):
        info.list_folder(str(tree / "file"))
    bad = tmp_path / "bad"
    bad.mkdir()
    open(os.fsencode(bad) + b"/\xff\xfe", "w").close()
    with pytest.raises(UnicodeDecodeError):
        info.list_folder(str(bad))


def test_decode_file_name():
    assert info.decode_file_name("naïve") == "naïve"
    assert info.decode_file_name("naïve".encode()) == "naïve"


@pytest.mark.parametrize("fmt", ["PNG", "JPEG", "GIF"])
def test_image_size_from_real_files(tmp_path, fmt):
    path = tmp_path / ("image." + fmt.lower())
    Image.new("RGB", (37, 21), "red").save(path, fmt)
    assert tuple(info.get_image_size(str(path))) == (37, 21)


def test_image_size_of_unknown_format_and_missing_file(tmp_path):
    text = tmp_path / "notes.txt"
    text.write_text("not an image at all")
    assert tuple(info.get_image_size(str(text))) == (-1, -1)
    with pytest.raises(FileNotFoundError):
        info.get_image_size(str(tmp_path / "missing.png"))
