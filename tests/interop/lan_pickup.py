#!/usr/bin/env python3
"""Call pickup and attended transfer with real soft phones on the test LAN
(lan.py, lan_calls.py): the routed network of lan_calls.py (two subnets,
192.0.2.0/24 and 198.51.100.0/24, the server's host on .1 of each and
routing between them, the server on 0.0.0.0) with two more phone hosts,
every number with its password in the registry file and each phone given
its number's.

Flows:
  pickup    baresip 101 on 192.0.2.10 (answers by hand), linphone 200 on
            198.51.100.10, baresip 102 on 198.51.100.20. First 102 dials
            **101 while nothing rings: the server answers 480 (after the
            407 of the passwords), nothing reaches another phone, baresip
            shows the call closed with "480 Temporarily Unavailable" and
            the console says "Pickup: nothing rings for **101". Then
            linphone calls 101, which rings; 102 dials **101. The server
            sends 102's INVITE to linphone's device alone, for
            sip:200@<the server>, with `Replaces: <Call-ID of linphone's
            call>;to-tag=<linphone's From tag>;from-tag=<101's To
            tag>;early-only`. linphone shows it as an incoming call and
            rings (102 hears it); answered, it replaces its call to 101
            with it by itself: it ends that call, its CANCEL reaches 101,
            which stops ringing (its 487 is ACKed, linphone gets its own
            487). 102's call is established, RTP flows both ways between
            102 and linphone and none with 101; 102 hangs up. The console
            says "Pickup: 102 takes the call from 200 to 101".
  transfer  300 and 400 have two devices each: Twinkle 300 on
            198.51.100.10 and baresip 300 on 198.51.100.20, linphone 400
            on 192.0.2.20 and baresip 400 on 192.0.2.30; Twinkle 200 on
            192.0.2.10. Twinkle 200 calls 300 (both devices ring, Twinkle
            answers, baresip 300 gets the server's CANCEL with the Reason
            of an answer elsewhere), then consults 400 ("transfer -c 400":
            the first call on hold, both devices of 400 ring, linphone
            answers, baresip 400 is cancelled), then transfers
            ("transfer -c"): its REFER, whose Refer-To carries a Replaces
            for the consultation call, reaches Twinkle 300 alone; Twinkle
            300's INVITE to 400 with `Replaces: <consultation Call-ID>;
            to-tag=<linphone's tag>;from-tag=<Twinkle 200's tag>` reaches
            linphone alone, never baresip 400. linphone takes it and ends
            the consultation call; the call of 200 and 300 ends (300 or
            200 hangs up, whichever first); linphone's RTP reaches Twinkle
            300's audio port; linphone hangs up. After the transfer the
            baresip devices get nothing, and the answers to Twinkle 300's
            NOTIFYs and BYE in its call with 200 reach Twinkle 300.

Besides, every check of lan_calls.py on the wire holds (each phone is sent
SIP only from the server's address on its subnet, Contact lines name the
server, registrations and calls through their 401 and 407, no credentials
reach a phone), except the Contact check of the REGISTER replies that list
several devices of a number; and the console holds exactly the lines of
the registrations, the calls, the pickup and the sign-outs.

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
import lan_fork  # noqa: E402
import phones  # noqa: E402
from interop import Failure, check  # noqa: E402
from lan_calls import CALL_ID, DISCONNECT, SIP_PORT, field  # noqa: E402
from lan_fork import method, status, to_tag  # noqa: E402
from lan_group import session_states  # noqa: E402

PASSWORDS = {n: "lan-secret-" + n for n in ("101", "102", "200", "300", "400")}
PLACES = {"d": "192.0.2.20", "e": "192.0.2.30"}
TWINKLE_INCOMING = lan_fork.TWINKLE_INCOMING


def from_tag(d):
    found = re.search(r";tag=([^;>\s]+)", field(d, "from", "f"))
    return found.group(1) if found else ""


def of_call(call_id, predicate=lambda d: True):
    return lambda d: d.is_sip() and field(d, *CALL_ID) == call_id and predicate(d)


def is_request(name):
    return lambda d: d.start_line().startswith(name + " ")


def new_invite(since):
    """An INVITE that opens a dialog (no To tag), seen after since."""
    return lambda d: d.time >= since and d.is_sip() and is_request("INVITE")(d) and not to_tag(d)


def is_audio(d):
    """An RTP packet (version 2) of any payload type, the dynamic ones too
    (Twinkle and linphone agree on speex), not RTCP."""
    p = d.payload
    return len(p) > 12 and p[0] >> 6 == 2 and not 72 <= (p[1] & 0x7F) <= 76 and not d.is_sip()


def wait_true(predicate, what, timeout=phones.EVENT_TIMEOUT):
    check(interop.wait_for(predicate, timeout, interval=0.1), "%s did not happen within %ss" % (what, timeout))


class PickupRun(lan_calls.Run):
    """A run of lan_calls.py on the routed network with the third phone host
    (place "c", 198.51.100.20) and two more on the first subnet: "d"
    (192.0.2.20) and "e" (192.0.2.30). Numbers may have several devices."""

    def __init__(self, args, workdir, net, extra):
        super().__init__(args, workdir, net, routed=True, extra=extra, third=True)
        for place, address in sorted(PLACES.items()):
            self.places[place] = (net.host("phone" + place, [("lana", address + "/24")],
                                           gateway=lan_calls.SUBNET_A[0]), lan_calls.SUBNET_A[0])
        net.wait_ready()
        self.devices = {}  # number -> its phones, in the order registered
        self.unanswered = set()  # Call-IDs of calls that ended without an answer

    def password(self, number):
        return PASSWORDS[number]

    def registered(self, number):
        """The console's line for a phone that has just started: the
        number's first device, or one more."""
        phone = self.running[-1]
        devices = self.devices.setdefault(number, [])
        if not devices:
            line = "New Client: " + number
        else:
            line = "New device: %s at %s:%d (%d devices)" % (number, self.host_of(phone).addresses[0],
                                                             phone.sip_port, len(devices) + 1)
        devices.append(phone)
        self.wait_console(line)
        self.expected.append(line)

    def baresip_device(self, number, place, name):
        """baresip as one of several devices of number (its folder
        baresip-<name>); it answers when told to."""
        host, server_address = self.places[place]
        phone = self._started(phones.Baresip(self.args.baresip, number, SIP_PORT, self.workdir, self.tone,
                                             self.taken, answer=False, host=host, address=host.addresses[0],
                                             server=server_address, password=self.password(number), name=name),
                              host, server_address)
        phone.connect()
        self.registered(number)
        return phone

    def lists_devices(self, d):
        """Left out of judge()'s Contact check: the REGISTER replies that
        list a number's devices, the ACK of a call that ended unanswered
        (the ACK of a 487 ends the transaction hop by hop: its Contact is
        the caller's own, relayed as it came, and names nobody's target),
        the answer to a BYE (it ends the dialog, and the server passes its
        Contact on as it came: after the transfer either side of the
        transferred call may hang up first), and the server's own answer to
        a SUBSCRIBE of an event it does not serve (the REFER's subscription,
        ended as the call ends), which carries the Contact line of the
        SUBSCRIBE it answers, as that answer always has."""
        if d.start_line().startswith("ACK ") and field(d, *CALL_ID) in self.unanswered:
            return True
        if d.start_line().startswith("SIP/2.0 2") and (field(d, "cseq").endswith(" BYE")
                                                     or field(d, "cseq").endswith(" SUBSCRIBE")):
            return True
        return (d.start_line().startswith("SIP/2.0 200 ") and field(d, "cseq").endswith(" REGISTER")
                and len(lan_fork.contact_lines(d)) >= 2)

    def challenges(self, phone, host, server):
        """lan_calls.py's password checks, but a call that ended unanswered
        (a pickup of nothing, a cancelled call) ends with no 200 after its
        407: its final answer was another."""
        return [failure for failure in super().challenges(phone, host, server)
                if not (failure.endswith("no 200 after the 407")
                        and any(" INVITE %s:" % call in failure for call in self.unanswered))]

    def server_for(self, phone):
        return next(s for p, _, s in self.phones if p is phone)

    def quit_lines(self):
        """The sign-outs as the phones quit, last started first: a number's
        devices but its first one leave as "Device removed", the last one
        as "unregister client"."""
        lines = []
        left = {number: list(devices) for number, devices in self.devices.items()}
        for phone in reversed(self.running):
            devices = left[phone.number]
            devices.remove(phone)
            if devices:
                host = self.host_of(phone)
                lines.append("Device removed: %s at %s:%d (%d device%s)" % (
                    phone.number, host.addresses[0], phone.sip_port, len(devices), "" if len(devices) == 1 else "s"))
            else:
                lines.append("unregister client: " + phone.number)
        return lines


def twinkle_lines(phone, start=0):
    """Twinkle's console lines (from line start on), without its prompt and
    SIP dumps, for checks and the report."""
    return [line.strip() for line in phone.output().splitlines()[start:]
            if line.strip() and not line.startswith(("<", "Twinkle>"))]


def closed_reason(phone, count):
    """baresip's param of its count-th CALL_CLOSED event."""
    events = [e for e in phone.events if e.get("type") == "CALL_CLOSED"]
    return events[count - 1].get("param") if len(events) >= count else None


def pickup_nothing_rings(run, picker, others):
    """picker dials **<number> while no call rings: 480, nothing reaches
    another phone. Returns the console lines."""
    began = time.monotonic()
    code = "**101"
    picker_host = run.host_of(picker)
    picker.command("dial", code)
    picker.wait_event("CALL_CLOSED", 1, "the pickup with nothing ringing ends")
    reason = closed_reason(picker, 1)
    check(reason and "480" in reason, "baresip %s closed the pickup with %r; expected a 480" % (picker.number, reason))
    finals = run.wire.received(picker_host, lambda d: d.time >= began and d.is_sip() and status(d) >= 200
                               and method(d) == "INVITE")
    codes = [status(d) for d in finals]
    run.unanswered.update(field(d, *CALL_ID) for d in finals)
    check(codes[-1:] == [480] and 200 not in codes,
          "baresip %s got the answers %s to %s; expected a 480 last" % (picker.number, codes, code))
    for other in others:
        stray = run.wire.received(run.host_of(other), new_invite(began))
        check(not stray, "%s got an INVITE from the pickup with nothing ringing" % other.number)
    print("pickup with nothing ringing: baresip %s dialled %s, got %s, showed CALL_CLOSED %r"
          % (picker.number, code, [d.start_line() for d in finals], reason))
    return ["Pickup: nothing rings for " + code]


def linphone_events(phone):
    """linphone's call events popped so far, for the report."""
    return [(e.get("Id"), e.get("Event")) for e in phone.events if e.get("Event")]


def linphone_count(phone, state):
    return sum(1 for e in phone.events if e.get("Event") == state)


def canceled_elsewhere(run, phone, call_id, what):
    """phone, a device that rang and did not answer, stopped ringing on the
    server's CANCEL with the Reason of an answer elsewhere; its 487 was
    ACKed by the server."""
    host = run.host_of(phone)
    cancels = run.wire.wait_received(host, of_call(call_id, is_request("CANCEL")), phones.EVENT_TIMEOUT)
    check(cancels, "%s: %s got no CANCEL" % (what, phone.number))
    reasons = {field(d, "reason") for d in cancels}
    check(reasons == {lan_fork.REASON}, "%s: the CANCEL's Reason lines %s; expected %r" % (what, reasons, lan_fork.REASON))
    wait_true(lambda: run.wire.sent(host, of_call(call_id, lambda d: status(d) == 487)), "%s: the 487" % what)
    terminated = run.wire.sent(host, of_call(call_id, lambda d: status(d) == 487))
    acks = run.wire.wait_received(host, of_call(call_id, is_request("ACK")), phones.EVENT_TIMEOUT)
    check(acks and all(to_tag(d) == to_tag(terminated[0]) for d in acks),
          "%s: the 487 was ACKed %d times, To tags %s (its own %r)"
          % (what, len(acks), [to_tag(d) for d in acks], to_tag(terminated[0])))


def pickup_flow(run):
    callee = run.baresip("101", "a", answer=False)
    linphone = run.linphone("200", "b")
    picker = run.baresip("102", "c", answer=False)
    linphone_host, callee_host, picker_host = (run.host_of(p) for p in (linphone, callee, picker))
    server_addresses = set(run.server_host.addresses)

    run.expected += pickup_nothing_rings(run, picker, (callee, linphone))

    # linphone calls 101, which rings.
    began = time.monotonic()
    first = linphone.checked("call sip:%s@%s:%d" % (callee.number, run.server_for(linphone), SIP_PORT)).get("Id")
    callee.wait_event("CALL_INCOMING", 1, "101 rings")
    linphone.wait_event("LinphoneCallOutgoingRinging", 1, "linphone hears 101 ringing")
    invites = run.wire.wait_received(callee_host, new_invite(began), phones.EVENT_TIMEOUT)
    check(invites, "no INVITE reached 101")
    first_call = field(invites[0], *CALL_ID)
    run.unanswered.add(first_call)
    rang = run.wire.wait_received(linphone_host, of_call(first_call, lambda d: status(d) == 180),
                                  phones.EVENT_TIMEOUT)
    check(rang, "linphone did not get 101's 180")
    callee_tag = to_tag(rang[0])
    caller_tag = from_tag(run.wire.sent(linphone_host, of_call(first_call, is_request("INVITE")))[0])
    check(callee_tag and caller_tag, "the tags of the call to 101: linphone's %r, 101's %r" % (caller_tag, callee_tag))

    # 102 dials **101: its INVITE reaches the caller's device alone.
    picked = time.monotonic()
    picker.command("dial", "**101")
    replacing = run.wire.wait_received(linphone_host, new_invite(picked), phones.EVENT_TIMEOUT)
    check(replacing, "102's pickup did not reach linphone 200")
    invite = replacing[0]
    pickup_call = field(invite, *CALL_ID)
    check(pickup_call != first_call, "the pickup came on the Call-ID of the call to 101")
    replaces = field(invite, "replaces")
    wanted = "%s;to-tag=%s;from-tag=%s;early-only" % (first_call, caller_tag, callee_tag)
    check(replaces == wanted, "linphone got Replaces %r; expected %r" % (replaces, wanted))
    uri = invite.start_line().split(" ")[1]
    found = re.fullmatch(r"sip:200@([0-9.]+)(:%d)?" % SIP_PORT, uri)
    check(found and found.group(1) in server_addresses, "the pickup reached linphone for %r" % uri)
    pickup = linphone.wait_event("LinphoneCallIncomingReceived", 1, "linphone shows the pickup")
    picker.wait_event("CALL_RINGING", 1, "102 hears linphone ringing")
    check(not run.wire.received(callee_host, new_invite(picked)), "the pickup reached 101 too")
    check(not run.wire.sent(linphone_host, of_call(first_call, is_request("CANCEL"))),
          "linphone cancelled its call to 101 by itself")

    # linphone shows the pickup as an incoming call and rings; answered, it
    # replaces its own early dialog with it: it cancels its call to 101.
    linphone.checked("answer %s" % pickup)
    picker.wait_event("CALL_ESTABLISHED", 1, "102's pickup answered")
    linphone.wait_event("LinphoneCallStreamsRunning", 1, "linphone's pickup call established")
    linphone.wait_popped(lambda e: e.get("Event") == "LinphoneCallEnd" and e.get("Id") == first, 1,
                         "linphone ends its call to 101 (LinphoneCallEnd)")
    check(run.wire.wait_received(callee_host, of_call(first_call, is_request("CANCEL")), phones.EVENT_TIMEOUT)
          and run.wire.sent(linphone_host, of_call(first_call, is_request("CANCEL"))),
          "linphone's CANCEL of its call to 101 did not reach 101")
    callee.wait_event("CALL_CLOSED", 1, "101 stops ringing")
    cancels = run.wire.wait_received(callee_host, of_call(first_call, is_request("CANCEL")), phones.EVENT_TIMEOUT)
    check(cancels, "101 got no CANCEL")
    wait_true(lambda: run.wire.sent(callee_host, of_call(first_call, lambda d: status(d) == 487)), "101's 487")
    terminated = run.wire.sent(callee_host, of_call(first_call, lambda d: status(d) == 487))
    acks = run.wire.wait_received(callee_host, of_call(first_call, is_request("ACK")), phones.EVENT_TIMEOUT)
    check(acks and all(to_tag(d) == to_tag(terminated[0]) for d in acks),
          "101's 487 was ACKed %d times, To tags %s (its own %r)"
          % (len(acks), [to_tag(d) for d in acks], to_tag(terminated[0])))
    check(run.wire.wait_received(linphone_host, of_call(first_call, lambda d: status(d) == 487), phones.EVENT_TIMEOUT),
          "linphone got no 487 for its call to 101")
    check(not run.wire.received(callee_host, of_call(pickup_call)), "101 got messages of the pickup call")

    # Media between 102 and linphone (which sends while it plays the file).
    linphone.checked("incall-player-start %s %s" % (run.tone, pickup))
    picker.wait_event("CALL_RTPESTAB", 1, "RTP from linphone at 102")
    to_linphone, to_picker = run.talk(linphone, picker)
    picker.command("hangup")
    picker.wait_event("CALL_CLOSED", 2, "102 ends the pickup call")
    linphone.wait_event("LinphoneCallReleased", 2, "linphone's calls ended")
    # The session names the code 102 dialled, as its BYE does.
    line = DISCONNECT + "**101 and 102"
    run.wait_console(line)
    ended = time.monotonic()
    with_callee = sum(run.rtp(x, y, began, ended) for x, y in ((callee, picker), (picker, callee), (callee, linphone),
                                                              (linphone, callee)))
    check(with_callee == 0, "%d RTP packets with 101, which never answered" % with_callee)
    run.expected += session_states(run, first_call) + ["Pickup: 102 takes the call from 200 to 101"]
    run.expected += session_states(run, pickup_call) + [
        "Session Created between 102 and 200",
        "Session has been disconnected between 200 and 101 because 200 canceled the session.", line]
    print("pickup: linphone 200 called 101 (Call-ID %s, its tag %s, 101's %s); baresip 102 dialled **101; "
          "linphone got the INVITE for %s with Replaces %r, showed it as an incoming call and rang; answered, it "
          "cancelled its call to 101 (101's 487 and its ACK, linphone's own 487); RTP %d packets "
          "102->200 and %d back; 102 hung up" % (first_call, caller_tag, callee_tag, uri, replaces, to_linphone,
                                                 to_picker))
    print("pickup: linphone showed %s" % linphone_events(linphone))
    print("pickup: 101 showed CALL_CLOSED %r; 102 showed CALL_CLOSED %r"
          % (closed_reason(callee, 1), closed_reason(picker, 2)))
    run.expected += run.quit_lines()
    run.finish()


class TransfereeTwinkle(phones.Twinkle):
    """Twinkle that follows a REFER without asking its user (its profile
    says ask_user_to_refer=no; asked, twinkle-console rejects it)."""

    def __init__(self, *args, **kwargs):
        plain = phones.twinkle_profile
        phones.twinkle_profile = lambda *a, **k: plain(*a, **k) + "ask_user_to_refer=no\n"
        try:
            super().__init__(*args, **kwargs)
        finally:
            phones.twinkle_profile = plain


def twinkle_device(run, number, place, kind=phones.Twinkle):
    host, server_address = run.places[place]
    phone = run._started(kind(run.args.twinkle, number, SIP_PORT, run.workdir, run.taken, host=host,
                              server=server_address, password=run.password(number)), host, server_address)
    run.registered(number)
    phone.wait_output("registration succeeded", 1, "registration")
    return phone


def transfer_flow(run):
    transferor = twinkle_device(run, "200", "a")
    desk = twinkle_device(run, "300", "b", TransfereeTwinkle)
    laptop = run.baresip_device("300", "c", "300-laptop")
    target = run.linphone("400", "d")
    other = run.baresip_device("400", "e", "400-laptop")
    hosts = {p: run.host_of(p) for p in (transferor, desk, laptop, target, other)}

    # 200 calls 300: both devices ring, Twinkle answers.
    began = time.monotonic()
    transferor.send("call 300")
    laptop.wait_event("CALL_INCOMING", 1, "300's baresip rings")
    desk.wait_output(TWINKLE_INCOMING, 1, "300's Twinkle rings")
    desk.send("answer")
    transferor.wait_output("far end answered call.", 1, "300 answered")
    laptop.wait_event("CALL_CLOSED", 1, "300's baresip stops ringing")
    got = run.wire.received(hosts[desk], new_invite(began))
    check(got, "no INVITE reached 300's Twinkle")
    call_b = field(got[0], *CALL_ID)
    canceled_elsewhere(run, laptop, call_b, "the call to 300")

    # The consultation call: 200 holds 300 and calls 400, linphone answers.
    consulted = time.monotonic()
    transferor.send("transfer -c 400")
    transferor.wait_output("Line 2: setup consultation call.", 1, "the consultation call")
    other.wait_event("CALL_INCOMING", 1, "400's baresip rings")
    consultation = target.wait_event("LinphoneCallIncomingReceived", 1, "400's linphone rings")
    target.checked("answer %s" % consultation)
    transferor.wait_output("Line 2: far end answered call.", 1, "400 answered")
    other.wait_event("CALL_CLOSED", 1, "400's baresip stops ringing")
    got = run.wire.received(hosts[target], new_invite(consulted))
    check(got, "no INVITE reached 400's linphone")
    call_c = field(got[0], *CALL_ID)
    canceled_elsewhere(run, other, call_c, "the consultation call")
    transferor_tag = from_tag(got[0])
    answers = run.wire.sent(hosts[target], of_call(call_c, lambda d: status(d) == 200 and method(d) == "INVITE"))
    check(answers, "linphone sent no 200 OK to the consultation call")
    target_tag = to_tag(answers[0])

    # The transfer: the REFER reaches 300's Twinkle alone, its INVITE with
    # Replaces reaches 400's linphone alone.
    transferred = time.monotonic()
    transferor.send("transfer -c")
    refers = run.wire.wait_received(hosts[desk], lambda d: d.time >= transferred and d.is_sip()
                                    and is_request("REFER")(d), phones.EVENT_TIMEOUT)
    check(refers and field(refers[0], *CALL_ID) == call_b, "the REFER did not reach 300's Twinkle on its call")
    refer_to = field(refers[0], "refer-to", "r")
    check("Replaces=" in refer_to and call_c.split("@")[0] in refer_to,
          "the REFER's Refer-To %r does not name the consultation call %s" % (refer_to, call_c))
    sent = run.wire.wait_received(hosts[target], new_invite(transferred), phones.EVENT_TIMEOUT)
    check(sent, "no INVITE reached 400's linphone after the REFER\n%s" % interop.tail(desk.out_path))
    invite = sent[0]
    call_t = field(invite, *CALL_ID)
    check(run.wire.sent(hosts[desk], of_call(call_t, is_request("INVITE"))),
          "the INVITE that reached linphone is not 300's Twinkle's")
    replaces = lan_replaces(field(invite, "replaces"))
    check(replaces == (call_c, target_tag, transferor_tag),
          "linphone got Replaces %r; expected the consultation call %s, to-tag %s, from-tag %s"
          % (field(invite, "replaces"), call_c, target_tag, transferor_tag))
    uri = invite.start_line().split(" ")[1]
    check(re.fullmatch(r"sip:400@[0-9.]+(:%d)?" % SIP_PORT, uri), "the transferred call reached linphone for %r" % uri)
    transfer = target.wait_event("LinphoneCallIncomingReceived", 2, "linphone gets the transferred call")
    target.wait_event("LinphoneCallStreamsRunning", 2, "linphone takes the transferred call")
    target.wait_event("LinphoneCallEnd", 1, "linphone ends the consultation call")
    desk.wait_output("far end answered call.", 1, "300's Twinkle shows the transferred call answered")
    transferor.wait_output("Line 2: far end ended call.", 1, "the consultation call ended by 400")
    # The call between 200 and 300 ends: 300's Twinkle hangs up once the
    # transferred call is answered, 200's as it hears so (whichever first).
    wait_true(lambda: any(text in transferor.output() for text in ("Line 1: far end ended call.",
                                                                  "Line 1: call ended.")),
              "the end of 200's call with 300 on its Twinkle")
    # 300 and 400 talk (linphone sends while it plays the file), 400 hangs up.
    target.checked("incall-player-start %s %s" % (run.tone, transfer))
    port = phones.audio_port(invite)
    talk_began = time.monotonic()
    time.sleep(lan_calls.TALK_TIME)
    to_desk = len(run.wire.received(hosts[desk], lambda d: d.src[0] == hosts[target].addresses[0]
                                    and d.dst == (hosts[desk].addresses[0], port) and is_audio(d)
                                    and d.time >= talk_began + lan_calls.SETTLE))
    check(to_desk >= lan_calls.MIN_RTP, "%d RTP packets from 400's linphone reached 300's Twinkle's audio port %s "
          "in %.1f s" % (to_desk, port, lan_calls.TALK_TIME - lan_calls.SETTLE))
    target.checked("terminate %s" % transfer)
    desk.wait_output("far end ended call.", 1, "300's Twinkle shows 400 hanging up")
    target.wait_event("LinphoneCallEnd", 2, "linphone's calls ended")
    line = DISCONNECT + "300 and 400"
    run.wait_console(line)
    ended = time.monotonic()
    for phone in (laptop, other):
        packets = len(run.wire.received(hosts[phone], lambda d: began <= d.time <= ended and is_audio(d)))
        check(packets == 0, "%d RTP packets reached %s's baresip, which never answered" % (packets, phone.number))
    # 300's Twinkle's requests to 200 in their call after the transfer (the
    # NOTIFYs of its progress, its BYE): 200's answers reach it.
    unanswered = []
    for name in ("NOTIFY", "BYE"):
        sent_cseqs = {field(d, "cseq") for d in run.wire.sent(hosts[desk], of_call(call_b, is_request(name)))}
        answered = {field(d, "cseq") for d in run.wire.received(hosts[desk], of_call(
            call_b, lambda d: status(d) >= 200 and method(d) == name))}
        unanswered += sorted(sent_cseqs - answered)
    misrouted = sorted({"%s (%s)" % (d.start_line(), field(d, "cseq")) for d in run.wire.received(
        hosts[laptop], of_call(call_b, lambda d: d.time >= transferred))})
    check(not unanswered and not misrouted,
          "300's Twinkle got no answer to %s of its requests to 200 after the transfer; 300's baresip got %s"
          % (unanswered, misrouted))
    for phone in (laptop, other):
        stray = run.wire.received(hosts[phone], lambda d: d.time >= transferred and d.is_sip()
                                  and not field(d, "cseq").endswith("REGISTER"))
        check(not stray, "%s's baresip got %s after the transfer" % (phone.number,
                                                                     sorted({d.start_line() for d in stray})))
    check(not run.wire.received(hosts[laptop], of_call(call_b, is_request("REFER"))), "the REFER reached 300's baresip")

    byes = run.wire.received(run.server_host, of_call(call_b, is_request("BYE")))
    check(byes, "no BYE ended the call between 200 and 300")
    by_transferor = byes[0].src[0] == hosts[transferor].addresses[0]
    first_bye = DISCONNECT + ("300 and 200" if by_transferor else "200 and 300")
    run.expected += session_states(run, call_b) + ["Session Created between 200 and 300"]
    run.expected += session_states(run, call_c) + ["Session Created between 200 and 400"]
    run.expected += session_states(run, call_t) + [
        "Session Created between 300 and 400", DISCONNECT + "200 and 400", first_bye, line]
    print("transfer: twinkle 200 called 300 (Call-ID %s), 300's Twinkle answered, its baresip got the CANCEL; "
          "200 consulted 400 (Call-ID %s, tags %s/%s), 400's linphone answered, its baresip got the CANCEL; "
          "200's REFER (Refer-To %s) reached 300's Twinkle, whose INVITE (Call-ID %s, for %s, Replaces %r) "
          "reached 400's linphone alone; %s ended the call of 200 and 300; RTP %d packets 400->300; 400 hung up"
          % (call_b, call_c, transferor_tag, target_tag, refer_to, call_t, uri, field(invite, "replaces"),
             "200" if by_transferor else "300", to_desk))
    print("transfer: 200 showed %r" % [x for x in twinkle_lines(transferor) if x.startswith("Line ")])
    print("transfer: 300's Twinkle showed %r" % [x for x in twinkle_lines(desk) if x.startswith(("Line ", "Transfer"))])
    print("transfer: 400's linphone showed %s" % linphone_events(target))
    print("transfer: the baresip devices showed CALL_CLOSED %r (300) and %r (400)"
          % (closed_reason(laptop, 1), closed_reason(other, 1)))
    run.expected += run.quit_lines()
    run.finish()


def lan_replaces(value):
    """(Call-ID, to-tag, from-tag) of a Replaces value."""
    parts = [p.strip() for p in value.split(";")]
    params = dict(p.partition("=")[::2] for p in parts[1:])
    return parts[0], params.get("to-tag"), params.get("from-tag")


FLOWS = {"pickup": pickup_flow, "transfer": transfer_flow}


def run_flow(args, workdir):
    args.passwords = True
    registry = interop.registry_with_passwords(args.server, workdir, PASSWORDS)
    head = ["Registrations restored: 0", "Authentication: on (%d numbers with a password)" % len(PASSWORDS)]
    failed = []
    with lan.Lan() as net:
        run = PickupRun(args, workdir, net, ["-r", registry])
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
