"""Errors the library raises for user-level problems."""

__all__ = ["KestriumUserException", "KestriumDataUnavailable", "InvalidArgument"]


class KestriumUserException(Exception):
    """A problem with what the user asked for or with the user's data."""

    def __init__(self, message: str) -> None:
        super().__init__(message)


class KestriumDataUnavailable(Exception):
    """A leaf's data is missing, empty or does not reach the last trading day of the load range."""

    def __init__(self, message: str) -> None:
        super().__init__(message)


class InvalidArgument(Exception):
    """A parameter outside its valid choices."""

    def __init__(self, message: str) -> None:
        super().__init__(message)
