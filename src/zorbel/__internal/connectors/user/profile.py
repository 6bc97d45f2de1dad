"""The platform's profile call: the logged-in user's id, plan and error-logging setting."""
from zorbel.__internal.connectors import config
from zorbel.__internal.connectors import errors
from zorbel.__internal.utils.http import HttpRequest

PROFILE_PATH = "/users/profile/"


def get():
    request = HttpRequest(f"{config.API_BASE_URL}{PROFILE_PATH}", with_auth=True)
    status_code, response_data = request.get()
    errors.__raise_request_errors_if_present(status_code, response_data)
    if not isinstance(response_data, dict):
        raise TypeError("the platform's profile reply is not an object")
    return (response_data.get("user_id"), response_data.get("plan_name"),
            response_data.get("error_logging"))
