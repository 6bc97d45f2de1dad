"""The object-detection media stand-ins: `URLImage` against the loopback file server."""
import asyncio

import cv2
import numpy
import pytest

from conftest import load

utils = load("zorbel.computer_vision.object_detection.utils")
data_config = load("zorbel.__internal.data.config")


@pytest.fixture
def inputs(tmp_path, monkeypatch):
    folder = tmp_path / "inputs"
    monkeypatch.setattr(data_config, "inputs_folder_path", str(folder))
    monkeypatch.setattr(utils, "IMAGE_DOWNLOAD_RETRY_INTERVAL", 0.4)
    return folder


def png(height=3, width=5):
    return cv2.imencode(".png", numpy.full((height, width, 3), 7, numpy.uint8))[1].tobytes()


def test_an_image_is_downloaded_into_the_inputs_folder_loaded_and_deleted(inputs, file_server):
    image = utils.URLImage(file_server.add("/x/photo.PNG", png()))
    assert image.path.endswith(".png") and "/" not in image.path
    asyncio.run(image.download(retry=True))
    assert [p.name for p in inputs.iterdir()] == [image.path]
    pixels = asyncio.run(image.load())
    assert pixels.shape == (3, 5, 3) and int(pixels[0, 0, 0]) == 7
    image.delete()
    image.delete()  # deleting twice (or before any download) is harmless
    assert list(inputs.iterdir()) == []


@pytest.mark.parametrize("url", ["file:///etc/passwd", "ftp://127.0.0.1/a.png", "/etc/passwd", "data:,x"])
def test_only_web_addresses_are_fetched(inputs, url):
    with pytest.raises(ValueError, match="only http and https image addresses can be downloaded"):
        asyncio.run(utils.URLImage(url).download(retry=True))
    assert not inputs.exists() or list(inputs.iterdir()) == []


@pytest.mark.parametrize("retry, first_status, stored", [(True, 500, True), (False, 500, False),
                                                         (True, 404, False)])
def test_a_server_error_is_retried_only_with_retry(inputs, file_server, retry, first_status, stored):
    url = file_server.add("/flaky.png", png(), status=first_status)

    async def main():
        image = utils.URLImage(url)
        task = asyncio.ensure_future(image.download(retry=retry))
        while not file_server.requests:
            await asyncio.sleep(0.001)
        await asyncio.sleep(0.2)  # the first attempt has its answer; the retry waits 0.4 s
        file_server.change("/flaky.png", status=200)  # the next attempt succeeds
        await task
        return image

    if stored:
        image = asyncio.run(main())
        assert [p.name for p in inputs.iterdir()] == [image.path] and len(file_server.requests) == 2
    else:
        with pytest.raises(ValueError, match=f"the server answered {first_status}"):
            asyncio.run(main())
        assert not inputs.exists() or list(inputs.iterdir()) == []


def test_a_file_that_is_no_image_fails_to_load(inputs, file_server):
    image = utils.URLImage(file_server.add("/page.jpg", b"<html>not an image</html>"))
    asyncio.run(image.download())
    with pytest.raises(ValueError, match="the downloaded file is not an image"):
        asyncio.run(image.load())
