"""The dataset translator on small generated datasets: YOLO darknet, YOLOv8 and PaddleOCR, their
configuration files, the agent and command-line modes and the refused folder pairs."""
import asyncio
import json
import os
import random
import select
import shutil
import signal
import subprocess
import sys
import time
import types
from concurrent.futures import ThreadPoolExecutor

import cv2
import numpy as np
import pytest

from conftest import load
from fakes.datasets import CLASSES, make_dataset, picture, png_header

setup = load("zorbel.__internal.controllers.dataset.setup")
data_config = load("zorbel.__internal.data.config")
io_exceptions = load("zorbel.__internal.utils.io.exceptions")

BOX = {"class_id": 7, "x": 10, "y": 20, "width": 100, "height": 50}


def run(translator):
    async def main():
        await translator.translate()
        assert translator.translating is True and isinstance(translator.task, asyncio.Task)
        await asyncio.wait([translator.task])

    asyncio.get_event_loop().run_until_complete(main())
    return translator


def translate_cli(source, target, label_format):
    return run(setup.DatasetTranslator(args=types.SimpleNamespace(input=str(source), output=str(target),
                                                                   format=label_format), from_cli=True))


@pytest.fixture
def loop():
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    yield loop
    loop.close()


# -- YOLO darknet ------------------------------------------------------------------------------

@pytest.mark.parametrize("size, labels, expected", [
    ((200, 100), [BOX], "0 0.3 0.45 0.5 0.5"),
    ((200, 100), [BOX, dict(BOX, class_id=9, x=-50, width=100)], "0 0.3 0.45 0.5 0.5\n1 0.0 0.45 0.5 0.5"),
    ((200, 100), [dict(BOX, x=150, y=90, width=200.5, height=-0.0)], "0 1.25125 0.9 1.0025 -0.0"),
    (png_header(40000, 10), [dict(BOX, x=1, width=2, y=0, height=10)], "0 5e-05 0.5 5e-05 1.0"),
    (png_header(3, 3), [dict(BOX, x=0.1, y=1e17, width=1, height=3e-300)], "0 0.19999999999999998 3.3333333333333332e+16 "
                                                                            "0.3333333333333333 1e-300"),
    ((200, 100), [dict(BOX, class_id=7.0), dict(BOX, class_id=9, x=True)], "0 0.3 0.45 0.5 0.5\n1 0.255 0.45 0.5 0.5"),
])
def test_yolo_darknet_label_lines(loop, tmp_path, size, labels, expected):
    make_dataset(tmp_path / "in", {"valid/car.01.jpg": (size, labels)})
    translator = translate_cli(tmp_path / "in", tmp_path / "out", "yolo_darknet")
    assert translator.task.exception() is None and translator.translating is False
    assert (tmp_path / "out" / "valid" / "labels" / "car.01.txt").read_text() == expected


def reference_line(record, width, height, mapping, keypoints):
    """The label line by the rules, computed in Python (repr gives the number text)."""
    x, y, w, h = record["x"], record["y"], record["width"], record["height"]
    fields = [str(mapping[record["class_id"]]), repr((x + w / 2) / width), repr((y + h / 2) / height),
              repr(w / width), repr(h / height)]
    line = " ".join(fields)
    if keypoints:
        line += " " + " ".join(f"{repr(k['x'] / width)} {repr(k['y'] / height)} {int(k['visible'])}"
                               for k in record["keypoints"])
    return line


@pytest.mark.parametrize("label_format", ["yolo_darknet", "yolov8"])
def test_number_text_matches_the_interpreters_on_random_values(loop, tmp_path, label_format):
    rng = random.Random(label_format)

    def number():
        kind = rng.randrange(5)
        if kind == 0:
            return rng.randint(-10**6, 10**6)
        if kind == 1:
            return rng.uniform(-1, 1) * 10 ** rng.randint(-320, 308)
        if kind == 2:
            return rng.choice([0.0, -0.0, 1e-4, 9.999e-5, 1e16, 9999999999999998.0, 2 ** 53, 0.1, 1 / 3])
        return rng.uniform(-2000, 2000)

    images, expected = {}, {}
    for i in range(150):
        width, height = rng.randint(1, 70000), rng.randint(1, 70000)
        records = [{"class_id": rng.choice([7, 9]), "x": number(), "y": number(), "width": number(),
                    "height": number(),
                    "keypoints": [{"x": number(), "y": number(), "visible": rng.choice([0, 1, 2, True, 1.9])}
                                  for _ in range(rng.randint(0, 3))]}
                   for _ in range(rng.randint(1, 4))]
        split = rng.choice(["train", "test", "valid"])
        images[f"{split}/img{i}.png"] = (png_header(width, height), records)
        mapping = {7: 0, 9: 1}
        expected[f"{split}/labels/img{i}.txt"] = "\n".join(
            reference_line(r, width, height, mapping, label_format == "yolov8") for r in records)
    translator = translate_cli(make_dataset(tmp_path / "in", images), tmp_path / "out", label_format)
    assert translator.task.exception() is None
    for path, text in expected.items():
        assert (tmp_path / "out" / path).read_text() == text, path


def test_yolo_darknet_layout_console_and_configuration(loop, tmp_path, capsys):
    source = make_dataset(tmp_path / "in", {
        "train/a.b.jpg": ((200, 100), [BOX]),
        "train/scan": ((200, 100), [BOX]),
        "train/vóó.png": ((200, 100), [BOX]),
        "train/unlabelled.jpg": ((20, 10), None),
        "test/empty.jpg": ((20, 10), []),
    })
    (source / "valid" / "labels").rmdir()
    (tmp_path / "out").mkdir()
    (tmp_path / "out" / "stale.txt").write_text("old")
    translator = translate_cli(source, tmp_path / "out", "yolo_darknet")
    assert translator.task.exception() is None
    out = tmp_path / "out"
    files = sorted(str(p.relative_to(out)) for p in out.rglob("*"))
    assert files == ["configuration.yaml", "test", "test/images", "test/images/empty.jpg", "test/labels",
                     "train", "train/images", "train/images/a.b.jpg", "train/images/scan",
                     "train/images/unlabelled.jpg", "train/images/vóó.png", "train/labels", "train/labels/a.b.txt",
                     "train/labels/scan.txt", "train/labels/vóó.txt", "valid", "valid/images", "valid/labels"]
    assert (out / "train" / "images" / "vóó.png").read_bytes() == (source / "train" / "images" / "vóó.png").read_bytes()
    assert (out / "configuration.yaml").read_text() == (
        "classes:\n- color: '#ff0000'\n  name: A\n- color:\n  - 1\n  - 2\n  - 3\n  name: \"B\\xE9\"\n"
        f"name: {source}\nnc: 2\ntest: test/images\ntrain: train/images\nval: valid/images\n")
    lines = [line for line in capsys.readouterr().out.splitlines()]
    assert lines == [
        "\x1b[1m\x1b[36m[zorbel]\x1b[0m copying dataset train images to yolo_darknet folder...",
        "\x1b[1m\x1b[36m[zorbel]\x1b[0m translating dataset train labels:", "", "",
        "\x1b[1m\x1b[36m[zorbel]\x1b[0m copying dataset test images to yolo_darknet folder...",
        "\x1b[1m\x1b[36m[zorbel]\x1b[0m translating dataset test labels:", "", "",
        "\x1b[1m\x1b[36m[zorbel]\x1b[0m copying dataset valid images to yolo_darknet folder...",
        "\x1b[1m\x1b[36m[zorbel]\x1b[0m translating dataset valid labels:", "", "",
        "\x1b[1m\x1b[36m[zorbel]\x1b[0m dataset translated successfully"]


def test_the_later_listed_of_two_images_with_one_base_name_wins(loop, tmp_path):
    source = make_dataset(tmp_path / "in", {"train/a.jpg": ((200, 100), [BOX]), "train/a.png": ((400, 100), None)})
    for count in range(40):  # many pairs, so that a pool would race on them
        make_dataset(source, {f"train/p{count}.jpg": ((200, 100), [BOX]), f"train/p{count}.png": ((400, 100), None)},
                     manifest=False)
    translate_cli(source, tmp_path / "out", "yolo_darknet")
    listing = os.listdir(source / "train" / "images")
    for base in ["a"] + [f"p{count}" for count in range(40)]:
        later = max((n for n in listing if n.startswith(base + ".")), key=listing.index)
        expected = "0 0.3 0.45 0.5 0.5" if later.endswith(".jpg") else "0 0.15 0.45 0.25 0.5"
        assert (tmp_path / "out" / "train" / "labels" / f"{base}.txt").read_text() == expected


@pytest.mark.parametrize("images, error, message", [
    ({"train/a.jpg": ((200, 100), [dict(BOX, class_id="s")])}, KeyError, "'s'"),
    ({"train/a.jpg": ((200, 100), [dict(BOX, class_id=[7])])}, TypeError, "unhashable type: 'list'"),
    ({"train/a.jpg": ((200, 100), [{"class_id": 7, "x": 1, "y": 2, "height": 3}])}, KeyError, "'width'"),
    ({"train/a.jpg": ((200, 100), [dict(BOX, x="10")])}, TypeError, None),
])
def test_a_bad_record_ends_the_translation_with_its_failure(loop, tmp_path, images, error, message, capsys):
    translator = translate_cli(make_dataset(tmp_path / "in", images), tmp_path / "out", "yolo_darknet")
    assert isinstance(translator.task.exception(), error) and translator.translating is True
    if message:
        assert str(translator.task.exception()) == message
    assert "dataset translated successfully" not in capsys.readouterr().out
    assert (tmp_path / "out" / "train" / "images" / "a.jpg").exists()  # what was written stays


def test_missing_pieces_fail_with_the_file_operations_messages(loop, tmp_path):
    source = make_dataset(tmp_path / "in", {"train/a.jpg": ((20, 10), [BOX])})
    (source / "train" / "labels" / "a.json").write_text("[{")
    translator = translate_cli(source, tmp_path / "out", "yolo_darknet")
    assert isinstance(translator.task.exception(), io_exceptions.JSONFileParseError)
    assert str(translator.task.exception()) == f"couldn't parse json data from {source}/train/labels/a.json"

    (source / "train" / "labels" / "a.json").write_text("[]")
    os.rename(source / "test", tmp_path / "test-away")
    translator = translate_cli(source, tmp_path / "out", "yolov8")
    assert isinstance(translator.task.exception(), io_exceptions.FolderCopyError)
    assert str(translator.task.exception()) == (f"couldn't copy folder from {source}/test/images to "
                                                f"{tmp_path}/out/test/images")
    os.remove(source / "manifest.json")
    translator = translate_cli(source, tmp_path / "out", "yolo_darknet")
    assert isinstance(translator.task.exception(), io_exceptions.JSONFileParseError)
    assert not (tmp_path / "out").exists()  # removed before the source was read


# -- YOLOv8 --------------------------------------------------------------------------------------

KEYPOINTS = [{"x": 50, "y": 25, "visible": True}, {"x": 0, "y": 0, "visible": False}]


def test_yolov8_lines_keypoint_shape_and_configuration(loop, tmp_path):
    seventeen = [{"x": i, "y": i, "visible": 2} for i in range(17)]
    five = [{"x": 200, "y": 100, "visible": v} for v in (1.7, "3", 0, -1.5, 2)]
    source = make_dataset(tmp_path / "in", {
        "train/a.jpg": ((200, 100), [dict(BOX, keypoints=KEYPOINTS), dict(BOX, class_id=9, keypoints=[])]),
        "train/b.jpg": ((200, 100), [dict(BOX, keypoints=seventeen)]),
        "valid/c.jpg": ((200, 100), [dict(BOX, keypoints=five), dict(BOX, keypoints=[])]),
        "valid/d.jpg": ((200, 100), []),
    }, classes=[CLASSES[1], CLASSES[2], CLASSES[0]])
    translator = translate_cli(source, tmp_path / "out", "yolov8")
    assert translator.task.exception() is None
    labels = tmp_path / "out" / "train" / "labels"
    assert (labels / "a.txt").read_text() == "1 0.3 0.45 0.5 0.5 0.25 0.25 1 0.0 0.0 0\n0 0.3 0.45 0.5 0.5 "
    assert (tmp_path / "out" / "valid" / "labels" / "c.txt").read_text() == (
        "1 0.3 0.45 0.5 0.5 1.0 1.0 1 1.0 1.0 3 1.0 1.0 0 1.0 1.0 -1 1.0 1.0 2\n1 0.3 0.45 0.5 0.5 ")
    assert (tmp_path / "out" / "configuration.yaml").read_text() == (
        f"flip_idx: [0, 1, 2, 3, 4]\nkpt_shape: [5, 3]\nnames:\n  0: \"B\\xE9\"\n  1: A\npath: {source}\n"
        "test: images/test\ntrain: images/train\nval: images/val\n")


@pytest.mark.parametrize("images, shape", [
    ({"train/a.jpg": ((200, 100), None), "test/b.jpg": ((20, 10), [])}, "flip_idx: []\nkpt_shape: [0, 3]\n"),
    ({"train/a.jpg": ((200, 100), [dict(BOX, keypoints=[])])}, "flip_idx: []\nkpt_shape: [0, 3]\n"),
])
def test_yolov8_without_keypoints_writes_an_empty_shape(loop, tmp_path, images, shape):
    translator = translate_cli(make_dataset(tmp_path / "in", images), tmp_path / "out", "yolov8")
    assert translator.task.exception() is None
    assert (tmp_path / "out" / "configuration.yaml").read_text().startswith(shape)


@pytest.mark.parametrize("record, error", [
    (BOX, KeyError), (dict(BOX, keypoints=[{"x": 1, "y": 1}]), KeyError),
    (dict(BOX, keypoints=[{"x": 1, "y": 1, "visible": None}]), TypeError),
    (dict(BOX, keypoints=[{"x": 1, "y": 1, "visible": "1.5"}]), ValueError),
    (dict(BOX, keypoints={"x": 1}), TypeError),
])
def test_yolov8_keypoint_failures(loop, tmp_path, record, error):
    translator = translate_cli(make_dataset(tmp_path / "in", {"train/a.jpg": ((20, 10), [record])}),
                               tmp_path / "out", "yolov8")
    assert isinstance(translator.task.exception(), error)


# -- PaddleOCR -----------------------------------------------------------------------------------

def ocr_record(text=None, **box):
    record = {"class_id": 7, "x": 2, "y": 3, "width": 10, "height": 5, **box}
    if text is not None:
        record["text"] = text
    return record


def test_paddleocr_crops_lines_splits_and_dictionary(loop, tmp_path, capsys):
    source = tmp_path / "train" / "in"  # "train/" in the folder's own path decides nothing
    make_dataset(source, {
        "train/a.b.png": ((40, 30), [ocr_record("héllo"), ocr_record(), ocr_record(""),
                                     ocr_record("two", x=30.9, y=-2, width=20, height=4)]),
        "valid/v.png": ((40, 30), [ocr_record("val")]),
        "test/t.png": ((40, 30), [ocr_record("tst", x=0, y=0, width=1, height=1)]),
        "train/tab.png": ((40, 30), [ocr_record("a\tb"), ocr_record("ok")]),
        "train/lonely.png": ((40, 30), None),
    })
    (source / "valid" / "labels" / "lonely.json").write_text(json.dumps([ocr_record("paired across splits")]))
    (source / "train" / "labels" / "classes.json").write_text("not even json")
    (source / "train" / "images" / "classes.png").write_bytes(cv2.imencode(".png", picture(4, 4))[1].tobytes())
    translator = translate_cli(source, tmp_path / "out", "paddleocr")
    assert translator.task.exception() is None
    out = tmp_path / "out"
    assert (out / "train" / "labels.txt").read_text(encoding="utf-8") == (
        "a.b-1.png\t héllo\na.b-2.png\t two\ntab-1.png\t ok\n")
    assert sorted(os.listdir(out / "train")) == ["a.b-1.png", "a.b-2.png", "labels.txt", "tab-1.png"]
    assert sorted((out / "eval" / "labels.txt").read_text().splitlines()) == ["t-1.png\t tst", "v-1.png\t val"]
    image = picture(40, 30)
    assert np.array_equal(cv2.imread(str(out / "train" / "a.b-1.png")), image[3:8, 2:12])
    assert np.array_equal(cv2.imread(str(out / "train" / "a.b-2.png")), image[0:2, 30:40])  # cut at the edges
    assert np.array_equal(cv2.imread(str(out / "eval" / "t-1.png")), image[0:1, 0:1])
    assert (out / "dictionary.txt").read_text() == "".join(entry + "\n" for entry in setup.english_dictionary)
    text = capsys.readouterr().out
    assert "ERROR:\x1b[0m skipped a text of " + str(source / "train" / "labels" / "tab.json") in text
    assert text.startswith("\x1b[1m\x1b[36m[zorbel]\x1b[0m translating dataset to PaddleOCR format...\n\n")


def test_paddleocr_an_empty_source_gives_empty_labels_and_the_dictionary(loop, tmp_path):
    (tmp_path / "in").mkdir()
    translator = translate_cli(tmp_path / "in", tmp_path / "out", "paddleocr")
    assert translator.task.exception() is None
    assert (tmp_path / "out" / "train" / "labels.txt").read_text() == ""
    assert (tmp_path / "out" / "eval" / "labels.txt").read_text() == ""
    assert (tmp_path / "out" / "dictionary.txt").stat().st_size > 0


@pytest.mark.parametrize("record, error", [
    (ocr_record(5), TypeError),
    (ocr_record("x", width=None), TypeError),
    (ocr_record("x", x="1.5"), ValueError),
])
def test_paddleocr_bad_records_fail(loop, tmp_path, record, error):
    source = make_dataset(tmp_path / "in", {"train/a.png": ((40, 30), [record])})
    translator = translate_cli(source, tmp_path / "out", "paddleocr")
    assert isinstance(translator.task.exception(), error)


def test_paddleocr_a_refused_image_write_raises_before_its_line(loop, tmp_path):
    png = cv2.imencode(".png", picture(40, 30))[1].tobytes()
    source = make_dataset(tmp_path / "in", {"train/a.png": (png, [ocr_record("first")]),
                                            "train/z.unknownext": (png, [ocr_record("second")])})
    translator = translate_cli(source, tmp_path / "out", "paddleocr")
    assert isinstance(translator.task.exception(), OSError)
    assert "z-1.unknownext" in str(translator.task.exception())
    assert (tmp_path / "out" / "train" / "labels.txt").read_text() == "a-1.png\t first\n"


@pytest.mark.parametrize("box", [dict(x=-20, width=20), dict(y=30), dict(x=40), dict(width=0), dict(height=-1)])
def test_paddleocr_a_box_wholly_outside_its_image_names_the_label_file_and_the_box(loop, tmp_path, box):
    source = make_dataset(tmp_path / "in", {"train/a.png": ((40, 30), [ocr_record("first"), ocr_record("out", **box)])})
    translator = translate_cli(source, tmp_path / "out", "paddleocr")
    record = ocr_record(**box)
    assert isinstance(translator.task.exception(), ValueError)
    assert str(translator.task.exception()) == (
        f"the box x={record['x']}, y={record['y']}, width={record['width']}, height={record['height']} of "
        f"{source}/train/labels/a.json has no pixel inside its 40x30 image")
    assert (tmp_path / "out" / "train" / "labels.txt").read_text() == "a-1.png\t first\n"


# -- files that are not what they claim --------------------------------------------------------------

NOT_IMAGES = {"text": b"0 0.5 0.5 1 1\n", "signature only": b"\x89PNG\r\n\x1a\n", "no width": png_header(0, 10)}


@pytest.mark.parametrize("label_format", ["yolo_darknet", "yolov8", "paddleocr"])
@pytest.mark.parametrize("content", NOT_IMAGES.values(), ids=NOT_IMAGES.keys())
def test_a_labelled_file_that_is_not_an_image_is_an_error_naming_it(loop, tmp_path, label_format, content):
    source = make_dataset(tmp_path / "in", {"train/a.png": (content, [dict(BOX, keypoints=[], text="word")]),
                                            "train/unlabelled.png": (content, [])})
    translator = translate_cli(source, tmp_path / "out", label_format)
    assert isinstance(translator.task.exception(), ValueError)
    assert str(translator.task.exception()) == f"couldn't read image from {source}/train/images/a.png"
    assert not (tmp_path / "out" / "train" / "labels" / "a.txt").exists()
    assert not (tmp_path / "out" / "train" / "a-1.png").exists()


@pytest.mark.parametrize("label_format, record, value", [
    ("yolo_darknet", dict(BOX, x=float("nan")), "x=nan"),
    ("yolo_darknet", dict(BOX, height=float("-inf")), "height=-inf"),
    ("yolo_darknet", dict(BOX, x=1.7e308, width=1.7e308), "x + width / 2=inf"),
    ("yolov8", dict(BOX, keypoints=[{"x": float("inf"), "y": 0, "visible": 1}]), "x=inf"),
    ("yolov8", dict(BOX, keypoints=[{"x": 1, "y": 0, "visible": float("nan")}]), "visible=nan"),
    ("paddleocr", ocr_record("word", y=float("nan")), "y=nan"),
    ("paddleocr", ocr_record("word", width=float("inf")), "width=inf"),
])
def test_a_label_value_that_is_not_finite_is_an_error_naming_the_label_file(loop, tmp_path, label_format, record,
                                                                           value):
    source = make_dataset(tmp_path / "in", {"train/a.png": ((200, 100), [record])})
    translator = translate_cli(source, tmp_path / "out", label_format)
    assert isinstance(translator.task.exception(), ValueError)
    assert str(translator.task.exception()) == (
        f"the label value {value} of {source}/train/labels/a.json is not a finite number")
    assert not (tmp_path / "out" / "train" / "labels" / "a.txt").exists()


# -- file-name encodings ----------------------------------------------------------------------------

def write_image(folder, name, labels):
    """An image and its label file under byte names, whatever the suite's own locale is."""
    png = cv2.imencode(".png", picture(200, 100))[1].tobytes()
    base = os.path.splitext(name)[0]
    with open(os.path.join(os.fsencode(folder / "images"), name), "wb") as f:
        f.write(png)
    with open(os.path.join(os.fsencode(folder / "labels"), base + b".json"), "w") as f:
        json.dump(labels, f)


def test_labels_are_found_by_the_names_the_file_system_holds_in_a_latin1_locale(run_python, latin1_locale, tmp_path):
    record = dict(BOX, keypoints=[], text="héllo")
    source = make_dataset(tmp_path / "in", {})
    write_image(source / "train", "bild-ü.png".encode(), [record])
    failing = make_dataset(tmp_path / "failing", {})  # a text that Latin-1 cannot write, in the middle of b's texts
    for name, texts in [(b"a.png", ["first"]), (b"b.png", ["ok", "€", "never"]), (b"c.png", ["later"])]:
        write_image(failing / "train", name, [ocr_record(text) for text in texts])
    result = run_python(f"""
        import asyncio, sys, types
        assert sys.getfilesystemencoding() == "iso8859-1", sys.getfilesystemencoding()
        import importlib
        setup = importlib.import_module("zorbel.__internal.controllers.dataset.setup")
        for source, target, label_format in [({str(source)!r}, "out-yolo_darknet", "yolo_darknet"),
                                             ({str(source)!r}, "out-yolov8", "yolov8"),
                                             ({str(source)!r}, "out-paddleocr", "paddleocr"),
                                             ({str(failing)!r}, "out-failing", "paddleocr")]:
            translator = setup.DatasetTranslator(
                args=types.SimpleNamespace(input=source, output={str(tmp_path)!r} + "/" + target,
                                           format=label_format), from_cli=True)
            async def main():
                await translator.translate()
                await asyncio.wait([translator.task])
            asyncio.get_event_loop().run_until_complete(main())
            print(label_format, ascii(translator.task.exception()))
    """, env=latin1_locale)
    exceptions = [line for line in result.stdout.splitlines() if line.startswith(("yolo", "paddleocr "))]
    assert exceptions[:3] == ["yolo_darknet None", "yolov8 None", "paddleocr None"], result.stdout
    assert exceptions[3].startswith("paddleocr UnicodeEncodeError('latin-1'"), result.stdout
    labels = os.fsencode(tmp_path / "out-yolo_darknet" / "train" / "labels")
    assert os.listdir(labels) == ["bild-ü.txt".encode()]
    with open(os.path.join(labels, "bild-ü.txt".encode()), "rb") as f:
        assert f.read() == b"0 0.3 0.45 0.5 0.5"
    assert os.listdir(os.fsencode(tmp_path / "out-yolov8" / "train" / "labels")) == ["bild-ü.txt".encode()]
    # labels.txt is in the locale's encoding: the name as its bytes are held, the text as Latin-1
    assert (tmp_path / "out-paddleocr" / "train" / "labels.txt").read_bytes() == "bild-ü-1.png".encode() + b"\t h\xe9llo\n"
    # the lines written before the failure stay, each once
    assert (tmp_path / "out-failing" / "train" / "labels.txt").read_bytes() == b"a-1.png\t first\nb-1.png\t ok\n"


@pytest.mark.parametrize("label_format, message", [
    ("yolo_darknet", "the name of the file {images}/bad\\xff.png is not valid UTF-8: 'utf-8' codec can't decode byte "
                     "0xff in position 3: invalid start byte"),
    ("paddleocr", "the name of the file {images}/bad\\xff.png cannot be written to {out}/train/labels.txt: 'utf-8' "
                  "codec can't encode character '\\udcff' in position 3: surrogates not allowed"),
])
def test_a_name_that_is_no_utf8_is_an_error_naming_the_file(loop, tmp_path, label_format, message):
    source = make_dataset(tmp_path / "in", {})
    write_image(source / "train", b"a.png", [ocr_record("first")])
    write_image(source / "train", b"bad\xff.png", [ocr_record("second")])
    translator = translate_cli(source, tmp_path / "out", label_format)
    assert isinstance(translator.task.exception(), ValueError)
    assert str(translator.task.exception()) == message.format(images=source / "train" / "images", out=tmp_path / "out")
    if label_format == "paddleocr":
        assert (tmp_path / "out" / "train" / "labels.txt").read_text() == "a-1.png\t first\n"


# -- the translator -------------------------------------------------------------------------------

class Remote:
    def __init__(self, events):
        self.events = events

    async def send_status(self, status, channel_name):
        self.events.append((status, channel_name))

    def mapping(self):
        return {"send_status": self.send_status, "channel_name": "c-3"}


def agent_args(**changes):
    values = dict(field_path_name="computer-vision", subfield_path_name="ocr", dataset="cars",
                  label_format="yolo_darknet", project_id="p", dataset_id="d", classes=CLASSES)
    values.update(changes)
    return values


@pytest.fixture
def system(tmp_path, monkeypatch):
    monkeypatch.setattr(data_config, "system_folder_path", str(tmp_path / "system"))
    return tmp_path / "system" / "computer-vision" / "ocr" / "datasets" / "cars" / "formats"


def test_agent_mode_reports_around_the_translation(loop, system, capsys):
    make_dataset(system / "zorbel", {"train/a.jpg": ((200, 100), [BOX])})
    (system / "yolo_darknet" / "old").mkdir(parents=True)
    events = []
    translator = setup.DatasetTranslator(agent_args(), remote=Remote(events).mapping(), retry=True)
    run(translator)
    assert translator.task.exception() is None and translator.translating is False
    assert events == [("TRANSLATING_DATASET", "c-3"), ("DATASET_TRANSLATED", "c-3")]
    assert not (system / "yolo_darknet" / "old").exists()
    assert (system / "yolo_darknet" / "train" / "labels" / "a.txt").read_text() == "0 0.3 0.45 0.5 0.5"
    assert "name: cars\n" in (system / "yolo_darknet" / "configuration.yaml").read_text()
    assert "copying cars dataset train images to yolo_darknet folder..." in capsys.readouterr().out


@pytest.mark.parametrize("label_format", ["YOLOv8", "unknown"])
def test_an_unknown_format_only_removes_the_target(loop, system, label_format, capsys):
    (system / label_format).mkdir(parents=True)
    events = []
    translator = run(setup.DatasetTranslator(agent_args(label_format=label_format), remote=Remote(events).mapping()))
    assert translator.translating is False and not (system / label_format).exists()
    assert events[-1] == ("DATASET_TRANSLATED", "c-3")
    assert "dataset translated successfully" in capsys.readouterr().out


def test_a_failed_or_cancelled_translation_leaves_its_flag_set(loop, system):
    events = []
    translator = run(setup.DatasetTranslator(agent_args(), remote=Remote(events).mapping()))
    assert isinstance(translator.task.exception(), io_exceptions.JSONFileParseError)
    assert translator.translating is True and events == [("TRANSLATING_DATASET", "c-3")]

    (system / "yolo_darknet").mkdir(parents=True)
    events.clear()
    translator = setup.DatasetTranslator(agent_args(), remote=Remote(events).mapping())

    async def cancel_at_once():
        await translator.translate()
        await translator.cancel()
        await asyncio.wait([translator.task])

    loop.run_until_complete(cancel_at_once())
    assert translator.task.cancelled() and translator.translating is True
    assert events == [] and (system / "yolo_darknet").exists()


@pytest.mark.parametrize("changes", [{"dataset": "../cars"}, {"dataset": "/tmp"}, {"dataset": "a//b"},
                                     {"label_format": "../zorbel"}, {"label_format": ".."}, {"label_format": ""},
                                     {"label_format": "/tmp/x"}, {"label_format": "x/"}])
def test_hostile_agent_names_are_refused_before_anything_is_removed(loop, system, changes):
    make_dataset(system / "zorbel", {"train/a.jpg": ((20, 10), [BOX])})
    before = sorted(str(p) for p in system.parent.parent.rglob("*"))
    events = []
    translator = run(setup.DatasetTranslator(agent_args(**changes), remote=Remote(events).mapping()))
    assert isinstance(translator.task.exception(), ValueError)
    assert events == [("TRANSLATING_DATASET", "c-3")]
    assert sorted(str(p) for p in system.parent.parent.rglob("*")) == before


@pytest.mark.parametrize("target", ["in", "in/", "."])
def test_a_target_that_holds_the_source_is_refused(loop, tmp_path, monkeypatch, target):
    monkeypatch.chdir(tmp_path)
    make_dataset(tmp_path / "in", {"train/a.jpg": ((20, 10), [BOX])})
    translator = translate_cli("in", target, "yolo_darknet")
    assert isinstance(translator.task.exception(), ValueError)
    assert (tmp_path / "in" / "train" / "images" / "a.jpg").exists()


# -- configuration writers, duration text, loading -------------------------------------------------

@pytest.mark.parametrize("seconds, text", [(0, ""), (0.4, ""), (60, "1 minute"), (604800, "1 week"),
                                           (120, "2 minutes"), (75.3, "1.0 minute, 15.0 seconds"),
                                           (3601, "1 hour, 1 second"), (2 * 86400 + 7200 + 5, "2 days, 2 hours, 5 seconds")])
def test_display_time(seconds, text):
    assert setup.display_time(seconds) == text


def test_configuration_writers_edge_cases(tmp_path):
    only_super = {"classes": [dict(CLASSES[1])]}
    (tmp_path / "configuration.yaml").write_text("old: content\n" * 50)
    setup.create_configuration_file(only_super, "cars", str(tmp_path))
    assert (tmp_path / "configuration.yaml").read_text() == (
        "classes: []\nname: cars\nnc: 0\ntest: test/images\ntrain: train/images\nval: valid/images\n")
    setup.create_yolov8_configuration_file(only_super, "cars", str(tmp_path), [0, 3], [])
    assert (tmp_path / "configuration.yaml").read_text() == (
        "flip_idx: []\nkpt_shape: [0, 3]\nnames: {}\npath: cars\ntest: images/test\ntrain: images/train\n"
        "val: images/val\n")
    with pytest.raises(KeyError):
        setup.create_configuration_file({"classes": [{"is_superclass": False, "name": "x"}]}, "c", str(tmp_path))
    assert "kpt_shape" in (tmp_path / "configuration.yaml").read_text()  # left as it was
    (tmp_path / "folder").mkdir()
    (tmp_path / "folder" / "configuration.yaml").mkdir()
    with pytest.raises(io_exceptions.YAMLFileCreationError, match="couldn't save yaml data to "):
        setup.create_configuration_file({"classes": []}, "c", str(tmp_path / "folder"))
    io_operations = load("zorbel.__internal.utils.io.operations")
    io_operations.save_data_to_yaml_file(str(tmp_path / "flow.yaml"), {"a": setup.FlowList([1, 2]), "b": [1]})
    assert (tmp_path / "flow.yaml").read_text() == "a: [1, 2]\nb:\n- 1\n"
    assert isinstance(setup.FlowList([1]), list)


def test_the_module_does_not_load_without_its_dictionary(run_python, tmp_path):
    package = os.path.dirname(os.path.dirname(load("zorbel").__file__))
    copy = tmp_path / "site"
    import shutil
    shutil.copytree(os.path.join(package, "zorbel"), copy / "zorbel")
    os.remove(copy / "zorbel" / "__internal" / "controllers" / "dataset" / "en_ocr_dict.txt")
    result = run_python("import importlib; importlib.import_module('zorbel.__internal.controllers.dataset.setup')",
                        env={"PYTHONPATH": str(copy)}, check=False)
    assert result.returncode != 0 and "en_ocr_dict.txt" in result.stderr


# -- `zorbel translate` end to end -----------------------------------------------------------------

ZORBEL = os.path.join(os.path.dirname(sys.executable), "zorbel")


@pytest.fixture
def command(fake_platform, home):
    """Runs the console script with a set-up HOME against the loopback platform."""
    fake_platform.reply("GET", "/v1/versions/", 200, {"on_maintenance": False, "api": "v1",
                                                      "python_package": load("zorbel").PACKAGE_VERSION})
    env = dict(os.environ, HOME=str(home), PYTHONIOENCODING="utf-8")
    env.pop("PYTHONPATH", None)
    subprocess.run([sys.executable, "-P", "-c", f"""
import os
import select
import signal
import subprocess
import sys
import time
from zorbel.__internal.data import config
os.makedirs(config.system_folder_path, exist_ok=True)
from zorbel.__internal.data.persistance import api, config as persistance_config
persistance_config.create_tables()
api.save("v1", {fake_platform.url + "/v1"!r}, "ws://127.0.0.1:9/ws")
"""], env=env, check=True)
    return env


def test_zorbel_translate_runs_the_real_translator(command, tmp_path):
    make_dataset(tmp_path / "in", {"train/a.jpg": ((200, 100), [BOX])})
    result = subprocess.run([ZORBEL, "translate", "-i", str(tmp_path / "in"), "-o", str(tmp_path / "out"), "-f",
                             "yolo_darknet"], env=command, capture_output=True, text=True, timeout=60)
    assert result.returncode == 0 and result.stdout.endswith("dataset translated successfully\n")
    assert "Traceback" not in result.stderr
    assert (tmp_path / "out" / "train" / "labels" / "a.txt").read_text() == "0 0.3 0.45 0.5 0.5"
    result = subprocess.run([ZORBEL, "translate", "-i", str(tmp_path / "in"), "-o", str(tmp_path / "in"), "-f",
                             "yolo_darknet"], env=command, capture_output=True, text=True, timeout=60)
    assert result.returncode == 1 and "ERROR:" in result.stdout and "refusing to translate" in result.stdout
    assert (tmp_path / "in" / "manifest.json").exists()


def interrupted(argv, env, after, delay):
    """Starts the command, sends Ctrl-C `delay` seconds after `after` appeared on its output."""
    process = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    seen = b""
    deadline = time.monotonic() + 30
    while after.encode() not in seen and time.monotonic() < deadline:
        readable, _, _ = select.select([process.stdout], [], [], 1)
        if readable:
            chunk = os.read(process.stdout.fileno(), 65536)
            if not chunk:
                break
            seen += chunk
    time.sleep(delay)
    process.send_signal(signal.SIGINT)
    rest, err = process.communicate(timeout=60)
    return process.returncode, (seen + rest).decode(), err.decode()


@pytest.mark.parametrize("label_format, after", [("yolo_darknet", "copying dataset train images"),
                                                 ("paddleocr", "translating dataset to PaddleOCR format")])
def test_ctrl_c_at_any_moment_of_zorbel_translate_ends_with_its_line(command, tmp_path, label_format, after):
    png = cv2.imencode(".png", picture(64, 48))[1].tobytes()
    make_dataset(tmp_path / "in", {f"{split}/{i}.png": (png, [ocr_record("word")] * 3)
                                   for split in ("train", "valid", "test") for i in range(400)})
    delays = (0, 0.01, 0.03, 0.06, 0.1, 0.2, 0.4)

    def attempt(delay):
        argv = [ZORBEL, "translate", "-i", str(tmp_path / "in"), "-o", str(tmp_path / f"out-{delay}"), "-f",
                label_format]
        return interrupted(argv, command, after, delay)

    with ThreadPoolExecutor(len(delays)) as pool:
        results = list(pool.map(attempt, delays))
    outcomes = set()
    for code, out, err in results:
        assert "Traceback" not in err and "Task" not in err, err
        ending = out.rstrip("\n").rsplit("\n", 1)[-1]
        # a Ctrl-C sent once the process has ended reaches nobody
        assert code == 130 or code == 0 and ending.endswith("dataset translated successfully"), (code, out)
        assert ending.endswith(("dataset translation cancelled", "dataset translated successfully")), out
        outcomes.add(ending.endswith("cancelled"))
    assert True in outcomes


def file_contents(folder):
    return {str(path.relative_to(folder)): path.read_bytes() for path in folder.rglob("*") if path.is_file()}


def translate_argv(source, target, label_format):
    return [ZORBEL, "translate", "-i", str(source), "-o", str(target), "-f", label_format]


@pytest.mark.parametrize("source, label_format, message", [
    ("no-such-folder", "yolo_darknet", "refusing to translate: the input folder '{source}' does not exist"),
    ("no-such-folder", "paddleocr", "refusing to translate: the input folder '{source}' does not exist"),
    ("in", "YOLOv8", "refusing to translate into the format 'YOLOv8': the formats are yolo_darknet, yolov8 and "
                     "paddleocr"),
    ("in", "none", "refusing to translate into the format 'none': the formats are yolo_darknet, yolov8 and paddleocr"),
])
def test_a_mistyped_zorbel_translate_is_refused_and_keeps_the_output(loop, command, tmp_path, source, label_format,
                                                                     message):
    make_dataset(tmp_path / "in", {"train/a.jpg": ((200, 100), [BOX])})
    translate_cli(tmp_path / "in", tmp_path / "out", "yolo_darknet")
    before = file_contents(tmp_path / "out")
    result = subprocess.run(translate_argv(tmp_path / source, tmp_path / "out", label_format), env=command,
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 1, result
    last = result.stdout.rstrip("\n").rsplit("\n", 1)[-1]
    assert "ERROR:" in last and last.endswith(" " + message.format(source=tmp_path / source)), result.stdout
    assert "dataset translated successfully" not in result.stdout
    assert file_contents(tmp_path / "out") == before


@pytest.mark.parametrize("label_format", ["yolo_darknet", "yolov8"])
def test_an_interrupted_retranslation_holds_a_configuration_file_only_when_complete(command, tmp_path, label_format):
    per_split = 600
    source = make_dataset(tmp_path / "in", {f"{split}/{i}.png": (png_header(200, 100), [dict(BOX, keypoints=KEYPOINTS)])
                                            for split in ("train", "test", "valid") for i in range(per_split)})
    subprocess.run(translate_argv(source, tmp_path / "complete", label_format), env=command, check=True,
                   capture_output=True, timeout=60)
    complete = file_contents(tmp_path / "complete")
    assert "configuration.yaml" in complete

    def count(folder):
        try:
            return len(os.listdir(folder))
        except FileNotFoundError:
            return 0

    # Interrupts at moments spread over a run: while the earlier translation goes (files of it
    # left), while the new one is written, and after fixed delays.
    points = [("left", k) for k in (per_split - 1, per_split // 2, 1)] + \
             [("written", k) for k in (1, per_split // 2, per_split)] + \
             [("after", seconds) for seconds in (0.1, 0.2, 0.3, 0.35, 0.4, 0.5, 0.7)]

    def attempt(index):
        kind, value = points[index]
        out = tmp_path / f"attempt-{index}" / "out"
        shutil.copytree(tmp_path / "complete", out, copy_function=os.link)
        process = subprocess.Popen(translate_argv(source, out, label_format), env=command,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        started = time.monotonic()

        def wait_for(ready):
            while process.poll() is None and not ready() and time.monotonic() - started < 30:
                time.sleep(0.001)

        if kind == "left":
            wait_for(lambda: count(out / "train" / "images") <= value)
        elif kind == "written":
            wait_for(lambda: count(out / "valid" / "labels") == 0)  # the earlier labels gone first
            wait_for(lambda: count(out / "valid" / "labels") >= value)
        else:
            wait_for(lambda: time.monotonic() - started >= value)
        process.send_signal(signal.SIGINT if index % 2 else signal.SIGTERM)
        return process.wait(timeout=60)

    with ThreadPoolExecutor(len(points)) as pool:
        codes = list(pool.map(attempt, range(len(points))))
    cut_short = 0
    for index, code in enumerate(codes):
        out = tmp_path / f"attempt-{index}" / "out"
        # a SIGINT before the interpreter has its handler ends the process as the signal's own
        assert code in (0, 130, -signal.SIGINT, -signal.SIGTERM), (points[index], code)
        if (out / "configuration.yaml").exists():
            assert file_contents(out) == complete, (points[index], code)
        else:
            cut_short += 1
    assert cut_short >= 3, codes

    def rerun(index):
        out = tmp_path / f"attempt-{index}" / "out"
        return subprocess.run(translate_argv(source, out, label_format), env=command, capture_output=True,
                              timeout=60).returncode

    with ThreadPoolExecutor(len(points)) as pool:
        assert list(pool.map(rerun, range(len(points)))) == [0] * len(points)
    for index in range(len(points)):
        assert os.listdir(tmp_path / f"attempt-{index}") == ["out"]  # nothing left beside it
        assert file_contents(tmp_path / f"attempt-{index}" / "out") == complete
