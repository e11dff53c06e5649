#pragma once

// Owns one bound IPv4 UDP socket and the receiver thread. The callback runs on
// that thread, one datagram at a time; everything the server sends leaves
// through send() from the same socket.

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace KORVALIN::VOIP::UDP {

class UdpServer {
public:
    // Datagram text (exactly the bytes received), the sender's address, and
    // the local address the datagram arrived on: the bound address, or, when
    // bound to 0.0.0.0, the address of this host that the sender sent to.
    using OnNewMessageEvent =
        std::function<void(std::string data, const sockaddr_in& src, const in_addr& local)>;
    // Called on the receiver thread about once a second, with or without
    // traffic, between two datagrams.
    using OnTickEvent = std::function<void()>;

    // Every UDP payload fits (at most 65,535 bytes; 65,507 over IPv4), so every
    // datagram is received whole.
    static constexpr size_t MAX_DATAGRAM = 65536;
    // The least time between two ticks.
    static constexpr std::chrono::milliseconds TICK_INTERVAL{1000};
    // How long the receiver waits for a datagram before it looks whether a
    // tick is due: the most by which a tick can come late.
    static constexpr std::chrono::milliseconds RECEIVE_TIMEOUT{250};

    // Creates and binds the socket; ends the process with status 1 when that
    // fails ("socket creation failed", or "bind failed: <reason> (<ip>:<port>)",
    // on standard error).
    // Does not start receiving. A datagram longer than maxDatagram bytes is
    // dropped, never delivered cut.
    UdpServer(std::string ip, int port, OnNewMessageEvent event, OnTickEvent tick = {},
              size_t maxDatagram = MAX_DATAGRAM);
    ~UdpServer();

    UdpServer(const UdpServer&) = delete;
    UdpServer& operator=(const UdpServer&) = delete;
    UdpServer(UdpServer&&) = delete;
    UdpServer& operator=(UdpServer&&) = delete;

    // Starts the receiver thread. Called once, by the owner.
    void startReceive();

    // Sends every byte of text (NUL bytes included) as one datagram to dest.
    // When the socket is bound to 0.0.0.0, the datagram leaves from the local
    // address `from` (0.0.0.0: the system chooses); otherwise `from` is
    // ignored and it leaves from the bound address. Returns the number of
    // bytes sent, or -1 when the send failed.
    int send(const sockaddr_in& dest, std::string_view text, const in_addr& from);

    // Stops reception, closes the socket and joins the receiver thread: a
    // datagram being handled is handled to its end, and no other is received.
    // Returns once the thread has ended; later calls do nothing. Must not be
    // called from the receiver thread.
    void closeServer();

private:
    void receiveLoop();

    std::string _ip;
    int _port;
    int _sockfd = -1;
    sockaddr_in _servaddr{};
    bool _anyAddress = false;  // bound to 0.0.0.0: the local address comes with each datagram
    OnNewMessageEvent _onNewMessageEvent;
    OnTickEvent _onTickEvent;
    size_t _maxDatagram;
    std::atomic<bool> _keepRunning{false};
    std::thread _receiverThread;
    bool _closed = false;  // owner thread only: closeServer has run
};

}  // namespace KORVALIN::VOIP::UDP
