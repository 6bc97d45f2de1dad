"""OCR readers: the real Tesseract engine on generated text images, the model-library readers
over recording fakes of their libraries (real torch), word-box line ordering, OCRAPI paths in a
temporary system folder, and `load`."""
import itertools
import os
import random
import threading

import numpy as np
import pytest
from PIL import Image, ImageDraw, ImageFont

from conftest import load
from fakes import sanitizer

ocr = load("zorbel.computer_vision.ocr")
cv_exceptions = load("zorbel.computer_vision.exceptions")
exceptions = load("zorbel.exceptions")
config = load("zorbel.__internal.data.config")

FONT = ImageFont.truetype("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 32)


def page(rows, gap=700, mode="L"):
    """Black text on white, one row of cells per line, cells `gap` pixels apart."""
    image = Image.new("L", (gap * (max(len(row) for row in rows) - 1) + 420, 60 + 55 * len(rows)), 255)
    draw = ImageDraw.Draw(image)
    for line, row in enumerate(rows):
        for column, cell in enumerate(row):
            draw.text((20 + column * gap, 30 + 55 * line), cell, font=FONT, fill=0)
    return image.convert(mode)


def logged(capsys):
    """The texts of the console log lines written so far."""
    return [line.split("[zorbel]\x1b[0m ", 1)[1] for line in capsys.readouterr().out.splitlines()]


def lines(text):
    return [line for line in text.splitlines() if line.strip()]


@pytest.fixture(scope="module")
def small():
    return ocr.Small()


# --- Small: the real engine


TWO_LINES = page([["Hello world 42"], ["second line here"]])


def transparent(image):
    """The text on a transparent background: only the alpha channel carries it."""
    alpha = Image.eval(image, lambda value: 255 - value)
    clear = Image.new("RGBA", image.size, (0, 0, 0, 0))
    clear.putalpha(alpha)
    return clear


@pytest.mark.parametrize("form", [
    lambda image: image,
    lambda image: image.convert("RGB"),
    transparent,
    lambda image: image.convert("1"),
    lambda image: np.asarray(image),
    lambda image: np.asarray(image.convert("RGB")),
    lambda image: np.asarray(transparent(image)),
    lambda image: np.asfortranarray(np.asarray(image.convert("RGB"))),
    lambda image: np.pad(np.asarray(image.convert("RGB")), ((5, 5), (7, 7), (0, 0)), constant_values=255)[5:-5, 7:-7],
], ids=["L", "RGB", "RGBA", "1", "HxW", "HxWx3", "HxWx4", "fortran", "view"])
def test_small_reads_every_image_form(small, form):
    assert small.read(form(TWO_LINES)) == "Hello world 42\nsecond line here\n"


def test_small_reads_a_two_column_page_line_by_line(small):
    rows = [["alpha beta", "gamma delta"], ["seven green", "quiet river"], ["north wind", "cold water"],
            ["brown fox", "lazy dog"], ["red apple", "blue sky"], ["tall tree", "deep sea"]]
    assert lines(small.read(page(rows))) == [" ".join(row) for row in rows]


def test_small_reads_the_selected_detections_in_place(small):
    image = np.asarray(page([["left words", "right side"], ["lower text"]], gap=500).convert("RGB"))
    records = [
        {"class": "sign", "x": 10, "y": 20, "width": 300, "height": 50},
        {"class": "plate", "x": 510, "y": 20, "width": 300, "height": 50, "text": "old"},
        {"class": "sign", "x": 10, "y": 75, "width": 300, "height": 50},
        {"class": "sign", "x": 700, "y": 120, "width": 100, "height": 50, "text": "old"},
    ]
    result = small.read(image, detections=records, classes={"sign"})
    assert result is records
    assert [record.get("text") for record in records] == ["left words\n", "old", "lower text\n", ""]

    unclassed = [{"x": 510, "y": 20, "width": 300, "height": 50}]
    assert small.read(image, "eng", unclassed) == [dict(unclassed[0], text="right side\n")]


def test_small_reads_nothing_without_a_selected_record(small):
    # Nothing is cut or read, so not even the image is looked at.
    empty = []
    assert small.read(None, detections=empty) is empty
    records = [{"class": "a", "x": 0, "y": 0, "width": 5, "height": 5}]
    assert small.read(None, detections=records, classes=[]) == [{"class": "a", "x": 0, "y": 0, "width": 5, "height": 5}]


def test_small_stops_at_a_record_without_class(small):
    records = [{"class": "a", "x": 10, "y": 20, "width": 300, "height": 50}, {"x": 0, "y": 0, "width": 5, "height": 5},
               {"class": "a", "x": 10, "y": 20, "width": 300, "height": 50}]
    with pytest.raises(KeyError):
        small.read(np.asarray(TWO_LINES), detections=records, classes=("a",))
    assert records[0]["text"] == "Hello world 42\n" and "text" not in records[2]


@pytest.mark.parametrize("language", ["../eng", "/usr/share/tesseract-ocr/5/tessdata/eng", "eng --psm 0", "",
                                      "eng+", "+eng", "eng++deu", "eng deu", "én"])
def test_small_refuses_what_is_not_a_language_before_reading(small, language):
    with pytest.raises(cv_exceptions.OCRNotFound, match="language codes joined by"):
        small.read(None, language=language)


@pytest.mark.parametrize("language", [None, 5, b"eng", ["eng"]])
def test_small_refuses_a_language_that_is_not_a_text_before_reading(small, language):
    with pytest.raises(TypeError, match="the OCR language must be a text such as 'eng', not "):
        small.read(TWO_LINES, language=language)
    records = [{"x": 0, "y": 0, "width": 50, "height": 50}]
    with pytest.raises(TypeError, match="must be a text"):
        small.read(np.asarray(TWO_LINES), language, records)
    assert "text" not in records[0]


@pytest.mark.parametrize("language, missing", [("zzz", "zzz"), ("eng+zzz", "zzz"), ("zzz+eng+qqq", "zzz\\+qqq")])
def test_small_refuses_a_language_without_data(small, language, missing):
    with pytest.raises(cv_exceptions.OCRNotFound, match=f"no Tesseract language data found for {missing}$"):
        small.read(TWO_LINES, language)
    assert small.read(TWO_LINES) == "Hello world 42\nsecond line here\n"


@pytest.mark.parametrize("image, error", [
    ([[0, 255]], TypeError), (np.zeros((8, 8, 3), np.uint16), TypeError), (np.zeros((8, 8, 2), np.uint8), TypeError),
    (np.zeros((0, 8), np.uint8), ValueError), (np.zeros((8, 0), np.uint16), ValueError), (np.zeros((8, 8, 3), np.uint8)[:, 4:4], ValueError),
])
def test_small_refuses_images_it_cannot_read(small, image, error):
    with pytest.raises(error):
        small.read(image)


def deep(image, dark, light, dtype):
    """The grey levels of `image` spread from `dark` (black) to `light` (white)."""
    return (dark + np.asarray(image) / 255 * (light - dark)).astype(dtype)


def png_16_bit(image, tmp_path):
    path = tmp_path / "deep.png"
    Image.fromarray(deep(image, 8000, 50000, np.uint16)).save(path)
    opened = Image.open(path)
    assert opened.mode in ("I", "I;16")
    return opened


@pytest.mark.parametrize("form", [
    lambda image, tmp_path: image.convert("RGB"),
    lambda image, tmp_path: image.convert("P"),
    png_16_bit,
    lambda image, tmp_path: Image.fromarray(deep(image, 8000, 50000, np.uint16)),
    lambda image, tmp_path: Image.fromarray(deep(image, 0.1, 0.9, np.float32)),
    lambda image, tmp_path: deep(image, 8000, 50000, np.uint16),
    lambda image, tmp_path: deep(image, 8000, 50000, ">u2"),
    lambda image, tmp_path: np.asarray(Image.fromarray(deep(image, 0.1, 0.9, np.float32))),
    lambda image, tmp_path: np.pad(deep(image, -3e5, 9e5, np.int32), ((5, 5), (7, 7)))[5:-5, 7:-7],
], ids=["PIL RGB", "PIL P", "16-bit PNG", "PIL I;16", "PIL F", "uint16", "big-endian uint16", "float32",
        "int32 view"])
def test_small_reads_pil_and_deep_images_whole_and_by_boxes(small, tmp_path, form):
    # Deep greyscale is read by its range: dark text at 8000 on 50000 is black on white.
    image = form(TWO_LINES, tmp_path)
    assert small.read(image) == "Hello world 42\nsecond line here\n"
    records = [{"x": 10, "y": 20, "width": 400, "height": 50}, {"x": 10, "y": 75, "width": 400, "height": 50}]
    assert small.read(image, "eng", records) is records
    assert [record["text"] for record in records] == ["Hello world 42\n", "second line here\n"]


def test_small_reads_a_deep_page_of_one_value_as_blank(small):
    for page_of_one in (np.full((40, 60), 50000, np.uint16), np.full((40, 60), np.nan, np.float64)):
        assert small.read(page_of_one) == ""


def test_small_refuses_an_image_too_large_for_the_engine(run_python):
    # Views of one value: no gigabytes are allocated, unless the reader copies before checking.
    result = run_python("""
        import numpy as np
        from PIL import Image, ImageDraw, ImageFont
        from zorbel.computer_vision import ocr

        reader = ocr.Small()
        for shape, dtype in [((30000, 30000, 3), np.uint8), ((46400, 46400), np.uint8),
                             ((23200, 23200, 3), np.uint8), ((46400, 46400), np.uint16), ((20, 40000), np.uint8)]:
            try:
                print(repr(reader.read(np.broadcast_to(dtype(255), shape))))
            except ValueError as error:
                print(error)
        image = Image.new("L", (420, 80), 255)
        ImageDraw.Draw(image).text((10, 20), "Hello world", fill=0,
                                   font=ImageFont.truetype("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 32))
        print(repr(reader.read(image)))
    """, timeout=120)
    assert result.stdout.splitlines()[-6:] == [
        "the 30000x30000 image is too large for the OCR engine",
        "the 46400x46400 image is too large for the OCR engine",
        "the 23200x23200 image is too large for the OCR engine",
        "the 46400x46400 image is too large for the OCR engine",
        "the OCR engine could not read the 40000x20 image",
        "'Hello world\\n'"]


@pytest.mark.skipif(sanitizer.ACTIVE, reason="the sanitizer reserves more address space than a test can limit")
def test_small_reports_memory_the_engine_could_not_get(run_python):
    # A limit on address space makes the reader's copy of the pixels fail, then the engine's own.
    result = run_python("""
        import resource
        import numpy as np
        from PIL import Image, ImageDraw, ImageFont
        from zorbel.computer_vision import ocr

        def address_space():
            with open("/proc/self/status") as status:
                return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))

        reader = ocr.Small()
        reader.read(np.full((60, 300), 255, np.uint8))
        image = np.broadcast_to(np.uint8(255), (15000, 15000))  # 225 MB of pixels
        for room in (100, 350):
            resource.setrlimit(resource.RLIMIT_AS, (address_space() + room * 2**20, resource.RLIM_INFINITY))
            try:
                reader.read(image)
            except MemoryError as error:
                print(error)
            resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        image = Image.new("L", (420, 80), 255)
        ImageDraw.Draw(image).text((10, 20), "Hello world", fill=0,
                                   font=ImageFont.truetype("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 32))
        print(repr(reader.read(image)))
    """, timeout=120)
    assert result.stdout.splitlines()[-3:] == [
        "no memory for the pixels of the 15000x15000 image",
        "the OCR engine could not copy the 15000x15000 image: out of memory",
        "'Hello world\\n'"]


def test_small_reads_boxes_cut_at_the_image_edges(small):
    image = np.asarray(page([["left words"], ["lower text"]]).convert("RGB"))
    height, width = image.shape[:2]
    records = [
        {"x": -40, "y": -30, "width": 360, "height": 105},      # past the top and left edges
        {"x": 10, "y": 75, "width": 10 * width, "height": 50},  # past the right edge
        {"x": -300, "y": 20, "width": 300, "height": 50},       # wholly left of the image
        {"x": 10, "y": 20, "width": 300, "height": 50},
    ]
    with pytest.raises(ValueError, match=f"^the box x=-300, y=20, width=300, height=50 has no pixel inside "
                                         f"the {width}x{height} image$"):
        small.read(image, detections=records)
    assert [record.get("text") for record in records] == ["left words\n", "lower text\n", None, None]


@pytest.mark.parametrize("env, extra", [({}, 0), ({"OMP_THREAD_LIMIT": "2"}, 1)])
def test_a_read_keeps_the_engine_on_its_own_thread_unless_the_user_chose(run_python, monkeypatch, env, extra):
    # The engine's thread team stays alive after a read, so new threads show in /proc.
    for name in ("OMP_THREAD_LIMIT", "OMP_NUM_THREADS"):
        monkeypatch.delenv(name, raising=False)
    result = run_python("""
        import os, threading
        from PIL import Image, ImageDraw, ImageFont
        from zorbel.computer_vision import ocr

        def threads():
            return len(os.listdir("/proc/self/task"))

        image = Image.new("L", (420, 80), 255)
        ImageDraw.Draw(image).text((10, 20), "Hello world", fill=0,
                                   font=ImageFont.truetype("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 32))
        reader = ocr.Small()
        before = threads()
        texts = [reader.read(image)]
        extra = [threads() - before]

        def other():
            start = threads()
            texts.append(reader.read(image))
            extra.append(threads() - start)

        worker = threading.Thread(target=other)
        worker.start()
        worker.join()
        print(repr(texts), *extra)
    """, env=env)
    assert result.stdout.splitlines()[-1] == f"['Hello world\\n', 'Hello world\\n'] {extra} {extra}"


def test_small_reads_from_threads_at_once(small):
    results = []
    threads = [threading.Thread(target=lambda: results.append(small.read(TWO_LINES))) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == ["Hello world 42\nsecond line here\n"] * 4


def test_small_language_table(capsys):
    reader = ocr.Small()
    assert capsys.readouterr().out.splitlines()[-2:] == [
        "\x1b[1m\x1b[36m[zorbel]\x1b[0m loading the small OCR model...",
        "\x1b[1m\x1b[36m[zorbel]\x1b[0m small OCR model loaded successfully"]
    table = reader.languages
    assert len(table) == 126 and list(table) == sorted(table)
    assert all(len(code) == 3 or code[3] == "_" for code in table)
    for code, name in [("eng", "English"), ("enm", "English, Middle (1100-1500)"), ("ell", "Greek, Modern (1453-)"),
                       ("cat", "Catalan; Valencian"), ("chi_sim", "Chinese - Simplified"),
                       ("aze_cyrl", "Azerbaijani - Cyrilic"), ("uzb_cyrl", "Uzbek - Cyrilic"),
                       ("frk", "German - Fraktur"), ("deu_frak", "German - Fraktur (contrib)"),
                       ("kor_vert", "Korean (vertical)"), ("equ", "Math / equation detection module"),
                       ("osd", "Orientation and script detection module")]:
        assert table[code] == name
    table.clear()
    assert len(ocr.Small().languages) == 126


# --- Word-box line ordering


def box(start_y, end_y, left_x=0.0):
    return [[left_x, start_y], [left_x + 10, start_y], [left_x + 10, end_y], [left_x, end_y]]


def spans(result):
    return [(b[0][1], b[2][1]) for b in result]


def test_segment_lines_of_fewer_than_two_boxes_keeps_the_element_type():
    for boxes in (np.zeros((0, 4, 2), np.int32), np.array([box(3, 9, 5)], np.int32)):
        result = ocr.segment_lines(boxes)
        assert result is not boxes and result.dtype == np.int32 and np.array_equal(result, boxes)


def test_segment_lines_orders_lines_then_left_x_as_float64():
    two = np.array([box(5, 15, 100), box(5, 15, 10)], np.int32)
    result = ocr.segment_lines(box_group=two)
    assert result.dtype == np.float64 and [b[0][0] for b in result] == [10, 100]
    assert two[0][0][0] == 100

    # The third box overlaps the second but not the first box of the line: a line of its own.
    chained = np.array([box(15, 25), box(0, 10), box(8, 20)], float)
    assert spans(ocr.segment_lines(chained)) == [(0, 10), (8, 20), (15, 25)]

    five = [box(0, 10, 50), box(1, 11, 10), box(2, 9, 30), box(20, 30, 40), box(21, 29, 20)]
    for order in itertools.permutations(five):
        assert [b[0][0] for b in ocr.segment_lines(np.array(order))] == [10, 30, 50, 20, 40]


def reference_order(boxes):
    """The ordering as a plain-numpy transcription, for boxes with distinct keys."""
    boxes = boxes[np.argsort(boxes[:, 0, 1])]
    result, i = np.zeros(boxes.shape), 0
    while i < len(boxes):
        members = [i] + [j for j in range(i + 1, len(boxes)) if ocr.on_same_line(boxes[i], boxes[j])]
        line = boxes[members]
        result[i:members[-1] + 1] = line[np.argsort(line[:, 0, 0])]
        i = members[-1] + 1
    return result


def test_segment_lines_matches_the_ordering_on_random_pages():
    generator = random.Random(7)
    for _ in range(50):
        n = generator.randrange(2, 40)
        tops = generator.sample(range(1000), n)
        lefts = generator.sample(range(1000), n)
        boxes = np.array([box(top, top + generator.randrange(1, 60), left) for top, left in zip(tops, lefts)], float)
        before = boxes.copy()
        assert np.array_equal(ocr.segment_lines(boxes), reference_order(boxes))
        assert np.array_equal(boxes, before)
    # A non-contiguous view of an integer array gives the same order.
    assert np.array_equal(ocr.segment_lines(boxes.astype(np.int64)[::-1]), reference_order(boxes[::-1]))


@pytest.mark.parametrize("one, two, same", [
    ((0, 10), (10, 20), True),   # touching spans
    ((5, 10), (0, 20), True),    # box two spans box one
    ((0, 10), (3, 7), True),
    ((10, 20), (0, 12), True),   # ends within
    ((0, 10), (11, 20), False),
    ((10, 20), (0, 9), False),
])
def test_on_same_line(one, two, same):
    assert ocr.on_same_line(np.array(box(*one)), box_two=np.array(box(*two))) is same


def test_segment_lines_fails_on_a_box_that_starts_below_its_end():
    with pytest.raises(ValueError, match="do not form one line"):
        ocr.segment_lines(np.array([box(0, 10), box(20, 30), box(25, 5)], float))


@pytest.mark.parametrize("shape", [(4, 2), (0,), (2, 2, 2), (2, 4, 1), (2, 4, 2, 1)])
def test_segment_lines_refuses_other_shapes(shape):
    with pytest.raises(IndexError):
        ocr.segment_lines(np.zeros(shape))


def test_line_ordering_refuses_boxes_that_are_not_numbers():
    words = np.array([[["a", "b"]] * 4] * 2)
    with pytest.raises(TypeError):
        ocr.segment_lines(words)
    with pytest.raises(TypeError):
        ocr.on_same_line(words[0], words[1])


@pytest.mark.parametrize("shape", [(8,), (2, 2), (4, 1)])
def test_on_same_line_refuses_other_shapes(shape):
    with pytest.raises(IndexError):
        ocr.on_same_line(np.zeros(shape), np.zeros((4, 2)))


# --- Medium over a fake keras-ocr


def test_medium_builds_its_models_once_and_reads_in_reading_order(keras_ocr, capsys, monkeypatch):
    reader = ocr.Medium()
    assert keras_ocr.names() == ["Detector", "Recognizer"]
    assert keras_ocr.calls[0][1:] == ((), {}) and keras_ocr.calls[1][1:] == ((), {})
    assert logged(capsys) == [
        "loading the medium OCR model...", "medium OCR model loaded successfully"]

    keras_ocr.boxes_for = lambda image: np.array([box(52, 80, 90), box(50, 78, 300), box(0, 30, 200), box(2, 31, 10)],
                                                 np.float32)
    assert reader.read("page") == "10,2 200,0 90,52 300,50"
    _, (images,), _ = keras_ocr.calls[2]
    assert images == ["page"]
    _, (images, (ordered,)), _ = keras_ocr.calls[3]
    assert images == ["page"] and spans(ordered) == [(2, 31), (0, 30), (52, 80), (50, 78)]

    # No box: no recognition; a crop without text gets the empty string.
    keras_ocr.calls.clear()
    keras_ocr.boxes_for = lambda image: np.zeros((0, 4, 2)) if image == "ge" else np.array([box(0, 9, 4)])
    monkeypatch.setattr(ocr, "crop", lambda image, record: image[record["from"]:record["to"]])
    records = [{"class": 1, "from": 2, "to": 4}, {"class": 2, "from": 0, "to": 2}, {"class": 1, "from": 0, "to": 3}]
    assert reader.read("page", records, [1]) is records
    assert [record.get("text") for record in records] == ["", None, "4,0"]
    assert keras_ocr.names() == ["detect", "detect", "recognize_from_boxes"]


def test_medium_read_fails_on_a_malformed_box(keras_ocr):
    reader = ocr.Medium()
    keras_ocr.boxes_for = lambda image: np.array([box(0, 10), box(20, 30), box(25, 5)])
    with pytest.raises(ValueError):
        reader.read("page")
    assert "recognize_from_boxes" not in keras_ocr.names()


def test_medium_without_its_library_fails_before_logging(monkeypatch, capsys):
    monkeypatch.setitem(__import__("sys").modules, "keras_ocr", None)
    with pytest.raises(ImportError):
        ocr.Medium()
    assert capsys.readouterr().out == ""


# --- Large over a fake transformers, with the real torch


def test_large_loads_the_small_printed_model_on_the_cpu(transformers, capsys, monkeypatch):
    reader = ocr.Large()
    assert transformers.calls == [
        ("set_verbosity", (transformers.CRITICAL,), {}),
        ("TrOCRProcessor.from_pretrained", ("microsoft/trocr-small-printed",), {}),
        ("VisionEncoderDecoderModel.from_pretrained", ("microsoft/trocr-small-printed",), {}),
    ]
    assert list(vars(reader)) == ["device", "processor", "model"] and str(reader.device) == "cpu"
    assert logged(capsys) == [
        "loading the large OCR model...", "large OCR model loaded successfully"]

    transformers.calls.clear()
    assert reader.read("image one") == "text of image one"
    assert transformers.calls == [
        ("processor", (), {"images": "image one", "return_tensors": "pt"}),
        ("generate", ("cpu",), {}),
        ("batch_decode", (["image one"],), {"skip_special_tokens": True}),
    ]
    monkeypatch.setattr(ocr, "crop", lambda image, record: f"{image} {record['class']}")
    records = [{"class": "x"}, {"class": "y"}]
    assert reader.read("image", records, ["y"]) is records
    assert records == [{"class": "x"}, {"class": "y", "text": "text of image y"}]
    empty = []
    transformers.calls.clear()
    assert reader.read("image", detections=empty) is empty and transformers.calls == []


@pytest.mark.parametrize("model_type, accuracy, identifier_or_message", [
    ("str", "medium", "microsoft/trocr-base-str"),
    ("handwritten", "best", "microsoft/trocr-large-handwritten"),
    ("printed", "medium", "microsoft/trocr-base-printed"),
    ("str", "base", "the only available large OCR accuracies for the str model type are: medium and best"),
    ("Printed", "base", "the only available large OCR types are: str, printed and handwritten"),
    ("bad", "worse", "the only available large OCR types are: str, printed and handwritten"),
    (None, "base", "the only available large OCR types are: str, printed and handwritten"),
    ("str", "worst", "the only available large OCR accuracies are: base, medium and best"),
    ("printed", None, "the only available large OCR accuracies are: base, medium and best"),
])
def test_large_model_choice(transformers, capsys, model_type, accuracy, identifier_or_message):
    if identifier_or_message.startswith("microsoft/"):
        ocr.Large(model_type, accuracy=accuracy)
        assert [args for _, args, _ in transformers.calls[1:]] == [(identifier_or_message,)] * 2
        return
    with pytest.raises(cv_exceptions.OCRNotFound) as refused:
        ocr.Large(model_type=model_type, accuracy=accuracy)
    assert str(refused.value) == identifier_or_message
    assert transformers.names() == ["set_verbosity"]
    assert capsys.readouterr().out.endswith("loading the large OCR model...\n")


@pytest.mark.parametrize("missing", ["utils", "TrOCRProcessor", "VisionEncoderDecoderModel"])
def test_large_with_an_incomplete_transformers_fails_to_import(transformers, monkeypatch, missing):
    if missing == "utils":
        monkeypatch.delattr(transformers.utils, "logging")
        monkeypatch.delitem(__import__("sys").modules, "transformers.utils.logging")
    else:
        monkeypatch.delattr(transformers.module, missing)
    with pytest.raises(ImportError):
        ocr.Large()


@pytest.fixture
def devices(monkeypatch):
    """Device availability as the test says; everything else is the real torch."""
    import torch
    state = {"cuda": False, "mps": False, "mps built": False, "asked": []}

    def answer(name):
        def ask():
            state["asked"].append(name)
            return state[name]
        return ask

    monkeypatch.setattr(torch.cuda, "is_available", answer("cuda"))
    monkeypatch.setattr(torch.backends.mps, "is_available", answer("mps"))
    monkeypatch.setattr(torch.backends.mps, "is_built", answer("mps built"))
    return state


def test_large_device_moves(transformers, devices):
    reader = ocr.Large()
    model = reader.model
    with pytest.raises(cv_exceptions.GPUNotFound, match="^no cuda device found on this machine.$"):
        reader.to_gpu()
    devices["mps"] = True
    with pytest.raises(cv_exceptions.MPSNotFound, match="^no mps device found on this machine.$"):
        reader.to_mps()
    devices["mps"] = False
    with pytest.raises(cv_exceptions.MPSNotFound):
        reader.to_mps()
    assert devices["asked"] == ["cuda", "mps", "mps built", "mps"]
    assert str(reader.device) == "cpu" and reader.read("still") == "text of still"
    assert "model.to" not in transformers.names()

    # A failed move leaves the reader where it was.
    devices["cuda"] = True
    model.fail_moves = True
    with pytest.raises(RuntimeError, match="device move failed"):
        reader.to_gpu()
    assert str(reader.device) == "cpu"

    model.fail_moves = False
    assert reader.to_gpu() is None
    assert str(reader.device) == "cuda" and reader.model is model
    devices["mps"] = devices["mps built"] = True
    reader.to_mps()
    assert str(reader.device) == "mps" and reader.model is model
    assert [str(args[0]) for name, args, _ in transformers.calls if name == "model.to"] == ["cuda", "cuda", "mps"]


# --- load


@pytest.fixture
def built(monkeypatch):
    """The readers `load` builds, as (class name, kwargs)."""
    calls = []
    for name in ("Small", "Medium", "Large"):
        monkeypatch.setattr(ocr, name, lambda name=name, **kwargs: calls.append((name, kwargs)) or name)
    return calls


@pytest.mark.parametrize("args, kwargs, reader", [
    ((), {}, ("Small", {})),
    (("medium",), {}, ("Medium", {})),
    (("large",), {}, ("Large", {"model_type": "printed", "accuracy": "base"})),
    (("large", "str", "best"), {}, ("Large", {"model_type": "str", "accuracy": "best"})),
    ((), {"size": "large", "accuracy": "medium"}, ("Large", {"model_type": "printed", "accuracy": "medium"})),
])
def test_load_builds_the_reader_of_a_size(built, args, kwargs, reader):
    assert ocr.load(*args, **kwargs) == reader[0] and built == [reader]


@pytest.mark.parametrize("args, message", [
    (("small", "str"), "model_type and accuracy parameters are only available in the large OCR size"),
    (("medium", None, "best"), "model_type and accuracy parameters are only available in the large OCR size"),
    (("Large",), "the only available OCR sizes are: small, medium and large"),
    (("tiny", "str"), "the only available OCR sizes are: small, medium and large"),
    (("small ",), "the only available OCR sizes are: small, medium and large"),
])
def test_load_refusals(built, args, message):
    with pytest.raises(cv_exceptions.OCRNotFound) as refused:
        ocr.load(*args)
    assert str(refused.value) == message and built == []


def test_load_builds_real_readers(transformers, keras_ocr):
    assert type(ocr.load()) is ocr.Small
    assert type(ocr.load(size="medium")) is ocr.Medium and keras_ocr.names() == ["Detector", "Recognizer"]
    large = ocr.load("large", accuracy="best")
    assert type(large) is ocr.Large and large.model.identifier == "microsoft/trocr-large-printed"
    with pytest.raises(cv_exceptions.OCRNotFound, match="for the str model type"):
        ocr.load("large", "str")


# --- OCRAPI


@pytest.fixture
def system_folder(tmp_path, monkeypatch):
    folder = tmp_path / "system"
    folder.mkdir()
    monkeypatch.setattr(config, "system_folder_path", str(folder))
    return folder


@pytest.fixture
def base_calls(monkeypatch):
    calls = []
    base = load("zorbel.computer_vision.api").ComputerVisionAPI
    original = base.__init__

    def recording(self, *args, **kwargs):
        calls.append((args, kwargs))
        original(self, *args, **kwargs)

    monkeypatch.setattr(base, "__init__", recording)
    return calls


def test_ocr_api_normalises_the_name_and_builds_without_a_version_folder(system_folder, base_calls):
    algorithm = ocr.OCRAPI("My OCR\tReader_2 X")
    assert base_calls == [(("My OCR\tReader_2 X",), {})]
    assert algorithm.algorithm_name == "my-ocr\treader_2-x" and algorithm.subfield_name == "ocr"
    assert algorithm.version == "default"
    assert algorithm.version_path == os.path.join(
        system_folder, "computer-vision", "ocr", "algorithms", "my-ocr\treader_2-x", "versions", "default")
    assert algorithm.read("image") is None


def test_ocr_api_set_version(system_folder):
    algorithm = ocr.OCRAPI("reader", version="v1")
    with pytest.raises(exceptions.AlgorithmVersionNotFound) as missing:
        algorithm.set_version("v2")
    assert str(missing.value) == "no version named v2 found for reader"
    assert algorithm.version == "v2" and algorithm.version_path.endswith(os.path.join("versions", "v2"))
    algorithm.set_version("v3", check_existance=False)
    os.makedirs(algorithm.version_path)
    algorithm.set_version(version="v3", check_existance=1)
    assert algorithm.version == "v3"


@pytest.mark.parametrize("tag, tested, returned", [
    ("ds", ("ds", "default", "best"), "best"),
    ("ds:exp", ("ds", "exp", "best"), "best"),
    ("ds:exp:last", ("ds", "exp", "last"), "last"),
    ("ds::last", ("ds", "", "last"), "last"),
])
def test_ocr_api_weights_path(system_folder, monkeypatch, tag, tested, returned):
    algorithm = ocr.OCRAPI("reader")
    folder = os.path.join(algorithm.version_path, "training", *tested)
    with pytest.raises(exceptions.WeightsNotFound) as missing:
        algorithm.get_weights_path(tag)
    assert str(missing.value) == f"no weights with tag {tag} found for reader"
    os.makedirs(folder)
    assert algorithm.get_weights_path(weights=tag) == os.path.join(folder, returned)


@pytest.mark.parametrize("tag", ["a:b:c:d", "../x", "ds:../../..", "ds:exp:/etc", "/abs"])
def test_ocr_api_refuses_bad_weights_tags_before_testing_folders(system_folder, monkeypatch, tag):
    algorithm = ocr.OCRAPI("reader")
    tested = []
    monkeypatch.setattr(ocr, "io_info", type("Info", (), {"folder_exists": staticmethod(tested.append)}))
    with pytest.raises(exceptions.BadWeightsTagFormat) as refused:
        algorithm.get_weights_path(tag)
    assert str(refused.value) == f"bad weights format {tag}" and tested == []


def test_ocr_api_dataset_training_and_code_paths(system_folder, monkeypatch):
    algorithm = ocr.OCRAPI("Reader")
    formats = system_folder / "computer-vision" / "ocr" / "datasets" / "words" / "formats"
    (formats / "other").mkdir(parents=True)
    monkeypatch.setattr(config, "dataset_format_path_name", "changed later")
    with pytest.raises(exceptions.DatasetNotFound) as missing:
        algorithm.get_dataset_path("words")
    assert str(missing.value) == "no folder found for words dataset"
    (formats / "zorbel").mkdir()
    assert algorithm.get_dataset_path("words") == str(formats / "zorbel")
    assert algorithm.get_dataset_path("words", label_format="other") == str(formats / "other")

    assert algorithm.get_training_path("words") == os.path.join(algorithm.version_path, "training", "words")
    code = algorithm.get_code_path()
    assert code == str(system_folder / "computer-vision" / "ocr" / "algorithms" / "reader" / "code")
    algorithm.set_version("v9", check_existance=False)
    assert algorithm.get_code_path() == code
    assert algorithm.get_training_path("words").endswith(os.path.join("v9", "training", "words"))
    monkeypatch.setattr(config, "algorithm_code_folder_name", "source")
    assert algorithm.get_code_path() == os.path.join(os.path.dirname(code), "source")

    # The system folder is asked for anew; only the version folder is kept.
    monkeypatch.setattr(config, "system_folder_path", "/elsewhere")
    assert algorithm.get_code_path().startswith("/elsewhere/")
    assert algorithm.get_training_path("words").startswith(str(system_folder))


@pytest.mark.parametrize("call, exception", [
    (lambda a: a.set_version("../../x", check_existance=False), exceptions.AlgorithmVersionNotFound),
    (lambda a: a.set_version("/tmp"), exceptions.AlgorithmVersionNotFound),
    (lambda a: ocr.OCRAPI("../evil"), exceptions.AlgorithmVersionNotFound),
    (lambda a: a.get_dataset_path(".."), exceptions.DatasetNotFound),
    (lambda a: a.get_dataset_path("words", "../../../tmp"), exceptions.DatasetNotFound),
    (lambda a: a.get_dataset_path("/words"), exceptions.DatasetNotFound),
    (lambda a: a.get_training_path("a/../../b"), exceptions.DatasetNotFound),
])
def test_ocr_api_refuses_names_that_leave_their_folder(system_folder, call, exception):
    algorithm = ocr.OCRAPI("reader")
    with pytest.raises(exception):
        call(algorithm)
    assert algorithm.version == "default"


# --- The module


def test_module_import_silences_warnings_and_loads_no_model_library(run_python):
    result = run_python("""
        import sys, warnings
        import zorbel.computer_vision.ocr
        warnings.warn("should not be seen")
        print(sorted(name for name in ("torch", "keras_ocr", "transformers") if name in sys.modules))
    """)
    assert result.stdout == "[]\n" and "should not be seen" not in result.stderr


def test_medium_and_large_cut_the_boxes_of_a_pil_image_from_its_rgb_array(keras_ocr, transformers):
    page = np.zeros((40, 60, 3), np.uint8)
    page[10:20, 5:25] = (200, 100, 50)
    records = lambda: [{"class": 1, "x": 5, "y": 10, "width": 20, "height": 10}]  # noqa: E731
    seen = []
    keras_ocr.boxes_for = lambda image: seen.append(image) or []
    for mode in ("RGB", "L", "P"):
        picture = Image.fromarray(page).convert(mode)
        expected = np.asarray(picture.convert("RGB"))[10:20, 5:25]
        seen.clear()
        assert ocr.Medium().read(picture, records())[0]["text"] == ""
        assert len(seen) == 1 and np.array_equal(seen[0], expected), mode
        transformers.calls.clear()
        ocr.Large().read(picture, records())
        (_, _, called), = [call for call in transformers.calls if call[0] == "processor"]
        assert np.array_equal(called["images"], expected), mode
