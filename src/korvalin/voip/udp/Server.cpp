#include "korvalin/voip/udp/Server.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace KORVALIN::VOIP::UDP {

namespace {

// Room for the one control message a datagram carries: its local address.
constexpr size_t PKTINFO_SPACE = CMSG_SPACE(sizeof(in_pktinfo));

// The local address of a datagram received with IP_PKTINFO on, or 0.0.0.0
// when the system gave none.
in_addr localAddressOf(msghdr& header) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof(info));
            // ipi_spec_dst is the address of ours the datagram was meant
            // for, and the one to answer from.
            return info.ipi_spec_dst;
        }
    }
    return in_addr{INADDR_ANY};
}

}  // namespace

UdpServer::UdpServer(std::string ip, int port, OnNewMessageEvent event, OnTickEvent tick,
                     size_t maxDatagram)
    : _ip(std::move(ip)),
      _port(port),
      _onNewMessageEvent(std::move(event)),
      _onTickEvent(std::move(tick)),
      _maxDatagram(maxDatagram) {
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

    // On every address, each datagram tells which one it came to, so that
    // the answer names and leaves from that one.
    _anyAddress = _servaddr.sin_addr.s_addr == htonl(INADDR_ANY);
    if (_anyAddress) {
        const int on = 1;
        ::setsockopt(_sockfd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on));
    }
    // The receive returns empty-handed now and then, so that the tick comes
    // while no datagram does.
    timeval timeout{};
    timeout.tv_usec = static_cast<suseconds_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(RECEIVE_TIMEOUT).count());
    ::setsockopt(_sockfd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
}

UdpServer::~UdpServer() { closeServer(); }

void UdpServer::startReceive() {
    // Set before the thread exists, so that its first test finds it true.
    _keepRunning = true;
    _receiverThread = std::thread(&UdpServer::receiveLoop, this);
}

void UdpServer::receiveLoop() {
    // One buffer for the thread's life, large enough for any datagram.
    const std::unique_ptr<char[]> buffer(new char[_maxDatagram]);
    alignas(cmsghdr) char control[PKTINFO_SPACE];
    sockaddr_in src;
    std::memset(&src, 0, sizeof(src));
    iovec part{buffer.get(), _maxDatagram};
    msghdr header{};

    using Clock = std::chrono::steady_clock;
    Clock::time_point lastTick = Clock::now();
    while (_keepRunning) {
        header.msg_name = &src;
        header.msg_namelen = sizeof(src);
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        header.msg_control = _anyAddress ? control : nullptr;
        header.msg_controllen = _anyAddress ? sizeof(control) : 0;
        header.msg_flags = 0;
        const ssize_t n = ::recvmsg(_sockfd, &header, 0);
        // A shutdown wakes the receive; whatever it returned is discarded.
        if (!_keepRunning) {
            break;
        }
        // A datagram longer than the buffer is dropped rather than delivered
        // cut; a time-out or a failed receive delivers nothing.
        if (n >= 0 && (header.msg_flags & MSG_TRUNC) == 0) {
            const in_addr local = _anyAddress ? localAddressOf(header) : _servaddr.sin_addr;
            // The text is exactly the bytes received.
            _onNewMessageEvent(std::string(buffer.get(), static_cast<size_t>(n)), src, local);
        }
        // Reading the clock costs no system call.
        const Clock::time_point now = Clock::now();
        if (now - lastTick >= TICK_INTERVAL) {
            lastTick = now;
            if (_onTickEvent) {
                _onTickEvent();
            }
        }
    }
}

int UdpServer::send(const sockaddr_in& dest, std::string_view text, const in_addr& from) {
    if (!_anyAddress || from.s_addr == htonl(INADDR_ANY)) {
        return static_cast<int>(::sendto(_sockfd, text.data(), text.size(), 0,
                                         reinterpret_cast<const sockaddr*>(&dest), sizeof(dest)));
    }
    // Bound to every address: the control message names the one to send from.
    alignas(cmsghdr) char control[PKTINFO_SPACE];
    std::memset(control, 0, sizeof(control));
    iovec part{const_cast<char*>(text.data()), text.size()};
    msghdr header{};
    header.msg_name = const_cast<sockaddr_in*>(&dest);
    header.msg_namelen = sizeof(dest);
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof(control);
    cmsghdr* c = CMSG_FIRSTHDR(&header);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst = from;
    std::memcpy(CMSG_DATA(c), &info, sizeof(info));
    return static_cast<int>(::sendmsg(_sockfd, &header, 0));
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
    // Close only once the receiver has left recvmsg: closing a descriptor
    // that another thread is still using races with that use, and the number
    // could be reused meanwhile.
    if (_receiverThread.joinable()) {
        _receiverThread.join();
    }
    ::close(_sockfd);
}

}  // namespace KORVALIN::VOIP::UDP
