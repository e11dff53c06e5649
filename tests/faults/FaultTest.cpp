// The server under faults, as a child process on loopback: a phone that has
// gone away, garbage, a flood while it is stopped, and a SUBSCRIBE flood. Each
// test ends by stopping the server and checking that it exited 0 without a
// sanitizer report, and compares its whole standard output.

#include "FaultTexts.h"
#include "Phone.h"
#include "ServerProcess.h"

#include "korvalin/voip/sip/MessageFactory.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using korvalin_e2e::Phone;
using korvalin_e2e::ServerProcess;
using korvalin_faults::inviteText;
using korvalin_faults::registerText;
using korvalin_faults::requestText;
using korvalin_faults::responseText;
using korvalin_faults::subscribeText;
using namespace std::chrono_literals;

namespace {

const std::string STARTED =
    "Server has been started. Listening ...\n"
    "Press any key to stop.\n"
    "\n";
const std::string STOPPED =
    "Shutting down ...\n"
    "Done!\n";
// The end of the start lines: the server now listens.
const std::string READY = "Press any key to stop.\n\n";

// The server stops within a second on an idle machine; the bound leaves room
// for a loaded one and for the sanitizers' work at exit.
constexpr auto STOP_BOUND = 3s;

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The line of text that starts with prefix, without its CRLF.
std::string lineStarting(const std::string& text, const std::string& prefix) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (startsWith(line, prefix)) {
            return line;
        }
    }
    return {};
}

// The value of ";tag=" in the To line of text.
std::string toTag(const std::string& text) {
    const std::string to = lineStarting(text, "To: ");
    const size_t at = to.find(";tag=");
    return at == std::string::npos ? std::string() : to.substr(at + 5);
}

bool isAlphanumeric(const std::string& s) {
    for (const char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) {
            return false;
        }
    }
    return true;
}

// Datagrams the kernel dropped for the UDP socket on 127.0.0.1:port because
// its receive queue was full (the last column of /proc/net/udp).
std::optional<long> udpDrops(uint16_t port) {
    std::ifstream in("/proc/net/udp");
    char local[32];
    std::snprintf(local, sizeof(local), "0100007F:%04X", port);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(local) == std::string::npos) {
            continue;
        }
        std::istringstream fields(line);
        std::string field;
        std::string last;
        while (fields >> field) {
            last = field;
        }
        return std::stol(last);
    }
    return std::nullopt;
}

class FaultTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(startServer()) << startError; }

    // Starts the server on 127.0.0.1 and a free port and waits until it says
    // it is listening. Another process may take the port between the pick and
    // the server's bind; the server then ends with "bind failed" and another
    // port is picked. False (with the reason in startError) when it did not
    // start.
    bool startServer() {
        for (int attempt = 0; attempt < 5; ++attempt) {
            const uint16_t port = korvalin_e2e::pickFreeUdpPort();
            try {
                server = std::make_unique<ServerProcess>(
                    KORVALIN_BINARY, std::vector<std::string>{"-i", "127.0.0.1", "-p", std::to_string(port)});
            } catch (const std::runtime_error& e) {
                startError = e.what();
                return false;
            }
            if (server->waitForOut(READY, 30s)) {
                serverPort = port;
                return true;
            }
            const ServerProcess::Exit exit = server->stop(5s);
            startError = "server did not start (status " + std::to_string(exit.status) + "): " + exit.err;
            if (exit.err.find("bind failed") == std::string::npos) {
                return false;
            }
        }
        return false;
    }

    // Closes the server's standard input and waits up to STOP_BOUND for it to
    // end (it is killed by its PID after that); took is how long that was.
    ServerProcess::Exit stop(std::chrono::milliseconds& took) {
        const auto begin = std::chrono::steady_clock::now();
        ServerProcess::Exit exit = server->stop(STOP_BOUND);
        took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
        return exit;
    }

    // Stops the server and checks that it ended by itself, in time, with
    // status 0 and without a sanitizer report; returns its standard output.
    std::string stopServer() {
        std::chrono::milliseconds took{0};
        const ServerProcess::Exit exit = stop(took);
        EXPECT_FALSE(exit.overran) << "not stopped within " << STOP_BOUND.count() << " s";
        EXPECT_EQ(0, exit.status);
        const std::string& err = exit.err;
        EXPECT_EQ(std::string::npos, err.find("Sanitizer")) << err;
        EXPECT_EQ(std::string::npos, err.find("runtime error")) << err;
        RecordProperty("stop_ms", static_cast<int>(took.count()));
        return exit.out;
    }

    // Sends text from phone to the server; false when it was not sent whole.
    bool send(const Phone& phone, const std::string& text) const {
        try {
            phone.send(serverPort, text);
            return true;
        } catch (const std::runtime_error&) {
            return false;
        }
    }

    // The text of the next datagram for phone, or nothing after timeout.
    static std::optional<std::string> receive(const Phone& phone, std::chrono::milliseconds timeout = 10s) {
        auto datagram = phone.receive(timeout);
        if (!datagram) {
            return std::nullopt;
        }
        return std::move(datagram->text);
    }

    // Registers number from phone and awaits the 200 OK.
    void registerPhone(const Phone& phone, const std::string& number) {
        ASSERT_TRUE(send(phone, registerText(number, phone.port())));
        const auto reply = receive(phone);
        ASSERT_TRUE(reply) << "no reply to the REGISTER of " << number;
        ASSERT_TRUE(startsWith(*reply, "SIP/2.0 200 OK\r\n")) << *reply;
    }

    std::string serverContact(const std::string& number) const {
        return "Contact: <sip:" + number + "@127.0.0.1:" + std::to_string(serverPort) + ";transport=UDP>";
    }

    std::unique_ptr<ServerProcess> server;
    uint16_t serverPort = 0;
    std::string startError;
};

TEST_F(FaultTest, PhoneThatClosedItsSocketDoesNotStopTheServerAnsweringOthers) {
    // The phone that goes away; reset() closes its socket.
    auto gone = std::make_unique<Phone>();
    Phone caller;
    Phone other;
    registerPhone(*gone, "100");
    registerPhone(caller, "200");
    registerPhone(other, "300");
    const uint16_t gonePort = gone->port();
    gone.reset();

    // The system answers a datagram for the closed port with ICMP port
    // unreachable; a connected socket sees it as ECONNREFUSED.
    {
        const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(probe, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(gonePort);
        ASSERT_EQ(0, ::connect(probe, reinterpret_cast<sockaddr*>(&to), sizeof(to)));
        ASSERT_EQ(1, ::send(probe, "x", 1, 0));
        pollfd p{probe, POLLIN, 0};
        ::poll(&p, 1, 10000);
        char byte = 0;
        EXPECT_EQ(-1, ::recv(probe, &byte, 1, MSG_DONTWAIT));
        EXPECT_EQ(ECONNREFUSED, errno);
        ::close(probe);
    }

    // Calls relayed to the closed port, each followed by another phone's
    // request. Linux hands the ICMP error to an unconnected UDP socket such as
    // the server's only when IP_RECVERR is set; with it, the next receive
    // fails with ECONNREFUSED. Either way the server must go on answering.
    for (int i = 0; i < 3; ++i) {
        const std::string callID = "lost" + std::to_string(i) + "@127.0.0.1";
        ASSERT_TRUE(send(caller, inviteText("200", "100", caller.port(), callID)));
        ASSERT_TRUE(send(other, subscribeText("300", other.port(), i + 1)));
        const auto subscribed = receive(other);
        ASSERT_TRUE(subscribed) << "no answer after relay " << i;
        EXPECT_TRUE(startsWith(*subscribed, "SIP/2.0 200 OK\r\n")) << *subscribed;
        ASSERT_TRUE(send(caller, requestText("BYE", "200", "100", caller.port(), callID, 2)));
        registerPhone(caller, "200");
    }

    // A call between the two phones that are still there goes through.
    ASSERT_TRUE(send(other, inviteText("300", "200", other.port(), "live@127.0.0.1")));
    const auto invite = receive(caller);
    ASSERT_TRUE(invite);
    EXPECT_TRUE(startsWith(*invite, "INVITE sip:200@127.0.0.1 SIP/2.0\r\n")) << *invite;
    EXPECT_EQ(serverContact("300"), lineStarting(*invite, "Contact: "));
    ASSERT_TRUE(send(caller,
        responseText("SIP/2.0 200 OK", "300", "200", caller.port(), "live@127.0.0.1", "1 INVITE")));
    const auto ok = receive(other);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(startsWith(*ok, "SIP/2.0 200 OK\r\n")) << *ok;
    EXPECT_EQ(serverContact("200"), lineStarting(*ok, "Contact: "));

    EXPECT_EQ(STARTED +
                  "New Client: 100\n"
                  "New Client: 200\n"
                  "New Client: 300\n"
                  "Session has been disconnected between 100 and 200\n"
                  "Session has been disconnected between 100 and 200\n"
                  "Session has been disconnected between 100 and 200\n"
                  "New Session state: 3\n"
                  "Session Created between 300 and 200\n" +
                  STOPPED,
              stopServer());
}

// Datagrams that are not valid messages: random bytes (some longer than the
// server receives, which it cuts to 2048), and valid messages cut
// short or mutated until the parser rejects them.
class Garbage {
public:
    explicit Garbage(uint16_t port)
        : _valid{registerText("700", port), subscribeText("700", port, 1),
                 inviteText("700", "701", port, "g@127.0.0.1"),
                 responseText("SIP/2.0 200 OK", "700", "701", port, "g@127.0.0.1", "1 INVITE"),
                 responseText("SIP/2.0 180 Ringing", "700", "701", port, "g@127.0.0.1", "1 INVITE"),
                 requestText("BYE", "700", "701", port, "g@127.0.0.1", 2),
                 requestText("CANCEL", "700", "701", port, "g@127.0.0.1", 1)} {}

    std::string next() {
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string text;
            switch (_random() % 3) {
                case 0: text = randomBytes(); break;
                case 1: text = truncated(); break;
                default: text = mutated(); break;
            }
            if (!_factory.createMessage(text, sockaddr_in{})) {
                return text;
            }
        }
        return "\r\n\r\n";
    }

private:
    size_t below(size_t n) { return n == 0 ? 0 : _random() % n; }

    std::string randomBytes() {
        std::string text(below(3001), '\0');
        for (char& c : text) {
            c = static_cast<char>(_random());
        }
        return text;
    }

    std::string truncated() {
        const std::string& valid = _valid[below(_valid.size())];
        return valid.substr(0, below(valid.size()));
    }

    std::string mutated() {
        std::string text = _valid[below(_valid.size())];
        const size_t edits = 1 + below(16);
        for (size_t i = 0; i < edits && !text.empty(); ++i) {
            const size_t at = below(text.size());
            switch (_random() % 4) {
                case 0: text[at] = static_cast<char>(_random()); break;
                case 1: text.erase(at, 1 + below(40)); break;
                case 2: text.insert(at, 1, static_cast<char>(_random())); break;
                default: {
                    const size_t crlf = text.find("\r\n", at);
                    if (crlf != std::string::npos) {
                        text.erase(crlf, 1);
                    }
                }
            }
        }
        return text;
    }

    std::mt19937 _random{20240607};
    std::vector<std::string> _valid;
    KORVALIN::VOIP::SIP::SipMessageFactory _factory;
};

TEST_F(FaultTest, HundredThousandGarbageDatagramsAreDroppedSilently) {
    constexpr int GARBAGE = 100000;
    // A round trip every few datagrams keeps the server's receive queue from
    // overflowing, so that nearly all of the garbage is really handled.
    constexpr int PACE = 50;

    Phone pacer;
    Phone noise;
    registerPhone(pacer, "900");
    const long dropsBefore = udpDrops(serverPort).value_or(0);

    Garbage garbage(noise.port());
    for (int sent = 0; sent < GARBAGE; ++sent) {
        const std::string text = garbage.next();
        ASSERT_TRUE(send(noise, text)) << "datagram " << sent << ": " << std::strerror(errno);
        if (sent % PACE == PACE - 1) {
            ASSERT_NO_FATAL_FAILURE(registerPhone(pacer, "900")) << "after datagram " << sent;
        }
    }

    Phone phone;
    const std::string request = registerText("555", phone.port());
    ASSERT_TRUE(send(phone, request));
    const auto reply = receive(phone);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(startsWith(*reply, "SIP/2.0 200 OK\r\n")) << *reply;
    EXPECT_EQ(lineStarting(request, "Via: ") + ";received=127.0.0.1", lineStarting(*reply, "Via: "));
    EXPECT_EQ(serverContact("555"), lineStarting(*reply, "Contact: "));
    const std::string tag = toTag(*reply);
    EXPECT_EQ(9u, tag.size()) << tag;
    EXPECT_TRUE(isAlphanumeric(tag)) << tag;
    EXPECT_EQ(lineStarting(request, "Call-ID: "), lineStarting(*reply, "Call-ID: "));

    // Nothing was ever sent back for the garbage.
    EXPECT_FALSE(receive(noise, 0ms)) << "the server answered garbage";
    const auto drops = udpDrops(serverPort);
    if (drops) {
        RecordProperty("kernel_drops", static_cast<int>(*drops - dropsBefore));
        EXPECT_LT(*drops - dropsBefore, GARBAGE / 2) << "most of the garbage never reached the server";
    }

    EXPECT_EQ(STARTED +
                  "New Client: 900\n"
                  "New Client: 555\n" +
                  STOPPED,
              stopServer());
}

TEST_F(FaultTest, ServerStoppedWhilePhonesFloodItExitsPromptly) {
    constexpr int FLOODERS = 2;
    constexpr long MAX_DATAGRAMS = 2000000;
    std::atomic<bool> flooding{true};
    std::vector<std::thread> flooders;
    for (int f = 0; f < FLOODERS; ++f) {
        flooders.emplace_back([this, f, &flooding] {
            const Phone phone;
            const std::string self = std::to_string(400 + f);
            const std::string peer = std::to_string(400 + (f + 1) % FLOODERS);
            const uint16_t port = phone.port();
            const std::string callID = "flood" + self + "@127.0.0.1";
            const std::vector<std::string> cycle = {
                registerText(self, port),
                inviteText(self, peer, port, callID),
                responseText("SIP/2.0 180 Ringing", peer, self, port, callID, "1 INVITE"),
                responseText("SIP/2.0 200 OK", peer, self, port, callID, "1 INVITE"),
                requestText("ACK", self, peer, port, callID, 1),
                requestText("BYE", self, peer, port, callID, 2),
                subscribeText(self, port, 1),
                std::string(300, 'x'),
            };
            const auto deadline = std::chrono::steady_clock::now() + 20s;
            for (long i = 0; i < MAX_DATAGRAMS && flooding && std::chrono::steady_clock::now() < deadline;
                 ++i) {
                send(phone, cycle[static_cast<size_t>(i) % cycle.size()]);
            }
        });
    }

    // Stop only once the flood is being handled: calls are being connected.
    EXPECT_TRUE(server->waitForOut("Session Created between", 20s, 200));
    std::chrono::milliseconds took{0};
    const ServerProcess::Exit exit = stop(took);
    flooding = false;
    for (std::thread& t : flooders) {
        t.join();
    }

    EXPECT_FALSE(exit.overran) << "not stopped within " << STOP_BOUND.count() << " s";
    EXPECT_EQ(0, exit.status);
    RecordProperty("stop_ms", static_cast<int>(took.count()));
    const std::string& err = exit.err;
    EXPECT_EQ(std::string::npos, err.find("Sanitizer")) << err;
    EXPECT_EQ(std::string::npos, err.find("runtime error")) << err;
    const std::string& out = exit.out;
    EXPECT_TRUE(startsWith(out, STARTED)) << out.substr(0, 200);
    // A datagram being handled when the stop begins is handled to its end, so
    // its log line may follow the shutdown lines.
    EXPECT_NE(std::string::npos, out.find("\n" + STOPPED)) << out.substr(out.size() > 400 ? out.size() - 400 : 0);
}

// The tag index (counting 9 rand() draws per tag from the start of a process)
// of the first SUBSCRIBE reply tag that would spell "Via" or "From", which
// makes the reply misparse. rand() is never seeded in the server, so a fresh
// process draws the same sequence as srand(1) here.
int firstBrokenTag(int limit) {
    static constexpr char ALPHANUM[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::srand(1);
    for (int i = 0; i < limit; ++i) {
        std::string tag;
        for (int k = 0; k < 9; ++k) {
            tag += ALPHANUM[std::rand() % 62];
        }
        if (tag.find("Via") != std::string::npos || tag.find("From") != std::string::npos) {
            return i;
        }
    }
    return -1;
}

TEST_F(FaultTest, SubscribeFloodNeverEndsTheReceiverThread) {
    constexpr int LIMIT = 100000;
    constexpr int BATCH = 32;
    const int broken = firstBrokenTag(LIMIT);
    ASSERT_GE(broken, 0) << "no tag within " << LIMIT << " draws breaks a reply";

    Phone subscriber;
    registerPhone(subscriber, "100");  // draws tag 0
    // SUBSCRIBE n draws tag n: run past the one whose first tag breaks it.
    const int total = broken + 2 * BATCH;
    int answered = 0;
    for (int sent = 0; sent < total;) {
        const int batch = std::min(BATCH, total - sent);
        for (int i = 0; i < batch; ++i) {
            ASSERT_TRUE(send(subscriber, subscribeText("100", subscriber.port(), sent + i + 1)));
        }
        sent += batch;
        for (int i = 0; i < batch; ++i) {
            const auto reply = receive(subscriber, i == 0 ? 10s : 2s);
            if (!reply) {
                ASSERT_GT(i, 0) << "no reply at all after " << sent << " SUBSCRIBEs";
                break;
            }
            ++answered;
            ASSERT_TRUE(startsWith(*reply, "SIP/2.0 200 OK\r\n")) << *reply;
            const std::string tag = toTag(*reply);
            ASSERT_EQ(9u, tag.size()) << *reply;
            ASSERT_TRUE(isAlphanumeric(tag)) << *reply;
        }
    }
    // The SUBSCRIBE whose reply broke may go unanswered; every other one is.
    EXPECT_GE(answered, total - 1);
    RecordProperty("subscribes", total);

    Phone later;
    registerPhone(later, "200");
    EXPECT_EQ(STARTED +
                  "New Client: 100\n"
                  "New Client: 200\n" +
                  STOPPED,
              stopServer());
}



// Traffic meant to grow the server's memory without end: calls to a number
// that is not registered, calls to a phone that never answers, and new
// numbers without end. Both tables are bounded (100,000 numbers, 100,000
// sessions), so resident memory stops growing once they are full.
class MemoryTest : public FaultTest {
protected:
    static constexpr int FLOOD = 200000;
    static constexpr int CAP = 100000;
    // Requests in flight; each one draws exactly one datagram back.
    static constexpr int WINDOW = 64;

    // VmRSS of the server in KiB, 0 when it cannot be read.
    long rssKiB() const {
        std::ifstream in("/proc/" + std::to_string(server->pid()) + "/status");
        std::string line;
        while (std::getline(in, line)) {
            if (startsWith(line, "VmRSS:")) {
                return std::stol(line.substr(6));
            }
        }
        return 0;
    }

    // Sends text(i) for i in [0, count) from `from`, keeping WINDOW in flight,
    // and counts the datagrams that arrive at `at` (the reply, or the relayed
    // request). A datagram that does not come back within a while counts as
    // lost and frees its place. midpoint(i) runs once after reply i.
    template <class Text, class Midpoint>
    int flood(const Phone& from, const Phone& at, int count, Text text, Midpoint midpoint) {
        int sent = 0;
        int arrived = 0;
        int lost = 0;
        const auto deadline = std::chrono::steady_clock::now() + 300s;
        while ((sent < count || arrived + lost < sent) && std::chrono::steady_clock::now() < deadline) {
            while (sent < count && sent - arrived - lost < WINDOW) {
                if (!send(from, text(sent))) {
                    ++lost;
                }
                ++sent;
            }
            if (at.receive(500ms)) {
                midpoint(arrived);
                ++arrived;
                // A full console pipe would stop the server: keep it drained.
                if (arrived % 128 == 0) {
                    console += server->takeOut();
                }
            } else {
                console += server->takeOut();
                lost = sent - arrived;  // nothing more is coming for those
            }
        }
        console += server->takeOut();
        return arrived;
    }

    // How many lines of the console so far contain text.
    size_t linesWith(const std::string& text) const {
        size_t count = 0;
        for (size_t at = console.find(text); at != std::string::npos; at = console.find(text, at + 1)) {
            ++count;
        }
        return count;
    }

    std::string console;
};

TEST_F(MemoryTest, BothTablesStayBoundedUnderFloodsAndTheServerStillWorks) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Sanitizers change what an allocation costs and make 600,000 datagrams
    // slow; scripts/test runs this test in a plain Release build.
    GTEST_SKIP() << "memory is measured in the plain build";
#endif
    Phone caller;
    Phone callee;  // never answers
    Phone flooder;
    registerPhone(caller, "100");
    registerPhone(callee, "200");
    const long start = rssKiB();
    ASSERT_GT(start, 0);

    // Calls to a number that is not registered: each is a 404, none is kept.
    const int notFound = flood(caller, caller, FLOOD,
        [&](int i) { return inviteText("100", "999", caller.port(), "nf" + std::to_string(i) + "@127.0.0.1"); },
        [](int) {});
    const long afterNotFound = rssKiB();

    // Calls that are never answered: the table fills, then drops its oldest.
    long atCap = 0;
    const int relayed = flood(caller, callee, FLOOD,
        [&](int i) { return inviteText("100", "200", caller.port(), "na" + std::to_string(i) + "@127.0.0.1"); },
        [&](int i) { if (i == CAP + CAP / 10) atCap = rssKiB(); });
    const long afterUnanswered = rssKiB();

    // New numbers: the registry fills, then answers 503.
    long registryFull = 0;
    const int registered = flood(flooder, flooder, FLOOD,
        [&](int i) { return registerText(std::to_string(1000000 + i), flooder.port()); },
        [&](int i) { if (i == CAP + CAP / 10) registryFull = rssKiB(); });
    const long end = rssKiB();

    RecordProperty("rss_start_kib", static_cast<int>(start));
    RecordProperty("rss_growth_not_found_kib", static_cast<int>(afterNotFound - start));
    RecordProperty("rss_growth_unanswered_kib", static_cast<int>(afterUnanswered - afterNotFound));
    RecordProperty("rss_growth_registrations_kib", static_cast<int>(end - afterUnanswered));
    std::cout << "RSS (KiB): start " << start << ", after 404 calls " << afterNotFound
              << ", at the session cap " << atCap << ", after unanswered calls " << afterUnanswered
              << ", at the registry cap " << registryFull << ", end " << end << std::endl;

    EXPECT_GT(notFound, FLOOD * 9 / 10);
    EXPECT_GT(relayed, CAP + CAP / 10);
    EXPECT_GT(registered, CAP + CAP / 10);
    // One line for every session dropped at the cap, the last ones included.
    EXPECT_EQ(static_cast<size_t>(relayed - CAP), linesWith(": too many open sessions\n"));
    EXPECT_EQ(static_cast<size_t>(CAP), linesWith("New Client: "));

    // The full tables take about 27 MiB (100,000 sessions of some 280 B)
    // and 17 MiB (100,000 numbers of some 174 B); once full they stop growing.
    EXPECT_LT(afterNotFound - start, 4 * 1024) << "a call that never existed left memory behind";
    EXPECT_LT(afterUnanswered - atCap, 4 * 1024) << "the session table grew past its cap";
    EXPECT_LT(end - registryFull, 4 * 1024) << "the registry grew past its cap";
    EXPECT_LT(end - start, 64 * 1024);

    // The server still answers a registered number and completes a call.
    registerPhone(caller, "100");
    ASSERT_TRUE(send(caller, inviteText("100", "200", caller.port(), "after@127.0.0.1")));
    std::optional<std::string> invite;
    for (int i = 0; i < 16 && !(invite && invite->find("after@127.0.0.1") != std::string::npos); ++i) {
        invite = receive(callee, 5s);  // late copies of the flood may come first
    }
    ASSERT_TRUE(invite && invite->find("after@127.0.0.1") != std::string::npos);
    ASSERT_TRUE(send(callee,
        responseText("SIP/2.0 200 OK", "100", "200", callee.port(), "after@127.0.0.1", "1 INVITE")));
    const auto ok = receive(caller);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(startsWith(*ok, "SIP/2.0 200 OK\r\n")) << *ok;
    ASSERT_TRUE(send(caller, requestText("BYE", "100", "200", caller.port(), "after@127.0.0.1", 2)));
    const auto bye = receive(callee);
    ASSERT_TRUE(bye);
    EXPECT_TRUE(startsWith(*bye, "BYE ")) << *bye;

    console += stopServer();
    EXPECT_NE(std::string::npos, console.find("Session Created between 100 and 200\n"
                                              "Session has been disconnected between 200 and 100\n"))
        << console.substr(console.size() > 2000 ? console.size() - 2000 : 0);
}

}  // namespace
