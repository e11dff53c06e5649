#!/usr/bin/env python3
"""Two baresip phones, 100 and 200, register with KorvalinVoIP on 127.0.0.1
and call: 100 calls 200, which answers by itself ("200 Answering"), both
phones see the call established and receive RTP from each other (media goes
phone to phone), and one of them hangs up. The first call is ended by the
caller, the second by the callee. Afterwards the phones quit, which
unregisters them, and the server's console must hold exactly the lines of
these registrations and calls.

With --passwords, the numbers have passwords in a registry file and each
phone its own (auth_pass): every REGISTER and INVITE is challenged and
answered.

Runs in a network namespace of its own (loopback only)."""

import os
import sys
import time

# The shared modules sit beside this file; leave no byte code in the sources.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import interop  # noqa: E402
import phones  # noqa: E402
from interop import check  # noqa: E402

TALK_TIME = 1.0      # seconds a call stays up once media flows both ways
MIN_RX_PACKETS = 10  # 20 ms packets: well below what TALK_TIME brings


def one_call(caller, callee, hangup_by, serial, server):
    both = (caller, callee)
    caller.command("dial", callee.number)
    for phone in both:
        phone.wait_event("CALL_ESTABLISHED", serial, "call %d established" % serial)
    # "incoming rtp established": the phone has received RTP from the other.
    for phone in both:
        phone.wait_event("CALL_RTPESTAB", serial, "RTP received in call %d" % serial)
    time.sleep(TALK_TIME)
    hangup_by.command("hangup")
    for phone in both:
        phone.wait_event("CALL_CLOSED", serial, "call %d ended" % serial)
    other = callee if hangup_by is caller else caller
    line = "Session has been disconnected between %s and %s" % (other.number, hangup_by.number)
    check(interop.wait_for(lambda: line in server.console(), phones.EVENT_TIMEOUT),
          "server did not report the end of call %d: %r" % (serial, line))
    print("call %d: %s called %s, answered, RTP both ways, %s hung up"
          % (serial, caller.number, callee.number, hangup_by.number))
    return line


PASSWORDS = {"100": "baresip-secret-100", "200": "baresip-secret-200"}


def run(args, workdir):
    tone = phones.tone_file(workdir)
    started = []
    extra = ["-r", interop.registry_with_passwords(args.server, workdir, PASSWORDS)] if args.passwords else []
    with interop.Server(args.server, workdir, extra=extra) as server:
        try:
            taken = {server.port}
            caller, callee = phones.baresip_pair(args.baresip, server.port, workdir, tone, taken, started,
                                                 PASSWORDS if args.passwords else None)
            for phone in started:
                phone.connect()
            for phone in started:
                check(interop.wait_for(lambda: "New Client: " + phone.number in server.console(),
                                       phones.EVENT_TIMEOUT),
                      "baresip %s did not register\n%s" % (phone.number, interop.tail(phone.out_path)))

            head = ["Registrations restored: 0", "Authentication: on (2 numbers with a password)"]
            expected = (head if args.passwords else []) + list(interop.CONSOLE_FRAME)
            expected += ["New Client: 100", "New Client: 200"]
            for serial, hangup_by in enumerate((caller, callee), start=1):
                # baresip sends no 100 Trying: 180 Ringing, then "200 Answering".
                expected += ["New Session state: 2", "New Session state: 3",
                             "Session Created between 100 and 200",
                             one_call(caller, callee, hangup_by, serial, server)]
        finally:
            # Every call has been hung up by now: a quitting phone unregisters.
            for phone in started:
                phone.quit()
        for phone in started:
            rx = phone.rx_packets()
            check(len(rx) == 2 and all(n >= MIN_RX_PACKETS for n in rx),
                  "baresip %s: received RTP packets per call %s, expected two calls with at least %d\n%s"
                  % (phone.number, rx, MIN_RX_PACKETS, interop.tail(phone.out_path)))
            print("baresip %s: RTP packets received per call: %s" % (phone.number, rx))
        server.stop()
        expected += ["unregister client: 100", "unregister client: 200"]
        interop.compare_console(server.console(), expected)


def main():
    interop.phone_driver_main(__doc__, ["baresip"], run, add_arguments=lambda parser: parser.add_argument(
        "--passwords", action="store_true", help="the numbers have passwords, the phones answer the challenges"))


if __name__ == "__main__":
    main()
