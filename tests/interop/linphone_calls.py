#!/usr/bin/env python3
"""A second SIP stack: linphone (liblinphone, driven through linphone-daemon)
registers as 300 with KorvalinVoIP on 127.0.0.1 next to two baresip phones.

1. linphone 300 calls baresip 200, which answers by itself; linphone plays a
   WAV file into the call and baresip receives that RTP; linphone hangs up.
2. baresip 100 calls linphone 300, linphone answers, plays the file again
   and baresip receives it; baresip hangs up.

Both phones must see each call established and ended, and the server's
console must hold exactly the lines of the registrations, the two calls and
the unregistrations of the three phones as they quit. linphone has no sound
card here and sends RTP only while it plays the file.

With --passwords, 100, 200 and 300 have passwords in a registry file, the
baresip phones theirs (auth_pass) and linphone its own (given to the
daemon's register command): every REGISTER and INVITE is challenged.

Runs in a network namespace of its own (loopback only, with a route that is
not the loopback's, which liblinphone needs to keep its registration and
unregister as it quits)."""

import os
import sys

# The shared modules sit beside this file; leave no byte code in the sources.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import interop  # noqa: E402
import phones  # noqa: E402
from interop import check  # noqa: E402

LINPHONE = "300"


def wait_console(server, line):
    check(interop.wait_for(lambda: line in server.console(), phones.EVENT_TIMEOUT),
          "server did not write %r" % line)


def linphone_calls_baresip(linphone, callee, server, tone):
    call_id = linphone.checked("call sip:%s@%s:%d" % (callee.number, interop.LOOPBACK, server.port)).get("Id")
    linphone.wait_event("LinphoneCallStreamsRunning", 1, "outgoing call established")
    callee.wait_event("CALL_ESTABLISHED", 1, "incoming call from linphone established")
    linphone.checked("incall-player-start %s %s" % (tone, call_id))
    callee.wait_event("CALL_RTPESTAB", 1, "RTP from linphone received")
    linphone.checked("terminate %s" % call_id)
    linphone.wait_event("LinphoneCallReleased", 1, "outgoing call ended")
    callee.wait_event("CALL_CLOSED", 1, "incoming call from linphone ended")
    wait_console(server, "Session has been disconnected between %s and %s" % (callee.number, LINPHONE))
    print("call 1: linphone %s called baresip %s, answered, RTP to baresip, linphone hung up"
          % (LINPHONE, callee.number))


def baresip_calls_linphone(linphone, caller, server, tone):
    caller.command("dial", LINPHONE)
    call_id = linphone.wait_event("LinphoneCallIncomingReceived", 1, "incoming call")
    linphone.checked("answer %s" % call_id)
    linphone.wait_event("LinphoneCallStreamsRunning", 2, "incoming call established")
    caller.wait_event("CALL_ESTABLISHED", 1, "call to linphone established")
    linphone.checked("incall-player-start %s %s" % (tone, call_id))
    caller.wait_event("CALL_RTPESTAB", 1, "RTP from linphone received")
    caller.command("hangup")
    caller.wait_event("CALL_CLOSED", 1, "call to linphone ended")
    linphone.wait_event("LinphoneCallReleased", 2, "incoming call ended")
    wait_console(server, "Session has been disconnected between %s and %s" % (LINPHONE, caller.number))
    print("call 2: baresip %s called linphone %s, linphone answered, RTP to baresip, baresip hung up"
          % (caller.number, LINPHONE))


PASSWORDS = {"100": "baresip-secret-100", "200": "baresip-secret-200", LINPHONE: "linphone-secret-300"}


def run(args, workdir):
    tone = phones.tone_file(workdir)
    started = []
    extra = ["-r", interop.registry_with_passwords(args.server, workdir, PASSWORDS)] if args.passwords else []
    with interop.Server(args.server, workdir, extra=extra) as server:
        try:
            taken = {server.port}
            caller, callee = phones.baresip_pair(args.baresip, server.port, workdir, tone, taken, started,
                                                 PASSWORDS if args.passwords else None)
            linphone = phones.Linphone(args.linphone, workdir, taken)
            started.append(linphone)
            for phone in started:
                phone.connect()
            for number in (callee.number, caller.number):
                wait_console(server, "New Client: " + number)
            registrar = "sip:%s:%d" % (interop.LOOPBACK, server.port)
            password = " " + PASSWORDS[LINPHONE] if args.passwords else ""
            linphone.checked("register sip:%s@%s:%d %s%s" % (LINPHONE, interop.LOOPBACK, server.port, registrar,
                                                            password))
            wait_console(server, "New Client: " + LINPHONE)

            linphone_calls_baresip(linphone, callee, server, tone)
            baresip_calls_linphone(linphone, caller, server, tone)
        finally:
            # Every call has been hung up by now: a quitting phone unregisters.
            for phone in reversed(started):
                phone.quit()
        server.stop()
        head = ["Registrations restored: 0", "Authentication: on (3 numbers with a password)"]
        expected = (head if args.passwords else []) + list(interop.CONSOLE_FRAME)
        expected += ["New Client: 100", "New Client: 200", "New Client: 300"]
        # Call 1: baresip answers with 180 Ringing and "200 Answering".
        expected += ["New Session state: 2", "New Session state: 3",
                     "Session Created between 300 and 200",
                     "Session has been disconnected between 200 and 300"]
        # Call 2: linphone answers with 100 Trying, 180 Ringing and 200 OK.
        expected += ["New Session state: 1", "New Session state: 2", "New Session state: 3",
                     "Session Created between 100 and 300",
                     "Session has been disconnected between 300 and 100"]
        # linphone unregisters with an "Expires: 0" header line.
        expected += ["unregister client: 100", "unregister client: 200", "unregister client: 300"]
        interop.compare_console(server.console(), expected)


def main():
    interop.phone_driver_main(__doc__, ["baresip", "linphone"], run, routed=True, add_arguments=lambda parser: (
        parser.add_argument("--passwords", action="store_true",
                            help="the numbers have passwords, the phones answer the challenges")))


if __name__ == "__main__":
    main()
