#!/usr/bin/env python3
"""What phones do in a working day besides plain calls, with real soft
phones against KorvalinVoIP on 127.0.0.1. Every SIP message and RTP packet
on the loopback is recorded, so that each flow is judged on the wire as
well as by the phones and the server's console.

Flows:
  hold        baresip 100 calls baresip 200, which answers by itself. 100
              puts the call on hold (re-INVITE with a=sendonly), the audio
              stops, 100 resumes (a=sendrecv) and RTP flows both ways
              again; then 200 does the same; 100 hangs up.
  decline     baresip 100 calls linphone 300, which declines ("603
              Decline"); baresip sees the call end with the decline at once,
              and linphone gets the ACK.
  message     instant messages: baresip 100 to baresip 200, baresip 100 to
              linphone 300 and linphone 300 to baresip 100; each arrives and
              its 200 OK reaches the sender.
  unregister  linphone 300 unregisters (an "Expires: 0" header line and no
              expires parameter in its Contact line); the server writes
              "unregister client: 300", and a call to 300 is answered 404.
  twinkle     Twinkle 400, a third SIP stack, registers, calls baresip 200
              (RTP reaches both; with ALSA's null devices Twinkle itself
              sends hardly any), hangs up, unregisters every contact
              ("Contact: *"), registers again and quits, which unregisters
              it ("expires=0" in its Contact line). Its PUBLISH of its
              presence is refused by the server with 405 and not relayed.
  restart     baresip 100 is killed (SIGKILL: it cannot unregister) and
              started again on another SIP port; its REGISTER moves the
              registration ("Client moved: 100"), and a call from baresip
              200 reaches the new phone.
  stranger    a baresip on another address (192.0.2.1) claims 100, which
              baresip 100 holds: each of its REGISTERs is answered "403
              Forbidden" at its own address with the line "Registration
              refused: ...", and a call from 200 still reaches the first
              phone.
  passwords   Twinkle 400 and baresip 200 with passwords (auth_pass): both
              register through a 401, Twinkle calls 200 through a 407, and
              the callee never sees Twinkle's credentials.

Each flow runs in a network namespace of its own, whose loopback also has a
documentation-range address with a default route into the loopback (see
interop.isolate_network): liblinphone needs a route that is not the
loopback's to keep its registration."""

import collections
import os
import subprocess
import sys
import time

# The shared modules sit beside this file; leave no byte code in the sources.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import interop  # noqa: E402
import phones  # noqa: E402
from interop import check  # noqa: E402

HOLD_TIME = 1.5      # seconds a call stays on hold, and talks after the resume
SETTLE = 0.3         # seconds for packets sent before a change to arrive
MIN_RX_PACKETS = 20  # 20 ms packets: well below what HOLD_TIME brings
DECLINE_BOUND = 5.0  # seconds; without the relay the caller waits for its own timer (~32 s)
DISCONNECT = "Session has been disconnected between "


class Run:
    """One flow: the server, the recorded wire, the phones started (ended in
    reverse order) and the console lines expected besides the frame."""

    def __init__(self, args, workdir, server, wire):
        self.args = args
        self.workdir = workdir
        self.server = server
        self.wire = wire
        self.taken = {server.port}
        self.tone = phones.tone_file(workdir)
        self.phones = []   # every phone started, for the report
        self.running = []  # those not ended yet
        self.expected = []

    def baresip(self, number, answer=False, contacts=(), line="New Client: ", **where):
        """A baresip phone, once the server has written line + number for
        its registration; where: its address and folder name (Baresip)."""
        phone = phones.Baresip(self.args.baresip, number, self.server.port, self.workdir, self.tone,
                               self.taken, answer=answer, contacts=contacts, **where)
        self._started(phone)
        phone.connect()
        if line is not None:
            self.wait_console(line + number)
            self.expected.append(line + number)
        return phone

    def _started(self, phone):
        self.phones.append(phone)
        self.running.append(phone)

    def linphone(self, number):
        phone = phones.Linphone(self.args.linphone, self.workdir, self.taken, account=(number, self.server.port))
        self._started(phone)
        phone.connect()
        self.wait_console("New Client: " + number)
        self.expected.append("New Client: " + number)
        return phone

    def twinkle(self, number, password=None):
        phone = phones.Twinkle(self.args.twinkle, number, self.server.port, self.workdir, self.taken,
                               password=password)
        self._started(phone)
        self.wait_console("New Client: " + number)
        self.expected.append("New Client: " + number)
        return phone

    def wait_console(self, line, count=1):
        check(interop.wait_for(lambda: self.server.console().count(line) >= count, phones.EVENT_TIMEOUT),
              "server did not write %r (#%d) within %ss" % (line, count, phones.EVENT_TIMEOUT))

    def wait_sip(self, what, predicate, count=1):
        """Waits until count SIP messages on the wire match; returns them."""
        seen = self.wire.wait(lambda d: d.is_sip() and predicate(d), phones.EVENT_TIMEOUT, count)
        check(len(seen) >= count, "on the wire: %s did not happen within %ss" % (what, phones.EVENT_TIMEOUT))
        return seen

    def rtp(self, dst_port, start, end):
        """RTP packets that arrived at dst_port between start and end."""
        return len(self.wire.datagrams(lambda d: d.dst[1] == dst_port and start <= d.time <= end
                                       and phones.is_rtp(d)))

    def finish(self):
        """Ends the phones, last started first; a quitting phone unregisters."""
        while self.running:
            self.running.pop().quit()

    def report(self):
        """What each phone sent to the server, by method or status line."""
        for phone in self.phones:
            sent = collections.Counter(
                d.start_line().split(" sip:")[0] if not d.start_line().startswith("SIP/2.0") else d.start_line()
                for d in self.wire.sip(lambda d: d.src[1] == phone.sip_port and d.dst[1] == self.server.port))
            print("%s %s sent: %s" % (type(phone).__name__.lower(), phone.number,
                                      ", ".join("%s x%d" % kv for kv in sorted(sent.items()))))


def is_request(method):
    return lambda d: d.start_line().startswith(method + " ")


def is_offer(port, direction, since):
    """An INVITE arriving at port after since, whose SDP has the direction."""
    return lambda d: (d.dst[1] == port and d.time >= since and is_request("INVITE")(d)
                      and "a=%s" % direction in d.body())


def is_answer(port, direction, since):
    """A 200 OK to an INVITE arriving at port after since, whose SDP has the
    direction."""
    return lambda d: (d.dst[1] == port and d.time >= since and is_response(200, "INVITE")(d)
                      and "a=%s" % direction in d.body())


def is_response(code, method=None):
    return lambda d: (d.start_line().startswith("SIP/2.0 %d " % code)
                      and (method is None or (d.header("CSeq") or "").endswith(" " + method)))


def to_port(port, predicate):
    return lambda d: d.dst[1] == port and predicate(d)


def hold_flow(run):
    callee = run.baresip("200", answer=True)
    caller = run.baresip("100")
    caller.command("dial", callee.number)
    for phone in (caller, callee):
        phone.wait_event("CALL_ESTABLISHED", 1, "call established")
        phone.wait_event("CALL_RTPESTAB", 1, "RTP received")
    # Each phone's RTP port, from the offer and the answer it sent.
    offer = run.wait_sip("the INVITE reaching 200", to_port(callee.sip_port, is_request("INVITE")))[0]
    answer = run.wait_sip("the 200 OK reaching 100", to_port(caller.sip_port, is_response(200, "INVITE")))[0]
    rtp_port = {caller: phones.audio_port(offer), callee: phones.audio_port(answer)}
    check(None not in rtp_port.values(), "no audio port in the offer or the answer")

    for holder, other in ((caller, callee), (callee, caller)):
        asked = time.monotonic()
        holder.command("hold")
        run.wait_sip("%s's hold (a=sendonly) reaching %s" % (holder.number, other.number),
                     is_offer(other.sip_port, "sendonly", asked))
        run.wait_sip("%s's answer (a=recvonly) reaching %s" % (other.number, holder.number),
                     is_answer(holder.sip_port, "recvonly", asked))
        held = time.monotonic()
        time.sleep(HOLD_TIME)
        quiet = run.rtp(rtp_port[holder], held + SETTLE, time.monotonic())
        check(quiet == 0, "%s sent %d RTP packets to %s while on hold" % (other.number, quiet, holder.number))

        asked = time.monotonic()
        holder.command("resume")
        run.wait_sip("%s's resume (a=sendrecv) reaching %s" % (holder.number, other.number),
                     is_offer(other.sip_port, "sendrecv", asked))
        run.wait_sip("%s's answer (a=sendrecv) reaching %s" % (other.number, holder.number),
                     is_answer(holder.sip_port, "sendrecv", asked))
        resumed = time.monotonic()
        time.sleep(HOLD_TIME)
        now = time.monotonic()
        to_holder = run.rtp(rtp_port[holder], resumed + SETTLE, now)
        to_other = run.rtp(rtp_port[other], resumed + SETTLE, now)
        check(to_holder >= MIN_RX_PACKETS and to_other >= MIN_RX_PACKETS,
              "after %s resumed: RTP packets %s->%s %d, %s->%s %d; expected at least %d each way"
              % (holder.number, other.number, holder.number, to_holder, holder.number, other.number,
                 to_other, MIN_RX_PACKETS))
        print("%s held the call: RTP %s->%s stopped (%d packets in %.1f s); after the resume %d and %d "
              "packets in %.1f s each way" % (holder.number, other.number, holder.number, quiet,
                                             HOLD_TIME - SETTLE, to_holder, to_other, HOLD_TIME - SETTLE))

    caller.command("hangup")
    for phone in (caller, callee):
        phone.wait_event("CALL_CLOSED", 1, "call ended")
    run.wait_console(DISCONNECT + "200 and 100")
    # baresip sends no 100 Trying; the re-INVITEs change no session state.
    run.expected += ["New Session state: 2", "New Session state: 3", "Session Created between 100 and 200",
                     DISCONNECT + "200 and 100"]
    run.finish()
    run.expected += ["unregister client: 100", "unregister client: 200"]


def decline_flow(run):
    caller = run.baresip("100")
    linphone = run.linphone("300")
    caller.command("dial", linphone.number)
    call_id = linphone.wait_event("LinphoneCallIncomingReceived", 1, "incoming call")
    caller.wait_event("CALL_RINGING", 1, "ringing")
    # linphone-daemon has no decline: terminate on a ringing call sends 603.
    declined = time.monotonic()
    linphone.checked("terminate %s" % call_id)
    caller.wait_event("CALL_CLOSED", 1, "call declined")
    after = time.monotonic() - declined
    closed = [e for e in caller.events if e.get("type") == "CALL_CLOSED"][0]
    check("603" in closed.get("param", ""), "baresip ended the call with %r, not the decline" % closed.get("param"))
    check(after < DECLINE_BOUND, "baresip saw the decline after %.1f s" % after)
    run.wait_sip("the 603 reaching baresip", to_port(caller.sip_port, is_response(603, "INVITE")))
    run.wait_sip("baresip's ACK reaching linphone", to_port(linphone.sip_port, is_request("ACK")))
    linphone.wait_event("LinphoneCallReleased", 1, "declined call released")
    print("linphone declined: baresip saw the call end with %r %.2f s later" % (closed.get("param"), after))
    line = DISCONNECT + "100 and 300 because 300 answered 603 Decline"
    run.wait_console(line)
    # linphone answers with 100 Trying and 180 Ringing.
    run.expected += ["New Session state: 1", "New Session state: 2", line]
    run.finish()
    run.expected += ["unregister client: 100", "unregister client: 300"]


def message_flow(run):
    first = run.baresip("100", contacts=["200", "300"])
    second = run.baresip("200")
    linphone = run.linphone("300")

    def delivered(sender, receiver, text):
        arrived = run.wait_sip("%s's message reaching %s" % (sender.number, receiver.number),
                               to_port(receiver.sip_port, lambda d: is_request("MESSAGE")(d) and text in d.body()))
        call_id = arrived[0].header("Call-ID")
        run.wait_sip("the 200 OK for %s's message reaching %s" % (sender.number, sender.number),
                     to_port(sender.sip_port, lambda d: is_response(200, "MESSAGE")(d)
                             and d.header("Call-ID") == call_id))
        print("message %s -> %s arrived, its 200 OK came back" % (sender.number, receiver.number))

    # baresip sends messages to its current contact: 200, then 300.
    first.command("message", "hello two hundred")
    delivered(first, second, "hello two hundred")
    first.command("contact_next")
    first.command("message", "hello linphone")
    delivered(first, linphone, "hello linphone")
    received = linphone.wait_popped(lambda e: e.get("Event-type") == "message-received", 1, "message received")
    print("linphone reported: %s" % received)

    sent = linphone.checked("message sip:%s@%s:%d hello baresip"
                            % (first.number, interop.LOOPBACK, run.server.port)).get("Id")
    delivered(linphone, first, "hello baresip")
    linphone.wait_popped(lambda e: e.get("Event-type") == "message-state-changed" and e.get("Id") == sent
                         and e.get("State") == "LinphoneChatMessageStateDelivered", 1, "message delivered")
    run.finish()
    run.expected += ["unregister client: 100", "unregister client: 200", "unregister client: 300"]


def unregister_flow(run):
    caller = run.baresip("100")
    linphone = run.linphone("300")
    # "unregister ALL" sends nothing for the account of the configuration
    # file; its id does.
    account = linphone.checked("register-status ALL").get("Id")
    linphone.checked("unregister %s" % account)
    run.wait_console("unregister client: 300")
    register = run.wait_sip("linphone's unregistration",
                            lambda d: d.src[1] == linphone.sip_port and is_request("REGISTER")(d)
                            and d.header("Expires") == "0")[0]
    print("linphone unregistered with Contact: %s and Expires: %s"
          % (register.header("Contact"), register.header("Expires")))
    run.wait_sip("the 200 OK reaching linphone", to_port(linphone.sip_port, is_response(200, "REGISTER")), count=2)
    run.expected.append("unregister client: 300")
    # The number is gone: a call to it is answered 404 by the server.
    caller.command("dial", linphone.number)
    caller.wait_event("CALL_CLOSED", 1, "call to the unregistered number ended")
    closed = [e for e in caller.events if e.get("type") == "CALL_CLOSED"][0]
    check("404" in closed.get("param", ""), "the call to 300 ended with %r, not 404" % closed.get("param"))
    check(not run.wire.sip(to_port(linphone.sip_port, is_request("INVITE"))), "the INVITE reached linphone")
    print("a call to 300 afterwards: %r" % closed.get("param"))
    run.finish()
    run.expected.append("unregister client: 100")


def twinkle_flow(run):
    callee = run.baresip("200", answer=True)
    twinkle = run.twinkle("400")
    twinkle.wait_output("registration succeeded", 1, "registration")
    twinkle.send("call %s" % callee.number)
    twinkle.wait_output("far end answered call.", 1, "call answered")
    callee.wait_event("CALL_ESTABLISHED", 1, "call from twinkle established")
    callee.wait_event("CALL_RTPESTAB", 1, "RTP from twinkle received")
    # Twinkle's offer names its RTP port; baresip sends there. Twinkle itself
    # sends next to nothing from ALSA's null microphone.
    offer = run.wait_sip("the INVITE reaching baresip", to_port(callee.sip_port, is_request("INVITE")))[0]
    time.sleep(HOLD_TIME)
    now = time.monotonic()
    to_twinkle = run.rtp(phones.audio_port(offer), now - HOLD_TIME + SETTLE, now)
    check(to_twinkle >= MIN_RX_PACKETS, "RTP packets baresip->twinkle: %d in %.1f s, expected at least %d"
          % (to_twinkle, HOLD_TIME - SETTLE, MIN_RX_PACKETS))
    twinkle.send("bye")
    twinkle.wait_output("call ended.", 1, "call ended")
    callee.wait_event("CALL_CLOSED", 1, "call from twinkle ended")
    run.wait_console(DISCONNECT + "200 and 400")
    print("twinkle called baresip, answered, RTP from twinkle received by baresip, %d RTP packets to "
          "twinkle in %.1f s, twinkle hung up" % (to_twinkle, HOLD_TIME - SETTLE))
    run.expected += ["New Session state: 2", "New Session state: 3", "Session Created between 400 and 200",
                     DISCONNECT + "200 and 400"]

    # "Contact: *" with "Expires: 0": every contact of the number.
    twinkle.send("deregister -d")
    run.wait_console("unregister client: 400")
    twinkle.wait_output("de-registration succeeded", 1, "unregistration of all contacts")
    run.wait_sip("the Contact: * unregistration",
                 lambda d: d.src[1] == twinkle.sip_port and is_request("REGISTER")(d) and d.header("Contact") == "*")
    twinkle.send("register")
    run.wait_console("New Client: 400", 2)
    twinkle.wait_output("registration succeeded", 2, "registration again")
    run.expected += ["unregister client: 400", "New Client: 400"]

    # Its presence: every PUBLISH is answered 405 by the server itself.
    publish = run.wire.sip(lambda d: d.src[1] == twinkle.sip_port and is_request("PUBLISH")(d))
    refused = run.wire.sip(to_port(twinkle.sip_port, is_response(405, "PUBLISH")))
    relayed = run.wire.sip(lambda d: d.src[1] == run.server.port and is_request("PUBLISH")(d))
    check(publish and refused and not relayed,
          "twinkle's PUBLISH: %d sent, %d answered 405, %d relayed by the server"
          % (len(publish), len(refused), len(relayed)))
    print("twinkle sent %d PUBLISH, each answered 405 by the server, none relayed" % len(publish))

    run.finish()
    run.wait_console("unregister client: 400", 2)
    run.wait_sip("twinkle's unregistration on quit",
                 lambda d: d.src[1] == twinkle.sip_port and is_request("REGISTER")(d)
                 and (d.header("Contact") or "").endswith(";expires=0"))
    run.expected += ["unregister client: 400", "unregister client: 200"]


# The numbers of the passwords flow and their passwords.
PASSWORDS = {"200": "baresip-secret-200", "400": "twinkle-secret-400"}


def passwords_flow(run):
    """Twinkle 400 and baresip 200 with passwords: each registers through
    its 401, Twinkle calls baresip through a 407, both send RTP, Twinkle
    hangs up; the callee never sees the caller's credentials."""
    callee = run.baresip("200", answer=True, password=PASSWORDS["200"])
    twinkle = run.twinkle("400", password=PASSWORDS["400"])
    twinkle.wait_output("registration succeeded", 1, "registration with a password")
    twinkle.send("call %s" % callee.number)
    twinkle.wait_output("far end answered call.", 1, "call answered")
    callee.wait_event("CALL_ESTABLISHED", 1, "call from twinkle established")
    callee.wait_event("CALL_RTPESTAB", 1, "RTP from twinkle received")
    twinkle.send("bye")
    twinkle.wait_output("call ended.", 1, "call ended")
    callee.wait_event("CALL_CLOSED", 1, "call from twinkle ended")
    run.wait_console(DISCONNECT + "200 and 400")
    challenged = run.wire.sip(to_port(twinkle.sip_port, is_response(407, "INVITE")))
    answered = run.wire.sip(lambda d: d.src[1] == twinkle.sip_port and is_request("INVITE")(d)
                            and d.header("Proxy-Authorization") is not None)
    leaked = run.wire.sip(lambda d: d.dst[1] == callee.sip_port and d.header("Proxy-Authorization") is not None)
    check(challenged and answered and not leaked,
          "twinkle's INVITE: %d challenged, %d answered with credentials, %d credentials at the callee"
          % (len(challenged), len(answered), len(leaked)))
    print("twinkle registered and called baresip with passwords: %d INVITE challenged, answered, no credentials "
          "at the callee" % len(challenged))
    run.expected += ["New Session state: 2", "New Session state: 3", "Session Created between 400 and 200",
                     DISCONNECT + "200 and 400"]
    run.finish()
    run.wait_console("unregister client: 400")
    run.expected += ["unregister client: 400", "unregister client: 200"]


def call_reaches(run, caller, callee, others):
    """caller calls callee, which answers by itself; the call is set up and
    hung up by the caller, and no INVITE reaches any of others."""
    caller.command("dial", callee.number)
    for phone in (caller, callee):
        phone.wait_event("CALL_ESTABLISHED", 1, "call established")
    run.wait_sip("the INVITE reaching %s on port %d" % (callee.number, callee.sip_port),
                 to_port(callee.sip_port, is_request("INVITE")))
    for other in others:
        check(not run.wire.sip(lambda d: d.dst == (other.address, other.sip_port) and is_request("INVITE")(d)),
              "the INVITE for %s reached the phone on port %d" % (callee.number, other.sip_port))
    caller.command("hangup")
    for phone in (caller, callee):
        phone.wait_event("CALL_CLOSED", 1, "call ended")
    line = DISCONNECT + "%s and %s" % (callee.number, caller.number)
    run.wait_console(line)
    run.expected += ["New Session state: 2", "New Session state: 3",
                     "Session Created between %s and %s" % (caller.number, callee.number), line]
    print("the call from %s reached %s at port %d" % (caller.number, callee.number, callee.sip_port))


def restart_flow(run):
    first = run.baresip("100", answer=True, name="100-first")
    caller = run.baresip("200")
    first.kill()
    run.running.remove(first)
    # The same host, another port: the phone restarted.
    again = run.baresip("100", answer=True, line="Client moved: ", name="100-again")
    check(again.sip_port != first.sip_port, "the restarted phone got the same port")
    run.wait_sip("the 200 OK reaching the restarted phone", to_port(again.sip_port, is_response(200, "REGISTER")))
    call_reaches(run, caller, again, [first])
    run.finish()
    run.expected += ["unregister client: 100", "unregister client: 200"]


STRANGER_ADDRESS = interop.ROUTED_ADDRESS.split("/")[0]
REFUSED = "Registration refused: 100 is registered from another address"


def stranger_flow(run):
    owner = run.baresip("100", answer=True)
    caller = run.baresip("200")
    stranger = run.baresip("100", line=None, address=STRANGER_ADDRESS, name="100-stranger")
    run.wait_console(REFUSED)
    run.wait_sip("the 403 reaching the stranger",
                 lambda d: d.dst == (STRANGER_ADDRESS, stranger.sip_port) and is_response(403, "REGISTER")(d))
    call_reaches(run, caller, owner, [stranger])
    # The stranger quits (its sign-out is refused too), then the others.
    run.running.remove(stranger)
    stranger.quit()
    run.finish()
    # Every REGISTER of the stranger was refused with a line and a 403 to
    # itself; none was answered anywhere else.
    sent = run.wire.sip(lambda d: d.src == (STRANGER_ADDRESS, stranger.sip_port) and is_request("REGISTER")(d))
    refused = run.wire.sip(lambda d: d.dst == (STRANGER_ADDRESS, stranger.sip_port)
                           and is_response(403, "REGISTER")(d))
    to_owner = run.wire.sip(lambda d: d.dst[1] == owner.sip_port and is_response(403)(d))
    check(len(sent) >= 1 and len(refused) == len(sent),
          "the stranger sent %d REGISTERs and got %d 403s" % (len(sent), len(refused)))
    check(not to_owner, "a 403 reached the registered phone")
    print("the stranger's %d REGISTERs were each answered 403 at its own address" % len(sent))
    run.expected += [REFUSED] * len(sent) + ["unregister client: 100", "unregister client: 200"]


FLOWS = {"hold": hold_flow, "decline": decline_flow, "message": message_flow,
         "unregister": unregister_flow, "twinkle": twinkle_flow, "restart": restart_flow,
         "stranger": stranger_flow, "passwords": passwords_flow}


def run_flow(args, workdir):
    wire = interop.Wire()
    extra = []
    head = []
    if args.flow == "passwords":
        registry = os.path.join(workdir, "registry.db")
        for number, password in PASSWORDS.items():
            done = subprocess.run([args.server, "-r", registry, "--add-user", number], input=password + "\n",
                                  capture_output=True, text=True, timeout=30)
            check(done.returncode == 0, "--add-user %s: %s" % (number, done.stderr))
        extra = ["-r", registry]
        head = ["Registrations restored: 0", "Authentication: on (2 numbers with a password)"]
    try:
        with interop.Server(args.server, workdir, extra=extra) as server:
            run = Run(args, workdir, server, wire)
            try:
                FLOWS[args.flow](run)
            finally:
                run.finish()
                run.report()
            server.stop()
            interop.compare_console(server.console(), head + list(interop.CONSOLE_FRAME) + run.expected)
    finally:
        wire.close()
        wire.dump(os.path.join(workdir, "wire.txt"))


def main():
    interop.phone_driver_main(__doc__, ["baresip", "linphone", "twinkle"], run_flow, routed=True,
                              add_arguments=lambda parser: parser.add_argument("flow", choices=sorted(FLOWS)))


if __name__ == "__main__":
    main()
