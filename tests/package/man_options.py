#!/usr/bin/env python3
"""The manual page lists the options that --help lists, and names no other.

Usage: man_options.py BINARY MANPAGE   (MANPAGE in roff, plain or .gz)

The OPTIONS section must hold exactly the short and long pairs of --help; every
long option that the page mentions elsewhere (synopsis, description, files, a
KorvalinVoIP command line in the examples) must be one of them, and so must
every short option of the synopsis.
"""

import gzip
import re
import subprocess
import sys

# A short and long pair, or a long option alone (its short part None).
HELP_OPTION = re.compile(r"^\s+(?:(-\w), )?\s*(--[\w-]+)")
MAN_OPTION = re.compile(r"^(?:(-\w), )?(--[\w-]+)")
LONG = re.compile(r"(?<![\w-])(--[a-z][\w-]*)")
SHORT = re.compile(r"(?<![\w-])(-[a-zA-Z])\b")


def help_options(binary):
    out = subprocess.run([binary, "--help"], capture_output=True, text=True, timeout=30, check=True).stdout
    return {m.groups() for m in map(HELP_OPTION.match, out.splitlines()) if m}


def read_roff(path):
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rt", encoding="utf-8") as f:
        return f.read()


def plain(line):
    """A roff line as its words: font changes, italic corrections and the
    escaped hyphen and backslash resolved."""
    line = re.sub(r"\\f(\[[^]]*\]|\(..|.)", "", line)
    line = line.replace("\\,", "").replace("\\/", "").replace("\\-", "-").replace("\\e", "\\")
    return line


def sections(roff):
    """{section name: [plain text lines]} of a man page."""
    result = {}
    current = None
    for raw in roff.splitlines():
        if raw.startswith('.\\"'):
            continue
        m = re.match(r'^\.SH\s+"?([^"]+)"?\s*$', raw)
        if m:
            current = m.group(1).strip()
            result.setdefault(current, [])
            continue
        if current is not None:
            text = re.sub(r"^\.[A-Za-z]+\s*", "", raw) if raw.startswith(".") else raw
            result[current].append(plain(text))
    return result


def compare(binary, manpage):
    """A list of the differences; empty when the two agree."""
    problems = []
    from_help = help_options(binary)
    if not from_help:
        return ["--help lists no options"]
    longs = {long for _, long in from_help}
    shorts = {short for short, _ in from_help if short}

    page = sections(read_roff(manpage))
    if "OPTIONS" not in page:
        return ["the manual page has no OPTIONS section"]
    from_man = {m.groups() for m in map(MAN_OPTION.match, page["OPTIONS"]) if m}
    for option in sorted(from_help - from_man):
        problems.append("in --help, not in the OPTIONS of the manual page: %s" % ", ".join(filter(None, option)))
    for option in sorted(from_man - from_help):
        problems.append("in the OPTIONS of the manual page, not in --help: %s" % ", ".join(filter(None, option)))

    for name, lines in page.items():
        if name in ("OPTIONS", "SEE ALSO"):
            continue
        for line in lines:
            # Other programs' command lines (systemctl --now) name their own options.
            if name == "EXAMPLES":
                at = line.find("KorvalinVoIP ")
                if at < 0:
                    continue
                line = line[at:]
            for option in LONG.findall(line):
                if option not in longs:
                    problems.append("%s names %s, which --help does not list: %s" % (name, option, line.strip()))
            if name == "SYNOPSIS":
                for option in SHORT.findall(line):
                    if option not in shorts:
                        problems.append("SYNOPSIS names %s, which --help does not list" % option)
    return problems


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    problems = compare(sys.argv[1], sys.argv[2])
    for p in problems:
        print("FAIL: " + p)
    if not problems:
        print("ok: the manual page lists the options of --help")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
