"""The Python side of the Python-against-C++ comparison
(bench/python_vs_cpp.sh): Kit.encrypt and Kit.decrypt (key held) timed as
bench/binding_cpp_bench.cpp times KovaKit's calls, on the same servers.

    binding_bench.py CLIENT_CONFIG CPP_RESULTS_JSON [SECONDS]

Prints both figures and their ratio, writes them as JSON beside the C++
results, and exits 1 when Python costs more than 1.15 times C++.
"""

from __future__ import annotations

import ctypes
import json
import os
import secrets
import statistics
import sys
import time

import kova

SECRET = b"s" * 300  # as the C++ side
NS = "bench"
MESSAGES_PER_KEY = 15
TARGET = 1.15
REPETITIONS = 3  # as --benchmark_repetitions in python_vs_cpp.sh


def uid(name: str) -> str:
    return ("~" + name + "-" + secrets.token_hex(20))[:41]


def collect(run, seconds: float) -> list:
    """What `run(n)` returns (the time its n-th call took, untimed
    preparation excluded) for calls n = 0, 1, ... over `seconds` (at least
    200 calls)."""
    times = []
    end = time.perf_counter() + seconds
    while time.perf_counter() < end or len(times) < 200:
        times.append(run(len(times)))
    return times


def timed(run, seconds: float) -> float:
    """Mean seconds per call of `run`, as collect() times it."""
    return statistics.fmean(collect(run, seconds))


def main() -> int:
    config, cpp_results = sys.argv[1], sys.argv[2]
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 2.0
    kova.set_log_conditions(kova.LOG_ERROR)
    bob_uid = uid("bob")
    with kova.Kit(uid("alice"), "pw", config, whitelist=lambda u, ns, k: u == bob_uid) as alice, \
            kova.Kit(bob_uid, "pw", config) as bob:
        clock = time.perf_counter

        def encrypt(n: int) -> float:
            if n % MESSAGES_PER_KEY == 0:
                alice.rekey(NS)
            start = clock()
            alice.encrypt(NS, SECRET)
            return clock() - start

        texts = []
        for _ in range(3):
            alice.rekey(NS)
            texts += [alice.encrypt(NS, SECRET) for _ in range(MESSAGES_PER_KEY)]
        for text in texts:
            bob.decrypt(text)

        def decrypt(n: int) -> float:
            i = n % len(texts)
            if i == 0:
                bob.reset_replay_protector()
            text = texts[i]
            start = clock()
            bob.decrypt(text)
            return clock() - start

        # Warm both paths once, as Google Benchmark's first runs do; then the
        # median of three runs, as the C++ side reports, so that a burst of
        # other work on the machine in one run does not decide.
        timed(encrypt, 0.2)
        python = {
            "encrypt": statistics.median(timed(encrypt, seconds) for _ in range(REPETITIONS)),
            "decrypt_held": statistics.median(timed(decrypt, seconds) for _ in range(REPETITIONS)),
        }

        # The binding's own cost, free of the machine's load: Kit.decrypt
        # and the bare C call (through ctypes, without the package) in
        # alternation, on the same texts.
        from kova import kit as binding
        raw_texts = [t.encode() for t in texts]
        handle = bob._handle

        def bare(n: int) -> float:
            i = n % len(texts)
            if i == 0:
                bob.reset_replay_protector()
            out = ctypes.c_void_p()
            start = clock()
            binding._c.kova_kit_decrypt(handle, raw_texts[i], len(raw_texts[i]), ctypes.byref(out))
            binding._c.kova_message_free(out)
            return clock() - start

        def alternate(n: int) -> float:
            return decrypt(n) if n % 2 == 0 else -bare(n)

        pairs = collect(alternate, seconds)
        with_package = statistics.fmean(t for t in pairs if t > 0)
        without = -statistics.fmean(t for t in pairs if t < 0)

    with open(cpp_results, encoding="utf-8") as f:
        cpp_runs = {b["name"]: b for b in json.load(f)["benchmarks"]}
    cpp = {
        call: cpp_runs[f"{name}/min_time:2.000/manual_time_median"]["real_time"] * 1e-6
        for call, name in (("encrypt", "BM_CppEncrypt"), ("decrypt_held", "BM_CppDecryptHeld"))
    }
    results = {}
    status = 0
    for call in ("encrypt", "decrypt_held"):
        ratio = python[call] / cpp[call]
        results[call] = {"python_us": python[call] * 1e6, "cpp_us": cpp[call] * 1e6,
                         "ratio": ratio}
        verdict = "met" if ratio <= TARGET else "MISSED"
        print(f"{call:13s} Python {python[call] * 1e6:8.1f} us   C++ {cpp[call] * 1e6:8.1f} us"
              f"   ratio {ratio:.3f} (target <= {TARGET}: {verdict})")
        if ratio > TARGET:
            status = 1
    overhead = (with_package - without) * 1e6
    results["decrypt_binding_overhead"] = {"python_us": with_package * 1e6,
                                           "bare_c_us": without * 1e6, "overhead_us": overhead}
    print(f"decrypt: the package adds {overhead:.1f} us to the bare C call "
          f"({with_package * 1e6:.1f} against {without * 1e6:.1f} us, alternating)")
    out = os.path.join(os.path.dirname(os.path.abspath(cpp_results)), "kova_binding_python.json")
    with open(out, "w", encoding="utf-8") as f:
        json.dump(results, f, indent=2)
    return status


if __name__ == "__main__":
    sys.exit(main())
