// The message parser finds line ends and header names in one vectorised pass.
// These tests hold it to the plain rule it implements - each CRLF-terminated
// line after the start line goes to the first of Via, From, To, Call-ID, CSeq,
// Contact, Content-Length that occurs in it, the last such line wins - by
// comparing it with a direct line-by-line reading of that rule on many
// generated texts, built from the pieces that matter to the scan (names split
// across 16-byte blocks, stray CR and LF, NUL bytes, SDP lines).

#include "korvalin/voip/sip/Message.h"
#include "korvalin/voip/sip/MessageFactory.h"
#include "korvalin/voip/sip/SdpMessage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

using KORVALIN::VOIP::SIP::SipMessage;
using KORVALIN::VOIP::SIP::SipMessageFactory;
using KORVALIN::VOIP::SIP::SipSdpMessage;

namespace {

bool has(std::string_view line, std::string_view what) { return line.find(what) != std::string_view::npos; }

std::string numberOf(std::string_view line) {
    const size_t s = line.find("sip:");
    if (s == std::string_view::npos) return {};
    const size_t at = line.find('@');
    if (at != std::string_view::npos && at >= s + 4) return std::string(line.substr(s + 4, at - s - 4));
    return std::string(line.substr(s + 4));
}

// CRLF-terminated lines of text from pos on; the rest is never looked at.
std::vector<std::string_view> linesFrom(std::string_view text, size_t pos) {
    std::vector<std::string_view> lines;
    for (size_t end = text.find("\r\n", pos); end != std::string_view::npos;
         pos = end + 2, end = text.find("\r\n", pos)) {
        lines.push_back(text.substr(pos, end - pos));
    }
    return lines;
}

struct Expected {
    bool valid = false;
    std::string type, header, via, from, fromNumber, to, toNumber, callID, cSeq, contact,
        contactNumber, contentLength;
};

Expected readDirectly(std::string_view text) {
    Expected e;
    const size_t startEnd = text.find("\r\n");
    e.header = std::string(text.substr(0, startEnd));
    e.type = e.header.substr(0, e.header.find(' '));
    if (e.type == "SIP/2.0") e.type = e.header;
    if (startEnd != std::string_view::npos) {
        for (const std::string_view line : linesFrom(text, startEnd + 2)) {
            if (has(line, "Via")) e.via = line;
            else if (has(line, "From")) e.from = line, e.fromNumber = numberOf(line);
            else if (has(line, "To")) e.to = line, e.toNumber = numberOf(line);
            else if (has(line, "Call-ID")) e.callID = line;
            else if (has(line, "CSeq")) e.cSeq = line;
            else if (has(line, "Contact")) e.contact = line, e.contactNumber = numberOf(line);
            else if (has(line, "Content-Length")) e.contentLength = line;
        }
    }
    e.valid = !e.via.empty() && !e.to.empty() && !e.from.empty() && !e.callID.empty() &&
              !e.cSeq.empty() && !((e.type == "INVITE" || e.type == "REGISTER") && e.contact.empty());
    return e;
}

struct ExpectedSdp {
    std::string version, originator, sessionName, connection, time, media;
    int port = 0;
    bool portFails = false;
};

ExpectedSdp readSdpDirectly(std::string_view text) {
    ExpectedSdp e;
    const size_t v = text.find("v=");
    if (v == std::string_view::npos) return e;
    for (const std::string_view line : linesFrom(text.substr(v), 0)) {
        if (has(line, "v=")) e.version = line;
        else if (has(line, "o=")) e.originator = line;
        else if (has(line, "s=")) e.sessionName = line;
        else if (has(line, "c=")) e.connection = line;
        else if (has(line, "t=")) e.time = line;
        else if (has(line, "m=")) {
            e.media = line;
            const size_t blank = e.media.find(' ');
            const size_t begin = blank == std::string::npos ? 0 : blank + 1;
            const size_t end = e.media.find(' ', begin);
            try {
                e.port = std::stoi(e.media.substr(begin, end == std::string::npos ? end : end - begin));
            } catch (const std::exception&) {
                e.portFails = true;
                return e;  // construction stops at the first port that does not convert
            }
        }
    }
    return e;
}

// Texts made of the pieces the scan reacts to, in random order and number.
class TextMaker {
public:
    explicit TextMaker(unsigned seed) : _rng(seed) {}

    std::string make() {
        static const std::vector<std::string> starts = {
            "INVITE sip:200@h SIP/2.0", "REGISTER sip:h SIP/2.0", "SIP/2.0 200 OK",
            "SIP/2.0 180 Ringing", "BYE sip:1@h SIP/2.0", "", "SIP/2.0", "ACK"};
        static const std::vector<std::string> pieces = {
            "Via: SIP/2.0/UDP 10.0.0.1:5060", "From: <sip:100@h>;tag=1", "To: <sip:200@h>",
            "Call-ID: abc@h", "CSeq: 1 INVITE", "Contact: <sip:100@10.0.0.1>",
            "Content-Length: 12", "Content-Type: application/sdp", "Vi", "Fro", "T", "o",
            "Call-I", "CSe", "Contac", "Content-Lengt", "V", "F", "C", "sip:", "@", "\r\n",
            "\r\n", "\r\n", "\r", "\n", "\r\r\n", std::string("\0", 1), " ", "  ", "v=0",
            "o=- 1 1 IN IP4 h", "s=-", "c=IN IP4 10.0.0.1", "t=0 0", "m=audio 4000 RTP/AVP 0",
            "m=video 5000/2 RTP/AVP 96", "m=audio  4000 RTP", "m=audio 99999999999 RTP",
            "m=audio -12 RTP", "a=rtpmap:0 PCMU/8000", "x", "0123456789abcdef", ";expires=0"};
        static const std::vector<std::string> lines = {
            "Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK1", "From: \"Al\" <sip:100@h>;tag=1",
            "To: <sip:200@h>", "Call-ID: abc@h", "CSeq: 1 INVITE", "Contact: <sip:100@10.0.0.1>",
            "Content-Type: application/sdp", "v=0", "m=audio 4000 RTP/AVP 0"};
        // Mostly whole lines, so that many texts are valid, mixed with pieces.
        std::vector<std::string> parts;
        for (const std::string& line : lines) {
            if (_rng() % 4 != 0) parts.push_back(line + "\r\n");
        }
        const size_t count = _rng() % 24;
        for (size_t i = 0; i < count; ++i) {
            parts.push_back(pieces[_rng() % pieces.size()]);
            if (_rng() % 3 == 0) parts.back() += "\r\n";
        }
        std::shuffle(parts.begin(), parts.end(), _rng);
        std::string text = starts[_rng() % starts.size()];
        text += "\r\n";
        for (const std::string& part : parts) text += part;
        return text;
    }

private:
    std::mt19937 _rng;
};

constexpr int kTexts = 20000;

sockaddr_in anySource() { return sockaddr_in{}; }

TEST(ReferenceParse, SipFieldsMatchTheLineByLineRule) {
    TextMaker maker(20261215);
    int valid = 0;
    for (int i = 0; i < kTexts; ++i) {
        const std::string text = maker.make();
        const Expected e = readDirectly(text);
        std::optional<SipMessage> m;
        try {
            m.emplace(text, anySource());
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ("Invalid message.", error.what());
        }
        ASSERT_EQ(e.valid, m.has_value()) << "text #" << i << ": " << testing::PrintToString(text);
        if (!m) continue;
        ++valid;
        const std::string row = "text #" + std::to_string(i) + ": " + testing::PrintToString(text);
        EXPECT_EQ(e.type, m->getType()) << row;
        EXPECT_EQ(e.header, m->getHeader()) << row;
        EXPECT_EQ(e.via, m->getVia()) << row;
        EXPECT_EQ(e.from, m->getFrom()) << row;
        EXPECT_EQ(e.fromNumber, m->getFromNumber()) << row;
        EXPECT_EQ(e.to, m->getTo()) << row;
        EXPECT_EQ(e.toNumber, m->getToNumber()) << row;
        EXPECT_EQ(e.callID, m->getCallID()) << row;
        EXPECT_EQ(e.cSeq, m->getCSeq()) << row;
        EXPECT_EQ(e.contact, m->getContact()) << row;
        EXPECT_EQ(e.contactNumber, m->getContactNumber()) << row;
        EXPECT_EQ(e.contentLength, m->getContentLength()) << row;
        EXPECT_EQ(text, m->toString()) << row;
    }
    // The generator must reach the valid side often enough to mean something.
    EXPECT_GT(valid, kTexts / 10);
}

TEST(ReferenceParse, SdpFieldsAndFactoryChoiceMatchTheLineByLineRule) {
    TextMaker maker(4566);
    const SipMessageFactory factory;
    int sdp = 0;
    for (int i = 0; i < kTexts; ++i) {
        const std::string text = maker.make();
        const std::string row = "text #" + std::to_string(i) + ": " + testing::PrintToString(text);
        const bool validSip = readDirectly(text).valid;
        const bool mentionsSdp = has(text, "application/sdp");
        const ExpectedSdp e = readSdpDirectly(text);
        const auto made = factory.createMessage(text, anySource());
        ASSERT_EQ(validSip && !(mentionsSdp && e.portFails), made.has_value()) << row;
        if (!made) continue;
        const auto* m = dynamic_cast<const SipSdpMessage*>(made->get());
        ASSERT_EQ(mentionsSdp, m != nullptr) << row;
        if (!m) continue;
        ++sdp;
        EXPECT_EQ(e.version, m->getVersion()) << row;
        EXPECT_EQ(e.originator, m->getOriginator()) << row;
        EXPECT_EQ(e.sessionName, m->getSessionName()) << row;
        EXPECT_EQ(e.connection, m->getConnectionInformation()) << row;
        EXPECT_EQ(e.time, m->getTime()) << row;
        EXPECT_EQ(e.media, m->getMedia()) << row;
        EXPECT_EQ(e.port, m->getRtpPort()) << row;
    }
    EXPECT_GT(sdp, kTexts / 10);
}

}  // namespace
