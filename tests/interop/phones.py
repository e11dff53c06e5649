"""Real soft phones driven headless for the interoperability tests:
baresip through its ctrl_tcp module, and linphone's linphone-daemon through
its command socket. Each phone gets its own folder with its configuration and
logs, listens on 127.0.0.1 only (or, on a host of the test LAN, on that
host's address), and is ended by its PID."""

import json
import math
import os
import re
import signal
import socket
import struct
import subprocess
import threading
import wave

import interop
from interop import Failure, check

EVENT_TIMEOUT = 20  # seconds for any one step of a call


def write_tone(path, seconds=30, rate=8000, hz=440):
    """A 16-bit mono sine WAV file: the phones' microphone. baresip ends a
    call when its source file runs out, so it outlasts every call."""
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(b"".join(struct.pack("<h", int(8000 * math.sin(2 * math.pi * hz * i / rate)))
                               for i in range(rate * seconds)))


def tone_file(workdir):
    """Writes the test tone into workdir (write_tone) and returns its path."""
    path = os.path.join(workdir, "tone-8k.wav")
    write_tone(path)
    return path


# The phones' configuration texts. The example settings for phones in
# docs/phones.md are these texts with that page's addresses
# (tests/interop/phone_settings.py checks that they stay so); each phone
# class below adds only what the test needs to drive it.

def baresip_config(number, listen, tone):
    """baresip's config: SIP on `listen` (address:port), G.711, the WAV file
    `tone` as microphone and a bridge device nobody reads as speaker, so that
    it needs no sound card."""
    return "\n".join([
        "poll_method\tepoll",
        "sip_listen\t%s" % listen,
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
        "module_app\tcontact.so",
        "module_app\tmenu.so",
        ""])


def baresip_account(number, server, server_port, answer=False, password=None):
    """baresip's accounts line for `number` at the server; `answer`: answer
    calls by itself; `password`: the number's password (auth_pass)."""
    return ("<sip:%s@%s:%d;transport=udp>;answermode=%s;audio_codecs=pcmu;regint=3600;mwi=no%s\n"
            % (number, server, server_port, "auto" if answer else "manual",
               ";auth_pass=%s" % password if password else ""))


def linphone_rc(bind_address, sip_port, account=None, password=None):
    """linphone's linphonerc: SIP over UDP only on bind_address:sip_port and,
    with account (number, server, server port), that account registered at
    the server, which is also its proxy for every call and message; with
    password, the account's credentials (for any realm)."""
    text = "\n".join([
        "[sip]",
        "sip_port=%d" % sip_port,
        "sip_tcp_port=0",
        "sip_tls_port=0",
        "bind_address=%s" % bind_address,
        ""])
    if account is not None:
        number, server_address, server_port = account
        server = "sip:%s:%d;transport=udp" % (server_address, server_port)
        text += "\n".join([
            "default_proxy=0",
            "[proxy_0]",
            "reg_proxy=<%s>" % server,
            "reg_route=<%s;lr>" % server,
            "reg_identity=sip:%s@%s:%d" % (number, server_address, server_port),
            "reg_expires=3600",
            "reg_sendregister=1",
            ""])
        if password is not None:
            text += "\n".join([
                "[auth_info_0]",
                "username=%s" % number,
                "passwd=%s" % password,
                ""])
    return text


def twinkle_profile(number, server_address, server_port, password=None):
    """Twinkle's user profile: `number` registered at the server, which is
    also its outbound proxy for every request; with its password, if any
    (auth_name and auth_pass, for any realm)."""
    server = "%s:%d" % (server_address, server_port)
    auth = ["auth_realm=", "auth_name=%s" % number, "auth_pass=%s" % password] if password else []
    return "\n".join(auth + [
        "user_name=%s" % number,
        "user_domain=%s" % server,
        "registrar=%s" % server,
        "register_at_startup=yes",
        "registration_time=3600",
        "use_outbound_proxy=yes",
        "outbound_proxy=%s" % server,
        "all_requests_to_proxy=yes",
        ""])


def twinkle_system(sip_port, rtp_port):
    """Twinkle's twinkle.sys: ALSA's null devices (no sound card), and its
    SIP and RTP ports."""
    return "\n".join([
        "dev_ringtone=alsa:null",
        "dev_speaker=alsa:null",
        "dev_mic=alsa:null",
        "validate_audio_dev=no",
        "sip_port=%d" % sip_port,
        "rtp_port=%d" % rtp_port,
        ""])


def baresip_pair(baresip, server_port, workdir, tone, taken, started, passwords=None):
    """The two baresip phones of the call drivers: 200, which answers by
    itself, and 100, each appended to started as soon as it runs (so that it
    is ended whatever happens next); passwords: each number's password, if
    any. Returns (caller, callee)."""
    passwords = passwords or {}
    callee = Baresip(baresip, "200", server_port, workdir, tone, taken, answer=True, password=passwords.get("200"))
    started.append(callee)
    caller = Baresip(baresip, "100", server_port, workdir, tone, taken, password=passwords.get("100"))
    started.append(caller)
    return caller, callee


def _popen(host, argv, **kwargs):
    """argv started here, or on host (a lan.Host) when one is given."""
    return host.popen(argv, **kwargs) if host is not None else subprocess.Popen(argv, **kwargs)


class Baresip:
    """One baresip process with its own configuration folder and a control
    connection whose events a reader thread collects. Its audio source is
    the tone file and its player a bridge device that nobody reads."""

    def __init__(self, baresip, number, server_port, workdir, tone, taken, answer=False, contacts=(),
                 host=None, address=interop.LOOPBACK, server=interop.LOOPBACK, name=None, presence=False,
                 password=None):
        """host (a lan.Host), address and server: the phone runs on that
        host, listens on address and registers at server; by default here,
        all on the loopback. name: its folder's name when two phones share a
        number. presence: the presence module watches every contact (a
        presence subscription to each at the server)."""
        self.number = number
        self.host = host
        self.address = address
        self.dir = os.path.join(workdir, "baresip-" + (name or number))
        os.makedirs(self.dir)
        # baresip also listens on TCP, and for TLS on the SIP port + 1.
        self.sip_port = interop.free_port(span=2, tcp=True, taken=taken)
        taken.update({self.sip_port, self.sip_port + 1})
        self.ctrl_port = interop.free_port(tcp=True, taken=taken)
        taken.add(self.ctrl_port)
        with open(os.path.join(self.dir, "config"), "w") as f:
            f.write(baresip_config(number, "%s:%d" % (address, self.sip_port), tone)
                    + "module_app\tctrl_tcp.so\nctrl_tcp_listen\t%s:%d\n" % (interop.LOOPBACK, self.ctrl_port)
                    + ("module_app\tpresence.so\n" if presence else ""))
        with open(os.path.join(self.dir, "accounts"), "w") as f:
            f.write(baresip_account(number, server, server_port, answer, password))
        # contact.so: the numbers this phone knows; the first is the current
        # contact, to which the "message" command sends.
        with open(os.path.join(self.dir, "contacts"), "w") as f:
            f.writelines('"%s" <sip:%s@%s:%d>%s\n' % (n, n, server, server_port, ";presence=p2p" if presence else "")
                         for n in contacts)
        self.out_path = os.path.join(self.dir, "baresip.out")
        with open(self.out_path, "wb") as out:
            try:
                self.proc = _popen(
                    host, [baresip, "-f", self.dir, "-4", "-n", address],
                    stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
            except FileNotFoundError:
                raise Failure("baresip is not installed; scripts/deps installs baresip-core")
        self.sock = None
        self.events = []
        self.responses = []
        self.lock = threading.Lock()

    def connect(self):
        def attempt():
            if self.proc.poll() is not None:
                return True
            try:
                if self.host is not None:
                    self.sock = self.host.connect_tcp(interop.LOOPBACK, self.ctrl_port)
                else:
                    self.sock = socket.create_connection((interop.LOOPBACK, self.ctrl_port), timeout=1)
                return True
            except OSError:
                return False
        check(interop.wait_for(attempt, EVENT_TIMEOUT, interval=0.1) and self.sock is not None,
              "baresip %s: no control connection\n%s" % (self.number, interop.tail(self.out_path)))
        self.sock.settimeout(None)
        threading.Thread(target=self._read, daemon=True).start()
        return self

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
              "baresip %s: no answer to %s\n%s" % (self.number, command, interop.tail(self.out_path)))

    def event_count(self, kind):
        with self.lock:
            return sum(1 for e in self.events if e.get("type") == kind)

    def wait_event(self, kind, count, what):
        """Waits until baresip has reported the event kind count times."""
        check(interop.wait_for(lambda: self.event_count(kind) >= count, EVENT_TIMEOUT),
              "baresip %s: %s (%s #%d) did not happen within %ss\n%s"
              % (self.number, what, kind, count, EVENT_TIMEOUT, interop.tail(self.out_path)))

    def quit(self):
        """SIGTERM: baresip unregisters and ends."""
        if self.sock is not None:
            self.sock.close()
        interop.end_process(self.proc, grace=20)

    def kill(self):
        """SIGKILL: baresip ends at once and unregisters nothing, as a phone
        that loses its power or crashes."""
        if self.sock is not None:
            self.sock.close()
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL)
            self.proc.wait(timeout=20)

    def rx_packets(self):
        """Received audio packets of each finished call, from the statistics
        that baresip prints when a call ends (rtp_stats)."""
        with open(self.out_path, errors="replace") as f:
            text = f.read()
        return [int(rx) for _tx, rx in re.findall(r"^packets:\s+(\d+)\s+(\d+)", text, re.M)]


class Linphone:
    """One linphone-daemon (liblinphone) with its own configuration and home
    folder, driven through its command socket: one command at a time, each
    answered by a "Status:" block. Call events are queued by the daemon and
    taken one by one with pop-event."""

    def __init__(self, binary, workdir, taken, account=None, host=None, address=interop.LOOPBACK,
                 server=interop.LOOPBACK, password=None):
        """host, address and server as for Baresip; password: the account's,
        if any."""
        self.number = account[0] if account is not None else None
        self.host = host
        self.address = address
        self.dir = os.path.join(workdir, "linphone")
        # liblinphone keeps its databases under $HOME and starts no SIP
        # transport when it cannot open them.
        os.makedirs(os.path.join(self.dir, ".local", "share", "linphone"))
        self.sip_port = interop.free_port(tcp=True, taken=taken)
        taken.add(self.sip_port)
        rc = os.path.join(self.dir, "linphonerc")
        with open(rc, "w") as f:
            # account: (number, server port), registered at start, and the
            # account of every call and message.
            f.write(linphone_rc(address, self.sip_port,
                                None if account is None else (account[0], server, account[1]), password))
        # The daemon makes its command socket under /tmp by this name.
        self.socket_path = "/tmp/korvalin-interop-linphone-%d%s" % (
            os.getpid(), "" if host is None else "-" + host.name)
        self.log_path = os.path.join(self.dir, "linphone.log")
        self.out_path = os.path.join(self.dir, "linphone.out")
        env = dict(os.environ, HOME=self.dir)
        env.pop("XDG_DATA_HOME", None)
        env.pop("XDG_CONFIG_HOME", None)
        with open(self.out_path, "wb") as out:
            try:
                self.proc = _popen(
                    host, [binary, "--config", rc, "--log", self.log_path, "--disable-stats-events",
                     "--pipe", os.path.basename(self.socket_path)],
                    cwd=self.dir, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
            except FileNotFoundError:
                raise Failure("linphone-daemon is not installed; scripts/deps installs linphone-cli")
        self.sock = None
        self.events = []

    def connect(self):
        def attempt():
            if self.proc.poll() is not None:
                return True
            if not os.path.exists(self.socket_path):
                return False
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.connect(self.socket_path)
                return True
            except OSError:
                self.sock.close()
                self.sock = None
                return False
        check(interop.wait_for(attempt, EVENT_TIMEOUT, interval=0.1) and self.sock is not None,
              "linphone: no command socket\n%s" % interop.tail(self.out_path))
        return self

    def command(self, line):
        """Sends one command and returns its answer as a dict of the
        "Key: value" lines."""
        self.sock.settimeout(EVENT_TIMEOUT)
        self.sock.sendall(line.encode() + b"\n")
        try:
            data = self.sock.recv(65536)
            # The daemon writes an answer at once; take whatever follows it
            # closely as part of it.
            self.sock.settimeout(0.2)
            while True:
                more = self.sock.recv(65536)
                if not more:
                    break
                data += more
        except socket.timeout:
            pass
        except OSError as error:
            raise Failure("linphone: command %r failed: %s\n%s" % (line, error, interop.tail(self.out_path)))
        check(data.startswith(b"Status:"), "linphone: no answer to %r: %r" % (line, data))
        answer = {}
        for row in data.decode(errors="replace").splitlines():
            key, sep, value = row.partition(": ")
            if sep:
                answer.setdefault(key, value)
        return answer

    def checked(self, line):
        answer = self.command(line)
        check(answer.get("Status") == "Ok", "linphone: %r answered %s" % (line, answer))
        return answer

    def wait_popped(self, predicate, count, what):
        """Pops events until count of them match predicate, and returns the
        last match."""
        def seen():
            return [e for e in self.events if predicate(e)]

        def poll():
            while len(seen()) < count:
                answer = self.command("pop-event")
                if "Event-type" not in answer:
                    return False  # the queue is empty for now
                self.events.append(answer)
            return True
        check(interop.wait_for(poll, EVENT_TIMEOUT, interval=0.1),
              "linphone: %s (#%d) did not happen within %ss; events so far: %s"
              % (what, count, EVENT_TIMEOUT,
                 [e.get("Event") or e.get("Event-type") + " " + e.get("State", "") for e in self.events]))
        return seen()[count - 1]

    def wait_event(self, state, count, what):
        """Waits until the call state event has been popped count times, and
        returns the call id of the last such event."""
        return self.wait_popped(lambda e: e.get("Event") == state, count,
                                "%s (%s)" % (what, state)).get("Id")

    def quit(self):
        if self.sock is not None:
            try:
                self.command("quit")
            except Failure:
                pass
            self.sock.close()
            self.sock = None
        if not interop.wait_for(lambda: self.proc.poll() is not None, 10):
            interop.end_process(self.proc)
        if os.path.exists(self.socket_path):
            os.unlink(self.socket_path)


class Twinkle:
    """twinkle-console (Twinkle 1.10) for one number, with a throw-away
    HOME: its user profile (the arguments are profile files in
    $HOME/.twinkle) registers at the server and sends everything through
    it, and its system settings name ALSA's "null" devices, without which
    it refuses to call on a machine without a sound card. It takes its
    commands (call, bye, register, deregister, quit) on standard input and
    reports on standard output, which goes to a file."""

    PROFILE = "korvalin.cfg"

    def __init__(self, binary, number, server_port, workdir, taken, host=None, server=interop.LOOPBACK,
                 password=None):
        """host and server as for Baresip; password: the number's, if any."""
        self.number = number
        self.host = host
        self.dir = os.path.join(workdir, "twinkle-" + number)
        config = os.path.join(self.dir, ".twinkle")
        os.makedirs(config)
        # Twinkle listens on UDP and TCP; RTP takes two ports per stream.
        self.sip_port = interop.free_port(tcp=True, taken=taken)
        taken.add(self.sip_port)
        rtp_port = interop.free_port(span=4, taken=taken)
        taken.update(range(rtp_port, rtp_port + 4))
        with open(os.path.join(config, self.PROFILE), "w") as f:
            f.write(twinkle_profile(number, server, server_port, password))
        with open(os.path.join(config, "twinkle.sys"), "w") as f:
            f.write(twinkle_system(self.sip_port, rtp_port) + "log_show_sip=yes\n")
        self.out_path = os.path.join(self.dir, "twinkle.out")
        # Its console lines are read back: keep them in English.
        env = dict(os.environ, HOME=self.dir, LC_ALL="C", LANG="C")
        with open(self.out_path, "wb") as out:
            try:
                self.proc = _popen(
                    host, [binary, self.PROFILE], cwd=self.dir, env=env,
                    stdin=subprocess.PIPE, stdout=out, stderr=subprocess.STDOUT)
            except FileNotFoundError:
                raise Failure("twinkle-console is not installed; scripts/deps installs twinkle-console")

    def output(self):
        try:
            with open(self.out_path, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def send(self, line):
        check(self.proc.poll() is None,
              "twinkle %s ended (status %s)\n%s" % (self.number, self.proc.returncode, interop.tail(self.out_path)))
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()

    def wait_output(self, text, count, what):
        """Waits until text has appeared count times on Twinkle's console."""
        check(interop.wait_for(lambda: self.output().count(text) >= count, EVENT_TIMEOUT, interval=0.1),
              "twinkle %s: %s (%r #%d) did not happen within %ss\n%s"
              % (self.number, what, text, count, EVENT_TIMEOUT, interop.tail(self.out_path)))

    def quit(self):
        """"quit" on standard input: Twinkle unregisters and ends."""
        if self.proc.poll() is None:
            try:
                self.send("quit")
                self.proc.stdin.close()
            except (OSError, Failure):
                pass
        if not interop.wait_for(lambda: self.proc.poll() is not None, EVENT_TIMEOUT):
            interop.end_process(self.proc)


def is_rtp(datagram):
    """An RTP packet of an audio stream (version 2, payload type below the
    RTCP range), not RTCP."""
    p = datagram.payload
    return len(p) > 12 and p[0] >> 6 == 2 and (p[1] & 0x7F) < 72


def audio_port(datagram):
    """The port of the "m=audio" line of a message's SDP body, or None."""
    found = re.search(r"^m=audio (\d+) ", datagram.body(), re.M)
    return int(found.group(1)) if found else None
