/*
 * Builds SIP messages as text, has SipSdpMessage read them, and compares the fields it took from
 * the session description, and the whole text, with what is expected. The helpers assemble a
 * message in two steps: a media line goes into an SDP offer, and the offer into an INVITE whose
 * headers stay the same. The first tests cover reading: which lines count, how the port is
 * converted and what makes construction fail. The later ones cover setRtpPort and setMedia, which
 * edit the stored text in place, so they compare toString() with a message assembled anew from the
 * expected media line.
 */
#include "korvalin/voip/sip/SdpMessage.h"

#include "Sockets.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using KORVALIN::VOIP::SIP::SipSdpMessage;

namespace {

// The port matches the one in the Via and Contact of the messages below; no check here depends on
// the address.
sockaddr_in phoneAddress() { return korvalin_test::udpAddress(5070); }

// An INVITE carrying body; Content-Length states contentLength.
std::string inviteWith(const std::string& body, size_t contentLength) {
    // The length is a separate argument because a rewritten message keeps the length it came with.
    // With port 8000 replaced by 49170 the body grows from 131 to 132 bytes, and the expected text
    // needs the new body under the old 131.
    return "INVITE sip:200@127.0.0.1 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK1\r\n"
           "From: <sip:100@127.0.0.1>;tag=a\r\n"
           "To: <sip:200@127.0.0.1>\r\n"
           "Call-ID: s1@127.0.0.1\r\n"
           "CSeq: 1 INVITE\r\n"
           "Contact: <sip:100@127.0.0.1:5070>\r\n"
           "Content-Type: application/sdp\r\n"
           "Content-Length: " +
           std::to_string(contentLength) +
           "\r\n"
           "\r\n" +
           body;
}

// For a message as received, where the stated length is that of the body in bytes, line ends
// included.
std::string inviteWith(const std::string& body) { return inviteWith(body, body.size()); }

// A typical audio offer whose media line is mediaLine.
std::string offerWith(const std::string& mediaLine) {
    // The media line is passed without its CRLF, which is added here, and an attribute line
    // follows it, so a replacement that runs past the end of the line shows up in toString(). With
    // "m=audio 49170 RTP/AVP 0" the offer is 132 bytes long, the number that some tests state
    // outright.
    return "v=0\r\n"
           "o=alice 2890844526 2890844526 IN IP4 127.0.0.1\r\n"
           "s=-\r\n"
           "c=IN IP4 127.0.0.1\r\n"
           "t=0 0\r\n" +
           mediaLine +
           "\r\n"
           "a=rtpmap:0 PCMU/8000\r\n";
}

// What constructing an SDP message from text throws: "none", the kind of
// conversion error, or "runtime_error: " and its text.
std::string thrownBy(const std::string& text) {
    // The two conversion errors derive from std::logic_error, so the runtime_error handler does
    // not take them. The handler for std::exception has to stay last, since placed earlier it
    // would catch all the others and their kind would be lost.
    try {
        SipSdpMessage m(text, phoneAddress());
        return "none";
    } catch (const std::invalid_argument&) {
        return "invalid_argument";
    } catch (const std::out_of_range&) {
        return "out_of_range";
    } catch (const std::runtime_error& e) {
        return std::string("runtime_error: ") + e.what();
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
}

}  // namespace

TEST(SipSdpMessageTest, TypicalOfferYieldsDescriptionLinesAndPort) {
    const std::string text = inviteWith(offerWith("m=audio 49170 RTP/AVP 0"));
    const SipSdpMessage m(text, phoneAddress());

    // The getters return the whole line with its "v=" or "o=" prefix but without the CRLF; only
    // the port is converted to a number.
    EXPECT_EQ("v=0", m.getVersion());
    EXPECT_EQ("o=alice 2890844526 2890844526 IN IP4 127.0.0.1", m.getOriginator());
    EXPECT_EQ("s=-", m.getSessionName());
    EXPECT_EQ("c=IN IP4 127.0.0.1", m.getConnectionInformation());
    EXPECT_EQ("t=0 0", m.getTime());
    EXPECT_EQ("m=audio 49170 RTP/AVP 0", m.getMedia());
    EXPECT_EQ(49170, m.getRtpPort());
    // The SIP part is read as for any message, and the text is kept as is.
    EXPECT_EQ("INVITE", m.getType());
    EXPECT_EQ("100", m.getFromNumber());
    EXPECT_EQ("Content-Length: 132", m.getContentLength());
    EXPECT_EQ(text, m.toString());
}

// The field runs from the first blank to the next one, or to the end of the line, and is converted
// as std::stoi does it: leading white space and a plus sign are accepted, and reading stops at the
// first character that is no digit, so "49170/2" gives 49170. The last row shows that the limit is
// that of int, not the 65535 of a UDP port.
TEST(SipSdpMessageTest, PortIsTheDecimalFieldAfterTheFirstBlank) {
    const struct {
        const char* name;
        std::string mediaLine;
        int port;
    } rows[] = {
        {"usual media line", "m=audio 49170 RTP/AVP 0", 49170},
        {"port with slash and count", "m=audio 49170/2 RTP/AVP 0", 49170},
        {"leading zeros", "m=audio 049170 RTP/AVP 0", 49170},
        {"plus sign", "m=audio +5004 RTP/AVP 0", 5004},
        {"tab before the digits", "m=audio \t5004 RTP/AVP 0", 5004},
        {"port is the last field", "m=audio 5004", 5004},
        {"port 0", "m=audio 0 RTP/AVP 0", 0},
        {"largest int", "m=audio 2147483647 RTP/AVP 0", 2147483647},
    };
    for (const auto& row : rows) {
        const SipSdpMessage m(inviteWith(offerWith(row.mediaLine)), phoneAddress());
        EXPECT_EQ(row.mediaLine, m.getMedia()) << row.name;
        EXPECT_EQ(row.port, m.getRtpPort()) << row.name;
    }
}

// Line and port have to come from the same media line: the video line replaces both values of the
// audio line before it.
TEST(SipSdpMessageTest, LastMediaLineWins) {
    const SipSdpMessage m(inviteWith("v=0\r\n"
                                     "o=alice 1 1 IN IP4 127.0.0.1\r\n"
                                     "s=-\r\n"
                                     "c=IN IP4 127.0.0.1\r\n"
                                     "t=0 0\r\n"
                                     "m=audio 49170 RTP/AVP 0\r\n"
                                     "a=rtpmap:0 PCMU/8000\r\n"
                                     "m=video 51372 RTP/AVP 31\r\n"
                                     "a=rtpmap:31 H261/90000\r\n"),
                          phoneAddress());
    EXPECT_EQ("m=video 51372 RTP/AVP 31", m.getMedia());
    EXPECT_EQ(51372, m.getRtpPort());
}

// With two blanks the field between them is empty, which cannot be converted, unlike the tab row
// above, where digits follow within the field. A bad port in the first of two media lines fails
// although the last would win, so each line is converted as it is met. The final row has no CRLF
// after its bad line: a line counts only once it is ended, even when Content-Length covers it.
TEST(SipSdpMessageTest, UnconvertiblePortFailsConstruction) {
    const struct {
        const char* name;
        std::string text;
        std::string thrown;
    } rows[] = {
        {"two blanks after the media type", inviteWith(offerWith("m=audio  49170 RTP/AVP 0")),
         "invalid_argument"},
        {"port not a number", inviteWith(offerWith("m=audio port RTP/AVP 0")), "invalid_argument"},
        {"media line without a blank", inviteWith(offerWith("m=audio")), "invalid_argument"},
        {"attribute holding m= is no media line", inviteWith(offerWith("a=mid:m=audio")), "none"},
        {"one beyond the int range", inviteWith(offerWith("m=audio 2147483648 RTP/AVP 0")),
         "out_of_range"},
        {"far beyond the int range",
         inviteWith(offerWith("m=audio 99999999999999999999 RTP/AVP 0")), "out_of_range"},
        {"bad first of two media lines",
         inviteWith(offerWith("m=audio x RTP/AVP 0") + "m=video 51372 RTP/AVP 31\r\n"),
         "invalid_argument"},
        {"invalid SIP part is reported before the port",
         "INVITE sip:200@127.0.0.1 SIP/2.0\r\n"
         "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK1\r\n"
         "From: <sip:100@127.0.0.1>;tag=a\r\n"
         "To: <sip:200@127.0.0.1>\r\n"
         "Call-ID: s1@127.0.0.1\r\n"
         "CSeq: 1 INVITE\r\n"
         "Content-Type: application/sdp\r\n"
         "\r\n"
         "v=0\r\n"
         "m=audio x RTP/AVP 0\r\n",
         "runtime_error: Invalid message."},
        {"bad port after the last CRLF is not read",
         inviteWith(offerWith("m=audio 49170 RTP/AVP 0") + "m=audio x RTP/AVP 0"), "none"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.thrown, thrownBy(row.text)) << row.name;
    }
}

TEST(SipSdpMessageTest, DescriptionIsReadFromTheBodyWhenTheContentTypeIsSdp) {
    // Headers holding "v=", "s=" or "m=" are headers; the body is read only
    // when the Content-Type says application/sdp, and then only its lines
    // that begin with "v=", "m=", ...
    const std::string body =
        "v=0\r\n"
        "s=-\r\n"
        "a=x-alt:m=1 6000\r\n"
        " m=audio 7000 RTP/AVP 0\r\n"
        "m=audio 49170 RTP/AVP 0\r\n"
        "a=mid:m=x\r\n";
    // The type is compared without regard to case and up to its end or a parameter, so
    // "application/sdpx" does not match. A line that begins with a blank continues the header
    // before it, which makes the folded row a Subject and leaves the message without a
    // Content-Type.
    const struct {
        const char* name;
        std::string contentType;
        bool read;
    } rows[] = {
        {"application/sdp", "Content-Type: application/sdp", true},
        {"other case", "Content-Type: Application/SDP", true},
        {"with a parameter", "Content-Type: application/sdp; charset=utf-8", true},
        {"without blanks", "content-type:application/sdp", true},
        {"compact form", "c: application/sdp", true},
        {"another type", "Content-Type: text/plain", false},
        {"a longer type", "Content-Type: application/sdpx", false},
        {"no Content-Type, SDP in Accept", "Accept: application/sdp", false},
        {"a folded line is no Content-Type", "Subject: x\r\n Content-Type: application/sdp", false},
    };
    for (const auto& row : rows) {
        const std::string text =
            "INVITE sip:200@127.0.0.1 SIP/2.0\r\n"
            "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK1\r\n"
            "From: <sip:100@127.0.0.1>;tag=a\r\n"
            "To: <sip:200@127.0.0.1>\r\n"
            "Call-ID: s1@127.0.0.1\r\n"
            "CSeq: 1 INVITE\r\n"
            "Contact: <sip:100@127.0.0.1:5070>;expires=60\r\n"
            "Subject: conv=7 today, m=audio 1 x\r\n" +
            row.contentType + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        const SipSdpMessage m(text, phoneAddress());
        // The headers are laid out to give wrong values if they were searched: "conv=7" holds
        // "v=7", "expires=60" holds "s=60" and the Subject holds a media line with port 1. In the
        // body, "a=mid:m=x" comes after the real media line, where taking it for one would fail
        // the construction.
        EXPECT_EQ(row.read ? "v=0" : "", m.getVersion()) << row.name;
        EXPECT_EQ(row.read ? "s=-" : "", m.getSessionName()) << row.name;
        EXPECT_EQ(row.read ? "m=audio 49170 RTP/AVP 0" : "", m.getMedia()) << row.name;
        EXPECT_EQ(row.read ? 49170 : 0, m.getRtpPort()) << row.name;
        EXPECT_EQ("", m.getOriginator()) << row.name;
        EXPECT_EQ(text, m.toString()) << row.name;
    }
}

// Port 0 alone does not tell a missing media line from one that states port 0; getMedia() does,
// being empty only in the first case.
TEST(SipSdpMessageTest, MissingDescriptionOrMediaLineLeavesEmptyFieldsAndPortZero) {
    const SipSdpMessage noBody(
        "OPTIONS sip:200@127.0.0.1 SIP/2.0\r\n"
        "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK1\r\n"
        "From: <sip:100@127.0.0.1>;tag=a\r\n"
        "To: <sip:200@127.0.0.1>\r\n"
        "Call-ID: s1@127.0.0.1\r\n"
        "CSeq: 1 OPTIONS\r\n"
        "Accept: application/sdp\r\n"
        "Content-Length: 0\r\n"
        "\r\n",
        phoneAddress());
    EXPECT_EQ("", noBody.getVersion());
    EXPECT_EQ("", noBody.getOriginator());
    EXPECT_EQ("", noBody.getSessionName());
    EXPECT_EQ("", noBody.getConnectionInformation());
    EXPECT_EQ("", noBody.getTime());
    EXPECT_EQ("", noBody.getMedia());
    EXPECT_EQ(0, noBody.getRtpPort());

    const SipSdpMessage noMedia(inviteWith("v=0\r\n"
                                           "o=alice 1 1 IN IP4 127.0.0.1\r\n"
                                           "s=-\r\n"
                                           "c=IN IP4 127.0.0.1\r\n"
                                           "t=0 0\r\n"),
                                phoneAddress());
    EXPECT_EQ("v=0", noMedia.getVersion());
    EXPECT_EQ("t=0 0", noMedia.getTime());
    EXPECT_EQ("", noMedia.getMedia());
    EXPECT_EQ(0, noMedia.getRtpPort());
}

// The port's decimal text is looked up in the media line and its first occurrence replaced. For
// "08000" the port is 8000, so "8000" is found behind the zero and the result for 9000 is "09000".
// In "m=audio 0 RTP/AVP 0" the port comes before the format, so the format 0 stays.
TEST(SipSdpMessageTest, SetRtpPortRewritesPortDigitsInMediaLine) {
    const struct {
        const char* name;
        std::string mediaLine;
        int port;
        std::string rewritten;
    } rows[] = {
        {"same number of digits", "m=audio 49170 RTP/AVP 0", 49172, "m=audio 49172 RTP/AVP 0"},
        {"more digits", "m=audio 8000 RTP/AVP 0", 49170, "m=audio 49170 RTP/AVP 0"},
        {"fewer digits", "m=audio 49170 RTP/AVP 0", 4000, "m=audio 4000 RTP/AVP 0"},
        {"leading zeros stay", "m=audio 08000 RTP/AVP 0", 9000, "m=audio 09000 RTP/AVP 0"},
        {"plus sign stays", "m=audio +8000 RTP/AVP 0", 9000, "m=audio +9000 RTP/AVP 0"},
        {"port 0 before format 0", "m=audio 0 RTP/AVP 0", 5004, "m=audio 5004 RTP/AVP 0"},
        {"slash and count stay", "m=audio 49170/2 RTP/AVP 0", 50000, "m=audio 50000/2 RTP/AVP 0"},
    };
    for (const auto& row : rows) {
        const std::string body = offerWith(row.mediaLine);
        SipSdpMessage m(inviteWith(body), phoneAddress());
        m.setRtpPort(row.port);

        EXPECT_EQ(row.port, m.getRtpPort()) << row.name;
        EXPECT_EQ(row.rewritten, m.getMedia()) << row.name;
        // Content-Length keeps the length of the original body.
        EXPECT_EQ(inviteWith(offerWith(row.rewritten), body.size()), m.toString()) << row.name;
        EXPECT_EQ("Content-Length: " + std::to_string(body.size()), m.getContentLength())
            << row.name;
    }
}

TEST(SipSdpMessageTest, SetMediaReplacesLineAndKeepsPort) {
    SipSdpMessage m(inviteWith(offerWith("m=audio 49170 RTP/AVP 0")), phoneAddress());
    m.setMedia("m=audio 49170 RTP/AVP 0 8 101");
    EXPECT_EQ("m=audio 49170 RTP/AVP 0 8 101", m.getMedia());
    EXPECT_EQ(49170, m.getRtpPort());
    EXPECT_EQ(inviteWith(offerWith("m=audio 49170 RTP/AVP 0 8 101"), 132), m.toString());

    // The port is not read again from the new line: it stays 49170 although the line now says
    // 7078. This second call also shows that the line set by the first one is found in the text
    // and replaced.
    m.setMedia("m=audio 7078 RTP/AVP 0");
    EXPECT_EQ(49170, m.getRtpPort());
    EXPECT_EQ(inviteWith(offerWith("m=audio 7078 RTP/AVP 0"), 132), m.toString());
}

TEST(SipSdpMessageTest, NothingToReplaceLeavesTextUnchanged) {
    const std::string noMedia = inviteWith("v=0\r\n"
                                           "o=alice 1 1 IN IP4 127.0.0.1\r\n"
                                           "s=-\r\n"
                                           "t=0 0\r\n");
    const std::string noDescription = inviteWith("");
    // -05 reads as -5, whose text "-5" is not in the line.
    const std::string portTextNotInLine = inviteWith(offerWith("m=audio -05 RTP/AVP 0"));

    // The texts are held by reference, so the strings above have to outlive the table.
    const struct {
        const char* name;
        const std::string& text;
        bool hasMedia;
    } rows[] = {
        {"no media line", noMedia, false},
        {"no description", noDescription, false},
        {"port text not in the media line", portTextNotInLine, true},
    };
    for (const auto& row : rows) {
        SipSdpMessage m(row.text, phoneAddress());
        m.setRtpPort(5004);
        EXPECT_EQ(row.text, m.toString()) << row.name << ": setRtpPort";
        // Only messages without a media line are checked here, as setMedia would rightly replace
        // the line of the third row. It runs on the object that setRtpPort has already been called
        // on, so neither call may add a line.
        if (!row.hasMedia) {
            m.setMedia("m=audio 5004 RTP/AVP 0");
            EXPECT_EQ(row.text, m.toString()) << row.name << ": setMedia";
        }
    }
}
