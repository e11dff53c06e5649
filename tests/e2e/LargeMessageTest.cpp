// Messages far beyond a typical datagram, relayed whole: INVITEs with large
// SDP offers (ICE candidates, as soft phones write them) and a large 200 OK
// on the way back. The largest datagram IPv4 carries is received whole too;
// when its relay would outgrow a datagram, nothing cut is sent and the server
// goes on with the next message.

#include "ServerFixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace korvalin_e2e {
namespace {

// The largest UDP payload over IPv4.
constexpr size_t LARGEST_DATAGRAM = 65507;

// `number`'s SDP with as many ICE candidate lines, and one filler attribute,
// as make `message(body)` exactly `size` bytes long.
std::string paddedTo(size_t size, const std::string& number, int rtpPort,
                     const std::function<std::string(const std::string&)>& message) {
    std::string body = sdpBody(number, rtpPort);
    for (int i = 1;; ++i) {
        const std::string candidate = "a=candidate:" + std::to_string(i) + " 1 UDP 2130706431 127.0.0.1 " +
                                      std::to_string(rtpPort + 2 * (i % 1000)) + " typ host\r\n";
        if (message(body + candidate).size() + 64 > size) {
            break;
        }
        body += candidate;
    }
    // The filler takes what is left; the Content-Length line may grow by a
    // digit as it does, so measure again.
    const std::string bare = message(body + "a=x-fill:\r\n");
    std::string filler(size - bare.size(), 'f');
    std::string text = message(body + "a=x-fill:" + filler + "\r\n");
    filler.resize(filler.size() - (text.size() - size));
    return message(body + "a=x-fill:" + filler + "\r\n");
}

class LargeMessageTest : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        registerPhone(caller, "100");
        registerPhone(callee, "200");
    }

    Phone caller;
    Phone callee;
};

TEST_F(LargeMessageTest, LargeInvitesAndAnswersAreRelayedWhole) {
    const struct {
        const char* name;
        size_t inviteSize;
        size_t okSize;
    } rows[] = {
        {"3 KB offer, small answer", 3 * 1024, 0},
        {"9 KB offer, 3 KB answer", 9 * 1024, 3 * 1024},
        {"60 KB offer, 9 KB answer", 60 * 1024, 9 * 1024},
        {"small offer, 60 KB answer", 0, 60 * 1024},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Call call{"large-" + std::to_string(++n), "100", "200", caller.port(), callee.port()};
        const auto makeInvite = [&call](const std::string& body) { return invite(call, body); };
        const auto makeOk = [&call](const std::string& body) {
            return calleeResponse(call, "SIP/2.0 200 OK", "1 INVITE", Response{true, true, body});
        };
        const std::string offer =
            row.inviteSize > 0 ? paddedTo(row.inviteSize, "100", 40000, makeInvite) : makeInvite(sdpBody("100", 40000));
        const std::string ok =
            row.okSize > 0 ? paddedTo(row.okSize, "200", 40002, makeOk) : makeOk(sdpBody("200", 40002));
        if (row.inviteSize > 0) {
            ASSERT_EQ(row.inviteSize, offer.size());
        }
        if (row.okSize > 0) {
            ASSERT_EQ(row.okSize, ok.size());
        }

        send(caller, offer);
        EXPECT_EQ(withLine(offer, "Contact: ", serverContact("100", serverPort())), awaitAt(callee));
        send(callee, ok);
        EXPECT_EQ(withLine(ok, "Contact: ", serverContact("200", serverPort())), awaitAt(caller));
        expectLine("New Session state: 3");
        expectLine("Session Created between 100 and 200");
        const std::string bye = callerRequest(call, "BYE", "2 BYE");
        send(caller, bye);
        EXPECT_EQ(bye, awaitAt(callee));
        expectLine("Session has been disconnected between 200 and 100");
    }
    expectQuiet(caller);
    expectQuiet(callee);
}

TEST_F(LargeMessageTest, LargestDatagramWhoseRelayWouldOutgrowADatagramIsNotSentCutAndTheNextIsServed) {
    const Call big{"largest", "100", "200", caller.port(), callee.port()};
    const std::string offer =
        paddedTo(LARGEST_DATAGRAM, "100", 40000, [&big](const std::string& body) { return invite(big, body); });
    ASSERT_EQ(LARGEST_DATAGRAM, offer.size());
    // The server's Contact line is longer than the phone's.
    ASSERT_GT(withLine(offer, "Contact: ", serverContact("100", serverPort())).size(), LARGEST_DATAGRAM);
    send(caller, offer);
    expectQuiet(callee);

    // The server goes on: the next message, a registration, is answered.
    const Phone third;
    registerPhone(third, "300");
}

}  // namespace
}  // namespace korvalin_e2e
