#!/usr/bin/env python3
"""SIPp against KorvalinVoIP with passwords, on 127.0.0.1: the numbers 100
and 200 get passwords in a registry file (the account command), then

  - 200 registers with its password (401, then 200 OK) and answers calls;
  - 100 registers with its password and calls 200: each INVITE is
    challenged (407, acknowledged), sent again with Proxy-Authorization,
    answered, and hung up by 100;
  - a phone with a wrong password for 100 is refused: its answer to the
    challenge gets a new 401, and the server says "Authentication failed".

SIPp's [authentication] keyword answers the challenges (-au, -ap)."""

import os
import subprocess
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import interop  # noqa: E402
from interop import Failure, check  # noqa: E402
import sipp_flow  # noqa: E402

PASSWORDS = {"100": "caller-secret-100", "200": "callee-secret-200"}


def add_user(args, registry, number, password):
    done = subprocess.run([args.server, "-r", registry, "--add-user", number], input=password + "\n",
                          capture_output=True, text=True, timeout=30)
    check(done.returncode == 0, "--add-user %s: status %d: %s" % (number, done.returncode, done.stderr))


def register(args, workdir, number, password, name):
    """Registers number with password from a free port; SIPp's exit status
    and the port."""
    port = interop.free_port()
    sipp = sipp_flow.Sipp(args, workdir, name, "register_auth.xml", port,
                          ["-s", number, "-au", number, "-ap", password, "-m", "1"], deadline=30)
    try:
        return sipp, sipp.run(), port
    finally:
        sipp.end()


def body_of(args, workdir):
    registry = os.path.join(workdir, "registry.db")
    for number, password in PASSWORDS.items():
        add_user(args, registry, number, password)
    with interop.Server(args.server, workdir, extra=["-r", registry]) as server:
        args.server_port = server.port
        sipp, status, callee_port = register(args, workdir, "200", PASSWORDS["200"], "register-200")
        sipp.check_run(status, 1, "OutgoingCall(C)")
        sipp, status, caller_port = register(args, workdir, "100", PASSWORDS["100"], "register-100")
        sipp.check_run(status, 1, "OutgoingCall(C)")

        calls = str(args.calls)
        callee = sipp_flow.Sipp(args, workdir, "callee", "answer_caller_bye_uas.xml", callee_port,
                                ["-m", calls], deadline=150)
        caller = sipp_flow.Sipp(args, workdir, "caller", "auth_call_uac.xml", caller_port,
                                ["-au", "100", "-ap", PASSWORDS["100"], "-m", calls, "-r", str(args.rate),
                                 "-l", "50"], deadline=120)
        try:
            callee.start()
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

        wrong, status, wrong_port = register(args, workdir, "100", "not-the-password", "register-wrong")
        check(status != 0, "a wrong password was accepted\n%s" % interop.tail(wrong.out_path))
        server.stop()
        console = server.console()
        for line in ["Authentication: on (2 numbers with a password)", "New Client: 200", "New Client: 100",
                     "Authentication failed: 100 from 127.0.0.1:%d" % wrong_port]:
            check(line in console, "the console lacks %r:\n%s" % (line, "\n".join(console[-20:])))
        disconnected = [l for l in console if l == "Session has been disconnected between 200 and 100"]
        check(len(disconnected) == args.calls, "%d calls ended of %d" % (len(disconnected), args.calls))
        print("passwords: %d calls with credentials, a wrong password refused" % args.calls)


def main():
    parser = interop.driver_arguments(__doc__, ["sipp"])
    parser.add_argument("--scenarios", required=True, help="folder of the SIPp scenarios")
    parser.add_argument("--calls", type=int, default=50)
    parser.add_argument("--rate", type=int, default=20, help="calls started per second")
    parser.add_argument("--trace", action="store_true", help="log every message SIPp sends and receives")
    args = parser.parse_args()
    args.scenarios = os.path.abspath(args.scenarios)
    workdir = interop.fresh_dir(os.path.abspath(args.workdir))
    interop.main_wrapper(lambda: body_of(args, workdir))


if __name__ == "__main__":
    main()
