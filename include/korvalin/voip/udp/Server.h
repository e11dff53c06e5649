#pragma once

// Owns one bound IPv4 UDP socket and the receiver thread. The callback runs on
// that thread, one datagram at a time; everything the server sends leaves
// through send() from the same socket.

#include <netinet/in.h>

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace KORVALIN::VOIP::UDP {

class UdpServer {
public:
    // Datagram text (exactly the bytes received) and the sender's address.
    using OnNewMessageEvent = std::function<void(std::string, sockaddr_in)>;

    // Creates and binds the socket; ends the process with status 1 when that
    // fails ("socket creation failed" / "bind failed" on standard error).
    // Does not start receiving.
    UdpServer(std::string ip, int port, OnNewMessageEvent event);
    ~UdpServer();

    UdpServer(const UdpServer&) = delete;
    UdpServer& operator=(const UdpServer&) = delete;
    UdpServer(UdpServer&&) = delete;
    UdpServer& operator=(UdpServer&&) = delete;

    // Starts the receiver thread. Called once, by the owner.
    void startReceive();

    // Sends every byte of buffer (NUL bytes included) as one datagram.
    // Returns the number of bytes sent, or -1 when the send failed.
    int send(sockaddr_in address, std::string_view buffer);

    // Stops reception, closes the socket and joins the receiver thread.
    // Returns once the thread has ended; later calls do nothing. Must not be
    // called from the receiver thread.
    void closeServer();

private:
    static constexpr int BUFFER_SIZE = 2048;

    void receiveLoop();

    std::string _ip;
    int _port;
    int _sockfd = -1;
    sockaddr_in _servaddr{};
    OnNewMessageEvent _onNewMessageEvent;
    std::atomic<bool> _keepRunning{false};
    std::thread _receiverThread;
    bool _closed = false;  // owner thread only: closeServer has run
};

}  // namespace KORVALIN::VOIP::UDP
