"""Dataset translation speed: `zorbel translate` of a generated dataset (640x480 JPEG images, 5
boxes each, OCR texts) to each format, beside `cp -r` of the same images (the floor) and a plain
Python loop of the YOLO darknet rules (json, imagesize, repr of floats, shutil), in one run.
Prints images per second of each; targets: YOLO darknet at least 3x the plain loop and within
3x of `cp -r`.

    .venv/bin/python -P benchmarks/bench_translate.py [--images 10000] [--rounds 3]
"""
import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import cv2
import imagesize
import numpy as np

TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests")
sys.path.insert(0, TESTS)

from fakes.rest_platform import FakePlatform  # noqa: E402

ZORBEL = os.path.join(os.path.dirname(sys.executable), "zorbel")
SPLITS = (("train", 0.7), ("valid", 0.2), ("test", 0.1))
CLASSES = [{"id": i, "name": f"class {i}", "color": "#00ff00", "is_superclass": i == 2} for i in range(6)]
WORDS = ["invoice", "total", "42.50", "street", "Zorbel", "no. 7", "date", "ID"]


def make_dataset(root, count):
    rng = random.Random(7)
    pictures = []
    for seed in range(8):
        noise = np.random.default_rng(seed).integers(0, 256, (480, 640, 3), dtype=np.uint8)
        pictures.append(cv2.imencode(".jpg", cv2.GaussianBlur(noise, (9, 9), 0))[1].tobytes())
    os.makedirs(root)
    with open(os.path.join(root, "manifest.json"), "w") as f:
        json.dump({"files": {}, "classes": CLASSES}, f)
    index = 0
    for split, share in SPLITS:
        images, labels = os.path.join(root, split, "images"), os.path.join(root, split, "labels")
        os.makedirs(images)
        os.makedirs(labels)
        for _ in range(round(count * share)):
            name = f"img_{index:06d}"
            index += 1
            with open(os.path.join(images, name + ".jpg"), "wb") as f:
                f.write(pictures[index % len(pictures)])
            records = []
            for _ in range(5):
                w, h = rng.uniform(10, 200), rng.uniform(10, 120)
                records.append({"class_id": rng.choice([0, 1, 3, 4, 5]), "x": rng.uniform(0, 640 - w),
                                "y": rng.uniform(0, 480 - h), "width": w, "height": h,
                                "keypoints": [{"x": rng.uniform(0, 640), "y": rng.uniform(0, 480), "visible": 1}
                                              for _ in range(3)],
                                "text": rng.choice(WORDS)})
            with open(os.path.join(labels, name + ".json"), "w") as f:
                json.dump(records, f)
    return index


def plain_python_yolo_darknet(source, target):
    """The YOLO darknet rules as a straightforward Python loop."""
    with open(os.path.join(source, "manifest.json")) as f:
        manifest = json.load(f)
    mapping, mapped_id = {}, 0
    for class_ in manifest["classes"]:
        if not class_["is_superclass"]:
            mapping[class_["id"]] = mapped_id
            mapped_id += 1
    for split in ("train", "test", "valid"):
        os.makedirs(os.path.join(target, split), exist_ok=True)
        shutil.copytree(os.path.join(source, split, "images"), os.path.join(target, split, "images"))
        os.makedirs(os.path.join(target, split, "labels"), exist_ok=True)
        for name in os.listdir(os.path.join(source, split, "images")):
            base = os.path.splitext(name)[0]
            label_path = os.path.join(source, split, "labels", base + ".json")
            if not os.path.isfile(label_path):
                continue
            with open(label_path) as f:
                labels = json.load(f)
            width, height = imagesize.get(os.path.join(source, split, "images", name))
            lines = []
            for label in labels:
                class_index = mapping[label["class_id"]]
                x, y, w, h = label["x"], label["y"], label["width"], label["height"]
                lines.append(f"{class_index} {repr((x + w / 2) / width)} {repr((y + h / 2) / height)} "
                             f"{repr(w / width)} {repr(h / height)}")
            if lines:
                with open(os.path.join(target, split, "labels", base + ".txt"), "w") as f:
                    f.write("\n".join(lines))


def cp_r(source, target):
    os.makedirs(target)
    for split, _ in SPLITS:
        os.makedirs(os.path.join(target, split))
        subprocess.run(["cp", "-r", os.path.join(source, split, "images"), os.path.join(target, split, "images")],
                       check=True)


def prepare_home(home, platform):
    env = dict(os.environ, HOME=home)
    env.pop("PYTHONPATH", None)
    subprocess.run([sys.executable, "-P", "-c", f"""
import os
from zorbel.__internal.data import config
os.makedirs(config.system_folder_path, exist_ok=True)
from zorbel.__internal.data.persistance import api, config as persistance_config
persistance_config.create_tables()
api.save("v1", {platform.url + "/v1"!r}, "ws://127.0.0.1:9/ws")
"""], env=env, check=True)
    return env


def zorbel_translate(env, label_format, expected="dataset translated successfully"):
    def run(source, target):
        result = subprocess.run([ZORBEL, "translate", "-i", source, "-o", target, "-f", label_format], env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        if expected not in result.stdout:
            raise SystemExit(f"zorbel translate -f {label_format} failed:\n{result.stdout}")
    return run


def timed(action, source, target, rounds):
    times = []
    for _ in range(rounds):
        shutil.rmtree(target, ignore_errors=True)
        subprocess.run(["sync"])
        started = time.perf_counter()
        action(source, target)
        times.append(time.perf_counter() - started)
        shutil.rmtree(target, ignore_errors=True)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--images", type=int, default=10000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="bench-translate-") as folder, FakePlatform() as platform:
        package_version = subprocess.run([sys.executable, "-P", "-c", "import zorbel; print(zorbel.PACKAGE_VERSION)"],
                                         capture_output=True, text=True, check=True).stdout.strip()
        platform.reply("GET", "/v1/versions/", 200,
                       {"on_maintenance": False, "python_package": package_version, "api": "v1"})
        home = os.path.join(folder, "home")
        os.makedirs(home)
        env = prepare_home(home, platform)
        source, target = os.path.join(folder, "source"), os.path.join(folder, "target")
        count = make_dataset(source, args.images)
        print(f"{count} images of 640x480, 5 boxes each; median of {args.rounds} rounds; {os.cpu_count()} CPUs")
        results = {}
        for name, action in [("cp -r (images only)", cp_r),
                             ("plain Python loop, yolo_darknet", plain_python_yolo_darknet),
                             ("zorbel translate -f yolo_darknet", zorbel_translate(env, "yolo_darknet")),
                             ("zorbel translate -f yolov8", zorbel_translate(env, "yolov8")),
                             ("zorbel translate -f paddleocr", zorbel_translate(env, "paddleocr")),
                             # a format that is none is refused before any work: the start-up alone
                             ("zorbel translate -f none (start-up)",
                              zorbel_translate(env, "none", "refusing to translate into the format"))]:
            seconds = timed(action, source, target, args.rounds)
            results[name] = seconds
            print(f"{name:36s} {seconds:8.3f} s {count / seconds:10.0f} images/s", flush=True)
        startup = results["zorbel translate -f none (start-up)"]
        for name in ("yolo_darknet", "yolov8", "paddleocr"):
            net = results[f"zorbel translate -f {name}"] - startup
            print(f"{name + ' without the command start-up':36s} {net:8.3f} s {count / net:10.0f} images/s")
        zorbel_yolo = results["zorbel translate -f yolo_darknet"]
        faster = results["plain Python loop, yolo_darknet"] / zorbel_yolo
        floor = zorbel_yolo / results["cp -r (images only)"]
        print(f"yolo_darknet: {faster:.1f}x the plain loop (target >= 3), {floor:.2f}x the time of cp -r "
              f"(target <= 3)")


if __name__ == "__main__":
    main()
