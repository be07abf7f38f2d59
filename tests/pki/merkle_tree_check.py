#!/usr/bin/env python3
"""Checks the C++ Merkle tree against an implementation written here from the
text of RFC 9162 section 2.1: roots of every size 1..300, inclusion proofs of
every leaf of small trees and of sampled leaves of larger ones, consistency
proofs of sampled size pairs, and the C++ verifiers on good and tampered
proofs.  Usage: merkle_tree_check.py PATH_TO_merkle_tree_tool"""

import base64
import hashlib
import json
import random
import subprocess
import sys

MAX = 300


def leaf_hash(data):
    return hashlib.sha256(b"\x00" + data).digest()


def node_hash(left, right):
    return hashlib.sha256(b"\x01" + left + right).digest()


def split(n):
    k = 1
    while k * 2 < n:
        k *= 2
    return k


def mth(d):
    if not d:
        return hashlib.sha256(b"").digest()
    if len(d) == 1:
        return leaf_hash(d[0])
    k = split(len(d))
    return node_hash(mth(d[:k]), mth(d[k:]))


def path(m, d):
    if len(d) == 1:
        return []
    k = split(len(d))
    if m < k:
        return path(m, d[:k]) + [mth(d[k:])]
    return path(m - k, d[k:]) + [mth(d[:k])]


def subproof(m, d, b):
    if m == len(d):
        return [] if b else [mth(d)]
    k = split(len(d))
    if m <= k:
        return subproof(m, d[:k], b) + [mth(d[k:])]
    return subproof(m - k, d[k:], False) + [mth(d[:k])]


def proof(m, d):
    if m == 0 or m == len(d):
        return []
    return subproof(m, d, True)


def b64(h):
    return base64.b64encode(h).decode()


def flip(h):
    return bytes([h[0] ^ 1]) + h[1:]


def main():
    tool = sys.argv[1]
    rng = random.Random(6962)
    data = [("leaf-%d" % i).encode() for i in range(MAX)]
    roots = {n: mth(data[:n]) for n in range(0, MAX + 1)}

    inclusion = []
    for n in range(1, MAX + 1):
        indices = range(n) if n <= 40 else sorted({0, n - 1, n // 2, *rng.sample(range(n), 8)})
        inclusion += [(m, n) for m in indices]
    consistency = [(m, n) for n in range(1, 40) for m in range(0, n + 1)]
    for _ in range(3000):
        a, b = rng.randint(0, MAX), rng.randint(0, MAX)
        consistency.append((min(a, b), max(a, b)))

    verify_inclusion, expect_inclusion = [], []
    for m, n in inclusion[::7]:
        good = path(m, data[:n])
        cases = [(m, n, good, roots[n], True)]
        if good:
            cases.append((m, n, [flip(good[0])] + good[1:], roots[n], False))
            cases.append((m, n, good[:-1], roots[n], False))
        cases.append((m, n, good + [roots[n]], roots[n], False))
        if m + 1 < n:
            cases.append((m + 1, n, good, roots[n], False))
        cases.append((n, n, good, roots[n], False))
        for m_, n_, p, r, ok in cases:
            verify_inclusion.append({"index": m_, "size": n_, "leaf": b64(leaf_hash(data[m])),
                                     "proof": [b64(h) for h in p], "root": b64(r)})
            expect_inclusion.append(ok)

    verify_consistency, expect_consistency = [], []
    for m, n in consistency[::5]:
        good = proof(m, data[:n])
        cases = [(m, n, good, True)]
        if good:
            cases.append((m, n, good[:-1], False))
            cases.append((m, n, [flip(good[0])] + good[1:], False))
        if 0 < m < n:
            cases.append((m, n, [], False))
        for m_, n_, p, ok in cases:
            verify_consistency.append({"first": m_, "second": n_, "first_root": b64(roots[m_]),
                                       "second_root": b64(roots[n_]),
                                       "proof": [b64(h) for h in p]})
            expect_consistency.append(ok)
        if m > 0:
            verify_consistency.append({"first": m, "second": n, "first_root": b64(flip(roots[m])),
                                       "second_root": b64(roots[n]),
                                       "proof": [b64(h) for h in good]})
            expect_consistency.append(False)

    request = {"leaves": MAX, "roots": list(range(0, MAX + 1)),
               "inclusion": inclusion, "consistency": consistency,
               "verify_inclusion": verify_inclusion, "verify_consistency": verify_consistency}
    run = subprocess.run([tool], input=json.dumps(request).encode(), capture_output=True,
                         timeout=600, check=True)
    answer = json.loads(run.stdout)

    failures = []
    for n, got in zip(range(0, MAX + 1), answer["roots"]):
        if got != b64(roots[n]):
            failures.append("root of %d" % n)
    for (m, n), got in zip(inclusion, answer["inclusion"]):
        if got != [b64(h) for h in path(m, data[:n])]:
            failures.append("inclusion proof of %d in %d" % (m, n))
    for (m, n), got in zip(consistency, answer["consistency"]):
        if got != [b64(h) for h in proof(m, data[:n])]:
            failures.append("consistency proof of %d to %d" % (m, n))
    for case, want, got in zip(verify_inclusion, expect_inclusion, answer["verify_inclusion"]):
        if want != got:
            failures.append("verifyInclusion %s: want %s" % (case, want))
    for case, want, got in zip(verify_consistency, expect_consistency,
                               answer["verify_consistency"]):
        if want != got:
            failures.append("verifyConsistency %s: want %s" % (case, want))
    if len(answer["roots"]) != MAX + 1 or len(answer["verify_consistency"]) != len(
            verify_consistency):
        failures.append("short answer")
    for line in failures[:20]:
        print("MISMATCH:", line)
    print("%d roots, %d inclusion, %d consistency proofs, %d verifications; %d mismatches"
          % (MAX + 1, len(inclusion), len(consistency),
             len(verify_inclusion) + len(verify_consistency), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
