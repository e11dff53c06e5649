#!/usr/bin/env python3
"""Group numbers and forwarding with real soft phones on the test LAN
(lan.py, lan_calls.py, lan_fork.py): the routed network of lan_calls.py
(two subnets, 192.0.2.0/24 and 198.51.100.0/24, the server's host on .1 of
each and routing between them, the server on 0.0.0.0), a fourth phone host
on the first subnet's .20, every number with its password in the registry
file and each phone given its number's. The groups and forwards are set
with the registry file's commands before the server starts.

Flows:
  group     group 600 rings 100, 101 and 102 at once (--add-group 600
            --members 100,101,102): baresip 100 on 192.0.2.10, Twinkle 101
            on 198.51.100.10 and baresip 102 on 198.51.100.20 (both
            answer by hand); baresip 200 on 192.0.2.20 calls 600 twice.
            Each time all three ring; baresip 100 answers the first call
            and 200 hangs up, Twinkle 101 answers the second and hangs
            up itself. The members that did not answer get the server's
            CANCEL with `Reason: SIP;cause=200;text="Call completed
            elsewhere"`, whose 200 and 487 stop at the server (which ACKs
            the 487); the caller hears each member's 180 and exactly one 200
            OK, the answering member's, and its ACK and BYE go to that
            member only; RTP flows between the caller's host and the
            answering member's (only to Twinkle when it answers: its null
            microphone sends next to nothing), never with the others. The
            console says "Group 600: answered by <member>".
  busy      Twinkle 101 on 198.51.100.10 is forwarded to baresip 300 on
            198.51.100.20 when busy (--forward 101 --to 300 --when busy);
            baresip 200 on 192.0.2.10 (which would not follow a 302 itself)
            calls 101, Twinkle rings and is told to reject the call (its
            486 Busy Here). The server ACKs the 486, which the caller never
            sees, and 300 rings with a Diversion line naming 101 with
            reason=user-busy; 300 answers, RTP flows between 200 and 300,
            200 hangs up.
  redirect  Twinkle 101 is forwarded to 300 on no answer after 60 s (so
            that the server forks its calls); 200 calls 101, Twinkle rings
            and is told to redirect the call to sip:300@<the server's
            address on its subnet>: its 302, which the caller never sees,
            is ACKed by the server, which rings 300 with a Diversion line
            naming 101 with reason=deflection; 300 answers, RTP flows
            between 200 and 300, 200 hangs up.

What each phone showed (baresip's close reason, Twinkle's console and its
call history) is printed. Besides, every check of lan_calls.py on the wire
holds (each phone is sent SIP only from the server's address on its
subnet, Contact lines name the server, registrations and calls through
their 401 and 407, no credentials reach a phone), and the console holds
exactly the lines of the registrations, the routing, the calls and the
sign-outs.

Runs as root: the driver moves into a network namespace of its own (the
LAN's switch) and makes and removes the hosts' namespaces itself."""

import os
import re
import subprocess
import sys
import time

# The shared modules sit beside this file; leave no byte code in the sources.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import interop  # noqa: E402
import lan  # noqa: E402
import lan_calls  # noqa: E402
import lan_fork  # noqa: E402
import phones  # noqa: E402
from interop import Failure, check  # noqa: E402
from lan_calls import CALL_ID, DISCONNECT, SIP_PORT, field  # noqa: E402
from lan_fork import method, shown, status, to_tag, wait_shown  # noqa: E402

GROUP = "600"
PASSWORDS = {"100": "lan-secret-100", "101": "lan-secret-101", "102": "lan-secret-102", "200": "lan-secret-200",
             "300": "lan-secret-300"}
REASON = lan_fork.REASON
FOURTH_ON_A = "192.0.2.20"


class GroupRun(lan_calls.Run):
    """A run of lan_calls.py on the routed network with two more phone
    hosts: place "c" (198.51.100.20) and place "d" (192.0.2.20)."""

    def __init__(self, args, workdir, net, extra):
        super().__init__(args, workdir, net, routed=True, extra=extra, third=True)
        self.places["d"] = (net.host("phoned", [("lana", FOURTH_ON_A + "/24")], gateway=lan_calls.SUBNET_A[0]),
                            lan_calls.SUBNET_A[0])
        net.wait_ready()

    def password(self, number):
        return PASSWORDS[number]

    def server_for(self, phone):
        """The server's address on the phone's subnet."""
        return next(s for p, _, s in self.phones if p is phone)


def on_file(server, registry, argv):
    """One command on the registry file (--add-group, --forward)."""
    done = subprocess.run([server, "-r", registry] + argv, capture_output=True, text=True, timeout=30)
    check(done.returncode == 0, "%s: status %s\n%s%s" % (" ".join(argv), done.returncode, done.stdout, done.stderr))


def of_call(call_id, predicate):
    return lambda d: d.is_sip() and field(d, *CALL_ID) == call_id and predicate(d)


def is_request(name):
    return lambda d: d.start_line().startswith(name + " ")


def session_states(run, call_id):
    """The console's "New Session state" lines of a call, from the answers
    to its INVITE as they reached the server: a 100 Trying makes it 1, a
    ringing 2, the answer 3, and it never goes back."""
    state, lines = 0, []
    for d in run.wire.received(run.server_host, of_call(call_id, lambda d: 100 <= status(d) < 300
                                                         and method(d) == "INVITE")):
        step = 1 if status(d) == 100 else 2 if status(d) < 200 else 3
        if step > state:
            state = step
            lines.append("New Session state: %d" % step)
    return lines


def describe(phone, host):
    return "%s %s on %s" % (type(phone).__name__.lower(), phone.number, host.addresses[0])


def phone_showed(phone):
    """What a phone showed of its last call, for the report."""
    if isinstance(phone, phones.Baresip):
        events = [e for e in phone.events if e.get("type") in ("CALL_INCOMING", "CALL_RINGING", "CALL_ESTABLISHED",
                                                                 "CALL_CLOSED")]
        return "baresip events %s" % [(e.get("type"), e.get("param")) for e in events[-4:]]
    if isinstance(phone, phones.Twinkle):
        lines = phone.output().splitlines()
        start = max([i for i, line in enumerate(lines) if lan_fork.TWINKLE_INCOMING in line] or [0])
        console = [line.strip() for line in lines[start:] if line.strip() and not line.startswith(("<", "Twinkle>"))]
        return "twinkle console %r" % console[:14]
    return "linphone events %s" % [e.get("Event") for e in phone.events][-4:]


def group_call(run, serial, caller, members, answerer, hangup_by):
    """caller calls the group; every member rings, answerer answers, the
    others are cancelled; the call talks and hangup_by ends it. Returns the
    console lines of the call."""
    began = time.monotonic()
    others = [m for m in members if m is not answerer]
    before = {(p, what): shown(p, what) for p in [caller] + members
              for what in ("rings", "established", "closed", "rtp")
              if (what != "rings" or p is not caller) and (what != "rtp" or isinstance(p, phones.Baresip))}

    def wait(phone, what):
        wait_shown(phone, what, before[(phone, what)] + 1, serial)
    caller_host, answerer_host = run.host_of(caller), run.host_of(answerer)
    call = None
    if isinstance(caller, phones.Linphone):
        call = caller.checked("call sip:%s@%s:%d" % (GROUP, run.server_for(caller), SIP_PORT)).get("Id")
    else:
        caller.command("dial", GROUP)
    for member in members:
        wait(member, "rings")
    invites = run.wire.wait_received(answerer_host, lambda d: d.time >= began and is_request("INVITE")(d)
                                     and not to_tag(d), phones.EVENT_TIMEOUT)
    check(invites, "call %d: no INVITE reached %s" % (serial, answerer_host))
    call_id = field(invites[0], *CALL_ID)
    # Each member got the INVITE for its own number, To naming the group,
    # and rang: its 180 reached the caller.
    for member in members:
        host = run.host_of(member)
        got = run.wire.received(host, of_call(call_id, lambda d: is_request("INVITE")(d) and not to_tag(d)))
        check(got, "call %d: the INVITE did not reach %s" % (serial, describe(member, host)))
        uri = got[0].start_line().split(" ")[1]
        check(re.fullmatch(r"sip:%s@[0-9.]+(:%d)?(;\S*)?" % (member.number, SIP_PORT), uri),
              "call %d: %s got the INVITE for %s" % (serial, describe(member, host), uri))
        check(re.match(r"(\S*<)?sip:%s@" % GROUP, field(got[0], "to", "t")),
              "call %d: the INVITE to %s has To %r" % (serial, describe(member, host), field(got[0], "to", "t")))
    rang = run.wire.wait_received(caller_host, of_call(call_id, lambda d: status(d) == 180), phones.EVENT_TIMEOUT,
                                  count=len(members))
    heard = {to_tag(d) for d in rang}
    sent_tags = {run.host_of(m).name: {to_tag(d) for d in run.wire.sent(run.host_of(m), of_call(
        call_id, lambda d: status(d) == 180))} for m in members}
    check(all(sent_tags.values()) and set().union(*sent_tags.values()) <= heard,
          "call %d: the caller heard 180s tagged %s; the members sent %s" % (serial, sorted(heard), sent_tags))

    answered = time.monotonic()
    lan_fork.answer(answerer)
    for phone in (caller, answerer):
        wait(phone, "established")
    for other in others:
        wait(other, "closed")
    for other in others:
        host = run.host_of(other)
        name = "call %d: %s" % (serial, describe(other, host))
        cancels = run.wire.wait_received(host, of_call(call_id, is_request("CANCEL")), phones.EVENT_TIMEOUT)
        check(cancels, "%s got no CANCEL" % name)
        reasons = {field(d, "reason") for d in cancels}
        check(reasons == {REASON}, "%s: the CANCEL's Reason lines: %s; expected %r" % (name, reasons, REASON))
        check(interop.wait_for(lambda: run.wire.sent(host, of_call(call_id, lambda d: status(d) == 200
                                                                   and method(d) == "CANCEL"))
                               and run.wire.sent(host, of_call(call_id, lambda d: status(d) == 487)),
                               phones.EVENT_TIMEOUT),
              "%s sent no 200 to the CANCEL or no 487" % name)
        terminated = run.wire.sent(host, of_call(call_id, lambda d: status(d) == 487))
        acks = run.wire.wait_received(host, of_call(call_id, is_request("ACK")), phones.EVENT_TIMEOUT)
        check(acks and all(to_tag(d) == to_tag(terminated[0]) for d in acks),
              "%s: its 487 was ACKed %d times, To tags %s (its own %r)"
              % (name, len(acks), [to_tag(d) for d in acks], to_tag(terminated[0])))

    oks = run.wire.wait_received(caller_host, of_call(call_id, lambda d: status(d) == 200 and method(d) == "INVITE"),
                                 phones.EVENT_TIMEOUT)
    answer_tags = {to_tag(d) for d in run.wire.sent(answerer_host, of_call(
        call_id, lambda d: status(d) == 200 and method(d) == "INVITE"))}
    check(oks and {to_tag(d) for d in oks} == answer_tags and len(answer_tags) == 1,
          "call %d: the caller's 200s are tagged %s; the answering member's %s"
          % (serial, sorted({to_tag(d) for d in oks}), sorted(answer_tags)))
    stray = [d.start_line() for d in run.wire.received(caller_host, of_call(
        call_id, lambda d: status(d) == 487 or (status(d) and method(d) == "CANCEL")))]
    check(not stray, "call %d: the caller got %s" % (serial, stray))
    check(not run.wire.received(answerer_host, of_call(call_id, is_request("CANCEL"))),
          "call %d: the member that answered got a CANCEL" % serial)

    if isinstance(caller, phones.Linphone):
        caller.checked("incall-player-start %s %s" % (run.tone, call))
    if isinstance(answerer, phones.Baresip):
        wait(answerer, "rtp")
    twinkle = isinstance(answerer, phones.Twinkle)
    to_answerer, to_caller = run.talk(answerer, caller, one_way=twinkle)
    lan_fork.hang_up(hangup_by, call)
    for phone in (caller, answerer):
        wait(phone, "closed")
    # The console names the group for the member, as the caller called it.
    line = DISCONNECT + ("%s and %s" % (GROUP, caller.number) if hangup_by is caller
                         else "%s and %s" % (caller.number, GROUP))
    run.wait_console(line, run.expected.count(line) + 1)
    ended = time.monotonic()
    for other in others:
        elsewhere = run.rtp(caller, other, began, ended) + run.rtp(other, caller, began, ended)
        check(elsewhere == 0, "call %d: %d RTP packets between the caller and %s, which did not answer"
              % (serial, elsewhere, describe(other, run.host_of(other))))
        late = sorted({d.start_line() for d in run.wire.received(run.host_of(other), of_call(
            call_id, lambda d: d.time >= answered and not d.start_line().startswith(("CANCEL ", "ACK ", "INVITE "))))})
        check(not late, "call %d: %s, which did not answer, got %s" % (serial, other.number, late))
    lines = session_states(run, call_id)
    lines += ["Group %s: answered by %s" % (GROUP, answerer.number),
              "Session Created between %s and %s" % (caller.number, answerer.number), line]
    print("call %d: %s %s called %s; members %s rang (the caller heard 180s tagged %s); %s answered, the others "
          "got the CANCEL with %r, answered 200 and 487, the server ACKed each 487, the caller got none of it; "
          "RTP %d packets %s->%s and %d back; %s hung up"
          % (serial, type(caller).__name__.lower(), caller.number, GROUP,
             ", ".join(describe(m, run.host_of(m)) for m in members), sorted(heard),
             describe(answerer, answerer_host), REASON, to_answerer, caller.number, answerer.number, to_caller,
             hangup_by.number))
    for other in others:
        print("call %d: %s showed: %s" % (serial, other.number, phone_showed(other)))
    return lines


def group_flow(run):
    desk = run.baresip("100", "a", answer=False)
    twinkle = run.twinkle("101", "b")
    laptop = run.baresip("102", "c", answer=False)
    caller = run.baresip("200", "d")
    members = [desk, twinkle, laptop]
    for serial, (answerer, hangup_by) in enumerate(((desk, caller), (twinkle, twinkle)), start=1):
        run.expected += group_call(run, serial, caller, members, answerer, hangup_by)
    run.finish()
    run.expected += ["unregister client: %s" % n for n in ("100", "101", "102", "200")]
    lan_fork.history(twinkle)


def diverted_call(run, caller, twinkle, target, command, reason, expected_final):
    """caller (baresip) calls Twinkle's number; Twinkle rings and is given
    command (reject, or redirect to target's number); the server takes
    Twinkle's final answer (expected_final), ACKs it and rings target with a
    Diversion line naming Twinkle's number with reason; target answers; the
    call talks and the caller hangs up. Returns the console lines."""
    began = time.monotonic()
    caller_host, twinkle_host, target_host = (run.host_of(p) for p in (caller, twinkle, target))
    caller.command("dial", twinkle.number)
    twinkle.wait_output(lan_fork.TWINKLE_INCOMING, 1, "incoming call")
    invites = run.wire.wait_received(twinkle_host, lambda d: d.time >= began and is_request("INVITE")(d)
                                     and not to_tag(d), phones.EVENT_TIMEOUT)
    check(invites, "no INVITE reached twinkle")
    call_id = field(invites[0], *CALL_ID)
    check(run.wire.wait_received(caller_host, of_call(call_id, lambda d: status(d) == 180), phones.EVENT_TIMEOUT),
          "the caller did not hear Twinkle ring")
    twinkle.send(command)
    target.wait_event("CALL_ESTABLISHED", 1, "the diverted call established")
    caller.wait_event("CALL_ESTABLISHED", 1, "the diverted call established at the caller")
    finals = run.wire.sent(twinkle_host, of_call(call_id, lambda d: status(d) >= 300 and method(d) == "INVITE"))
    check([status(d) for d in finals][:1] == [expected_final],
          "twinkle answered %s; expected %d" % ([d.start_line() for d in finals], expected_final))
    final = finals[0]
    acks = run.wire.wait_received(twinkle_host, of_call(call_id, is_request("ACK")), phones.EVENT_TIMEOUT)
    check(acks and all(to_tag(d) == to_tag(final) for d in acks),
          "twinkle's %s was ACKed %d times, To tags %s (its own %r)" % (final.start_line(), len(acks),
                                                                        [to_tag(d) for d in acks], to_tag(final)))
    # The target's INVITE, with the Diversion line naming Twinkle's number.
    target_invites = run.wire.received(target_host, lambda d: d.time >= began and is_request("INVITE")(d)
                                       and not to_tag(d))
    check(target_invites, "no INVITE reached %s" % describe(target, target_host))
    invite = target_invites[0]
    diversion = field(invite, "diversion")
    check(re.fullmatch(r"<sip:%s@([0-9.]+)(:\d+)?>;reason=%s" % (twinkle.number, reason), diversion),
          "%s got the INVITE with Diversion %r; expected one naming %s with reason=%s"
          % (describe(target, target_host), diversion, twinkle.number, reason))
    uri = invite.start_line().split(" ")[1]
    check(re.fullmatch(r"sip:%s@[0-9.]+(:%d)?(;\S*)?" % (target.number, SIP_PORT), uri),
          "%s got the INVITE for %s" % (describe(target, target_host), uri))
    target_call = field(invite, *CALL_ID)
    # The caller never hears Twinkle's final answer (nor any failure but
    # the challenge of its first INVITE); it hears one 200 OK, the target's.
    heard = [d.start_line() for d in run.wire.received(caller_host, lambda d: d.is_sip() and d.time >= began
                                                       and status(d) >= 300 and status(d) != 407)]
    check(not heard, "the caller got %s" % heard)
    oks = run.wire.wait_received(caller_host, lambda d: d.is_sip() and d.time >= began and status(d) == 200
                                 and method(d) == "INVITE", phones.EVENT_TIMEOUT)
    target_tags = {to_tag(d) for d in run.wire.sent(target_host, lambda d: d.is_sip() and d.time >= began
                                                    and status(d) == 200 and method(d) == "INVITE")}
    check(len(oks) >= 1 and {to_tag(d) for d in oks} == target_tags and len(target_tags) == 1,
          "the caller's 200s are tagged %s; the target's %s" % (sorted({to_tag(d) for d in oks}), sorted(target_tags)))
    for phone in (caller, target):
        phone.wait_event("CALL_RTPESTAB", 1, "RTP in the diverted call")
    to_target, to_caller = run.talk(target, caller)
    caller.command("hangup")
    for phone in (caller, target):
        phone.wait_event("CALL_CLOSED", 1, "the diverted call ended")
    # The session keeps the number called, though 300 took the call.
    line = DISCONNECT + "%s and %s" % (twinkle.number, caller.number)
    run.wait_console(line)
    ended = time.monotonic()
    with_twinkle = run.rtp(caller, twinkle, began, ended) + run.rtp(twinkle, caller, began, ended)
    check(with_twinkle == 0, "%d RTP packets between the caller and twinkle" % with_twinkle)
    print("%s: baresip %s called %s; twinkle %s rang, answered %r, the server ACKed it; %s got the INVITE "
          "(%s, Call-ID %s) with %r; RTP %d packets %s->%s and %d back; %s hung up"
          % (command, caller.number, twinkle.number, twinkle.number, final.start_line(), describe(target, target_host),
             uri, target_call, "Diversion: " + diversion, to_target, caller.number, target.number, to_caller,
             caller.number))
    print("%s: twinkle showed: %s" % (command, phone_showed(twinkle)))
    print("%s: caller showed: %s" % (command, phone_showed(caller)))
    print("%s: target showed: %s" % (command, phone_showed(target)))
    return session_states(run, call_id) + [
        "Forwarded: %s to %s (%s)" % (twinkle.number, target.number, reason),
        "Session Created between %s and %s" % (caller.number, target.number), line]


def diverted_flow(run, command, reason, expected_final):
    twinkle = run.twinkle("101", "b")
    target = run.baresip("300", "c")
    caller = run.baresip("200", "a")
    if command == "redirect":
        command = "redirect sip:%s@%s" % (target.number, run.places["b"][1])
    run.expected += diverted_call(run, caller, twinkle, target, command, reason, expected_final)
    run.finish()
    run.expected += ["unregister client: %s" % n for n in ("200", "300", "101")]
    lan_fork.history(twinkle)


FLOWS = {
    "group": ([["--add-group", GROUP, "--members", "100,101,102"]], "Routing: 1 group, 0 numbers forwarded",
              group_flow),
    "busy": ([["--forward", "101", "--to", "300", "--when", "busy"]], "Routing: 0 groups, 1 number forwarded",
             lambda run: diverted_flow(run, "reject", "user-busy", 486)),
    "redirect": ([["--forward", "101", "--to", "300", "--when", "no-answer", "--after", "60"]],
                 "Routing: 0 groups, 1 number forwarded",
                 lambda run: diverted_flow(run, "redirect", "deflection", 302)),
}


def run_flow(args, workdir):
    args.passwords = True
    commands, routing, flow = FLOWS[args.flow]
    registry = interop.registry_with_passwords(args.server, workdir, PASSWORDS)
    for argv in commands:
        on_file(args.server, registry, argv)
    head = ["Registrations restored: 0", "Authentication: on (%d numbers with a password)" % len(PASSWORDS),
            routing]
    failed = []
    with lan.Lan() as net:
        run = GroupRun(args, workdir, net, ["-r", registry])
        try:
            with run.server:
                try:
                    flow(run)
                finally:
                    run.finish()
                run.server.stop()
                refused = [line for line in run.server.console() if line.startswith("Authentication failed")]
                if refused:
                    failed.append("the server refused credentials: %s" % refused)
                try:
                    interop.compare_console(run.server.console(), head + list(interop.CONSOLE_FRAME) + run.expected)
                except Failure as failure:
                    failed.append(str(failure))
            try:
                run.judge()
            except Failure as failure:
                failed.append(str(failure))
        finally:
            run.wire.close()
            run.wire.dump(os.path.join(workdir, "wire.txt"))
    left = lan.leftovers()
    check(not left, "network namespaces left behind: %s" % left)
    check(not failed, "\n".join(failed))


def main():
    interop.phone_driver_main(__doc__, ["baresip", "linphone", "twinkle"], run_flow,
                              add_arguments=lambda parser: parser.add_argument("flow", choices=sorted(FLOWS)))


if __name__ == "__main__":
    main()
