"""Errors of the platform's REST API, one class per failure status."""


class ApiError(Exception):
    pass


class BadRequest(ApiError):
    pass


class Unauthorized(ApiError):
    pass


class Forbidden(ApiError):
    pass


class NotFound(ApiError):
    pass


class UnkownServerError(ApiError):
    pass
