#include "korvalin/voip/udp/Server.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace KORVALIN::VOIP::UDP {

UdpServer::UdpServer(std::string ip, int port, OnNewMessageEvent event)
    : _ip(std::move(ip)), _port(port), _onNewMessageEvent(std::move(event)) {
    _sockfd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (_sockfd < 0) {
        std::cerr << "socket creation failed" << std::endl;
        std::exit(1);
    }

    std::memset(&_servaddr, 0, sizeof(_servaddr));
    _servaddr.sin_family = AF_INET;
    _servaddr.sin_addr.s_addr = ::inet_addr(_ip.c_str());
    _servaddr.sin_port = htons(static_cast<uint16_t>(_port & 0xFFFF));

    if (::bind(_sockfd, reinterpret_cast<const sockaddr*>(&_servaddr), sizeof(_servaddr)) < 0) {
        // The reason tells a port in use from an address this machine does not have.
        const int error = errno;
        std::cerr << "bind failed: " << std::strerror(error) << " (" << _ip << ":" << _port << ")" << std::endl;
        std::exit(1);
    }
}

UdpServer::~UdpServer() { closeServer(); }

void UdpServer::startReceive() {
    // Set before the thread exists, so that its first test finds it true.
    _keepRunning = true;
    _receiverThread = std::thread(&UdpServer::receiveLoop, this);
}

void UdpServer::receiveLoop() {
    char buffer[BUFFER_SIZE];
    sockaddr_in cliaddr;
    std::memset(&cliaddr, 0, sizeof(cliaddr));
    socklen_t len = sizeof(cliaddr);

    while (_keepRunning) {
        len = sizeof(cliaddr);
        const ssize_t n = ::recvfrom(_sockfd, buffer, BUFFER_SIZE, 0,
                                     reinterpret_cast<sockaddr*>(&cliaddr), &len);
        // A shutdown wakes the receive; whatever it returned is discarded.
        if (!_keepRunning) {
            break;
        }
        if (n < 0) {
            continue;
        }
        // The text is exactly the bytes received.
        _onNewMessageEvent(std::string(buffer, static_cast<size_t>(n)), cliaddr);
    }
}

int UdpServer::send(sockaddr_in address, std::string_view buffer) {
    const ssize_t sent = ::sendto(_sockfd, buffer.data(), buffer.size(), 0,
                                  reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    return static_cast<int>(sent);
}

void UdpServer::closeServer() {
    if (_closed) {
        return;
    }
    _closed = true;
    // Clear the flag first: the receiver, woken by the shutdown, must find it
    // false and end without delivering what the interrupted receive returned.
    _keepRunning = false;
    ::shutdown(_sockfd, SHUT_RDWR);
    // Close only once the receiver has left recvfrom: closing a descriptor
    // that another thread is still using races with that use, and the number
    // could be reused meanwhile.
    if (_receiverThread.joinable()) {
        _receiverThread.join();
    }
    ::close(_sockfd);
}

}  // namespace KORVALIN::VOIP::UDP
