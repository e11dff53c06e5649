#!/usr/bin/env python3
"""Real soft phones and KorvalinVoIP on a test LAN: the server on a host of
its own, each phone on another (network namespaces joined by bridges, see
lan.py), documentation-range addresses, nothing leaving the machine. Every
datagram on the hosts' links is recorded and each flow is judged on the
wire as well as by the phones and the server's console.

Flows:
  subnet-baresip   one subnet, 192.0.2.0/24; the server on 192.0.2.1 (-i
                   192.0.2.1). baresip 100 calls baresip 200 and hangs up,
                   then 200 calls 100 and 100 hangs up.
  subnet-linphone  the same subnet; linphone 300 calls baresip 200, plays a
                   file into the call and hangs up.
  routed-baresip   two subnets, 192.0.2.0/24 and 198.51.100.0/24; the
                   server's host has an address on each (.1) and routes
                   between them, the server serves 0.0.0.0. baresip 100 on
                   the first calls baresip 200 on the second, and back.
  routed-twinkle   the same network; Twinkle 400 on the second subnet calls
                   baresip 200 on the first and hangs up.

On the wire, for every phone: each REGISTER reply's Via carries the phone's
own address in ";received="; every SIP message it receives comes from the
server's address on its own subnet and the server's port, and every Contact
line in them names the server at that address; RTP flows directly
between the two phone hosts, both ways, and never to the server's host as
its destination. The server's console must hold exactly the lines of the
registrations, the calls (each hang-up logged) and the unregistrations.

With --passwords, every flow runs with numbers that have passwords in a
registry file (100 to 400, each its own), and each phone is given its
number's password. Besides the checks above: the first REGISTER of each
registration and the first INVITE of each call go out without credentials
and are answered 401 with WWW-Authenticate (REGISTER) or 407 with
Proxy-Authenticate (INVITE), in the server's realm and with a nonce; the
phone sends the request again with its credentials and it is answered 200.
No SIP message that reaches a phone carries Authorization or
Proxy-Authorization (the server takes the caller's credentials out before
relaying), and the console holds "Authentication: on (4 numbers with
a password)" and holds no "Authentication failed" line.

Runs as root: the driver moves into a network namespace of its own (the
LAN's switch) and makes and removes the hosts' namespaces itself."""

import collections
import os
import sys
import time

# The shared modules sit beside this file; leave no byte code in the sources.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import interop  # noqa: E402
import lan  # noqa: E402
import phones  # noqa: E402
from interop import check  # noqa: E402

SIP_PORT = 5060
TALK_TIME = 1.5      # seconds a call stays up once media flows both ways
SETTLE = 0.3         # seconds for the first packets of a call to arrive
MIN_RTP = 20         # 20 ms packets: well below what TALK_TIME brings
DISCONNECT = "Session has been disconnected between "
# Each number's password, with --passwords.
PASSWORDS = {"100": "lan-secret-100", "200": "lan-secret-200", "300": "lan-secret-300", "400": "lan-secret-400"}
REALM = "KorvalinVoIP"
# Header lines by lower-case name; the compact form of Call-ID too.
CALL_ID = ("call-id", "i")

SUBNET_A = ("192.0.2.1", "192.0.2.10", "192.0.2.20")       # server, first phone, second phone
SUBNET_B = ("198.51.100.1", "198.51.100.10", "198.51.100.20")
THIRD_ON_A = "192.0.2.30"                                  # a third phone on the one subnet


class Run:
    """One flow on its network: the hosts, the server, the wire, the phones
    started (ended in reverse order) and the console lines expected besides
    the frame."""

    def __init__(self, args, workdir, net, routed, extra=(), third=False):
        """third: a third phone host, place "c" (the second subnet's .20
        when routed, else the one subnet's .30)."""
        self.args = args
        self.workdir = workdir
        self.net = net
        self.tone = phones.tone_file(workdir)
        self.taken = {SIP_PORT}
        if routed:
            net.bridge("lana")
            net.bridge("lanb")
            self.server_host = net.host("server", [("lana", SUBNET_A[0] + "/24"), ("lanb", SUBNET_B[0] + "/24")],
                                        forwarding=True)
            # (host, the server's address on its subnet), by place.
            self.places = {"a": (net.host("phonea", [("lana", SUBNET_A[1] + "/24")], gateway=SUBNET_A[0]),
                                 SUBNET_A[0]),
                           "b": (net.host("phoneb", [("lanb", SUBNET_B[1] + "/24")], gateway=SUBNET_B[0]),
                                 SUBNET_B[0])}
            if third:
                self.places["c"] = (net.host("phonec", [("lanb", SUBNET_B[2] + "/24")], gateway=SUBNET_B[0]),
                                    SUBNET_B[0])
            bind = "0.0.0.0"
        else:
            net.bridge("lana")
            self.server_host = net.host("server", [("lana", SUBNET_A[0] + "/24")])
            self.places = {"a": (net.host("phonea", [("lana", SUBNET_A[1] + "/24")], gateway=SUBNET_A[0]),
                                 SUBNET_A[0]),
                           "b": (net.host("phoneb", [("lana", SUBNET_A[2] + "/24")], gateway=SUBNET_A[0]),
                                 SUBNET_A[0])}
            if third:
                self.places["c"] = (net.host("phonec", [("lana", THIRD_ON_A + "/24")], gateway=SUBNET_A[0]),
                                    SUBNET_A[0])
            bind = SUBNET_A[0]
        net.wait_ready()
        self.wire = lan.Wire(net)
        self.server = interop.Server(os.path.abspath(args.server), workdir, host=self.server_host, address=bind,
                                     port=SIP_PORT, extra=extra)
        self.phones = []    # (phone, host, the server's address for it)
        self.running = []
        self.expected = []

    def password(self, number):
        return PASSWORDS[number] if self.args.passwords else None

    def _started(self, phone, host, server_address):
        self.phones.append((phone, host, server_address))
        self.running.append(phone)
        return phone

    def baresip(self, number, place, answer=True):
        host, server_address = self.places[place]
        phone = self._started(phones.Baresip(self.args.baresip, number, SIP_PORT, self.workdir, self.tone,
                                             self.taken, answer=answer, host=host, address=host.addresses[0],
                                             server=server_address, password=self.password(number)),
                              host, server_address)
        phone.connect()
        self.registered(number)
        return phone

    def linphone(self, number, place):
        host, server_address = self.places[place]
        phone = self._started(phones.Linphone(self.args.linphone, self.workdir, self.taken,
                                              account=(number, SIP_PORT), host=host, address=host.addresses[0],
                                              server=server_address, password=self.password(number)),
                              host, server_address)
        phone.connect()
        self.registered(number)
        return phone

    def twinkle(self, number, place):
        host, server_address = self.places[place]
        phone = self._started(phones.Twinkle(self.args.twinkle, number, SIP_PORT, self.workdir, self.taken,
                                             host=host, server=server_address, password=self.password(number)),
                              host, server_address)
        self.registered(number)
        phone.wait_output("registration succeeded", 1, "registration")
        return phone

    def registered(self, number):
        self.wait_console("New Client: " + number)
        self.expected.append("New Client: " + number)

    def wait_console(self, line, count=1):
        check(interop.wait_for(lambda: self.server.console().count(line) >= count, phones.EVENT_TIMEOUT),
              "server did not write %r (#%d) within %ss" % (line, count, phones.EVENT_TIMEOUT))

    def host_of(self, phone):
        return next(h for p, h, _ in self.phones if p is phone)

    def rtp(self, sender, receiver, start, end):
        """RTP packets that receiver's host got straight from sender's host
        between start and end."""
        src = self.host_of(sender).addresses[0]
        return len(self.wire.received(self.host_of(receiver),
                                      lambda d: d.src[0] == src and start <= d.time <= end and phones.is_rtp(d)))

    def talk(self, first, second, one_way=False):
        """Lets the call run for TALK_TIME and checks the RTP between the
        two phone hosts: both ways (or only second -> first, with one_way)."""
        began = time.monotonic()
        time.sleep(TALK_TIME)
        now = time.monotonic()
        to_first = self.rtp(second, first, began + SETTLE, now)
        to_second = self.rtp(first, second, began + SETTLE, now)
        check(to_first >= MIN_RTP and (one_way or to_second >= MIN_RTP),
              "RTP packets %s->%s %d, %s->%s %d in %.1f s; expected at least %d %s"
              % (second.number, first.number, to_first, first.number, second.number, to_second,
                 TALK_TIME - SETTLE, MIN_RTP, "to %s" % first.number if one_way else "each way"))
        return to_first, to_second

    def finish(self):
        while self.running:
            self.running.pop().quit()

    def lists_devices(self, datagram):
        """Whether datagram is a REGISTER reply that lists the several
        devices of a number (their own addresses, not the server's), which
        the Contact check of judge() leaves to the flow: none here."""
        return False

    def judge(self):
        """The wire checks of every flow (see the module's text). Prints what
        each phone saw, then fails with every check that did not hold."""
        failed = []

        def expect(condition, message):
            if not condition:
                failed.append(message)

        server_addresses = set(self.server_host.addresses)
        for phone, host, server_address in self.phones:
            name = "%s %s on %s" % (type(phone).__name__.lower(), phone.number, host.addresses[0])
            server = "%s:%d" % (server_address, SIP_PORT)
            # Everything the server's host sent to the phone (RTP routed by
            # that host keeps the other phone's address).
            from_server = self.wire.received(host, lambda d: d.src[0] in server_addresses)
            sources = collections.Counter("%s:%d" % d.src for d in from_server)
            print("%s: datagrams from the server's host, by source: %s" % (name, dict(sources)))
            expect(set(sources) == {server}, "%s got datagrams from %s; expected only from the server's %s"
                   % (name, sorted(sources), server))
            got_sip = self.wire.received(host, lambda d: d.is_sip())
            stray = sorted({"%s:%d" % d.src for d in got_sip} - {server})
            expect(not stray, "%s got SIP from %s, past the server" % (name, stray))
            contacts = collections.Counter(d.header("Contact") for d in got_sip
                                           if d.header("Contact") and not self.lists_devices(d))
            print("%s: Contact lines received: %s" % (name, dict(contacts)))
            stray = [c for c in contacts if "@%s;" % server not in c]
            expect(not stray, "%s received Contact lines that do not name the server's %s: %s"
                   % (name, server, stray))
            expect(contacts, "%s received no Contact line" % name)
            replies = [d for d in got_sip if d.start_line().startswith("SIP/2.0 ")
                       and (d.header("CSeq") or "").endswith(" REGISTER")]
            vias = collections.Counter(d.header("Via") for d in replies)
            print("%s: REGISTER replies' Via: %s" % (name, dict(vias)))
            own = ";received=%s" % host.addresses[0]
            wrong = [v for v in vias if own not in v]
            expect(replies and not wrong, "%s: REGISTER replies %d, those whose Via lacks %r: %s"
                   % (name, len(replies), own, wrong))
        # Media goes phone to phone: never to the server's host.
        to_server = self.wire.records(lambda s: not s.sent and s.dst[0] in server_addresses
                                      and phones.is_rtp(interop.Datagram(s.time, s.src, s.dst, s.payload))
                                      and s.dst[1] != SIP_PORT)
        expect(not to_server, "%d RTP packets were addressed to the server's host" % len(to_server))
        if self.args.passwords:
            for phone, host, server_address in self.phones:
                failed += self.challenges(phone, host, (server_address, SIP_PORT))
        counts = self.wire.between()
        print("datagrams between the hosts (sender -> receiver: count): %s"
              % ", ".join("%s -> %s: %d %s" % (a, b, n, kind) for (a, b, kind), n in sorted(counts.items())))
        check(not failed, "; ".join(failed))

    def challenges(self, phone, host, server):
        """The password checks of one phone on the wire (see the module's
        text): what failed, as messages."""
        failed = []
        name = "%s %s" % (type(phone).__name__.lower(), phone.number)
        # Credentials never reach a phone, caller or callee.
        leaked = [d.start_line() for d in self.wire.received(host, lambda d: d.is_sip()
                  and {"authorization", "proxy-authorization"} & set(headers(d)))]
        if leaked:
            failed.append("%s received credentials in %s" % (name, leaked))
        rules = {"REGISTER": (401, "www-authenticate", "authorization"),
                 "INVITE": (407, "proxy-authenticate", "proxy-authorization")}
        requests = self.wire.sent(host, lambda d: d.dst == server and d.is_sip()
                                  and d.start_line().split(" ")[0] in rules)
        # The first request of each registration (a REGISTER's Call-ID) and
        # of each call (an INVITE that opens a dialog, no To tag).
        chains = collections.OrderedDict()
        for d in requests:
            method = d.start_line().split(" ")[0]
            if method == "INVITE" and ";tag=" in field(d, "to", "t"):
                continue
            chains.setdefault((method, field(d, *CALL_ID)), []).append(d)
        replies = self.wire.received(host, lambda d: d.src == server and d.start_line().startswith("SIP/2.0 "))
        seen = collections.Counter()
        for (method, call_id), sent in chains.items():
            status, challenge, answer = rules[method]
            what = "%s: %s %s" % (name, method, call_id)
            seen[method] += 1
            finals = [d for d in replies if field(d, *CALL_ID) == call_id
                      and field(d, "cseq").endswith(" " + method) and int(d.start_line().split(" ")[1]) >= 200]
            if answer in headers(sent[0]):
                failed.append("%s went out with credentials before any challenge" % what)
            if not finals or int(finals[0].start_line().split(" ")[1]) != status:
                failed.append("%s first answered %r; expected %d" % (what, finals[0].start_line() if finals
                                                                      else None, status))
                continue
            offer = field(finals[0], challenge)
            if 'realm="%s"' % REALM not in offer or "nonce=" not in offer:
                failed.append("%s: %d without the challenge (%s: %r)" % (what, status, challenge, offer))
            if not any(answer in headers(d) for d in sent[1:]):
                failed.append("%s: no request with %s after the %d" % (what, answer, status))
            if not any(d.start_line().startswith("SIP/2.0 200 ") for d in finals[1:]):
                failed.append("%s: no 200 after the %d" % (what, status))
        print("%s: challenged and answered: %s" % (name, dict(seen)))
        if not seen["REGISTER"]:
            failed.append("%s sent no REGISTER" % name)
        return failed


def headers(d):
    """A SIP datagram's header lines: lower-case name -> the first value."""
    found = {}
    for line in d.payload.split(b"\r\n\r\n", 1)[0].decode(errors="replace").split("\r\n")[1:]:
        key, sep, value = line.partition(":")
        if sep:
            found.setdefault(key.strip().lower(), value.strip())
    return found


def field(d, *names):
    """The value of the first of names (lower case) that d has, else ""."""
    found = headers(d)
    return next((found[n] for n in names if n in found), "")


def calls_flow(run, place_caller, place_callee):
    """baresip 100 calls baresip 200 and hangs up, then 200 calls 100 and
    100 (the callee) hangs up. Both answer by themselves."""
    callee = run.baresip("200", place_callee)
    caller = run.baresip("100", place_caller)
    for serial, (dialer, answerer, hangup_by) in enumerate(((caller, callee, caller), (callee, caller, caller)),
                                                           start=1):
        dialer.command("dial", answerer.number)
        for phone in (dialer, answerer):
            phone.wait_event("CALL_ESTABLISHED", serial, "call %d established" % serial)
            phone.wait_event("CALL_RTPESTAB", serial, "RTP received in call %d" % serial)
        to_dialer, to_answerer = run.talk(dialer, answerer)
        hangup_by.command("hangup")
        for phone in (dialer, answerer):
            phone.wait_event("CALL_CLOSED", serial, "call %d ended" % serial)
        other = answerer if hangup_by is dialer else dialer
        line = DISCONNECT + "%s and %s" % (other.number, hangup_by.number)
        run.wait_console(line, serial)
        print("call %d: %s called %s, answered, RTP %d packets %s->%s and %d %s->%s in %.1f s, %s hung up"
              % (serial, dialer.number, answerer.number, to_dialer, answerer.number, dialer.number, to_answerer,
                 dialer.number, answerer.number, TALK_TIME - SETTLE, hangup_by.number))
        # baresip sends no 100 Trying: 180 Ringing, then "200 Answering".
        run.expected += ["New Session state: 2", "New Session state: 3",
                         "Session Created between %s and %s" % (dialer.number, answerer.number), line]
    run.finish()
    run.expected += ["unregister client: 100", "unregister client: 200"]


def linphone_flow(run):
    callee = run.baresip("200", "b")
    linphone = run.linphone("300", "a")
    call_id = linphone.checked("call sip:%s@%s:%d" % (callee.number, run.places["a"][1], SIP_PORT)).get("Id")
    linphone.wait_event("LinphoneCallStreamsRunning", 1, "outgoing call established")
    callee.wait_event("CALL_ESTABLISHED", 1, "incoming call from linphone established")
    # linphone has no sound card here: it sends RTP while it plays the file.
    linphone.checked("incall-player-start %s %s" % (run.tone, call_id))
    callee.wait_event("CALL_RTPESTAB", 1, "RTP from linphone received")
    to_linphone, to_baresip = run.talk(linphone, callee)
    linphone.checked("terminate %s" % call_id)
    linphone.wait_event("LinphoneCallReleased", 1, "outgoing call ended")
    callee.wait_event("CALL_CLOSED", 1, "incoming call from linphone ended")
    line = DISCONNECT + "200 and 300"
    run.wait_console(line)
    print("linphone 300 called baresip 200, answered, RTP %d packets 200->300 and %d 300->200 in %.1f s, "
          "linphone hung up" % (to_linphone, to_baresip, TALK_TIME - SETTLE))
    run.expected += ["New Session state: 2", "New Session state: 3", "Session Created between 300 and 200", line]
    run.finish()
    # linphone unregisters with an "Expires: 0" header line as it quits.
    run.expected += ["unregister client: 300", "unregister client: 200"]


def twinkle_flow(run):
    callee = run.baresip("200", "a")
    twinkle = run.twinkle("400", "b")
    twinkle.send("call %s" % callee.number)
    twinkle.wait_output("far end answered call.", 1, "call answered")
    callee.wait_event("CALL_ESTABLISHED", 1, "call from twinkle established")
    callee.wait_event("CALL_RTPESTAB", 1, "RTP from twinkle received")
    # With ALSA's null devices Twinkle itself sends next to nothing: only
    # baresip's audio to it is counted.
    to_twinkle, to_baresip = run.talk(twinkle, callee, one_way=True)
    twinkle.send("bye")
    twinkle.wait_output("call ended.", 1, "call ended")
    callee.wait_event("CALL_CLOSED", 1, "call from twinkle ended")
    line = DISCONNECT + "200 and 400"
    run.wait_console(line)
    print("twinkle 400 called baresip 200 across the subnets, answered, RTP %d packets 200->400 and %d "
          "400->200 in %.1f s, twinkle hung up" % (to_twinkle, to_baresip, TALK_TIME - SETTLE))
    run.expected += ["New Session state: 2", "New Session state: 3", "Session Created between 400 and 200", line]
    run.finish()
    run.wait_console("unregister client: 400")
    run.expected += ["unregister client: 400", "unregister client: 200"]


FLOWS = {
    "subnet-baresip": (False, lambda run: calls_flow(run, "a", "b")),
    "subnet-linphone": (False, linphone_flow),
    "routed-baresip": (True, lambda run: calls_flow(run, "a", "b")),
    "routed-twinkle": (True, twinkle_flow),
}


def run_flow(args, workdir):
    routed, flow = FLOWS[args.flow]
    extra, head = [], []
    if args.passwords:
        extra = ["-r", interop.registry_with_passwords(args.server, workdir, PASSWORDS)]
        head = ["Registrations restored: 0", "Authentication: on (%d numbers with a password)" % len(PASSWORDS)]
    with lan.Lan() as net:
        run = Run(args, workdir, net, routed, extra)
        try:
            with run.server:
                try:
                    flow(run)
                finally:
                    run.finish()
                run.server.stop()
                failures = [line for line in run.server.console() if line.startswith("Authentication failed")]
                check(not failures, "the server refused credentials: %s" % failures)
                interop.compare_console(run.server.console(), head + list(interop.CONSOLE_FRAME) + run.expected)
            run.judge()
        finally:
            run.wire.close()
            run.wire.dump(os.path.join(workdir, "wire.txt"))
    left = lan.leftovers()
    check(not left, "network namespaces left behind: %s" % left)


def main():
    interop.phone_driver_main(__doc__, ["baresip", "linphone", "twinkle"], run_flow,
                              add_arguments=lambda parser: (
                                  parser.add_argument("flow", choices=sorted(FLOWS)),
                                  parser.add_argument("--passwords", action="store_true",
                                                      help="the numbers have passwords, the phones answer the "
                                                           "challenges")))


if __name__ == "__main__":
    main()
