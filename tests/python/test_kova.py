"""The Python package against the real servers (`kova serve`), and with the
C++ `kova` command as the other user."""

from __future__ import annotations

import asyncio
import gc
import os
import subprocess
import sys
import threading
import time

import pytest

import kova
from conftest import derived_config, new_uid, run_kova
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

SECRET = b"hi\x00\xff\x80 there"


def only(*uids):
    allowed = set(uids)
    return lambda uid, ns, key_id: uid in allowed


def test_version_of_package_and_library():
    assert kova.version() == kova.__version__


def test_two_python_users_share_a_key_and_replays_are_refused(config):
    alice, bob = new_uid("alice"), new_uid("bob")
    with kova.Kit(alice, "alice pw", config, whitelist=only(bob)) as a, \
            kova.Kit(bob, "bob pw", config) as b:
        assert a.uid == alice
        text = a.encrypt("team", SECRET, immutable="signed é", mutable=b"free")
        message = b.decrypt(text)
        assert message.secret == SECRET
        assert message.immutable_text == "signed é"
        assert message.mutable == b"free"
        assert message.sender == alice
        with pytest.raises(kova.ReplayError, match="already been used"):
            b.decrypt(text)
        assert a.namespaces() == ["team"]
        scratch = a.current_key_id("scratch")
        a.forget_namespace("scratch")
        assert a.namespaces() == ["team"]
        with pytest.raises(kova.KeySharingError):
            a.pre_share_key(bob, scratch)
        assert a.current_key_id("scratch") != scratch
        a.forget_namespace("scratch")
        old = a.current_key_id("team")
        a.rekey("team")
        assert a.current_key_id("team") != old
        a.pre_share_key(bob, a.current_key_id("team"))
        with pytest.raises(kova.KeySharingError):
            a.pre_share_key(new_uid("carol"), a.current_key_id("team"))
        state = a.save(b"0123456789abcdef")
        with pytest.raises(kova.KovaError):
            b.load(state, b"fedcba9876543210")
        b.load(state, b"0123456789abcdef")
    assert kova.Kit.has_identity(alice, config)
    with pytest.raises(kova.IllegalStateError):
        a.encrypt("team", b"after close")


def test_cpp_sender_python_reader(config):
    carol, dave = new_uid("carol"), new_uid("dave")
    init = run_kova(["init", "--config", config, "--uid", carol], "carol pw")
    assert init.returncode == 0, init.stderr
    with kova.Kit(dave, "dave pw", config) as d:
        sender = subprocess.Popen(
            [os.environ["KOVA_CLI"], "encrypt", "--config", config, "--uid", carol, "--ns",
             "team", "--allow", dave, "--serve-keys", "120"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            env=dict(os.environ, KOVA_PASSWORD="carol pw"))
        try:
            sender.stdin.write("Hello from C++")
            sender.stdin.close()
            text = sender.stdout.read()  # closed once the text is written
            assert text.startswith("{"), sender.stderr.read() if sender.poll() else text
            message = d.decrypt(text)
            assert message.secret_text.rstrip("\n") == "Hello from C++"
            assert message.sender == carol
            with pytest.raises(kova.ReplayError):
                d.decrypt(text)
        finally:
            sender.terminate()
            sender.wait(30)


def test_python_sender_cpp_reader(config):
    erin, frank = new_uid("erin"), new_uid("frank")
    init = run_kova(["init", "--config", config, "--uid", frank], "frank pw")
    assert init.returncode == 0, init.stderr
    with kova.Kit(erin, "erin pw", config, whitelist=only(frank)) as e:
        text = e.encrypt("team", "Hello from Python")
        result = run_kova(["decrypt", "--config", config, "--uid", frank], "frank pw", stdin=text)
        assert result.returncode == 0, result.stderr
        assert result.stdout.rstrip("\n") == "Hello from Python"


def test_refused_key_and_a_whitelist_that_raises(config):
    alice, bob, carol = new_uid("alice"), new_uid("bob"), new_uid("carol")
    calls = []

    def whitelist(uid, ns, key_id):
        calls.append(uid)
        if uid == carol:
            raise RuntimeError("policy failure")
        return False

    with kova.Kit(alice, "pw", config, whitelist=whitelist) as a, \
            kova.Kit(bob, "pw", config) as b, kova.Kit(carol, "pw", config) as c:
        text = a.encrypt("team", b"secret")
        with pytest.raises(kova.KeyRefusedError, match="refused"):
            b.decrypt(text)
        # An exception from the whitelist counts as a refusal.
        with pytest.raises(kova.KeyRefusedError):
            c.decrypt(text)
        assert bob in calls and carol in calls


def test_key_wait_timeout_when_the_holder_is_gone(config, short_wait_config):
    alice, bob = new_uid("alice"), new_uid("bob")
    a = kova.Kit(alice, "pw", config, whitelist=only(bob))
    text = a.encrypt("team", b"secret")
    a.close()
    with kova.Kit(bob, "pw", short_wait_config) as b:
        with pytest.raises(kova.KeyWaitTimeoutError, match="not received within 3000 ms"):
            b.decrypt(text)


def test_unknown_user_after_revocation(config):
    alice, bob = new_uid("alice"), new_uid("bob")
    with kova.Kit(alice, "alice pw", config, whitelist=only(bob)) as a:
        text = a.encrypt("team", b"secret")
    kova.Kit.revoke_identity(alice, "alice pw", config)
    assert not kova.Kit.has_identity(alice, config)
    with kova.Kit(bob, "pw", config) as b:
        with pytest.raises(kova.UnknownUserError):
            b.decrypt(text)


def test_configuration_and_identity_errors(servers, config, tmp_path):
    uid = new_uid("gina")
    cases = [
        (str(tmp_path / "missing.config"), kova.KovaIOError),
        (derived_config(servers, tmp_path / "a.config", nonce_validator_window_size=None),
         kova.BadFormatError),
        (derived_config(servers, tmp_path / "b.config", public_key_lookup_enabled="false",
                        certificate_exchange_enabled="false"), kova.BadConfigurationError),
        (derived_config(servers, tmp_path / "c.config",
                        public_key_lookup_url="https://127.0.0.1:1"),
         kova.KeyServerUnreachableError),
    ]
    # A log key other than the key server's: the registration's proof does
    # not verify, and the Kit refuses the key server's answer.
    other_log_key = tmp_path / "other-log.pub"
    other_log_key.write_bytes(Ed25519PrivateKey.generate().public_key().public_bytes(
        Encoding.PEM, PublicFormat.SubjectPublicKeyInfo))
    cases.append((derived_config(servers, tmp_path / "d.config",
                                 key_transparency_log_key=str(other_log_key)),
                  kova.KeyTransparencyError))
    for path, error in cases:
        with pytest.raises(error):
            kova.Kit(new_uid("hugo") if error is kova.KeyTransparencyError else uid, "pw", path)
    with pytest.raises(kova.IllegalArgumentError, match="Not a valid UID"):
        kova.Kit("~short", "pw", config)
    with kova.Kit(uid, "right pw", config):
        pass
    # The stored identity does not open: the cipher's own error.
    with pytest.raises(kova.KovaError, match="not valid"):
        kova.Kit(uid, "wrong pw", config)
    kova.Kit.change_password(uid, "right pw", "new pw", config)
    with kova.Kit(uid, "new pw", config):
        pass


def test_bad_arguments(config):
    with kova.Kit(new_uid("hank"), "pw", config) as k:
        with pytest.raises(kova.BadArgumentError, match="ns is not valid UTF-8"):
            k.encrypt(b"\xc0\xaf", b"x")
        with pytest.raises(kova.BadArgumentError):
            k.encrypt("\udc80", b"x")  # a lone surrogate
        with pytest.raises(kova.BadArgumentError, match="text is not valid UTF-8"):
            k.decrypt(b"{\xff}")
        with pytest.raises(kova.IllegalArgumentError, match="not valid UTF-8"):
            k.encrypt("team", b"x", immutable=b"\xfe")
        with pytest.raises(kova.IllegalArgumentError, match="not valid UTF-8"):
            k.encrypt("team", b"x", mutable=b"\xfe")
        with pytest.raises(kova.IllegalArgumentError):
            k.decrypt("{}")
        with pytest.raises(kova.KovaError, match="Could not parse JSON"):
            k.decrypt("not json")
        with pytest.raises(kova.NonceExpiredError):
            for _ in range(16):
                k.encrypt("many", b"x")


def test_asynchronous_calls(config):
    alice, bob = new_uid("alice"), new_uid("bob")

    async def main():
        with kova.Kit(alice, "pw", config, whitelist=only(bob)) as a, \
                kova.Kit(bob, "pw", config) as b:
            texts = await asyncio.gather(*[a.encrypt_async("team", b"m%d" % i) for i in range(3)])
            messages = await asyncio.gather(*[b.decrypt_async(t) for t in texts])
            assert sorted(m.secret for m in messages) == [b"m0", b"m1", b"m2"]
            with pytest.raises(kova.ReplayError):
                await b.decrypt_async(texts[0])
            with pytest.raises(kova.IllegalArgumentError):
                await a.encrypt_async("team", b"x", immutable=b"\xfe")

    asyncio.run(main())


def test_kit_collected_while_a_wait_is_pending_ends_cleanly(config):
    alice, bob = new_uid("alice"), new_uid("bob")

    async def main():
        a = kova.Kit(alice, "pw", config, whitelist=only(bob))
        text = a.encrypt("team", b"secret")
        a.close()  # nobody answers Bob's request
        b = kova.Kit(bob, "pw", config)  # 30 s key waits
        pending = [b.decrypt_async(text) for _ in range(3)]
        await asyncio.sleep(0.2)
        started = time.monotonic()
        del b
        gc.collect()
        results = await asyncio.wait_for(asyncio.gather(*pending, return_exceptions=True), 25)
        assert time.monotonic() - started < 20
        for result in results:
            assert isinstance(result, (kova.WaitInterruptedError, kova.IllegalStateError)), result

    asyncio.run(main())


def test_close_wakes_a_blocking_decrypt_on_another_thread(config):
    alice, bob = new_uid("alice"), new_uid("bob")
    a = kova.Kit(alice, "pw", config, whitelist=only(bob))
    text = a.encrypt("team", b"secret")
    a.close()
    b = kova.Kit(bob, "pw", config)
    outcome = []

    def reader():
        try:
            b.decrypt(text)
        except kova.KovaError as e:
            outcome.append(e)

    thread = threading.Thread(target=reader)
    thread.start()
    time.sleep(0.5)
    b.close()
    thread.join(25)
    assert not thread.is_alive()
    assert len(outcome) == 1 and isinstance(outcome[0], kova.WaitInterruptedError), outcome


def test_log_sink_receives_lines(config):
    lines = []
    kova.set_log_conditions(kova.LOG_INFO)
    kova.set_log_sink(lambda level, context, text: lines.append((level, text)))
    try:
        with kova.Kit(new_uid("ivan"), "pw", config):
            pass
    finally:
        kova.set_log_sink(None)
        kova.set_log_conditions(kova.LOG_WARN)
    assert lines and all(level >= kova.LOG_INFO for level, _ in lines)


def test_missing_library_is_reported_clearly():
    env = dict(os.environ, KOVA_LIBRARY="/nonexistent/libkova.so")
    result = subprocess.run([sys.executable, "-c", "import kova"], capture_output=True,
                            text=True, env=env)
    assert result.returncode != 0
    assert "KOVA_LIBRARY" in result.stderr and "/nonexistent/libkova.so" in result.stderr


def test_quick_start_of_docs_runs_as_written(config, tmp_path):
    docs = os.path.join(os.path.dirname(__file__), "..", "..", "docs", "python.md")
    with open(docs, encoding="utf-8") as f:
        program = f.read().split("```python\n", 1)[1].split("```", 1)[0]
    (tmp_path / "quick_start.py").write_text(program)
    result = subprocess.run([sys.executable, str(tmp_path / "quick_start.py"), config],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("Hello team from ~alice"), result.stdout


def test_interpreter_exit_with_an_open_kit_and_waiting_calls(config, tmp_path):
    # A Kit that is never collected (reachable until the very end, here from
    # builtins), with calls waiting for a key that will not come: the
    # package closes it at exit, before the interpreter goes away under its
    # threads (which ended the process with "terminate called after
    # throwing ... Monitor interrupted.").
    program = f"""
import asyncio, builtins, secrets, kova
config = {config!r}
bob = ("~bob-" + secrets.token_hex(20))[:41]
alice = kova.Kit(("~alice-" + secrets.token_hex(20))[:41], "pw", config,
                 whitelist=lambda uid, ns, key_id: uid == bob)
text = alice.encrypt("team", b"secret")
alice.close()
builtins.reader = kova.Kit(bob, "pw", config)
async def main():
    builtins.waits = [builtins.reader.decrypt_async(text) for _ in range(3)]
    await asyncio.sleep(1)
asyncio.run(main())
print("exiting", flush=True)
"""
    (tmp_path / "exit.py").write_text(program)
    started = time.monotonic()
    result = subprocess.run([sys.executable, str(tmp_path / "exit.py")], capture_output=True,
                            text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert "terminate" not in result.stderr, result.stderr
    assert "exiting" in result.stdout
    assert time.monotonic() - started < 25  # not the 30 s of the key wait
