#!/usr/bin/env python3
"""Two baresip phones, 100 and 200, register with KorvalinVoIP on 127.0.0.1
and call: 100 calls 200, which answers by itself ("200 Answering"), both
phones see the call established and receive RTP from each other (media goes
phone to phone), and one of them hangs up. The first call is ended by the
caller, the second by the callee. Afterwards the phones quit, which
unregisters them, and the server's console must hold exactly the lines of
these registrations and calls.

The phones are driven through baresip's ctrl_tcp module (netstring-framed
JSON commands and events) on loopback ports; their audio source is an 8 kHz
WAV file written here, and their player a bridge device that nobody reads."""

import argparse
import json
import math
import os
import re
import socket
import struct
import subprocess
import sys
import threading
import time
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import interop  # noqa: E402
from interop import Failure, check  # noqa: E402

EVENT_TIMEOUT = 20  # seconds for any one step of a call
TALK_TIME = 1.0     # seconds a call stays up once media flows both ways
MIN_RX_PACKETS = 10  # 20 ms packets: well below what TALK_TIME brings


def write_tone(path, seconds=10, rate=8000, hz=440):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(b"".join(struct.pack("<h", int(8000 * math.sin(2 * math.pi * hz * i / rate)))
                               for i in range(rate * seconds)))


class Phone:
    """One baresip process with its own configuration folder and a control
    connection whose events are collected by a reader thread."""

    def __init__(self, baresip, number, server_port, workdir, tone, taken):
        self.number = number
        self.dir = os.path.join(workdir, "phone-" + number)
        os.makedirs(self.dir)
        # baresip also listens on TCP, and for TLS on the SIP port + 1.
        self.sip_port = interop.free_port(span=2, tcp=True, taken=taken)
        taken.update({self.sip_port, self.sip_port + 1})
        self.ctrl_port = interop.free_port(tcp=True, taken=taken)
        taken.add(self.ctrl_port)
        with open(os.path.join(self.dir, "config"), "w") as f:
            f.write("\n".join([
                "poll_method\tepoll",
                "sip_listen\t%s:%d" % (interop.LOOPBACK, self.sip_port),
                "call_local_timeout\t120",
                "call_max_calls\t4",
                "audio_source\taufile,%s" % tone,
                "audio_player\taubridge,sink%s" % number,
                "audio_alert\taubridge,alert%s" % number,
                "rtp_stats\tyes",
                "statmode_default\toff",
                "module_path\t/usr/lib/baresip/modules",
                "module\tg711.so",
                "module\taufile.so",
                "module\taubridge.so",
                "module_tmp\taccount.so",
                "module_app\tmenu.so",
                "module_app\tctrl_tcp.so",
                "ctrl_tcp_listen\t%s:%d" % (interop.LOOPBACK, self.ctrl_port),
                ""]))
        # 200 answers every call by itself; 100 only calls.
        answermode = "auto" if number == "200" else "manual"
        with open(os.path.join(self.dir, "accounts"), "w") as f:
            f.write("<sip:%s@%s:%d;transport=udp>;answermode=%s;audio_codecs=pcmu;regint=3600;mwi=no\n"
                    % (number, interop.LOOPBACK, server_port, answermode))
        self.out_path = os.path.join(self.dir, "baresip.out")
        with open(self.out_path, "wb") as out:
            try:
                self.proc = subprocess.Popen(
                    [baresip, "-f", self.dir, "-4", "-n", interop.LOOPBACK],
                    stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
            except FileNotFoundError:
                raise Failure("baresip is not installed; scripts/deps installs baresip-core")
        self.sock = None
        self.events = []
        self.responses = []
        self.lock = threading.Lock()
        self.reader = None

    def connect(self):
        def attempt():
            if self.proc.poll() is not None:
                return True
            try:
                self.sock = socket.create_connection((interop.LOOPBACK, self.ctrl_port), timeout=1)
                return True
            except OSError:
                return False
        check(interop.wait_for(attempt, EVENT_TIMEOUT, interval=0.1) and self.sock is not None,
              "phone %s: no control connection\n%s" % (self.number, interop.tail(self.out_path)))
        self.sock.settimeout(None)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        buffer = b""
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:
                return
            if not data:
                return
            buffer += data
            # Netstrings: "<length>:<json>,"
            while True:
                colon = buffer.find(b":")
                if colon < 0 or not buffer[:colon].isdigit():
                    break
                length = int(buffer[:colon])
                if len(buffer) < colon + 1 + length + 1:
                    break
                message = json.loads(buffer[colon + 1:colon + 1 + length])
                buffer = buffer[colon + 1 + length + 1:]
                with self.lock:
                    (self.events if message.get("event") else self.responses).append(message)

    def command(self, command, params=""):
        token = "%s-%d" % (command, len(self.responses))
        body = json.dumps({"command": command, "params": params, "token": token}).encode()
        self.sock.sendall(b"%d:%s," % (len(body), body))

        def answered():
            with self.lock:
                return any(r.get("token") == token for r in self.responses)
        check(interop.wait_for(answered, EVENT_TIMEOUT),
              "phone %s: no answer to %s\n%s" % (self.number, command, interop.tail(self.out_path)))

    def event_count(self, kind):
        with self.lock:
            return sum(1 for e in self.events if e.get("type") == kind)

    def wait_event(self, kind, count, what):
        check(interop.wait_for(lambda: self.event_count(kind) >= count, EVENT_TIMEOUT),
              "phone %s: %s (%s #%d) did not happen within %ss\n%s"
              % (self.number, what, kind, count, EVENT_TIMEOUT, interop.tail(self.out_path)))

    def quit(self):
        """SIGTERM: baresip unregisters and ends."""
        if self.sock is not None:
            self.sock.close()
        interop.end_process(self.proc, grace=20)

    def rx_packets(self):
        """Received audio packets of each finished call, from the statistics
        baresip prints when a call ends."""
        with open(self.out_path, errors="replace") as f:
            text = f.read()
        return [int(rx) for _tx, rx in re.findall(r"^packets:\s+(\d+)\s+(\d+)", text, re.M)]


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
    check(interop.wait_for(lambda: line in server.console(), EVENT_TIMEOUT),
          "server did not report the end of call %d: %r" % (serial, line))
    print("call %d: %s called %s, answered, RTP both ways, %s hung up"
          % (serial, caller.number, callee.number, hangup_by.number))
    return line


def run(args, workdir):
    tone = os.path.join(workdir, "tone-8k.wav")
    write_tone(tone)
    phones = []
    with interop.Server(args.server, workdir) as server:
        try:
            taken = {server.port}
            callee = Phone(args.baresip, "200", server.port, workdir, tone, taken)
            phones.append(callee)
            caller = Phone(args.baresip, "100", server.port, workdir, tone, taken)
            phones.append(caller)
            for phone in phones:
                phone.connect()
            for phone in phones:
                check(interop.wait_for(lambda: "New Client: " + phone.number in server.console(),
                                       EVENT_TIMEOUT),
                      "phone %s did not register\n%s" % (phone.number, interop.tail(phone.out_path)))

            expected = list(interop.CONSOLE_FRAME) + ["New Client: 100", "New Client: 200"]
            for serial, hangup_by in enumerate((caller, callee), start=1):
                # baresip sends no 100 Trying: 180 Ringing, then "200 Answering".
                expected += ["New Session state: 2", "New Session state: 3",
                             "Session Created between 100 and 200",
                             one_call(caller, callee, hangup_by, serial, server)]
        finally:
            # Hang up before quitting (done above): a quitting phone unregisters.
            for phone in phones:
                phone.quit()
        for phone in phones:
            rx = phone.rx_packets()
            check(len(rx) == 2 and all(n >= MIN_RX_PACKETS for n in rx),
                  "phone %s: received RTP packets per call %s, expected two calls with at least %d\n%s"
                  % (phone.number, rx, MIN_RX_PACKETS, interop.tail(phone.out_path)))
            print("phone %s: RTP packets received per call: %s" % (phone.number, rx))
        server.stop()
        expected += ["unregister client: 100", "unregister client: 200"]
        interop.compare_console(server.console(), expected)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--server", required=True, help="the KorvalinVoIP binary")
    parser.add_argument("--baresip", default="baresip", help="the baresip binary")
    parser.add_argument("--workdir", required=True, help="folder for configuration and logs; emptied first")
    args = parser.parse_args()
    workdir = interop.fresh_dir(os.path.abspath(args.workdir))
    interop.main_wrapper(lambda: run(args, workdir))


if __name__ == "__main__":
    main()
