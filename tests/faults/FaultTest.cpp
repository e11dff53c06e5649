// The server under faults, as a child process on loopback: a phone that has
// gone away, garbage, a flood while it is stopped, and a SUBSCRIBE flood. Each
// test ends by stopping the server and checking that it exited 0 without a
// sanitizer report, and compares its whole standard output after the start
// lines (which the start itself checks).

#include "DigestTexts.h"
#include "Phone.h"
#include "ServerProcess.h"
#include "SipTexts.h"

#include "korvalin/utils/IDGen.h"
#include "korvalin/voip/sip/MessageFactory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

using namespace korvalin_test;
using namespace std::chrono_literals;

namespace {

const std::string STOPPED =
    "Shutting down ...\n"
    "Done!\n";

// The server stops within a second on an idle machine; the bound leaves room
// for a loaded one and for the sanitizers' work at exit.
constexpr auto STOP_BOUND = 3s;

std::string subscribeFrom(const std::string& number, uint16_t port, long cseq) {
    return subscribeRequest(number, port, "sub" + number, cseq);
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

    // Starts the server on 127.0.0.1 and a free port and reads its start
    // lines; false (with the reason in startError) when it did not start.
    bool startServer() {
        LaunchedServer launched = launchServer(KORVALIN_BINARY);
        server = std::move(launched.process);
        serverPort = launched.port;
        startError = launched.error;
        return server != nullptr;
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
        ASSERT_TRUE(send(phone, registerRequest(number, phone.port())));
        const auto reply = receive(phone);
        ASSERT_TRUE(reply) << "no reply to the REGISTER of " << number;
        ASSERT_TRUE(startsWith(*reply, "SIP/2.0 200 OK\r\n")) << *reply;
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

    // Calls relayed to the closed port, each followed by another phone's
    // request: whatever the system reports to the server's socket about the
    // port that went away, the server must go on answering.
    for (int i = 0; i < 3; ++i) {
        const Call lost{"lost" + std::to_string(i), "200", "100", caller.port(), gonePort};
        ASSERT_TRUE(send(caller, invite(lost, sdpBody("200", 40000))));
        ASSERT_TRUE(send(other, subscribeFrom("300", other.port(), i + 1)));
        const auto subscribed = receive(other);
        ASSERT_TRUE(subscribed) << "no answer after relay " << i;
        EXPECT_TRUE(startsWith(*subscribed, "SIP/2.0 200 OK\r\n")) << *subscribed;
        ASSERT_TRUE(send(caller, callerRequest(lost, "BYE", "2 BYE")));
        registerPhone(caller, "200");
    }

    // A call between the two phones that are still there goes through.
    const Call live{"live", "300", "200", other.port(), caller.port()};
    ASSERT_TRUE(send(other, invite(live, sdpBody("300", 40000))));
    const auto relayed = receive(caller);
    ASSERT_TRUE(relayed);
    EXPECT_TRUE(startsWith(*relayed, "INVITE sip:200@127.0.0.1 SIP/2.0\r\n")) << *relayed;
    EXPECT_EQ(serverContact("300", serverPort), lineStarting(*relayed, "Contact: "));
    ASSERT_TRUE(send(caller, calleeResponse(live, "SIP/2.0 200 OK", "1 INVITE")));
    const auto ok = receive(other);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(startsWith(*ok, "SIP/2.0 200 OK\r\n")) << *ok;
    EXPECT_EQ(serverContact("200", serverPort), lineStarting(*ok, "Contact: "));

    EXPECT_EQ("New Client: 100\n"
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

// Datagrams that are not valid messages: random bytes, and valid messages cut
// short or mutated until the parser rejects them.
class Garbage {
public:
    explicit Garbage(uint16_t port) {
        const Call g{"g", "700", "701", port, port};
        _valid = {registerRequest("700", port),
                  subscribeFrom("700", port, 1),
                  invite(g, sdpBody("700", 40000)),
                  calleeResponse(g, "SIP/2.0 200 OK", "1 INVITE"),
                  calleeResponse(g, "SIP/2.0 180 Ringing", "1 INVITE"),
                  callerRequest(g, "BYE", "2 BYE"),
                  callerRequest(g, "CANCEL", "1 CANCEL", false)};
    }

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
    const std::string request = registerRequest("555", phone.port());
    ASSERT_TRUE(send(phone, request));
    const auto reply = receive(phone);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(startsWith(*reply, "SIP/2.0 200 OK\r\n")) << *reply;
    EXPECT_EQ(lineStarting(request, "Via: ") + ";received=127.0.0.1", lineStarting(*reply, "Via: "));
    EXPECT_EQ(serverContact("555", serverPort), lineStarting(*reply, "Contact: "));
    EXPECT_EQ(toTag(*reply), serverTag(*reply));
    EXPECT_EQ(lineStarting(request, "Call-ID: "), lineStarting(*reply, "Call-ID: "));

    // Nothing was ever sent back for the garbage.
    EXPECT_FALSE(receive(noise, 0ms)) << "the server answered garbage";
    const auto drops = udpDrops(serverPort);
    if (drops) {
        RecordProperty("kernel_drops", static_cast<int>(*drops - dropsBefore));
        EXPECT_LT(*drops - dropsBefore, GARBAGE / 2) << "most of the garbage never reached the server";
    }

    EXPECT_EQ("New Client: 900\n"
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
            const Call flood{"flood" + self, self, peer, port, port};
            const std::vector<std::string> cycle = {
                registerRequest(self, port),
                invite(flood, sdpBody(self, 40000)),
                calleeResponse(flood, "SIP/2.0 180 Ringing", "1 INVITE"),
                calleeResponse(flood, "SIP/2.0 200 OK", "1 INVITE"),
                callerRequest(flood, "ACK", "1 ACK"),
                callerRequest(flood, "BYE", "2 BYE"),
                subscribeFrom(self, port, 1),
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
    // Reception ends before the shutdown lines are written: the datagram being
    // handled then is handled to its end, and its line comes before them.
    ASSERT_GE(out.size(), STOPPED.size() + 1);
    EXPECT_EQ("\n" + STOPPED, out.substr(out.size() - STOPPED.size() - 1))
        << out.substr(out.size() > 400 ? out.size() - 400 : 0);
}

TEST_F(FaultTest, UnderAFloodEachReplysLineIsWrittenBeforeTheReplyAndRepliesKeepTheirOrder) {
    constexpr int ROUNDS = 40;
    constexpr int WINDOW = 32;  // requests each phone sends before it reads
    Phone phones[2];
    std::string out;
    for (int round = 0; round < ROUNDS; ++round) {
        // Each phone registers WINDOW new numbers, and signs out the ones it
        // registered in the round before.
        struct Sent {
            std::string callId;
            std::string line;
        };
        std::vector<Sent> sent[2];
        for (int p = 0; p < 2; ++p) {
            for (int i = 0; i < WINDOW; ++i) {
                const std::string number = std::to_string(10000 * (p + 1) + round * WINDOW + i);
                const std::string request = registerRequest(number, phones[p].port());
                ASSERT_TRUE(send(phones[p], request));
                sent[p].push_back({lineStarting(request, "Call-ID: "), "New Client: " + number + "\n"});
                if (round > 0) {
                    const std::string previous = std::to_string(10000 * (p + 1) + (round - 1) * WINDOW + i);
                    const std::string signOut = registerRequest(previous, phones[p].port(), ";expires=0");
                    ASSERT_TRUE(send(phones[p], signOut));
                    sent[p].push_back({lineStarting(signOut, "Call-ID: "), "unregister client: " + previous + "\n"});
                }
            }
        }
        for (int p = 0; p < 2; ++p) {
            for (const Sent& request : sent[p]) {
                const auto reply = receive(phones[p]);
                ASSERT_TRUE(reply) << "round " << round << ": no reply for " << request.line;
                ASSERT_TRUE(startsWith(*reply, "SIP/2.0 200 OK\r\n")) << *reply;
                // Replies come in the order of their requests.
                ASSERT_EQ(request.callId, lineStarting(*reply, "Call-ID: ")) << "round " << round;
                // The line was written before the reply was sent: it is there
                // already, without waiting.
                out += server->takeOut();
                ASSERT_NE(std::string::npos, out.find(request.line))
                    << "round " << round << ": reply before its line " << request.line;
            }
        }
    }
    out += stopServer();
    EXPECT_EQ(static_cast<size_t>(2 * WINDOW * (2 * ROUNDS - 1) + 2),
              static_cast<size_t>(std::count(out.begin(), out.end(), '\n')));
    ASSERT_GE(out.size(), STOPPED.size());
    EXPECT_EQ(STOPPED, out.substr(out.size() - STOPPED.size()));
}

// The tag index (counting one 9-character tag per draw from the start of a
// process) of the first SUBSCRIBE reply tag that would spell "Via" or "From",
// which makes the reply misparse. The server's tags are never seeded, so a
// fresh process draws the same sequence as seed 1 gives here.
int firstBrokenTag(int limit) {
    KORVALIN::UTILS::IDGen::seed(1);
    for (int i = 0; i < limit; ++i) {
        const std::string tag = KORVALIN::UTILS::IDGen::GenerateID(9);
        if (tag.find("Via") != std::string::npos || tag.find("From") != std::string::npos) {
            return i;
        }
    }
    return -1;
}

TEST_F(FaultTest, SubscribeFloodIsAnsweredWholeEvenWhenATagBreaksAReply) {
    constexpr int LIMIT = 100000;
    constexpr int BATCH = 32;
    const int broken = firstBrokenTag(LIMIT);
    ASSERT_GE(broken, 0) << "no tag within " << LIMIT << " draws breaks a reply";

    Phone subscriber;
    registerPhone(subscriber, "100");  // draws tag 0
    // SUBSCRIBE n draws tag n: run past the one whose first tag breaks its
    // reply. The server draws another tag for that one, so every SUBSCRIBE is
    // answered, in the order sent.
    const int total = broken + 2 * BATCH;
    for (int sent = 0; sent < total;) {
        const int batch = std::min(BATCH, total - sent);
        for (int i = 1; i <= batch; ++i) {
            ASSERT_TRUE(send(subscriber, subscribeFrom("100", subscriber.port(), sent + i)));
        }
        for (int i = 1; i <= batch; ++i) {
            const int cseq = sent + i;
            const auto reply = receive(subscriber);
            ASSERT_TRUE(reply) << "SUBSCRIBE " << cseq << " of " << total << " unanswered (tag "
                               << broken << " breaks a reply)";
            ASSERT_TRUE(startsWith(*reply, "SIP/2.0 200 OK\r\n")) << *reply;
            ASSERT_EQ("CSeq: " + std::to_string(cseq) + " SUBSCRIBE", lineStarting(*reply, "CSeq: "));
            ASSERT_EQ(toTag(*reply), serverTag(*reply)) << *reply;
        }
        sent += batch;
    }
    RecordProperty("subscribes", total);

    Phone later;
    registerPhone(later, "200");
    EXPECT_EQ("New Client: 100\n"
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
    // lost and frees its place. midpoint(i) runs once after reply i. With
    // counts, only the datagrams it accepts count (the others, such as the
    // server's own retransmissions, are read past).
    template <class Text, class Midpoint>
    int flood(const Phone& from, const Phone& at, int count, Text text, Midpoint midpoint,
              const std::function<bool(const std::string&)>& counts = {}) {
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
            if (const auto datagram = at.receive(500ms)) {
                if (counts && !counts(datagram->text)) {
                    continue;
                }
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
        [&](int i) {
            return invite(Call{"nf" + std::to_string(i), "100", "999", caller.port(), 0}, sdpBody("100", 40000));
        },
        [](int) {});
    const long afterNotFound = rssKiB();

    // Calls that are never answered: the table fills, then drops its oldest.
    long atCap = 0;
    const int relayed = flood(caller, callee, FLOOD,
        [&](int i) {
            return invite(Call{"na" + std::to_string(i), "100", "200", caller.port(), callee.port()},
                          sdpBody("100", 40000));
        },
        [&](int i) { if (i == CAP + CAP / 10) atCap = rssKiB(); });
    const long afterUnanswered = rssKiB();

    // New numbers: the registry fills, then answers 503.
    long registryFull = 0;
    const int registered = flood(flooder, flooder, FLOOD,
        [&](int i) { return registerRequest(std::to_string(1000000 + i), flooder.port()); },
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
    const Call after{"after", "100", "200", caller.port(), callee.port()};
    ASSERT_TRUE(send(caller, invite(after, sdpBody("100", 40000))));
    std::optional<std::string> afterInvite;
    for (int i = 0; i < 16 && !(afterInvite && afterInvite->find("after@127.0.0.1") != std::string::npos); ++i) {
        afterInvite = receive(callee, 5s);  // late copies of the flood may come first
    }
    ASSERT_TRUE(afterInvite && afterInvite->find("after@127.0.0.1") != std::string::npos);
    ASSERT_TRUE(send(callee, calleeResponse(after, "SIP/2.0 200 OK", "1 INVITE")));
    const auto ok = receive(caller);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(startsWith(*ok, "SIP/2.0 200 OK\r\n")) << *ok;
    ASSERT_TRUE(send(caller, callerRequest(after, "BYE", "2 BYE")));
    const auto bye = receive(callee);
    ASSERT_TRUE(bye);
    EXPECT_TRUE(startsWith(*bye, "BYE ")) << *bye;

    console += stopServer();
    EXPECT_NE(std::string::npos, console.find("Session Created between 100 and 200\n"
                                              "Session has been disconnected between 200 and 100\n"))
        << console.substr(console.size() > 2000 ? console.size() - 2000 : 0);
}

// With passwords, challenges keep nothing: REGISTERs of fresh numbers (each
// answered 401) and INVITEs of fresh Call-IDs (each answered 407) leave
// resident memory flat once the first ones have warmed the allocator.
TEST_F(MemoryTest, ChallengesLeaveMemoryFlat) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "memory is measured in the plain build";
#endif
    static constexpr int CHALLENGES = 300000;
    static constexpr int WARM_UP = 10000;
    stopServer();
    char pattern[] = "/tmp/korvalin-challenges-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(pattern));
    const std::string folder = pattern;
    const std::string file = folder + "/registry.db";
    {
        ServerProcess add("/bin/sh", {"-c", "printf 'pw100\\n' | \"$0\" -r \"$1\" --add-user 100", KORVALIN_BINARY,
                                      file});
        ASSERT_EQ(0, add.wait(30s).status);
    }
    LaunchedServer launched = launchServer(
        KORVALIN_BINARY,
        [&file](uint16_t port) {
            return std::vector<std::string>{"-i", "127.0.0.1", "-p", std::to_string(port), "-r", file};
        },
        {"Registrations restored: 0", "Authentication: on (1 number with a password)", STARTED_LINE, PRESS_KEY_LINE,
         ""});
    ASSERT_NE(nullptr, launched.process) << launched.error;
    server = std::move(launched.process);
    serverPort = launched.port;

    Phone phone;
    const auto registers = [&](int i) { return registerRequest(std::to_string(2000000 + i), phone.port()); };
    const auto invites = [&](int i) {
        return invite(Call{"ch" + std::to_string(i), "100", "200", phone.port(), 0}, sdpBody("100", 40000));
    };
    flood(phone, phone, WARM_UP, registers, [](int) {});
    flood(phone, phone, WARM_UP, invites, [](int) {});
    const long start = rssKiB();
    ASSERT_GT(start, 0);
    const int challenged = flood(phone, phone, CHALLENGES, [&](int i) { return registers(WARM_UP + i); }, [](int) {});
    const long afterRegisters = rssKiB();
    const int proxyChallenged = flood(phone, phone, CHALLENGES, [&](int i) { return invites(WARM_UP + i); }, [](int) {});
    const long end = rssKiB();
    RecordProperty("rss_growth_401_kib", static_cast<int>(afterRegisters - start));
    RecordProperty("rss_growth_407_kib", static_cast<int>(end - afterRegisters));
    std::cout << "RSS (KiB): after the warm-up " << start << ", after " << challenged << " 401s " << afterRegisters
              << ", after " << proxyChallenged << " 407s " << end << std::endl;

    EXPECT_GT(challenged, CHALLENGES * 9 / 10);
    EXPECT_GT(proxyChallenged, CHALLENGES * 9 / 10);
    EXPECT_LT(afterRegisters - start, 2 * 1024) << "challenges of REGISTERs left memory behind";
    EXPECT_LT(end - afterRegisters, 2 * 1024) << "challenges of INVITEs left memory behind";
    console += stopServer();
    // No answer carried credentials: nothing failed, nothing was registered.
    EXPECT_EQ(0u, linesWith("Authentication failed")) << console.substr(0, 2000);
    EXPECT_EQ(0u, linesWith("New Client: "));
    std::system(("rm -rf '" + folder + "'").c_str());
}

}  // namespace

namespace {

// A SUBSCRIBE flood with fresh Call-IDs: 100 panels fill the 10,000
// subscriptions (100 each, every NOTIFY answered; two panels on each of 50
// loopback hosts, as a host holds 200 at most), then one of them goes on
// with 200,000 more, each refused with a 503 and none kept. Once the table is
// full, resident memory stops growing, and the server still takes a
// subscription whose place was freed.
TEST_F(MemoryTest, SubscriptionsStayBoundedUnderASubscribeFloodAndTheServerStillNotifies) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "memory is measured in the plain build";
#endif
    constexpr int PANELS = 100;
    constexpr int PER_PANEL = 100;
    const long start = rssKiB();
    ASSERT_GT(start, 0);

    std::vector<std::unique_ptr<Phone>> panels;
    for (int p = 0; p < PANELS; ++p) {
        const std::string host = "127.0.1." + std::to_string(p / 2 + 1);
        panels.push_back(std::make_unique<Phone>(host.c_str()));
    }
    const auto watchText = [](const Phone& panel, int p, int i, const std::string& expires = "3600",
                              const std::string& tag = "", int cseq = 1) {
        return watchRequest(std::to_string(1000 + p), panel.port(), std::to_string(2000 + i % 50),
                            i % 2 ? "dialog" : "presence", "fill-" + std::to_string(p) + "-" + std::to_string(i),
                            expires, tag, cseq);
    };
    // The first panel's first 200, kept to end that subscription later.
    std::string firstOk;
    int accepted = 0;
    // A few at a time, so that the panel's socket holds what comes back.
    constexpr int CHUNK = 20;
    for (int p = 0; p < PANELS; ++p) {
        const Phone& panel = *panels[static_cast<size_t>(p)];
        for (int from = 0; from < PER_PANEL; from += CHUNK) {
            for (int i = from; i < from + CHUNK; ++i) {
                ASSERT_TRUE(send(panel, watchText(panel, p, i)));
            }
            // Each draws a 200 and a NOTIFY, which is answered; a NOTIFY
            // that comes again before its answer arrived is answered again.
            std::set<std::string> notified;
            int oks = 0;
            for (int got = 0; got < 4 * CHUNK && (oks < CHUNK || notified.size() < CHUNK); ++got) {
                const auto datagram = receive(panel, 5s);
                ASSERT_TRUE(datagram) << "panel " << p << ": " << oks << " 200s, " << notified.size()
                                      << " NOTIFYs";
                if (startsWith(*datagram, "NOTIFY ")) {
                    ASSERT_TRUE(send(panel, notifyAnswer(*datagram)));
                    notified.insert(lineStarting(*datagram, "Call-ID: "));
                } else {
                    ASSERT_TRUE(startsWith(*datagram, "SIP/2.0 200 OK\r\n")) << *datagram;
                    ++oks;
                    if (p == 0 && firstOk.empty()) {
                        firstOk = *datagram;
                    }
                }
            }
            accepted += oks;
        }
        console += server->takeOut();
    }
    const long atCap = rssKiB();
    ASSERT_EQ(PANELS * PER_PANEL, accepted);

    // Fresh Call-IDs beyond the cap: a 503 each, nothing kept.
    const int answered = flood(*panels[0], *panels[0], FLOOD,
        [&](int i) { return watchText(*panels[0], 0, PER_PANEL + i); }, [](int) {});
    const long end = rssKiB();
    RecordProperty("rss_growth_subscriptions_kib", static_cast<int>(atCap - start));
    RecordProperty("rss_growth_refused_kib", static_cast<int>(end - atCap));
    std::cout << "RSS (KiB): start " << start << ", at the subscription cap " << atCap << ", after "
              << answered << " refused SUBSCRIBEs " << end << std::endl;

    EXPECT_GT(answered, FLOOD * 9 / 10);
    EXPECT_EQ(static_cast<size_t>(PANELS * PER_PANEL), linesWith("Subscription: "));
    EXPECT_LT(end - atCap, 4 * 1024) << "refused subscriptions left memory behind";
    EXPECT_LT(atCap - start, 64 * 1024);

    // Late 503s of the flood may still be on their way: read them out.
    for (int i = 0; i < FLOOD && receive(*panels[0], 500ms); ++i) {
    }
    // One subscription ends; once its last NOTIFY is answered its place takes
    // a new one.
    const Phone& first = *panels[0];
    ASSERT_TRUE(send(first, watchText(first, 0, 0, "0", toTag(firstOk), 2)));
    std::optional<std::string> last;
    for (int i = 0; i < 4 && !(last && startsWith(*last, "NOTIFY ")); ++i) {
        last = receive(first, 5s);
    }
    ASSERT_TRUE(last && startsWith(*last, "NOTIFY ")) << last.value_or("nothing");
    EXPECT_EQ("Subscription-State: terminated", lineStarting(*last, "Subscription-State: "));
    ASSERT_TRUE(send(first, notifyAnswer(*last)));
    ASSERT_TRUE(send(first, watchRequest("1000", first.port(), "2000", "dialog", "after-flood")));
    std::optional<std::string> taken;
    for (int i = 0; i < 4 && !(taken && lineStarting(*taken, "Call-ID: ") == "Call-ID: after-flood@127.0.0.1"); ++i) {
        taken = receive(first, 5s);
    }
    ASSERT_TRUE(taken);
    EXPECT_TRUE(startsWith(*taken, "SIP/2.0 200 OK\r\n")) << *taken;

    console += stopServer();
    EXPECT_NE(std::string::npos, console.find("Subscription ended: 1000 watches 2000 (presence)\n"
                                              "Subscription: 1000 watches 2000 (dialog)\n"));
}

}  // namespace

namespace {

// The line of credentials that answers challenge (a 401 or 407) for number,
// whose password is "pw" and the number, with nonce count nc.
std::string credentialsFor(const std::string& header, const std::string& number, const std::string& method,
                           const std::string& uri, const std::string& challenge, const std::string& nc = "00000001") {
    return header + ": " +
           digestValue(DigestAnswer{number, "pw" + number, method, uri, challengeNonce(challenge), TEST_REALM, nc}) +
           "\r\n";
}

// Calls to a number with two devices, each forked to both: INVITEs of fresh
// Call-IDs from 200 to 100, whose devices (on 127.0.0.2 and 127.0.0.3) are
// first busy, then never answer. A busy call ends its session at once and
// keeps its fork a while for the retransmissions and the ACK; an unanswered
// one keeps its session and its fork until its devices' time is up. Both
// tables are bounded by the same cap, beyond which each new call drops the
// oldest: once they are full, resident memory stops growing, and a call
// still rings both devices, is answered by one and cancelled at the other.
TEST_F(MemoryTest, ForkedCallsStayBoundedWhetherTheDevicesAreBusyOrNeverAnswer) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "memory is measured in the plain build";
#endif
    // Calls of each kind: the tables are full after CAP of them.
    static constexpr int CALLS = 250000;
    stopServer();
    char pattern[] = "/tmp/korvalin-forks-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(pattern));
    const std::string folder = pattern;
    const std::string file = folder + "/registry.db";
    for (const char* number : {"100", "200"}) {
        ServerProcess add("/bin/sh", {"-c", "printf 'pw%s\\n' \"$2\" | \"$0\" -r \"$1\" --add-user \"$2\"",
                                      KORVALIN_BINARY, file, number});
        ASSERT_EQ(0, add.wait(30s).status);
    }
    LaunchedServer launched = launchServer(
        KORVALIN_BINARY,
        [&file](uint16_t port) {
            return std::vector<std::string>{"-i", "127.0.0.1", "-p", std::to_string(port), "-r", file};
        },
        {"Registrations restored: 0", "Authentication: on (2 numbers with a password)", STARTED_LINE, PRESS_KEY_LINE,
         ""});
    ASSERT_NE(nullptr, launched.process) << launched.error;
    server = std::move(launched.process);
    serverPort = launched.port;

    Phone a("127.0.0.2");
    Phone b("127.0.0.3");
    Phone caller;
    // The server's next datagram to `phone`; its console is kept drained
    // meanwhile (a server whose console pipe is full waits for it).
    const auto hear = [&](const Phone& phone) -> std::optional<std::string> {
        for (int i = 0; i < 100; ++i) {
            console += server->takeOut();
            if (auto datagram = receive(phone, 100ms)) {
                return datagram;
            }
        }
        return std::nullopt;
    };
    const auto enroll = [&](const Phone& phone, const std::string& number) {
        ASSERT_TRUE(send(phone, registerRequest(number, phone.port())));
        const auto challenge = hear(phone);
        ASSERT_TRUE(challenge && startsWith(*challenge, "SIP/2.0 401 ")) << challenge.value_or("no 401");
        ASSERT_TRUE(send(phone, registerRequest(number, phone.port(), "",
                                                credentialsFor("Authorization", number, "REGISTER", "sip:127.0.0.1",
                                                               *challenge),
                                                2)));
        const auto ok = hear(phone);
        ASSERT_TRUE(ok && startsWith(*ok, "SIP/2.0 200 OK\r\n")) << ok.value_or("no 200");
    };
    for (const auto& [phone, number] : {std::pair<const Phone*, const char*>{&a, "100"}, {&b, "100"}, {&caller, "200"}}) {
        enroll(*phone, number);
        ASSERT_FALSE(HasFatalFailure());
    }
    // One challenge for all the calls: each INVITE answers it with the next
    // nonce count.
    ASSERT_TRUE(send(caller, invite(Call{"nonce", "200", "100", caller.port(), 0}, "")));
    const auto challenge = receive(caller);
    ASSERT_TRUE(challenge && startsWith(*challenge, "SIP/2.0 407 ")) << challenge.value_or("no 407");
    long count = 0;
    const auto forked = [&](const std::string& id) {
        char nc[9];
        std::snprintf(nc, sizeof(nc), "%08lx", ++count);
        return invite(Call{id, "200", "100", caller.port(), 0}, sdpBody("200", 40000),
                      credentialsFor("Proxy-Authorization", "200", "INVITE", "sip:100@127.0.0.1", *challenge, nc));
    };
    const long start = rssKiB();
    ASSERT_GT(start, 0);

    // Busy devices: each answers its copy with a 486, which the server
    // ACKs; the caller hears one 486 once both have. Counted at the caller.
    const auto busy = [](const std::string& invite, const std::string& tag) {
        return sipMessage("SIP/2.0 486 Busy Here",
                          lineStarting(invite, "Via: ") + "\r\n" + lineStarting(invite, "From: ") + "\r\n" +
                              lineStarting(invite, "To: ") + ";tag=" + tag + "\r\n" +
                              lineStarting(invite, "Call-ID: ") + "\r\n" + lineStarting(invite, "CSeq: ") + "\r\n");
    };
    // Answers what reached the devices and counts the 486s at the caller;
    // whether anything came.
    long busyFull = 0;
    int refused = 0;
    const auto answerBusy = [&](std::chrono::milliseconds wait) {
        bool heard = false;
        for (const auto& [device, tag] : {std::pair<const Phone*, const char*>{&a, "busyA"}, {&b, "busyB"}}) {
            for (int i = 0; i < 2 * WINDOW; ++i) {
                const auto datagram = device->receive(wait);
                if (!datagram) {
                    break;
                }
                heard = true;
                // The server's ACKs of the 486s end there.
                if (startsWith(datagram->text, "INVITE ")) {
                    send(*device, busy(datagram->text, tag));
                }
            }
        }
        for (int i = 0; i < 2 * WINDOW; ++i) {
            const auto datagram = caller.receive(wait);
            if (!datagram) {
                break;
            }
            heard = true;
            if (startsWith(datagram->text, "SIP/2.0 486 ") && ++refused == CAP + CAP / 10) {
                busyFull = rssKiB();
            }
        }
        // A full console pipe would stop the server: keep it drained.
        console += server->takeOut();
        return heard;
    };
    int sent = 0;
    int lost = 0;
    auto idleSince = std::chrono::steady_clock::now();
    const auto deadline = idleSince + 300s;
    while ((sent < CALLS || refused + lost < sent) && std::chrono::steady_clock::now() < deadline) {
        while (sent < CALLS && sent - refused - lost < WINDOW) {
            if (!send(caller, forked("busy" + std::to_string(sent)))) {
                ++lost;
            }
            ++sent;
        }
        if (answerBusy(1ms)) {
            idleSince = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - idleSince > 500ms) {
            lost = sent - refused;  // nothing more is coming for those
        }
    }
    // The last answers and ACKs on their way.
    for (int i = 0; i < 16 && answerBusy(200ms); ++i) {
    }
    const long afterBusy = rssKiB();
    const size_t busyLines = linesWith(" because 100 is busy\n");
    const size_t droppedWhileBusy = linesWith(": too many open sessions\n");

    // Devices that never answer: counted at A (each call's first INVITE; the
    // server sends its own copies too), and B gets a copy of each too.
    long unansweredFull = 0;
    std::unordered_set<std::string> seen;
    const int rung = flood(
        caller, a, CALLS, [&](int i) { return forked("silent" + std::to_string(i)); },
        [&](int i) {
            if (i == CAP + CAP / 10) unansweredFull = rssKiB();
        },
        [&seen](const std::string& text) {
            return startsWith(text, "INVITE ") && seen.insert(lineStarting(text, "Call-ID: ")).second;
        });
    const long end = rssKiB();
    RecordProperty("rss_growth_busy_forks_kib", static_cast<int>(afterBusy - busyFull));
    RecordProperty("rss_growth_unanswered_forks_kib", static_cast<int>(end - unansweredFull));
    std::cout << "RSS (KiB): start " << start << ", tables full of busy calls " << busyFull << ", after " << refused
              << " of them " << afterBusy << ", tables full of unanswered calls " << unansweredFull << ", after "
              << rung << " of them " << end << std::endl;

    EXPECT_GT(refused, CAP + CAP / 10);
    EXPECT_GT(rung, CAP + CAP / 10);
    EXPECT_EQ(0u, linesWith("Authentication failed")) << console.substr(0, 2000);
    // Each busy call ended its own session.
    EXPECT_EQ(static_cast<size_t>(refused), busyLines);
    // A session for each unanswered call, those beyond the cap dropping the
    // oldest (and a busy call whose 486 did not come through keeps its
    // session until the cap drops it too). A call whose INVITE the device's
    // full socket dropped (among the server's own copies) has its session
    // all the same.
    const size_t dropped = linesWith(": too many open sessions\n") - droppedWhileBusy;
    EXPECT_GE(dropped, static_cast<size_t>(rung - CAP));
    EXPECT_LE(dropped, static_cast<size_t>(CALLS - CAP + sent - refused));
    // Busy calls churn the heap more (each fork keeps the 486 it relays and
    // makes the ACKs): over the table's next turns the allocator's free
    // chunks still add some 4 MiB to the 215 MiB of full tables while the
    // bytes in use stay flat. 64 bytes left behind by each call would add
    // 8 MiB.
    EXPECT_LT(afterBusy - busyFull, 8 * 1024) << "the tables grew past their cap (busy calls)";
    EXPECT_LT(end - unansweredFull, 4 * 1024) << "the tables grew past their cap (unanswered calls)";

    // Group and forwarded calls: 600 rings its member 100, 700 is forwarded
    // to 100 always; each call rings both devices of 100 and is never
    // answered. Counted at A by each call's first INVITE.
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"--add-group", "600", "--members", "100"},
          std::vector<std::string>{"--forward", "700", "--to", "100"}}) {
        std::vector<std::string> args = {"-r", file};
        args.insert(args.end(), command.begin(), command.end());
        ServerProcess set(KORVALIN_BINARY, args);
        ASSERT_EQ(0, set.wait(30s).status);
    }
    // The server takes them within a second.
    std::this_thread::sleep_for(1500ms);
    console += server->takeOut();
    EXPECT_EQ(1u, linesWith("Routing: 1 group, 1 number forwarded\n"));
    const auto routed = [&](int i) {
        const std::string number = i % 2 == 0 ? "600" : "700";
        char nc[9];
        std::snprintf(nc, sizeof(nc), "%08lx", ++count);
        return invite(Call{"routed" + std::to_string(i), "200", number, caller.port(), 0}, sdpBody("200", 40000),
                      credentialsFor("Proxy-Authorization", "200", "INVITE", "sip:" + number + "@127.0.0.1", *challenge,
                                     nc));
    };
    long routedFull = 0;
    std::unordered_set<std::string> routedSeen;
    const int routedRung = flood(
        caller, a, CAP + CAP / 2, routed,
        [&](int i) {
            if (i == CAP + CAP / 10) routedFull = rssKiB();
        },
        [&routedSeen](const std::string& text) {
            return startsWith(text, "INVITE ") && routedSeen.insert(lineStarting(text, "Call-ID: ")).second;
        });
    const long afterRouted = rssKiB();
    RecordProperty("rss_growth_routed_forks_kib", static_cast<int>(afterRouted - routedFull));
    std::cout << "RSS (KiB): tables full of group and forwarded calls " << routedFull << ", after " << routedRung
              << " of them " << afterRouted << std::endl;
    EXPECT_GT(routedRung, CAP + CAP / 10);
    EXPECT_EQ(0u, linesWith("Authentication failed")) << console.substr(0, 2000);
    EXPECT_LT(afterRouted - routedFull, 4 * 1024) << "the tables grew past their cap (group and forwarded calls)";

    // A call now still rings every device: fresh ones of 100 (C rings, D
    // answers, C is cancelled) and a fresh one of 200 calling, each of whose
    // sockets hears this call only. The devices of the flood hear the server's
    // copies of its unanswered INVITEs for 32 s after it, and the caller its
    // 408s then: a socket of theirs may be full at any moment of this call.
    Phone c("127.0.0.4");
    Phone d("127.0.0.5");
    Phone calling;
    for (const auto& [phone, number] : {std::pair<const Phone*, const char*>{&c, "100"}, {&d, "100"}, {&calling, "200"}}) {
        enroll(*phone, number);
        ASSERT_FALSE(HasFatalFailure());
    }
    const std::string id = "after-forks";
    const auto next = [&](const Phone& phone, const std::string& what) -> std::string {
        const auto until = std::chrono::steady_clock::now() + 30s;
        for (int i = 0; i < 1000 && std::chrono::steady_clock::now() < until; ++i) {
            console += server->takeOut();
            const auto datagram = receive(phone, 100ms);
            if (datagram && lineStarting(*datagram, "Call-ID: ") == "Call-ID: " + id + "@127.0.0.1" &&
                startsWith(*datagram, what)) {
                return *datagram;
            }
        }
        ADD_FAILURE() << "no " << what << " of " << id;
        return {};
    };
    char nc[9];
    std::snprintf(nc, sizeof(nc), "%08lx", ++count);
    const Call after{id, "200", "100", calling.port(), d.port()};
    ASSERT_TRUE(send(calling, invite(after, sdpBody("200", 40000),
                                     credentialsFor("Proxy-Authorization", "200", "INVITE", "sip:100@127.0.0.1",
                                                    *challenge, nc))));
    const std::string atC = next(c, "INVITE ");
    const std::string atD = next(d, "INVITE ");
    ASSERT_FALSE(atC.empty() || atD.empty());
    ASSERT_TRUE(send(c, withLine(calleeResponse(after, "SIP/2.0 180 Ringing", "1 INVITE"), "To:",
                                 "To: <sip:100@127.0.0.1>;tag=ringsC")));
    ASSERT_TRUE(send(d, calleeResponse(after, "SIP/2.0 200 OK", "1 INVITE")));
    const std::string ok = next(calling, "SIP/2.0 200 OK\r\n");
    EXPECT_EQ("CSeq: 1 INVITE", lineStarting(ok, "CSeq: "));
    const std::string cancel = next(c, "CANCEL ");
    EXPECT_EQ("Reason: SIP;cause=200;text=\"Call completed elsewhere\"", lineStarting(cancel, "Reason: "));
    ASSERT_TRUE(send(calling, callerRequest(after, "BYE", "2 BYE")));
    next(d, "BYE ");

    console += stopServer();
    EXPECT_NE(std::string::npos, console.find("Session Created between 200 and 100\n"));
    EXPECT_NE(std::string::npos, console.find("Session has been disconnected between 100 and 200\n"));
    std::system(("rm -rf '" + folder + "'").c_str());
}

}  // namespace
