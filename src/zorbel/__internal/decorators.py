"""Decorators of the command handlers and of the SDK client's methods."""
import functools

from zorbel.__internal.utils import asserts
from zorbel.__internal.utils import log


def _message(exception):
    text = str(exception)
    return text if text else type(exception).__name__


def log_exceptions(spacing=0, raise_=False):
    """Reports a failure of the wrapped call as one error line, after `spacing` empty lines;
    with `raise_` the exception is passed on to the caller as well. Ctrl-C and exits pass."""

    def decorator(function):
        @functools.wraps(function)
        def wrapper(*args, **kwargs):
            try:
                return function(*args, **kwargs)
            except Exception as exception:
                log.error(_message(exception), start="\n" * spacing)
                if raise_:
                    raise
                return None

        return wrapper

    return decorator


def setup_completed(function):
    """Lets the wrapped command run only once `zorbel setup` has made the system folder."""

    @functools.wraps(function)
    def wrapper(*args, **kwargs):
        asserts.setup_completed()
        return function(*args, **kwargs)

    return wrapper
