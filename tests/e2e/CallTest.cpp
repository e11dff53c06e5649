// Calls relayed end to end between two phones registered as 100 (caller) and
// 200 (callee): an answered call that is hung up, and a cancelled one.

#include "Phone.h"
#include "ServerFixture.h"
#include "SipTexts.h"

#include <gtest/gtest.h>

#include <string>

namespace korvalin_e2e {
namespace {

// What distinguishes one call's messages from another's.
struct Dialog {
    std::string callId;    // user part of the Call-ID
    std::string callerTag;
    std::string calleeTag;
    uint16_t callerPort;
    uint16_t calleePort;
    uint16_t serverPort;
};

std::string sdpBody(const std::string& number, int rtpPort) {
    return "v=0\r\n"
           "o=" + number + " 1 1 IN IP4 127.0.0.1\r\n"
           "s=Talk\r\n"
           "c=IN IP4 127.0.0.1\r\n"
           "t=0 0\r\n"
           "m=audio " + std::to_string(rtpPort) + " RTP/AVP 0\r\n"
           "a=rtpmap:0 PCMU/8000\r\n";
}

std::string callerContact(const Dialog& d) {
    return "Contact: <sip:100@127.0.0.1:" + std::to_string(d.callerPort) + ">";
}

std::string calleeContact(const Dialog& d) {
    return "Contact: <sip:200@127.0.0.1:" + std::to_string(d.calleePort) + ">";
}

std::string via(const Dialog& d, const std::string& branch) {
    return "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(d.callerPort) + ";branch=z9hG4bK-" + branch;
}

// The caller's INVITE, with the Contact line given (the phone's own when it
// is sent, the server's once relayed).
std::string invite(const Dialog& d, const std::string& contact) {
    const std::string body = sdpBody("100", 40000);
    return "INVITE sip:200@127.0.0.1:" + std::to_string(d.serverPort) + " SIP/2.0\r\n" +
           via(d, d.callId) + "\r\n"
           "Max-Forwards: 70\r\n"
           "From: <sip:100@127.0.0.1>;tag=" + d.callerTag + "\r\n"
           "To: <sip:200@127.0.0.1>\r\n"
           "Call-ID: " + d.callId + "@127.0.0.1\r\n"
           "CSeq: 1 INVITE\r\n" +
           contact + "\r\n"
           "Content-Type: application/sdp\r\n"
           "Content-Length: " + std::to_string(body.size()) + "\r\n"
           "\r\n" +
           body;
}

// A response of the callee without a body. `toTag` is empty for a 100 Trying.
std::string calleeResponse(const Dialog& d, const std::string& statusLine, const std::string& branch,
                           const std::string& cSeq, const std::string& toTag, bool withContact) {
    return statusLine + "\r\n" + via(d, branch) + "\r\n"
           "From: <sip:100@127.0.0.1>;tag=" + d.callerTag + "\r\n"
           "To: <sip:200@127.0.0.1>" + (toTag.empty() ? "" : ";tag=" + toTag) + "\r\n"
           "Call-ID: " + d.callId + "@127.0.0.1\r\n"
           "CSeq: " + cSeq + "\r\n" +
           (withContact ? calleeContact(d) + "\r\n" : std::string()) +
           "Content-Length: 0\r\n"
           "\r\n";
}

// The callee's 200 OK to the INVITE, with the Contact line given.
std::string answer(const Dialog& d, const std::string& contact) {
    const std::string body = sdpBody("200", 40002);
    return "SIP/2.0 200 OK\r\n" + via(d, d.callId) + "\r\n"
           "From: <sip:100@127.0.0.1>;tag=" + d.callerTag + "\r\n"
           "To: <sip:200@127.0.0.1>;tag=" + d.calleeTag + "\r\n"
           "Call-ID: " + d.callId + "@127.0.0.1\r\n"
           "CSeq: 1 INVITE\r\n" +
           contact + "\r\n"
           "Content-Type: application/sdp\r\n"
           "Content-Length: " + std::to_string(body.size()) + "\r\n"
           "\r\n" +
           body;
}

// A request of the caller within the call (ACK, BYE, CANCEL).
std::string callerRequest(const Dialog& d, const std::string& method, const std::string& branch,
                          const std::string& cSeq, const std::string& toTag) {
    return method + " sip:200@127.0.0.1:" + std::to_string(d.serverPort) + " SIP/2.0\r\n" +
           via(d, branch) + "\r\n"
           "Max-Forwards: 70\r\n"
           "From: <sip:100@127.0.0.1>;tag=" + d.callerTag + "\r\n"
           "To: <sip:200@127.0.0.1>" + (toTag.empty() ? "" : ";tag=" + toTag) + "\r\n"
           "Call-ID: " + d.callId + "@127.0.0.1\r\n"
           "CSeq: " + cSeq + "\r\n"
           "Content-Length: 0\r\n"
           "\r\n";
}

class CallTest : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        send(caller, registerRequest("100", caller.port()));
        awaitAt(caller);
        expectLine("New Client: 100");
        send(callee, registerRequest("200", callee.port()));
        awaitAt(callee);
        expectLine("New Client: 200");
    }

    Dialog dialog(const std::string& callId) const {
        return {callId, "caller-" + callId, "callee-" + callId, caller.port(), callee.port(), serverPort()};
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
    const Dialog d = dialog("call-1");
    const std::string serverAsCaller = serverContact("100", serverPort());
    const std::string serverAsCallee = serverContact("200", serverPort());

    relay(caller, invite(d, callerContact(d)), callee, invite(d, serverAsCaller));
    relay(callee, calleeResponse(d, "SIP/2.0 100 Trying", d.callId, "1 INVITE", "", false), caller);
    expectLine("New Session state: 1");
    relay(callee, calleeResponse(d, "SIP/2.0 180 Ringing", d.callId, "1 INVITE", d.calleeTag, true),
          caller);
    expectLine("New Session state: 2");
    relay(callee, answer(d, calleeContact(d)), caller, answer(d, serverAsCallee));
    expectLine("New Session state: 3");
    expectLine("Session Created between 100 and 200");
    relay(caller, callerRequest(d, "ACK", "ack1", "1 ACK", d.calleeTag), callee);

    relay(caller, callerRequest(d, "BYE", "bye1", "2 BYE", d.calleeTag), callee);
    expectLine("Session has been disconnected between 200 and 100");
    // The answer to the BYE keeps the callee's own Contact line.
    relay(callee, calleeResponse(d, "SIP/2.0 200 OK", "bye1", "2 BYE", d.calleeTag, true), caller);

    expectQuiet(caller);
    expectQuiet(callee);
}

TEST_F(CallTest, CancelledCallIsRelayedAndEndsWithTheCancel) {
    const Dialog d = dialog("call-2");

    relay(caller, invite(d, callerContact(d)), callee, invite(d, serverContact("100", serverPort())));
    relay(callee, calleeResponse(d, "SIP/2.0 100 Trying", d.callId, "1 INVITE", "", false), caller);
    expectLine("New Session state: 1");
    relay(callee, calleeResponse(d, "SIP/2.0 180 Ringing", d.callId, "1 INVITE", d.calleeTag, true),
          caller);
    expectLine("New Session state: 2");

    // A CANCEL carries the INVITE's branch and no To tag (RFC 3261 §9.1).
    relay(caller, callerRequest(d, "CANCEL", d.callId, "1 CANCEL", ""), callee);
    expectLine("Session has been disconnected between 100 and 200 because 100 canceled the session.");
    relay(callee, calleeResponse(d, "SIP/2.0 200 OK", d.callId, "1 CANCEL", d.calleeTag, false), caller);
    relay(callee,
          calleeResponse(d, "SIP/2.0 487 Request Terminated", d.callId, "1 INVITE", d.calleeTag, false),
          caller);
    relay(caller, callerRequest(d, "ACK", d.callId, "1 ACK", d.calleeTag), callee);

    expectQuiet(caller);
    expectQuiet(callee);
}

}  // namespace
}  // namespace korvalin_e2e
