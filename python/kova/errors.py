"""The exceptions of the `kova` package: one class per status of the C
interface, that is per exception class of the C++ library, all under
KovaError. Messages are the library's own (see docs/errors.md)."""

from __future__ import annotations


class KovaError(Exception):
    """Every failure the library reports. `status` is the C status code,
    `message` the library's text."""

    status: int = -1

    def __init__(self, message: str) -> None:
        super().__init__(message)
        self.message = message


class BadArgumentError(KovaError, ValueError):
    """An argument the C interface refused: text that is not UTF-8 where
    text is required, a length that does not fit (KOVA_ERR_BAD_ARGUMENT)."""

    status = 1


class OutOfMemoryError(KovaError, MemoryError):
    status = 2


class InternalError(KovaError):
    """A failure that is none of the library's exceptions."""

    status = 3


class IllegalArgumentError(KovaError, ValueError):
    """orvex::IllegalArgumentException, e.g. immutable or mutable data that
    is not UTF-8, an invalid UID, a text that is no protected message."""

    status = 11


class IllegalStateError(KovaError):
    """orvex::IllegalStateException, e.g. a call on a closed Kit."""

    status = 12


class KovaIOError(KovaError, OSError):
    """orvex::IOException: a missing configuration file, a state file or
    stream that does not read."""

    status = 13


class BadFormatError(KovaError, ValueError):
    """orvex::PropertyStore::BadFormatException: a setting of the
    configuration file is missing or wrong."""

    status = 14


class BadConfigurationError(KovaError):
    """orvex::BadConfigurationException."""

    status = 15


class NoSuchElementError(KovaError, LookupError):
    """orvex::NoSuchElementException, e.g. a missing key with automatic
    query off."""

    status = 16


class NonceExpiredError(KovaError):
    """The namespace's key encrypted all it may: rekey and encrypt again."""

    status = 17


class ReplayError(KovaError):
    """The text was opened before (a replay)."""

    status = 18


class NonceOutsideReplayWindowError(KovaError):
    status = 19


class KeySharingError(KovaError):
    """pre_share_key of a key this Kit may not pass on, or to a user its
    whitelist refuses."""

    status = 20


class KeyWaitTimeoutError(KovaError, TimeoutError):
    """The key's holder did not answer in time; the text was not consumed."""

    status = 21


class KeyRefusedError(KovaError, PermissionError):
    """The key's holder refused to give the key to this user."""

    status = 22


class KeyServerUnreachableError(KovaError, ConnectionError):
    status = 23


class UnknownUserError(KovaError, LookupError):
    """The key server knows no user of that UID."""

    status = 24


class MessageServiceUnreachableError(KovaError, ConnectionError):
    status = 25


class MessageServiceAccessError(KovaError, PermissionError):
    status = 26


class PublicKeyLookupError(KovaError):
    """The key server refused a request, e.g. a UID already registered."""

    status = 27


class CipherError(KovaError):
    """A key file or key store that does not open: usually a wrong
    password."""

    status = 28


class HandshakeTimeoutError(KovaError, TimeoutError):
    status = 29


class WaitInterruptedError(KovaError):
    """The Kit was closed while the call waited for a key ("Monitor
    interrupted.")."""

    status = 30


class BadPropertyError(KovaError, ValueError):
    status = 31


class KeyTransparencyError(PublicKeyLookupError):
    """A key server answer that the key server's transparency log does not
    vouch for, or a log that is not consistent with what this client saw
    before (key_transparency = enforce)."""

    status = 32


#: The exception class of each status.
CLASSES: dict[int, type[KovaError]] = {
    cls.status: cls
    for cls in [
        BadArgumentError, OutOfMemoryError, InternalError, IllegalArgumentError,
        IllegalStateError, KovaIOError, BadFormatError, BadConfigurationError,
        NoSuchElementError, NonceExpiredError, ReplayError, NonceOutsideReplayWindowError,
        KeySharingError, KeyWaitTimeoutError, KeyRefusedError, KeyServerUnreachableError,
        UnknownUserError, MessageServiceUnreachableError, MessageServiceAccessError,
        PublicKeyLookupError, CipherError, HandshakeTimeoutError, WaitInterruptedError,
        BadPropertyError, KeyTransparencyError,
    ]
}


def error_for(status: int, message: str) -> KovaError:
    """The exception of a status; KovaError itself for KOVA_ERR_EXCEPTION
    (orvex::Exception with no more specific class) and unknown values."""
    cls = CLASSES.get(status, KovaError)
    error = cls(message)
    if cls is KovaError:
        error.status = status
    return error


__all__ = ["KovaError", "error_for"] + [cls.__name__ for cls in CLASSES.values()]
