"""Fixtures of the Python package's tests: `kova serve` from the build tree
on ephemeral ports, configurations derived from its client.config, and the
`kova` command. KOVA_CLI names the command (set by the CTest run)."""

from __future__ import annotations

import os
import secrets
import subprocess
import threading
import time
from pathlib import Path

import pytest

READY = "Ready. Stop with Ctrl-C."
READY_TIMEOUT = 120  # the key server's first start makes RSA keys


def kova_cli() -> str:
    cli = os.environ.get("KOVA_CLI")
    if not cli:
        pytest.fail("KOVA_CLI must name the kova command of the build tree")
    return cli


def new_uid(name: str) -> str:
    """A fresh UID: "~" and 40 printable characters."""
    return ("~" + name + "-" + secrets.token_hex(20))[:41]


class Servers:
    def __init__(self, data: Path) -> None:
        self.data = data
        self.process = subprocess.Popen(
            [kova_cli(), "serve", "--data", str(data), "--relay-port", "0",
             "--keyserver-port", "0"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.output = ""
        self._changed = threading.Condition()
        # Reads everything the servers print, also after "Ready", so that
        # they never block on a full pipe.
        threading.Thread(target=self._read, daemon=True).start()
        with self._changed:
            ready = self._changed.wait_for(
                lambda: READY in self.output or self.process.poll() is not None, READY_TIMEOUT)
        if not ready or READY not in self.output:
            self.stop()
            raise RuntimeError("kova serve did not get ready: " + self.output)
        self.config = data / "client.config"

    def _read(self) -> None:
        for line in self.process.stdout:
            with self._changed:
                self.output += line
                self._changed.notify_all()
        with self._changed:
            self._changed.notify_all()

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


@pytest.fixture(scope="session")
def servers(tmp_path_factory):
    s = Servers(tmp_path_factory.mktemp("servers"))
    yield s
    s.stop()


@pytest.fixture(scope="session")
def config(servers) -> str:
    return str(servers.config)


def derived_config(servers: Servers, path: Path, **settings: str) -> str:
    """client.config with `settings` added (the last occurrence of a key
    wins) or, for a value None, removed."""
    lines = servers.config.read_text().splitlines()
    removed = {k for k, v in settings.items() if v is None}
    lines = [line for line in lines if line.split("=", 1)[0].strip() not in removed]
    lines += [f"{k}={v}" for k, v in settings.items() if v is not None]
    path.write_text("\n".join(lines) + "\n")
    path.chmod(0o600)  # it holds the services' secrets
    return str(path)


@pytest.fixture
def short_wait_config(servers, tmp_path) -> str:
    """Key waits of 3 s instead of 30 s."""
    return derived_config(servers, tmp_path / "short.config", automatic_query_timeout="3000")


def run_kova(args, password: str, stdin: str = "", timeout: float = 120):
    env = dict(os.environ, KOVA_PASSWORD=password)
    return subprocess.run([kova_cli(), *args], input=stdin, capture_output=True, text=True,
                          env=env, timeout=timeout)
