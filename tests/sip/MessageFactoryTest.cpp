/*
 * Checks how SipMessageFactory turns the text of one datagram and its sender's address into a
 * message object. A successful result holds a shared pointer whose dynamic type tells how the text
 * was read, so the tests cast it to SipSdpMessage and take a null cast as a plain message. Text
 * that cannot be read must give an empty result, not an exception, and print nothing. The tests
 * share no mutable state and can run in any order.
 */
#include "korvalin/voip/sip/MessageFactory.h"

#include "korvalin/voip/sip/SdpMessage.h"

#include "Sockets.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

using KORVALIN::VOIP::SIP::SipMessage;
using KORVALIN::VOIP::SIP::SipMessageFactory;
using KORVALIN::VOIP::SIP::SipSdpMessage;
using namespace std::string_literals;

namespace {

sockaddr_in phoneAddress() { return korvalin_test::udpAddress(5072, "192.168.1.20"); }

// The body's lines, CRLFs included, are 5 + 30 + 5 + 20 + 7 + 25 = 92 bytes, which is the
// Content-Length above them; keep the two in step when editing the body.
const std::string kSdpInvite =
    "INVITE sip:200@127.0.0.1 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK1\r\n"
    "From: <sip:100@127.0.0.1>;tag=a\r\n"
    "To: <sip:200@127.0.0.1>\r\n"
    "Call-ID: f1@127.0.0.1\r\n"
    "CSeq: 1 INVITE\r\n"
    "Contact: <sip:100@127.0.0.1:5070>\r\n"
    "Content-Type: application/sdp\r\n"
    "Content-Length: 92\r\n"
    "\r\n"
    "v=0\r\n"
    "o=alice 1 1 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "c=IN IP4 127.0.0.1\r\n"
    "t=0 0\r\n"
    "m=audio 49170 RTP/AVP 0\r\n";

}  // namespace

TEST(SipMessageFactoryTest, SdpContentTypeYieldsSdpMessage) {
    const SipMessageFactory factory;
    const auto result = factory.createMessage(kSdpInvite, phoneAddress());
    ASSERT_TRUE(result.has_value());
    const auto sdp = std::dynamic_pointer_cast<SipSdpMessage>(*result);
    ASSERT_NE(nullptr, sdp);
    EXPECT_EQ(49170, sdp->getRtpPort());
    EXPECT_EQ("m=audio 49170 RTP/AVP 0", sdp->getMedia());
    EXPECT_EQ(kSdpInvite, sdp->toString());
    // Both sides are in network byte order: inet_addr and htons convert the expected values, and
    // the sockaddr_in fields are stored that way.
    EXPECT_EQ(inet_addr("192.168.1.20"), sdp->getSource().sin_addr.s_addr);
    EXPECT_EQ(htons(5072), sdp->getSource().sin_port);
}

TEST(SipMessageFactoryTest, ChoosesTypeByTheContentTypeHeader) {
    const std::string body =
        "v=0\r\n"
        "m=audio 49170 RTP/AVP 0\r\n";
    const struct {
        const char* name;
        std::string headerLines;
        // Whether the cast to SipSdpMessage must succeed. The first three rows name
        // application/sdp in the Content-Type header itself; the other four have it in an Accept
        // header or in the body and must give a plain message.
        bool sdp;
    } rows[] = {
        {"Content-Type application/sdp", "Content-Type: application/sdp\r\n", true},
        {"in another letter case", "CONTENT-TYPE: Application/SDP\r\n", true},
        {"compact form with a parameter", "c: application/sdp;charset=UTF-8\r\n", true},
        {"application/sdp only in an Accept header", "Accept: application/sdp\r\n", false},
        {"another content type", "Content-Type: text/plain\r\n", false},
        {"application/sdp only in the body", "Content-Type: message/sipfrag\r\n", false},
        {"no Content-Type", "", false},
    };
    const SipMessageFactory factory;
    for (const auto& row : rows) {
        // Each text ends with an a= line that holds application/sdp, so a search through the whole
        // text instead of the header would take the false rows for SDP too.
        const std::string text = "INVITE sip:200@127.0.0.1 SIP/2.0\r\n"
                                 "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK1\r\n"
                                 "From: <sip:100@127.0.0.1>;tag=a\r\n"
                                 "To: <sip:200@127.0.0.1>\r\n"
                                 "Call-ID: f3@127.0.0.1\r\n"
                                 "CSeq: 1 INVITE\r\n"
                                 "Contact: <sip:100@127.0.0.1:5070>\r\n" +
                                 row.headerLines + "Content-Length: 45\r\n\r\n" + body +
                                 "a=type:application/sdp\r\n";
        const auto result = factory.createMessage(text, phoneAddress());
        ASSERT_TRUE(result.has_value()) << row.name;
        ASSERT_NE(nullptr, *result) << row.name;
        const auto sdp = std::dynamic_pointer_cast<SipSdpMessage>(*result);
        ASSERT_EQ(row.sdp, sdp != nullptr) << row.name;
        if (sdp) {
            EXPECT_EQ("v=0", sdp->getVersion()) << row.name;
            EXPECT_EQ(49170, sdp->getRtpPort()) << row.name;
        }
        EXPECT_EQ(text, (*result)->toString()) << row.name;
        EXPECT_EQ("200", (*result)->getToNumber()) << row.name;
    }
}

TEST(SipMessageFactoryTest, RejectedTextYieldsNothingAndPrintsNothing) {
    const struct {
        const char* name;
        // "m=audio  49170" has two blanks, so the field after the first blank is empty although
        // digits follow. 4294967296 is 2^32; cut to 32 bits it would silently become 0. The s
        // suffix on the last row keeps its NUL byte: from a plain literal the string would end
        // after two bytes.
        std::string text;
    } rows[] = {
        {"missing Call-ID",
         "BYE sip:200@127.0.0.1 SIP/2.0\r\n"
         "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK1\r\n"
         "From: <sip:100@127.0.0.1>;tag=a\r\n"
         "To: <sip:200@127.0.0.1>;tag=b\r\n"
         "CSeq: 2 BYE\r\n"
         "\r\n"},
        {"INVITE with SDP but no Contact",
         "INVITE sip:200@127.0.0.1 SIP/2.0\r\n"
         "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK1\r\n"
         "From: <sip:100@127.0.0.1>;tag=a\r\n"
         "To: <sip:200@127.0.0.1>\r\n"
         "Call-ID: f5@127.0.0.1\r\n"
         "CSeq: 1 INVITE\r\n"
         "Content-Type: application/sdp\r\n"
         "\r\n"
         "v=0\r\n"
         "m=audio 49170 RTP/AVP 0\r\n"},
        {"media port not a number",
         "INVITE sip:200@127.0.0.1 SIP/2.0\r\n"
         "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK1\r\n"
         "From: <sip:100@127.0.0.1>;tag=a\r\n"
         "To: <sip:200@127.0.0.1>\r\n"
         "Call-ID: f6@127.0.0.1\r\n"
         "CSeq: 1 INVITE\r\n"
         "Contact: <sip:100@127.0.0.1:5070>\r\n"
         "Content-Type: application/sdp\r\n"
         "\r\n"
         "v=0\r\n"
         "m=audio  49170 RTP/AVP 0\r\n"},
        {"media port beyond int",
         "INVITE sip:200@127.0.0.1 SIP/2.0\r\n"
         "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK1\r\n"
         "From: <sip:100@127.0.0.1>;tag=a\r\n"
         "To: <sip:200@127.0.0.1>\r\n"
         "Call-ID: f7@127.0.0.1\r\n"
         "CSeq: 1 INVITE\r\n"
         "Contact: <sip:100@127.0.0.1:5070>\r\n"
         "Content-Type: application/sdp\r\n"
         "\r\n"
         "v=0\r\n"
         "m=audio 4294967296 RTP/AVP 0\r\n"},
        {"only CRLFs", "\r\n\r\n\r\n"},
        {"empty datagram", ""},
        {"not SIP at all", "\x01\x02\0binary\r\n"s},
    };
    const SipMessageFactory factory;
    for (const auto& row : rows) {
        // Captures start and end within each row, before the expectations, so a failure report
        // goes to the real output and not into the captured text.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const auto result = factory.createMessage(row.text, phoneAddress());
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(result.has_value()) << row.name;
        EXPECT_EQ("", out) << row.name;
        EXPECT_EQ("", err) << row.name;
    }
}
