#!/usr/bin/env python3
"""Runs one SIPp flow against KorvalinVoIP on 127.0.0.1 and checks SIPp's
exit status and statistics and the server's console.

Flows:
  register           one SIPp instance registers, re-registers, unregisters
                     and registers again each number of an injection file.
  answer_caller_bye  answered calls from 100 to 200, 100 hangs up.
  answer_callee_bye  answered calls from 100 to 200, 200 hangs up.
  cancel             100 cancels while 200 rings: CANCEL, 200, 487, ACK.
  busy               200 answers 486 Busy Here, 100 acknowledges.
  unavailable        200 rings, then answers 480 Temporarily Unavailable.
  decline            200 rings, then declines with 603 Decline, 100
                     acknowledges.
  early_media        200 answers 183 Session Progress with SDP, then 200 OK;
                     100 hangs up.
  hold_resume        answered calls held and resumed by re-INVITE, first by
                     100, then by 200 (refused once with 491); 100 hangs up.
  info_update        answered calls with INFO and UPDATE both ways (one INFO
                     refused with 415); 100 hangs up.
  message            100 sends instant messages to 200 (200 OK, 202
                     Accepted) and to an unregistered number (404).
  options            a phone that is not registered sends OPTIONS to the
                     server itself (200 OK) and PUBLISH (405).
  large_invite       answered calls whose INVITE is over 3 KB (ICE, SRTP
                     and video lines) in compact header forms and whose
                     200 OK is over 2 KB with names in other cases; both
                     arrive whole; 100 hangs up.
  busy_lamp          a busy-lamp key (300, not registered) subscribes to
                     the dialogs of 200 and gets one NOTIFY for each step of
                     an answered call from 100 to 200, then unsubscribes; the
                     documents are read by Python's XML parser.

For the call flows the callee (SIPp in server mode, <flow>_uas.xml) and the
caller (<flow>_uac.xml) first register their numbers from the very ports
they then use, since the server relays by registered address."""

import csv
import os
import re
import socket
import subprocess
import sys

# The shared modules sit beside this file; leave no byte code in the sources.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import interop  # noqa: E402
from interop import Failure, check  # noqa: E402

CALLER, CALLEE = "100", "200"

DISCONNECT = "Session has been disconnected between "
# Console lines of one call of each flow, besides the registration lines.
CALL_LINES = {
    "answer_caller_bye": ["New Session state: 1", "New Session state: 2", "New Session state: 3",
                          "Session Created between 100 and 200",
                          DISCONNECT + "200 and 100"],
    "answer_callee_bye": ["New Session state: 1", "New Session state: 2", "New Session state: 3",
                          "Session Created between 100 and 200",
                          DISCONNECT + "100 and 200"],
    "cancel": ["New Session state: 1", "New Session state: 2",
               DISCONNECT + "100 and 200 because 100 canceled the session."],
    "busy": ["New Session state: 1",
             DISCONNECT + "100 and 200 because 200 is busy"],
    "unavailable": ["New Session state: 1", "New Session state: 2",
                    DISCONNECT + "100 and 200 because 200 is unavailable"],
    "decline": ["New Session state: 1", "New Session state: 2",
                DISCONNECT + "100 and 200 because 200 answered 603 Decline"],
    # A 183 leaves the session as it is.
    "early_media": ["New Session state: 1", "New Session state: 3",
                    "Session Created between 100 and 200",
                    DISCONNECT + "200 and 100"],
    # The re-INVITEs, their answers and the refused one change nothing.
    "hold_resume": ["New Session state: 1", "New Session state: 2", "New Session state: 3",
                    "Session Created between 100 and 200",
                    DISCONNECT + "200 and 100"],
    "info_update": ["New Session state: 1", "New Session state: 2", "New Session state: 3",
                    "Session Created between 100 and 200",
                    DISCONNECT + "200 and 100"],
    "large_invite": ["New Session state: 1", "New Session state: 2", "New Session state: 3",
                     "Session Created between 100 and 200",
                     DISCONNECT + "200 and 100"],
    # Messages outside a call make no session.
    "message": [],
}
FLOWS = ["register", "options", "busy_lamp"] + sorted(CALL_LINES)

# Counters of SIPp's statistics file that must stay at zero.
ZERO_COUNTERS = ["FailedCall(C)", "FailedUnexpectedMessage(C)", "FailedRegexpDoesntMatch(C)",
                 "FailedRegexpHdrNotFound(C)", "FailedTimeoutOnRecv(C)", "OutOfCallMsgs(C)",
                 "DeadCallMsgs(C)", "FatalErrors(C)"]


class Sipp:
    """One SIPp run: no screen, no keyboard, statistics and errors to files,
    a receive timeout per message and an overall deadline."""

    def __init__(self, args, workdir, name, scenario, port, extra, deadline):
        self.name = name
        self.stat_path = os.path.join(workdir, name + ".csv")
        self.err_path = os.path.join(workdir, name + ".errors.log")
        self.out_path = os.path.join(workdir, name + ".out")
        self.deadline = deadline
        self.cmd = [args.sipp, "%s:%d" % (interop.LOOPBACK, args.server_port),
                    "-sf", os.path.join(args.scenarios, scenario),
                    "-i", interop.LOOPBACK, "-p", str(port),
                    "-nostdin", "-nr", "-recv_timeout", "10000",
                    "-timeout", "%ds" % deadline, "-timeout_error",
                    "-trace_stat", "-stf", self.stat_path, "-fd", "1",
                    "-trace_err", "-error_file", self.err_path] + extra
        if args.trace:
            self.cmd += ["-trace_msg", "-message_file", os.path.join(workdir, name + ".messages.log")]
        self.workdir = workdir
        self.proc = None

    def start(self):
        with open(self.out_path, "wb") as out:
            try:
                self.proc = subprocess.Popen(self.cmd, cwd=self.workdir, stdin=subprocess.DEVNULL,
                                             stdout=out, stderr=subprocess.STDOUT)
            except FileNotFoundError:
                raise Failure("SIPp (%s) is not installed; scripts/deps installs sip-tester" % self.cmd[0])
        return self

    def wait(self):
        """Waits for SIPp's own exit; its -timeout bounds the run, and a grace
        period on top bounds this wait."""
        try:
            return self.proc.wait(timeout=self.deadline + 30)
        except subprocess.TimeoutExpired:
            interop.end_process(self.proc)
            raise Failure("%s: SIPp did not end" % self.name)

    def run(self):
        return self.start().wait()

    def end(self):
        if self.proc is not None:
            interop.end_process(self.proc)

    def stats(self):
        """The last row of the statistics file, by counter name."""
        try:
            with open(self.stat_path, newline="") as f:
                rows = list(csv.reader(f, delimiter=";"))
        except OSError:
            raise Failure("%s: no statistics file\n%s" % (self.name, interop.tail(self.out_path)))
        check(len(rows) >= 2, "%s: statistics file has no row" % self.name)
        return dict(zip(rows[0], rows[-1]))

    def check_run(self, status, calls, direction):
        """Exit status 0, the expected number of successful calls, and none
        failed or unexpected."""
        logs = "\n".join([interop.tail(self.out_path), interop.tail(self.err_path)])
        check(status == 0, "%s: SIPp exited with status %s\n%s" % (self.name, status, logs))
        stats = self.stats()
        check(stats.get(direction) == str(calls),
              "%s: %s is %s, expected %d\n%s" % (self.name, direction, stats.get(direction), calls, logs))
        check(stats.get("SuccessfulCall(C)") == str(calls),
              "%s: %s successful calls of %d\n%s" % (self.name, stats.get("SuccessfulCall(C)"), calls, logs))
        for counter in ZERO_COUNTERS:
            check(stats.get(counter) == "0",
                  "%s: %s is %s\n%s" % (self.name, counter, stats.get(counter), logs))
        print("%s: %s calls, %s successful, %s failed" % (self.name, stats.get(direction),
              stats["SuccessfulCall(C)"], stats["FailedCall(C)"]))


def register_flow(args, workdir, server):
    first = 3000
    numbers = [str(first + i) for i in range(args.calls)]
    inf = os.path.join(workdir, "numbers.csv")
    with open(inf, "w") as f:
        f.write("SEQUENTIAL\n")
        f.writelines("%s;\n" % n for n in numbers)
    port = interop.free_port()
    sipp = Sipp(args, workdir, "register", "register_many.xml", port,
                ["-inf", inf, "-m", str(args.calls), "-r", str(args.rate)], deadline=120)
    try:
        sipp.check_run(sipp.run(), args.calls, "OutgoingCall(C)")
    finally:
        sipp.end()
    server.stop()
    # Registered, registered again (no line), unregistered, registered anew.
    expected = list(interop.CONSOLE_FRAME)
    for n in numbers:
        expected += ["New Client: " + n, "unregister client: " + n, "New Client: " + n]
    interop.compare_console(server.console(), expected)


ALLOW = "Allow: INVITE, ACK, CANCEL, BYE, REGISTER, SUBSCRIBE, OPTIONS, UPDATE, INFO, REFER, NOTIFY, MESSAGE, PRACK"


def server_answer(port, method, uri, status):
    """Sends one request from a fresh socket and checks that the server's
    answer holds exactly the lines of its own reply, in order."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((interop.LOOPBACK, 0))
        s.settimeout(10)
        local = "%s:%d" % s.getsockname()
        server = "%s:%d" % (interop.LOOPBACK, port)
        via = "Via: SIP/2.0/UDP %s;branch=z9hG4bK-%s-1;rport" % (local, method.lower())
        sent = ["%s %s SIP/2.0" % (method, uri), via,
                "From: <sip:100@%s>;tag=one1" % server, "To: <%s>" % uri,
                "Call-ID: %s-1@%s" % (method.lower(), local), "CSeq: 7 %s" % method,
                "Contact: <sip:100@%s>" % local, "Max-Forwards: 70", "User-Agent: interop",
                "Content-Length: 0", "", ""]
        s.sendto("\r\n".join(sent).encode(), (interop.LOOPBACK, port))
        try:
            reply = s.recv(4096).decode(errors="replace")
        except socket.timeout:
            raise Failure("%s %s: no answer from the server" % (method, uri))
    lines = reply.split("\r\n")
    # The bare rport gets the port the request came from (RFC 3581), and
    # received its address.
    expected = [status, "%s=%s;received=%s" % (via, local.split(":")[1], interop.LOOPBACK), sent[2], None,
                sent[4], sent[5],
                ALLOW, "Content-Length: 0", "", ""]
    same = (len(lines) == len(expected) and lines[3].startswith(sent[3] + ";tag=")
            and re.fullmatch(r"[0-9A-Za-z]{9}", lines[3][len(sent[3] + ";tag="):]) is not None
            and all(e is None or e == line for e, line in zip(expected, lines)))
    check(same, "%s %s: the server answered\n%s\nexpected the lines\n%s" % (
        method, uri, reply, "\r\n".join(e if e is not None else sent[3] + ";tag=<9 characters>"
                                       for e in expected)))


def options_flow(args, workdir, server):
    """OPTIONS and PUBLISH from a port that no number is registered at; the
    server answers both itself, with exactly the lines of its reply, and
    writes nothing."""
    server_answer(args.server_port, "OPTIONS", "sip:%s:%d" % (interop.LOOPBACK, args.server_port),
                  "SIP/2.0 200 OK")
    server_answer(args.server_port, "PUBLISH", "sip:100@%s:%d" % (interop.LOOPBACK, args.server_port),
                  "SIP/2.0 405 Method Not Allowed")
    sipp = Sipp(args, workdir, "options", "options_uac.xml", interop.free_port(),
                ["-m", str(args.calls), "-r", str(args.rate), "-l", "100"], deadline=120)
    try:
        sipp.check_run(sipp.run(), args.calls, "OutgoingCall(C)")
    finally:
        sipp.end()
    server.stop()
    interop.compare_console(server.console(), list(interop.CONSOLE_FRAME))


def register_number(args, workdir, number):
    """Registers number from a free port with a one-call client run and
    returns that port, now the number's address on the server."""
    for attempt in range(3):
        port = interop.free_port()
        sipp = Sipp(args, workdir, "register-%s-%d" % (number, attempt), "register_one.xml", port,
                    ["-s", number, "-m", "1"], deadline=30)
        status = sipp.run()
        if status == 0:
            sipp.check_run(status, 1, "OutgoingCall(C)")
            return port
        if "bind" not in interop.tail(sipp.out_path).lower():
            sipp.check_run(status, 1, "OutgoingCall(C)")
    raise Failure("could not register %s from a free port" % number)


def call_flow(args, workdir, server):
    callee_port = register_number(args, workdir, CALLEE)
    caller_port = register_number(args, workdir, CALLER)
    calls = str(args.calls)
    callee = Sipp(args, workdir, "callee", args.flow + "_uas.xml", callee_port,
                  ["-m", calls], deadline=150)
    caller = Sipp(args, workdir, "caller", args.flow + "_uac.xml", caller_port,
                  ["-m", calls, "-r", str(args.rate), "-l", "100"], deadline=120)
    try:
        callee.start()
        # The callee must listen before the first INVITE arrives.
        check(interop.wait_for(lambda: interop.udp_port_bound(callee_port) or callee.proc.poll() is not None,
                               20) and callee.proc.poll() is None,
              "callee SIPp did not come up\n%s" % interop.tail(callee.out_path))
        caller_status = caller.run()
        callee_status = callee.wait()
    finally:
        caller.end()
        callee.end()
    caller.check_run(caller_status, args.calls, "OutgoingCall(C)")
    callee.check_run(callee_status, args.calls, "IncomingCall(C)")
    server.stop()
    expected = list(interop.CONSOLE_FRAME) + ["New Client: " + CALLEE, "New Client: " + CALLER]
    expected += CALL_LINES[args.flow] * args.calls
    interop.compare_console(server.console(), expected)


DIALOG_INFO = "{urn:ietf:params:xml:ns:dialog-info}"


def notify_bodies(message_log):
    """The bodies of the NOTIFYs that SIPp logged as received, in order."""
    try:
        with open(message_log, errors="replace") as f:
            text = f.read().replace("\r\n", "\n")
    except OSError:
        raise Failure("no SIPp message log at %s" % message_log)
    bodies = []
    for block in re.split(r"\n-{10,}[^\n]*\n", text):
        at = block.find("NOTIFY ")
        if "message received" not in block or at < 0:
            continue
        parts = block[at:].split("\n\n", 1)
        bodies.append(parts[1].strip() if len(parts) > 1 else "")
    return bodies


def busy_lamp_flow(args, workdir, server):
    """300's key watches 200 through one answered call from 100."""
    import xml.etree.ElementTree as ET
    callee_port = register_number(args, workdir, CALLEE)
    caller_port = register_number(args, workdir, CALLER)
    message_log = os.path.join(workdir, "key.messages.log")
    key = Sipp(args, workdir, "key", "busy_lamp_uac.xml", interop.free_port(),
               ["-s", CALLEE, "-m", "1", "-trace_msg", "-message_file", message_log], deadline=60)
    callee = Sipp(args, workdir, "callee", "answer_caller_bye_uas.xml", callee_port, ["-m", "1"], deadline=60)
    caller = Sipp(args, workdir, "caller", "answer_caller_bye_uac.xml", caller_port, ["-m", "1"], deadline=60)
    subscribed = "Subscription: 300 watches 200 (dialog)"
    try:
        key.start()
        check(interop.wait_for(lambda: subscribed in server.console() or key.proc.poll() is not None, 20)
              and key.proc.poll() is None,
              "the key did not subscribe\n%s" % interop.tail(key.out_path))
        callee.start()
        check(interop.wait_for(lambda: interop.udp_port_bound(callee_port) or callee.proc.poll() is not None,
                               20) and callee.proc.poll() is None,
              "callee SIPp did not come up\n%s" % interop.tail(callee.out_path))
        caller_status = caller.run()
        callee_status = callee.wait()
        key_status = key.wait()
    finally:
        caller.end()
        callee.end()
        key.end()
    caller.check_run(caller_status, 1, "OutgoingCall(C)")
    callee.check_run(callee_status, 1, "IncomingCall(C)")
    key.check_run(key_status, 1, "OutgoingCall(C)")

    seen = []
    for body in notify_bodies(message_log):
        try:
            root = ET.fromstring(body)
        except ET.ParseError as error:
            raise Failure("a NOTIFY's document does not parse: %s\n%s" % (error, body))
        check(root.tag == DIALOG_INFO + "dialog-info" and root.get("state") == "full"
              and root.get("entity", "").startswith("sip:200@"), "not a full dialog-info of 200:\n%s" % body)
        dialogs = root.findall(DIALOG_INFO + "dialog")
        check(len(dialogs) <= 1, "more than the one call:\n%s" % body)
        state = "-"
        if dialogs:
            check(dialogs[0].get("direction") == "recipient", "200 is the callee:\n%s" % body)
            state = dialogs[0].find(DIALOG_INFO + "state").text
        seen.append((int(root.get("version")), state))
    expected = list(enumerate(["-", "trying", "proceeding", "early", "confirmed", "terminated", "-"]))
    check(seen == expected, "the key saw %s, expected %s" % (seen, expected))
    print("key: NOTIFY versions and states %s" % seen)

    server.stop()
    expected = list(interop.CONSOLE_FRAME) + ["New Client: " + CALLEE, "New Client: " + CALLER,
                                              subscribed, "Subscription ended: 300 watches 200 (dialog)"]
    expected += CALL_LINES["answer_caller_bye"]
    interop.compare_console(server.console(), expected)


def main():
    parser = interop.driver_arguments(__doc__, ["sipp"])
    parser.add_argument("--scenarios", required=True, help="folder of the SIPp scenarios")
    parser.add_argument("--calls", type=int, default=200)
    parser.add_argument("--rate", type=int, default=50, help="calls started per second")
    parser.add_argument("--trace", action="store_true", help="log every message SIPp sends and receives")
    parser.add_argument("flow", choices=FLOWS)
    args = parser.parse_args()
    # SIPp runs in the work folder; the paths it is given must not depend on it.
    args.scenarios = os.path.abspath(args.scenarios)
    workdir = interop.fresh_dir(os.path.abspath(args.workdir))

    def body():
        with interop.Server(args.server, workdir) as server:
            args.server_port = server.port
            if args.flow == "register":
                register_flow(args, workdir, server)
            elif args.flow == "options":
                options_flow(args, workdir, server)
            elif args.flow == "busy_lamp":
                busy_lamp_flow(args, workdir, server)
            else:
                call_flow(args, workdir, server)

    interop.main_wrapper(body)


if __name__ == "__main__":
    main()
