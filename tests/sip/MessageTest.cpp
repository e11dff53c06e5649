#include "korvalin/voip/sip/Message.h"

#include <gtest/gtest.h>

using KORVALIN::VOIP::SIP::SipMessage;

TEST(SipMessageSmoke, ParsesRegister) {
    const std::string text =
        "REGISTER sip:127.0.0.1 SIP/2.0\r\n"
        "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK1\r\n"
        "From: <sip:100@127.0.0.1>;tag=a\r\n"
        "To: <sip:100@127.0.0.1>\r\n"
        "Call-ID: 1@host\r\n"
        "CSeq: 1 REGISTER\r\n"
        "Contact: <sip:100@127.0.0.1:5070>\r\n"
        "Content-Length: 0\r\n"
        "\r\n";
    SipMessage m(text, sockaddr_in{});
    EXPECT_EQ("REGISTER", m.getType());
    EXPECT_EQ("100", m.getFromNumber());
    EXPECT_EQ(text, m.toString());
}
