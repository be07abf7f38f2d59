#!/usr/bin/env python3
"""Checks every #include of the library and the tools against the layering
rules of docs/architecture.md. Prints each include that crosses the layers
the wrong way and exits 1 if there is one.

Usage: check_layers.py REPOSITORY_ROOT
"""
import pathlib
import re
import sys

# What each source folder may include from src/, itself included.
SOURCE_RULES = {
    "src/core": {"core"},
    "src/pki": {"core", "pki"},
    "src/outbox": {"core", "outbox"},
    "src/cryptobox": {"core", "pki", "outbox", "cryptobox"},
    # The Kit stands on the session layer but reaches it only through the
    # public Zizirazur facade.
    "src/kova": {"core", "pki", "kova"},
    "src/capi": {"core", "pki", "kova", "capi"},
    "tools/relay": {"core", "outbox"},
    "tools/keyserver": {"core", "pki", "outbox"},
    # The CLI links only libkova.so; it reads setting names and identity
    # file rules from the library's headers so they are spelt once.
    "tools/kova": {"core", "pki", "kova"},
}

# Which part of the public API each public header belongs to. A new public
# header must be placed here, which is the point: its layer is a decision.
PUBLIC_HEADERS = {
    "orvex/exception.h": "core",
    "orvex/export.h": "core",
    "orvex/text.h": "core",
    "orvex/values.h": "core",
    "orvex/property_store.h": "core",
    "orvex/log.h": "core",
    "orvex/cache_map.h": "core",
    "orvex/thread_annotations.h": "core",
    "orvex/version.h": "core",
    "kova/kova_version.h": "core",
    "orvex/key_pair.h": "pki",
    # The callable types and the link state are the vocabulary the session
    # layer and the Kit share with the message client.
    "orvex/callback.h": "outbox-types",
    "orvex/filter.h": "outbox-types",
    "orvex/inbox.h": "outbox-types",
    "orvex/link_state.h": "outbox-types",
    "orvex/hook.h": "outbox",
    "orvex/hooks.h": "outbox",
    "orvex/notifier.h": "outbox",
    "orvex/outbox.h": "outbox",
    "orvex/ephemeral_sym_key.h": "cryptobox",
    "orvex/zizirazur.h": "cryptobox",
    "orvex/kova_exceptions.h": "kova",
    "orvex/message.h": "kova",
    "orvex/whitelist.h": "kova",
    "orvex/kovakit.h": "kova",
    "kova/kova.h": "capi",
}

# Which parts of the public API each layer may use.
PUBLIC_RULES = {
    "core": {"core"},
    "pki": {"core", "pki"},
    "outbox-types": {"core", "outbox-types"},
    "outbox": {"core", "outbox-types", "outbox"},
    "cryptobox": {"core", "pki", "outbox-types", "outbox", "cryptobox"},
    "kova": {"core", "pki", "outbox-types", "cryptobox", "kova"},
    "capi": {"core", "pki", "outbox-types", "cryptobox", "kova", "capi"},
}
FOLDER_PUBLIC_LAYER = {
    "src/core": "core",
    "src/pki": "pki",
    "src/outbox": "outbox",
    "src/cryptobox": "cryptobox",
    "src/kova": "kova",
    "src/capi": "capi",
    "tools/relay": "outbox",
    "tools/keyserver": "outbox",
    "tools/kova": "capi",
}
SOURCE_FOLDERS = {"core", "pki", "outbox", "cryptobox", "kova", "capi"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def check(root):
    problems = []
    # Public headers: only other public headers, each of an allowed layer.
    for path in sorted((root / "include").rglob("*.h")):
        own = str(path.relative_to(root / "include"))
        if own not in PUBLIC_HEADERS:
            problems.append(f"include/{own}: public header with no layer; add it to "
                            "PUBLIC_HEADERS in tests/layering/check_layers.py")
            continue
        for target in INCLUDE.findall(path.read_text()):
            if target not in PUBLIC_HEADERS:
                problems.append(f"include/{own}: includes {target}, which is not public")
            elif PUBLIC_HEADERS[target] not in PUBLIC_RULES[PUBLIC_HEADERS[own]]:
                problems.append(f"include/{own} ({PUBLIC_HEADERS[own]}): includes "
                                f"{target} ({PUBLIC_HEADERS[target]})")
    # Sources.
    for folder, allowed in SOURCE_RULES.items():
        user = FOLDER_PUBLIC_LAYER[folder]
        files = sorted(p for p in (root / folder).glob("*") if p.suffix in (".h", ".cpp"))
        if not files:
            problems.append(f"{folder}: no sources found; is the rule table out of date?")
        for path in files:
            name = path.relative_to(root)
            for target in INCLUDE.findall(path.read_text()):
                head = target.split("/", 1)[0]
                if target in PUBLIC_HEADERS:
                    if PUBLIC_HEADERS[target] not in PUBLIC_RULES[user]:
                        problems.append(f"{name}: includes {target} "
                                        f"({PUBLIC_HEADERS[target]} API)")
                elif "/" in target and head in SOURCE_FOLDERS and head not in allowed:
                    problems.append(f"{name}: includes {target} (layer {head})")
    return problems


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    problems = check(root)
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} include(s) cross the layers the wrong way; "
              "see docs/architecture.md")
        return 1
    print("layering: every include goes down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
