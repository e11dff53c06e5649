#include "korvalin/voip/udp/Server.h"

#include "korvalin/utils/Console.h"

#include "Eventually.h"
#include "Sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <net/if.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using KORVALIN::VOIP::UDP::UdpServer;
using korvalin_test::eventually;
using korvalin_test::pickFreeUdpPort;
using korvalin_test::udpAddress;
using namespace std::string_literals;

namespace {

constexpr auto kWait = std::chrono::seconds(5);

// Whether setup succeeds in a throw-away child, which ends right after it:
// a probe of what this system allows, before a test relies on it. A failed
// fork or wait is a failure of the test.
bool succeedsInAChild(bool (*setup)()) {
    const pid_t child = ::fork();
    if (child == -1) {
        ADD_FAILURE() << "fork failed";
        return false;
    }
    if (child == 0) {
        std::_Exit(setup() ? 0 : 1);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child) {
        ADD_FAILURE() << "waitpid failed";
        return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

uint16_t boundPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        return 0;
    }
    return ntohs(a.sin_port);
}

// A plain UDP socket on 127.0.0.1 standing for a phone: bound to a port of
// the system's choice (or the one given), receiving with a time-out.
class Peer {
public:
    explicit Peer(uint16_t port = 0, const char* ip = "127.0.0.1") {
        _fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        const sockaddr_in a = udpAddress(port, ip);
        _bound = _fd >= 0 && ::bind(_fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) == 0;
        timeval tv{};
        tv.tv_sec = std::chrono::seconds(kWait).count();
        ::setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    ~Peer() {
        if (_fd >= 0) {
            ::close(_fd);
        }
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool bound() const { return _bound; }
    int fd() const { return _fd; }
    uint16_t port() const { return boundPort(_fd); }

    ssize_t sendTo(uint16_t port, const std::string& bytes, const char* ip = "127.0.0.1") const {
        const sockaddr_in to = udpAddress(port, ip);
        return ::sendto(_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                        sizeof(to));
    }

    // One datagram and its sender, or nothing after the time-out (at once,
    // without `wait`).
    std::optional<std::pair<std::string, sockaddr_in>> receive(bool wait = true) const {
        std::string buffer(70000, '\0');
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        const ssize_t n = ::recvfrom(_fd, buffer.data(), buffer.size(), wait ? 0 : MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) {
            return std::nullopt;
        }
        buffer.resize(static_cast<size_t>(n));
        return std::make_pair(buffer, from);
    }

private:
    int _fd = -1;
    bool _bound = false;
};

// Set by a thread-local destructor of the receiver thread as the thread ends.
// The delay before it makes a closeServer that does not wait for the end
// return visibly early; one that joins simply waits a little longer.
std::atomic<bool> gReceiverEnded{false};
struct ThreadEndMark {
    bool armed = false;
    ~ThreadEndMark() {
        if (armed) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            gReceiverEnded = true;
        }
    }
};
thread_local ThreadEndMark tEndMark;

struct Delivery {
    std::string text;
    sockaddr_in from;
    in_addr local;
    std::thread::id thread;
};

void ignoreDatagrams(std::string, const sockaddr_in&, const in_addr&) {}

// "Let the system choose" for send's local address.
const in_addr ANY_LOCAL{htonl(INADDR_ANY)};

// Collects what the endpoint's callback delivers on the receiver thread and
// hands it to the test thread.
class Inbox {
public:
    UdpServer::OnNewMessageEvent callback() {
        return [this](std::string text, const sockaddr_in& from, const in_addr& local) {
            std::lock_guard<std::mutex> lock(_mutex);
            _queue.push_back({std::move(text), from, local, std::this_thread::get_id()});
            ++_total;
            _arrived.notify_all();
        };
    }

    std::optional<Delivery> next() {
        std::unique_lock<std::mutex> lock(_mutex);
        if (!_arrived.wait_for(lock, kWait, [this] { return !_queue.empty(); })) {
            return std::nullopt;
        }
        Delivery d = std::move(_queue.front());
        _queue.pop_front();
        return d;
    }

    size_t total() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _total;
    }

private:
    std::mutex _mutex;
    std::condition_variable _arrived;
    std::deque<Delivery> _queue;
    size_t _total = 0;
};

// Bytes 0, 1, ..., 250, 0, 1, ...: NUL bytes included, and no two offsets
// below 251 alike, so a cut or a shift shows.
std::string pattern(size_t size) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        s[i] = static_cast<char>(i % 251);
    }
    return s;
}

}  // namespace

TEST(UdpServerTest, CallbackGetsExactlyTheBytesOfEachDatagram) {
    Inbox inbox;
    const uint16_t port = pickFreeUdpPort();
    ASSERT_NE(0, port);
    UdpServer server("127.0.0.1", port, inbox.callback());
    server.startReceive();
    Peer phone;
    ASSERT_TRUE(phone.bound());

    const struct {
        const char* name;
        std::string sent;
        std::string delivered;
    } rows[] = {
        {"NUL bytes inside", "REG\0ISTER\0\r\n\0"s, "REG\0ISTER\0\r\n\0"s},
        {"2048 bytes", pattern(2048), pattern(2048)},
        {"3000 bytes", pattern(3000), pattern(3000)},
        {"9000 bytes", pattern(9000), pattern(9000)},
        {"the largest IPv4 UDP payload, 65,507 bytes", pattern(65507), pattern(65507)},
        {"1000 bytes", std::string(1000, 'a'), std::string(1000, 'a')},
        {"100 bytes after 1000", std::string(100, 'b'), std::string(100, 'b')},
        {"empty", "", ""},
        {"one byte after empty", "x", "x"},
    };
    for (const auto& row : rows) {
        ASSERT_EQ(static_cast<ssize_t>(row.sent.size()), phone.sendTo(port, row.sent)) << row.name;
        const auto got = inbox.next();
        ASSERT_TRUE(got.has_value()) << row.name;
        EXPECT_EQ(row.delivered, got->text) << row.name;
        EXPECT_NE(std::this_thread::get_id(), got->thread) << row.name << ": not the receiver thread";
    }
}

TEST(UdpServerTest, EmptyDatagramComesWithSenderAddress) {
    Inbox inbox;
    const uint16_t port = pickFreeUdpPort();
    UdpServer server("127.0.0.1", port, inbox.callback());
    server.startReceive();
    Peer phone;
    ASSERT_TRUE(phone.bound());

    ASSERT_EQ(0, phone.sendTo(port, ""));
    const auto got = inbox.next();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ("", got->text);
    EXPECT_EQ(AF_INET, got->from.sin_family);
    EXPECT_EQ(htons(phone.port()), got->from.sin_port);
    EXPECT_EQ(htonl(INADDR_LOOPBACK), got->from.sin_addr.s_addr);
}

TEST(UdpServerTest, DatagramThatArrivedBeforeStartReceiveIsDeliveredAfterIt) {
    Inbox inbox;
    const uint16_t port = pickFreeUdpPort();
    UdpServer server("127.0.0.1", port, inbox.callback());
    Peer phone;
    ASSERT_EQ(5, phone.sendTo(port, "early"));

    server.startReceive();
    const auto got = inbox.next();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ("early", got->text);
}

TEST(UdpServerTest, SendSendsEveryByteFromTheBoundSocket) {
    const uint16_t port = pickFreeUdpPort();
    UdpServer server("127.0.0.1", port, ignoreDatagrams);
    Peer phone;
    ASSERT_TRUE(phone.bound());

    const std::string text =
        "SIP/2.0 200 OK\r\n"
        "Content-Length: 9\r\n"
        "\r\n"
        "ab\0cd\0ef\0"s;
    EXPECT_EQ(static_cast<int>(text.size()), server.send(udpAddress(phone.port(), "127.0.0.1"), text, ANY_LOCAL));
    const auto got = phone.receive();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(text, got->first);
    EXPECT_EQ(htons(port), got->second.sin_port);
}

TEST(UdpServerTest, CallbackRepliesThroughSendOnTheReceiverThread) {
    UdpServer* self = nullptr;
    const uint16_t port = pickFreeUdpPort();
    UdpServer server("127.0.0.1", port, [&self](std::string text, const sockaddr_in& from, const in_addr& local) {
        self->send(from, "re:" + text, local);
    });
    self = &server;
    server.startReceive();
    Peer phone;

    ASSERT_EQ(7, phone.sendTo(port, "pi\0ng\r\n"s));
    const auto got = phone.receive();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ("re:pi\0ng\r\n"s, got->first);
    EXPECT_EQ(htons(port), got->second.sin_port);
}

TEST(UdpServerTest, SendOfTextTooLongForADatagramReturnsMinusOne) {
    const uint16_t port = pickFreeUdpPort();
    UdpServer server("127.0.0.1", port, ignoreDatagrams);
    Peer phone;
    EXPECT_EQ(-1, server.send(udpAddress(phone.port(), "127.0.0.1"), std::string(70000, 'x'), ANY_LOCAL));
}

TEST(UdpServerTest, CloseServerWakesBlockedReceiverWithoutInvokingCallback) {
    Inbox inbox;
    const uint16_t port = pickFreeUdpPort();
    UdpServer server("127.0.0.1", port,
                     [deliver = inbox.callback()](std::string text, const sockaddr_in& from, const in_addr& local) {
                         tEndMark.armed = true;
                         deliver(std::move(text), from, local);
                     });
    server.startReceive();
    Peer phone;

    // One datagram through, so that the receiver has run and is back in its
    // blocking receive.
    ASSERT_EQ(4, phone.sendTo(port, "ping"));
    ASSERT_TRUE(inbox.next().has_value());
    gReceiverEnded = false;

    server.closeServer();
    EXPECT_TRUE(gReceiverEnded) << "closeServer returned before the receiver thread ended";
    EXPECT_EQ(1u, inbox.total()) << "the wake-up was delivered to the callback";

    // The port is released: another socket can bind it.
    Peer successor(port);
    EXPECT_TRUE(successor.bound());
}

TEST(UdpServerTest, CloseServerWithoutReceiverReturnsAndSecondCallDoesNothing) {
    const uint16_t port = pickFreeUdpPort();
    std::optional<Peer> bystander;
    {
        UdpServer server("127.0.0.1", port, ignoreDatagrams);
        server.closeServer();
        // Likely to get the descriptor number just freed; a second close of
        // that number would take it away.
        bystander.emplace();
        ASSERT_TRUE(bystander->bound());
        server.closeServer();
        EXPECT_NE(-1, ::fcntl(bystander->fd(), F_GETFD));
    }  // the destructor calls closeServer once more
    EXPECT_NE(-1, ::fcntl(bystander->fd(), F_GETFD));
    ASSERT_EQ(3, bystander->sendTo(bystander->port(), "abc"));
    const auto got = bystander->receive();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ("abc", got->first);

    Peer successor(port);
    EXPECT_TRUE(successor.bound());
}

TEST(UdpServerTest, AnyAddressReceivesDatagramsSentToLoopback) {
    Inbox inbox;
    const uint16_t port = pickFreeUdpPort("0.0.0.0");
    ASSERT_NE(0, port);
    UdpServer server("0.0.0.0", port, inbox.callback());
    server.startReceive();
    Peer phone;

    ASSERT_EQ(5, phone.sendTo(port, "hello", "127.0.0.1"));
    const auto got = inbox.next();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ("hello", got->text);
}

TEST(UdpServerTest, DatagramLongerThanTheBufferIsDroppedAndTheNextIsDelivered) {
    // A buffer smaller than the largest datagram, so that the kernel can
    // report one as cut.
    constexpr size_t LIMIT = 4096;
    Inbox inbox;
    const uint16_t port = pickFreeUdpPort();
    UdpServer server("127.0.0.1", port, inbox.callback(), {}, LIMIT);
    server.startReceive();
    Peer phone;
    ASSERT_TRUE(phone.bound());

    const struct {
        const char* name;
        std::string sent;
        bool delivered;
    } rows[] = {
        {"as long as the buffer", pattern(LIMIT), true},
        {"one byte longer", pattern(LIMIT + 1), false},
        {"far longer", pattern(60000), false},
        {"short, after a dropped one", "next", true},
        {"one byte shorter", pattern(LIMIT - 1), true},
    };
    for (const auto& row : rows) {
        ASSERT_EQ(static_cast<ssize_t>(row.sent.size()), phone.sendTo(port, row.sent)) << row.name;
        // A marker after each row: what arrives before it is the row's.
        ASSERT_EQ(4, phone.sendTo(port, "mark")) << row.name;
        if (row.delivered) {
            const auto got = inbox.next();
            ASSERT_TRUE(got.has_value()) << row.name;
            EXPECT_EQ(row.sent, got->text) << row.name;
        }
        const auto mark = inbox.next();
        ASSERT_TRUE(mark.has_value()) << row.name;
        EXPECT_EQ("mark", mark->text) << row.name << ": " << mark->text.size() << " bytes came instead";
    }
}

TEST(UdpServerTest, LocalAddressOfADatagramIsTheBoundAddress) {
    Inbox inbox;
    const uint16_t port = pickFreeUdpPort();
    UdpServer server("127.0.0.1", port, inbox.callback());
    server.startReceive();
    Peer phone;

    ASSERT_EQ(5, phone.sendTo(port, "hello"));
    const auto got = inbox.next();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(htonl(INADDR_LOOPBACK), got->local.s_addr);

    // Bound to one address, the datagram leaves from it whatever `from` says.
    in_addr elsewhere{};
    ASSERT_EQ(1, ::inet_pton(AF_INET, "192.0.2.1", &elsewhere));
    ASSERT_EQ(2, server.send(udpAddress(phone.port(), "127.0.0.1"), "re", elsewhere));
    const auto reply = phone.receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(htonl(INADDR_LOOPBACK), reply->second.sin_addr.s_addr);
    EXPECT_EQ(htons(port), reply->second.sin_port);
}

namespace {

// In a network namespace of its own (which ends with the process): loopback
// up, with two documentation addresses beside 127.0.0.1. False when the
// process may not make one.
bool enterTestNetwork() {
    if (::unshare(CLONE_NEWNET) != 0) {
        return false;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        return false;
    }
    ifreq lo{};
    std::strcpy(lo.ifr_name, "lo");
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &lo) == 0;
    lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
    ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &lo) == 0;
    const struct {
        const char* label;
        const char* address;
    } aliases[] = {{"lo:1", "192.0.2.1"}, {"lo:2", "198.51.100.1"}};
    for (const auto& alias : aliases) {
        ifreq a{};
        std::strcpy(a.ifr_name, alias.label);
        sockaddr_in address = udpAddress(0, alias.address);
        std::memcpy(&a.ifr_addr, &address, sizeof(address));
        ok = ok && ::ioctl(fd, SIOCSIFADDR, &a) == 0;
    }
    ::close(fd);
    return ok;
}

std::string dotted(in_addr address) {
    char text[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &address, text, sizeof(text));
    return text;
}

// Bound to 0.0.0.0 in the test network: each datagram reports the address it
// was sent to, and the answer leaves from the address asked for. Returns ""
// or what went wrong.
std::string checkEveryAddress() {
    if (!enterTestNetwork()) {
        return "cannot set up the test network";
    }
    constexpr uint16_t PORT = 5060;
    // The callback answers from the address that the datagram's text names,
    // or from its local address when the text is empty.
    UdpServer* self = nullptr;
    std::mutex mutex;
    std::vector<std::string> locals;
    UdpServer server("0.0.0.0", PORT, [&](std::string text, const sockaddr_in& from, const in_addr& local) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            locals.push_back(dotted(local));
        }
        in_addr answerFrom = local;
        if (!text.empty()) {
            ::inet_pton(AF_INET, text.c_str(), &answerFrom);
        }
        self->send(from, "re", answerFrom);
    });
    self = &server;
    server.startReceive();

    const struct {
        const char* peer;
        const char* sentTo;
        const char* answerFrom;
        const char* expectedSource;
    } rows[] = {
        {"198.51.100.1", "192.0.2.1", "", "192.0.2.1"},
        {"192.0.2.1", "198.51.100.1", "", "198.51.100.1"},
        {"127.0.0.1", "127.0.0.1", "", "127.0.0.1"},
        {"198.51.100.1", "192.0.2.1", "198.51.100.1", "198.51.100.1"},
        {"127.0.0.1", "198.51.100.1", "192.0.2.1", "192.0.2.1"},
    };
    std::string failures;
    for (const auto& row : rows) {
        const std::string name = std::string(row.peer) + " to " + row.sentTo + ", answered from " +
                                 (*row.answerFrom != '\0' ? row.answerFrom : "the local address");
        Peer peer(0, row.peer);
        if (!peer.bound() || peer.sendTo(PORT, row.answerFrom, row.sentTo) < 0) {
            failures += name + ": not sent\n";
            continue;
        }
        const auto reply = peer.receive();
        if (!reply) {
            failures += name + ": no answer\n";
            continue;
        }
        std::string local;
        {
            std::lock_guard<std::mutex> lock(mutex);
            local = locals.empty() ? "none" : locals.back();
        }
        if (local != row.sentTo) {
            failures += name + ": local address " + local + "\n";
        }
        if (dotted(reply->second.sin_addr) != row.expectedSource || ntohs(reply->second.sin_port) != PORT) {
            failures += name + ": answered from " + dotted(reply->second.sin_addr) + ":" +
                        std::to_string(ntohs(reply->second.sin_port)) + "\n";
        }
    }
    return failures;
}

}  // namespace

TEST(UdpServerDeathTest, OnEveryAddressEachDatagramTellsItsLocalAddressAndTheAnswerLeavesFromTheOneGiven) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Whether this process may make a network namespace (root may).
    if (!succeedsInAChild(enterTestNetwork)) {
        GTEST_SKIP() << "network namespaces are not available here";
    }

    EXPECT_EXIT(
        {
            const std::string failures = checkEveryAddress();
            std::fputs(failures.empty() ? "all answered right\n" : failures.c_str(), stderr);
            std::_Exit(failures.empty() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "^all answered right\n$");
}

namespace {

// Counts the endpoint's ticks and when they came.
class TickLog {
public:
    UdpServer::OnTickEvent callback() {
        return [this] {
            std::lock_guard<std::mutex> lock(_mutex);
            _times.push_back(std::chrono::steady_clock::now());
            _threads.push_back(std::this_thread::get_id());
        };
    }

    size_t count() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _times.size();
    }

    // The shortest time between two ticks; a day when there were fewer than two.
    std::chrono::steady_clock::duration shortestGap() {
        std::lock_guard<std::mutex> lock(_mutex);
        std::chrono::steady_clock::duration shortest = std::chrono::hours(24);
        for (size_t i = 1; i < _times.size(); ++i) {
            shortest = std::min(shortest, _times[i] - _times[i - 1]);
        }
        return shortest;
    }

    // True when every tick came on `thread`.
    bool allOn(std::thread::id thread) {
        std::lock_guard<std::mutex> lock(_mutex);
        return std::all_of(_threads.begin(), _threads.end(), [thread](auto id) { return id == thread; });
    }

private:
    std::mutex _mutex;
    std::vector<std::chrono::steady_clock::time_point> _times;
    std::vector<std::thread::id> _threads;
};

}  // namespace

TEST(UdpServerTest, TicksComeAboutOnceASecondOnTheReceiverThreadWithoutTraffic) {
    Inbox inbox;
    TickLog ticks;
    const uint16_t port = pickFreeUdpPort();
    UdpServer server("127.0.0.1", port, inbox.callback(), ticks.callback());
    server.startReceive();
    Peer phone;
    ASSERT_EQ(5, phone.sendTo(port, "hello"));
    const auto got = inbox.next();
    ASSERT_TRUE(got.has_value());

    // No datagram comes after the first: only the receive's time-out wakes
    // the receiver.
    EXPECT_TRUE(eventually([&] { return ticks.count() >= 3; }, std::chrono::seconds(10))) << ticks.count();
    server.closeServer();
    EXPECT_GE(ticks.shortestGap(), UdpServer::TICK_INTERVAL - std::chrono::milliseconds(50));
    EXPECT_TRUE(ticks.allOn(got->thread));
}

TEST(UdpServerTest, TicksComeWhileDatagramsKeepTheReceiverBusy) {
    Inbox inbox;
    TickLog ticks;
    const uint16_t port = pickFreeUdpPort();
    UdpServer server("127.0.0.1", port, inbox.callback(), ticks.callback());
    server.startReceive();
    Peer phone;

    // A datagram every 10 ms: the receive never waits long enough to time
    // out, so the ticks must come between datagrams.
    const auto begin = std::chrono::steady_clock::now();
    // At least 120 of them, so that many datagrams fall between two ticks.
    for (int i = 0; i < 1000 && (ticks.count() < 3 || i < 120); ++i) {
        ASSERT_EQ(4, phone.sendTo(port, "busy"));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto took = std::chrono::steady_clock::now() - begin;
    server.closeServer();
    EXPECT_GE(ticks.count(), 3u);
    // About once a tick interval, not once a datagram.
    EXPECT_LE(ticks.count(), static_cast<size_t>(took / UdpServer::TICK_INTERVAL) + 1);
    EXPECT_GE(ticks.shortestGap(), UdpServer::TICK_INTERVAL - std::chrono::milliseconds(50));
    EXPECT_GT(inbox.total(), 100u);
}

TEST(UdpServerTest, BurstLargerThanABatchIsHandledWholeInOrderAndEachBatchIsSentBeforeTheNextIsHandled) {
    constexpr size_t BURST = 3 * UdpServer::BATCH + 5;
    Peer phone;
    ASSERT_TRUE(phone.bound());
    UdpServer* self = nullptr;
    std::vector<std::string> handled;
    // For each datagram: how many answers the phone had received when it was
    // handled (the receiver thread drains the phone's socket).
    std::vector<size_t> answeredBefore;
    size_t answers = 0;
    std::atomic<size_t> done{0};
    const uint16_t port = pickFreeUdpPort();
    UdpServer server("127.0.0.1", port, [&](std::string text, const sockaddr_in& from, const in_addr& local) {
        const size_t index = handled.size();
        // The answers of the earlier batches were sent before this batch was
        // taken; give the loopback a moment to hand them over.
        const size_t earlier = index / UdpServer::BATCH * UdpServer::BATCH;
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (std::chrono::steady_clock::now() < deadline) {
            while (phone.receive(false)) {
                ++answers;
            }
            if (answers >= earlier) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        answeredBefore.push_back(answers);
        handled.push_back(text);
        self->send(from, "re:" + text, local);
        ++done;
    });
    self = &server;
    // The whole burst waits in the socket before reception starts, so that
    // every batch but the last is full.
    for (size_t i = 0; i < BURST; ++i) {
        ASSERT_EQ(static_cast<ssize_t>(std::to_string(i).size()), phone.sendTo(port, std::to_string(i)));
    }
    server.startReceive();
    // Only the receiver reads the phone's socket until the burst is handled.
    const auto deadline = std::chrono::steady_clock::now() + 4 * kWait;
    while (done < BURST && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The receiver reads the phone no more: the rest is the last batch's.
    std::vector<std::string> rest;
    while (answers + rest.size() < BURST) {
        const auto answer = phone.receive();
        if (!answer) {
            break;
        }
        rest.push_back(answer->first);
    }
    server.closeServer();

    ASSERT_EQ(BURST, done.load()) << "the burst was not handled to its end";
    EXPECT_EQ(BURST, answers + rest.size());
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ("re:" + std::to_string(BURST - 1), rest.back());
    ASSERT_EQ(BURST, handled.size());
    for (size_t i = 0; i < BURST; ++i) {
        EXPECT_EQ(std::to_string(i), handled[i]) << "datagram " << i;
        // All answers of the earlier batches, none of this one's.
        EXPECT_EQ(i / UdpServer::BATCH * UdpServer::BATCH, answeredBefore[i]) << "datagram " << i;
    }
}

TEST(UdpServerTest, LoneDatagramIsAnsweredAtOnce) {
    UdpServer* self = nullptr;
    const uint16_t port = pickFreeUdpPort();
    UdpServer server("127.0.0.1", port, [&self](std::string text, const sockaddr_in& from, const in_addr& local) {
        self->send(from, "re:" + text, local);
    });
    self = &server;
    server.startReceive();
    Peer phone;

    // A receiver that waited for a batch to fill would answer each only when
    // its receive timed out.
    constexpr int ROUNDS = 20;
    std::vector<std::chrono::steady_clock::duration> took;
    for (int i = 0; i < ROUNDS; ++i) {
        const auto begin = std::chrono::steady_clock::now();
        ASSERT_EQ(4, phone.sendTo(port, "ping"));
        const auto reply = phone.receive();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ("re:ping", reply->first);
        took.push_back(std::chrono::steady_clock::now() - begin);
    }
    std::sort(took.begin(), took.end());
    EXPECT_LT(took[ROUNDS / 2], UdpServer::RECEIVE_TIMEOUT / 2);
}

TEST(UdpServerTest, BatchFromSeveralPhonesAnswersEachAtItsOwnAddress) {
    constexpr int PHONES = 5;
    constexpr int EACH = 4;
    UdpServer* self = nullptr;
    const uint16_t port = pickFreeUdpPort();
    UdpServer server("127.0.0.1", port, [&self](std::string text, const sockaddr_in& from, const in_addr& local) {
        self->send(from, "re:" + text, local);
    });
    self = &server;
    std::vector<std::unique_ptr<Peer>> phones;
    for (int p = 0; p < PHONES; ++p) {
        phones.push_back(std::make_unique<Peer>());
        ASSERT_TRUE(phones.back()->bound());
    }
    // Interleaved, and all waiting before reception starts: one batch.
    for (int i = 0; i < EACH; ++i) {
        for (int p = 0; p < PHONES; ++p) {
            const std::string text = std::to_string(p) + "." + std::to_string(i);
            ASSERT_EQ(static_cast<ssize_t>(text.size()), phones[p]->sendTo(port, text));
        }
    }
    server.startReceive();
    for (int p = 0; p < PHONES; ++p) {
        for (int i = 0; i < EACH; ++i) {
            const auto reply = phones[p]->receive();
            ASSERT_TRUE(reply.has_value()) << "phone " << p << ", answer " << i;
            EXPECT_EQ("re:" + std::to_string(p) + "." + std::to_string(i), reply->first);
            EXPECT_EQ(htons(port), reply->second.sin_port);
        }
        EXPECT_FALSE(phones[p]->receive(false).has_value()) << "phone " << p << " got another's answer";
    }
}

// A batch's answers may be texts given away (kept, not copied: short ones
// live inside the string itself) or views of the caller's text (copied at
// once, so the caller may change it right after): either way each goes out
// whole, in the order sent.
TEST(UdpServerTest, AnswersGivenAwayAndCopiedGoOutWholeInTheirOrder) {
    constexpr int COUNT = 2 * static_cast<int>(UdpServer::BATCH) + 3;
    UdpServer* self = nullptr;
    std::string scratch;
    const uint16_t port = pickFreeUdpPort();
    UdpServer server("127.0.0.1", port, [&](std::string text, const sockaddr_in& from, const in_addr& local) {
        const int i = std::stoi(text);
        if (i % 3 == 0) {
            self->sendOwned(from, std::string("s") + text, local);  // short: inside the string
        } else if (i % 3 == 1) {
            self->sendOwned(from, std::string(300, 'g') + text, local);
        } else {
            scratch = std::string(200, 'c') + text;
            self->send(from, std::string_view(scratch), local);
            scratch.assign(200, 'x');  // changed before the batch is sent
        }
    });
    self = &server;
    Peer phone;
    ASSERT_TRUE(phone.bound());
    for (int i = 0; i < COUNT; ++i) {
        ASSERT_GT(phone.sendTo(port, std::to_string(i)), 0);
    }
    server.startReceive();
    for (int i = 0; i < COUNT; ++i) {
        const auto reply = phone.receive();
        ASSERT_TRUE(reply.has_value()) << "answer " << i;
        const std::string n = std::to_string(i);
        const std::string expected = i % 3 == 0   ? "s" + n
                                     : i % 3 == 1 ? std::string(300, 'g') + n
                                                  : std::string(200, 'c') + n;
        EXPECT_EQ(expected, reply->first) << "answer " << i;
    }
}

TEST(UdpServerTest, StopDuringABatchFinishesTheDatagramBeingHandledAndNoOther) {
    std::mutex mutex;
    std::condition_variable changed;
    bool inCallback = false;
    bool release = false;
    std::atomic<int> calls{0};
    const uint16_t port = pickFreeUdpPort();
    UdpServer server("127.0.0.1", port, [&](std::string, const sockaddr_in&, const in_addr&) {
        ++calls;
        std::unique_lock<std::mutex> lock(mutex);
        inCallback = true;
        changed.notify_all();
        changed.wait_for(lock, kWait, [&] { return release; });
    });
    Peer phone;
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(1, phone.sendTo(port, "x"));
    }
    server.startReceive();
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, kWait, [&] { return inCallback; }));
    }
    // The stop begins while the first datagram of the batch is being handled.
    std::thread stopper([&server] { server.closeServer(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
        changed.notify_all();
    }
    stopper.join();
    EXPECT_EQ(1, calls.load());
}

namespace {

// Standard output replaced, for the life of the object, by a socket that
// keeps each write a record of its own; gtest's own output is held back
// meanwhile, so the test checks only after it has ended.
class WriteRecorder {
public:
    WriteRecorder() {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0) {
            return;
        }
        _reader = pair[0];
        std::fflush(stdout);
        std::cout.flush();
        _saved = ::dup(STDOUT_FILENO);
        ::dup2(pair[1], STDOUT_FILENO);
        ::close(pair[1]);
    }
    ~WriteRecorder() { restore(); }

    bool ready() const { return _reader >= 0 && _saved >= 0; }

    // The writes made so far, one text each.
    std::vector<std::string> takeWrites() {
        std::vector<std::string> writes;
        std::string buffer(1 << 20, '\0');
        for (;;) {
            const ssize_t n = ::recv(_reader, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n <= 0) {
                break;
            }
            writes.emplace_back(buffer.data(), static_cast<size_t>(n));
        }
        return writes;
    }

    void restore() {
        if (_saved >= 0) {
            std::cout.flush();
            ::dup2(_saved, STDOUT_FILENO);
            ::close(_saved);
            _saved = -1;
        }
        if (_reader >= 0) {
            ::close(_reader);
            _reader = -1;
        }
    }

private:
    int _reader = -1;
    int _saved = -1;
};

}  // namespace

TEST(UdpServerTest, LinesOfABatchGoOutInOneWriteBeforeItsAnswers) {
    // Datagram "L<n>" writes the line "line <n>" and is answered; "Q<n>" is
    // answered without a line.
    const std::vector<std::string> burst = [] {
        std::vector<std::string> texts;
        for (size_t i = 0; i < UdpServer::BATCH; ++i) {
            texts.push_back("L" + std::to_string(i));  // batch 1: a line each
        }
        for (size_t i = 0; i < UdpServer::BATCH; ++i) {
            texts.push_back("Q" + std::to_string(i));  // batch 2: no line
        }
        texts.push_back("Q.");                         // batch 3: lines from the third on
        texts.push_back("Q.");
        texts.push_back("L.");
        texts.push_back("L.");
        return texts;
    }();
    const std::vector<std::string> expectedWrites = [] {
        std::string first;
        for (size_t i = 0; i < UdpServer::BATCH; ++i) {
            first += "line " + std::to_string(i) + "\n";
        }
        return std::vector<std::string>{first, "line .\nline .\n"};
    }();

    Peer phone;
    ASSERT_TRUE(phone.bound());
    // A receive buffer the system grants whole, so that the only writes are
    // the batches' lines; room for the burst all the same.
    const int quietBuffer = std::min(korvalin_test::receiveBufferCap(), 256 * 1024);
    // How many writes had reached standard output when each answer arrived.
    std::vector<size_t> writesAtAnswer;
    std::vector<std::string> writes;
    {
        WriteRecorder recorder;
        ASSERT_TRUE(recorder.ready());
        UdpServer* self = nullptr;
        const uint16_t port = pickFreeUdpPort();
        UdpServer server("127.0.0.1", port, [&self](std::string text, const sockaddr_in& from, const in_addr& local) {
            if (text.compare(0, 1, "L") == 0) {
                KORVALIN::UTILS::writeLine({"line ", std::string_view(text).substr(1)});
            }
            self->send(from, text, local);
        }, {}, UdpServer::MAX_DATAGRAM, quietBuffer);
        self = &server;
        for (const std::string& text : burst) {
            phone.sendTo(port, text);
        }
        server.startReceive();
        for (size_t i = 0; i < burst.size(); ++i) {
            if (!phone.receive()) {
                break;
            }
            for (std::string& w : recorder.takeWrites()) {
                writes.push_back(std::move(w));
            }
            writesAtAnswer.push_back(writes.size());
        }
        server.closeServer();
        for (std::string& w : recorder.takeWrites()) {
            writes.push_back(std::move(w));
        }
    }
    ASSERT_EQ(burst.size(), writesAtAnswer.size()) << "not every datagram was answered";
    EXPECT_EQ(expectedWrites, writes);
    // Each batch's write was there before its first answer (later batches'
    // may be there too: the receiver runs ahead of this thread). The batch
    // without a line wrote nothing, as the list of writes shows.
    EXPECT_GE(writesAtAnswer[0], 1u);
    EXPECT_GE(writesAtAnswer[2 * UdpServer::BATCH], 2u);
}

// The receive buffer asked for is granted up to the system's cap
// (net.core.rmem_max); beyond it, the server says in one line what it got.
TEST(UdpServerTest, ReceiveBufferBeyondTheSystemsCapIsCutToItWithOneLineSayingSo) {
    const int cap = korvalin_test::receiveBufferCap();
    ASSERT_GT(cap, 0) << "net.core.rmem_max cannot be read";
    ASSERT_LT(cap, 1 << 30) << "no request can go beyond net.core.rmem_max here";
    struct Row {
        const char* name;
        int asked;
        int granted;
        std::string line;
    };
    const int small = std::min(cap, 64 * 1024);
    const Row rows[] = {
        {"within the cap", small, small, ""},
        {"at the cap", cap, cap, ""},
        {"beyond the cap", cap + 4096, cap,
         "Receive buffer: " + std::to_string(cap) + " bytes, less than the " + std::to_string(cap + 4096) +
             " asked for (net.core.rmem_max limits it): a burst of datagrams beyond it is dropped\n"},
    };
    for (const Row& row : rows) {
        testing::internal::CaptureStdout();
        int granted = 0;
        {
            UdpServer server("127.0.0.1", pickFreeUdpPort(), [](std::string, const sockaddr_in&, const in_addr&) {},
                             {}, UdpServer::MAX_DATAGRAM, row.asked);
            granted = server.receiveBuffer();
        }
        EXPECT_EQ(row.line, testing::internal::GetCapturedStdout()) << row.name;
        EXPECT_EQ(row.granted, granted) << row.name;
    }
}

TEST(UdpServerDeathTest, BindOnPortInUseWritesBindFailedAndExitsWithStatus1) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Peer holder;
    ASSERT_TRUE(holder.bound());
    EXPECT_EXIT(UdpServer("127.0.0.1", holder.port(), ignoreDatagrams),
                testing::ExitedWithCode(1),
                // The "threadsafe" style runs the test again in the child, with a port of its own.
                "^bind failed: Address already in use \\(127\\.0\\.0\\.1:[0-9]+\\)\n$");
}

namespace {

// Makes every later socket() call of this process fail with EACCES; other
// system calls are unaffected.
bool forbidSocketCreation() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{};
    program.len = static_cast<unsigned short>(std::size(filter));
    program.filter = filter;
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

}  // namespace

TEST(UdpServerDeathTest, SocketCreationFailureWritesMessageAndExitsWithStatus1) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Whether this system lets a process filter its own system calls.
    if (!succeedsInAChild(forbidSocketCreation)) {
        GTEST_SKIP() << "system call filters are not available here";
    }

    EXPECT_EXIT(
        {
            if (!forbidSocketCreation()) {
                std::fputs("cannot install the socket filter\n", stderr);
                std::_Exit(2);
            }
            UdpServer("127.0.0.1", 0, ignoreDatagrams);
        },
        testing::ExitedWithCode(1), "^socket creation failed\n$");
}
