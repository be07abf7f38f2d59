"""Kova: end-to-end encrypted group messaging, the Python binding of
libkova.so (through its C interface and ctypes).

    import kova
    with kova.Kit(alice, "alice's password", config,
                  whitelist=lambda uid, ns, key_id: uid == bob) as kit:
        text = kit.encrypt("team", b"Hello team")

Every failure raises a subclass of KovaError (see kova.errors); see
docs/python.md.
"""

from ._version import __version__
from . import errors as _errors
from .errors import *  # noqa: F401,F403
from .errors import KovaError
from .kit import Kit, Message, set_log_conditions, set_log_sink, version

LOG_VERBOSE, LOG_DEBUG, LOG_INFO, LOG_WARN, LOG_ERROR = 1, 2, 3, 4, 5

__all__ = _errors.__all__ + [
    "Kit", "Message", "KovaError", "version", "set_log_sink", "set_log_conditions",
    "__version__", "LOG_VERBOSE", "LOG_DEBUG", "LOG_INFO", "LOG_WARN", "LOG_ERROR",
]
