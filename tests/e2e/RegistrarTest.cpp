// The built server as phones see it: registration, unregistration, the 404
// rule, SUBSCRIBE, and what it ignores or drops.

#include "Phone.h"
#include "ServerFixture.h"
#include "SipTexts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvalin_e2e {
namespace {

using RegistrarTest = ServerTest;

TEST_F(RegistrarTest, FirstRegistrationIsLoggedAndAnsweredAtItsSource) {
    Phone phone;
    send(phone, registerRequest("100", phone.port()));
    const std::string reply = awaitAt(phone);
    EXPECT_EQ(registerReply("100", phone.port(), serverPort(), toTag(reply)), reply);
    expectLine("New Client: 100");
}

TEST_F(RegistrarTest, SecondRegistrationFromAnotherAddressIsAnsweredAtTheFirst) {
    Phone first;
    Phone second;
    send(first, registerRequest("100", first.port()));
    awaitAt(first);
    expectLine("New Client: 100");

    // The registry keeps the first address and writes nothing; the reply to
    // the second phone's request goes to the registered phone.
    send(second, registerRequest("100", second.port()));
    const std::string reply = awaitAt(first);
    EXPECT_EQ(registerReply("100", second.port(), serverPort(), toTag(reply)), reply);
    expectQuiet(second);
}

TEST_F(RegistrarTest, UnregistrationFromTheRegisteredAddressRemovesTheNumber) {
    Phone phone;
    Phone other;
    send(phone, registerRequest("100", phone.port()));
    awaitAt(phone);
    expectLine("New Client: 100");

    send(phone, registerRequest("100", phone.port(), ";expires=0"));
    const std::string reply = awaitAt(phone);
    EXPECT_EQ(registerReply("100", phone.port(), serverPort(), toTag(reply)), reply);
    expectLine("unregister client: 100");

    // The number is free again: another phone now registers it as new.
    send(other, registerRequest("100", other.port()));
    const std::string otherReply = awaitAt(other);
    EXPECT_EQ(registerReply("100", other.port(), serverPort(), toTag(otherReply)), otherReply);
    expectLine("New Client: 100");
    expectQuiet(phone);
}

TEST_F(RegistrarTest, UnregistrationFromAnotherAddressLeavesTheRegistrationAlone) {
    Phone phone;
    Phone intruder;
    send(phone, registerRequest("100", phone.port()));
    awaitAt(phone);
    expectLine("New Client: 100");

    // Delivered as any reply for 100 is: to the registered phone. No line.
    send(intruder, registerRequest("100", intruder.port(), ";expires=0"));
    const std::string reply = awaitAt(phone);
    EXPECT_EQ(registerReply("100", intruder.port(), serverPort(), toTag(reply)), reply);
    expectQuiet(intruder);

    // Still registered at the first address: a new registration from the
    // intruder is not a new client, and its reply goes to the phone.
    send(intruder, registerRequest("100", intruder.port()));
    const std::string again = awaitAt(phone);
    EXPECT_EQ(registerReply("100", intruder.port(), serverPort(), toTag(again)), again);
    expectQuiet(intruder);

    // The phone itself can still unregister.
    send(phone, registerRequest("100", phone.port(), ";expires=0"));
    awaitAt(phone);
    expectLine("unregister client: 100");
}

TEST_F(RegistrarTest, UnregistrationOfAnUnknownNumberComesBackAsNotFound) {
    Phone phone;
    send(phone, registerRequest("300", phone.port(), ";expires=0"));
    const std::string reply = awaitAt(phone);
    EXPECT_EQ(registerReply("300", phone.port(), serverPort(), toTag(reply), "SIP/2.0 404 Not Found"),
              reply);
    expectLine("unregister client: 300");
}

TEST_F(RegistrarTest, MessageForAnUnknownNumberGoesBackToItsSenderAsNotFound) {
    Phone phone;
    send(phone, registerRequest("100", phone.port()));
    awaitAt(phone);
    expectLine("New Client: 100");

    const std::string p = std::to_string(phone.port());
    const std::string invite =
        "INVITE sip:300@127.0.0.1 SIP/2.0\r\n"
        "Via: SIP/2.0/UDP 127.0.0.1:" + p + ";branch=z9hG4bK-inv300\r\n"
        "Max-Forwards: 70\r\n"
        "From: <sip:100@127.0.0.1>;tag=c300\r\n"
        "To: <sip:300@127.0.0.1>\r\n"
        "Call-ID: call-300@127.0.0.1\r\n"
        "CSeq: 1 INVITE\r\n"
        "Contact: <sip:100@127.0.0.1:" + p + ">\r\n"
        "Content-Length: 0\r\n"
        "\r\n";
    send(phone, invite);
    // The INVITE carries the server Contact line for the caller by then.
    const std::string expected =
        "SIP/2.0 404 Not Found\r\n"
        "Via: SIP/2.0/UDP 127.0.0.1:" + p + ";branch=z9hG4bK-inv300\r\n"
        "Max-Forwards: 70\r\n"
        "From: <sip:100@127.0.0.1>;tag=c300\r\n"
        "To: <sip:300@127.0.0.1>\r\n"
        "Call-ID: call-300@127.0.0.1\r\n"
        "CSeq: 1 INVITE\r\n" +
        serverContact("100", serverPort()) + "\r\n"
        "Content-Length: 0\r\n"
        "\r\n";
    EXPECT_EQ(expected, awaitAt(phone));
}

TEST_F(RegistrarTest, SubscribeIsAnsweredAtTheRegisteredAddressOrAsNotFound) {
    Phone registered;
    Phone stranger;
    send(registered, registerRequest("100", registered.port()));
    awaitAt(registered);
    expectLine("New Client: 100");

    send(registered, subscribeRequest("100", registered.port(), "sub-100"));
    const std::string reply = awaitAt(registered);
    EXPECT_EQ(subscribeReply("100", registered.port(), "sub-100", toTag(reply)), reply);

    send(stranger, subscribeRequest("300", stranger.port(), "sub-300"));
    const std::string notFound = awaitAt(stranger);
    EXPECT_EQ(subscribeReply("300", stranger.port(), "sub-300", toTag(notFound), "SIP/2.0 404 Not Found"),
              notFound);
    expectQuiet(registered);
}

// Each row is sent, then a SUBSCRIBE from an unregistered number whose 404
// must be the next datagram back: anything the row caused would arrive first.
struct SilentRow {
    const char* name;
    std::string text;
};

std::string requestFrom(const std::string& method, uint16_t phonePort) {
    const std::string p = std::to_string(phonePort);
    return method + " sip:100@127.0.0.1 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:" + p + ";branch=z9hG4bK-" + method + "\r\n"
           "From: <sip:100@127.0.0.1>;tag=m" + p + "\r\n"
           "To: <sip:100@127.0.0.1>\r\n"
           "Call-ID: " + method + "-1@127.0.0.1\r\n"
           "CSeq: 1 " + method + "\r\n"
           "Contact: <sip:100@127.0.0.1:" + p + ">\r\n"
           "Content-Length: 0\r\n"
           "\r\n";
}

std::string responseFrom(const std::string& statusLine, uint16_t phonePort) {
    const std::string p = std::to_string(phonePort);
    return statusLine + "\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:" + p + ";branch=z9hG4bK-resp\r\n"
           "From: <sip:100@127.0.0.1>;tag=r" + p + "\r\n"
           "To: <sip:100@127.0.0.1>;tag=x\r\n"
           "Call-ID: resp-1@127.0.0.1\r\n"
           "CSeq: 1 INVITE\r\n"
           "Content-Length: 0\r\n"
           "\r\n";
}

TEST_F(RegistrarTest, IgnoredMessagesGetNoReplyAndTheNextRequestIsAnswered) {
    Phone phone;
    send(phone, registerRequest("100", phone.port()));
    awaitAt(phone);
    expectLine("New Client: 100");

    std::string noVersion = requestFrom("NOTIFY", phone.port());
    noVersion.replace(noVersion.find(" SIP/2.0\r\n"), 8, "");
    const std::vector<SilentRow> rows = {
        {"four-digit status code", responseFrom("SIP/2.0 1830 Session Progress", phone.port())},
        {"other protocol version", responseFrom("SIP/3.0 183 Session Progress", phone.port())},
        {"request line without version", noVersion},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        send(phone, rows[i].text);
        expectQuiet(phone);
        const std::string callId = "probe-" + std::to_string(i);
        send(phone, subscribeRequest("900", phone.port(), callId));
        const std::string reply = awaitAt(phone);
        EXPECT_EQ(subscribeReply("900", phone.port(), callId, toTag(reply), "SIP/2.0 404 Not Found"), reply)
            << rows[i].name;
    }
}

TEST_F(RegistrarTest, OptionsToTheServerIsAnsweredAndOtherRequestsAreRelayed) {
    Phone phone;
    std::string options = requestFrom("OPTIONS", phone.port());
    options.replace(0, options.find(" SIP/2.0"), "OPTIONS sip:127.0.0.1");
    send(phone, options);
    const std::string reply = awaitAt(phone);
    EXPECT_EQ(0u, reply.rfind("SIP/2.0 200 OK\r\n", 0)) << reply;
    EXPECT_NE(std::string::npos,
              reply.find("\r\nAllow: INVITE, ACK, CANCEL, BYE, REGISTER, SUBSCRIBE, OPTIONS, UPDATE, INFO, "
                         "REFER, NOTIFY, MESSAGE, PRACK\r\n"))
        << reply;

    // A registered phone gets a MESSAGE addressed to its number.
    send(phone, registerRequest("100", phone.port()));
    awaitAt(phone);
    expectLine("New Client: 100");
    const std::string message = requestFrom("MESSAGE", phone.port());
    send(phone, message);
    const std::string relayed = awaitAt(phone);
    EXPECT_EQ(0u, relayed.rfind("MESSAGE sip:100@127.0.0.1 SIP/2.0\r\n", 0)) << relayed;
    EXPECT_NE(std::string::npos, relayed.find("\r\nContact: <sip:100@127.0.0.1:")) << relayed;
    EXPECT_NE(std::string::npos, relayed.find(";transport=UDP>\r\n")) << relayed;
}

// The header line that starts with `name`, removed with its line end.
std::string withoutHeader(std::string text, const std::string& name) {
    const size_t begin = text.find("\r\n" + name) + 2;
    const size_t end = text.find("\r\n", begin) + 2;
    return text.erase(begin, end - begin);
}

TEST_F(RegistrarTest, InvalidDatagramsAreDroppedAndTheNextOneIsHandled) {
    Phone phone;
    send(phone, registerRequest("100", phone.port()));
    awaitAt(phone);
    expectLine("New Client: 100");

    // Had the server taken any of these for a message, it would have answered
    // or relayed it to this phone: 100 is registered here.
    std::string bareLineFeeds = registerRequest("100", phone.port());
    for (size_t at = bareLineFeeds.find("\r\n"); at != std::string::npos;
         at = bareLineFeeds.find("\r\n", at)) {
        bareLineFeeds.erase(at, 1);
    }
    const std::string invite = requestFrom("INVITE", phone.port());
    const std::string badMediaPort = invite.substr(0, invite.size() - 2) +
                                     "Content-Type: application/sdp\r\n"
                                     "\r\n"
                                     "v=0\r\n"
                                     "m=audio  RTP/AVP 0\r\n";
    const std::vector<SilentRow> rows = {
        {"empty datagram", ""},
        {"only line ends", "\r\n\r\n\r\n"},
        {"not SIP", "hello server\r\n"},
        {"bare line feeds", bareLineFeeds},
        {"REGISTER without Contact", withoutHeader(registerRequest("100", phone.port()), "Contact:")},
        {"BYE without Call-ID", withoutHeader(requestFrom("BYE", phone.port()), "Call-ID:")},
        {"INVITE without Contact", withoutHeader(invite, "Contact:")},
        {"SDP media line without a port", badMediaPort},
        {"oversized junk", std::string(3000, 'x')},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        send(phone, rows[i].text);
        const std::string callId = "probe-" + std::to_string(i);
        send(phone, subscribeRequest("900", phone.port(), callId));
        const std::string reply = awaitAt(phone);
        EXPECT_EQ(subscribeReply("900", phone.port(), callId, toTag(reply), "SIP/2.0 404 Not Found"), reply)
            << rows[i].name;
    }
}

}  // namespace
}  // namespace korvalin_e2e
