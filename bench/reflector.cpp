// A bare UDP reflector: the floor the server is measured against. It is
// started like the server (-i address, -p port), prints one line once it
// listens, sends every datagram straight back to its sender from one receiver
// thread (blocking receive, send), and stops when a character or the end of
// input arrives on standard input. It parses nothing and keeps nothing.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

namespace {

constexpr int BUFFER_SIZE = 2048;

void usage() {
    std::cout << "usage: reflector -i <IPv4 address> [-p <port>]   (port 5060 by default)" << std::endl;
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
            return 0;
        }
    }
    if (ip.empty() || port < 1 || port > 65535) {
        usage();
        return 0;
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
        std::cerr << "bind failed" << std::endl;
        return 1;
    }

    std::atomic<bool> keepRunning{true};
    std::thread receiver([fd, &keepRunning] {
        char buffer[BUFFER_SIZE];
        sockaddr_in peer{};
        while (keepRunning) {
            socklen_t len = sizeof(peer);
            const ssize_t n =
                ::recvfrom(fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&peer), &len);
            if (!keepRunning) {
                break;
            }
            if (n < 0) {
                continue;
            }
            ::sendto(fd, buffer, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&peer),
                     sizeof(peer));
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
