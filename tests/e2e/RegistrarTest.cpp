// The registry behind real sockets: a number is kept at the address its
// datagram came from (as recvfrom reports it), every REGISTER is answered at
// its sender, and datagrams that are not messages are dropped without ending
// the receiver. The registration rules themselves (lifetimes, moves, the 404
// rule, SUBSCRIBE, ignored messages) are the handler tests'.

#include "ServerFixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvalin_e2e {
namespace {

using RegistrarTest = ServerTest;

TEST_F(RegistrarTest, NumbersAreKeptAtTheAddressTheirRegisterCameFrom) {
    Phone phone;
    Phone stranger("127.0.0.2");
    registerPhone(phone, "100");
    // A reply to the stranger names its address in "received".
    const auto toStranger = [](std::string reply) {
        const std::string loopback = ";received=127.0.0.1\r\n";
        return reply.replace(reply.find(loopback), loopback.size(), ";received=127.0.0.2\r\n");
    };

    // From another host a sign-out is refused, answered at the sender, and
    // leaves the number where it is.
    send(stranger, registerRequest("100", stranger.port(), ";expires=0"));
    const std::string refused = awaitAt(stranger);
    EXPECT_EQ(toStranger(registerReply("100", stranger.port(), serverPort(), serverTag(refused),
                                       "SIP/2.0 403 Forbidden", "Expires: 0")),
              refused);
    expectLine("Registration refused: 100 is registered from another address");
    expectQuiet(phone);

    // The same host on another port is the same phone restarted: it moves.
    Phone restarted;
    send(restarted, registerRequest("100", restarted.port()));
    const std::string moved = awaitAt(restarted);
    EXPECT_EQ(registerReply("100", restarted.port(), serverPort(), serverTag(moved)), moved);
    expectLine("Client moved: 100");
    expectQuiet(phone);

    // From the registered address it removes the number ...
    send(restarted, registerRequest("100", restarted.port(), ";expires=0"));
    const std::string removed = awaitAt(restarted);
    EXPECT_EQ(registerReply("100", restarted.port(), serverPort(), serverTag(removed), "SIP/2.0 200 OK",
                            "Expires: 0"),
              removed);
    expectLine("unregister client: 100");

    // ... and the other host now registers it as new.
    send(stranger, registerRequest("100", stranger.port()));
    const std::string fresh = awaitAt(stranger);
    EXPECT_EQ(toStranger(registerReply("100", stranger.port(), serverPort(), serverTag(fresh))), fresh);
    expectLine("New Client: 100");
    expectQuiet(phone);
}

TEST_F(RegistrarTest, ARegistrationLapsesOnItsOwnWithoutTraffic) {
    Phone phone;
    send(phone, registerRequest("100", phone.port(), ";expires=1"));
    const std::string reply = awaitAt(phone);
    EXPECT_EQ(registerReply("100", phone.port(), serverPort(), serverTag(reply), "SIP/2.0 200 OK", "Expires: 1"),
              reply);
    expectLine("New Client: 100");
    // The receiver wakes up about twice a second by itself to end it.
    expectLine("Registration expired: 100");
    send(phone, subscribeRequest("100", phone.port(), "after-lapse"));
    const std::string after = awaitAt(phone);
    EXPECT_TRUE(startsWith(after, "SIP/2.0 404 Not Found\r\n")) << after;
}

// The header line that starts with `name`, removed with its line end.
std::string withoutHeader(const std::string& text, const std::string& name) {
    return withLine(text, name, "");
}

TEST_F(RegistrarTest, InvalidDatagramsAreDroppedAndTheNextOneIsHandled) {
    Phone phone;
    registerPhone(phone, "100");

    // Had the server taken any of these for a message, it would have answered
    // or relayed it to this phone: 100 is registered here.
    std::string bareLineFeeds = registerRequest("100", phone.port());
    for (size_t at = bareLineFeeds.find("\r\n"); at != std::string::npos;
         at = bareLineFeeds.find("\r\n", at)) {
        bareLineFeeds.erase(at, 1);
    }
    const Call call{"bad-1", "100", "100", phone.port(), phone.port()};
    const std::string offer = invite(call, sdpBody("100", 40000));
    const struct {
        const char* name;
        std::string text;
    } rows[] = {
        {"empty datagram", ""},
        {"only line ends", "\r\n\r\n\r\n"},
        {"not SIP", "hello server\r\n"},
        {"bare line feeds", bareLineFeeds},
        {"REGISTER without Contact", withoutHeader(registerRequest("100", phone.port()), "Contact:")},
        {"BYE without Call-ID", withoutHeader(callerRequest(call, "BYE", "2 BYE"), "Call-ID:")},
        {"INVITE without Contact", withoutHeader(offer, "Contact:")},
        {"SDP media line without a port", invite(call, "v=0\r\nm=audio  RTP/AVP 0\r\n")},
        {"oversized junk", std::string(3000, 'x')},
    };
    int probe = 0;
    for (const auto& row : rows) {
        send(phone, row.text);
        const std::string callId = "probe-" + std::to_string(++probe);
        send(phone, subscribeRequest("900", phone.port(), callId));
        const std::string reply = awaitAt(phone);
        EXPECT_EQ(subscribeReply("900", phone.port(), callId, serverTag(reply), "SIP/2.0 404 Not Found"), reply)
            << row.name;
    }
}

}  // namespace
}  // namespace korvalin_e2e
