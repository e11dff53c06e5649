#pragma once

// Loopback addresses and free ports for the tests and tools that talk to the
// server over UDP.

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>

namespace korvalin_test {

// ip:port as a socket address; 127.0.0.1 unless another IPv4 address is given.
sockaddr_in udpAddress(uint16_t port, const char* ip = "127.0.0.1");

// A new UDP socket (close-on-exec) bound on ip:0, with the port it got in
// `port`; -1 when none could be bound.
int bindUdpSocket(uint16_t& port, const char* ip = "127.0.0.1");

// A UDP port on `ip` that was free a moment ago: bound to port 0, read back and
// released. Whoever binds it next may still lose a race for it (see
// startOnFreePort). 0 when no socket could be bound.
uint16_t pickFreeUdpPort(const char* ip = "127.0.0.1");

// "127.0.0.1:<port>" of an address.
std::string describe(const sockaddr_in& addr);

// The most receive buffer the system grants a socket that asks (its
// net.core.rmem_max), in bytes; 0 when it cannot be read.
int receiveBufferCap();

// The datagrams the system has dropped at the UDP socket bound on ip:port
// since it was made, because its receive buffer was full (the drops column of
// /proc/net/udp); nothing when no such socket is found.
std::optional<uint64_t> udpDrops(uint16_t port, const char* ip = "127.0.0.1");

}  // namespace korvalin_test
