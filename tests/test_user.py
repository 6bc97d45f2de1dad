"""Login, logout, set-project and the user profile, on the real local stores and against the
loopback platform."""
import types

import pytest

from conftest import load
from fakes.rest_platform import Reply

persistance_config = load("zorbel.__internal.data.persistance.config")
accounts = load("zorbel.__internal.data.persistance.accounts")
auth_data = load("zorbel.__internal.data.user.authentication")
profile_data = load("zorbel.__internal.data.user.profile")
connectors_config = load("zorbel.__internal.connectors.config")
api_exceptions = load("zorbel.__internal.connectors.exceptions")
http = load("zorbel.__internal.utils.http")
auth = load("zorbel.__internal.controllers.user.authentication")
profile = load("zorbel.__internal.controllers.user.profile")

LOGOUT_FIRST = "please logout before logging in again.\n\n    Usage: zorbel logout\n"


@pytest.fixture(autouse=True)
def fresh_stores(accounts_db, monkeypatch):
    for name in ("user_id", "plan_name", "error_logging"):
        monkeypatch.setattr(profile_data, name, None)


@pytest.fixture
def platform(fake_platform, monkeypatch):
    monkeypatch.setattr(connectors_config, "API_BASE_URL", fake_platform.url + "/v1")
    return fake_platform


def stored_profile():
    return profile_data.user_id, profile_data.plan_name, profile_data.error_logging


# --- account controllers ------------------------------------------------------------------------

def test_token_login_refuses_a_second_login_until_logout(capfd):
    assert auth.assert_able_to_login() is None
    assert auth.save_token("alice", "tok-1") is None
    assert accounts.at_least_one_exists()
    assert auth_data.get_authorization_token() == "tok-1"
    with pytest.raises(AssertionError) as raised:
        auth.assert_able_to_login()
    assert str(raised.value) == LOGOUT_FIRST
    assert auth.logout() is None
    assert not accounts.at_least_one_exists()
    auth.assert_able_to_login()
    assert capfd.readouterr() == ("", "")  # the controllers print nothing


def test_set_project_marks_the_main_account_and_needs_none():
    auth.set_project("ignored")  # nobody logged in: nothing happens
    auth.save_token(username="bob", token="tok-2")
    auth.set_project(project_key="proj-9")
    assert accounts.get().project_key == "proj-9"
    auth.set_project("")
    assert accounts.get().project_key == ""


def test_login_arguments_bind_by_name_and_errors_never_show_the_password(monkeypatch):
    seen = []
    monkeypatch.setattr(auth, "auth_connector",
                        types.SimpleNamespace(login=lambda u, p: seen.append((u, p)) or "tok-3"))
    auth.login(password="s3cret", username="carol")
    assert seen == [("carol", "s3cret")] and auth_data.get_authorization_token() == "tok-3"
    for call in (lambda: auth.login("carol", "s3cret", "extra"),
                 lambda: auth.login("carol", "s3cret", username="carol"),
                 lambda: auth.login("carol", pasword="s3cret"),
                 lambda: auth.login(username="carol"),
                 # a token is as secret as a password
                 lambda: auth.save_token("carol", "s3cret", "extra"),
                 lambda: auth.save_token(username="carol", tokn="s3cret")):
        with pytest.raises(TypeError) as raised:
            call()
        assert "s3cret" not in str(raised.value)
    assert len(seen) == 1
    assert auth_data.get_authorization_token() == "tok-3"


def test_login_with_a_password_stores_the_platforms_token(platform, capfd):
    platform.reply("POST", "/v1/users/login/", 200, {"token": "tok-9", "expires": None})
    assert auth.login("alice", "s3cret") is None
    (request,) = platform.requests
    assert request.json() == {"username": "alice", "password": "s3cret"}
    assert "Authorization" not in request.headers
    assert auth_data.get_authorization_token() == "tok-9"
    assert accounts.get("alice").token == "tok-9"
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize("reply, error, message", [
    (Reply(401, {"error": "wrong user name or password"}), api_exceptions.Unauthorized,
     "wrong user name or password"),
    (Reply(400, {"username": ["this field may not be blank."]}), api_exceptions.BadRequest,
     "this field may not be blank. "),
    (Reply(500, "<html>oops</html>"), api_exceptions.UnkownServerError, None),
    (Reply(200, {"detail": "ok"}), api_exceptions.UnkownServerError, None),  # no token in it
    (Reply(200, None), api_exceptions.UnkownServerError, None),
])
def test_a_failed_login_stores_nothing_and_never_shows_the_password(platform, capfd, reply, error,
                                                                   message):
    platform.script("POST", "/v1/users/login/", reply)
    with pytest.raises(error) as raised:
        auth.login("alice", "s3cret")
    if message is not None:
        assert str(raised.value) == message
    assert not accounts.at_least_one_exists()
    out, err = capfd.readouterr()
    assert "s3cret" not in str(raised.value) + out + err


def test_login_to_an_unreachable_platform(platform):
    platform.down()
    with pytest.raises(http.HttpConnectionException):
        auth.login("alice", "s3cret")
    assert not accounts.at_least_one_exists()


# --- profile ------------------------------------------------------------------------------------

@pytest.mark.parametrize("reply, error", [((1, "pro"), ValueError), ((1, "pro", True, 4), ValueError),
                                          (7, TypeError)])
def test_a_reply_of_other_than_three_values_stores_nothing(monkeypatch, reply, error):
    monkeypatch.setattr(profile, "user_profile", types.SimpleNamespace(get=lambda: reply))
    with pytest.raises(error):
        profile.get_and_save()
    assert (profile_data.user_id, profile_data.plan_name, profile_data.error_logging) == (None,) * 3
    assert profile.is_loaded() is False


def test_profile_is_fetched_with_the_token_and_kept(platform, logged_in):
    path = "/v1/users/profile/"
    platform.script("GET", path,
                    Reply(200, {"user_id": 7, "plan_name": "", "error_logging": False}),
                    Reply(200, {"user_id": 8, "plan_name": "pro", "error_logging": True}),
                    Reply(200, {"user_id": 8, "error_logging": True}),
                    Reply(401, {"error": "invalid token"}))
    assert profile.is_loaded() is False
    assert profile.get_and_save() is profile_data
    assert platform.requests[-1].headers["Authorization"] == f"Token {logged_in}"
    # An empty plan name and a false flag are present values.
    assert stored_profile() == (7, "", False) and profile.is_loaded() is True
    profile.get_and_save()
    assert stored_profile() == (8, "pro", True)
    profile.get_and_save()  # no plan in the reply: stored as absent
    assert stored_profile() == (8, None, True) and profile.is_loaded() is False
    with pytest.raises(api_exceptions.Unauthorized, match="^invalid token$"):
        profile.get_and_save()
    assert stored_profile() == (8, None, True)
    assert len(platform.requests_to(path, "GET")) == 4
