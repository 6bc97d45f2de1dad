"""Errors of the local stores."""


class PersistanceError(Exception):
    pass


class AccountDoesNotExist(PersistanceError):
    pass


class AlgorithmAlreadyExists(PersistanceError):
    pass
