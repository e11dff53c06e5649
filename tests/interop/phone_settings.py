#!/usr/bin/env python3
"""The example settings for soft phones on the phones page are the interop
tests' own.

Usage: phone_settings.py docs/phones.md

Each fenced block of the page that follows a line
"<!-- phone settings: NAME -->" must be exactly the text that tests/interop/
phones.py writes for that phone, rendered with the page's example addresses;
every NAME must be there. So when a phone's configuration in the tests
changes, the page must change with it.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import phones  # noqa: E402

SERVER = "192.168.1.10"
SERVER_PORT = 5060

EXAMPLES = {
    "baresip accounts": phones.baresip_account("100", SERVER, SERVER_PORT),
    "baresip config": phones.baresip_config("100", "192.168.1.21:5060", "/path/to/tone.wav"),
    "linphonerc": phones.linphone_rc("192.168.1.22", 5060, ("200", SERVER, SERVER_PORT)),
    "twinkle profile": phones.twinkle_profile("300", SERVER, SERVER_PORT),
    "twinkle.sys": phones.twinkle_system(5060, 8000),
}

MARKER = "<!-- phone settings: "


def page_blocks(text):
    """{NAME: text of the fenced block after its marker line}."""
    blocks = {}
    lines = text.splitlines(keepends=True)
    for i, line in enumerate(lines):
        if not line.startswith(MARKER):
            continue
        name = line[len(MARKER):].strip().rstrip("->").strip()
        if i + 1 >= len(lines) or not lines[i + 1].startswith("```"):
            blocks[name] = None
            continue
        body = []
        for inner in lines[i + 2:]:
            if inner.startswith("```"):
                break
            body.append(inner)
        blocks[name] = "".join(body)
    return blocks


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    with open(sys.argv[1], encoding="utf-8") as f:
        blocks = page_blocks(f.read())
    failures = 0
    for name, expected in EXAMPLES.items():
        got = blocks.get(name)
        if got == expected:
            print("ok: %s" % name)
            continue
        failures += 1
        if got is None:
            print("FAIL: %s has no fenced block after \"%s%s -->\"" % (sys.argv[1], MARKER, name))
        else:
            print("FAIL: the page's %s differs from the interop tests'\n--- page\n%s--- tests\n%s"
                  % (name, got, expected))
    for name in sorted(set(blocks) - set(EXAMPLES)):
        failures += 1
        print("FAIL: the page shows phone settings \"%s\" that no interop test uses" % name)
    if failures:
        return 1
    print("the phone settings of %s are the interop tests' own" % sys.argv[1])
    return 0


if __name__ == "__main__":
    sys.exit(main())
