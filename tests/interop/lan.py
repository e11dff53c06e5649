"""A test LAN made of network namespaces, for the drivers that put the
server and each phone on a host of its own.

The driver first moves into a network namespace of its own
(interop.isolate_network): that namespace is the switch. Each subnet is a
bridge there; each host is a named namespace ("ip netns", a name unique to
this run) joined to its bridges by veth pairs, with documentation-range
addresses. Nothing is routed out of the switch's namespace, so no packet
leaves the machine. Programs run on a host through nsenter (same PID, so
they are ended by it), and sockets the driver needs on a host (a phone's
control port) are opened there by switching one thread into the host's
namespace for the call.

The wire is recorded on the switch's side of every host's veth pair: a
frame that a host sends arrives there, a frame that a host receives leaves
from there, so each datagram is seen as its sender put it on the wire and
as its receiver got it.

Lan.remove() deletes every namespace the run made; the driver calls it
whatever happens (and on SIGTERM). The bridges and the switch's ends of the
veth pairs go with the switch's namespace when the driver ends."""

import collections
import ctypes
import os
import re
import signal
import socket
import struct
import subprocess
import threading
import time

import interop
from interop import Failure, check

PREFIX = "korvlan-"
CLONE_NEWNET = 0x40000000
NETNS_DIR = "/run/netns"

_libc = ctypes.CDLL(None, use_errno=True)


def _ip(*args, netns=None):
    cmd = ["ip"] + (["-n", netns] if netns else []) + list(args)
    result = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30)
    check(result.returncode == 0, "%s: %s" % (" ".join(cmd), result.stdout.decode(errors="replace").strip()))


def _pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def remove_stale():
    """Deletes the namespaces of earlier runs of these drivers whose driver
    is gone (killed before it could clean up). Only names of the form
    korvlan-<pid>-<host> with no process <pid> are touched."""
    try:
        names = os.listdir(NETNS_DIR)
    except OSError:
        return
    for name in names:
        found = re.fullmatch(re.escape(PREFIX) + r"(\d+)-[a-z0-9]+", name)
        if found and not _pid_alive(int(found.group(1))):
            subprocess.run(["ip", "netns", "delete", name], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=30)


class Host:
    """One machine of the test LAN: a named network namespace with its
    interfaces and addresses."""

    def __init__(self, lan, name):
        self.lan = lan
        self.name = name
        self.netns = "%s%d-%s" % (PREFIX, os.getpid(), name)
        self.path = os.path.join(NETNS_DIR, self.netns)
        self.addresses = []  # its IPv4 addresses, in the order given
        self.ports = []      # the switch's ends of its links

    def command(self, argv):
        """argv run on this host (nsenter execs it: the PID is argv's)."""
        return ["nsenter", "--net=" + self.path, "--"] + list(argv)

    def popen(self, argv, **kwargs):
        return subprocess.Popen(self.command(argv), **kwargs)

    def run(self, argv):
        result = subprocess.run(self.command(argv), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30)
        check(result.returncode == 0, "on %s: %s: %s" % (self.name, " ".join(argv),
                                                          result.stdout.decode(errors="replace").strip()))

    def inside(self, make):
        """Calls make() with this thread in the host's namespace, and returns
        its result (a socket made there stays there)."""
        own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        try:
            target = os.open(self.path, os.O_RDONLY)
            try:
                if _libc.setns(target, CLONE_NEWNET) != 0:
                    raise Failure("setns into %s: %s" % (self.netns, os.strerror(ctypes.get_errno())))
            finally:
                os.close(target)
            try:
                return make()
            finally:
                if _libc.setns(own, CLONE_NEWNET) != 0:
                    # This thread is in the wrong namespace from now on: stop.
                    os._exit(3)
        finally:
            os.close(own)

    def connect_tcp(self, address, port, timeout=1):
        return self.inside(lambda: socket.create_connection((address, port), timeout=timeout))

    def __repr__(self):
        return "%s (%s)" % (self.name, ", ".join(self.addresses))


class Wire:
    """Every IPv4 UDP datagram on the hosts' links, recorded by a reader
    thread on a packet socket in the switch's namespace until close()."""

    ETH_P_ALL = 0x0003
    PACKET_OUTGOING = 4
    ETH_P_IP = 0x0800

    Seen = collections.namedtuple("Seen", "time host sent src dst payload")

    def __init__(self, lan):
        self.lan = lan
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(self.ETH_P_ALL))
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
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
            host = self.lan.port_host.get(address[0])
            if host is None or len(frame) < 14 or struct.unpack("!H", frame[12:14])[0] != self.ETH_P_IP:
                continue
            datagram = interop.Wire._udp(frame[14:])
            if datagram is None:
                continue
            # Out of the switch's port means into the host.
            sent = address[2] != self.PACKET_OUTGOING
            with self.lock:
                self.seen.append(self.Seen(datagram.time, host, sent, datagram.src, datagram.dst, datagram.payload))

    def records(self, predicate=lambda s: True):
        with self.lock:
            return [s for s in self.seen if predicate(s)]

    def received(self, host, predicate=lambda d: True):
        """The datagrams that reached host, as interop.Datagram."""
        return [interop.Datagram(s.time, s.src, s.dst, s.payload)
                for s in self.records(lambda s: s.host is host and not s.sent)
                if predicate(interop.Datagram(s.time, s.src, s.dst, s.payload))]

    def sent(self, host, predicate=lambda d: True):
        """The datagrams that host put on its links."""
        return [interop.Datagram(s.time, s.src, s.dst, s.payload)
                for s in self.records(lambda s: s.host is host and s.sent)
                if predicate(interop.Datagram(s.time, s.src, s.dst, s.payload))]

    def wait_received(self, host, predicate, timeout, count=1):
        interop.wait_for(lambda: len(self.received(host, predicate)) >= count, timeout)
        return self.received(host, predicate)

    def between(self):
        """Datagrams per (sending host, receiving host, "SIP" or "other"),
        each counted once, as the host it was addressed to got it (a packet
        that a host routes on is not counted at that host)."""
        counts = collections.Counter()
        by_address = self.lan.host_by_address
        for s in self.records(lambda s: not s.sent):
            if by_address.get(s.dst[0]) is not s.host:
                continue
            sender = by_address.get(s.src[0])
            kind = "SIP" if interop.Datagram(s.time, s.src, s.dst, s.payload).is_sip() else "other"
            counts[(sender.name if sender else s.src[0], s.host.name, kind)] += 1
        return counts

    def dump(self, path):
        with open(path, "w") as f:
            for s in self.records():
                d = interop.Datagram(s.time, s.src, s.dst, s.payload)
                if not d.is_sip():
                    continue
                f.write("--- %.3f %s %s %s:%d -> %s:%d\n" % (s.time, s.host.name, "sent" if s.sent else "got",
                                                            s.src[0], s.src[1], s.dst[0], s.dst[1]))
                f.write(s.payload.decode(errors="replace").replace("\r\n", "\n"))
                f.write("\n")

    def close(self):
        self.running = False
        self.thread.join(timeout=5)
        self.sock.close()


class Lan:
    """The namespaces, bridges and links of one run."""

    def __init__(self):
        check(os.environ.get(interop.NETNS_MARK) == "1", "the test LAN is made in the driver's own namespace")
        self.hosts = []
        self.bridges = []
        self.port_host = {}      # switch-side interface name -> Host
        self.host_by_address = {}
        self._links = 0
        remove_stale()
        # "ip netns add" needs the folder; its mount is shared by every run.
        os.makedirs(NETNS_DIR, exist_ok=True)

    def bridge(self, name):
        _ip("link", "add", name, "type", "bridge")
        # Forward at once: no spanning tree delay on the ports.
        _ip("link", "set", name, "type", "bridge", "stp_state", "0", "forward_delay", "0")
        _ip("link", "set", name, "up")
        self.bridges.append(name)
        return name

    def host(self, name, links, gateway=None, forwarding=False):
        """A host with one interface per (bridge, "address/prefix") of links,
        eth0, eth1 ... in that order; gateway is its default route."""
        host = Host(self, name)
        _ip("netns", "add", host.netns)
        self.hosts.append(host)
        host.run(["ip", "link", "set", "lo", "up"])
        for knob in ("all", "default"):
            host.run(["sysctl", "-q", "-w", "net.ipv6.conf.%s.disable_ipv6=1" % knob])
        host.run(["sysctl", "-q", "-w", "net.ipv4.ip_forward=%d" % (1 if forwarding else 0)])
        for index, (bridge, address) in enumerate(links):
            self._links += 1
            port = "p%d" % self._links
            inner = "eth%d" % index
            _ip("link", "add", port, "type", "veth", "peer", "name", "tmp%d" % self._links)
            _ip("link", "set", "tmp%d" % self._links, "netns", host.netns)
            _ip("link", "set", "tmp%d" % self._links, "name", inner, netns=host.netns)
            _ip("address", "add", address, "dev", inner, netns=host.netns)
            _ip("link", "set", inner, "up", netns=host.netns)
            _ip("link", "set", port, "master", bridge)
            _ip("link", "set", port, "up")
            self.port_host[port] = host
            plain = address.split("/")[0]
            host.addresses.append(plain)
            self.host_by_address[plain] = host
        if gateway:
            _ip("route", "add", "default", "via", gateway, netns=host.netns)
        return host

    def wait_ready(self, timeout=10):
        """Waits until every link of every host is up at both ends (the
        bridges forward at once: no spanning tree)."""
        def up(netns):
            cmd = ["ip"] + (["-n", netns] if netns else []) + ["-o", "link", "show"]
            listing = subprocess.run(cmd, stdout=subprocess.PIPE, timeout=30).stdout.decode(errors="replace")
            return [line for line in listing.splitlines() if re.search(r"^\d+: (eth\d+|p\d+)@", line)
                    and "state UP" not in line]
        for netns in [None] + [h.netns for h in self.hosts]:
            check(interop.wait_for(lambda: not up(netns), timeout, interval=0.1),
                  "links not up in %s: %s" % (netns or "the switch", up(netns)))

    def remove(self):
        """Deletes the hosts' namespaces (their ends of the links go with
        them, and the switch's ends with them)."""
        while self.hosts:
            host = self.hosts.pop()
            subprocess.run(["ip", "netns", "delete", host.netns], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=30)

    def __enter__(self):
        # A SIGTERM (ctest's time-out) ends the run through the finally
        # blocks, which remove the namespaces.
        signal.signal(signal.SIGTERM, lambda *_: (_ for _ in ()).throw(Failure("ended by SIGTERM")))
        return self

    def __exit__(self, *exc):
        self.remove()
        return False


def leftovers():
    """Namespaces of this run still present (none after remove())."""
    try:
        return [n for n in os.listdir(NETNS_DIR) if n.startswith("%s%d-" % (PREFIX, os.getpid()))]
    except OSError:
        return []
