"""Kit, Message and the module functions: the Python face of libkova's C
interface (kova/kova.h)."""

from __future__ import annotations

import asyncio
import atexit
import ctypes
import itertools
import logging
import os
import threading
import weakref
from ctypes import byref, c_char_p, c_int, c_size_t, c_void_p
from typing import Callable, Dict, List, Optional, Tuple, Union

from . import _lib
from .errors import IllegalStateError, KovaError, error_for

_c = _lib.lib
_log = logging.getLogger("kova")

Text = Union[str, bytes]
Data = Union[bytes, bytearray, memoryview, str]
Whitelist = Callable[[str, str, str], bool]
LogSink = Callable[[int, int, str], None]


def _text(value: Text) -> bytes:
    # Lone surrogates pass through as the bytes they would be, so that the
    # library's own UTF-8 check answers (BadArgumentError), as for bytes.
    return value.encode("utf-8", "surrogatepass") if isinstance(value, str) else bytes(value)


def _data(value: Data) -> bytes:
    return value.encode("utf-8", "surrogatepass") if isinstance(value, str) else bytes(value)


def _path(value: Union[str, "os.PathLike[str]", bytes]) -> bytes:
    return os.fsencode(value)


def _check(status: int) -> None:
    if status != 0:
        raise error_for(status, _c.kova_last_error().decode("utf-8", "replace"))


def _take_string(pointer: c_void_p, size: Optional[int] = None) -> bytes:
    try:
        return ctypes.string_at(pointer, size) if size is not None else ctypes.string_at(pointer)
    finally:
        _c.kova_free(pointer)


def version() -> str:
    """The version of the libkova in use, "MAJOR.MINOR.PATCH"."""
    return _c.kova_version().decode()


class Message:
    """A decrypted message: the three parts as bytes and the UID of the
    sender, whose signature the text carried. `secret` was encrypted,
    `immutable` signed, `mutable` neither: do not trust it. A plain value,
    safe to share between threads."""

    __slots__ = ("secret", "immutable", "mutable", "_handle", "_sender")

    def __init__(self, secret: bytes, immutable: bytes, mutable: bytes, sender: Optional[str] = None,
                 _handle: Optional[int] = None) -> None:
        self.secret = secret
        self.immutable = immutable
        self.mutable = mutable
        self._sender = sender
        # The library's message, kept until the sender is asked for: it is
        # read from the text only then, so a decryption costs no second
        # parse of the text.
        self._handle = _handle

    @property
    def sender(self) -> str:
        if self._sender is None:
            with _message_lock:
                if self._sender is None:
                    out = c_char_p()
                    _check(_c.kova_message_sender(self._handle, byref(out)))
                    self._sender = (out.value or b"").decode()
                    self._release()
        return self._sender

    def _release(self) -> None:
        handle, self._handle = self._handle, None
        if handle:
            _c.kova_message_free(handle)

    def __del__(self) -> None:
        try:
            self._release()
        except BaseException:
            pass

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Message):
            return NotImplemented
        return (self.secret, self.immutable, self.mutable, self.sender) == (
            other.secret, other.immutable, other.mutable, other.sender)

    __hash__ = None  # type: ignore[assignment]

    def __repr__(self) -> str:  # the secret data stays out of logs
        return (f"Message(sender={self.sender!r}, secret=<{len(self.secret)} bytes>, "
                f"immutable={self.immutable!r}, mutable={self.mutable!r})")

    @property
    def secret_text(self) -> str:
        """`secret` decoded as UTF-8 (UnicodeDecodeError when it is not)."""
        return self.secret.decode("utf-8")

    @property
    def immutable_text(self) -> str:
        return self.immutable.decode("utf-8")

    @property
    def mutable_text(self) -> str:
        return self.mutable.decode("utf-8")


_message_lock = threading.Lock()
_decrypt = _c.kova_kit_decrypt
_Pointers = c_void_p * 3
_Sizes = c_size_t * 3


def _take_message(handle: int) -> Message:
    """Copies the parts of a kova_message into a Message, which then owns
    the handle."""
    data = _Pointers()
    size = _Sizes()
    status = _c.kova_message_parts(handle, data, size)
    if status != 0:
        _c.kova_message_free(handle)
        _check(status)
    # The parts are contiguous, each followed by a NUL: one copy, then slices.
    secret, immutable, mutable = size[0], size[1], size[2]
    block = ctypes.string_at(data[0], secret + immutable + mutable + 2)
    start = secret + 1
    return Message(block[:secret], block[start:start + immutable], block[start + immutable + 1:],
                   None, handle)


# ---- Callbacks ---------------------------------------------------------
#
# The C side gets module-level trampolines, which live as long as the
# process, and a token as user data; the token finds the Python callable
# (whitelist) or the future (asynchronous calls). So no callback can run
# into a collected ctypes object, and nothing a library thread holds keeps a
# Kit alive. The trampolines let no exception reach C.

_tokens = itertools.count(1)
_registry_lock = threading.Lock()
_whitelists: Dict[int, Whitelist] = {}  # guarded by _registry_lock
_pending: Dict[int, Tuple[asyncio.AbstractEventLoop, "asyncio.Future"]] = {}  # same


def _register(table: dict, value) -> int:
    with _registry_lock:
        token = next(_tokens)
        table[token] = value
    return token


def _unregister(table: dict, token: int):
    with _registry_lock:
        return table.pop(token, None)


@_lib.WHITELIST_FN
def _whitelist_trampoline(user_data, uid, ns, key_id):  # type: ignore[no-untyped-def]
    try:
        with _registry_lock:
            allowed = _whitelists.get(user_data or 0)
        if allowed is None:
            return 0
        return 1 if allowed(uid.decode(), ns.decode(), key_id.decode()) else 0
    except BaseException:  # an exception from the whitelist is a refusal
        try:
            _log.warning("kova: the whitelist raised; the key is refused.", exc_info=True)
        except BaseException:
            pass
        return 0


def _settle(future: "asyncio.Future", result, error) -> None:
    if future.done():  # cancelled meanwhile
        return
    if error is not None:
        future.set_exception(error)
    else:
        future.set_result(result)


def _complete(token: int, result, error) -> None:
    entry = _unregister(_pending, token)
    if entry is None:
        return
    loop, future = entry
    try:
        loop.call_soon_threadsafe(_settle, future, result, error)
    except RuntimeError:  # the loop is closed: nobody waits any more
        pass


@_lib.ENCRYPT_DONE_FN
def _encrypt_done(user_data, status, text, error):  # type: ignore[no-untyped-def]
    try:
        if status == 0:
            _complete(user_data or 0, text.decode(), None)
        else:
            _complete(user_data or 0, None, error_for(status, error.decode("utf-8", "replace")))
    except BaseException:
        pass


@_lib.DECRYPT_DONE_FN
def _decrypt_done(user_data, status, message, error):  # type: ignore[no-untyped-def]
    try:
        if status == 0:
            try:
                result = _take_message(message)
            except KovaError as e:
                _complete(user_data or 0, None, e)
                return
            _complete(user_data or 0, result, None)
        else:
            _complete(user_data or 0, None, error_for(status, error.decode("utf-8", "replace")))
    except BaseException:
        pass


_log_sinks: List[object] = []  # every sink installed: a line in flight may still use one


def set_log_sink(sink: Optional[LogSink]) -> None:
    """Sends every log line of the library to `sink(level, context, text)`
    (on whatever thread logs; it must be thread-safe; what it raises is
    dropped); None returns to standard output."""
    if sink is None:
        _check(_c.kova_set_log_sink(_lib.LOG_FN(), None))
        return

    def trampoline(user_data, level, context, message):  # type: ignore[no-untyped-def]
        try:
            sink(level, context, message.decode("utf-8", "replace"))
        except BaseException:
            pass

    callback = _lib.LOG_FN(trampoline)
    _log_sinks.append(callback)
    _check(_c.kova_set_log_sink(callback, None))


def set_log_conditions(level: int, context_mask: int = -1) -> None:
    """Logs the lines of at least `level` (1 verbose .. 5 error) whose
    context bit is in `context_mask` (-1: all)."""
    _check(_c.kova_set_log_conditions(level, context_mask))


# Kits collected on one of the library's own threads (by the cyclic garbage
# collector running inside a callback) cannot be freed there: freeing waits
# for that very thread. They are freed by the next Kit call on another
# thread, or at exit.
_orphans: List[int] = []
_orphans_lock = threading.Lock()


def _free_orphans() -> None:
    with _orphans_lock:
        handles = list(_orphans)
        _orphans.clear()
    for handle in handles:
        if _c.kova_kit_free(handle) != 0:
            with _orphans_lock:
                _orphans.append(handle)


# Kits still open when the interpreter exits are closed first: a library
# thread that calls back into a finalizing interpreter ended the process
# with std::terminate.
_open_kits: "weakref.WeakSet[Kit]" = weakref.WeakSet()


def _close_open_kits() -> None:
    for kit in list(_open_kits):
        try:
            kit.close()
        except BaseException:
            pass
    _free_orphans()


atexit.register(_close_open_kits)


class Kit:
    """The KovaKit of one user: protects messages for namespaces (groups)
    and opens them, fetching missing group keys from their senders.

    `whitelist(uid, namespace, key_id) -> bool` decides whether this user
    gives a group key to another user who asks; it runs on the library's
    threads (with the GIL), possibly while this user's other calls are
    running; an exception from it refuses the key. None refuses every
    request.

    Blocking calls release the GIL. A Kit may be used from several threads
    at once. Use it as a context manager, or call close(): that wakes the
    calls waiting for a key (they raise WaitInterruptedError), waits for the
    calls in flight, and stops the Kit's threads. A Kit that is collected
    without close() is closed then.
    """

    def __init__(
        self,
        uid: Text,
        password: Text,
        config: Union[str, "os.PathLike[str]", bytes],
        whitelist: Optional[Whitelist] = None,
    ) -> None:
        self._handle: Optional[int] = None
        self._token = 0
        self._calls = 0
        self._closing = False
        self._lock = threading.Lock()
        self._idle = threading.Condition(self._lock)  # calls == 0 while closing
        _free_orphans()
        self._token = _register(_whitelists, whitelist) if whitelist is not None else 0
        handle = c_void_p()
        try:
            _check(
                _c.kova_kit_new(
                    _text(uid),
                    _text(password),
                    _path(config),
                    _whitelist_trampoline if whitelist is not None else _lib.WHITELIST_FN(),
                    self._token or None,
                    byref(handle),
                )
            )
        except BaseException:
            _unregister(_whitelists, self._token)
            raise
        self._handle = handle.value
        _open_kits.add(self)

    # -- lifetime --

    def _enter(self) -> int:
        with self._lock:
            handle = self._handle
            if self._closing or handle is None:
                raise IllegalStateError("The Kit is closed.")
            self._calls += 1
            return handle

    def _leave(self) -> None:
        with self._lock:
            self._calls -= 1
            if self._closing and not self._calls:
                self._idle.notify_all()

    def _call(self, function, *args) -> None:
        handle = self._enter()
        try:
            _check(function(handle, *args))
        finally:
            self._leave()

    def close(self) -> None:
        """Closes the Kit: waiting calls raise WaitInterruptedError, pending
        asynchronous calls end (with an error when they had not finished),
        and no callback of the Kit runs after this returns. Idempotent."""
        with self._lock:
            if self._closing:
                return
            self._closing = True
            handle = self._handle
        if handle is None:
            return
        _c.kova_kit_close(handle)  # wakes the calls waiting for a key
        with self._lock:
            while self._calls:
                self._idle.wait()
        status = _c.kova_kit_free(handle)
        self._handle = None
        if status != 0:  # on one of the library's threads
            with _orphans_lock:
                _orphans.append(handle)
        else:
            _unregister(_whitelists, self._token)

    def __enter__(self) -> "Kit":
        return self

    def __exit__(self, *exc_info) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            if getattr(self, "_handle", None) is not None:
                self.close()
        except BaseException:
            pass

    # -- identities --

    @staticmethod
    def has_identity(uid: Text, config: Union[str, "os.PathLike[str]", bytes]) -> bool:
        """Whether an identity of `uid` is stored where `config` keeps
        identities (when not, a new Kit registers it at the key server)."""
        out = c_int()
        _check(_c.kova_has_identity(_text(uid), _path(config), byref(out)))
        return bool(out.value)

    @staticmethod
    def revoke_identity(uid: Text, password: Text,
                        config: Union[str, "os.PathLike[str]", bytes]) -> None:
        """Revokes `uid` at the key server and removes its files. Close
        every Kit of `uid` first."""
        _check(_c.kova_revoke_identity(_text(uid), _text(password), _path(config)))

    @staticmethod
    def change_password(uid: Text, old_password: Text, new_password: Text,
                        config: Union[str, "os.PathLike[str]", bytes]) -> None:
        """Seals the stored identity of `uid` under `new_password`."""
        _check(_c.kova_change_password(_text(uid), _text(old_password), _text(new_password),
                                       _path(config)))

    # -- messages --

    @property
    def uid(self) -> str:
        out = c_char_p()
        self._call(_c.kova_kit_uid, byref(out))
        return (out.value or b"").decode()

    def encrypt(self, namespace: Text, secret: Data, immutable: Data = b"",
                mutable: Data = b"") -> str:
        """The protected text (JSON) of a message for `namespace`. `secret`
        is encrypted (any bytes; str is sent as UTF-8); `immutable` (signed)
        and `mutable` (not signed) travel in clear and must be UTF-8
        (IllegalArgumentError otherwise). NonceExpiredError after 15
        messages under one key: rekey(namespace) and encrypt again."""
        s, i, m = _data(secret), _data(immutable), _data(mutable)
        out = c_void_p()
        self._call(_c.kova_kit_encrypt, _text(namespace), s, len(s), i, len(i), m, len(m),
                   byref(out))
        return _take_string(out).decode()

    def decrypt(self, text: Text) -> Message:
        """Opens a protected text: checks the sender's signature, asks the
        sender for a missing key (KeyRefusedError, KeyWaitTimeoutError) and
        refuses replays (ReplayError)."""
        data = text.encode("utf-8", "surrogatepass") if isinstance(text, str) else bytes(text)
        out = c_void_p()
        handle = self._enter()
        try:
            status = _decrypt(handle, data, len(data), out)
        finally:
            self._leave()
        if status:
            _check(status)
        return _take_message(out.value)

    def encrypt_async(self, namespace: Text, secret: Data, immutable: Data = b"",
                      mutable: Data = b"") -> "asyncio.Future[str]":
        """As encrypt(), without blocking the event loop: returns a future
        of the running loop, completed from a library thread. The future
        holds no reference to the Kit."""
        loop = asyncio.get_running_loop()
        future = loop.create_future()
        s, i, m = _data(secret), _data(immutable), _data(mutable)
        token = _register(_pending, (loop, future))
        try:
            self._call(_c.kova_kit_encrypt_async, _text(namespace), s, len(s), i, len(i), m,
                       len(m), _encrypt_done, token)
        except BaseException:
            _unregister(_pending, token)
            raise
        return future

    def decrypt_async(self, text: Text) -> "asyncio.Future[Message]":
        """As decrypt(), without blocking the event loop; a decryption
        waiting for a key holds no thread."""
        loop = asyncio.get_running_loop()
        future = loop.create_future()
        data = _text(text)
        token = _register(_pending, (loop, future))
        try:
            self._call(_c.kova_kit_decrypt_async, data, len(data), _decrypt_done, token)
        except BaseException:
            _unregister(_pending, token)
            raise
        return future

    # -- keys --

    def rekey(self, namespace: Text) -> None:
        """Gives `namespace` a new current key; the old one still opens
        earlier texts."""
        self._call(_c.kova_kit_rekey, _text(namespace))

    def current_key_id(self, namespace: Text) -> str:
        """The key ID of the namespace's current key (made when none)."""
        out = c_void_p()
        self._call(_c.kova_kit_current_key_id, _text(namespace), byref(out))
        return _take_string(out).decode()

    def namespaces(self) -> List[str]:
        """The namespaces this Kit made keys for, sorted."""
        out = ctypes.POINTER(c_char_p)()
        count = c_size_t()
        self._call(_c.kova_kit_namespaces, byref(out), byref(count))
        if not out:
            return []
        try:
            return [out[i].decode() for i in range(count.value)]
        finally:
            _c.kova_free(ctypes.cast(out, c_void_p))

    def forget_namespace(self, namespace: Text) -> None:
        """Drops every key this Kit made for `namespace` and their replay
        windows, in memory and in the state file; texts under them no longer
        open here. Keys received from others go with key_retention_days."""
        self._call(_c.kova_kit_forget_namespace, _text(namespace))

    def pre_share_key(self, uid: Text, key_id: Text) -> None:
        """Sends the key `key_id` to `uid` now (KeySharingError when the
        whitelist refuses `uid`)."""
        self._call(_c.kova_kit_pre_share_key, _text(uid), _text(key_id))

    def query_for_key(self, uid: Text, key_id: Text, timeout_ms: int = 0) -> None:
        """Asks `uid` for the key `key_id` and waits until it is held."""
        self._call(_c.kova_kit_query_for_key, _text(uid), _text(key_id), timeout_ms)

    def reset_replay_protector(self, namespace: Optional[Text] = None) -> None:
        """Forgets the nonces seen under every key, or under the current key
        of `namespace`."""
        self._call(_c.kova_kit_reset_replay_protector,
                   None if namespace is None else _text(namespace))

    def save(self, password: bytes) -> bytes:
        """The Kit's keys and replay windows, sealed under `password` (an
        AES key: 16, 24 or 32 bytes)."""
        out = c_void_p()
        size = c_size_t()
        self._call(_c.kova_kit_save, bytes(password), len(password), byref(out), byref(size))
        return _take_string(out, size.value)

    def load(self, state: bytes, password: bytes) -> None:
        """Adds a state written by save()."""
        self._call(_c.kova_kit_load, bytes(state), len(state), bytes(password), len(password))
