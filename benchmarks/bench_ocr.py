"""Small.read on N small text images against what a wrapper around the `tesseract` program pays
for the same reads: save each image to a file and run the program once per image, with the
same language and page segmentation. Prints the reader's per-image time, its CPU time per read
against that wall time (target: within 1.3x, one engine thread per read), the program's
per-image time and their ratio (target: the reader at least 3 times faster)."""
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

from PIL import Image, ImageDraw, ImageFont

from zorbel.computer_vision.ocr import Small

WORDS = ("north river stone green seven quiet apple window paper garden yellow silver "
         "market bridge summer winter orange planet castle forest").split()
FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"


def text_images(n):
    font = ImageFont.truetype(FONT, 24)
    generator = random.Random(1)
    images = []
    for _ in range(n):
        image = Image.new("L", (320, 48), 255)
        ImageDraw.Draw(image).text((8, 10), " ".join(generator.sample(WORDS, 3)), font=font, fill=0)
        images.append(image)
    return images


def program_read(image, folder, index):
    # What the usual wrapper does per call: write the image, run the program, read its output.
    path = os.path.join(folder, f"{index}.png")
    image.save(path)
    base = os.path.join(folder, f"{index}")
    subprocess.run(["tesseract", path, base, "-l", "eng", "--psm", "6"], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(base + ".txt", "rb") as output:
        return output.read().decode("utf-8")


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    if shutil.which("tesseract") is None:
        sys.exit("bench_ocr: the tesseract program is missing (Debian package tesseract-ocr)")
    images = text_images(n)

    start = time.perf_counter()
    reader = Small()
    reader.read(images[0])  # starts the engine
    start_time = time.perf_counter() - start

    # Process CPU time counts every thread the engine keeps busy, spinning ones included.
    start, cpu_start = time.perf_counter(), time.process_time()
    ours = [reader.read(image) for image in images]
    reader_time = time.perf_counter() - start
    reader_cpu = time.process_time() - cpu_start

    folder = tempfile.mkdtemp(prefix="bench-ocr-")
    try:
        start = time.perf_counter()
        theirs = [program_read(image, folder, index) for index, image in enumerate(images)]
        program_time = time.perf_counter() - start
    finally:
        shutil.rmtree(folder)

    same = sum(a == b for a, b in zip(ours, theirs))
    limits = {name: os.environ[name] for name in ("OMP_THREAD_LIMIT", "OMP_NUM_THREADS") if name in os.environ}
    print(f"engine threads asked for:     {limits or 'none (the reader uses one)'}")
    print(f"engine start:                 {1000 * start_time:.1f} ms")
    print(f"Small.read:                   {1000 * reader_time / n:.1f} ms per image ({n} images, started engine)")
    print(f"Small.read CPU time:          {1000 * reader_cpu / n:.1f} ms per read, "
          f"{reader_cpu / reader_time:.2f}x its wall time (target: at most 1.3x)")
    print(f"tesseract program per image: {1000 * program_time / n:.1f} ms per image")
    print(f"ratio (program / Small.read): {program_time / reader_time:.1f}x")
    print(f"same text for {same} of {n} images")


if __name__ == "__main__":
    main()
