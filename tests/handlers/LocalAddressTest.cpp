// The server on 0.0.0.0 of a board on two networks: each datagram arrives on
// one of the board's addresses, and each phone must only ever see the address
// it registered to, in every Contact line and as the source of every datagram.

#include "HandlerFixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using korvalin_test::Call;
using korvalin_test::calleeResponse;
using korvalin_test::callerRequest;
using korvalin_test::Handled;
using korvalin_test::HandlerTest;
using korvalin_test::lineStarting;
using korvalin_test::Peer;
using korvalin_test::registerRequest;
using korvalin_test::Response;
using korvalin_test::sdpBody;
using korvalin_test::sipMessage;

// The board's address on each network, and one phone on each.
const std::string BOARD_A = "192.0.2.1";
const std::string BOARD_B = "198.51.100.1";
const Peer PHONE_A{"192.0.2.10", 5070};
const Peer PHONE_B{"198.51.100.20", 5080};

std::string serverContactAt(const std::string& number, const std::string& board) {
    return "Contact: <sip:" + number + "@" + board + ":5060;transport=UDP>";
}

class AnyAddressTest : public HandlerTest {
protected:
    AnyAddressTest() {
        serverIp = "0.0.0.0";
        restart();
    }

    // Registers number from phone through the board's address board, and
    // checks the reply: to the phone, from that address, naming it.
    void registerAt(const std::string& number, const Peer& phone, const std::string& board) {
        const Handled handled = deliver(registerRequest(number, phone.port), phone, board);
        ASSERT_EQ(1u, handled.sent.size()) << number;
        EXPECT_EQ(0u, handled.sent[0].text.rfind("SIP/2.0 200 OK\r\n", 0)) << number;
        EXPECT_EQ(phone, handled.sent[0].to) << number;
        EXPECT_EQ(board, handled.sent[0].from) << number;
        EXPECT_EQ(serverContactAt(number, board), lineStarting(handled.sent[0].text, "Contact:")) << number;
    }

    // One message of a call: sent by `sender` to the board's `arrivedOn`, it
    // must leave once, to `receiver`, from `leavesFrom`, and any Contact line
    // it carries must name the server there.
    struct Step {
        const char* what;
        std::string text;
        Peer sender;
        std::string arrivedOn;
        Peer receiver;
        std::string leavesFrom;
    };

    void relay(const Step& step) {
        const Handled handled = deliver(step.text, step.sender, step.arrivedOn);
        ASSERT_EQ(1u, handled.sent.size()) << step.what;
        EXPECT_EQ(step.receiver, handled.sent[0].to) << step.what;
        EXPECT_EQ(step.leavesFrom, handled.sent[0].from) << step.what;
        const std::string contact = lineStarting(handled.sent[0].text, "Contact:");
        if (!contact.empty()) {
            EXPECT_NE(std::string::npos, contact.find("@" + step.leavesFrom + ":5060;")) << step.what << ": "
                                                                                          << contact;
        }
    }
};

TEST_F(AnyAddressTest, EachPhoneIsAnsweredFromAndToldTheAddressItRegisteredTo) {
    registerAt("100", PHONE_A, BOARD_A);
    registerAt("200", PHONE_B, BOARD_B);
}

TEST_F(AnyAddressTest, ACallAcrossTheTwoNetworksNamesEachPhoneItsOwnAddress) {
    registerAt("100", PHONE_A, BOARD_A);
    registerAt("200", PHONE_B, BOARD_B);
    const Call call{"lan", "100", "200", PHONE_A.port, PHONE_B.port};
    const Response withContact{true, true, ""};
    const Response answer{true, true, sdpBody("200", 3456)};
    const std::vector<Step> steps = {
        {"INVITE", korvalin_test::invite(call, sdpBody("100", 49170)), PHONE_A, BOARD_A, PHONE_B, BOARD_B},
        {"100 Trying", calleeResponse(call, "SIP/2.0 100 Trying", "1 INVITE", Response{false, false, ""}), PHONE_B,
         BOARD_B, PHONE_A, BOARD_A},
        {"180 Ringing", calleeResponse(call, "SIP/2.0 180 Ringing", "1 INVITE", withContact), PHONE_B, BOARD_B,
         PHONE_A, BOARD_A},
        {"200 OK", calleeResponse(call, "SIP/2.0 200 OK", "1 INVITE", answer), PHONE_B, BOARD_B, PHONE_A,
         BOARD_A},
        {"ACK", callerRequest(call, "ACK", "1 ACK"), PHONE_A, BOARD_A, PHONE_B, BOARD_B},
        {"BYE", callerRequest(call, "BYE", "2 BYE"), PHONE_A, BOARD_A, PHONE_B, BOARD_B},
        {"200 OK to the BYE", calleeResponse(call, "SIP/2.0 200 OK", "2 BYE", Response{true, false, ""}), PHONE_B, BOARD_B,
         PHONE_A, BOARD_A},
    };
    for (const Step& step : steps) {
        relay(step);
    }
    // The Contact lines that make each phone send the rest of the call to us.
    const Handled invite = deliver(korvalin_test::invite(call, ""), PHONE_A, BOARD_A);
    ASSERT_EQ(1u, invite.sent.size());
    EXPECT_EQ(serverContactAt("100", BOARD_B), lineStarting(invite.sent[0].text, "Contact:"));
    const Handled ok = deliver(calleeResponse(call, "SIP/2.0 200 OK", "1 INVITE", answer), PHONE_B, BOARD_B);
    ASSERT_EQ(1u, ok.sent.size());
    EXPECT_EQ(serverContactAt("200", BOARD_A), lineStarting(ok.sent[0].text, "Contact:"));
}

TEST_F(AnyAddressTest, WhatGoesBackToTheSenderLeavesFromTheAddressItArrivedOn) {
    registerAt("100", PHONE_A, BOARD_A);
    // A call to a number nobody registered comes back as 404, naming the
    // address the INVITE came in on.
    const Call call{"nobody", "100", "300", PHONE_A.port, 5090};
    relay({"INVITE to 300", korvalin_test::invite(call, ""), PHONE_A, BOARD_A, PHONE_A, BOARD_A});
    // A phone that is not registered asks the server itself (a keep-alive).
    const std::string options = sipMessage("OPTIONS sip:" + BOARD_B + " SIP/2.0",
                                           "Via: SIP/2.0/UDP 198.51.100.20:5080;branch=z9hG4bK-ka\r\n"
                                           "From: <sip:200@198.51.100.1>;tag=ka\r\n"
                                           "To: <sip:198.51.100.1>\r\n"
                                           "Call-ID: ka@198.51.100.20\r\n"
                                           "CSeq: 1 OPTIONS\r\n");
    relay({"OPTIONS to the server", options, PHONE_B, BOARD_B, PHONE_B, BOARD_B});
}

TEST_F(AnyAddressTest, APhoneThatRefreshesThroughAnotherAddressIsSentFromThatOneAfterwards) {
    registerAt("100", PHONE_A, BOARD_A);
    registerAt("200", PHONE_B, BOARD_B);
    // The same phone, same address and port, now sending to the board's
    // other address (its settings changed): a refresh, answered there.
    const Handled refresh = deliver(registerRequest("100", PHONE_A.port, "", "", 2), PHONE_A, BOARD_B);
    ASSERT_EQ(1u, refresh.sent.size());
    EXPECT_EQ("", refresh.console);
    EXPECT_EQ(BOARD_B, refresh.sent[0].from);
    EXPECT_EQ(serverContactAt("100", BOARD_B), lineStarting(refresh.sent[0].text, "Contact:"));
    const Call call{"moved", "200", "100", PHONE_B.port, PHONE_A.port};
    relay({"INVITE to the refreshed phone", korvalin_test::invite(call, ""), PHONE_B, BOARD_B, PHONE_A, BOARD_B});
}

TEST_F(HandlerTest, WithOneAddressEverythingNamesAndLeavesFromIt) {
    serverIp = BOARD_A;
    restart();
    const Handled handled = deliver(registerRequest("100", PHONE_A.port), PHONE_A, BOARD_A);
    ASSERT_EQ(1u, handled.sent.size());
    EXPECT_EQ(BOARD_A, handled.sent[0].from);
    EXPECT_EQ(serverContactAt("100", BOARD_A), lineStarting(handled.sent[0].text, "Contact:"));
    // Without the local address (as the fuzz and benchmark drivers call it),
    // the bound address.
    const Handled again = deliver(registerRequest("200", PHONE_B.port), PHONE_B);
    ASSERT_EQ(1u, again.sent.size());
    EXPECT_EQ(BOARD_A, again.sent[0].from);
    EXPECT_EQ(serverContactAt("200", BOARD_A), lineStarting(again.sent[0].text, "Contact:"));
}

}  // namespace
