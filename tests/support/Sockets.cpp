/*
 * Builds IPv4 addresses and UDP sockets for tests, and reads kernel limits and counters from
 * /proc. Binding goes through udpAddress with port 0, so the kernel picks the port, and
 * pickFreeUdpPort is that same bind followed by a close. The functions share no state, and a
 * failure shows in the return value as -1, 0 or nullopt.
 */
#include "Sockets.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace korvalin_test {

sockaddr_in udpAddress(uint16_t port, const char* ip) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = ::inet_addr(ip);
    addr.sin_port = htons(port);
    return addr;
}

int bindUdpSocket(uint16_t& port, const char* ip) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in addr = udpAddress(0, ip);
    socklen_t len = sizeof(addr);
    // getsockname overwrites addr with the port the kernel chose; until then it holds 0. On
    // failure the descriptor is closed and `port` keeps its old value.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(addr.sin_port);
    return fd;
}

uint16_t pickFreeUdpPort(const char* ip) {
    uint16_t port = 0;
    const int fd = bindUdpSocket(port, ip);
    if (fd < 0) {
        return 0;
    }
    ::close(fd);
    return port;
}

std::string describe(const sockaddr_in& addr) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof(text));
    return std::string(text) + ":" + std::to_string(ntohs(addr.sin_port));
}

int receiveBufferCap() {
    std::ifstream in("/proc/sys/net/core/rmem_max");
    long long cap = 0;
    if (!(in >> cap) || cap <= 0) {
        return 0;
    }
    // Read as long long, so a value above INT32_MAX is clamped here instead of failing to parse.
    return cap > INT32_MAX ? INT32_MAX : static_cast<int>(cap);
}

std::optional<uint64_t> udpDrops(uint16_t port, const char* ip) {
    // A line: "sl local_address rem_address st tx_queue:rx_queue tr:tm->when
    // retrnsmt uid timeout inode ref pointer drops", the addresses in hex, the
    // IPv4 address as the 32-bit number in the machine's byte order.
    char local[32];
    std::snprintf(local, sizeof(local), "%08X:%04X", static_cast<unsigned>(::inet_addr(ip)),
                  static_cast<unsigned>(port));
    std::ifstream in("/proc/net/udp");
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, address, field;
        fields >> slot >> address;
        if (address != local) {
            continue;
        }
        // Skips the ten fields from rem_address to pointer, so the next one read is drops.
        for (int i = 0; i < 10 && fields >> field; ++i) {
        }
        uint64_t drops = 0;
        if (fields >> drops) {
            return drops;
        }
    }
    return std::nullopt;
}

}  // namespace korvalin_test
