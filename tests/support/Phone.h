#pragma once

// A test phone: one UDP socket bound on 127.0.0.1, or another loopback
// address, on a port the system picks
// that sends SIP text to the server and awaits the datagrams sent to it.

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace korvalin_test {

struct Datagram {
    std::string text;
    sockaddr_in source{};
    uint16_t sourcePort() const { return ntohs(source.sin_port); }
};

class Phone {
public:
    // Throws std::runtime_error when no socket can be bound. ip: a loopback
    // address (127.0.0.2 is another host to the server).
    explicit Phone(const char* ip = "127.0.0.1");
    ~Phone();

    Phone(const Phone&) = delete;
    Phone& operator=(const Phone&) = delete;

    uint16_t port() const { return _port; }

    // Sends `text` as one datagram to 127.0.0.1:serverPort. Throws
    // std::runtime_error when it was not sent whole.
    void send(uint16_t serverPort, const std::string& text) const;

    // The next datagram that reaches this phone, or nothing within the timeout.
    std::optional<Datagram> receive(std::chrono::milliseconds timeout) const;

private:
    int _fd = -1;
    uint16_t _port = 0;
};

}  // namespace korvalin_test
