"""Checks a key server's transparency log from the outside, with only the
standard library and python3-cryptography: the proofs in lookup answers, the
log endpoints and the checkpoint signatures, against a Merkle tree and leaf
encoding written here from their documentation. Reads a JSON job on stdin,
prints one JSON report; any failed check raises."""

import base64
import hashlib
import http.client
import json
import ssl
import struct
import sys

from cryptography import x509
from cryptography.hazmat.primitives import serialization

job = json.load(sys.stdin)
context = ssl.create_default_context(cafile=job["ca"])
context.check_hostname = False
with open(job["log_key"], "rb") as f:
    log_key = serialization.load_pem_public_key(f.read())
ORIGIN = job["origin"]
DASH = "\u2014 "
b64d = lambda text: base64.b64decode(text, validate=True)
b64e = lambda data: base64.b64encode(data).decode()


def call(path, body, api_key=None):
    body = dict(body, apikey=api_key or job["api_key"])
    conn = http.client.HTTPSConnection("127.0.0.1", job["port"], context=context, timeout=30)
    conn.request("POST", path, body=json.dumps(body), headers={"Content-Type": "application/json"})
    answer = conn.getresponse()
    assert answer.status == 200, (path, answer.status)
    return json.loads(answer.read())


def leaf_hash(data):
    return hashlib.sha256(b"\x00" + data).digest()


def node(left, right):
    return hashlib.sha256(b"\x01" + left + right).digest()


def mth(leaves):
    if not leaves:
        return hashlib.sha256(b"").digest()
    if len(leaves) == 1:
        return leaves[0]
    k = 1
    while k * 2 < len(leaves):
        k *= 2
    return node(mth(leaves[:k]), mth(leaves[k:]))


def root_from_inclusion(index, size, leaf, proof):
    # RFC 9162 2.1.3.2
    assert index < size
    fn, sn, r = index, size - 1, leaf
    for p in proof:
        assert sn != 0
        if fn & 1 or fn == sn:
            r = node(p, r)
            while not fn & 1 and fn != 0:
                fn >>= 1
                sn >>= 1
        else:
            r = node(r, p)
        fn >>= 1
        sn >>= 1
    assert sn == 0
    return r


def consistent(first, second, first_root, second_root, proof):
    # RFC 9162 2.1.4.2
    if first == second:
        return not proof and first_root == second_root
    if first == 0:
        return not proof
    path = ([first_root] if first & (first - 1) == 0 else []) + proof
    fn, sn = first - 1, second - 1
    while fn & 1:
        fn >>= 1
        sn >>= 1
    fr = sr = path[0]
    for c in path[1:]:
        if sn == 0:
            return False
        if fn & 1 or fn == sn:
            fr, sr = node(c, fr), node(c, sr)
            while not fn & 1 and fn != 0:
                fn >>= 1
                sn >>= 1
        else:
            sr = node(sr, c)
        fn >>= 1
        sn >>= 1
    return fr == first_root and sr == second_root and sn == 0


def checkpoint(text):
    """(size, root) of a checkpoint signed by the log key under ORIGIN."""
    body, _, signatures = text.rpartition("\n\n")
    body += "\n"
    origin, size, root = body.split("\n")[:3]
    assert body == "%s\n%s\n%s\n" % (origin, size, root) and origin == ORIGIN, body
    raw = log_key.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    key_id = hashlib.sha256(ORIGIN.encode() + b"\n\x01" + raw).digest()[:4]
    line, end = signatures.split("\n")
    assert end == "" and line.startswith(DASH + ORIGIN + " "), signatures
    blob = b64d(line[len(DASH + ORIGIN + " "):])
    assert blob[:4] == key_id
    log_key.verify(blob[4:], body.encode())
    assert str(int(size)) == size
    return int(size), b64d(root)


def leaf(event, uid, certificate_sha256, eck_der, time):
    fields = [b"kova-keyserver/log-entry/v1", event.encode(), uid.encode(), certificate_sha256,
              eck_der]
    return b"".join(struct.pack(">I", len(f)) + f for f in fields) + struct.pack(">q", time)


report = {"lookups": {}, "errors": {}}
for uid in job["uids"]:
    answer = call("/pki/getUIDInfo", {"uid": uid})
    crt = x509.load_pem_x509_certificate(answer["crt"].encode())
    crt_sha256 = hashlib.sha256(crt.public_bytes(serialization.Encoding.DER)).digest()
    data = leaf("register", uid, crt_sha256, b64d(answer["eck"]), answer["log_time"])
    assert b64e(data) == answer["log_leaf"], uid
    size, root = checkpoint(answer["log_checkpoint"])
    proof = [b64d(h) for h in answer["log_inclusion"]]
    assert root_from_inclusion(answer["log_index"], size, leaf_hash(data), proof) == root
    report["lookups"][uid] = answer["log_index"]

report["checkpoint"] = call("/pki/log/checkpoint", {})["checkpoint"]
size, root = checkpoint(report["checkpoint"])
entries = []
for start in range(0, size, 2):
    got = call("/pki/log/entries", {"start": start, "end": min(start + 2, size)})["entries"]
    entries += got
assert [e["index"] for e in entries] == list(range(size))
for e in entries:
    data = leaf(e["event"], e["uid"], b64d(e["certificate_sha256"]), b64d(e["eck"]), e["time"])
    assert b64e(data) == e["leaf"], e
assert mth([leaf_hash(b64d(e["leaf"])) for e in entries]) == root
report["events"] = [[e["event"], e["uid"]] for e in entries]
report["size"] = size
report["root"] = b64e(root)

for first in range(0, size + 1):
    answer = call("/pki/log/consistency", {"first": first, "second": size})
    first_size, first_root = checkpoint(call("/pki/log/consistency",
                                             {"first": 0, "second": first})["checkpoint"])
    assert first_size == first and first_root == mth(
        [leaf_hash(b64d(e["leaf"])) for e in entries[:first]])
    second_size, second_root = checkpoint(answer["checkpoint"])
    assert second_size == size and second_root == root
    assert consistent(first, size, first_root, root, [b64d(h) for h in answer["proof"]]), first

for name, path, body in [
        ("first above second", "/pki/log/consistency", {"first": 2, "second": 1}),
        ("second beyond the log", "/pki/log/consistency", {"first": 0, "second": size + 1}),
        ("first missing", "/pki/log/consistency", {}),
        ("first negative", "/pki/log/consistency", {"first": -1}),
        ("first a text", "/pki/log/consistency", {"first": "1"}),
        ("first fractional", "/pki/log/consistency", {"first": 0.5}),
        ("empty range", "/pki/log/entries", {"start": 1, "end": 1}),
        ("range too long", "/pki/log/entries", {"start": 0, "end": 1001}),
        ("range beyond the log", "/pki/log/entries", {"start": 0, "end": size + 1}),
        ("end missing", "/pki/log/entries", {"start": 0})]:
    report["errors"][name] = call(path, body).get("error", "")
report["errors"]["bad api key"] = call("/pki/log/checkpoint", {}, api_key="x" * 32).get("error", "")
print(json.dumps(report))
