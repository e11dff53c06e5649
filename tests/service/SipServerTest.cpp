// The server core in the test's own process: one datagram's path with a
// handler that fails (one line on standard error naming the sender, and the
// next datagram handled as usual), and a stop that ends reception before the
// server goes.

#include "korvalin/voip/sip/Server.h"

#include "Phone.h"
#include "ServerProcess.h"
#include "SipTexts.h"
#include "Sockets.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using KORVALIN::VOIP::SIP::SipMessage;
using KORVALIN::VOIP::SIP::SipMessageFactory;
using KORVALIN::VOIP::SIP::SipServer;
using namespace korvalin_test;
using namespace std::chrono_literals;

namespace {

struct Outcome {
    std::vector<std::string> handled;  // the text of each message handed on
    std::string err;                   // what was written to standard error
};

// Runs each text through handleDatagram from 127.0.0.1:5062, with `handle`
// called for every message the factory made.
template <typename Handle>
Outcome run(const std::vector<std::string>& texts, Handle handle) {
    const SipMessageFactory factory;
    Outcome outcome;
    testing::internal::CaptureStderr();
    for (const std::string& text : texts) {
        SipServer::handleDatagram(factory, text, udpAddress(5062), [&](std::shared_ptr<SipMessage> message) {
            outcome.handled.push_back(std::string(message->text()));
            handle(*message);
        });
    }
    outcome.err = testing::internal::GetCapturedStderr();
    return outcome;
}

TEST(SipServerTest, FailureWhileHandlingADatagramIsWrittenAsOneLineAndTheNextIsHandled) {
    const std::string first = registerRequest("100", 5062);
    const std::string second = registerRequest("200", 5062);
    const struct {
        const char* name;
        void (*fail)();
        std::string line;
    } rows[] = {
        {"a standard exception", [] { throw std::runtime_error("the table is broken"); },
         "Failed to handle a datagram from 127.0.0.1:5062: the table is broken\n"},
        {"an exception of another type", [] { throw 42; },
         "Failed to handle a datagram from 127.0.0.1:5062: an exception of unknown type\n"},
    };
    for (const auto& row : rows) {
        int calls = 0;
        const Outcome outcome = run({first, second}, [&](const SipMessage&) {
            if (++calls == 1) {
                row.fail();
            }
        });
        EXPECT_EQ(row.line, outcome.err) << row.name;
        EXPECT_EQ((std::vector<std::string>{first, second}), outcome.handled) << row.name;
    }
}

TEST(SipServerTest, ALongReasonIsCutButTheLineStaysOneLine) {
    int calls = 0;
    const Outcome outcome = run({registerRequest("100", 5062), registerRequest("200", 5062)}, [&](const SipMessage&) {
        if (++calls == 1) {
            throw std::length_error(std::string(100000, 'r'));
        }
    });
    const std::string prefix = "Failed to handle a datagram from 127.0.0.1:5062: rrr";
    EXPECT_EQ(prefix, outcome.err.substr(0, prefix.size()));
    // The reason's letters up to the line end, which is the only one.
    EXPECT_EQ(outcome.err.size() - 1, outcome.err.find_first_not_of('r', prefix.size()));
    EXPECT_EQ('\n', outcome.err.back());
    EXPECT_EQ(2u, outcome.handled.size());
}

TEST(SipServerTest, FailureOfTheTickIsWrittenAsOneLineAndTheNextTickRuns) {
    int ticks = 0;
    testing::internal::CaptureStderr();
    SipServer::handleTick([&] {
        ++ticks;
        throw std::runtime_error("disk I/O error");
    });
    SipServer::handleTick([&] { ++ticks; });
    SipServer::handleTick([] { throw 7; });
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(2, ticks);
    EXPECT_EQ("Failed to end lapsed registrations: disk I/O error\n"
              "Failed to end lapsed registrations: an exception of unknown type\n",
              err);
}

TEST(SipServerTest, TextThatIsNoMessageIsDroppedWithoutAWord) {
    const Outcome outcome = run({"not a message\r\n\r\n", "", registerRequest("100", 5062)}, [](const SipMessage&) {});
    EXPECT_EQ("", outcome.err);
    EXPECT_EQ(std::vector<std::string>{registerRequest("100", 5062)}, outcome.handled);
}

TEST(SipServerTest, AfterStopReceivingNothingIsAnswered) {
    // A port free a moment ago (should another process take it first, the
    // bind fails and ends this test program with "bind failed").
    const uint16_t port = pickFreeUdpPort();
    ASSERT_NE(0, port);
    testing::internal::CaptureStdout();
    std::string out;
    {
        SipServer server("127.0.0.1", port);
        const Phone phone;
        phone.send(port, registerRequest("100", phone.port()));
        const auto reply = phone.receive(5s);
        ASSERT_TRUE(reply.has_value());
        EXPECT_TRUE(startsWith(reply->text, "SIP/2.0 200 OK\r\n")) << reply->text;

        server.stopReceiving();
        out = testing::internal::GetCapturedStdout();
        testing::internal::CaptureStdout();
        // The socket is closed: the datagram goes nowhere, and nothing is
        // answered or written.
        phone.send(port, registerRequest("200", phone.port()));
        EXPECT_FALSE(phone.receive(300ms).has_value());
        server.stopReceiving();
    }
    // The line about the receive buffer, where this machine gives one, comes
    // first.
    std::string expected;
    for (const std::string& line : receiveBufferLines()) {
        expected += line + "\n";
    }
    EXPECT_EQ(expected + "New Client: 100\n", out);
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
}

}  // namespace
