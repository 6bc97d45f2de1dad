"""The dataset manifest connector against the loopback platform: the creation request, then the
task followed until it completes."""
import pytest
import tqdm

from conftest import load
from fakes.rest_platform import Reply

dataset = load("zorbel.__internal.connectors.dataset")
connectors_config = load("zorbel.__internal.connectors.config")
api_exceptions = load("zorbel.__internal.connectors.exceptions")

CREATE = "/v1/projects/proj-1/datasets/image/cars/manifest/"
TASK = "/v1/tasks/t-7/"


class RecordingBar(tqdm.tqdm):
    positions = []

    def update(self, n=1):
        result = super().update(n)
        RecordingBar.positions.append(self.n)
        return result


@pytest.fixture
def platform(fake_platform, logged_in, fake_clock, monkeypatch):
    monkeypatch.setattr(connectors_config, "API_BASE_URL", fake_platform.url + "/v1")
    monkeypatch.setattr(dataset, "time", fake_clock)
    RecordingBar.positions = []
    monkeypatch.setattr(dataset, "tqdm", type("tqdm_module", (), {"tqdm": RecordingBar}))
    fake_platform.reply("GET", CREATE, 200, {"task_id": "t-7"})
    fake_platform.clock = fake_clock
    return fake_platform


def polls(platform, *bodies):
    platform.script("GET", TASK, *[body if isinstance(body, Reply) else Reply(200, body) for body in bodies])


def test_the_task_is_followed_to_its_address(platform, logged_in, capsys):
    polls(platform,
          {"state": "PENDING", "progress": {"percent": 10}, "complete": False},
          {"state": "PROGRESS", "progress": {"percent": 60}},
          Reply(404, "<html>gateway</html>"),
          {"state": "PROGRESS", "progress": {"percent": 30}},
          {"state": "PROGRESS", "progress": {}},
          {"state": "SUCCESS", "result": "https://files.example/m.json", "progress": {"percent": 100},
           "complete": True})
    assert dataset.get_dataset_manifest_url("proj-1", "cars") == "https://files.example/m.json"
    assert platform.clock.sleeps == [5] * 6
    assert RecordingBar.positions == [10, 60, 30, 100]  # the bar follows the percent, also back
    assert [r.path for r in platform.requests] == [CREATE] + [TASK] * 6
    assert all(r.headers["Authorization"] == "Token " + logged_in for r in platform.requests)
    out = capsys.readouterr().out
    assert out.endswith("creating cars dataset manifest:\n\n\n")


@pytest.mark.parametrize("bodies, expected", [
    ([{"state": "SUCCESS", "complete": True}], ""),
    ([{"state": "FAILURE", "result": "boom", "complete": True}], ""),
    ([{"state": "SUCCESS"}, {"state": "SUCCESS", "result": "u1"}, {"complete": 1}], "u1"),
    ([{"state": "SUCCESS", "result": "u1"}, {"state": "PROGRESS", "result": "u2"}, {"state": "X"},
      {"complete": True}], "u1"),
    ([[1, 2], "text", {"complete": False}, {"state": "SUCCESS", "result": "u3", "complete": True}], "u3"),
])
def test_the_address_is_the_result_of_the_last_successful_reply(platform, bodies, expected):
    polls(platform, *bodies)
    assert dataset.get_dataset_manifest_url("proj-1", "cars") == expected
    assert len(platform.clock.sleeps) == len(bodies)


def test_outside_names_are_percent_encoded_in_the_addresses(platform):
    platform.reply("GET", "/v1/projects/42/datasets/image/my%20set%2F..%2Fx/manifest/", 200, {"task_id": "a/b?c"})
    platform.reply("GET", "/v1/tasks/a%2Fb%3Fc/", 200, {"state": "SUCCESS", "result": "u", "complete": True})
    assert dataset.get_dataset_manifest_url(42, "my set/../x") == "u"


def test_an_error_reply_to_the_creation_raises_before_any_output(platform, capsys):
    platform.reply("GET", CREATE, 404, {"error": "dataset not found"})
    with pytest.raises(api_exceptions.NotFound, match="dataset not found"):
        dataset.get_dataset_manifest_url("proj-1", "cars")
    platform.reply("GET", CREATE, 200, {"id": "no task"})
    with pytest.raises(KeyError):
        dataset.get_dataset_manifest_url("proj-1", "cars")
    assert [r.path for r in platform.requests] == [CREATE, CREATE]
    assert capsys.readouterr().out == ""


def test_the_interrupt_during_the_polling_returns_no_value(platform, capsys):
    polls(platform, {"state": "PENDING"})

    def interrupt():
        raise KeyboardInterrupt

    platform.clock.at(2, interrupt)
    assert dataset.get_dataset_manifest_url("proj-1", "cars") is None
    assert capsys.readouterr().out.endswith("creating cars dataset manifest:\n\n")


def test_a_percent_that_is_not_a_number_fails(platform):
    polls(platform, {"progress": {"percent": "half"}})
    with pytest.raises(TypeError):
        dataset.get_dataset_manifest_url("proj-1", "cars")
