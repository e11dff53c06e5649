#!/usr/bin/env python3
"""A soft phone's contact list against KorvalinVoIP on 127.0.0.1: baresip 100
has colleague 200 in its contacts with presence (the presence module
subscribes to it at the server). 200 is offline at first; a second baresip
registers as 200 and the contact shows online; 100 calls 200, which answers
by itself, and the contact shows busy (on the phone) until 100 hangs up;
200 quits, which signs it out, and the contact shows offline again. Every PIDF document the server
sent is read by Python's XML parser. At last 100 quits, which ends its
subscription and its registration, and the server's console must hold
exactly the lines of all this.

Runs in a network namespace of its own (loopback only)."""

import os
import re
import sys
import xml.etree.ElementTree as ET

# The shared modules sit beside this file; leave no byte code in the sources.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import interop  # noqa: E402
import phones  # noqa: E402
from interop import check  # noqa: E402

PIDF = "{urn:ietf:params:xml:ns:pidf}"


def contact_status(phone, number):
    """What baresip's contact list shows for number ("Online", "Offline",
    ...), its colours left out."""
    phone.command("contacts")
    with phone.lock:
        data = phone.responses[-1].get("data", "")
    for line in re.sub(r"\x1b\[[0-9;]*m", "", data).splitlines():
        if ("<sip:%s@" % number) in line:
            return line.split()[1] if line.startswith(">") else line.split()[0]
    return None


def wait_status(phone, number, status):
    seen = []

    def shown():
        seen.append(contact_status(phone, number))
        return seen[-1] == status
    check(interop.wait_for(shown, phones.EVENT_TIMEOUT, interval=0.5),
          "baresip %s shows %s as %s, expected %s\n%s"
          % (phone.number, number, seen[-1] if seen else None, status, interop.tail(phone.out_path)))
    print("baresip %s shows contact %s: %s" % (phone.number, number, status))


def pidf_states(wire, server_port, watcher_port):
    """The basic status of each PIDF document the server sent to the watcher,
    with " talking" while it names the activity on-the-phone, in order, read
    by the XML parser."""
    states = []
    for d in wire.sip(lambda d: d.src[1] == server_port and d.dst[1] == watcher_port
                      and d.start_line().startswith("NOTIFY ")):
        check((d.header("Content-Type") or "") == "application/pidf+xml", "not a PIDF NOTIFY:\n%s" % d.payload)
        root = ET.fromstring(d.body())
        check(root.tag == PIDF + "presence" and root.get("entity", "").startswith("pres:200@"),
              "not the presence of 200:\n%s" % d.body())
        talking = root.find(".//{urn:ietf:params:xml:ns:pidf:rpid}on-the-phone") is not None
        states.append(root.find("%stuple/%sstatus/%sbasic" % (PIDF, PIDF, PIDF)).text
                      + (" talking" if talking else ""))
    return states


def run(args, workdir):
    tone = phones.tone_file(workdir)
    started = []
    wire = interop.Wire()
    with interop.Server(args.server, workdir) as server:
        try:
            taken = {server.port}
            watcher = phones.Baresip(args.baresip, "100", server.port, workdir, tone, taken,
                                     contacts=("200",), presence=True)
            started.append(watcher)
            watcher.connect()
            check(interop.wait_for(lambda: "Subscription: 100 watches 200 (presence)" in server.console(),
                                   phones.EVENT_TIMEOUT),
                  "baresip 100 did not subscribe to 200\n%s" % interop.tail(watcher.out_path))
            wait_status(watcher, "200", "Offline")

            colleague = phones.Baresip(args.baresip, "200", server.port, workdir, tone, taken, answer=True)
            started.append(colleague)
            colleague.connect()
            check(interop.wait_for(lambda: "New Client: 200" in server.console(), phones.EVENT_TIMEOUT),
                  "baresip 200 did not register\n%s" % interop.tail(colleague.out_path))
            wait_status(watcher, "200", "Online")

            watcher.command("dial", "200")
            for phone in (watcher, colleague):
                phone.wait_event("CALL_ESTABLISHED", 1, "call to 200 established")
            wait_status(watcher, "200", "Busy")
            watcher.command("hangup")
            for phone in (watcher, colleague):
                phone.wait_event("CALL_CLOSED", 1, "call to 200 ended")
            wait_status(watcher, "200", "Online")

            colleague.quit()
            started.remove(colleague)
            check(interop.wait_for(lambda: "unregister client: 200" in server.console(), phones.EVENT_TIMEOUT),
                  "baresip 200 did not sign out")
            wait_status(watcher, "200", "Offline")
        finally:
            for phone in started:
                phone.quit()
        server.stop()
        wire.dump(os.path.join(workdir, "wire.log"))
        wire.close()
        states = pidf_states(wire, server.port, watcher.sip_port)
        # Retransmissions aside (each the same document), closed, open,
        # talking, open, closed; the last NOTIFY (its subscription ended)
        # says closed too.
        changes = [s for i, s in enumerate(states) if i == 0 or s != states[i - 1]]
        check(changes == ["closed", "open", "open talking", "open", "closed"], "the documents said %s" % states)
        print("the server's PIDF documents to baresip 100 said: %s" % states)
        interop.compare_console(server.console(), list(interop.CONSOLE_FRAME) + [
            "New Client: 100", "Subscription: 100 watches 200 (presence)", "New Client: 200",
            # baresip sends no 100 Trying: 180 Ringing, then "200 Answering".
            "New Session state: 2", "New Session state: 3", "Session Created between 100 and 200",
            "Session has been disconnected between 200 and 100",
            "unregister client: 200", "Subscription ended: 100 watches 200 (presence)",
            "unregister client: 100"])


def main():
    interop.phone_driver_main(__doc__, ["baresip"], run)


if __name__ == "__main__":
    main()
