#!/usr/bin/env python3
"""The other side of the checkpoint tests, written from the signed-note and
tlog-checkpoint texts with Python's cryptography package.

  checkpoint_check.py verify PUBLIC_KEY_PEM NOTE_FILE ORIGIN
      exits 0 when NOTE_FILE is a checkpoint for ORIGIN signed by the key.
  checkpoint_check.py sign OUT_DIR ORIGIN SIZE ROOT_BASE64
      writes OUT_DIR/public.pem and OUT_DIR/note.txt signed by a new key.
"""

import base64
import hashlib
import os
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519

DASH = "\u2014 "


def key_id(name, raw):
    return hashlib.sha256(name.encode() + b"\n" + b"\x01" + raw).digest()[:4]


def raw_public(key):
    return key.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def verify(pem_path, note_path, origin):
    with open(pem_path, "rb") as f:
        key = serialization.load_pem_public_key(f.read())
    assert isinstance(key, ed25519.Ed25519PublicKey), "not an Ed25519 key"
    with open(note_path, "rb") as f:
        note = f.read().decode("utf-8")
    text, _, signatures = note.rpartition("\n\n")
    text += "\n"
    lines = text.split("\n")[:-1]
    assert len(lines) == 3 and lines[0] == origin, lines
    assert str(int(lines[1])) == lines[1]
    assert len(base64.b64decode(lines[2], validate=True)) == 32
    sig_lines = signatures.split("\n")
    assert sig_lines[-1] == "", "note must end with a line feed"
    ok = False
    for line in sig_lines[:-1]:
        assert line.startswith(DASH), line
        name, blob = line[len(DASH):].split(" ")
        blob = base64.b64decode(blob, validate=True)
        if name == origin and blob[:4] == key_id(origin, raw_public(key)):
            key.verify(blob[4:], text.encode())  # raises when it does not verify
            ok = True
    assert ok, "no signature by the log key"


def sign(out_dir, origin, size, root):
    key = ed25519.Ed25519PrivateKey.generate()
    text = "%s\n%d\n%s\n" % (origin, int(size), root)
    blob = key_id(origin, raw_public(key.public_key())) + key.sign(text.encode())
    witness = ed25519.Ed25519PrivateKey.generate()
    witness_blob = key_id("witness.example", raw_public(witness.public_key())) + witness.sign(
        text.encode())
    note = text + "\n" + DASH + "witness.example " + base64.b64encode(witness_blob).decode() + \
        "\n" + DASH + origin + " " + base64.b64encode(blob).decode() + "\n"
    with open(os.path.join(out_dir, "note.txt"), "w", encoding="utf-8") as f:
        f.write(note)
    with open(os.path.join(out_dir, "public.pem"), "wb") as f:
        f.write(key.public_key().public_bytes(serialization.Encoding.PEM,
                                              serialization.PublicFormat.SubjectPublicKeyInfo))


if __name__ == "__main__":
    if sys.argv[1] == "verify":
        verify(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        sign(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5])
