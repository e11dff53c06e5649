#!/usr/bin/env python3
"""SIPp against KorvalinVoIP with a number on two devices, on the loopback:
100 and 200 get passwords in a registry file, then

  - device A (127.0.0.2) and device B (127.0.0.3) both register as 100 with
    its password, each through its 401: "New Client: 100", then "New device:
    100 at 127.0.0.3:<port> (2 devices)";
  - 200 (127.0.0.1) registers with its password and calls 100 through a
    407. The INVITE reaches both devices, without the caller's credentials;
    both ring and the caller hears both 180s. A answers; B then gets the
    server's CANCEL, built from the INVITE B got (its Request-URI, Via,
    From, To without a tag, Call-ID, CSeq number) with
    'Reason: SIP;cause=200;text="Call completed elsewhere"', answers it 200
    and the INVITE 487, and gets the server's ACK of that 487 (the INVITE's
    Via, CSeq number and Request-URI, the 487's To). Neither the 200 of the
    CANCEL nor the 487 reaches the caller, which gets A's 200 OK, ACKs it
    and hangs up: A takes the ACK and the BYE.

Each SIPp logs the messages it sends and receives; besides SIPp's own
checks (its statistics, and the regular expressions of the scenarios on the
INVITE and the CANCEL), those logs are read here, call by call, and the
server's console must hold exactly the lines of the registrations and
calls."""

import collections
import os
import re
import socket
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import interop  # noqa: E402
from interop import Failure, check  # noqa: E402
import sipp_flow  # noqa: E402

PASSWORDS = {"100": "forked-secret-100", "200": "caller-secret-200"}
# Each device of 100 on an address of its own: the server knows a device by
# its IP address.
ANSWERING, CANCELLED, CALLER = "127.0.0.2", "127.0.0.3", interop.LOOPBACK
REASON = 'Reason: SIP;cause=200;text="Call completed elsewhere"'


def free_port_on(address):
    """A UDP port that is free on address right now."""
    for _ in range(200):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind((address, 0))
            port = s.getsockname()[1]
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            try:
                s.bind((address, port))
            except OSError:
                continue
        return port
    raise Failure("no free port on %s" % address)


class Sipp(sipp_flow.Sipp):
    """A SIPp run on a local address of its own that logs every message it
    sends and receives."""

    def __init__(self, args, workdir, name, scenario, address, port, extra, deadline):
        self.messages = os.path.join(workdir, name + ".messages.log")
        super().__init__(args, workdir, name, scenario, port,
                         extra + ["-trace_msg", "-message_file", self.messages], deadline)
        self.cmd[self.cmd.index("-i") + 1] = address
        self.address = address
        self.port = port

    def log(self):
        return Messages(self.messages)


class Message:
    """One SIP message of a SIPp message log."""

    def __init__(self, received, text):
        self.received = received
        head = text.split("\n\n", 1)[0]
        lines = [line.rstrip("\r") for line in head.split("\n")]
        self.start = lines[0]
        self.lines = lines[1:]
        self.text = text

    def header(self, name):
        """The whole first line of that name ("Via: ..."), or None."""
        for line in self.lines:
            key, sep, _ = line.partition(":")
            if sep and key.strip().lower() == name.lower():
                return line
        return None

    def value(self, name):
        line = self.header(name)
        return None if line is None else line.partition(":")[2].strip()

    def is_response(self):
        return self.start.startswith("SIP/2.0 ")

    def code(self):
        return int(self.start.split()[1]) if self.is_response() else None

    def method(self):
        """The method of its CSeq line."""
        return (self.value("CSeq") or "").split()[-1]

    def cseq_number(self):
        return (self.value("CSeq") or "").split()[0]

    def to_tag(self):
        match = re.search(r";tag=([^;>\s]+)", self.value("To") or "")
        return match.group(1) if match else None

    def describe(self):
        """"received INVITE", "sent SIP/2.0 180 Ringing" and the like."""
        what = self.start if self.is_response() else self.start.split()[0]
        return ("received " if self.received else "sent ") + what


class Messages:
    """A SIPp message log, the messages of each Call-ID in their order."""

    def __init__(self, path):
        try:
            with open(path, errors="replace") as f:
                text = f.read().replace("\r\n", "\n")
        except OSError:
            raise Failure("no SIPp message log at %s" % path)
        self.path = path
        self.calls = collections.OrderedDict()
        for block in re.split(r"\n-{10,}[^\n]*\n", "\n" + text):
            first, _, rest = block.lstrip("\n").partition("\n")
            received = "message received" in first
            if not received and "message sent" not in first:
                continue
            message = Message(received, rest.strip("\n") + "\n")
            call_id = message.value("Call-ID")
            if call_id is not None:
                self.calls.setdefault(call_id, []).append(message)

    def of(self, call_id, name):
        messages = self.calls.get(call_id)
        check(messages is not None, "%s: no message of the call %s in %s" % (name, call_id, self.path))
        return messages


def register(args, workdir, number, address, name):
    """Registers number with its password from a free port of address; that
    port, now one of the number's devices on the server."""
    for attempt in range(3):
        port = free_port_on(address)
        sipp = Sipp(args, workdir, "%s-%d" % (name, attempt), "register_auth.xml", address, port,
                    ["-s", number, "-au", number, "-ap", PASSWORDS[number], "-m", "1"], deadline=30)
        try:
            status = sipp.run()
        finally:
            sipp.end()
        if status == 0 or "bind" not in interop.tail(sipp.out_path).lower():
            sipp.check_run(status, 1, "OutgoingCall(C)")
            return port
    raise Failure("could not register %s from a free port of %s" % (number, address))


def sequence(messages):
    return [m.describe() for m in messages]


def expect_sequence(name, messages, expected):
    seen = sequence(messages)
    check(seen == expected, "%s: the call went\n  %s\nexpected\n  %s" % (name, "\n  ".join(seen),
                                                                         "\n  ".join(expected)))


def check_cancelled(call_id, messages):
    """Device B's end of one call: the INVITE, its 180, the server's CANCEL
    made of that INVITE, B's 200 and 487, the server's ACK of the 487."""
    name = "device B, call %s" % call_id
    expect_sequence(name, messages, ["received INVITE", "sent SIP/2.0 180 Ringing", "received CANCEL",
                                     "sent SIP/2.0 200 OK", "sent SIP/2.0 487 Request Terminated",
                                     "received ACK"])
    invite, ringing, cancel, _, terminated, ack = messages
    invite_uri = invite.start.split()[1]
    check(cancel.start == "CANCEL %s SIP/2.0" % invite_uri, "%s: the CANCEL is not of the INVITE's "
          "Request-URI:\n%s\n%s" % (name, invite.start, cancel.text))
    for line in ["Via", "From", "To", "Call-ID"]:
        check(cancel.header(line) == invite.header(line), "%s: the CANCEL's %s line is %r, the INVITE's %r"
              % (name, line, cancel.header(line), invite.header(line)))
    check(cancel.value("CSeq") == "%s CANCEL" % invite.cseq_number(),
          "%s: the CANCEL's CSeq is %r for the INVITE's %r" % (name, cancel.value("CSeq"), invite.value("CSeq")))
    check(cancel.header("Reason") == REASON, "%s: the CANCEL's Reason is %r" % (name, cancel.header("Reason")))
    check(invite.header("Proxy-Authorization") is None, "%s: the caller's credentials reached the device" % name)
    check(terminated.to_tag() is not None and terminated.to_tag() == ringing.to_tag(),
          "%s: the 487 does not carry the tag of the 180" % name)
    check(ack.start == "ACK %s SIP/2.0" % invite_uri, "%s: the server's ACK: %s" % (name, ack.start))
    check(ack.header("Via") == invite.header("Via"), "%s: the ACK's Via %r is not the INVITE's %r"
          % (name, ack.header("Via"), invite.header("Via")))
    check(ack.value("CSeq") == "%s ACK" % invite.cseq_number(), "%s: the ACK's CSeq is %r" % (name, ack.value("CSeq")))
    check(ack.header("To") == terminated.header("To"), "%s: the ACK's To %r is not the 487's %r"
          % (name, ack.header("To"), terminated.header("To")))
    return ringing.to_tag()


def check_answering(call_id, messages):
    """Device A's end: the INVITE, its 180 and 200, the caller's ACK and BYE
    within A's dialog, and A's 200 to the BYE."""
    name = "device A, call %s" % call_id
    expect_sequence(name, messages, ["received INVITE", "sent SIP/2.0 180 Ringing", "sent SIP/2.0 200 OK",
                                     "received ACK", "received BYE", "sent SIP/2.0 200 OK"])
    invite, ringing, ok, ack, bye, _ = messages
    check(invite.header("Proxy-Authorization") is None, "%s: the caller's credentials reached the device" % name)
    for request in (ack, bye):
        check(request.to_tag() == ok.to_tag(), "%s: the %s is not of A's dialog: To %r"
              % (name, request.start, request.value("To")))
    return ok.to_tag()


def check_caller(call_id, messages, answering_tag, cancelled_tag):
    """The caller's end: the 407 and its ACK, the INVITE with credentials,
    one 180 of each device, A's 200 OK, its ACK, the BYE and its 200; nothing
    of B's CANCEL transaction nor its 487."""
    name = "caller, call %s" % call_id
    expect_sequence(name, messages, ["sent INVITE", "received SIP/2.0 407 Proxy Authentication Required",
                                     "sent ACK", "sent INVITE", "received SIP/2.0 180 Ringing",
                                     "received SIP/2.0 180 Ringing", "received SIP/2.0 200 OK", "sent ACK",
                                     "sent BYE", "received SIP/2.0 200 OK"])
    rings = sorted(m.to_tag() for m in messages[4:6])
    check(rings == sorted([answering_tag, cancelled_tag]),
          "%s: the 180s carry the tags %s, the devices' are %s and %s" % (name, rings, answering_tag, cancelled_tag))
    check(messages[6].to_tag() == answering_tag, "%s: the 200 OK is not A's: To %r" % (name, messages[6].value("To")))


def body_of(args, workdir):
    registry = interop.registry_with_passwords(args.server, workdir, PASSWORDS)
    with interop.Server(args.server, workdir, extra=["-r", registry]) as server:
        args.server_port = server.port
        answering_port = register(args, workdir, "100", ANSWERING, "register-100-a")
        cancelled_port = register(args, workdir, "100", CANCELLED, "register-100-b")
        caller_port = register(args, workdir, "200", CALLER, "register-200")

        calls = str(args.calls)
        answering = Sipp(args, workdir, "device-a", "fork_answer_uas.xml", ANSWERING, answering_port,
                         ["-m", calls], deadline=150)
        cancelled = Sipp(args, workdir, "device-b", "fork_cancelled_uas.xml", CANCELLED, cancelled_port,
                         ["-m", calls], deadline=150)
        caller = Sipp(args, workdir, "caller", "fork_call_uac.xml", CALLER, caller_port,
                      ["-au", "200", "-ap", PASSWORDS["200"], "-m", calls, "-r", str(args.rate), "-l", "10"],
                      deadline=120)
        try:
            for device in (answering, cancelled):
                device.start()
            for device in (answering, cancelled):
                check(interop.wait_for(lambda: interop.udp_port_bound(device.port) or device.proc.poll() is not None,
                                       20) and device.proc.poll() is None,
                      "%s did not come up\n%s" % (device.name, interop.tail(device.out_path)))
            caller_status = caller.run()
            answering_status = answering.wait()
            cancelled_status = cancelled.wait()
        finally:
            for sipp in (caller, answering, cancelled):
                sipp.end()
        caller.check_run(caller_status, args.calls, "OutgoingCall(C)")
        answering.check_run(answering_status, args.calls, "IncomingCall(C)")
        cancelled.check_run(cancelled_status, args.calls, "IncomingCall(C)")

        caller_log, answering_log, cancelled_log = caller.log(), answering.log(), cancelled.log()
        check(len(caller_log.calls) == args.calls, "the caller logged %d calls" % len(caller_log.calls))
        for call_id, messages in caller_log.calls.items():
            cancelled_tag = check_cancelled(call_id, cancelled_log.of(call_id, "device B"))
            answering_tag = check_answering(call_id, answering_log.of(call_id, "device A"))
            check_caller(call_id, messages, answering_tag, cancelled_tag)
        # Nothing else reached the devices: each call of theirs is one of the caller's.
        for name, log in (("device A", answering_log), ("device B", cancelled_log)):
            extra = set(log.calls) - set(caller_log.calls)
            check(not extra, "%s got messages of calls the caller did not make: %s" % (name, sorted(extra)))

        server.stop()
        expected = list(interop.CONSOLE_FRAME) + [
            "Registrations restored: 0", "Authentication: on (2 numbers with a password)", "New Client: 100",
            "New device: 100 at %s:%d (2 devices)" % (CANCELLED, cancelled_port), "New Client: 200"]
        # Each call: ringing (both devices' 180s, the state changes once),
        # answered by A, hung up by 200.
        expected += ["New Session state: 2", "New Session state: 3",
                     "Session Created between 200 and 100",
                     "Session has been disconnected between 100 and 200"] * args.calls
        interop.compare_console(server.console(), expected)
        print("fork: %d calls to 100 on two devices; A answered each, B was cancelled with the Reason of an "
              "answer elsewhere, answered 200 and 487 and got the server's ACK" % args.calls)


def main():
    parser = interop.driver_arguments(__doc__, ["sipp"])
    parser.add_argument("--scenarios", required=True, help="folder of the SIPp scenarios")
    parser.add_argument("--calls", type=int, default=5)
    parser.add_argument("--rate", type=int, default=2, help="calls started per second")
    args = parser.parse_args()
    args.trace = False  # every SIPp here logs its messages anyway
    args.scenarios = os.path.abspath(args.scenarios)
    workdir = interop.fresh_dir(os.path.abspath(args.workdir))
    interop.main_wrapper(lambda: body_of(args, workdir))


if __name__ == "__main__":
    main()
