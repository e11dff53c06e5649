// Bare UDP reflectors: the floors that bench/loadgen measures the server
// against. Each is started like the server (-i address, -p port), prints one
// line once it listens, sends every datagram straight back to its sender from
// one receiver thread, and stops when a character or the end of input arrives
// on standard input. It parses nothing and keeps nothing.
//
// Built twice from this file:
//   reflector        the plainest loop: one blocking recvfrom and one sendto
//                    per datagram
//   batch_reflector  (REFLECTOR_BATCH=32) one recvmmsg takes every datagram
//                    waiting, up to 32, and returns as soon as one is there
//                    (MSG_WAITFORONE); one sendmmsg answers them all. What one
//                    socket and one thread can do with the fewest system calls.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#ifndef REFLECTOR_BATCH
#define REFLECTOR_BATCH 1
#endif

namespace {

constexpr int BATCH = REFLECTOR_BATCH;
constexpr int BUFFER_SIZE = 2048;

void usage() {
    std::cout << "usage: reflector -i <IPv4 address> [-p <port>]   (port 5060 by default)" << std::endl;
}

// recvfrom, sendto: one datagram per pair of calls.
void reflectOneByOne(int fd, const std::atomic<bool>& keepRunning) {
    char buffer[BUFFER_SIZE];
    sockaddr_in peer{};
    while (keepRunning) {
        socklen_t len = sizeof(peer);
        const ssize_t n = ::recvfrom(fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&peer), &len);
        if (!keepRunning) {
            break;
        }
        if (n < 0) {
            continue;
        }
        ::sendto(fd, buffer, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&peer), sizeof(peer));
    }
}

// recvmmsg of what is waiting (up to BATCH, waiting for the first only),
// then one sendmmsg of them all, each to its own sender.
void reflectInBatches(int fd, const std::atomic<bool>& keepRunning) {
    static std::array<std::array<char, BUFFER_SIZE>, BATCH> buffers;
    std::array<sockaddr_in, BATCH> peers{};
    std::array<iovec, BATCH> iov{};
    std::array<mmsghdr, BATCH> msgs{};
    while (keepRunning) {
        for (int k = 0; k < BATCH; ++k) {
            iov[k] = iovec{buffers[k].data(), BUFFER_SIZE};
            msgs[k] = mmsghdr{};
            msgs[k].msg_hdr.msg_iov = &iov[k];
            msgs[k].msg_hdr.msg_iovlen = 1;
            msgs[k].msg_hdr.msg_name = &peers[k];
            msgs[k].msg_hdr.msg_namelen = sizeof(peers[k]);
        }
        const int n = ::recvmmsg(fd, msgs.data(), BATCH, MSG_WAITFORONE, nullptr);
        if (!keepRunning) {
            break;
        }
        if (n <= 0) {
            continue;
        }
        // The received length becomes the length to send; the sender's
        // address is already the destination.
        for (int k = 0; k < n; ++k) {
            iov[k].iov_len = msgs[k].msg_len;
        }
        for (int sent = 0; sent < n;) {
            const int m = ::sendmmsg(fd, msgs.data() + sent, static_cast<unsigned>(n - sent), 0);
            if (m <= 0) {
                break;
            }
            sent += m;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string ip;
    int port = 5060;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if ((arg == "-i" || arg == "--ip") && hasValue) {
            ip = argv[++i];
        } else if (arg.rfind("--ip=", 0) == 0) {
            ip = arg.substr(5);
        } else if ((arg == "-p" || arg == "--port") && hasValue) {
            port = std::atoi(argv[++i]);
        } else if (arg.rfind("--port=", 0) == 0) {
            port = std::atoi(arg.c_str() + 7);
        } else {
            usage();
            return 2;
        }
    }
    if (ip.empty() || port < 1 || port > 65535) {
        usage();
        return 2;
    }

    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        std::cerr << "socket creation failed" << std::endl;
        return 1;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = ::inet_addr(ip.c_str());
    local.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) < 0) {
        // As the server says it, so that a launcher tells a port taken by
        // another process from other failures alike for both.
        std::cerr << "bind failed: " << std::strerror(errno) << " (" << ip << ":" << port << ")" << std::endl;
        return 1;
    }

    std::atomic<bool> keepRunning{true};
    std::thread receiver([fd, &keepRunning] {
        if (BATCH > 1) {
            reflectInBatches(fd, keepRunning);
        } else {
            reflectOneByOne(fd, keepRunning);
        }
    });

    std::cout << "Reflector has been started. Listening ..." << std::endl;
    std::getchar();
    keepRunning = false;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    receiver.join();
    return 0;
}
