/*
 * Wraps a bound UDP socket that lives as long as its Phone. The constructor binds it, send and
 * receive use it, and the destructor closes it; failures to bind or send are thrown, while a
 * receive that gets nothing returns an empty optional.
 */
#include "Phone.h"

#include "Sockets.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

namespace korvalin_test {

Phone::Phone(const char* ip) {
    _fd = bindUdpSocket(_port, ip);
    if (_fd < 0) {
        throw std::runtime_error(std::string("bind on ") + ip + " failed");
    }
}

Phone::~Phone() {
    if (_fd >= 0) {
        ::close(_fd);
    }
}

void Phone::send(uint16_t serverPort, const std::string& text) const {
    const sockaddr_in to = udpAddress(serverPort);
    const ssize_t sent = ::sendto(_fd, text.data(), text.size(), 0,
                                  reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    if (sent != static_cast<ssize_t>(text.size())) {
        throw std::runtime_error("sendto failed");
    }
}

std::optional<Datagram> Phone::receive(std::chrono::milliseconds timeout) const {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // Worked out anew each round, so a signal that interrupts the wait does not lengthen it.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{_fd, POLLIN, 0};
        // A time already past becomes 0, since a negative timeout would make poll wait without
        // end.
        const int ready = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return std::nullopt;
        }
        // Larger than any UDP payload over IPv4, so no datagram is cut short.
        char buffer[65536];
        Datagram d;
        socklen_t len = sizeof(d.source);
        const ssize_t n = ::recvfrom(_fd, buffer, sizeof(buffer), 0,
                                     reinterpret_cast<sockaddr*>(&d.source), &len);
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

}  // namespace korvalin_test
