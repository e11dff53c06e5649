/*
 * Pins down how SipMessage reads, exposes and edits the text of a SIP message. A message is built
 * from text and a source address and throws when a required header line is missing; getters then
 * return whole lines without their CRLF, numbers cut from URIs, or the full text. Setters swap one
 * line in place, after which the other lines must still be found, and rewrite() must give the same
 * result in one pass. Many tests are tables whose rows carry member pointers, with helpers that
 * build small valid messages around the line under test.
 */
#include "korvalin/voip/sip/Message.h"
#include "korvalin/voip/sip/SdpMessage.h"

#include "Sockets.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using KORVALIN::VOIP::SIP::SipMessage;
using namespace std::string_literals;

namespace {

sockaddr_in phoneAddress() { return korvalin_test::udpAddress(5070); }

// What constructing a message from text does: "" when it succeeds, otherwise
// the exception's text (prefixed with its kind when it is not runtime_error).
std::string constructionError(const std::string& text) {
    // runtime_error derives from std::exception, so its handler must come first; in the other
    // order each failure would come back with the prefix and never match the bare text.
    try {
        SipMessage m(text, phoneAddress());
        return "";
    } catch (const std::runtime_error& e) {
        return e.what();
    } catch (const std::exception& e) {
        return "other exception: "s + e.what();
    }
}

// Lines joined with CRLF, each line terminated.
std::string joinLines(const std::vector<std::string>& lines) {
    // An empty string in the list becomes a bare CRLF, the empty line that ends a header section,
    // so a list ending in "" gives a complete message head. An empty list gives an empty text.
    std::string text;
    for (const auto& l : lines) {
        text += l + "\r\n";
    }
    return text;
}

using Getter = std::string (SipMessage::*)() const;
using Setter = void (SipMessage::*)(std::string_view);

}  // namespace

// ---------------------------------------------------------------- getters

TEST(SipMessageTest, GettersReturnWholeLinesNumbersAndSource) {
    // The line getters keep the header name in what they return, while the numbers come without
    // sip: and the host. Max-Forwards is read by no getter below but must still come back in
    // toString().
    const std::string text =
        "INVITE sip:200@127.0.0.1 SIP/2.0\r\n"
        "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK776asdhds\r\n"
        "Max-Forwards: 70\r\n"
        "From: \"Alice\" <sip:100@127.0.0.1>;tag=1928301774\r\n"
        "To: <sip:200@127.0.0.1>\r\n"
        "Call-ID: a84b4c76e66710@127.0.0.1\r\n"
        "CSeq: 314159 INVITE\r\n"
        "Contact: <sip:100@127.0.0.1:5070>\r\n"
        "Content-Length: 0\r\n"
        "\r\n";
    // This address and port appear nowhere in the text, so getSource() can pass only by returning
    // what the constructor was given. The braces zero the remaining fields.
    sockaddr_in src{};
    src.sin_family = AF_INET;
    src.sin_port = htons(5999);
    src.sin_addr.s_addr = inet_addr("10.1.2.3");

    const SipMessage m(text, src);

    EXPECT_EQ("INVITE", m.getType());
    EXPECT_EQ("INVITE sip:200@127.0.0.1 SIP/2.0", m.getHeader());
    EXPECT_EQ("Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK776asdhds", m.getVia());
    EXPECT_EQ("From: \"Alice\" <sip:100@127.0.0.1>;tag=1928301774", m.getFrom());
    EXPECT_EQ("100", m.getFromNumber());
    EXPECT_EQ("To: <sip:200@127.0.0.1>", m.getTo());
    EXPECT_EQ("200", m.getToNumber());
    EXPECT_EQ("Call-ID: a84b4c76e66710@127.0.0.1", m.getCallID());
    EXPECT_EQ("CSeq: 314159 INVITE", m.getCSeq());
    EXPECT_EQ("Contact: <sip:100@127.0.0.1:5070>", m.getContact());
    EXPECT_EQ("100", m.getContactNumber());
    EXPECT_EQ("Content-Length: 0", m.getContentLength());
    EXPECT_EQ(text, m.toString());

    const sockaddr_in got = m.getSource();
    EXPECT_EQ(AF_INET, got.sin_family);
    EXPECT_EQ(htons(5999), got.sin_port);
    EXPECT_EQ(inet_addr("10.1.2.3"), got.sin_addr.s_addr);
}

// A start line that begins with SIP/2.0 is a response and its whole text is the type, reason
// phrase included, so 180 Ringing and 180 Klingelt are different types. Otherwise the type is what
// stands before the first blank, or the whole line without one: "sip/2.0 200 OK" gives "sip/2.0",
// since the comparison minds letter case.
TEST(SipMessageTest, TypeIsMethodOrWholeStatusLine) {
    // Only the start line varies; the header lines make every row valid.
    const std::string headers =
        "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK1\r\n"
        "From: <sip:100@127.0.0.1>;tag=a\r\n"
        "To: <sip:200@127.0.0.1>\r\n"
        "Call-ID: t1@127.0.0.1\r\n"
        "CSeq: 1 INVITE\r\n"
        "Contact: <sip:100@127.0.0.1:5070>\r\n"
        "\r\n";
    const struct {
        const char* name;
        // An empty value puts a CRLF at the very beginning of the text; that still counts as a
        // start line, and the header lines follow it as usual.
        std::string startLine;
        std::string type;
    } rows[] = {
        {"REGISTER request", "REGISTER sip:127.0.0.1 SIP/2.0", "REGISTER"},
        {"BYE request", "BYE sip:200@127.0.0.1 SIP/2.0", "BYE"},
        {"method written in lower case", "invite sip:200@127.0.0.1 SIP/2.0", "invite"},
        {"180 response", "SIP/2.0 180 Ringing", "SIP/2.0 180 Ringing"},
        {"same code, other reason phrase", "SIP/2.0 180 Klingelt", "SIP/2.0 180 Klingelt"},
        {"486 response", "SIP/2.0 486 Busy Here", "SIP/2.0 486 Busy Here"},
        {"start line without a blank", "OPTIONS", "OPTIONS"},
        {"bare SIP/2.0", "SIP/2.0", "SIP/2.0"},
        {"lower-case version is no response", "sip/2.0 200 OK", "sip/2.0"},
        {"empty start line", "", ""},
    };
    for (const auto& row : rows) {
        // The shared headers hold a Contact, which the REGISTER row needs to be accepted. Their
        // CSeq says INVITE for the REGISTER and BYE rows too, so construction must not compare it
        // with the start line.
        const SipMessage m(row.startLine + "\r\n" + headers, phoneAddress());
        EXPECT_EQ(row.type, m.getType()) << row.name;
        EXPECT_EQ(row.startLine, m.getHeader()) << row.name;
    }
}

// ---------------------------------------------------------- classification

namespace {

// A BYE whose header section is the given lines, with a body after it.
std::string byeWith(const std::vector<std::string>& headerLines, const std::string& body = "") {
    // The CRLF after the joined lines is the empty line that separates headers from body. A BYE
    // needs no Contact, so a row can leave that line out or choose its own.
    return "BYE sip:200@127.0.0.1 SIP/2.0\r\n" + joinLines(headerLines) + "\r\n" + body;
}

// These five are the header lines a BYE cannot do without; a row may swap or reorder them and
// still constructs as long as each name is there in some form.
const std::string VIA = "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK1";
const std::string FROM = "From: <sip:100@127.0.0.1>;tag=a";
const std::string TO = "To: <sip:200@127.0.0.1>;tag=b";
const std::string CALL_ID = "Call-ID: c1@127.0.0.1";
const std::string CSEQ = "CSeq: 2 BYE";

}  // namespace

// A line counts as a header when it ends in CRLF, lies before the empty line, starts without a
// blank and has a colon; its name is then compared as a whole, with blanks before the colon
// dropped. A Refer-To with sip:300 ahead of the To line thus must not answer getToNumber(). When a
// name occurs twice the first line wins, also across the long and the compact form, as with From
// and f.
TEST(SipMessageTest, HeaderLinesAreFoundByTheirName) {
    // Each row: a message, a getter, the line it must return. Names in any
    // case and compact forms count; a name that only contains "To", "Via" or
    // "Contact", and the body, do not.
    const struct {
        const char* name;
        // About the row with a lone CR in the name: CR is 0x0D and the dash 0x2D, so they differ
        // just in bit 0x20, the bit that separates upper from lower case letters. A comparison
        // that sets this bit on both characters without checking for letters would take the names
        // as equal and return the wrong line.
        std::string text;
        Getter getter;
        // An empty string stands for a line that was not found, as in the row whose Content-Length
        // lacks its CRLF.
        std::string expected;
    } rows[] = {
        {"display name holding Via stays the From line",
         byeWith({VIA, "From: \"Silvia Via Roma\" <sip:100@127.0.0.1>;tag=a", TO, CALL_ID, CSEQ}),
         &SipMessage::getFrom, "From: \"Silvia Via Roma\" <sip:100@127.0.0.1>;tag=a"},
        {"and does not replace the Via line",
         byeWith({VIA, "From: \"Silvia Via Roma\" <sip:100@127.0.0.1>;tag=a", TO, CALL_ID, CSEQ}),
         &SipMessage::getVia, VIA},
        {"Call-ID holding To", byeWith({VIA, FROM, TO, "Call-ID: a8fTo3kq@host", CSEQ}),
         &SipMessage::getTo, TO},
        {"Subject after the To line", byeWith({VIA, FROM, TO, CALL_ID, CSEQ, "Subject: Tomorrow"}),
         &SipMessage::getToNumber, "200"},
        {"Refer-To before the To line",
         byeWith({VIA, FROM, "Refer-To: <sip:300@127.0.0.1>", TO, CALL_ID, CSEQ}),
         &SipMessage::getToNumber, "200"},
        {"Reply-To and P-Asserted-Identity are other headers",
         byeWith({VIA, FROM, "Reply-To: <sip:301@h>", "P-Asserted-Identity: <sip:302@h>", TO, CALL_ID,
                  CSEQ}),
         &SipMessage::getTo, TO},
        {"Accept-Contact after the Contact line",
         byeWith({VIA, FROM, TO, CALL_ID, CSEQ, "Contact: <sip:100@127.0.0.1:5070>",
                  "Accept-Contact: *;audio"}),
         &SipMessage::getContact, "Contact: <sip:100@127.0.0.1:5070>"},
        {"a number that is a name: sip:Tomas@",
         byeWith({VIA, FROM, TO, CALL_ID, CSEQ, "Contact: <sip:Tomas@127.0.0.1:5070>"}),
         &SipMessage::getContactNumber, "Tomas"},
        {"To stays the To line next to sip:Tomas@",
         byeWith({VIA, FROM, TO, CALL_ID, CSEQ, "Contact: <sip:Tomas@127.0.0.1:5070>"}),
         &SipMessage::getTo, TO},
        {"names in upper case",
         byeWith({"VIA: a", "FROM: <sip:100@h>", "TO: <sip:200@h>", "CALL-ID: x", "CSEQ: 2 BYE"}),
         &SipMessage::getCallID, "CALL-ID: x"},
        {"names in lower case",
         byeWith({"via: a", "from: <sip:100@h>", "to: <sip:200@h>", "call-id: x", "cseq: 2 BYE"}),
         &SipMessage::getToNumber, "200"},
        {"names in mixed case", byeWith({"vIa: a", "fRoM: <sip:100@h>", "tO: <sip:200@h>", "Call-Id: x", "cSeQ: 2 BYE"}),
         &SipMessage::getFromNumber, "100"},
        {"compact forms", byeWith({"v: a", "f: <sip:100@h>", "t: <sip:200@h>", "i: x", CSEQ, "m: <sip:100@h>", "l: 0"}),
         &SipMessage::getContact, "m: <sip:100@h>"},
        {"compact forms in upper case", byeWith({"V: a", "F: <sip:100@h>", "T: <sip:200@h>", "I: x", CSEQ, "L: 0"}),
         &SipMessage::getContentLength, "L: 0"},
        {"blanks between name and colon", byeWith({"Via  : a", FROM, "To\t: <sip:200@h>", CALL_ID, CSEQ}),
         &SipMessage::getToNumber, "200"},
        {"the first Via counts", byeWith({VIA, "Via: SIP/2.0/UDP proxy;branch=z9hG4bK2", FROM, TO, CALL_ID, CSEQ}),
         &SipMessage::getVia, VIA},
        {"the first of two From lines counts", byeWith({VIA, FROM, "f: <sip:101@h>", TO, CALL_ID, CSEQ}),
         &SipMessage::getFromNumber, "100"},
        {"a body line is no header line",
         byeWith({VIA, FROM, TO, CALL_ID, CSEQ, "Content-Length: 36"}, "To: <sip:999@h>\r\nCSeq in the body\r\n"),
         &SipMessage::getToNumber, "200"},
        {"a folded line is no header of its own",
         byeWith({VIA, FROM, "Subject: hello", " To: <sip:999@h>", TO, CALL_ID, CSEQ}), &SipMessage::getToNumber,
         "200"},
        {"a line without a colon is no header",
         byeWith({VIA, FROM, "To <sip:999@h>", TO, CALL_ID, CSEQ}), &SipMessage::getTo, TO},
        {"an unterminated last line is not read",
         "BYE sip:200@127.0.0.1 SIP/2.0\r\n" + joinLines({VIA, FROM, TO, CALL_ID, CSEQ}) + "Content-Length: 0",
         &SipMessage::getContentLength, ""},
        {"Content-Type, long form", byeWith({VIA, FROM, TO, CALL_ID, CSEQ, "Content-Type: text/plain"}),
         &SipMessage::getContentType, "Content-Type: text/plain"},
        {"Content-Type, compact form", byeWith({VIA, FROM, TO, CALL_ID, CSEQ, "c: application/sdp"}),
         &SipMessage::getContentType, "c: application/sdp"},
        {"a name with a lone CR where Call-ID has its dash is another name",
         byeWith({VIA, FROM, TO, "Call\rID: wrong", CALL_ID, CSEQ}), &SipMessage::getCallID, CALL_ID},
    };
    for (const auto& row : rows) {
        const SipMessage m(row.text, phoneAddress());
        EXPECT_EQ(row.expected, (m.*row.getter)()) << row.name;
        EXPECT_EQ(row.text, m.toString()) << row.name;
    }
}

// ---------------------------------------------------------------- validity

TEST(SipMessageTest, ValidTextsConstruct) {
    // Via, From, To, Call-ID and CSeq are required; Contact comes on top of them for requests
    // whose method is exactly INVITE or REGISTER. A response has its status line as type and a
    // lower-case invite is another method, so both pass without it. Content-Length is neither
    // needed nor compared: 999 is accepted over a two-byte body. The row with the empty start line
    // also shows that the header section may end with the text.
    const struct {
        const char* name;
        std::string text;
    } kValid[] = {
        {"BYE without Contact",
         "BYE sip:200@127.0.0.1 SIP/2.0\r\n"
         "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK1\r\n"
         "From: <sip:100@127.0.0.1>;tag=a\r\n"
         "To: <sip:200@127.0.0.1>;tag=b\r\n"
         "Call-ID: c1@127.0.0.1\r\n"
         "CSeq: 2 BYE\r\n"
         "Content-Length: 0\r\n"
         "\r\n"},
        {"response to INVITE without Contact",
         "SIP/2.0 200 OK\r\n"
         "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK1\r\n"
         "From: <sip:100@127.0.0.1>;tag=a\r\n"
         "To: <sip:200@127.0.0.1>;tag=b\r\n"
         "Call-ID: c1@127.0.0.1\r\n"
         "CSeq: 1 INVITE\r\n"
         "\r\n"},
        {"INVITE without Content-Length",
         "INVITE sip:200@127.0.0.1 SIP/2.0\r\n"
         "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK1\r\n"
         "From: <sip:100@127.0.0.1>;tag=a\r\n"
         "To: <sip:200@127.0.0.1>\r\n"
         "Call-ID: c1@127.0.0.1\r\n"
         "CSeq: 1 INVITE\r\n"
         "Contact: <sip:100@127.0.0.1:5070>\r\n"
         "\r\n"},
        {"Content-Length not compared with the body",
         "MESSAGE sip:200@127.0.0.1 SIP/2.0\r\n"
         "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK1\r\n"
         "From: <sip:100@127.0.0.1>;tag=a\r\n"
         "To: <sip:200@127.0.0.1>\r\n"
         "Call-ID: c1@127.0.0.1\r\n"
         "CSeq: 1 MESSAGE\r\n"
         "Content-Length: 999\r\n"
         "\r\n"
         "hi"},
        {"lower-case invite needs no Contact",
         "invite sip:200@127.0.0.1 SIP/2.0\r\n"
         "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK1\r\n"
         "From: <sip:100@127.0.0.1>;tag=a\r\n"
         "To: <sip:200@127.0.0.1>\r\n"
         "Call-ID: c1@127.0.0.1\r\n"
         "CSeq: 1 INVITE\r\n"
         "\r\n"},
        {"empty start line",
         "\r\n"
         "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK1\r\n"
         "From: <sip:100@127.0.0.1>;tag=a\r\n"
         "To: <sip:200@127.0.0.1>\r\n"
         "Call-ID: c1@127.0.0.1\r\n"
         "CSeq: 1 OPTIONS\r\n"},
        {"INVITE whose Contact line holds To",
         "INVITE sip:200@127.0.0.1 SIP/2.0\r\n"
         "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK1\r\n"
         "From: <sip:100@127.0.0.1>;tag=a\r\n"
         "To: <sip:200@127.0.0.1>\r\n"
         "Call-ID: c1@127.0.0.1\r\n"
         "CSeq: 1 INVITE\r\n"
         "Contact: \"Tom\" <sip:100@127.0.0.1:5070>\r\n"
         "\r\n"},
        {"compact header names",
         "INVITE sip:200@127.0.0.1 SIP/2.0\r\n"
         "v: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK1\r\n"
         "f: <sip:100@127.0.0.1>;tag=a\r\n"
         "t: <sip:200@127.0.0.1>\r\n"
         "i: c1@127.0.0.1\r\n"
         "CSeq: 1 INVITE\r\n"
         "m: <sip:100@127.0.0.1:5070>\r\n"
         "\r\n"},
        {"lower-case header names",
         "REGISTER sip:127.0.0.1 SIP/2.0\r\n"
         "via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK1\r\n"
         "from: <sip:100@127.0.0.1>;tag=a\r\n"
         "to: <sip:100@127.0.0.1>\r\n"
         "call-id: c1@127.0.0.1\r\n"
         "cseq: 2 REGISTER\r\n"
         "contact: <sip:100@127.0.0.1:5070>\r\n"
         "\r\n"},
    };
    for (const auto& row : kValid) {
        EXPECT_EQ("", constructionError(row.text)) << row.name;
    }
}

// The first seven rows each leave out a single required line. A line counts only with its CRLF, so
// a final CSeq without one is missing, and a text with bare line feeds has no complete line at
// all. Lines after the first empty line are body, so the REGISTER row has none of its required
// headers although they all stand in the text.
TEST(SipMessageTest, InvalidTextsThrowInvalidMessage) {
    const struct {
        const char* name;
        std::string text;
    } kInvalid[] = {
        {"no Via",
         "BYE sip:200@127.0.0.1 SIP/2.0\r\n"
         "From: <sip:100@127.0.0.1>;tag=a\r\n"
         "To: <sip:200@127.0.0.1>;tag=b\r\n"
         "Call-ID: c1@127.0.0.1\r\n"
         "CSeq: 2 BYE\r\n"
         "\r\n"},
        {"no From",
         "BYE sip:200@127.0.0.1 SIP/2.0\r\n"
         "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK1\r\n"
         "To: <sip:200@127.0.0.1>;tag=b\r\n"
         "Call-ID: c1@127.0.0.1\r\n"
         "CSeq: 2 BYE\r\n"
         "\r\n"},
        {"no To",
         "BYE sip:200@127.0.0.1 SIP/2.0\r\n"
         "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK1\r\n"
         "From: <sip:100@127.0.0.1>;tag=a\r\n"
         "Call-ID: c1@127.0.0.1\r\n"
         "CSeq: 2 BYE\r\n"
         "\r\n"},
        {"no Call-ID",
         "BYE sip:200@127.0.0.1 SIP/2.0\r\n"
         "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK1\r\n"
         "From: <sip:100@127.0.0.1>;tag=a\r\n"
         "To: <sip:200@127.0.0.1>;tag=b\r\n"
         "CSeq: 2 BYE\r\n"
         "\r\n"},
        {"no CSeq",
         "BYE sip:200@127.0.0.1 SIP/2.0\r\n"
         "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK1\r\n"
         "From: <sip:100@127.0.0.1>;tag=a\r\n"
         "To: <sip:200@127.0.0.1>;tag=b\r\n"
         "Call-ID: c1@127.0.0.1\r\n"
         "\r\n"},
        {"INVITE without Contact",
         "INVITE sip:200@127.0.0.1 SIP/2.0\r\n"
         "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK1\r\n"
         "From: <sip:100@127.0.0.1>;tag=a\r\n"
         "To: <sip:200@127.0.0.1>\r\n"
         "Call-ID: c1@127.0.0.1\r\n"
         "CSeq: 1 INVITE\r\n"
         "Content-Length: 0\r\n"
         "\r\n"},
        {"REGISTER without Contact",
         "REGISTER sip:127.0.0.1 SIP/2.0\r\n"
         "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK1\r\n"
         "From: <sip:100@127.0.0.1>;tag=a\r\n"
         "To: <sip:100@127.0.0.1>\r\n"
         "Call-ID: c1@127.0.0.1\r\n"
         "CSeq: 1 REGISTER\r\n"
         "\r\n"},
        {"required line only after the last CRLF",
         "BYE sip:200@127.0.0.1 SIP/2.0\r\n"
         "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK1\r\n"
         "From: <sip:100@127.0.0.1>;tag=a\r\n"
         "To: <sip:200@127.0.0.1>;tag=b\r\n"
         "Call-ID: c1@127.0.0.1\r\n"
         "CSeq: 2 BYE"},
        {"bare line feeds",
         "BYE sip:200@127.0.0.1 SIP/2.0\n"
         "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK1\n"
         "From: <sip:100@127.0.0.1>;tag=a\n"
         "To: <sip:200@127.0.0.1>;tag=b\n"
         "Call-ID: c1@127.0.0.1\n"
         "CSeq: 2 BYE\n"
         "\n"},
        {"only CRLFs", "\r\n\r\n\r\n\r\n"},
        {"empty text", ""},
        {"REGISTER whose required lines are all in the body",
         "REGISTER sip:127.0.0.1 SIP/2.0\r\n"
         "\r\n"
         "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK1\r\n"
         "From: <sip:100@127.0.0.1>;tag=a\r\n"
         "To: <sip:100@127.0.0.1>\r\n"
         "Call-ID: c1@127.0.0.1\r\n"
         "CSeq: 1 REGISTER\r\n"
         "Contact: <sip:100@127.0.0.1:5070>\r\n"},
        {"names that only contain the required ones",
         "BYE sip:200@127.0.0.1 SIP/2.0\r\n"
         "X-Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK1\r\n"
         "From: <sip:100@127.0.0.1>;tag=a\r\n"
         "Refer-To: <sip:200@127.0.0.1>\r\n"
         "Call-ID: c1@127.0.0.1\r\n"
         "CSeq: 2 BYE\r\n"
         "\r\n"},
    };
    for (const auto& row : kInvalid) {
        // The bare text checks the exception's kind as well: one that is not a runtime_error comes
        // back prefixed with "other exception: " and does not match, and a successful construction
        // gives an empty string.
        EXPECT_EQ("Invalid message.", constructionError(row.text)) << row.name;
    }
}

// ------------------------------------------------------- number extraction

TEST(SipMessageTest, NumberIsCutBetweenSipAndAt) {
    // The number starts after sip: and ends before the next @, or at the end of the line when
    // there is none, so a URI without a user part gives its host and what follows. The search for
    // @ begins after sip:, which is why the one in "a@b" does not matter. The text sips: does not
    // contain sip:, and the match minds letter case, so sips, tel and SIP give an empty number.
    const struct {
        const char* name;
        std::string fromLine;
        std::string number;
    } rows[] = {
        {"display name and bracketed URI", "From: \"Alice\" <sip:100@127.0.0.1>;tag=a", "100"},
        {"bare URI", "From: sip:100@127.0.0.1;tag=a", "100"},
        {"first of two URIs", "From: <sip:100@127.0.0.1>, <sip:101@127.0.0.1>", "100"},
        {"empty user part", "From: <sip:@127.0.0.1>;tag=a", ""},
        {"no @: rest of the line", "From: <sip:127.0.0.1:5070>;tag=a", "127.0.0.1:5070>;tag=a"},
        {"@ in the display name does not end the number", "From: \"a@b\" <sip:100@127.0.0.1>;tag=a", "100"},
        {"sips URI: no number", "From: <sips:100@127.0.0.1>;tag=a", ""},
        {"tel URI: no number", "From: <tel:+4930123456>;tag=a", ""},
        {"upper-case scheme: no number", "From: <SIP:100@127.0.0.1>;tag=a", ""},
        {"sip: at the end of the line", "From: sip:", ""},
    };
    for (const auto& row : rows) {
        // The From line is put in whole, so a row can leave out the brackets or the tag. The
        // constructor asks for the header's name and not for a usable URI, hence the rows without
        // a number still construct.
        const std::string text =
            "BYE sip:200@127.0.0.1 SIP/2.0\r\n"
            "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK1\r\n" +
            row.fromLine + "\r\n"
            "To: <sip:200@127.0.0.1>;tag=b\r\n"
            "Call-ID: c1@127.0.0.1\r\n"
            "CSeq: 2 BYE\r\n"
            "\r\n";
        const SipMessage m(text, phoneAddress());
        EXPECT_EQ(row.fromLine, m.getFrom()) << row.name;
        EXPECT_EQ(row.number, m.getFromNumber()) << row.name;
    }
}

// The number is the user part of the URI inside the brackets, whatever the
// display name before them holds, or else of the bare URI; alike in From, To
// and Contact lines, in the long and in the compact form.
TEST(SipMessageTest, NumberIsTheUserPartOfTheUriPastTheDisplayName) {
    const struct {
        const char* name;
        // A quoted name must be skipped as a unit, minding backslash escapes. In the C: row the
        // first backslash escapes the second, so the next quote closes the name; taken as escaped,
        // that quote would leave the name open and lose the number, as in the row whose quote is
        // never closed.
        std::string value;
        // When the brackets hold a sips: or tel: URI the result is empty; the search must not fall
        // back to the sip: text in the quotes.
        std::string number;
    } rows[] = {
        {"quoted display name holding a sip: URI", "\"sip:300@127.0.0.1\" <sip:100@127.0.0.1>;tag=a", "100"},
        {"quoted display name holding a bracketed URI", "\"<sip:300@127.0.0.1>\" <sip:100@127.0.0.1>;tag=a",
         "100"},
        {"quoted display name holding > before <", "\"> sip:300@x <\" <sip:100@127.0.0.1>", "100"},
        {"escaped quotes in the display name", R"("Bob \"<sip:300@x>\" sip:301@x" <sip:100@127.0.0.1>;tag=a)",
         "100"},
        {"an escaped backslash, then the closing quote", R"("C:\\" <sip:100@127.0.0.1>;tag=a)", "100"},
        {"quoted display name holding a comma and a semicolon", "\"Doe, John; sip:300@x\" <sip:100@127.0.0.1>",
         "100"},
        {"@ in the display name", "\"a@b\" <sip:100@127.0.0.1>;tag=a", "100"},
        {"unquoted display name", "Bob Smith <sip:100@127.0.0.1>;tag=a", "100"},
        {"unquoted display name that is a sip: URI", "sip:300@127.0.0.1 <sip:100@127.0.0.1>;tag=a", "100"},
        {"no blank before the bracket", "\"sip:300@x\"<sip:100@127.0.0.1>", "100"},
        {"URI parameters inside the brackets", "\"sip:300@x\" <sip:100@127.0.0.1:5070;transport=udp>", "100"},
        {"bare URI with parameters", "sip:100@127.0.0.1:5070;transport=udp;tag=a", "100"},
        {"bare URI with a quoted parameter", "sip:100@127.0.0.1;x=\"<sip:300@x>\"", "100"},
        {"bare URI, then a bracketed one", "sip:100@127.0.0.1, <sip:300@127.0.0.1>", "100"},
        {"a sips URI past the display name: no number", "\"sip:300@x\" <sips:100@127.0.0.1>", ""},
        {"a tel URI past the display name: no number", "\"sip:300@x\" <tel:+4930123456>", ""},
        {"a quoted display name alone: no number", "\"sip:300@127.0.0.1\"", ""},
        {"a quote never closed: no number", "\"sip:300@x <sip:100@127.0.0.1>", ""},
    };
    // Where each form's line goes among the lines of a BYE.
    const struct {
        const char* name;
        // Position in the list of lines built in the loop below: 1 is From, 2 is To, 5 is Contact.
        // Reordering that list needs these numbers changed with it.
        size_t index;
        Getter line;
        Getter number;
    } forms[] = {
        {"From", 1, &SipMessage::getFrom, &SipMessage::getFromNumber},
        {"f", 1, &SipMessage::getFrom, &SipMessage::getFromNumber},
        {"To", 2, &SipMessage::getTo, &SipMessage::getToNumber},
        {"t", 2, &SipMessage::getTo, &SipMessage::getToNumber},
        {"Contact", 5, &SipMessage::getContact, &SipMessage::getContactNumber},
        {"m", 5, &SipMessage::getContact, &SipMessage::getContactNumber},
    };
    for (const auto& row : rows) {
        for (const auto& form : forms) {
            // Built anew for each form, because one entry is overwritten. A BYE needs no Contact,
            // but entry 5 has to exist for the Contact forms to replace it.
            std::vector<std::string> lines = {VIA, FROM, TO, CALL_ID, CSEQ, "Contact: <sip:100@127.0.0.1:5070>"};
            lines[form.index] = std::string(form.name) + ": " + row.value;
            const SipMessage m(byeWith(lines), phoneAddress());
            EXPECT_EQ(lines[form.index], (m.*form.line)()) << row.name << ", " << form.name;
            EXPECT_EQ(row.number, (m.*form.number)()) << row.name << ", " << form.name;
        }
    }
}

TEST(SipMessageTest, WildcardContactHasEmptyNumber) {
    // REGISTER requires a Contact line and the star satisfies it, so the check is for the line's
    // presence, not for a URI in it. Without sip: in the line the number is empty.
    const SipMessage m(
        "REGISTER sip:127.0.0.1 SIP/2.0\r\n"
        "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK1\r\n"
        "From: <sip:100@127.0.0.1>;tag=a\r\n"
        "To: <sip:100@127.0.0.1>\r\n"
        "Call-ID: c1@127.0.0.1\r\n"
        "CSeq: 3 REGISTER\r\n"
        "Contact: *\r\n"
        "Expires: 0\r\n"
        "\r\n",
        phoneAddress());
    EXPECT_EQ("Contact: *", m.getContact());
    EXPECT_EQ("", m.getContactNumber());
}

// ----------------------------------------------------------------- setters

namespace {

// A message whose lines occur only once each, so every setter has exactly one
// place to write; index i of kLines is the line that kLineGetters[i] returns.
const std::vector<std::string> kLines = {
    "INVITE sip:200@127.0.0.1 SIP/2.0",
    "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK1",
    "From: <sip:100@127.0.0.1>;tag=f1",
    "To: <sip:200@127.0.0.1>",
    "Call-ID: c1@127.0.0.1",
    "CSeq: 1 INVITE",
    "Contact: <sip:100@127.0.0.1:5070>",
    "Content-Length: 0",
    "",
};
// Entry i must read line i of kLines, as the setter test indexes both with the same number. There
// are 8 getters for 9 lines: the last entry of kLines is the empty line that ends the header
// section, so loops have to be bounded by this array.
const Getter kLineGetters[] = {
    &SipMessage::getHeader, &SipMessage::getVia,     &SipMessage::getFrom,
    &SipMessage::getTo,     &SipMessage::getCallID,  &SipMessage::getCSeq,
    &SipMessage::getContact, &SipMessage::getContentLength,
};

}  // namespace

// The new lines differ in length from the old ones, so the lines behind them move: the new Via is
// 19 bytes longer and the new Call-ID 11 bytes shorter. The eight line getters are read again
// afterwards to show that each still finds its own line at the shifted place.
TEST(SipMessageTest, EachSetterReplacesItsLineInPlace) {
    const struct {
        const char* name;
        Setter setter;
        size_t index;
        // The whole new line with its header name but without CRLF; the setter must keep the
        // existing line end, or the joined expectation would not match.
        std::string value;
    } rows[] = {
        {"setHeader", &SipMessage::setHeader, 0, "SIP/2.0 200 OK"},
        {"setVia", &SipMessage::setVia, 1,
         "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK1;received=127.0.0.1"},
        {"setFrom", &SipMessage::setFrom, 2, "From: <sip:101@127.0.0.1>;tag=f1"},
        {"setTo", &SipMessage::setTo, 3, "To: <sip:200@127.0.0.1>;tag=t9"},
        {"setCallID (shorter)", &SipMessage::setCallID, 4, "Call-ID: x"},
        {"setCSeq", &SipMessage::setCSeq, 5, "CSeq: 2 INVITE"},
        {"setContact", &SipMessage::setContact, 6,
         "Contact: <sip:100@127.0.0.1:5060;transport=UDP>"},
        {"setContentLength", &SipMessage::setContentLength, 7, "Content-Length: 142"},
    };
    for (const auto& row : rows) {
        SipMessage m(joinLines(kLines), phoneAddress());
        (m.*row.setter)(row.value);

        std::vector<std::string> expected = kLines;
        expected[row.index] = row.value;
        EXPECT_EQ(joinLines(expected), m.toString()) << row.name;
        for (size_t i = 0; i < std::size(kLineGetters); ++i) {
            EXPECT_EQ(expected[i], (m.*kLineGetters[i])()) << row.name << ", line " << i;
        }
        // The type is settled at construction and stays INVITE even after setHeader() has made the
        // start line a 200 response, so the original method remains known while a reply is
        // written.
        EXPECT_EQ("INVITE", m.getType()) << row.name;
    }
}

// Numbers follow their line when it is replaced. The From line starts out with 100, so 101 proves
// a new cut, and a line without sip: must clear the number instead of leaving the old 100 behind.
// A display name with a sip: URI of its own is skipped by the same rule as at construction.
TEST(SipMessageTest, SetFromAndSetToRecomputeTheirNumbers) {
    const struct {
        const char* name;
        Setter setter;
        Getter number;
        std::string value;
        std::string expected;
    } rows[] = {
        {"new From number", &SipMessage::setFrom, &SipMessage::getFromNumber,
         "From: <sip:101@127.0.0.1>;tag=f1", "101"},
        {"From without sip:", &SipMessage::setFrom, &SipMessage::getFromNumber,
         "From: <tel:101>;tag=f1", ""},
        {"To with a tag added", &SipMessage::setTo, &SipMessage::getToNumber,
         "To: <sip:200@127.0.0.1>;tag=t9", "200"},
        {"new To number", &SipMessage::setTo, &SipMessage::getToNumber, "To: <sip:300@127.0.0.1>",
         "300"},
        {"From with a display name holding a sip: URI", &SipMessage::setFrom, &SipMessage::getFromNumber,
         "From: \"sip:300@127.0.0.1\" <sip:101@127.0.0.1>;tag=f1", "101"},
        {"To with a display name holding a sip: URI", &SipMessage::setTo, &SipMessage::getToNumber,
         "t: \"sip:300@127.0.0.1\" <sip:201@127.0.0.1>", "201"},
        {"Contact with a display name holding a sip: URI", &SipMessage::setContact, &SipMessage::getContactNumber,
         "Contact: \"sip:300@127.0.0.1\" <sip:102@127.0.0.1:5070>", "102"},
    };
    for (const auto& row : rows) {
        SipMessage m(joinLines(kLines), phoneAddress());
        (m.*row.setter)(row.value);
        EXPECT_EQ(row.expected, (m.*row.number)()) << row.name;
    }
}

// Walks through turning a request into its answer in place: start line, Via, To and Contact are
// replaced, while From, Call-ID, CSeq and Content-Length are carried over untouched.
TEST(SipMessageTest, RegisterRewrittenIntoReply) {
    SipMessage m(
        "REGISTER sip:127.0.0.1 SIP/2.0\r\n"
        "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK1\r\n"
        "From: <sip:100@127.0.0.1>;tag=a\r\n"
        "To: <sip:100@127.0.0.1>\r\n"
        "Call-ID: r1@127.0.0.1\r\n"
        "CSeq: 1 REGISTER\r\n"
        "Contact: <sip:100@127.0.0.1:5070>\r\n"
        "Content-Length: 0\r\n"
        "\r\n",
        phoneAddress());
    m.setHeader("SIP/2.0 200 OK");
    // getVia() returns a string of its own, and the sum is a temporary that lives until the call
    // ends, so the setter's string_view does not point into the text being edited.
    m.setVia(m.getVia() + ";received=127.0.0.1");
    m.setTo(m.getTo() + ";tag=77");
    m.setContact("Contact: <sip:100@127.0.0.1:5060;transport=UDP>");

    // Still the request's method, although the start line is now that of a response.
    EXPECT_EQ("REGISTER", m.getType());
    EXPECT_EQ("SIP/2.0 200 OK", m.getHeader());
    EXPECT_EQ("100", m.getToNumber());
    EXPECT_EQ(
        "SIP/2.0 200 OK\r\n"
        "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK1;received=127.0.0.1\r\n"
        "From: <sip:100@127.0.0.1>;tag=a\r\n"
        "To: <sip:100@127.0.0.1>;tag=77\r\n"
        "Call-ID: r1@127.0.0.1\r\n"
        "CSeq: 1 REGISTER\r\n"
        "Contact: <sip:100@127.0.0.1:5060;transport=UDP>\r\n"
        "Content-Length: 0\r\n"
        "\r\n",
        m.toString());
}

// The counterpart of setHeader(): here the type changes while the start line and the text stay.
// The type is therefore a value of its own that can disagree with the start line; code that wants
// both changed has to call both setters.
TEST(SipMessageTest, SetTypeChangesOnlyTheType) {
    const std::string text = joinLines(kLines);
    SipMessage m(text, phoneAddress());
    m.setType("SIP/2.0 200 OK");
    EXPECT_EQ("SIP/2.0 200 OK", m.getType());
    EXPECT_EQ("INVITE sip:200@127.0.0.1 SIP/2.0", m.getHeader());
    EXPECT_EQ(text, m.toString());
}

// A setter that searched the text for its line's old content would hit the earlier copy. In the
// NOTIFY rows the To line's text first occurs at offset 7, inside the start line, and such a
// search would write the new To line there.
TEST(SipMessageTest, SetterRewritesItsOwnLineEvenWhenAnotherLineHoldsItsText) {
    // Each row: a line's text also stands inside an earlier line (a start
    // line, a display name, a Via a proxy extended); only the line itself is
    // rewritten, every other line stays byte for byte.
    const struct {
        const char* name;
        std::vector<std::string> lines;
        Setter setter;
        size_t index;
        std::string value;
    } rows[] = {
        {"second Via a prefix of the first",
         {"SIP/2.0 180 Ringing", "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK1;received=10.0.0.1",
          "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK1", FROM, TO, CALL_ID, "CSeq: 1 INVITE", ""},
         &SipMessage::setVia, 1, "Via: SIP/2.0/UDP 10.9.9.9:5070;branch=z9hG4bK2"},
        {"From display name holds the To line",
         {"BYE sip:200@127.0.0.1 SIP/2.0", VIA, "From: \"To: <sip:200@127.0.0.1>\" <sip:100@127.0.0.1>;tag=a",
          "To: <sip:200@127.0.0.1>", CALL_ID, CSEQ, ""},
         &SipMessage::setTo, 3, "To: <sip:200@127.0.0.1>;tag=b"},
        {"start line holds the To line",
         {"NOTIFY To: <sip:200@127.0.0.1> SIP/2.0", VIA, FROM, "To: <sip:200@127.0.0.1>", CALL_ID, CSEQ, ""},
         &SipMessage::setTo, 3, "To: <sip:200@127.0.0.1>;tag=b"},
        {"start line holds the To line, start line rewritten",
         {"NOTIFY To: <sip:200@127.0.0.1> SIP/2.0", VIA, FROM, "To: <sip:200@127.0.0.1>", CALL_ID, CSEQ, ""},
         &SipMessage::setHeader, 0, "SIP/2.0 200 OK"},
        {"compact To line", {"BYE sip:200@h SIP/2.0", VIA, FROM, "t: <sip:200@h>", CALL_ID, CSEQ, ""},
         &SipMessage::setTo, 3, "To: <sip:200@h>;tag=c"},
    };
    for (const auto& row : rows) {
        SipMessage m(joinLines(row.lines), phoneAddress());
        (m.*row.setter)(row.value);
        std::vector<std::string> expected = row.lines;
        expected[row.index] = row.value;
        EXPECT_EQ(joinLines(expected), m.toString()) << row.name;
    }
}

// A BYE without Content-Length: the setter neither adds the line nor throws. This differs from
// setContact(), which adds its line when it is absent.
TEST(SipMessageTest, SetterForAbsentLineLeavesTextUnchanged) {
    const std::string text =
        "BYE sip:200@127.0.0.1 SIP/2.0\r\n"
        "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK1\r\n"
        "From: <sip:100@127.0.0.1>;tag=a\r\n"
        "To: <sip:200@127.0.0.1>;tag=b\r\n"
        "Call-ID: c1@127.0.0.1\r\n"
        "CSeq: 2 BYE\r\n"
        "\r\n";
    SipMessage m(text, phoneAddress());
    m.setContentLength("Content-Length: 0");
    EXPECT_EQ(text, m.toString());
}

// An absent Contact goes in after the last complete header line, which keeps it out of the body.
// With an empty line present, that is the place just before it; without one it is the end of the
// text, unless the text ends in a piece without CRLF. That piece, Content-Length: 0 in the last
// row, is no header line, so Contact goes in front of it.
TEST(SipMessageTest, SetContactAddsAbsentLineAsLastHeaderLine) {
    // Passed without a CRLF, which the setter has to write itself when it adds the line. The rows
    // are responses, because an INVITE or REGISTER without Contact would not construct.
    const std::string contact = "Contact: <sip:200@127.0.0.1:5060;transport=UDP>";
    const struct {
        const char* name;
        std::string text;
        std::string expected;
    } rows[] = {
        {"before the empty line",
         "SIP/2.0 200 OK\r\n"
         "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK1\r\n"
         "From: <sip:100@127.0.0.1>;tag=a\r\n"
         "To: <sip:200@127.0.0.1>;tag=b\r\n"
         "Call-ID: c1@127.0.0.1\r\n"
         "CSeq: 1 INVITE\r\n"
         "Content-Length: 0\r\n"
         "\r\n",
         "SIP/2.0 200 OK\r\n"
         "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK1\r\n"
         "From: <sip:100@127.0.0.1>;tag=a\r\n"
         "To: <sip:200@127.0.0.1>;tag=b\r\n"
         "Call-ID: c1@127.0.0.1\r\n"
         "CSeq: 1 INVITE\r\n"
         "Content-Length: 0\r\n"
         "Contact: <sip:200@127.0.0.1:5060;transport=UDP>\r\n"
         "\r\n"},
        {"before the empty line, body kept after it",
         "SIP/2.0 200 OK\r\n"
         "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK1\r\n"
         "From: <sip:100@127.0.0.1>;tag=a\r\n"
         "To: <sip:200@127.0.0.1>;tag=b\r\n"
         "Call-ID: c1@127.0.0.1\r\n"
         "CSeq: 1 INVITE\r\n"
         "Content-Length: 10\r\n"
         "\r\n"
         "v=0\r\n"
         "s=-\r\n",
         "SIP/2.0 200 OK\r\n"
         "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK1\r\n"
         "From: <sip:100@127.0.0.1>;tag=a\r\n"
         "To: <sip:200@127.0.0.1>;tag=b\r\n"
         "Call-ID: c1@127.0.0.1\r\n"
         "CSeq: 1 INVITE\r\n"
         "Content-Length: 10\r\n"
         "Contact: <sip:200@127.0.0.1:5060;transport=UDP>\r\n"
         "\r\n"
         "v=0\r\n"
         "s=-\r\n"},
        {"no empty line: after the last line",
         "SIP/2.0 200 OK\r\n"
         "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK1\r\n"
         "From: <sip:100@127.0.0.1>;tag=a\r\n"
         "To: <sip:200@127.0.0.1>;tag=b\r\n"
         "Call-ID: c1@127.0.0.1\r\n"
         "CSeq: 1 INVITE\r\n",
         "SIP/2.0 200 OK\r\n"
         "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK1\r\n"
         "From: <sip:100@127.0.0.1>;tag=a\r\n"
         "To: <sip:200@127.0.0.1>;tag=b\r\n"
         "Call-ID: c1@127.0.0.1\r\n"
         "CSeq: 1 INVITE\r\n"
         "Contact: <sip:200@127.0.0.1:5060;transport=UDP>\r\n"},
        {"no empty line: before an unterminated last line",
         "SIP/2.0 200 OK\r\n"
         "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK1\r\n"
         "From: <sip:100@127.0.0.1>;tag=a\r\n"
         "To: <sip:200@127.0.0.1>;tag=b\r\n"
         "Call-ID: c1@127.0.0.1\r\n"
         "CSeq: 1 INVITE\r\n"
         "Content-Length: 0",
         "SIP/2.0 200 OK\r\n"
         "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK1\r\n"
         "From: <sip:100@127.0.0.1>;tag=a\r\n"
         "To: <sip:200@127.0.0.1>;tag=b\r\n"
         "Call-ID: c1@127.0.0.1\r\n"
         "CSeq: 1 INVITE\r\n"
         "Contact: <sip:200@127.0.0.1:5060;transport=UDP>\r\n"
         "Content-Length: 0"},
    };
    for (const auto& row : rows) {
        SipMessage m(row.text, phoneAddress());
        m.setContact(contact);
        EXPECT_EQ(row.expected, m.toString()) << row.name;
        EXPECT_EQ(contact, m.getContact()) << row.name;
        EXPECT_EQ("SIP/2.0 200 OK", m.getHeader()) << row.name;
    }
}

// ------------------------------------------------------------- serialising

TEST(SipMessageTest, UntouchedTextIsReturnedByteForByteWithNulBytes) {
    // The s suffix applies to the whole joined literal and keeps its NUL bytes; without it the
    // text would stop at the NUL in the Call-ID. The body is 7 bytes: a, NUL, b, NUL, CR, LF, NUL.
    const std::string text =
        "MESSAGE sip:200@127.0.0.1 SIP/2.0\r\n"
        "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK1\r\n"
        "From: <sip:100@127.0.0.1>;tag=a\r\n"
        "To: <sip:200@127.0.0.1>\r\n"
        "Call-ID: c\0d@127.0.0.1\r\n"
        "CSeq: 1 MESSAGE\r\n"
        "Content-Length: 7\r\n"
        "\r\n"
        "a\0b\0\r\n\0"s;
    const SipMessage m(text, phoneAddress());
    EXPECT_EQ(text, m.toString());
    // A header line may hold a NUL too, and the getter must also return the bytes behind it; the
    // expected literal needs the suffix for the same reason.
    EXPECT_EQ("Call-ID: c\0d@127.0.0.1"s, m.getCallID());
}

// The added ;tag=x moves the body by 6 bytes, so what follows the To line has to be carried over
// by length; a copy that stopped at a NUL would lose the b.
TEST(SipMessageTest, SetterKeepsNulBytesElsewhereInTheText) {
    SipMessage m(
        "MESSAGE sip:200@127.0.0.1 SIP/2.0\r\n"
        "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK1\r\n"
        "From: <sip:100@127.0.0.1>;tag=a\r\n"
        "To: <sip:200@127.0.0.1>\r\n"
        "Call-ID: c1@127.0.0.1\r\n"
        "CSeq: 1 MESSAGE\r\n"
        "\r\n"
        "a\0b"s,
        phoneAddress());
    m.setTo("To: <sip:200@127.0.0.1>;tag=x");
    EXPECT_EQ(
        "MESSAGE sip:200@127.0.0.1 SIP/2.0\r\n"
        "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK1\r\n"
        "From: <sip:100@127.0.0.1>;tag=a\r\n"
        "To: <sip:200@127.0.0.1>;tag=x\r\n"
        "Call-ID: c1@127.0.0.1\r\n"
        "CSeq: 1 MESSAGE\r\n"
        "\r\n"
        "a\0b"s,
        m.toString());
}

// ------------------------------------------------------------ header lookup

TEST(SipMessageTest, HeaderLineIsFoundByItsNameInAnyCaseAndForm) {
    // Either form of a name finds either form of the line, and the first match counts: Via gives
    // the v line and not the Via line after it. The decoys for Expires are the text inside the
    // Subject value and the parameter in the Contact; the folded Refer-To and the Session-Expires
    // in the body must not be found at all.
    const SipMessage m(
        "REGISTER sip:127.0.0.1 SIP/2.0\r\n"
        "v: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK1\r\n"
        "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bKsecond\r\n"
        "f: <sip:100@127.0.0.1>;tag=a\r\n"
        "TO: <sip:100@127.0.0.1>\r\n"
        "Call-Id: r1@127.0.0.1\r\n"
        "cseq: 1 REGISTER\r\n"
        "Subject: Expires: 60\r\n"
        "Contact: <sip:100@127.0.0.1:5070>;expires=60\r\n"
        "EXPIRES  :\t 3600 \r\n"
        "X-Empty:\r\n"
        " Refer-To: <sip:300@127.0.0.1>\r\n"
        "Content-Length: 4\r\n"
        "\r\n"
        "Session-Expires: 90\r\n",
        phoneAddress());
    const struct {
        const char* name;
        std::string line;
        // What follows the colon, with blanks and tabs cut from both ends, while the line above
        // keeps them: "EXPIRES  :\t 3600 " has the value 3600. X-Empty and Max-Forwards both give
        // an empty value, and it takes headerLine() to tell an empty header from an absent one.
        // The folded line after X-Empty is not joined to its value.
        std::string value;
    } rows[] = {
        {"Via", "v: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK1", "SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK1"},
        {"v", "v: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK1", "SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK1"},
        {"from", "f: <sip:100@127.0.0.1>;tag=a", "<sip:100@127.0.0.1>;tag=a"},
        // A compact name also finds the long form.
        {"T", "TO: <sip:100@127.0.0.1>", "<sip:100@127.0.0.1>"},
        {"i", "Call-Id: r1@127.0.0.1", "r1@127.0.0.1"},
        {"To", "TO: <sip:100@127.0.0.1>", "<sip:100@127.0.0.1>"},
        {"Call-ID", "Call-Id: r1@127.0.0.1", "r1@127.0.0.1"},
        {"CSeq", "cseq: 1 REGISTER", "1 REGISTER"},
        {"Expires", "EXPIRES  :\t 3600 ", "3600"},
        {"X-Empty", "X-Empty:", ""},
        // A folded line continues the header above it; the body is no header.
        {"Refer-To", "", ""},
        {"Session-Expires", "", ""},
        {"Max-Forwards", "", ""},
        {"", "", ""},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.line, m.headerLine(row.name)) << row.name;
        EXPECT_EQ(row.value, m.headerValue(row.name)) << row.name;
    }
}

// ------------------------------------------------------- rewrite at once

namespace {

// Every field a message shows, by name, for comparing two messages whole.
std::vector<std::pair<std::string, std::string>> everyField(const KORVALIN::VOIP::SIP::SipSdpMessage& m) {
    // Returns copies, so the list stays as it was when the message is edited later; expires() is
    // turned into a string explicitly for that. The names show in a failure which field differs.
    // The parameter is a SipSdpMessage because the last six entries come from the SDP part.
    return {{"text", m.toString()},
            {"type", m.getType()},
            {"header", m.getHeader()},
            {"via", m.getVia()},
            {"from", m.getFrom()},
            {"from number", m.getFromNumber()},
            {"to", m.getTo()},
            {"to number", m.getToNumber()},
            {"call-id", m.getCallID()},
            {"cseq", m.getCSeq()},
            {"contact", m.getContact()},
            {"contact number", m.getContactNumber()},
            {"content-length", m.getContentLength()},
            {"content-type", m.getContentType()},
            {"expires", std::string(m.expires())},
            {"v=", m.getVersion()},
            {"o=", m.getOriginator()},
            {"s=", m.getSessionName()},
            {"c=", m.getConnectionInformation()},
            {"t=", m.getTime()},
            {"m=", m.getMedia()}};
}

}  // namespace

// rewrite() is the setters of the reply lines called one after the other
// (start line, Via, To, Contact, Expires), made in one pass: the same text and
// the same fields, also for the fields that the edits move or cut into, for
// lines that are absent and for values that are views of the message itself.
// A setter called afterwards still finds its line.
TEST(SipMessageTest, RewriteIsTheSettersInOnePass) {
    using KORVALIN::VOIP::SIP::SipSdpMessage;
    // These 87 bytes are counted by size() for the Content-Length line below, so an edit here
    // needs no second change.
    const std::string sdpBody = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                                "m=audio 4000 RTP/AVP 0\r\n";
    // The texts differ in where Expires stands: after Contact, missing, ahead of Via, or missing
    // together with Contact. In the third the order of the writes is not the order of the lines,
    // and no empty line ends the headers. The fourth has a body that moves when the headers change
    // length.
    const struct {
        const char* name;
        std::string text;
    } messages[] = {
        {"REGISTER with Expires",
         "REGISTER sip:127.0.0.1 SIP/2.0\r\n"
         "Via: SIP/2.0/UDP 127.0.0.1:5070;rport;branch=z9hG4bK1\r\n"
         "From: <sip:100@127.0.0.1>;tag=a\r\n"
         "To: <sip:100@127.0.0.1>\r\n"
         "Call-ID: r1@127.0.0.1\r\n"
         "CSeq: 1 REGISTER\r\n"
         "Contact: <sip:100@127.0.0.1:5070>;expires=60\r\n"
         "Expires: 3600\r\n"
         "Content-Length: 0\r\n"
         "\r\n"},
        {"compact forms, odd case, no Expires",
         "REGISTER sip:127.0.0.1 SIP/2.0\r\n"
         "v: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK2\r\n"
         "f: <sip:100@127.0.0.1>;tag=a\r\n"
         "T: <sip:100@127.0.0.1>\r\n"
         "i: r2@127.0.0.1\r\n"
         "CSEQ: 2 REGISTER\r\n"
         "m: <sip:100@127.0.0.1:5070>\r\n"
         "l: 0\r\n"
         "\r\n"},
        {"Expires before Via, no empty line",
         "REGISTER sip:127.0.0.1 SIP/2.0\r\n"
         "expires: 0\r\n"
         "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK3\r\n"
         "From: <sip:100@127.0.0.1>;tag=a\r\n"
         "To: <sip:100@127.0.0.1>\r\n"
         "Call-ID: r3@127.0.0.1\r\n"
         "CSeq: 3 REGISTER\r\n"
         "Contact: <sip:100@127.0.0.1:5070>\r\n"},
        {"response without Contact or Expires, SDP body",
         "SIP/2.0 200 OK\r\n"
         "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK4\r\n"
         "From: <sip:100@127.0.0.1>;tag=a\r\n"
         "To: <sip:200@127.0.0.1>;tag=b\r\n"
         "Call-ID: c4@127.0.0.1\r\n"
         "CSeq: 1 INVITE\r\n"
         "Content-Type: application/sdp\r\n"
         "Content-Length: " + std::to_string(sdpBody.size()) + "\r\n"
         "\r\n" + sdpBody},
    };
    // Each lines(m) gives the lines to write; some are views of m itself.
    using Lines = SipMessage::ReplyLines (*)(const SipMessage&, std::string (&)[5]);
    // Lambdas without captures convert to the function pointer type Lines, so they can stand in a
    // table. ReplyLines holds views, so strings made here are put into the caller's array own,
    // which outlives the call; views of local strings would dangle.
    const struct {
        const char* name;
        Lines lines;
    } choices[] = {
        {"every line, longer",
         [](const SipMessage& m, std::string (&own)[5]) {
             own[0] = "SIP/2.0 200 OK";
             // valueOf() takes off the name, so a line that came as v: is written back as Via:
             // with the same value and the addition; prefixing the whole line would leave both
             // names in it.
             own[1] = "Via: " + std::string(SipMessage::valueOf(m.via())) + ";received=127.0.0.1";
             own[2] = "To: <sip:100@127.0.0.1>;tag=0123456789";
             own[3] = "Contact: <sip:100@127.0.0.1:5060;transport=UDP>";
             own[4] = "Expires: 3600";
             return SipMessage::ReplyLines{own[0], own[1], own[2], own[3], own[4]};
         }},
        {"every line, shorter",
         [](const SipMessage&, std::string (&own)[5]) {
             // Where these are shorter than the old lines, the text behind them moves towards the
             // front. The Contact becomes a star, so its number must turn empty.
             own[0] = "SIP/2.0 403 No";
             own[1] = "v: x";
             own[2] = "t: <sip:9@h>";
             own[3] = "m: *";
             own[4] = "Expires: 1";
             return SipMessage::ReplyLines{own[0], own[1], own[2], own[3], own[4]};
         }},
        {"some lines, others left",
         [](const SipMessage&, std::string (&own)[5]) {
             own[2] = "To: <sip:300@127.0.0.1>;tag=x";
             own[4] = "Expires: 7200";
             // An empty view means that the line is left as it is; the setter loop below skips
             // such entries to match.
             return SipMessage::ReplyLines{{}, {}, own[2], {}, own[4]};
         }},
        {"views of the message's own lines, swapped",
         [](const SipMessage& m, std::string (&)[5]) {
             // Each slot gets another line's text: the start line becomes the Via line, Via the
             // From line, To the Call-ID line, Contact the CSeq line and Expires the start line.
             // As the sources lie in the message being written, rewrite() must not overwrite a
             // part that it still has to read.
             return SipMessage::ReplyLines{m.via(), m.from(), m.callID(), m.cSeq(), m.header()};
         }},
    };
    for (const auto& message : messages) {
        for (const auto& choice : choices) {
            SipSdpMessage byOne(message.text, phoneAddress());
            SipSdpMessage atOnce(message.text, phoneAddress());
            std::string own[5];
            // Some of these views point into byOne, whose text the setters change, so the lines
            // are copied to strings before the first setter runs.
            const SipMessage::ReplyLines lines = choice.lines(byOne, own);
            // The setters in turn, each given its line as it was chosen.
            const std::string chosen[5] = {std::string(lines.header), std::string(lines.via),
                                           std::string(lines.to), std::string(lines.contact),
                                           std::string(lines.expires)};
            // Index i must name the same line in chosen and in setters. The pointers are to
            // SipMessage members and work on byOne because SipSdpMessage derives from it.
            const Setter setters[5] = {&SipMessage::setHeader, &SipMessage::setVia, &SipMessage::setTo,
                                       &SipMessage::setContact, &SipMessage::setExpires};
            for (int i = 0; i < 5; ++i) {
                if (!chosen[i].empty()) {
                    (byOne.*setters[i])(chosen[i]);
                }
            }
            std::string ownAtOnce[5];
            // The choice is asked again with atOnce, so that views taken from the message point
            // into the one being rewritten; passing the earlier lines would hand over views of
            // byOne and miss that case.
            atOnce.rewrite(choice.lines(atOnce, ownAtOnce));
            const std::string where = std::string(message.name) + " / " + choice.name;
            EXPECT_EQ(everyField(byOne), everyField(atOnce)) << where;

            // From and Content-Length are not among the lines that rewrite() takes, but they may
            // have moved with the text around them. Setting them now shows whether later writes
            // still land in the right place. The third text has no Content-Length, so there that
            // call is expected to change nothing.
            byOne.setContentLength("Content-Length: 99");
            byOne.setFrom("From: <sip:555@127.0.0.1>");
            atOnce.setContentLength("Content-Length: 99");
            atOnce.setFrom("From: <sip:555@127.0.0.1>");
            EXPECT_EQ(everyField(byOne), everyField(atOnce)) << where << ", then two setters";
        }
    }
}
