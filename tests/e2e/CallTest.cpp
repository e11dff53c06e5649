// A call relayed end to end between two phones registered as 100 (caller) and
// 200 (callee): the relays leave the listening socket for the other party's
// registered address, with the server's Contact lines. The call rules
// themselves (states, CANCEL, busy, unavailable, unknown numbers) are the
// handler tests'.

#include "ServerFixture.h"

#include <gtest/gtest.h>

#include <string>

namespace korvalin_e2e {
namespace {

class CallTest : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        registerPhone(caller, "100");
        registerPhone(callee, "200");
    }

    // `text` sent by `from` arrives at `to` exactly as `expected`.
    void relay(const Phone& from, const std::string& text, const Phone& to, const std::string& expected) {
        send(from, text);
        EXPECT_EQ(expected, awaitAt(to));
    }

    // The same, for a message relayed untouched.
    void relay(const Phone& from, const std::string& text, const Phone& to) { relay(from, text, to, text); }

    Phone caller;
    Phone callee;
};

TEST_F(CallTest, AnsweredCallIsRelayedAndEndsWithTheHangUp) {
    const Call call{"call-1", "100", "200", caller.port(), callee.port()};
    const std::string offer = invite(call, sdpBody("100", 40000));
    const Response answer{true, true, sdpBody("200", 40002)};

    relay(caller, offer, callee, withLine(offer, "Contact: ", serverContact("100", serverPort())));
    relay(callee, calleeResponse(call, "SIP/2.0 100 Trying", "1 INVITE", Response{false, false, ""}), caller);
    expectLine("New Session state: 1");
    // The callee's Contact line in its 180 would let the caller reach it past
    // the server: it names the server too.
    const std::string ringing = calleeResponse(call, "SIP/2.0 180 Ringing", "1 INVITE");
    relay(callee, ringing, caller, withLine(ringing, "Contact: ", serverContact("200", serverPort())));
    expectLine("New Session state: 2");
    const std::string ok = calleeResponse(call, "SIP/2.0 200 OK", "1 INVITE", answer);
    relay(callee, ok, caller, withLine(ok, "Contact: ", serverContact("200", serverPort())));
    expectLine("New Session state: 3");
    expectLine("Session Created between 100 and 200");
    relay(caller, callerRequest(call, "ACK", "1 ACK"), callee);

    relay(caller, callerRequest(call, "BYE", "2 BYE"), callee);
    expectLine("Session has been disconnected between 200 and 100");
    // The answer to the BYE keeps the callee's own Contact line.
    relay(callee, calleeResponse(call, "SIP/2.0 200 OK", "2 BYE"), caller);

    expectQuiet(caller);
    expectQuiet(callee);
}

}  // namespace
}  // namespace korvalin_e2e
