#!/usr/bin/env python3
"""Reads dialog-info (RFC 4235) and PIDF (RFC 3863) documents on standard
input, each ended by a NUL byte, parses each with a real XML parser and
prints what the tests compare, one fact per line, each document's lines ended
by a NUL byte too:

  dialog-info version=<v> state=<full|partial> entity=<uri>
  dialog call-id=<id> direction=<initiator|recipient> state=<state>   (each)

  presence entity=<uri> tuples=<n> activities=<RPID activities or ->
  basic=<open|closed> note=<text or ->                               (each)

With the argument --parties, each dialog line is followed by one more line,
indented by two blanks ("-" for an attribute or element that is absent;
written on two lines here):

  tags local=<local-tag> remote=<remote-tag> local=<local identity>
    remote=<remote identity> targets=<local target uri>,<remote target uri>

A document that does not parse, or whose root is neither, gives one line
"unreadable: <reason>".
"""
import sys
import xml.etree.ElementTree as ET

DIALOG_INFO = "{urn:ietf:params:xml:ns:dialog-info}"
PIDF = "{urn:ietf:params:xml:ns:pidf}"
DATA_MODEL = "{urn:ietf:params:xml:ns:pidf:data-model}"
RPID = "{urn:ietf:params:xml:ns:pidf:rpid}"


def text_of(element):
    return element.text if element is not None and element.text is not None else "-"


def uri_of(element):
    return element.get("uri", "-") if element is not None else "-"


def parties(dialog):
    local = dialog.find(DIALOG_INFO + "local")
    remote = dialog.find(DIALOG_INFO + "remote")

    def child(participant, name):
        return participant.find(DIALOG_INFO + name) if participant is not None else None

    return (f"  tags local={dialog.get('local-tag', '-')} remote={dialog.get('remote-tag', '-')} "
            f"local={text_of(child(local, 'identity'))} remote={text_of(child(remote, 'identity'))} "
            f"targets={uri_of(child(local, 'target'))},{uri_of(child(remote, 'target'))}")


def summary(document, with_parties=False):
    try:
        root = ET.fromstring(document)
    except ET.ParseError as error:
        return f"unreadable: not well-formed: {error}\n"
    lines = []
    if root.tag == DIALOG_INFO + "dialog-info":
        lines.append(f"dialog-info version={root.get('version')} state={root.get('state')} "
                     f"entity={root.get('entity')}")
        for dialog in root.findall(DIALOG_INFO + "dialog"):
            state = dialog.find(DIALOG_INFO + "state")
            lines.append(f"dialog call-id={dialog.get('call-id')} direction={dialog.get('direction')} "
                         f"state={state.text if state is not None else '-'}")
            if with_parties:
                lines.append(parties(dialog))
    elif root.tag == PIDF + "presence":
        tuples = root.findall(PIDF + "tuple")
        activities = [a.tag[len(RPID):] for person in root.findall(DATA_MODEL + "person")
                      for group in person.findall(RPID + "activities") for a in group]
        lines.append(f"presence entity={root.get('entity')} tuples={len(tuples)} "
                     f"activities={','.join(activities) or '-'}")
        for t in tuples:
            basic = t.find(f"{PIDF}status/{PIDF}basic")
            note = t.find(PIDF + "note")
            if note is None:
                note = root.find(PIDF + "note")
            lines.append(f"basic={basic.text if basic is not None else '-'} "
                         f"note={note.text if note is not None else '-'}")
    else:
        lines.append(f"unreadable: root element {root.tag}")
    return "".join(line + "\n" for line in lines)


def main():
    with_parties = "--parties" in sys.argv[1:]
    documents = sys.stdin.buffer.read().split(b"\0")
    # The text after the last NUL is no document.
    for document in documents[:-1]:
        sys.stdout.write(summary(document, with_parties) + "\0")
    return 0


if __name__ == "__main__":
    sys.exit(main())
