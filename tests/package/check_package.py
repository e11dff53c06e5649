#!/usr/bin/env python3
"""Checks the Debian package of the server.

Usage: check_package.py DEB [PROJECT_VERSION]

- its file list and the files' modes (dpkg-deb -c);
- its control data (dpkg-deb -I): name, version, architecture, and a Depends
  that names the package of every shared library the binary needs;
- the packaged binary's --version prints the package's version;
- the changelog (changelog.gz, as dpkg-parsechangelog reads it): an entry for
  each version, newest first, the first one the package's version and the
  last one the first release, 0.1.0;
- the documents: every page of docs/ beside the README as in the sources, and
  no relative link of the installed README or of those pages dangles (the
  file it names exists in the package, and so does the heading its # names);
- the systemd unit (systemd-analyze verify in a throw-away root that holds the
  package and this machine's systemd units; skipped only without systemd-analyze);
- the unit's restart policy: a bind failure (status 1) is retried, a usage
  error (status 2) is not, and the unit's command with a port it cannot use
  ends with status 2 and its one line on standard error (the journal);
- the manual page lists the options of the packaged binary's --help;
- lintian reports no error (its warnings are printed);
- without /etc/default/korvalin-voip the unit serves every address (--ip
  0.0.0.0) on port 5060, and so started (in a network namespace of its own,
  with only the loopback) it answers a REGISTER sent to 127.0.0.1 from
  127.0.0.1 and names 127.0.0.1 in the reply's Contact line;
- the unit keeps the registry file in its state directory (StateDirectory=,
  --registry under /var/lib/korvalin-voip);
- the package unpacked into a throw-away root (dpkg -x): the unit's ExecStart,
  with the address and port from /etc/default/korvalin-voip and the state
  directory inside that root, starts the installed binary on 127.0.0.1 and a
  free port with standard input at its end; it answers a REGISTER and stops on
  SIGTERM with its shutdown lines and status 0; started again, it restores the
  registration from the file;
- the maintainer script postrm, run on that root with systemd's helpers
  stubbed: remove keeps the registry file, purge removes the state directory;
- postinst, run with systemd's helpers stubbed and a /run/systemd/system of
  its own (a mount namespace): a first install enables the unit, applies the
  sysctl file and starts the service; an upgrade restarts it only if it runs;
  a reinstall after remove starts it; a unit the administrator disabled stays
  disabled; the sysctl file raises net.core.rmem_max to what the server asks.
"""

import gzip
import os
import re
import select
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import man_options  # noqa: E402

UNIT = "usr/lib/systemd/system/korvalin-voip.service"
BINARY = "usr/bin/KorvalinVoIP"
DOC = "usr/share/doc/korvalin-voip/"
EXPECTED_FILES = {
    BINARY: "-rwxr-xr-x",
    UNIT: "-rw-r--r--",
    "usr/share/man/man1/KorvalinVoIP.1.gz": "-rw-r--r--",
    DOC + "README.md": "-rw-r--r--",
    DOC + "docs/running.md": "-rw-r--r--",
    DOC + "copyright": "-rw-r--r--",
    DOC + "changelog.gz": "-rw-r--r--",
    DOC + "examples/korvalin-voip.default": "-rw-r--r--",
    "usr/lib/sysctl.d/50-korvalin-voip.conf": "-rw-r--r--",
}
SYSCTL = "usr/lib/sysctl.d/50-korvalin-voip.conf"
CHANGELOG = DOC + "changelog.gz"
FIRST_VERSION = "0.1.0"
SOURCE_ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
STARTED = "Server has been started. Listening ...\n"
RECEIVE_BUFFER_ASKED = 8388608
STOPPED = "Shutting down ...\nDone!\n"
TIMEOUT = 20.0

failures = []


def fail(message):
    failures.append(message)
    print("FAIL: " + message)


def ok(message):
    print("ok: " + message)


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, timeout=300, **kwargs)


def expected_files():
    """EXPECTED_FILES and the pages of the sources' docs/ (with their images)
    in docs/ beside the README, where the README's links find them."""
    files = dict(EXPECTED_FILES)
    for name in os.listdir(os.path.join(SOURCE_ROOT, "docs")):
        if name.endswith((".md", ".png")):
            files[DOC + "docs/" + name] = "-rw-r--r--"
    return files


def check_file_list(deb):
    expected = expected_files()
    listing = run(["dpkg-deb", "-c", deb], check=True).stdout
    files = {}
    for line in listing.splitlines():
        fields = line.split()
        mode, owner, name = fields[0], fields[1], fields[-1]
        if owner != "root/root":
            fail("%s is owned by %s, not root/root" % (name, owner))
        if not mode.startswith("d"):
            files[name[2:] if name.startswith("./") else name] = mode
    if files == expected:
        ok("file list and modes: " + ", ".join(sorted(files)))
    else:
        fail("file list differs: missing %s, unexpected %s"
             % (sorted(set(expected.items()) - set(files.items())), sorted(set(files.items()) - set(expected.items()))))


def control(deb):
    text = run(["dpkg-deb", "-f", deb], check=True).stdout
    fields = {}
    name = None
    for line in text.splitlines():
        if line[:1].isspace() and name:
            fields[name] += "\n" + line
            continue
        name, _, value = line.partition(":")
        fields[name] = value.strip()
    return fields


def library_packages(binary):
    """The Debian packages that hold the shared libraries `binary` loads."""
    packages = set()
    for line in run(["ldd", binary], check=True).stdout.splitlines():
        m = re.search(r"=>\s+(/\S+)", line)
        if not m:
            continue
        path = m.group(1)
        candidates = [path, os.path.realpath(path)]
        for p in list(candidates):
            if p.startswith("/usr/"):
                candidates.append(p[len("/usr"):])
            else:
                candidates.append("/usr" + p)
        for p in candidates:
            found = run(["dpkg", "-S", p])
            if found.returncode == 0:
                packages.add(found.stdout.split(":")[0].split(",")[0].strip())
                break
        else:
            fail("no Debian package holds %s" % path)
    return packages


def check_control(deb, root, version):
    fields = control(deb)
    print(run(["dpkg-deb", "-I", deb], check=True).stdout.rstrip())
    arch = run(["dpkg", "--print-architecture"], check=True).stdout.strip()
    expected = {"Package": "korvalin-voip", "Architecture": arch, "Section": "net", "Priority": "optional"}
    if version:
        expected["Version"] = version
    for name, value in expected.items():
        if fields.get(name) != value:
            fail("control field %s is %r, expected %r" % (name, fields.get(name), value))
    for name in ("Maintainer", "Description", "Depends", "Installed-Size"):
        if not fields.get(name):
            fail("control field %s is missing" % name)
    depends = {re.split(r"[\s(]", d.strip())[0] for d in fields.get("Depends", "").split(",") if d.strip()}
    needed = library_packages(os.path.join(root, BINARY))
    if not needed:
        fail("ldd found no shared library of the binary")
    missing = needed - depends
    if missing:
        fail("Depends (%s) lacks %s" % (fields.get("Depends"), ", ".join(sorted(missing))))
    else:
        ok("Depends %s covers the libraries' packages %s" % (fields.get("Depends"), ", ".join(sorted(needed))))


def check_version_option(deb, root):
    """The packaged binary's --version names the package's version."""
    version = control(deb).get("Version")
    result = run([os.path.join(root, BINARY), "--version"], stdin=subprocess.DEVNULL)
    expected = "KorvalinVoIP %s\n" % version
    if result.returncode != 0 or result.stdout != expected or result.stderr:
        fail("KorvalinVoIP --version: status %d, out %r, err %r; expected status 0 and %r"
             % (result.returncode, result.stdout, result.stderr, expected))
    else:
        ok("KorvalinVoIP --version prints %r" % expected.strip())


def changelog_entries(text):
    """The entries of a Debian changelog as dpkg-parsechangelog reads them
    (a list of {field: value}, newest first), and what it said on standard
    error."""
    with tempfile.NamedTemporaryFile("w", encoding="utf-8", suffix=".changelog") as f:
        f.write(text)
        f.flush()
        result = run(["dpkg-parsechangelog", "-l", f.name, "--all", "--format", "rfc822"])
    if result.returncode != 0:
        return [], result.stderr.strip() or "status %d" % result.returncode
    entries = []
    for stanza in re.split(r"\n\s*\n(?=\S)", result.stdout.strip()):
        fields = {}
        name = None
        for line in stanza.splitlines():
            if line[:1].isspace() and name:
                fields[name] += "\n" + line
            else:
                name, _, value = line.partition(":")
                fields[name] = value.strip()
        entries.append(fields)
    return entries, result.stderr.strip()


def version_greater(a, b):
    return run(["dpkg", "--compare-versions", a, "gt", b]).returncode == 0


def check_changelog(deb, root):
    """changelog.gz has an entry for each version, newest first: the first
    names the package's version, the last is the first release."""
    if not shutil.which("dpkg-parsechangelog"):
        fail("dpkg-parsechangelog is not installed (scripts/package installs dpkg-dev)")
        return
    version = control(deb).get("Version")
    with gzip.open(os.path.join(root, CHANGELOG), "rt", encoding="utf-8") as f:
        entries, said = changelog_entries(f.read())
    if said or not entries:
        fail("dpkg-parsechangelog on %s: %s" % (CHANGELOG, said or "no entries"))
        return
    versions = [e.get("Version") for e in entries]
    problems = []
    if versions[0] != version:
        problems.append("its first entry is %s, not the package's version %s" % (versions[0], version))
    if versions[-1] != FIRST_VERSION:
        problems.append("its last entry is %s, not the first release %s" % (versions[-1], FIRST_VERSION))
    for e in entries:
        if e.get("Source") != "korvalin-voip":
            problems.append("the entry %s is of %s" % (e.get("Version"), e.get("Source")))
        # The first line of Changes is the entry's heading; the rest is what changed.
        if not any(l.strip().startswith("*") for l in e.get("Changes", "").splitlines()[1:]):
            problems.append("the entry %s says nothing of what changed" % e.get("Version"))
    for newer, older in zip(entries, entries[1:]):
        if not version_greater(newer.get("Version"), older.get("Version")):
            problems.append("%s comes before %s, which it does not follow"
                            % (newer.get("Version"), older.get("Version")))
        if not int(newer.get("Timestamp", "0")) > int(older.get("Timestamp", "0")):
            problems.append("%s is dated %s, not after %s of %s"
                            % (newer.get("Version"), newer.get("Date"), older.get("Date"), older.get("Version")))
    if problems:
        fail("changelog: " + "; ".join(problems))
    else:
        ok("changelog: entries %s, newest first, the first the package's version" % ", ".join(versions))


# Links of Markdown: [text](target "title"), ![alt](target), [label]: target,
# and the href or src of HTML <a> and <img>.
INLINE_LINK = re.compile(r"\]\(\s*(<[^>]*>|[^\s)]+)(?:\s+(?:\"[^\"]*\"|'[^']*'|\([^)]*\)))?\s*\)")
REFERENCE_LINK = re.compile(r"^ {0,3}\[[^\]]+\]:\s*(<[^>]*>|\S+)", re.M)
HTML_LINK = re.compile(r"<(?:a|img)\b[^>]*?\b(?:href|src)\s*=\s*[\"']([^\"']*)[\"']", re.I)
HEADING = re.compile(r"^ {0,3}#{1,6}[ \t]+(.*?)(?:[ \t]+#+)?[ \t]*$")
HTML_ANCHOR = re.compile(r"<a\b[^>]*?\b(?:name|id)\s*=\s*[\"']([^\"']+)[\"']", re.I)


def markdown_prose(text):
    """The text of a Markdown page outside fenced code blocks and code spans,
    line by line."""
    lines = []
    fence = None
    for line in text.splitlines():
        m = re.match(r"^ {0,3}(`{3,}|~{3,})", line)
        if fence:
            if m and m.group(1)[0] == fence[0] and len(m.group(1)) >= len(fence):
                fence = None
            continue
        if m:
            fence = m.group(1)
            continue
        lines.append(re.sub(r"(`+).*?\1", "", line))
    return lines


def anchors(text):
    """The fragments that lead to the headings of a page, as GitHub names them
    (lower case, punctuation dropped, spaces as hyphens, a repeated one
    numbered), and the page's own <a name=...> or id=... anchors."""
    found = set()
    seen = {}
    for line in markdown_prose(text):
        found.update(HTML_ANCHOR.findall(line))
        m = HEADING.match(line)
        if not m:
            continue
        title = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", m.group(1))
        title = re.sub(r"<[^>]+>", "", title).replace("`", "")
        slug = re.sub(r"[^\w\- ]", "", title.strip().lower()).replace(" ", "-")
        count = seen.get(slug, 0)
        seen[slug] = count + 1
        found.add(slug if count == 0 else "%s-%d" % (slug, count))
    return found


def relative_links(text):
    """The targets of a page's links that are neither a URL (scheme:) nor
    absolute."""
    targets = []
    for line in markdown_prose(text):
        targets += INLINE_LINK.findall(line) + REFERENCE_LINK.findall(line) + HTML_LINK.findall(line)
    targets = [t[1:-1] if t.startswith("<") and t.endswith(">") else t for t in targets]
    return [t for t in targets if t and not re.match(r"^[A-Za-z][A-Za-z0-9+.-]*:", t) and not t.startswith("/")]


def check_document_links(root):
    """No relative link of the installed README, nor of an installed page it
    leads to, dangles: the file it names is in the package, and so is the
    heading or anchor of its fragment."""
    doc = os.path.join(root, DOC)
    pages = [os.path.join(doc, "README.md")]
    checked = set()
    problems = []
    count = 0
    while pages:
        page = os.path.normpath(pages.pop())
        if page in checked:
            continue
        checked.add(page)
        with open(page, encoding="utf-8") as f:
            text = f.read()
        for target in relative_links(text):
            count += 1
            path, _, fragment = target.partition("#")
            path = re.sub(r"\?.*$", "", path)
            where = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
            name = os.path.relpath(page, doc)
            if not os.path.commonpath([where, os.path.normpath(root)]) == os.path.normpath(root) \
                    or not os.path.isfile(where):
                problems.append("%s links %s, which the package does not hold" % (name, target))
                continue
            if where.endswith(".md"):
                pages.append(where)
                if fragment:
                    with open(where, encoding="utf-8") as f:
                        if fragment.lower() not in anchors(f.read()):
                            problems.append("%s links %s, whose page has no such heading" % (name, target))
    if problems:
        fail("documents: " + "; ".join(dict.fromkeys(problems)))
    elif count == 0:
        fail("documents: the installed README has no relative link; were its links read?")
    else:
        ok("documents: the %d relative links of %s all lead to a file of the package (and heading)"
           % (count, ", ".join(sorted(os.path.relpath(p, doc) for p in checked))))


def check_unit_verifies(root):
    analyze = shutil.which("systemd-analyze")
    if not analyze:
        print("SKIP: systemd-analyze is not installed; the unit is not verified")
        return
    # The root holds the package and this machine's own units (the targets
    # that the unit names); the manual page comes from the package.
    with tempfile.TemporaryDirectory(prefix="korvalin-verify-") as verify_root:
        shutil.copytree(root, verify_root, dirs_exist_ok=True, symlinks=True)
        units = os.path.join(verify_root, "usr/lib/systemd/system")
        for system_units in ("/lib/systemd/system", "/usr/lib/systemd/system"):
            if os.path.isdir(system_units):
                for entry in os.listdir(system_units):
                    target = os.path.join(units, entry)
                    if not os.path.lexists(target):
                        source = os.path.join(system_units, entry)
                        if os.path.isdir(source) and not os.path.islink(source):
                            shutil.copytree(source, target, symlinks=True)
                        else:
                            shutil.copy2(source, target, follow_symlinks=False)
        env = dict(os.environ, MANPATH=os.path.join(root, "usr/share/man"))
        result = run([analyze, "verify", "--root=" + verify_root, "/" + UNIT], env=env)
        said = (result.stdout + result.stderr).strip()
        # verify exits 0 after a value it ignores, so any word about the unit fails.
        if result.returncode != 0 or "korvalin" in said:
            fail("systemd-analyze verify: status %d\n%s" % (result.returncode, said))
        else:
            ok("systemd-analyze verify: no complaint")
    security = run([analyze, "security", "--offline=yes", os.path.join(root, UNIT)])
    lines = [l for l in (security.stdout + security.stderr).splitlines() if "exposure level" in l]
    if lines:
        print("info: " + lines[-1].strip().lstrip("→ ").strip())


def check_man_page(root):
    problems = man_options.compare(os.path.join(root, BINARY),
                                   os.path.join(root, "usr/share/man/man1/KorvalinVoIP.1.gz"))
    for p in problems:
        fail("manual page: " + p)
    if not problems:
        ok("the packaged manual page lists the options of the packaged --help")


def check_lintian(deb):
    lintian = shutil.which("lintian")
    if not lintian:
        fail("lintian is not installed (scripts/deps installs it)")
        return
    result = run([lintian, "--pedantic", "-I", deb])
    report = [l for l in (result.stdout + result.stderr).splitlines()
              if l.strip() and "running with root privileges" not in l]
    for line in report:
        print("lintian: " + line)
    errors = [l for l in report if l.startswith("E:")]
    # lintian ends with status 1 when it reports an error, 2 and up when it fails.
    if errors or result.returncode != 0:
        fail("lintian: %d errors, status %d" % (len(errors), result.returncode))
    else:
        ok("lintian: no errors (%d other lines above)" % len(report))


def unit_command(root, env_file_text):
    """The unit's ExecStart as an argument list, with its Environment= and
    EnvironmentFile= settings applied as systemd applies them (the file wins),
    and the absolute binary path taken inside `root`."""
    with open(os.path.join(root, UNIT), encoding="utf-8") as f:
        lines = [l.strip() for l in f]
    env = {}
    exec_start = None
    env_files = []
    for line in lines:
        key, _, value = line.partition("=")
        if key == "Environment":
            for assignment in shlex.split(value):
                name, _, v = assignment.partition("=")
                env[name] = v
        elif key == "EnvironmentFile":
            env_files.append(value)
        elif key == "ExecStart":
            exec_start = value
    if exec_start is None:
        raise RuntimeError("the unit has no ExecStart")
    if env_files != ["-/etc/default/korvalin-voip"]:
        fail("the unit reads %s, expected the optional /etc/default/korvalin-voip" % env_files)
    for line in env_file_text.splitlines():
        line = line.strip()
        if line and not line.startswith("#"):
            name, _, v = line.partition("=")
            env[name.strip()] = v.strip()
    args = [re.sub(r"\$\{(\w+)\}", lambda m: env.get(m.group(1), ""), word) for word in shlex.split(exec_start)]
    if not args[0].startswith("/"):
        raise RuntimeError("ExecStart does not name an absolute path: " + exec_start)
    args[0] = os.path.join(root, args[0].lstrip("/"))
    # The registry file inside the root too, its folder made as systemd makes
    # the state directory.
    if "--registry" in args[:-1]:
        at = args.index("--registry") + 1
        args[at] = os.path.join(root, args[at].lstrip("/"))
        os.makedirs(os.path.dirname(args[at]), exist_ok=True)
    return args


STATE_DIRECTORY = "var/lib/korvalin-voip"
REGISTRY = STATE_DIRECTORY + "/registry.db"


def check_unit_state(root):
    """The unit has systemd make its state directory and passes the registry
    file in it."""
    settings = unit_settings(root)
    exec_start = " ".join(settings.get("ExecStart", []))
    if settings.get("StateDirectory") != ["korvalin-voip"]:
        fail("the unit's StateDirectory is %s, expected korvalin-voip" % settings.get("StateDirectory"))
    elif "--registry /" + REGISTRY not in exec_start:
        fail("the unit's ExecStart does not pass --registry /%s: %s" % (REGISTRY, exec_start))
    else:
        ok("the unit keeps its registry in /%s, in its state directory" % REGISTRY)


def check_postrm(deb):
    """postrm on a throw-away root, with systemd's helpers stubbed so that this
    machine's own systemd is never touched: remove keeps the registry file,
    purge removes the state directory (and its DynamicUser= home)."""
    with tempfile.TemporaryDirectory(prefix="korvalin-postrm-") as work:
        control = os.path.join(work, "control")
        run(["dpkg-deb", "-e", deb, control], check=True)
        stubs = os.path.join(work, "bin")
        os.makedirs(stubs)
        for name in ("deb-systemd-helper", "systemctl"):
            with open(os.path.join(stubs, name), "w") as f:
                f.write("#!/bin/sh\nexit 0\n")
            os.chmod(os.path.join(stubs, name), 0o755)
        root = os.path.join(work, "root")
        files = [os.path.join(root, REGISTRY), os.path.join(root, "var/lib/private/korvalin-voip/registry.db")]
        for path in files:
            os.makedirs(os.path.dirname(path))
            with open(path, "w") as f:
                f.write("registry")
        env = dict(os.environ, DPKG_ROOT=root, PATH=stubs + os.pathsep + os.environ.get("PATH", ""))
        postrm = os.path.join(control, "postrm")
        removed = run(["sh", postrm, "remove"], env=env)
        kept = all(os.path.exists(path) for path in files)
        purged = run(["sh", postrm, "purge"], env=env)
        gone = not any(os.path.exists(os.path.dirname(path)) for path in files)
        if removed.returncode != 0 or purged.returncode != 0 or not kept or not gone:
            fail("postrm: remove (status %d) kept the registry: %s; purge (status %d) removed the state "
                 "directory: %s" % (removed.returncode, kept, purged.returncode, gone))
        else:
            ok("postrm: remove keeps /%s, purge removes the state directory" % REGISTRY)


POSTINST_CASES = [
    # (name, postinst arguments, masked by an earlier remove, was-enabled,
    #  the calls that must be made, calls that must not)
    ("first install", ["configure"], False, True,
     ["deb-systemd-helper unmask korvalin-voip.service", "deb-systemd-helper enable korvalin-voip.service",
      "systemd-sysctl 50-korvalin-voip.conf", "systemctl --system daemon-reload",
      "deb-systemd-invoke start korvalin-voip.service"],
     ["deb-systemd-invoke try-restart korvalin-voip.service"]),
    ("upgrade", ["configure", "0.0.9"], False, True,
     ["deb-systemd-helper enable korvalin-voip.service", "deb-systemd-invoke try-restart korvalin-voip.service"],
     ["deb-systemd-invoke start korvalin-voip.service"]),
    ("reinstall after remove", ["configure", "0.1.0"], True, True,
     ["deb-systemd-helper unmask korvalin-voip.service", "deb-systemd-invoke start korvalin-voip.service"],
     ["deb-systemd-invoke try-restart korvalin-voip.service"]),
    ("upgrade of a unit the administrator disabled", ["configure", "0.0.9"], False, False,
     ["deb-systemd-helper update-state korvalin-voip.service"],
     ["deb-systemd-helper enable korvalin-voip.service"]),
]


def check_postinst(deb, root):
    """postinst with systemd's helpers stubbed (they log their arguments), in a
    mount namespace of its own where /run/systemd/system exists as under a
    running systemd and systemd-sysctl is a stub too: this machine's systemd
    and its sysctls are never touched."""
    with open(os.path.join(root, SYSCTL), encoding="utf-8") as f:
        values = dict(tuple(part.strip() for part in line.split("=", 1)) for line in f
                      if "=" in line and not line.lstrip().startswith("#"))
    if values.get("net.core.rmem_max") != "8388608":
        fail("%s sets %s, expected net.core.rmem_max = 8388608 (the server's ask)" % (SYSCTL, values))
    with tempfile.TemporaryDirectory(prefix="korvalin-postinst-") as work:
        control = os.path.join(work, "control")
        run(["dpkg-deb", "-e", deb, control], check=True)
        stubs = os.path.join(work, "bin")
        os.makedirs(stubs)
        log = os.path.join(work, "calls")
        for name in ("deb-systemd-helper", "deb-systemd-invoke", "systemctl", "systemd-sysctl", "sysctl"):
            with open(os.path.join(stubs, name), "w") as f:
                # was-enabled answers as the case says; every call is logged.
                f.write('#!/bin/sh\necho "%s $*" >> "%s"\n'
                        'case "$*" in *was-enabled*) [ "$WAS_ENABLED" = yes ]; exit $?;; esac\nexit 0\n'
                        % (name, log))
            os.chmod(os.path.join(stubs, name), 0o755)
        postinst = os.path.join(control, "postinst")
        for name, args, masked, was_enabled, wanted, unwanted in POSTINST_CASES:
            dpkg_root = os.path.join(work, "root-" + name.replace(" ", "-"))
            masked_state = os.path.join(dpkg_root, "var/lib/systemd/deb-systemd-helper-masked")
            os.makedirs(masked_state)
            if masked:
                open(os.path.join(masked_state, "korvalin-voip.service"), "w").close()
            if os.path.exists(log):
                os.remove(log)
            # The stub stands for systemd-sysctl where the script looks for it.
            script = ("mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system && "
                      "{ [ ! -e /usr/lib/systemd/systemd-sysctl ] || "
                      "mount --bind \"$STUBS/systemd-sysctl\" /usr/lib/systemd/systemd-sysctl; } && "
                      "exec sh \"$POSTINST\" \"$@\"")
            cmd = ["unshare", "--mount"] + ([] if os.geteuid() == 0 else ["--map-root-user"])
            env = dict(os.environ, DPKG_ROOT=dpkg_root, STUBS=stubs, POSTINST=postinst,
                       WAS_ENABLED="yes" if was_enabled else "no",
                       PATH=stubs + os.pathsep + os.environ.get("PATH", ""))
            result = run(cmd + ["--", "sh", "-c", script, "postinst"] + args, env=env)
            calls = []
            if os.path.exists(log):
                with open(log, encoding="utf-8") as f:
                    calls = [" ".join(line.split()) for line in f]
            missing = [c for c in wanted if c not in calls]
            made = [c for c in unwanted if c in calls]
            if result.returncode != 0 or missing or made:
                fail("postinst %s (%s): status %d, missing %s, made %s; calls %s, err %r"
                     % (" ".join(args), name, result.returncode, missing, made, calls, result.stderr.strip()))
            else:
                ok("postinst %s (%s): %s" % (" ".join(args), name, "; ".join(wanted)))


def unit_settings(root):
    """{key: [values]} of the unit's [Service] section."""
    settings = {}
    section = None
    with open(os.path.join(root, UNIT), encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line.startswith("["):
                section = line
            elif section == "[Service]" and "=" in line and not line.startswith("#"):
                key, _, value = line.partition("=")
                settings.setdefault(key.strip(), []).append(value.strip())
    return settings


def check_unit_restart(root):
    """A failure at run time (status 1: the address not up yet, the port taken)
    is retried; a setting the server cannot use (status 2) is not, and the
    server's line that says why goes to the journal."""
    settings = unit_settings(root)
    restart = settings.get("Restart", [])
    prevent = " ".join(settings.get("RestartPreventExitStatus", [])).split()
    if restart != ["on-failure"]:
        fail("the unit's Restart is %s, expected on-failure" % restart)
    if "2" not in prevent or "1" in prevent:
        fail("the unit's RestartPreventExitStatus is %s: it must hold 2 (a usage error) and not 1 "
             "(bind failed, retried)" % prevent)
    if settings.get("StandardError") != ["journal"]:
        fail("the unit's StandardError is %s, expected journal" % settings.get("StandardError"))
    env_text = "KORVALIN_IP=127.0.0.1\nKORVALIN_PORT=70000\n"
    args = unit_command(root, env_text)
    result = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=TIMEOUT)
    expected = "KorvalinVoIP: -p (--port) '70000': not a port from 1 to 65535\n"
    if result.returncode != 2 or result.stderr != expected or STARTED in result.stdout:
        fail("the unit's command with KORVALIN_PORT=70000: status %d, err %r (expected status 2 and %r)"
             % (result.returncode, result.stderr, expected))
    elif restart == ["on-failure"] and "2" in prevent and "1" not in prevent:
        ok("the unit retries status 1 and not status 2; with KORVALIN_PORT=70000 the server says %r "
           "and exits with status 2" % expected.strip())


def option_value(args, name):
    """The word after the option name in an argument list, or None."""
    return args[args.index(name) + 1] if name in args and args.index(name) + 1 < len(args) else None


def check_unit_default(root):
    """Installed without /etc/default/korvalin-voip, the service serves every
    address of the board on the SIP port."""
    args = unit_command(root, "")
    seen = (option_value(args, "--ip"), option_value(args, "--port"))
    if seen != ("0.0.0.0", "5060"):
        fail("without /etc/default/korvalin-voip the unit runs with --ip %s --port %s, expected 0.0.0.0 and 5060"
             % seen)
    else:
        ok("without /etc/default/korvalin-voip the unit serves 0.0.0.0:5060")
    # Started that way, in a network namespace of its own: nothing but this
    # check reaches it.
    cmd = ["unshare", "--net"] + ([] if os.geteuid() == 0 else ["--map-root-user"])
    result = subprocess.run(cmd + ["--", sys.executable, os.path.abspath(__file__), "--any-address", root],
                            capture_output=True, text=True, timeout=120)
    sys.stdout.write(result.stdout)
    if result.returncode != 0:
        fail("the unit's default address, run in a namespace of its own: status %d, %s"
             % (result.returncode, (result.stderr or result.stdout).strip()[-500:]))


def check_any_address(root):
    """The unit's command without /etc/default (0.0.0.0), run here: a
    REGISTER to 127.0.0.1 is answered from 127.0.0.1, whose address the
    reply's Contact line names. Returns the process status."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=30)
    port = free_udp_port()
    args = unit_command(root, "KORVALIN_PORT=%d\n" % port)
    proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    out = Output(proc)
    try:
        if not out.wait_for(STARTED, TIMEOUT):
            fail("the server on the unit's default address did not start: %r" % out.text)
            return
        answer = register_100(port)
        if answer is None:
            fail("the server on the unit's default address did not answer a REGISTER")
            return
        reply, source = answer
        contact = [l for l in reply.decode(errors="replace").split("\r\n") if l.startswith("Contact:")]
        wanted = "Contact: <sip:100@127.0.0.1:%d;transport=UDP>" % port
        if not reply.startswith(b"SIP/2.0 200 OK\r\n") or source != ("127.0.0.1", port) or contact != [wanted]:
            fail("on 0.0.0.0 the REGISTER was answered from %s with %r, Contact lines %s; expected 127.0.0.1:%d "
                 "and %r" % (source, reply.split(b"\r\n", 1)[0], contact, port, wanted))
        else:
            ok("on the unit's default 0.0.0.0:%d a REGISTER to 127.0.0.1 is answered from 127.0.0.1, whose "
               "address the Contact line names" % port)
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Output:
    """Collects a child's standard output without blocking."""

    def __init__(self, proc):
        self.proc = proc
        self.text = ""
        os.set_blocking(proc.stdout.fileno(), False)

    def wait_for(self, text, timeout):
        deadline = time.monotonic() + timeout
        while text not in self.text:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if ready:
                chunk = self.proc.stdout.read()
                if not chunk:
                    return text in self.text
                self.text += chunk
        return True


def register_100(port):
    """Registers 100 from a phone socket on 127.0.0.1 with the server on
    127.0.0.1:port: (reply, source address), or None without an answer
    within 5 s."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as phone:
        phone.bind(("127.0.0.1", 0))
        phone.settimeout(5)
        phone.sendto(register_text("100", phone.getsockname()[1]).encode(), ("127.0.0.1", port))
        try:
            return phone.recvfrom(4096)
        except socket.timeout:
            return None


def register_text(number, phone_port):
    p = str(phone_port)
    return ("REGISTER sip:127.0.0.1 SIP/2.0\r\n"
            "Via: SIP/2.0/UDP 127.0.0.1:" + p + ";branch=z9hG4bK-pkg" + p + "\r\n"
            "Max-Forwards: 70\r\n"
            "From: <sip:" + number + "@127.0.0.1>;tag=pkg" + p + "\r\n"
            "To: <sip:" + number + "@127.0.0.1>\r\n"
            "Call-ID: pkg-" + number + "-" + p + "@127.0.0.1\r\n"
            "CSeq: 1 REGISTER\r\n"
            "Contact: <sip:" + number + "@127.0.0.1:" + p + ">\r\n"
            "Content-Length: 0\r\n"
            "\r\n")


def receive_buffer_line():
    """The line the server writes first on this machine about its receive
    buffer, with its line end: none when net.core.rmem_max grants all it asks."""
    with open("/proc/sys/net/core/rmem_max", encoding="ascii") as f:
        cap = int(f.read())
    if cap >= RECEIVE_BUFFER_ASKED:
        return ""
    return ("Receive buffer: %d bytes, less than the %d asked for (net.core.rmem_max limits it): a burst of "
            "datagrams beyond it is dropped\n" % (cap, RECEIVE_BUFFER_ASKED))


def check_restart_restores(args):
    """The unit's command started again finds the registration in its file."""
    registry = args[args.index("--registry") + 1]
    proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    out = Output(proc)
    try:
        started = out.wait_for(STARTED, TIMEOUT)
        proc.send_signal(signal.SIGTERM)
        status = proc.wait(timeout=TIMEOUT)
        out.wait_for("\0", 1)
        err = proc.stderr.read()
        expected = receive_buffer_line() + "Registrations restored: 1\n" + STARTED + STOPPED
        if not started or status != 0 or out.text != expected or err:
            fail("started again: status %s, out %r (expected %r), err %r" % (status, out.text, expected, err))
        elif not os.path.isfile(registry):
            fail("no registry file at %s" % registry)
        else:
            ok("started again by the unit's command, the server restored the registration from %s"
               % os.path.basename(registry))
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def check_installed_service(root):
    # As on a fresh install: no registry file yet (the check of the default
    # address registered a phone in it).
    for suffix in ("", "-wal", "-shm"):
        try:
            os.remove(os.path.join(root, REGISTRY) + suffix)
        except FileNotFoundError:
            pass
    default = os.path.join(root, "etc/default/korvalin-voip")
    os.makedirs(os.path.dirname(default), exist_ok=True)
    for attempt in range(5):
        port = free_udp_port()
        env_text = "# written by the package test\nKORVALIN_IP=127.0.0.1\nKORVALIN_PORT=%d\n" % port
        with open(default, "w", encoding="utf-8") as f:
            f.write(env_text)
        args = unit_command(root, env_text)
        print("running: " + " ".join(args))
        # As under the unit: standard input at its end from the start.
        proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        out = Output(proc)
        try:
            if not out.wait_for(STARTED, TIMEOUT):
                proc.wait(timeout=TIMEOUT)
                err = proc.stderr.read()
                if proc.returncode == 1 and err.startswith("bind failed: Address already in use (") and attempt < 4:
                    continue  # the port was taken between the pick and the bind
                fail("the installed server did not start: status %s, out %r, err %r"
                     % (proc.returncode, out.text, err))
                return
            # A console server would stop at once on its ended input.
            time.sleep(0.3)
            if proc.poll() is not None:
                fail("the installed server ended on its own with status %d" % proc.returncode)
                return
            answer = register_100(port)
            if answer is None:
                fail("the installed server did not answer a REGISTER")
                return
            reply, source = answer
            if not reply.startswith(b"SIP/2.0 200 OK\r\n") or source != ("127.0.0.1", port):
                fail("unexpected answer to the REGISTER from %s: %r" % (source, reply[:200]))
            if not out.wait_for("New Client: 100\n", TIMEOUT):
                fail("no log line for the REGISTER: %r" % out.text)
            proc.send_signal(signal.SIGTERM)
            try:
                status = proc.wait(timeout=TIMEOUT)
            except subprocess.TimeoutExpired:
                fail("the installed server did not stop on SIGTERM")
                return
            out.wait_for("\0", 1)  # the rest of the output, up to its end
            err = proc.stderr.read()
            expected = receive_buffer_line() + "Registrations restored: 0\n" + STARTED + "New Client: 100\n" + STOPPED
            if status != 0 or out.text != expected or err:
                fail("after SIGTERM: status %d, out %r (expected %r), err %r" % (status, out.text, expected, err))
            else:
                ok("installed server in service mode on 127.0.0.1:%d answered a REGISTER and stopped on "
                   "SIGTERM with status 0" % port)
            check_restart_restores(args)
            return
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    fail("no free port found")


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--any-address":
        # check_unit_default runs this part in a network namespace of its own.
        check_any_address(sys.argv[2])
        return 1 if failures else 0
    if len(sys.argv) not in (2, 3):
        print(__doc__, file=sys.stderr)
        return 2
    deb = os.path.abspath(sys.argv[1])
    version = sys.argv[2] if len(sys.argv) == 3 else None
    with tempfile.TemporaryDirectory(prefix="korvalin-root-") as root:
        check_file_list(deb)
        run(["dpkg", "-x", deb, root], check=True)
        check_control(deb, root, version)
        check_version_option(deb, root)
        check_changelog(deb, root)
        check_document_links(root)
        check_unit_verifies(root)
        check_unit_restart(root)
        check_unit_state(root)
        check_man_page(root)
        check_lintian(deb)
        check_unit_default(root)
        check_installed_service(root)
        check_postrm(deb)
        check_postinst(deb, root)
    if failures:
        print("%d package check(s) failed" % len(failures))
        return 1
    print("package checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
