#!/usr/bin/env python3
"""SIPp against KorvalinVoIP with a group number, on the loopback: 100, 101,
102 and 200 get passwords in a registry file, and group 600 rings 100, 101
and 102 at once (--add-group 600 --members 100,101,102 on that file). Then

  - each member registers with its password through its 401 from a SIPp on
    an address of its own (100 on 127.0.0.2, 101 on 127.0.0.3, 102 on
    127.0.0.4), and 200 from 127.0.0.1;
  - 200 calls 600 through a 407. Every member gets the INVITE for its own
    number (Request-URI sip:<member>@<server>) while its To still names
    600, without the caller's credentials; all three ring and the caller
    hears the three 180s. 101 answers ("Group 600: answered by 101"); 100
    and 102 then get the server's CANCEL, built from the INVITE each got,
    with 'Reason: SIP;cause=200;text="Call completed elsewhere"', answer it
    200 and the INVITE 487, and get the server's ACK of that 487. The
    caller hears none of that, gets exactly one 200 OK (101's), ACKs it and
    hangs up: 101 takes the ACK and the BYE.

Each SIPp logs the messages it sends and receives; besides SIPp's own
checks (its statistics and the regular expressions of the scenarios on the
INVITE, the CANCEL and the answer), those logs are read here, call by call,
and the server's console must hold exactly the lines of the registrations
and calls."""

import os
import re
import subprocess
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import interop  # noqa: E402
from interop import Failure, check  # noqa: E402
import sipp_fork  # noqa: E402
from sipp_fork import Sipp, expect_sequence  # noqa: E402

GROUP = "600"
PASSWORDS = {"100": "member-secret-100", "101": "member-secret-101", "102": "member-secret-102",
             "200": "caller-secret-200"}
# Each member on an address of its own; 101 answers every call.
MEMBERS = [("100", "127.0.0.2"), ("101", "127.0.0.3"), ("102", "127.0.0.4")]
ANSWERING = "101"
CALLER = "200"


def add_group(server, registry):
    done = subprocess.run([server, "-r", registry, "--add-group", GROUP, "--members",
                           ",".join(number for number, _ in MEMBERS)],
                          capture_output=True, text=True, timeout=30)
    check(done.returncode == 0, "--add-group %s: status %s\n%s%s" % (GROUP, done.returncode, done.stdout,
                                                                     done.stderr))


def register(args, workdir, number, address):
    """Registers number with its password from a free port of address; that
    port, now the number's device on the server."""
    for attempt in range(3):
        port = sipp_fork.free_port_on(address)
        sipp = Sipp(args, workdir, "register-%s-%d" % (number, attempt), "register_auth.xml", address, port,
                    ["-s", number, "-au", number, "-ap", PASSWORDS[number], "-m", "1"], deadline=30)
        try:
            status = sipp.run()
        finally:
            sipp.end()
        if status == 0 or "bind" not in interop.tail(sipp.out_path).lower():
            sipp.check_run(status, 1, "OutgoingCall(C)")
            return port
    raise Failure("could not register %s from a free port of %s" % (number, address))


def check_request_uri(number, messages, server_port):
    """The INVITE a member got is for the member's own number, on the
    server, while its To names the group."""
    invite = messages[0]
    check(re.fullmatch(r"INVITE sip:%s@127\.0\.0\.1(:%d)? SIP/2\.0" % (number, server_port), invite.start),
          "member %s: the INVITE's Request-URI is not the member's own: %s" % (number, invite.start))
    check(re.fullmatch(r"<sip:%s@127\.0\.0\.1(:%d)?>" % (GROUP, server_port), invite.value("To") or ""),
          "member %s: the INVITE's To does not name the group: %r" % (number, invite.value("To")))


def member_check(number, what, *arguments):
    """sipp_fork's check of one device's end, named after the member."""
    try:
        return what(*arguments)
    except Failure as failure:
        raise Failure("member %s: %s" % (number, failure))


def check_caller(call_id, messages, answering_tag, ringing_tags):
    """The caller's end: the 407 and its ACK, the INVITE with credentials,
    one 180 of each member, the answering member's 200 OK (one), its ACK,
    the BYE and its 200; nothing of the other members' CANCEL transactions
    nor their 487s."""
    name = "caller, call %s" % call_id
    expect_sequence(name, messages, ["sent INVITE", "received SIP/2.0 407 Proxy Authentication Required",
                                     "sent ACK", "sent INVITE"] + ["received SIP/2.0 180 Ringing"] * 3 +
                    ["received SIP/2.0 200 OK", "sent ACK", "sent BYE", "received SIP/2.0 200 OK"])
    rings = sorted(m.to_tag() for m in messages[4:7])
    check(rings == sorted(ringing_tags), "%s: the 180s carry the tags %s, the members' are %s"
          % (name, rings, sorted(ringing_tags)))
    answer = messages[7]
    check(answer.to_tag() == answering_tag, "%s: the 200 OK is not %s's: To %r" % (name, ANSWERING,
                                                                                 answer.value("To")))
    check((answer.value("To") or "").startswith("<sip:%s@" % GROUP),
          "%s: the 200 OK's To no longer names the group: %r" % (name, answer.value("To")))
    for request in messages[8:10]:
        check(request.to_tag() == answering_tag, "%s: the %s is not of %s's dialog"
              % (name, request.start, ANSWERING))


def body_of(args, workdir):
    registry = interop.registry_with_passwords(args.server, workdir, PASSWORDS)
    add_group(args.server, registry)
    with interop.Server(args.server, workdir, extra=["-r", registry]) as server:
        args.server_port = server.port
        ports = {number: register(args, workdir, number, address) for number, address in MEMBERS}
        caller_port = register(args, workdir, CALLER, interop.LOOPBACK)

        calls = str(args.calls)
        members = {}
        for number, address in MEMBERS:
            scenario = "group_answer_uas.xml" if number == ANSWERING else "group_cancelled_uas.xml"
            members[number] = Sipp(args, workdir, "member-%s" % number, scenario, address, ports[number],
                                   ["-s", number, "-m", calls], deadline=150)
        caller = Sipp(args, workdir, "caller", "group_call_uac.xml", interop.LOOPBACK, caller_port,
                      ["-au", CALLER, "-ap", PASSWORDS[CALLER], "-m", calls, "-r", str(args.rate), "-l", "10"],
                      deadline=120)
        statuses = {}
        try:
            for member in members.values():
                member.start()
            for member in members.values():
                check(interop.wait_for(lambda: interop.udp_port_bound(member.port) or member.proc.poll() is not None,
                                       20) and member.proc.poll() is None,
                      "%s did not come up\n%s" % (member.name, interop.tail(member.out_path)))
            caller_status = caller.run()
            for number, member in members.items():
                statuses[number] = member.wait()
        finally:
            for sipp in [caller] + list(members.values()):
                sipp.end()
        caller.check_run(caller_status, args.calls, "OutgoingCall(C)")
        for number, member in members.items():
            member.check_run(statuses[number], args.calls, "IncomingCall(C)")

        caller_log = caller.log()
        logs = {number: member.log() for number, member in members.items()}
        check(len(caller_log.calls) == args.calls, "the caller logged %d calls" % len(caller_log.calls))
        for call_id, messages in caller_log.calls.items():
            tags = {}
            for number, log in logs.items():
                theirs = log.of(call_id, "member %s" % number)
                check_request_uri(number, theirs, server.port)
                if number == ANSWERING:
                    tags[number] = member_check(number, sipp_fork.check_answering, call_id, theirs)
                else:
                    tags[number] = member_check(number, sipp_fork.check_cancelled, call_id, theirs)
            check_caller(call_id, messages, tags[ANSWERING], list(tags.values()))
        # Nothing else reached the members: each call of theirs is one of the caller's.
        for number, log in logs.items():
            extra = set(log.calls) - set(caller_log.calls)
            check(not extra, "member %s got messages of calls the caller did not make: %s" % (number, sorted(extra)))

        server.stop()
        expected = list(interop.CONSOLE_FRAME) + [
            "Registrations restored: 0", "Authentication: on (4 numbers with a password)",
            "Routing: 1 group, 0 numbers forwarded"] + ["New Client: %s" % n for n in ("100", "101", "102", "200")]
        # Each call: ringing (the members' 180s, the state changes once),
        # answered by 101 for the group, hung up by 200.
        expected += ["New Session state: 2", "Group %s: answered by %s" % (GROUP, ANSWERING), "New Session state: 3",
                     "Session Created between %s and %s" % (CALLER, ANSWERING),
                     "Session has been disconnected between %s and %s" % (GROUP, CALLER)] * args.calls
        interop.compare_console(server.console(), expected)
        print("group: %d calls to %s (members 100, 101, 102 at once); all three rang, %s answered each, the "
              "others were cancelled with the Reason of an answer elsewhere, answered 200 and 487 and got the "
              "server's ACK; the caller heard one 200 OK" % (args.calls, GROUP, ANSWERING))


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
