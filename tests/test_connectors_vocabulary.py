"""The platform's message vocabulary, the endpoint settings it reads and the REST error mapping."""
import pytest

from conftest import load

constants = load("zorbel.__internal.connectors.constants")
errors = load("zorbel.__internal.connectors.errors")
api_errors = load("zorbel.__internal.connectors.exceptions")

VOCABULARY = """
    INFERENCE_SESSION TRAINING_SESSION NOTIFICATION
    OBJECT_DETECTION OCR
    STATUS RESPONSE DOWNLOAD_PROGRESS CONFLICT
    START STOP
    DOWNLOAD_IMAGE DETECT_IMAGE
    READY ENDED QUEUED
    DOWNLOADING_ALGORITHM ALGORITHM_DOWNLOADED INSTALLING_ALGORITHM ALGORITHM_INSTALLED
    DOWNLOADING_WEIGHTS WEIGHTS_DOWNLOADED LOADING_ALGORITHM ALGORITHM_LOADED
    LOADING_WEIGHTS WEIGHTS_LOADED SENDING_ALGORITHM_TO_CPU ALGORITHM_SENT_TO_CPU
    SENDING_ALGORITHM_TO_GPU ALGORITHM_SENT_TO_GPU
    STARTED_SETUP ENDED_SETUP PULLING_DATASET DATASET_PULLED TRANSLATING_DATASET
    DATASET_TRANSLATED METRICS_UPDATE OUT_OF_MEMORY
    IMAGE_DOWNLOADED IMAGE_DETECTED
    INFORMATION SUCCESS WARNING ERROR
    ANOTHER_SESSION_RUNNING
""".split()

UNKNOWN = ("an unkown error occured in our servers. If this keeps happening, please contact us at "
           + errors.SUPPORT_EMAIL)


def test_vocabulary_words_equal_their_names_in_order():
    assert len(VOCABULARY) == 45 == len(set(VOCABULARY))
    words = [name for name in vars(constants) if name.isupper() and name != "MACHINES_API_BASE_URL"]
    assert words == VOCABULARY
    for word in VOCABULARY:
        value = getattr(constants, word)
        assert type(value) is str and value == word
    assert "start" not in {getattr(constants, word) for word in VOCABULARY}


@pytest.mark.parametrize("stored, expected", [
    (None, ("https://api.zorbel.ai/v1", "wss://api.zorbel.ai/v1/ws", "v1")),  # before any setup
    (("v7", "https://dev.test/v7", "wss://dev.test/v7/ws"), ("https://dev.test/v7", "wss://dev.test/v7/ws", "v7")),
])
def test_endpoint_settings_and_machines_address_fixed_at_import(home, run_python, stored, expected):
    if stored is not None:
        run_python(f"""
            import importlib, os
            os.makedirs(importlib.import_module("zorbel.__internal.data.config").system_folder_path)
            importlib.import_module("zorbel.__internal.data.persistance.config").create_tables()
            importlib.import_module("zorbel.__internal.data.persistance.api").save(*{stored!r})
        """)
    result = run_python("""
        import importlib
        constants = importlib.import_module("zorbel.__internal.connectors.constants")
        config = importlib.import_module("zorbel.__internal.connectors.config")
        api = importlib.import_module("zorbel.__internal.data.persistance.api")
        print(config.API_BASE_URL, config.WS_API_BASE_URL, config.VERSION, constants.MACHINES_API_BASE_URL)
        if api.get() is not None:
            api.save("v8", "https://other.test/v8", "wss://other.test/v8/ws")
        print(constants.MACHINES_API_BASE_URL)
    """)
    first, second = result.stdout.splitlines()
    assert first.split() == [*expected, expected[0] + "/machines"]
    assert second == expected[0] + "/machines"  # a later change is not seen by this process


@pytest.mark.parametrize("status, body, error, message", [
    (200, {"error": "ignored"}, None, None),
    (200, None, None, None),
    (201, {}, api_errors.UnkownServerError, UNKNOWN),
    (204, {}, api_errors.UnkownServerError, UNKNOWN),
    (302, {}, api_errors.UnkownServerError, UNKNOWN),
    (402, {"error": "x"}, api_errors.UnkownServerError, UNKNOWN),
    (500, {}, api_errors.UnkownServerError, UNKNOWN),
    (502, [], api_errors.UnkownServerError, UNKNOWN),
    (503, {}, api_errors.UnkownServerError, UNKNOWN),
    (404, {}, api_errors.NotFound, ""),
    (400, {"name": ["taken"], "error": "bad name"}, api_errors.BadRequest, "bad name"),
    (400, {"name": ["required"], "email": ["invalid", "too long"]}, api_errors.BadRequest,
     "required invalid too long "),
    (401, {"detail": "abc"}, api_errors.Unauthorized, "a b c "),
    (403, {"a": [], "b": []}, api_errors.Forbidden, ""),
    (403, {"a": {"k1": 1, "k2": 2}}, api_errors.Forbidden, "k1 k2 "),
    # not texts: their text form, still the mapped class
    (400, {"count": 3, "flag": True, "none": None, "list": [1, None]}, api_errors.BadRequest,
     "3 True None 1 None "),
    (404, ["gone"], api_errors.NotFound, "['gone']"),
    (404, "gone", api_errors.NotFound, "gone"),
    (401, {"error": {"code": 7}}, api_errors.Unauthorized, "{'code': 7}"),
])
def test_error_mapping(status, body, error, message):
    raise_errors = getattr(errors, "__raise_request_errors_if_present")
    if error is None:
        assert raise_errors(status, body) is None
        return
    with pytest.raises(error) as excinfo:
        raise_errors(status, body)
    assert type(excinfo.value) is error
    assert len(excinfo.value.args) == 1 and str(excinfo.value) == message
