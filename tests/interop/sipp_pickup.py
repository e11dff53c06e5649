#!/usr/bin/env python3
"""SIPp against KorvalinVoIP picking up a ringing call, on the loopback: 101,
102 and 200 get passwords in a registry file and register, each through its
401, from a SIPp on an address of its own (200 on 127.0.0.2, 101 on
127.0.0.3, 102 on 127.0.0.4). In each flow 200 calls 101 through a 407;
101's device rings and never answers, and 102 takes the call:

  key   102's busy-lamp key watches 101 (SUBSCRIBE, Event: dialog, through a
        407). Its NOTIFYs show 200's call trying, then early with both tags:
        local-tag is 101's device's (the To tag of its 180), remote-tag
        200's (its From tag). 102 builds
        'Replaces: <call-id>;to-tag=<remote-tag>;from-tag=<local-tag>;early-only'
        from that document and calls 101 with it. The server sends that
        INVITE to 200's phone, not to 101's, its Request-URI rewritten to
        sip:200@<server> and the Replaces line as 102 wrote it; 200 answers
        it, its 200 OK reaches 102, and 102's ACK and BYE reach 200. Having
        taken the ACK, 200 gives its own call up (CANCEL, 200, the INVITE's
        487, ACK), and 101's device gets that CANCEL, answers 200 and 487
        and gets the ACK. The key's documents show 200's call early and
        then terminated, never confirmed.
  code  102 first dials **101 while nothing rings: the server answers "480
        Temporarily Unavailable" itself and sends nothing anywhere ("Pickup:
        nothing rings for **101"). Then, while 200's call rings at 101, 102
        dials **101: the server sends that INVITE to 200's phone with
        Request-URI sip:200@<server> and the Replaces line it made itself,
        '<call-id>;to-tag=<200's From tag>;from-tag=<101's To tag>;early-only'
        ("Pickup: 102 takes the call from 200 to 101"); the rest goes as in
        the key flow.

200's phone is one SIPp running its own call (pickup_caller_uac.xml) and,
with -oocsf, the call that comes in (pickup_replaced_uas.xml); SIPp's global
variables tell the first when the second was answered and ended. Each SIPp
logs the messages it sends and receives; besides SIPp's own checks (its
statistics and the regular expressions of the scenarios), those logs are
read here, call by call and in their order, and the server's console must
hold exactly the lines of the registrations, subscriptions, pickups and
calls."""

import os
import re
import sys
import xml.etree.ElementTree as ET

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import interop  # noqa: E402
from interop import Failure, check  # noqa: E402
import sipp_fork  # noqa: E402
from sipp_fork import Sipp, expect_sequence  # noqa: E402

RINGING, PICKER, CALLER = "101", "102", "200"
PASSWORDS = {RINGING: "ringing-secret-101", PICKER: "picker-secret-102", CALLER: "caller-secret-200"}
# Each phone on an address of its own; the server on 127.0.0.1.
ADDRESSES = {CALLER: "127.0.0.2", RINGING: "127.0.0.3", PICKER: "127.0.0.4"}
FLOWS = ["key", "code"]

DIALOG_INFO = "{urn:ietf:params:xml:ns:dialog-info}"
SUBSCRIBED = "Subscription: %s watches %s (dialog)" % (PICKER, RINGING)
RINGING_LINE = "New Session state: 2"


def register(args, workdir, number):
    """Registers number with its password from a free port of its address;
    that port, now the number's device on the server."""
    address = ADDRESSES[number]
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


def ordered(sipp):
    """The messages of a SIPp's log in the order it logged them, each with
    its Call-ID in .call_id (sipp_fork.Messages files them by call)."""
    try:
        with open(sipp.messages, errors="replace") as f:
            text = f.read().replace("\r\n", "\n")
    except OSError:
        raise Failure("no SIPp message log at %s" % sipp.messages)
    messages = []
    for block in re.split(r"\n-{10,}[^\n]*\n", "\n" + text):
        first, _, rest = block.lstrip("\n").partition("\n")
        received = "message received" in first
        if not received and "message sent" not in first:
            continue
        message = sipp_fork.Message(received, rest.strip("\n") + "\n")
        message.call_id = message.value("Call-ID")
        if message.call_id is not None:
            messages.append(message)
    return messages


# An event of a SIPp error log: "<date>\t<time>\t<seconds>: <text>", one after
# the other, not always with a line break between them.
EVENT = re.compile(r"\d{4}-\d\d-\d\d\t\d\d:\d\d:\d\d\.\d+\t\d+\.\d+: ")


def check_events(sipp, allowed):
    """SIPp's error log holds no event but those the allowed regular
    expressions match. (SIPp runs an out-of-call scenario's calls without
    counting them in its statistics: a regular expression of it that fails
    shows up only here.) Returns the events."""
    try:
        with open(sipp.err_path, errors="replace") as f:
            text = f.read()
    except OSError:
        return []
    events = [event.strip() for event in EVENT.split(text)[1:]]
    for event in events:
        check(any(re.fullmatch(pattern, event) for pattern in allowed),
              "%s: SIPp reported\n%s" % (sipp.name, event))
    return events


OUT_OF_CALL = r"Received out-of-call INVITE message, using the out-of-call scenario"
AUTO_ANSWER = r"Automatic response mode for an unexpected INFO, NOTIFY, OPTIONS or UPDATE for call: \S+"


def check_caller_events(caller):
    """200's phone ran its out-of-call scenario once (the picker's INVITE),
    and nothing went wrong in either scenario."""
    events = check_events(caller, [OUT_OF_CALL])
    check(len(events) == 1, "%s: %d calls came in, expected the picker's alone" % (caller.name, len(events)))


def tag_of(value):
    match = re.search(r";tag=([^;>\s]+)", value or "")
    return match.group(1) if match else None


def check_ringing(device_log, call_id):
    """101's device: 200's call and nothing else; its tag."""
    name = "101's device"
    calls = set(m.call_id for m in device_log)
    check(calls == {call_id}, "%s got messages of other calls than 200's (%s): %s" % (name, call_id, sorted(calls)))
    expect_sequence(name, device_log, ["received INVITE", "sent SIP/2.0 180 Ringing", "received CANCEL",
                                       "sent SIP/2.0 200 OK", "sent SIP/2.0 487 Request Terminated", "received ACK"])
    invite, ringing, cancel, _, terminated, ack = device_log
    check(invite.header("Replaces") is None, "%s: the INVITE carries a Replaces line" % name)
    check(cancel.header("Via") == invite.header("Via"), "%s: the CANCEL's Via %r is not the INVITE's %r"
          % (name, cancel.header("Via"), invite.header("Via")))
    check(ack.to_tag() == terminated.to_tag() == ringing.to_tag(), "%s: the 487 and its ACK are not of the 180's "
          "tag" % name)
    return ringing.to_tag()


def check_caller(name, caller_log, call_id, ringing_tag, picker_call):
    """200's phone: its own call rings (101's 180), then the picker's call
    comes in (for 200 itself) and is answered and acknowledged, and only
    then 200 cancels its own call; the picker's BYE ends the other. Returns
    the INVITE 200 got and its answer."""
    own = [m for m in caller_log if m.call_id == call_id]
    picked = [m for m in caller_log if m.call_id == picker_call]
    other = sorted(set(m.call_id for m in caller_log) - {call_id, picker_call})
    check(not other, "%s: messages of other calls: %s" % (name, other))
    expect_sequence(name + ", its own call", own,
                    ["sent INVITE", "received SIP/2.0 407 Proxy Authentication Required", "sent ACK", "sent INVITE",
                     "received SIP/2.0 180 Ringing", "sent CANCEL", "received SIP/2.0 200 OK",
                     "received SIP/2.0 487 Request Terminated", "sent ACK"])
    check(own[4].to_tag() == ringing_tag, "%s: the 180 is not 101's: To %r" % (name, own[4].value("To")))
    check(own[7].to_tag() == ringing_tag, "%s: the 487 is not 101's: To %r" % (name, own[7].value("To")))
    expect_sequence(name + ", the picker's call", picked,
                    ["received INVITE", "sent SIP/2.0 200 OK", "received ACK", "received BYE", "sent SIP/2.0 200 OK"])
    invite, answer, ack, bye, _ = picked
    for request in (ack, bye):
        check(request.to_tag() == answer.to_tag() and request.value("From") == invite.value("From"),
              "%s: the %s is not of the picker's dialog: From %r To %r" % (name, request.start,
                                                                          request.value("From"), request.value("To")))
    check(invite.header("Proxy-Authorization") is None, "%s: the picker's credentials reached 200" % name)
    replaces = [line for line in invite.lines if line.partition(":")[0].strip().lower() == "replaces"]
    check(len(replaces) == 1, "%s: the picker's INVITE has %d Replaces lines" % (name, len(replaces)))
    # The pickup comes while 200's own call rings, and 200 cancels only
    # once the picker's call is answered and acknowledged.
    at = {id(m): i for i, m in enumerate(caller_log)}
    check(at[id(own[4])] < at[id(invite)] < at[id(answer)] < at[id(ack)] < at[id(own[5])],
          "%s: the pickup and the CANCEL came in the order\n  %s" % (name, "\n  ".join(
              "%s %s" % (m.describe(), m.call_id) for m in caller_log)))
    return invite, answer


def check_picker(name, picker_log, picker_call, uri_number, answer_tag):
    """102's call: the 407 and its ACK, the INVITE with credentials, 200's
    answer (of the tag 200 sent, To still naming what 102 dialled), the ACK,
    the BYE and its 200. Returns the INVITE with credentials."""
    calls = [m for m in picker_log if m.call_id == picker_call]
    expect_sequence(name, calls, ["sent INVITE", "received SIP/2.0 407 Proxy Authentication Required", "sent ACK",
                                  "sent INVITE", "received SIP/2.0 200 OK", "sent ACK", "sent BYE",
                                  "received SIP/2.0 200 OK"])
    invite, answer = calls[3], calls[4]
    check(invite.start.startswith("INVITE sip:%s@" % uri_number), "%s: dialled %s" % (name, invite.start))
    check(answer.to_tag() == answer_tag, "%s: the answer is not of 200's tag %s: To %r"
          % (name, answer_tag, answer.value("To")))
    check((answer.value("To") or "").startswith("<sip:%s@" % uri_number),
          "%s: the answer's To no longer names %s: %r" % (name, uri_number, answer.value("To")))
    check(calls[7].cseq_number() == "3" and calls[7].method() == "BYE", "%s: the last 200 answers %r"
          % (name, calls[7].value("CSeq")))
    return invite


def check_request_uri(name, invite, server_port):
    check(re.fullmatch(r"INVITE sip:%s@127\.0\.0\.1(:%d)? SIP/2\.0" % (CALLER, server_port), invite.start),
          "%s: the pickup's Request-URI is not 200's own on the server: %s" % (name, invite.start))


def notify_documents(key_log, subscription):
    """The documents of the key's NOTIFYs (each answered 200 by the key), in
    order: (version, Subscription-State, the XML root)."""
    documents = []
    calls = [m for m in key_log if m.call_id == subscription]
    for i, message in enumerate(calls):
        if not message.received or not message.start.startswith("NOTIFY "):
            continue
        check(i + 1 < len(calls) and calls[i + 1].describe() == "sent SIP/2.0 200 OK"
              and calls[i + 1].value("CSeq") == message.value("CSeq"),
              "the key did not answer the NOTIFY %r" % message.value("CSeq"))
        body = message.text.split("\n\n", 1)[1].strip() if "\n\n" in message.text else ""
        try:
            root = ET.fromstring(body)
        except ET.ParseError as error:
            raise Failure("a NOTIFY's document does not parse: %s\n%s" % (error, body))
        check(root.tag == DIALOG_INFO + "dialog-info" and root.get("state") == "full"
              and root.get("entity") == "sip:%s@127.0.0.1" % RINGING,
              "not a full dialog-info of %s:\n%s" % (RINGING, body))
        documents.append((int(root.get("version")), message.value("Subscription-State"), root))
    return documents


def dialog_of(root, call_id):
    found = [d for d in root.findall(DIALOG_INFO + "dialog") if d.get("call-id") == call_id]
    check(len(found) <= 1, "the call %s is listed twice" % call_id)
    return found[0] if found else None


def party(dialog, element):
    node = dialog.find(DIALOG_INFO + element)
    identity = node.find(DIALOG_INFO + "identity") if node is not None else None
    target = node.find(DIALOG_INFO + "target") if node is not None else None
    return (identity.text if identity is not None else None, target.get("uri") if target is not None else None)


def check_key_documents(documents, call_id, caller_tag, ringing_tag):
    """What the key saw of 200's call: trying (200's tag only), early (both
    tags), terminated, never confirmed; each version one more than the
    last; the last document ends the subscription. Returns the early
    dialog."""
    versions = [version for version, _, _ in documents]
    check(versions == list(range(len(documents))), "the documents' versions are %s" % versions)
    check(documents and not documents[0][2].findall(DIALOG_INFO + "dialog"), "the first document is not of an idle 101")
    states = []
    early = None
    for version, _, root in documents:
        dialog = dialog_of(root, call_id)
        if dialog is None:
            continue
        state = dialog.find(DIALOG_INFO + "state").text
        where = "document %d, 200's call" % version
        check(dialog.get("id") == call_id and dialog.get("direction") == "recipient",
              "%s: id %r direction %r" % (where, dialog.get("id"), dialog.get("direction")))
        check(dialog.get("remote-tag") == caller_tag, "%s: remote-tag %r, 200's From tag is %r"
              % (where, dialog.get("remote-tag"), caller_tag))
        check(dialog.get("local-tag") == (None if state == "trying" else ringing_tag),
              "%s (%s): local-tag %r, 101's device's tag is %r" % (where, state, dialog.get("local-tag"), ringing_tag))
        check(party(dialog, "local") == ("sip:%s@127.0.0.1" % RINGING,) * 2,
              "%s: local party %s" % (where, party(dialog, "local")))
        check(party(dialog, "remote") == ("sip:%s@127.0.0.1" % CALLER,) * 2,
              "%s: remote party %s" % (where, party(dialog, "remote")))
        if not states or states[-1] != state:
            states.append(state)
        if state == "early" and early is None:
            early = dialog
    check(states == ["trying", "early", "terminated"], "the key saw 200's call go %s" % states)
    # Gone after it ended.
    ended = next(i for i, (_, _, root) in enumerate(documents)
                 if dialog_of(root, call_id) is not None
                 and dialog_of(root, call_id).find(DIALOG_INFO + "state").text == "terminated")
    check(all(dialog_of(root, call_id) is None for _, _, root in documents[ended + 1:]),
          "200's call is still listed after it ended")
    states_of_subscription = [state for _, state, _ in documents]
    check(all(s.startswith("active;") for s in states_of_subscription[:-1])
          and states_of_subscription[-1].startswith("terminated"),
          "Subscription-State lines: %s" % states_of_subscription)
    return early


def start_listening(sipp):
    sipp.start()
    check(interop.wait_for(lambda: interop.udp_port_bound(sipp.port) or sipp.proc.poll() is not None, 20)
          and sipp.proc.poll() is None, "%s did not come up\n%s" % (sipp.name, interop.tail(sipp.out_path)))


def caller_sipp(args, workdir, port):
    """200's phone: its own call and, out of call, the picker's."""
    return Sipp(args, workdir, "caller-200", "pickup_caller_uac.xml", ADDRESSES[CALLER], port,
                ["-au", CALLER, "-ap", PASSWORDS[CALLER], "-m", "1", "-callid_slash_ign",
                 "-oocsf", os.path.join(args.scenarios, "pickup_replaced_uas.xml")], deadline=60)


def ringing_sipp(args, workdir, port):
    return Sipp(args, workdir, "device-101", "pickup_ringing_uas.xml", ADDRESSES[RINGING], port, ["-m", "1"],
                deadline=60)


def end_all(*sipps):
    for sipp in sipps:
        sipp.end()


def key_flow(args, workdir, server, ports):
    key = Sipp(args, workdir, "key-102", "pickup_key_uac.xml", ADDRESSES[PICKER], ports[PICKER],
               ["-s", RINGING, "-au", PICKER, "-ap", PASSWORDS[PICKER], "-m", "1", "-aa"], deadline=60)
    ringing = ringing_sipp(args, workdir, ports[RINGING])
    caller = caller_sipp(args, workdir, ports[CALLER])
    try:
        key.start()
        check(interop.wait_for(lambda: SUBSCRIBED in server.console() or key.proc.poll() is not None, 20)
              and key.proc.poll() is None, "the key did not subscribe\n%s" % interop.tail(key.out_path))
        start_listening(ringing)
        caller_status = caller.run()
        ringing_status = ringing.wait()
        key_status = key.wait()
    finally:
        end_all(caller, ringing, key)
    caller.check_run(caller_status, 1, "OutgoingCall(C)")
    ringing.check_run(ringing_status, 1, "IncomingCall(C)")
    key.check_run(key_status, 1, "OutgoingCall(C)")
    check_caller_events(caller)
    check_events(ringing, [])
    # The key's NOTIFYs besides those its scenario waits for (the documents
    # are read below).
    check_events(key, [AUTO_ANSWER])

    caller_log, ringing_log, key_log = ordered(caller), ordered(ringing), ordered(key)
    call_id = caller_log[0].call_id
    caller_tag = tag_of(caller_log[0].value("From"))
    ringing_tag = check_ringing(ringing_log, call_id)

    subscription = key_log[0].call_id
    picker_calls = sorted(set(m.call_id for m in key_log) - {subscription})
    check(len(picker_calls) == 1, "the key made %d calls besides its subscription: %s"
          % (len(picker_calls), picker_calls))
    picker_call = picker_calls[0]
    documents = notify_documents(key_log, subscription)
    early = check_key_documents(documents, call_id, caller_tag, ringing_tag)

    invite, answer = check_caller("200's phone", caller_log, call_id, ringing_tag, picker_call)
    sent = check_picker("the key's call", key_log, picker_call, RINGING, answer.to_tag())
    # The Replaces line 102 made of the early document, as it reached 200.
    wanted = "%s;to-tag=%s;from-tag=%s;early-only" % (call_id, caller_tag, ringing_tag)
    check(sent.value("Replaces") == wanted, "102 sent Replaces %r; the early document %s gives %r"
          % (sent.value("Replaces"), early.attrib, wanted))
    check(invite.header("Replaces") == sent.header("Replaces"), "the Replaces line 102 sent, %r, reached 200 as %r"
          % (sent.header("Replaces"), invite.header("Replaces")))
    check_request_uri("200's phone", invite, server.port)
    # The key's INVITE is the one that 200 got: the picker's From and To.
    check(invite.value("From") == sent.value("From") and invite.value("To") == sent.value("To"),
          "200 got From %r To %r; 102 sent From %r To %r" % (invite.value("From"), invite.value("To"),
                                                             sent.value("From"), sent.value("To")))
    print("key: the documents of 101 went %s; 102 sent Replaces %s; 200's phone took it for %s and gave its "
          "own call up" % ([(v, [d.find(DIALOG_INFO + "state").text for d in root.findall(DIALOG_INFO + "dialog")])
                            for v, _, root in documents], wanted, invite.start))
    return [SUBSCRIBED, RINGING_LINE, "New Session state: 3",
            "Session Created between %s and %s" % (PICKER, CALLER),
            "Session has been disconnected between %s and %s because %s canceled the session."
            % (CALLER, RINGING, CALLER),
            "Session has been disconnected between %s and %s" % (RINGING, PICKER),
            "Subscription ended: " + SUBSCRIBED[len("Subscription: "):]]


def code_flow(args, workdir, server, ports):
    code = "**" + RINGING
    ringing = ringing_sipp(args, workdir, ports[RINGING])
    idle = Sipp(args, workdir, "idle-102", "pickup_idle_uac.xml", ADDRESSES[PICKER], ports[PICKER],
                ["-s", RINGING, "-au", PICKER, "-ap", PASSWORDS[PICKER], "-m", "1"], deadline=30)
    picker = Sipp(args, workdir, "picker-102", "pickup_code_uac.xml", ADDRESSES[PICKER], ports[PICKER],
                  ["-s", RINGING, "-au", PICKER, "-ap", PASSWORDS[PICKER], "-m", "1"], deadline=60)
    caller = caller_sipp(args, workdir, ports[CALLER])
    try:
        # 101's device listens already: a **101 that the server sent there
        # would show up in its log.
        start_listening(ringing)
        idle_status = idle.run()
        caller.start()
        check(interop.wait_for(lambda: RINGING_LINE in server.console() or caller.proc.poll() is not None, 20)
              and caller.proc.poll() is None, "200's call did not ring\n%s" % interop.tail(caller.out_path))
        picker_status = picker.run()
        caller_status = caller.wait()
        ringing_status = ringing.wait()
    finally:
        end_all(picker, caller, ringing, idle)
    idle.check_run(idle_status, 1, "OutgoingCall(C)")
    picker.check_run(picker_status, 1, "OutgoingCall(C)")
    caller.check_run(caller_status, 1, "OutgoingCall(C)")
    ringing.check_run(ringing_status, 1, "IncomingCall(C)")
    check_caller_events(caller)
    for sipp in (idle, picker, ringing):
        check_events(sipp, [])

    idle_log = ordered(idle)
    expect_sequence("**101 with nothing ringing", idle_log,
                    ["sent INVITE", "received SIP/2.0 407 Proxy Authentication Required", "sent ACK", "sent INVITE",
                     "received SIP/2.0 480 Temporarily Unavailable", "sent ACK"])
    check(idle_log[4].to_tag() is not None, "the 480 has no tag of the server's")

    caller_log, ringing_log, picker_log = ordered(caller), ordered(ringing), ordered(picker)
    call_id = caller_log[0].call_id
    caller_tag = tag_of(caller_log[0].value("From"))
    ringing_tag = check_ringing(ringing_log, call_id)
    picker_call = picker_log[0].call_id
    check(set(m.call_id for m in picker_log) == {picker_call}, "102 logged other calls than its own")
    invite, answer = check_caller("200's phone", caller_log, call_id, ringing_tag, picker_call)
    sent = check_picker("102 dialling " + code, picker_log, picker_call, code, answer.to_tag())
    check(sent.header("Replaces") is None, "102 sent a Replaces line itself")
    wanted = "%s;to-tag=%s;from-tag=%s;early-only" % (call_id, caller_tag, ringing_tag)
    check(invite.value("Replaces") == wanted, "200 got Replaces %r; its call ringing at 101 is %r"
          % (invite.value("Replaces"), wanted))
    check_request_uri("200's phone", invite, server.port)
    check(invite.value("From") == sent.value("From") and invite.value("To") == sent.value("To"),
          "200 got From %r To %r; 102 sent From %r To %r" % (invite.value("From"), invite.value("To"),
                                                             sent.value("From"), sent.value("To")))
    print("code: %s with nothing ringing got %s; while 200's call rang, %s reached 200's phone as %s with Replaces %s"
          % (code, idle_log[4].start, code, invite.start, invite.value("Replaces")))
    return ["Pickup: nothing rings for " + code, RINGING_LINE,
            "Pickup: %s takes the call from %s to %s" % (PICKER, CALLER, RINGING),
            "New Session state: 3", "Session Created between %s and %s" % (PICKER, CALLER),
            "Session has been disconnected between %s and %s because %s canceled the session."
            % (CALLER, RINGING, CALLER),
            "Session has been disconnected between %s and %s" % (code, PICKER)]


def run_flow(args, workdir, flow):
    workdir = interop.fresh_dir(os.path.join(workdir, flow))
    registry = interop.registry_with_passwords(args.server, workdir, PASSWORDS)
    with interop.Server(args.server, workdir, extra=["-r", registry]) as server:
        args.server_port = server.port
        ports = {number: register(args, workdir, number) for number in (RINGING, PICKER, CALLER)}
        lines = (key_flow if flow == "key" else code_flow)(args, workdir, server, ports)
        server.stop()
        expected = list(interop.CONSOLE_FRAME) + [
            "Registrations restored: 0", "Authentication: on (3 numbers with a password)"]
        expected += ["New Client: %s" % number for number in (RINGING, PICKER, CALLER)] + lines
        interop.compare_console(server.console(), expected)


def main():
    parser = interop.driver_arguments(__doc__, ["sipp"])
    parser.add_argument("--scenarios", required=True, help="folder of the SIPp scenarios")
    parser.add_argument("flows", nargs="*", metavar="flow", help="of %s (default: all)" % ", ".join(FLOWS))
    args = parser.parse_args()
    unknown = sorted(set(args.flows) - set(FLOWS))
    if unknown:
        parser.error("no such flow: %s" % ", ".join(unknown))
    args.trace = False  # every SIPp here logs its messages anyway
    args.scenarios = os.path.abspath(args.scenarios)
    workdir = interop.fresh_dir(os.path.abspath(args.workdir))

    def body():
        for flow in args.flows or FLOWS:
            run_flow(args, workdir, flow)

    interop.main_wrapper(body)


if __name__ == "__main__":
    main()
