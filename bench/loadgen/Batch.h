#pragma once

// Batched datagram I/O for loadgen's phones and floods: one sendmmsg or
// recvmmsg for up to BATCH datagrams, so that the generator spends few system
// calls per request and stays far from being the limit of what it measures;
// and the UDP sockets on loopback that they use.

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace loadgen {

constexpr int BATCH = 64;
constexpr size_t SLOT = 2048;  // bytes of one datagram buffer

class Datagrams {
public:
    Datagrams();
    Datagrams(const Datagrams&) = delete;
    Datagrams& operator=(const Datagrams&) = delete;

    char* buffer(int k) { return _data.data() + static_cast<size_t>(k) * SLOT; }

    // Sends buffers 0..count-1, buffer k with lengths[k] bytes, to `to`
    // (nullptr: where the socket is connected to) without waiting; returns
    // how many went out (0 when none could).
    int send(int fd, const sockaddr_in* to, const size_t* lengths, int count);

    // Sends buffers 0..count-1 of `length` bytes each where the socket is
    // connected to, in one system call that the kernel cuts into count
    // datagrams (UDP segmentation offload): the route and headers are made
    // once for them all. Returns how many went out (0 or count).
    int sendSegmented(int fd, size_t length, int count);

    // Receives up to BATCH datagrams; wait: block for the first one (up to
    // the socket's receive timeout). Returns how many arrived.
    int receive(int fd, bool wait);
    std::string_view received(int k) const {
        return {_data.data() + static_cast<size_t>(k) * SLOT, _msgs[k].msg_len};
    }

private:
    std::vector<char> _data;
    std::array<iovec, BATCH> _iov{};
    std::array<mmsghdr, BATCH> _msgs{};
};

// A UDP socket bound to ip:0 for batched I/O: blocking, with a receive
// timeout of 100 ms so that a waiting receive still checks the clock, and
// large buffers so that a deep window never overflows on this side; -1 on
// failure.
int openBatchSocket(const std::string& ip);

uint16_t localPort(int fd);

// One datagram; true when all of it went out.
bool sendText(int fd, const sockaddr_in& to, std::string_view text);

}  // namespace loadgen
