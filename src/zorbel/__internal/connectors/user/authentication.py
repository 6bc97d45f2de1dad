"""The platform's login call: trades a user name and password for the account's token."""
from zorbel.__internal.connectors import config
from zorbel.__internal.connectors import errors
from zorbel.__internal.connectors import exceptions
from zorbel.__internal.utils.http import HttpRequest

LOGIN_PATH = "/users/login/"


def login(username, password):
    # No retry: a wrong address or a dead network should end the command, not loop. The
    # password travels only in the request body and appears in no message.
    request = HttpRequest(f"{config.API_BASE_URL}{LOGIN_PATH}",
                          data={"username": username, "password": password})
    status_code, response_data = request.post()
    errors.__raise_request_errors_if_present(status_code, response_data)
    token = response_data.get("token") if isinstance(response_data, dict) else None
    if not isinstance(token, str) or not token:
        # Whatever the reply holds gets stored as the token, so a reply without one must fail.
        raise exceptions.UnkownServerError("the platform's login reply holds no token")
    return token
