#!/usr/bin/env python3
"""Several devices of one number, with real soft phones on the test LAN
(lan.py, lan_calls.py): number 100 has a password and two devices, each on
a host of its own; a call to 100 rings both, the first device to answer
takes the call, and the other stops ringing on the server's CANCEL, whose
Reason line says that the call was completed elsewhere.

The network is the routed one of lan_calls.py: two subnets, 192.0.2.0/24
and 198.51.100.0/24, the server's host on .1 of each, routing between
them, the server on 0.0.0.0; every number (100 to 400) has its password in
the registry file, and each phone is given its number's.

Flows:
  linphone  baresip 100 "desk" on 192.0.2.10 and baresip 100 "laptop" on
            198.51.100.10 (both answer by hand), linphone 200 on
            198.51.100.20. linphone calls 100 twice: the desk answers the
            first call and linphone hangs up, the laptop answers the second
            and hangs up itself.
  twinkle   baresip 100 on 198.51.100.10 and Twinkle 100 on 198.51.100.20,
            baresip 200 on 192.0.2.10. 200 calls 100 twice: baresip 100
            answers the first and 200 hangs up, Twinkle answers the second
            and hangs up itself.

For each call: both devices show the incoming call and each got the INVITE
(without credentials); the caller hears each device's ringing (a 180 with
that device's To tag) and one 200 OK, from the device that answers. The
other device gets a CANCEL carrying
`Reason: SIP;cause=200;text="Call completed elsewhere"`; its 200 to the
CANCEL and its 487 stop at the server, which ACKs the 487; the caller gets
neither. RTP flows between the caller's host and the answering device's
host (both ways; only to Twinkle when it answers, whose null microphone
sends next to nothing), never between the caller and the other device, and
no message of the call reaches the other device once it is cancelled (the
caller's ACK and the BYE go to the device that answered). What each phone
showed for the cancelled call (baresip's close reason, Twinkle's console
and call history) is printed.

Besides, every check of lan_calls.py on the wire holds (each phone is sent
SIP only from the server's address on its subnet, Contact lines name the
server, registrations and calls through their 401 and 407, no credentials
reach a phone) except that a REGISTER reply to a device of 100 lists every
device of 100, each at its own address and with no more time than it asked
for; those lines are checked here. The console holds exactly the lines of
the registrations ("New device: 100 at ..." for the second device), the
calls and the sign-outs ("Device removed: ..." as the second device of 100
quits, "unregister client: 100" as the last one does). A call's session
state only goes forward as the devices' answers arrive: a 100 Trying of
one device after another's 180 Ringing leaves it ringing.

Runs as root: the driver moves into a network namespace of its own (the
LAN's switch) and makes and removes the hosts' namespaces itself."""

import os
import re
import sys
import time

# The shared modules sit beside this file; leave no byte code in the sources.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import interop  # noqa: E402
import lan  # noqa: E402
import lan_calls  # noqa: E402
import phones  # noqa: E402
from interop import Failure, check  # noqa: E402
from lan_calls import CALL_ID, DISCONNECT, SIP_PORT, field  # noqa: E402

NUMBER = "100"
REASON = 'SIP;cause=200;text="Call completed elsewhere"'
# The lines of the REGISTER reply that lists the number's devices.
DEVICE_CONTACT = re.compile(r"<sip:%s@(\d+\.\d+\.\d+\.\d+:\d+)>;expires=(\d+)" % NUMBER)
# The lifetime every phone here asks for (baresip's regint, Twinkle's
# registration_time, linphone's reg_expires).
LIFETIME = 3600
# Twinkle's console.
TWINKLE_INCOMING = "incoming call"
TWINKLE_ANSWERED = "Line 1: call established."


def contact_lines(d):
    """Every Contact line's value of a SIP datagram."""
    head = d.payload.split(b"\r\n\r\n", 1)[0].decode(errors="replace").split("\r\n")[1:]
    return [line.partition(":")[2].strip() for line in head
            if line.partition(":")[0].strip().lower() in ("contact", "m")]


def to_tag(d):
    found = re.search(r";tag=([^;>\s]+)", field(d, "to", "t"))
    return found.group(1) if found else ""


def status(d):
    line = d.start_line()
    return int(line.split(" ")[1]) if line.startswith("SIP/2.0 ") else 0


def method(d):
    """The request's method, or the method a response answers."""
    line = d.start_line()
    if line.startswith("SIP/2.0 "):
        return field(d, "cseq").split(" ")[-1]
    return line.split(" ")[0]


class ForkRun(lan_calls.Run):
    """A run of lan_calls.py with a third phone host (place "c") and the
    devices of 100."""

    def __init__(self, args, workdir, net, extra):
        super().__init__(args, workdir, net, routed=True, extra=extra, third=True)
        self.devices = []

    def _device_registered(self, phone, host):
        if not self.devices:
            line = "New Client: " + NUMBER
        else:
            line = "New device: %s at %s:%d (%d devices)" % (NUMBER, host.addresses[0], phone.sip_port,
                                                             len(self.devices) + 1)
        self.devices.append(phone)
        self.wait_console(line)
        self.expected.append(line)

    def baresip_device(self, place, name):
        """baresip as a device of 100, in the folder baresip-<name>; it
        answers when told to (accept)."""
        host, server_address = self.places[place]
        phone = self._started(phones.Baresip(self.args.baresip, NUMBER, SIP_PORT, self.workdir, self.tone,
                                             self.taken, answer=False, host=host, address=host.addresses[0],
                                             server=server_address, password=self.password(NUMBER), name=name),
                              host, server_address)
        phone.connect()
        self._device_registered(phone, host)
        return phone

    def twinkle_device(self, place):
        host, server_address = self.places[place]
        phone = self._started(phones.Twinkle(self.args.twinkle, NUMBER, SIP_PORT, self.workdir, self.taken,
                                             host=host, server=server_address, password=self.password(NUMBER)),
                              host, server_address)
        self._device_registered(phone, host)
        phone.wait_output("registration succeeded", 1, "registration")
        return phone

    def lists_devices(self, d):
        return (d.start_line().startswith("SIP/2.0 200 ") and field(d, "cseq").endswith(" REGISTER")
                and len(contact_lines(d)) >= 2)

    def judge(self):
        """lan_calls.py's checks, and the REGISTER replies that list the
        devices: each line names a device of 100 at its host's address and
        SIP port with no more time than the phones ask for, and the devices'
        replies list them all at least once."""
        failed = []
        devices = {"%s:%d" % (self.host_of(p).addresses[0], p.sip_port) for p in self.devices}
        listings = 0
        for phone in self.devices:
            for d in self.wire.received(self.host_of(phone), self.lists_devices):
                named = [DEVICE_CONTACT.fullmatch(c.split(";+sip.instance")[0]) for c in contact_lines(d)]
                where = {m.group(1) for m in named if m}
                if None in named or not where <= devices:
                    failed.append("a REGISTER reply lists %s; the devices of %s are %s"
                                  % (contact_lines(d), NUMBER, sorted(devices)))
                longer = [c for c, m in zip(contact_lines(d), named) if m and int(m.group(2)) > LIFETIME]
                if longer:
                    failed.append("a REGISTER reply (Expires: %s) lists devices for longer than the %d s asked: %s"
                                  % (field(d, "expires"), LIFETIME, longer))
                listings += where == devices
        print("REGISTER replies listing every device of %s: %d" % (NUMBER, listings))
        if not listings:
            failed.append("no REGISTER reply listed the devices %s" % sorted(devices))
        try:
            super().judge()
        except Failure as failure:
            failed.append(str(failure))
        check(not failed, "; ".join(failed))


# What each kind of phone is told and shows: how often it has shown an
# incoming call ("rings"), an established call and a closed one so far
# (and for baresip, the start of the other side's RTP).
BARESIP_EVENTS = {"rings": "CALL_INCOMING", "established": "CALL_ESTABLISHED", "closed": "CALL_CLOSED",
                  "rtp": "CALL_RTPESTAB"}
LINPHONE_EVENTS = {"established": "LinphoneCallStreamsRunning", "closed": "LinphoneCallReleased"}
# Twinkle's console: its lines for each, any of them (a call it hangs up
# itself, one the far end ends, one cancelled while it rang).
TWINKLE_LINES = {"rings": (TWINKLE_INCOMING,), "established": (TWINKLE_ANSWERED,),
                 "closed": ("call ended.", "far end ended call.", "far end cancelled call.")}


def shown(phone, what):
    if isinstance(phone, phones.Baresip):
        return phone.event_count(BARESIP_EVENTS[what])
    if isinstance(phone, phones.Linphone):
        # The events popped so far: linphone is the caller, whose every call
        # is waited for in turn.
        return sum(1 for e in phone.events if e.get("Event") == LINPHONE_EVENTS[what])
    text = phone.output()
    return sum(text.count(line) for line in TWINKLE_LINES[what])


def wait_shown(phone, what, count, serial):
    label = "call %d: %s" % (serial, what)
    if isinstance(phone, phones.Baresip):
        phone.wait_event(BARESIP_EVENTS[what], count, label)
    elif isinstance(phone, phones.Linphone):
        phone.wait_event(LINPHONE_EVENTS[what], count, label)
    else:
        check(interop.wait_for(lambda: shown(phone, what) >= count, phones.EVENT_TIMEOUT, interval=0.1),
              "twinkle %s: %s (any of %s, #%d) did not happen within %ss\n%s"
              % (phone.number, label, TWINKLE_LINES[what], count, phones.EVENT_TIMEOUT,
                 interop.tail(phone.out_path)))


def answer(phone):
    if isinstance(phone, phones.Baresip):
        phone.command("accept")
    else:
        phone.send("answer")


def hang_up(phone, call):
    if isinstance(phone, phones.Baresip):
        phone.command("hangup")
    elif isinstance(phone, phones.Linphone):
        phone.checked("terminate %s" % call)
    else:
        phone.send("bye")


def how_it_stopped(phone):
    """What the cancelled device showed as its last call stopped ringing,
    for the report."""
    if isinstance(phone, phones.Baresip):
        events = [e for e in phone.events if e.get("type") == "CALL_CLOSED"]
        return "baresip event CALL_CLOSED %r" % (events[-1].get("param") if events else None)
    lines = phone.output().splitlines()
    start = max([i for i, line in enumerate(lines) if TWINKLE_INCOMING in line] or [0])
    return "twinkle console %r" % [line.strip() for line in lines[start:] if line.strip()][:12]


def forked_call(run, serial, caller, answerer, other, hangup_by):
    """caller calls 100; both devices ring, answerer answers, other is
    cancelled; the call talks and hangup_by ends it. The checks of the
    module's text."""
    began = time.monotonic()
    # What each phone has shown before this call.
    before = {(p, what): shown(p, what) for p in (caller, answerer, other)
              for what in ("rings", "established", "closed", "rtp")
              if (what != "rings" or p is not caller) and (what != "rtp" or isinstance(p, phones.Baresip))}

    def wait(phone, what):
        wait_shown(phone, what, before[(phone, what)] + 1, serial)
    caller_host, answerer_host, other_host = (run.host_of(p) for p in (caller, answerer, other))
    call = None
    if isinstance(caller, phones.Linphone):
        call = caller.checked("call sip:%s@%s:%d" % (NUMBER, run.places["c"][1], SIP_PORT)).get("Id")
    else:
        caller.command("dial", NUMBER)
    for device in (answerer, other):
        wait(device, "rings")
    # The call's Call-ID, from the INVITE that reached the answering device.
    invites = run.wire.wait_received(answerer_host, lambda d: d.time >= began and d.start_line().startswith("INVITE ")
                                     and not to_tag(d), phones.EVENT_TIMEOUT)
    check(invites, "call %d: no INVITE reached %s" % (serial, answerer_host))
    call_id = field(invites[0], *CALL_ID)

    def of_call(predicate):
        return lambda d: d.is_sip() and field(d, *CALL_ID) == call_id and predicate(d)

    got_invite = run.wire.received(other_host, of_call(lambda d: d.start_line().startswith("INVITE ")))
    check(got_invite, "call %d: the INVITE did not reach the other device on %s" % (serial, other_host))
    # Each device's ringing reaches the caller, each an early dialog of its own.
    rang = run.wire.wait_received(caller_host, of_call(lambda d: status(d) == 180), phones.EVENT_TIMEOUT, count=2)
    tags = {to_tag(d) for d in rang}
    sent_tags = {host.name: {to_tag(d) for d in run.wire.sent(host, of_call(lambda d: status(d) == 180))}
                 for host in (answerer_host, other_host)}
    check(all(sent_tags.values()) and set().union(*sent_tags.values()) <= tags,
          "call %d: the caller heard 180s tagged %s; the devices sent %s" % (serial, sorted(tags), sent_tags))

    answered = time.monotonic()
    answer(answerer)
    for phone in (caller, answerer):
        wait(phone, "established")
    wait(other, "closed")
    # The other device's CANCEL, its answers to it and the server's ACK.
    cancels = run.wire.wait_received(other_host, of_call(lambda d: d.start_line().startswith("CANCEL ")),
                                     phones.EVENT_TIMEOUT)
    check(cancels, "call %d: no CANCEL reached %s" % (serial, other_host))
    reasons = {field(d, "reason") for d in cancels}
    check(reasons == {REASON}, "call %d: the CANCEL's Reason lines: %s; expected %r" % (serial, reasons, REASON))
    check(interop.wait_for(lambda: run.wire.sent(other_host, of_call(lambda d: status(d) == 200
                                                                     and method(d) == "CANCEL"))
                           and run.wire.sent(other_host, of_call(lambda d: status(d) == 487)), phones.EVENT_TIMEOUT),
          "call %d: %s sent no 200 to the CANCEL or no 487" % (serial, other_host))
    terminated = run.wire.sent(other_host, of_call(lambda d: status(d) == 487))
    acks = run.wire.wait_received(other_host, of_call(lambda d: d.start_line().startswith("ACK ")),
                                  phones.EVENT_TIMEOUT)
    check(acks and all(to_tag(d) == to_tag(terminated[0]) and field(d, "cseq").endswith(" ACK") for d in acks),
          "call %d: the 487 of %s was ACKed %d times, To tags %s (its own %r)"
          % (serial, other_host, len(acks), [to_tag(d) for d in acks], to_tag(terminated[0])))

    # The caller hears one answer: the device's 200, nothing of the other.
    oks = run.wire.wait_received(caller_host, of_call(lambda d: status(d) == 200 and method(d) == "INVITE"),
                                 phones.EVENT_TIMEOUT)
    answer_tags = {to_tag(d) for d in run.wire.sent(answerer_host, of_call(lambda d: status(d) == 200
                                                                          and method(d) == "INVITE"))}
    check(oks and {to_tag(d) for d in oks} == answer_tags and len(answer_tags) == 1,
          "call %d: the caller's 200s are tagged %s; the answering device's %s"
          % (serial, sorted({to_tag(d) for d in oks}), sorted(answer_tags)))
    stray = [d.start_line() for d in run.wire.received(caller_host, of_call(
        lambda d: status(d) == 487 or (status(d) and method(d) == "CANCEL")))]
    check(not stray, "call %d: the caller got %s" % (serial, stray))
    check(not run.wire.received(answerer_host, of_call(lambda d: d.start_line().startswith("CANCEL "))),
          "call %d: the device that answered got a CANCEL" % serial)

    # Media: the caller and the device that answered only.
    if isinstance(caller, phones.Linphone):
        # linphone has no sound card here: it sends RTP while it plays the file.
        caller.checked("incall-player-start %s %s" % (run.tone, call))
    if isinstance(answerer, phones.Baresip):
        wait(answerer, "rtp")
    twinkle = isinstance(answerer, phones.Twinkle)
    # With ALSA's null devices Twinkle itself sends next to nothing.
    to_answerer, to_caller = run.talk(answerer, caller, one_way=twinkle)
    hang_up(hangup_by, call)
    for phone in (caller, answerer):
        wait(phone, "closed")
    other_party = answerer if hangup_by is caller else caller
    line = DISCONNECT + "%s and %s" % (other_party.number, hangup_by.number)
    run.wait_console(line, run.expected.count(line) + 1)
    ended = time.monotonic()
    elsewhere = run.rtp(caller, other, began, ended) + run.rtp(other, caller, began, ended)
    check(elsewhere == 0, "call %d: %d RTP packets between the caller and the device that did not answer"
          % (serial, elsewhere))
    # Once cancelled, the other device hears no more of the call.
    late = sorted({d.start_line() for d in run.wire.received(other_host, of_call(
        lambda d: d.time >= answered and not d.start_line().startswith(("CANCEL ", "ACK ", "INVITE "))))})
    check(not late, "call %d: the device that did not answer got %s" % (serial, late))
    # The session's states as the devices' answers reached the server: a
    # 100 Trying makes it 1, a ringing 2, the answer 3, and it never goes
    # back (a device's 100 Trying after another's 180 leaves it ringing).
    state, lines = 0, []
    for d in run.wire.received(run.server_host, of_call(lambda d: 100 <= status(d) < 300 and method(d) == "INVITE")):
        step = 1 if status(d) == 100 else 2 if status(d) < 200 else 3
        if step > state:
            state = step
            lines.append("New Session state: %d" % step)
    lines += ["Session Created between %s and %s" % (caller.number, NUMBER), line]
    print("call %d: %s %s called %s; both devices rang (180s tagged %s); %s %s on %s answered; %s %s on %s got "
          "the CANCEL with %r, answered 200 and 487, the server ACKed the 487, the caller got neither; RTP %d "
          "packets %s->%s and %d back in %.1f s, none with the other device; %s hung up"
          % (serial, type(caller).__name__.lower(), caller.number, NUMBER, sorted(tags),
             type(answerer).__name__.lower(), NUMBER, answerer_host.addresses[0], type(other).__name__.lower(),
             NUMBER, other_host.addresses[0], REASON, to_answerer, caller.number, NUMBER, to_caller,
             lan_calls.TALK_TIME - lan_calls.SETTLE, type(hangup_by).__name__.lower()))
    print("call %d: the device that did not answer showed: %s" % (serial, how_it_stopped(other)))
    return lines


def linphone_flow(run):
    desk = run.baresip_device("a", "100-desk")
    laptop = run.baresip_device("b", "100-laptop")
    linphone = run.linphone("200", "c")
    for serial, (answerer, other, hangup_by) in enumerate(((desk, laptop, linphone), (laptop, desk, laptop)),
                                                          start=1):
        run.expected += forked_call(run, serial, linphone, answerer, other, hangup_by)
    run.finish()
    run.expected += finish_lines(run, "200")


def twinkle_flow(run):
    device = run.baresip_device("b", "100-baresip")
    twinkle = run.twinkle_device("c")
    caller = run.baresip("200", "a")
    # The caller hangs up the first call, Twinkle the second: the device's
    # BYE goes to the caller only.
    for serial, (answerer, other, hangup_by) in enumerate(((device, twinkle, caller), (twinkle, device, twinkle)),
                                                          start=1):
        run.expected += forked_call(run, serial, caller, answerer, other, hangup_by)
    run.finish()
    run.expected += finish_lines(run, "200")
    history(twinkle)


def finish_lines(run, caller):
    """The sign-outs as the phones quit, last started first: the caller, then
    the second device of 100 (one left), then the first (the number's end)."""
    second = run.devices[1]
    return ["unregister client: " + caller,
            "Device removed: %s at %s:%d (1 device)" % (NUMBER, run.host_of(second).addresses[0], second.sip_port),
            "unregister client: " + NUMBER]


def history(twinkle):
    """Twinkle's call history (written as it quits), for the report: per
    call its direction, when it was answered (0: never), why it ended and
    the final status of its INVITE."""
    path = os.path.join(twinkle.dir, ".twinkle", "twinkle.ch")
    try:
        with open(path, errors="replace") as f:
            rows = [line.rstrip("\n").split("|") for line in f if line.strip()]
    except OSError:
        rows = []
    if not rows or not rows[0][0].startswith("# "):
        print("twinkle's call history: %s" % (rows or "none"))
        return
    names = [rows[0][0][2:]] + rows[0][1:]
    for serial, row in enumerate(rows[1:], start=1):
        call = dict(zip(names, row))
        print("twinkle's call history, call %d: %s" % (serial, ", ".join(
            "%s=%s" % (key, call.get(key)) for key in ("direction", "time_answer", "rel_cause", "invite_resp_code",
                                                       "invite_resp_reason"))))


FLOWS = {"linphone": linphone_flow, "twinkle": twinkle_flow}


def run_flow(args, workdir):
    """The flow, then every check: the console's lines and the wire's, all
    reported together."""
    args.passwords = True
    extra = ["-r", interop.registry_with_passwords(args.server, workdir, lan_calls.PASSWORDS)]
    head = ["Registrations restored: 0", "Authentication: on (%d numbers with a password)" % len(lan_calls.PASSWORDS)]
    failed = []
    with lan.Lan() as net:
        run = ForkRun(args, workdir, net, extra)
        try:
            with run.server:
                try:
                    FLOWS[args.flow](run)
                finally:
                    run.finish()
                run.server.stop()
                refused = [line for line in run.server.console() if line.startswith("Authentication failed")]
                if refused:
                    failed.append("the server refused credentials: %s" % refused)
                try:
                    interop.compare_console(run.server.console(),
                                            head + list(interop.CONSOLE_FRAME) + run.expected)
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
