"""Shared pieces of the interoperability drivers: free loopback ports, the
server under test as a child process, bounded waits and checks.

Everything runs on 127.0.0.1. Every wait has a deadline, and every process
started here is ended by its own PID."""

import argparse
import collections
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

LOOPBACK = "127.0.0.1"

STARTED = "Server has been started. Listening ..."
# The server asks for this much receive buffer, and says so in its first line
# when the system's net.core.rmem_max grants less.
RECEIVE_BUFFER_ASKED = 8388608


def receive_buffer_lines():
    """The line the server writes first on this machine about its receive
    buffer: none when net.core.rmem_max grants all it asks."""
    with open("/proc/sys/net/core/rmem_max", encoding="ascii") as f:
        cap = int(f.read())
    if cap >= RECEIVE_BUFFER_ASKED:
        return []
    return ["Receive buffer: %d bytes, less than the %d asked for (net.core.rmem_max limits it): a burst of "
            "datagrams beyond it is dropped" % (cap, RECEIVE_BUFFER_ASKED)]


# What the server itself writes around the traffic of a run.
CONSOLE_FRAME = receive_buffer_lines() + ["Server has been started. Listening ...", "Press any key to stop.", "",
                                          "Shutting down ...", "Done!"]


class Failure(Exception):
    """A check failed; the message says which and what was seen."""


def check(condition, message):
    if not condition:
        raise Failure(message)


def registry_with_passwords(server, workdir, passwords):
    """A registry file in workdir in which each number of passwords (number
    -> password) has its password, given as a phone's administrator gives it:
    --add-user with the password on standard input."""
    registry = os.path.join(workdir, "registry.db")
    for number, password in passwords.items():
        done = subprocess.run([server, "-r", registry, "--add-user", number], input=password + "\n",
                              capture_output=True, text=True, timeout=30)
        check(done.returncode == 0, "--add-user %s: %s" % (number, done.stderr))
    return registry


def wait_for(predicate, timeout, interval=0.05):
    """Polls predicate until it holds or timeout seconds have passed."""
    deadline = time.monotonic() + timeout
    while True:
        if predicate():
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(interval)


def _bindable(kind, port):
    with socket.socket(socket.AF_INET, kind) as s:
        try:
            s.bind((LOOPBACK, port))
        except OSError:
            return False
    return True


def free_port(span=1, tcp=False, taken=()):
    """A loopback port P such that P .. P+span-1 are free for UDP (and for TCP
    when tcp is set) right now and are not in taken. The caller binds them
    soon after; a lost race shows up as a bind failure and a retry."""
    for _ in range(200):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind((LOOPBACK, 0))
            port = s.getsockname()[1]
        wanted = range(port, port + span)
        if port + span > 65535 or any(p in taken for p in wanted):
            continue
        if all(_bindable(socket.SOCK_DGRAM, p) and (not tcp or _bindable(socket.SOCK_STREAM, p))
               for p in wanted):
            return port
    raise Failure("no free loopback port found")


def udp_port_bound(port):
    """Whether some socket of this machine is bound to the UDP port."""
    wanted = "%04X" % port
    for table in ("/proc/net/udp", "/proc/net/udp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        # "  12: 0100007F:1F90 00000000:0000 07 ...": local address:port in hex
        if any(row.split()[1].rsplit(":", 1)[1] == wanted for row in rows if len(row.split()) > 1):
            return True
    return False


def end_process(proc, grace=10):
    """Ends a child this driver started: SIGTERM, then SIGKILL, by its PID."""
    if proc.poll() is not None:
        return
    try:
        os.kill(proc.pid, signal.SIGTERM)
        proc.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait(timeout=grace)
    except ProcessLookupError:
        pass


def tail(path, lines=40):
    try:
        with open(path, errors="replace") as f:
            content = f.read().splitlines()
    except OSError:
        return "(%s: not written)" % path
    return "\n".join(["--- %s" % path] + content[-lines:])


def fresh_dir(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


class Server:
    """The KorvalinVoIP binary on 127.0.0.1 and a free port (or on a host of
    the test LAN: host, the address to serve and a port). It stops when its
    standard input closes; its console goes to a file in workdir."""

    def __init__(self, binary, workdir, host=None, address=LOOPBACK, port=None, extra=()):
        self.binary = binary
        # More options for the server, such as a registry file.
        self.extra = list(extra)
        self.host = host
        self.address = address
        self.fixed_port = port
        self.out_path = os.path.join(workdir, "server.out")
        self.err_path = os.path.join(workdir, "server.err")
        self.proc = None
        self.port = None

    def start(self, attempts=5, timeout=30):
        for _ in range(attempts):
            self.port = self.fixed_port or free_port()
            argv = [self.binary, "-i", self.address, "-p", str(self.port)] + self.extra
            with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
                self.proc = subprocess.Popen(
                    self.host.command(argv) if self.host is not None else argv,
                    stdin=subprocess.PIPE, stdout=out, stderr=err)
            if not wait_for(lambda: STARTED in self._read(self.out_path) or self.proc.poll() is not None,
                            timeout):
                end_process(self.proc)
                raise Failure("server did not start within %ss\n%s" % (timeout, tail(self.err_path)))
            if self.proc.poll() is None:
                return self
            if "bind failed" not in self._read(self.err_path):
                raise Failure("server exited at start with status %s\n%s"
                              % (self.proc.returncode, tail(self.err_path)))
        raise Failure("server could not bind a free port in %d attempts" % attempts)

    @staticmethod
    def _read(path):
        try:
            with open(path, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def console(self):
        """The console lines written so far."""
        return self._read(self.out_path).split("\n")[:-1]

    def stop(self, timeout=30):
        """Closes standard input and waits for a clean exit (status 0, nothing
        on standard error, which is where the sanitizers would report)."""
        if self.proc is None:
            return
        proc, self.proc = self.proc, None
        proc.stdin.close()
        try:
            status = proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            end_process(proc)
            raise Failure("server did not stop within %ss of the end of its input" % timeout)
        check(status == 0, "server exited with status %s\n%s" % (status, tail(self.err_path)))
        err = self._read(self.err_path)
        check(err == "", "server wrote to standard error:\n%s" % tail(self.err_path))

    def kill(self):
        if self.proc is not None:
            proc, self.proc = self.proc, None
            end_process(proc)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.kill()
        return False


def compare_console(seen, expected):
    """The server console must hold exactly the expected lines, in any order
    (calls overlap, so their lines interleave)."""
    seen_count = collections.Counter(seen)
    expected_count = collections.Counter(expected)
    if seen_count == expected_count:
        return
    missing = expected_count - seen_count
    extra = seen_count - expected_count
    raise Failure("server console differs from the expected lines\n"
                  "  missing (line: times): %s\n  unexpected (line: times): %s"
                  % (dict(missing.most_common(10)), dict(extra.most_common(10))))


def main_wrapper(body):
    """Runs body(); a Failure prints its message and exits 1."""
    try:
        body()
    except Failure as failure:
        print("FAILED: %s" % failure, file=sys.stderr)
        sys.exit(1)
    print("PASSED")


# The binaries of the peers, by the name of their command-line option.
PEER_BINARIES = {"sipp": "sipp", "baresip": "baresip", "linphone": "linphone-daemon",
                 "twinkle": "twinkle-console"}


def driver_arguments(doc, peers):
    """The command line that every driver shares: --server, --workdir and one
    option per peer in peers for its binary (--baresip, --linphone ...). The
    driver adds its own options and parses."""
    parser = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--server", required=True, help="the KorvalinVoIP binary")
    for peer in peers:
        parser.add_argument("--" + peer, default=PEER_BINARIES[peer], help="the %s binary" % PEER_BINARIES[peer])
    parser.add_argument("--workdir", required=True, help="folder for configuration and logs; emptied first")
    return parser


def phone_driver_main(doc, peers, run, routed=False, add_arguments=None):
    """main() of a soft phone driver: parses its command line (driver_arguments
    and whatever add_arguments(parser) adds), moves into a network namespace
    of its own (isolate_network) and runs run(args, workdir) in a fresh work
    folder."""
    parser = driver_arguments(doc, peers)
    if add_arguments:
        add_arguments(parser)
    args = parser.parse_args()

    def body():
        isolate_network(routed=routed)
        run(args, fresh_dir(os.path.abspath(args.workdir)))

    main_wrapper(body)


NETNS_MARK = "KORVALIN_INTEROP_NETNS"


# An address of the documentation range (never routed anywhere) that the
# namespace gives its loopback, with a default route into the loopback.
ROUTED_ADDRESS = "192.0.2.1/24"


def isolate_network(routed=False):
    """Runs the calling driver again, from the start, in a network namespace
    of its own whose only interface is the loopback. The soft phones bring
    their own resolvers and NAT helpers; in there, whatever they might send
    to any address but 127.0.0.1 has nowhere to go. Returns in the new
    namespace; the first process is replaced (same PID).

    With routed, the loopback also gets a non-loopback address and the
    namespace a default route into the loopback, where packets to any other
    address die. liblinphone needs that: in a namespace whose only route
    leads to 127.0.0.1 it declares its network down after a few seconds and
    then drops its registration silently instead of unregistering."""
    if os.environ.get(NETNS_MARK) == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=30)
        if routed:
            subprocess.run(["ip", "address", "add", ROUTED_ADDRESS, "dev", "lo"], check=True, timeout=30)
            subprocess.run(["ip", "route", "add", "default", "dev", "lo"], check=True, timeout=30)
        return
    unshare = shutil.which("unshare")
    if unshare is None or shutil.which("ip") is None:
        raise Failure("unshare (util-linux) and ip (iproute2) are needed to isolate the phones")
    cmd = [unshare, "--net"]
    if os.geteuid() != 0:
        cmd.append("--map-root-user")
    env = dict(os.environ, **{NETNS_MARK: "1"})
    sys.stdout.flush()
    sys.stderr.flush()
    os.execve(unshare, cmd + [sys.executable] + sys.argv, env)


class Datagram(collections.namedtuple("Datagram", "time src dst payload")):
    """One UDP datagram seen on the loopback: receive time (monotonic),
    source and destination (address, port), payload bytes."""

    def start_line(self):
        return self.payload.split(b"\r\n", 1)[0].decode(errors="replace")

    def is_sip(self):
        line = self.start_line()
        return line.startswith("SIP/2.0 ") or line.endswith(" SIP/2.0")

    def header(self, name):
        """The value of the first header line called name (exact case), or
        None."""
        head = self.payload.split(b"\r\n\r\n", 1)[0].decode(errors="replace")
        for line in head.split("\r\n")[1:]:
            key, sep, value = line.partition(":")
            if sep and key.strip() == name:
                return value.strip()
        return None

    def body(self):
        parts = self.payload.split(b"\r\n\r\n", 1)
        return parts[1].decode(errors="replace") if len(parts) > 1 else ""


class Wire:
    """Records every UDP datagram on the loopback of this network namespace,
    once, as delivered (a packet socket on "lo" sees each packet going out
    and coming in; only the incoming copy is kept). Needs CAP_NET_RAW, which
    the test's own network namespace gives. A reader thread collects until
    close()."""

    ETH_P_ALL = 0x0003
    PACKET_HOST = 0

    def __init__(self):
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(self.ETH_P_ALL))
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.sock.bind(("lo", 0))
        self.sock.settimeout(0.2)
        self.lock = threading.Lock()
        self.seen = []
        self.running = True
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while self.running:
            try:
                frame, address = self.sock.recvfrom(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            if address[2] != self.PACKET_HOST:
                continue
            datagram = self._udp(frame[14:])  # after the (all-zero) Ethernet header of lo
            if datagram is not None:
                with self.lock:
                    self.seen.append(datagram)

    @staticmethod
    def _udp(packet):
        if len(packet) < 20 or packet[0] >> 4 != 4 or packet[9] != socket.IPPROTO_UDP:
            return None
        ihl = (packet[0] & 0x0F) * 4
        if len(packet) < ihl + 8:
            return None
        src = socket.inet_ntoa(packet[12:16])
        dst = socket.inet_ntoa(packet[16:20])
        sport, dport, length = struct.unpack("!HHH", packet[ihl:ihl + 6])
        payload = packet[ihl + 8:ihl + length]
        return Datagram(time.monotonic(), (src, sport), (dst, dport), payload)

    def datagrams(self, predicate=lambda d: True):
        with self.lock:
            return [d for d in self.seen if predicate(d)]

    def sip(self, predicate=lambda d: True):
        """SIP messages, in the order they arrived."""
        return self.datagrams(lambda d: d.is_sip() and predicate(d))

    def wait(self, predicate, timeout, count=1):
        """Waits until count datagrams match; returns them (or those seen)."""
        wait_for(lambda: len(self.datagrams(predicate)) >= count, timeout)
        return self.datagrams(predicate)

    def dump(self, path):
        """Writes the SIP messages seen to a file, for the logs of a run."""
        with open(path, "w") as f:
            for d in self.sip():
                f.write("--- %.3f %s:%d -> %s:%d\n" % (d.time, d.src[0], d.src[1], d.dst[0], d.dst[1]))
                f.write(d.payload.decode(errors="replace").replace("\r\n", "\n"))
                f.write("\n")

    def close(self):
        self.running = False
        self.thread.join(timeout=5)
        self.sock.close()
