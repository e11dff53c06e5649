// Batched datagram I/O (sendmmsg, recvmmsg) and the loopback sockets of
// loadgen's phones and floods; see Batch.h.

#include "Batch.h"

#include "Sockets.h"

#include <netinet/udp.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace loadgen {

// Moves datagrams in batches through one block of BATCH slots. The constructor ties slot k to I/O
// vector k and message header k for good, so later calls only adjust lengths and addresses.
// Sending and receiving share these slots, so a receive overwrites what was prepared for sending.
Datagrams::Datagrams() : _data(static_cast<size_t>(BATCH) * SLOT) {
    for (int k = 0; k < BATCH; ++k) {
        _iov[k] = iovec{buffer(k), SLOT};
        _msgs[k] = mmsghdr{};
        _msgs[k].msg_hdr.msg_iov = &_iov[k];
        _msgs[k].msg_hdr.msg_iovlen = 1;
    }
}

int Datagrams::send(int fd, const sockaddr_in* to, const size_t* lengths, int count) {
    for (int k = 0; k < count; ++k) {
        _iov[k].iov_len = lengths[k];
        _msgs[k].msg_hdr.msg_name = const_cast<sockaddr_in*>(to);
        _msgs[k].msg_hdr.msg_namelen = to == nullptr ? 0 : sizeof(*to);
    }
    const int n = ::sendmmsg(fd, _msgs.data(), static_cast<unsigned>(count), MSG_DONTWAIT);
    // An error (-1), including a full socket buffer, becomes 0; a smaller positive n means buffers
    // 0..n-1 went out.
    return std::max(n, 0);
}

int Datagrams::sendSegmented(int fd, size_t length, int count) {
    // The vectors are joined into one payload: length 100 and count 3 give 300 bytes, which the
    // kernel cuts every 100.
    for (int k = 0; k < count; ++k) _iov[k].iov_len = length;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr msg{};
    msg.msg_iov = _iov.data();
    msg.msg_iovlen = static_cast<size_t>(count);
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    const uint16_t segment = static_cast<uint16_t>(length);
    std::memcpy(CMSG_DATA(c), &segment, sizeof(segment));
    const ssize_t n = ::sendmsg(fd, &msg, MSG_DONTWAIT);
    return n == static_cast<ssize_t>(length * static_cast<size_t>(count)) ? count : 0;
}

int Datagrams::receive(int fd, bool wait) {
    for (int k = 0; k < BATCH; ++k) {
        // An earlier send may have shortened the vectors, which would truncate incoming datagrams.
        _iov[k].iov_len = SLOT;
        // Otherwise the kernel would write sender addresses through the pointer left by send, into
        // the caller's const address.
        _msgs[k].msg_hdr.msg_name = nullptr;
        _msgs[k].msg_hdr.msg_namelen = 0;
    }
    // MSG_WAITFORONE blocks only until the first datagram, then takes what is already queued.
    const int n = ::recvmmsg(fd, _msgs.data(), BATCH, wait ? MSG_WAITFORONE : MSG_DONTWAIT, nullptr);
    return std::max(n, 0);
}

int openBatchSocket(const std::string& ip) {
    uint16_t port = 0;
    const int fd = korvalin_test::bindUdpSocket(port, ip.c_str());
    if (fd < 0) return -1;
    const timeval timeout{0, 100000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    const int bytes = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes));
    return fd;
}

uint16_t localPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // The port is in network byte order; if getsockname fails, the zeroed address yields 0.
    return ntohs(a.sin_port);
}

bool sendText(int fd, const sockaddr_in& to, std::string_view text) {
    const ssize_t n = ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    return n == static_cast<ssize_t>(text.size());
}

}  // namespace loadgen
