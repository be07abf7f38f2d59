"""Finds libkova.so and declares the C functions of kova/kova.h."""

from __future__ import annotations

import ctypes
import ctypes.util
import glob
import os
from ctypes import (CFUNCTYPE, POINTER, c_char_p, c_int, c_size_t, c_void_p)

ENV_VARIABLE = "KOVA_LIBRARY"
SONAME = "libkova.so.0"


def _candidates() -> list[str]:
    """Where libkova.so may be, in the order tried."""
    found: list[str] = []
    explicit = os.environ.get(ENV_VARIABLE)
    if explicit:
        return [explicit]
    # Installed into a prefix together with the library (cmake --install,
    # the Debian package): PREFIX/lib/python3/dist-packages/kova/ beside
    # PREFIX/lib/[<multiarch>/]libkova.so.0.
    here = os.path.dirname(os.path.abspath(__file__))
    for up in (3, 4):
        lib = os.path.abspath(os.path.join(here, *[".."] * up))
        found += [os.path.join(lib, SONAME)] + sorted(glob.glob(os.path.join(lib, "*", SONAME)))
    # The dynamic linker's own search (ld.so.cache, LD_LIBRARY_PATH).
    found.append(SONAME)
    name = ctypes.util.find_library("kova")
    if name:
        found.append(name)
    return found


def load() -> ctypes.CDLL:
    tried = []
    for candidate in _candidates():
        if os.sep in candidate and not os.path.exists(candidate):
            tried.append(f"{candidate} (no such file)")
            continue
        try:
            # CDLL releases the GIL during every call, so that library
            # threads may run Python callbacks meanwhile.
            return ctypes.CDLL(candidate)
        except OSError as e:
            tried.append(f"{candidate} ({e})")
    raise ImportError(
        "kova: cannot load libkova.so. Install the library (cmake --install, or the Debian "
        f"package), or set {ENV_VARIABLE} to its path. Tried: " + "; ".join(tried)
    )


lib = load()

WHITELIST_FN = CFUNCTYPE(c_int, c_void_p, c_char_p, c_char_p, c_char_p)
LOG_FN = CFUNCTYPE(None, c_void_p, c_int, c_int, c_char_p)
ENCRYPT_DONE_FN = CFUNCTYPE(None, c_void_p, c_int, c_char_p, c_char_p)
DECRYPT_DONE_FN = CFUNCTYPE(None, c_void_p, c_int, c_void_p, c_char_p)

_P = c_void_p  # opaque handles and buffers returned by the library
_PP = POINTER(c_void_p)

_SIGNATURES = {
    "kova_version": (c_char_p, []),
    "kova_status_name": (c_char_p, [c_int]),
    "kova_last_error": (c_char_p, []),
    "kova_free": (None, [c_void_p]),
    "kova_set_log_sink": (c_int, [LOG_FN, c_void_p]),
    "kova_set_log_conditions": (c_int, [c_int, c_int]),
    "kova_has_identity": (c_int, [c_char_p, c_char_p, POINTER(c_int)]),
    "kova_revoke_identity": (c_int, [c_char_p, c_char_p, c_char_p]),
    "kova_change_password": (c_int, [c_char_p, c_char_p, c_char_p, c_char_p]),
    "kova_kit_new": (c_int, [c_char_p, c_char_p, c_char_p, WHITELIST_FN, c_void_p, _PP]),
    "kova_kit_close": (c_int, [_P]),
    "kova_kit_free": (c_int, [_P]),
    "kova_kit_uid": (c_int, [_P, POINTER(c_char_p)]),
    "kova_kit_encrypt": (c_int, [_P, c_char_p, c_char_p, c_size_t, c_char_p, c_size_t, c_char_p,
                                 c_size_t, _PP]),
    "kova_kit_decrypt": (c_int, [_P, c_char_p, c_size_t, _PP]),
    "kova_kit_encrypt_async": (c_int, [_P, c_char_p, c_char_p, c_size_t, c_char_p, c_size_t,
                                       c_char_p, c_size_t, ENCRYPT_DONE_FN, c_void_p]),
    "kova_kit_decrypt_async": (c_int, [_P, c_char_p, c_size_t, DECRYPT_DONE_FN, c_void_p]),
    "kova_kit_rekey": (c_int, [_P, c_char_p]),
    "kova_kit_current_key_id": (c_int, [_P, c_char_p, _PP]),
    "kova_kit_namespaces": (c_int, [_P, POINTER(POINTER(c_char_p)), POINTER(c_size_t)]),
    "kova_kit_forget_namespace": (c_int, [_P, c_char_p]),
    "kova_kit_pre_share_key": (c_int, [_P, c_char_p, c_char_p]),
    "kova_kit_query_for_key": (c_int, [_P, c_char_p, c_char_p, c_int]),
    "kova_kit_reset_replay_protector": (c_int, [_P, c_char_p]),
    "kova_kit_save": (c_int, [_P, c_char_p, c_size_t, _PP, POINTER(c_size_t)]),
    "kova_kit_load": (c_int, [_P, c_char_p, c_size_t, c_char_p, c_size_t]),
    "kova_message_secret": (c_int, [_P, _PP, POINTER(c_size_t)]),
    "kova_message_immutable": (c_int, [_P, _PP, POINTER(c_size_t)]),
    "kova_message_mutable": (c_int, [_P, _PP, POINTER(c_size_t)]),
    "kova_message_parts": (c_int, [_P, c_void_p * 3, c_size_t * 3]),
    "kova_message_sender": (c_int, [_P, POINTER(c_char_p)]),
    "kova_message_free": (None, [_P]),
}

for _name, (_restype, _argtypes) in _SIGNATURES.items():
    _function = getattr(lib, _name)
    _function.restype = _restype
    _function.argtypes = _argtypes
