/*
 * Gives a test its own UDP endpoint on the loopback interface, over plain POSIX sockets.
 * Construction binds a port the kernel picks, and the destructor closes the descriptor. In
 * between, datagrams go out and come in on that one socket, so a peer's replies to the source
 * address land where receiving looks. Setup and send failures throw, while a receive that gets
 * nothing yields an empty optional.
 */
#include "Phone.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace korvalin_e2e {

namespace {

sockaddr_in loopback(uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
}

// Binds a new UDP socket on 127.0.0.1:0 and reports the port it got.
int bindLoopback(uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error("socket failed");
    }
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof(addr);
    // Port 0 lets the kernel choose; getsockname then overwrites addr with the real port. Close
    // before throwing, as ~Phone does not run when its constructor throws.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("bind on 127.0.0.1 failed");
    }
    port = ntohs(addr.sin_port);
    return fd;
}

}  // namespace

Phone::Phone() { _fd = bindLoopback(_port); }

Phone::~Phone() {
    if (_fd >= 0) {
        ::close(_fd);
    }
}

void Phone::send(uint16_t serverPort, const std::string& text) const {
    const sockaddr_in to = loopback(serverPort);
    const ssize_t sent = ::sendto(_fd, text.data(), text.size(), 0,
                                  reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    if (sent != static_cast<ssize_t>(text.size())) {
        throw std::runtime_error("sendto failed");
    }
}

std::optional<Datagram> Phone::receive(std::chrono::milliseconds timeout) const {
    using Clock = std::chrono::steady_clock;
    // Fixed once, so retries after EINTR share one time budget.
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{_fd, POLLIN, 0};
        // Clamped to 0 because a negative timeout makes poll wait forever.
        const int ready = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return std::nullopt;
        }
        // Larger than the 65507-byte IPv4 maximum payload, so nothing is cut.
        char buffer[65536];
        Datagram d;
        socklen_t len = sizeof(d.source);
        const ssize_t n = ::recvfrom(_fd, buffer, sizeof(buffer), 0,
                                     reinterpret_cast<sockaddr*>(&d.source), &len);
        // Zero is an empty datagram, returned with empty text.
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        d.text.assign(buffer, static_cast<size_t>(n));
        return d;
    }
}

uint16_t pickFreeUdpPort() {
    uint16_t port = 0;
    ::close(bindLoopback(port));
    return port;
}

}  // namespace korvalin_e2e
