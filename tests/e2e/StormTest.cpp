// A registration storm through the running server: a LAN's phones coming back
// after a power cut or a switch restart all register at once. Each phone has
// a socket of its own and sends its REGISTER once; a phone whose REGISTER the
// system dropped at the server's socket would only be answered after its
// retransmission, so every one must be answered with nothing dropped.

#include "ServerFixture.h"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace korvalin_e2e {
namespace {

constexpr int PHONES = 3000;
// Generous: the server handles the whole storm under the sanitizers.
constexpr std::chrono::seconds STORM_TIMEOUT{60};

// The phones' sockets, closed at the end of the test.
class PhoneSockets {
public:
    explicit PhoneSockets(int count) {
        for (int i = 0; i < count; ++i) {
            uint16_t port = 0;
            const int fd = bindUdpSocket(port);
            if (fd < 0) {
                return;
            }
            _fds.push_back(fd);
            _ports.push_back(port);
        }
    }
    ~PhoneSockets() {
        for (const int fd : _fds) {
            ::close(fd);
        }
    }
    PhoneSockets(const PhoneSockets&) = delete;
    PhoneSockets& operator=(const PhoneSockets&) = delete;

    size_t size() const { return _fds.size(); }
    int fd(size_t i) const { return _fds[i]; }
    uint16_t port(size_t i) const { return _ports[i]; }

private:
    std::vector<int> _fds;
    std::vector<uint16_t> _ports;
};

// Room for the phones' sockets besides what the test already holds.
bool allowDescriptors(rlim_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return false;
    }
    if (limit.rlim_cur >= wanted) {
        return true;
    }
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= wanted;
}

// Each phone's first datagram from the server, waited for together; "" for a
// phone that got none before the deadline.
std::vector<std::string> awaitOneEach(const PhoneSockets& phones, std::chrono::steady_clock::time_point deadline) {
    std::vector<std::string> replies(phones.size());
    std::vector<size_t> waiting(phones.size());
    for (size_t i = 0; i < waiting.size(); ++i) {
        waiting[i] = i;
    }
    std::vector<pollfd> fds;
    std::string buffer(65536, '\0');
    while (!waiting.empty() && std::chrono::steady_clock::now() < deadline) {
        fds.clear();
        for (const size_t i : waiting) {
            fds.push_back(pollfd{phones.fd(i), POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), 100) <= 0) {
            continue;
        }
        std::vector<size_t> still;
        for (size_t k = 0; k < waiting.size(); ++k) {
            if ((fds[k].revents & POLLIN) == 0) {
                still.push_back(waiting[k]);
                continue;
            }
            const ssize_t n = ::recv(fds[k].fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n < 0) {
                still.push_back(waiting[k]);
                continue;
            }
            replies[waiting[k]] = buffer.substr(0, static_cast<size_t>(n));
        }
        waiting.swap(still);
    }
    return replies;
}

// The line the server writes at start about its receive buffer is the one
// that names what this machine's net.core.rmem_max grants, and there is none
// when it grants all that was asked.
TEST(StormTest, StartLineNamesTheReceiveBufferTheSystemGrantsWhenItIsLessThanAsked) {
    ASSERT_GT(receiveBufferCap(), 0) << "net.core.rmem_max cannot be read";
    LaunchedServer launched = launchServer(KORVALIN_BINARY, shortOptions, CONSOLE_START_LINES, START_TIMEOUT);
    ASSERT_NE(nullptr, launched.process) << launched.error;
    std::vector<std::string> written;
    if (!launched.receiveBufferLine.empty()) {
        written.push_back(launched.receiveBufferLine);
    }
    EXPECT_EQ(receiveBufferLines(), written) << "net.core.rmem_max: " << receiveBufferCap();
    const auto exit = launched.process->stop(EXIT_TIMEOUT);
    EXPECT_EQ(0, exit.status) << exit.err;
}

// The storm at its worst: the server is held (SIGSTOP) while every phone sends
// its REGISTER, so that all of them wait in its socket at once, and then let
// go. Every phone gets its 200 OK from its one REGISTER, and the system
// dropped nothing at the server's socket.
TEST(StormTest, ThreeThousandPhonesRegisteringAtOnceAreAllAnsweredWithoutARetransmission) {
    // A REGISTER takes about 1.3 KB of the socket's buffer as the system counts
    // it: 3000 need about 4 MB, which the server's 8 MB ask gets once
    // net.core.rmem_max allows at least half of it.
    if (receiveBufferCap() < RECEIVE_BUFFER_ASKED / 2) {
        GTEST_SKIP() << "net.core.rmem_max is " << receiveBufferCap() << " bytes; a storm of " << PHONES
                     << " REGISTERs needs " << RECEIVE_BUFFER_ASKED / 2
                     << " (the package raises it; see docs/running.md)";
    }
    ASSERT_TRUE(allowDescriptors(PHONES + 256)) << "no room for " << PHONES << " sockets";
    PhoneSockets phones(PHONES);
    ASSERT_EQ(static_cast<size_t>(PHONES), phones.size()) << "not every phone got a socket";

    LaunchedServer launched = launchServer(KORVALIN_BINARY, shortOptions, CONSOLE_START_LINES, START_TIMEOUT);
    ASSERT_NE(nullptr, launched.process) << launched.error;
    ServerProcess& server = *launched.process;
    // The 3000 "New Client" lines must not fill the pipe while the test waits
    // for the replies.
    server.setOutputPipeSize(1 << 20);
    const sockaddr_in to = udpAddress(launched.port);

    std::vector<std::string> requests;
    for (size_t i = 0; i < phones.size(); ++i) {
        requests.push_back(registerRequest(std::to_string(20000 + i), phones.port(i)));
    }
    ASSERT_EQ(0, ::kill(server.pid(), SIGSTOP));
    siginfo_t info{};
    ASSERT_EQ(0, ::waitid(P_PID, static_cast<id_t>(server.pid()), &info, WSTOPPED | WNOWAIT));
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < phones.size(); ++i) {
        const ssize_t sent = ::sendto(phones.fd(i), requests[i].data(), requests[i].size(), 0,
                                      reinterpret_cast<const sockaddr*>(&to), sizeof(to));
        ASSERT_EQ(static_cast<ssize_t>(requests[i].size()), sent) << "phone " << i;
    }
    const auto sentIn = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    const auto dropped = udpDrops(launched.port);
    ASSERT_EQ(0, ::kill(server.pid(), SIGCONT));

    const auto replies = awaitOneEach(phones, std::chrono::steady_clock::now() + STORM_TIMEOUT);
    size_t answered = 0;
    for (size_t i = 0; i < replies.size(); ++i) {
        if (startsWith(replies[i], "SIP/2.0 200 OK\r\n")) {
            ++answered;
        } else if (!replies[i].empty()) {
            ADD_FAILURE() << "phone " << i << " was answered: " << replies[i].substr(0, replies[i].find('\r'));
        }
    }
    ASSERT_TRUE(dropped.has_value()) << "the server's socket is not in /proc/net/udp";
    EXPECT_EQ(0u, *dropped) << "REGISTERs dropped at the server's socket, of " << PHONES << " sent in "
                            << sentIn.count() << " us";
    EXPECT_EQ(phones.size(), answered) << "phones answered of " << PHONES << " sent in " << sentIn.count()
                                       << " us";
    EXPECT_TRUE(server.waitForOut("New Client: ", STORM_TIMEOUT, PHONES));
    const auto exit = server.stop(EXIT_TIMEOUT);
    EXPECT_EQ(0, exit.status);
    EXPECT_EQ("", exit.err);
}

}  // namespace
}  // namespace korvalin_e2e
