// The message parser finds header lines by name in one pass over the header
// section. These tests hold it to the plain rule it implements - the header
// section runs from the line after the start line to the first empty line; a
// header line's name is the text before its first colon, blanks after it
// trimmed, in any case, long or compact form; a line that begins with a blank
// or has no colon is no header line; the first line of a name counts; the SDP
// description is read from the body only, when the Content-Type is
// application/sdp - by comparing it with a direct line-by-line reading of that
// rule on many generated texts, built from the pieces that matter (names in
// every case and form, names inside values, stray CR and LF, NUL bytes, SDP
// lines in headers and body).

#include "korvalin/voip/sip/Message.h"
#include "korvalin/voip/sip/MessageFactory.h"
#include "korvalin/voip/sip/SdpMessage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <utility>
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

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string trim(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(" \t") - first + 1));
}

// The user part of the first value's URI: inside the brackets when a "<"
// outside quotes comes before any ";" or "," outside quotes, else the first
// "sip:" outside quotes before them; up to the next "@" of the line, or to
// its end.
std::string numberOf(std::string_view line) {
    // The line with every quoted string (quotes and \-escapes included)
    // blanked out, so that plain searches pass over it.
    std::string outside(line);
    for (size_t i = 0; i < outside.size(); ++i) {
        if (outside[i] != '"') continue;
        size_t end = i + 1;
        while (end < outside.size() && outside[end] != '"') {
            end += outside[end] == '\\' && end + 1 < outside.size() &&
                           (outside[end + 1] == '"' || outside[end + 1] == '\\')
                       ? 2
                       : 1;
        }
        end = std::min(end, outside.size() - 1);  // a quote never closed runs to the end
        for (size_t j = i; j <= end; ++j) outside[j] = '_';
        i = end;
    }
    const size_t valueEnd = std::min(outside.find_first_of(";,"), outside.size());
    const size_t open = outside.find('<');
    size_t s = std::string::npos;
    if (open < valueEnd) {
        const size_t uri = outside.find_first_not_of(" \t", open + 1);
        if (uri == std::string::npos || outside.compare(uri, 4, "sip:") != 0) return {};
        s = uri;
    } else {
        s = outside.substr(0, valueEnd).find("sip:");
        if (s == std::string::npos) return {};
    }
    const size_t at = line.find('@', s + 4);
    return std::string(line.substr(s + 4, at == std::string_view::npos ? at : at - s - 4));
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
        contactNumber, contentLength, contentType;
    std::string body;  // the text after the empty line that ends the header section
    bool hasBody = false;
};

Expected readDirectly(std::string_view text) {
    static const std::map<std::string, std::string> LONG = {
        {"v", "via"}, {"f", "from"}, {"t", "to"}, {"i", "call-id"}, {"m", "contact"},
        {"l", "content-length"}, {"c", "content-type"}};
    Expected e;
    const size_t startEnd = text.find("\r\n");
    e.header = std::string(text.substr(0, startEnd));
    e.type = e.header.substr(0, e.header.find(' '));
    if (e.type == "SIP/2.0") e.type = e.header;
    if (startEnd != std::string_view::npos) {
        size_t pos = startEnd + 2;
        for (const std::string_view line : linesFrom(text, pos)) {
            pos += line.size() + 2;
            if (line.empty()) {
                e.hasBody = true;
                e.body = std::string(text.substr(pos));
                break;
            }
            const size_t colon = line.find(':');
            if (colon == std::string_view::npos || line[0] == ' ' || line[0] == '\t') continue;
            std::string name = lower(trim(line.substr(0, colon)));
            if (LONG.count(name)) name = LONG.at(name);
            std::string* field = name == "via"              ? &e.via
                                 : name == "from"           ? &e.from
                                 : name == "to"             ? &e.to
                                 : name == "call-id"        ? &e.callID
                                 : name == "cseq"           ? &e.cSeq
                                 : name == "contact"        ? &e.contact
                                 : name == "content-length" ? &e.contentLength
                                 : name == "content-type"   ? &e.contentType
                                                            : nullptr;
            if (field == nullptr || !field->empty()) continue;
            *field = line;
        }
    }
    e.fromNumber = numberOf(e.from);
    e.toNumber = numberOf(e.to);
    e.contactNumber = numberOf(e.contact);
    e.valid = !e.via.empty() && !e.to.empty() && !e.from.empty() && !e.callID.empty() &&
              !e.cSeq.empty() && !((e.type == "INVITE" || e.type == "REGISTER") && e.contact.empty());
    return e;
}

bool isSdp(const Expected& e) {
    if (e.contentType.empty()) return false;
    const std::string value = e.contentType.substr(e.contentType.find(':') + 1);
    return lower(trim(value.substr(0, value.find(';')))) == "application/sdp";
}

struct ExpectedSdp {
    std::string version, originator, sessionName, connection, time, media;
    int port = 0;
    bool portFails = false;
};

ExpectedSdp readSdpDirectly(const Expected& sip) {
    ExpectedSdp e;
    if (!isSdp(sip)) return e;
    for (const std::string_view line : linesFrom(sip.body, 0)) {
        const std::string_view prefix = line.substr(0, 2);
        if (prefix == "v=") e.version = line;
        else if (prefix == "o=") e.originator = line;
        else if (prefix == "s=") e.sessionName = line;
        else if (prefix == "c=") e.connection = line;
        else if (prefix == "t=") e.time = line;
        else if (prefix == "m=") {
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
            "m=audio -12 RTP", "a=rtpmap:0 PCMU/8000", "x", "0123456789abcdef", ";expires=0",
            // Names in every case and form, and names inside other headers.
            "v: SIP/2.0/UDP h", "VIA: SIP/2.0/UDP h2", "via : x", "f: <sip:101@h>", "FROM:<sip:102@h>",
            "t: <sip:201@h>", "tO: <sip:202@h>", "i: k@h", "call-id: K@h", "cseq: 2 BYE", "CSEQ:3 ACK",
            "m: <sip:103@h>", "CONTACT: <sip:Tomas@h>", "l: 0", "content-length : 5", "c: application/sdp",
            "Content-type: Application/SDP; charset=x", "c: text/plain", "Subject: Tomorrow",
            "Refer-To: <sip:300@h>", "Accept-Contact: *;audio", "Reply-To: <sip:301@h>",
            "From: \"Silvia Via Roma\" <sip:104@h>", "Call-ID: a8fTo3kq@h", " To: <sip:203@h>",
            // Display names that hold what a URI is made of.
            "From: \"sip:300@h\" <sip:105@h>", "t: sip:301@h <sip:204@h>", "m: \"a\\\"<sip:302@h>\" <sip:106@h>",
            "\"", "\\", "<", ">", ",", ";tag=x", "<sip:303@h>", "\"sip:304@h\"",
            "\tVia: folded", "To", ":", "Via", "m=", " m=audio 6000 RTP", "a=x:m=audio 7 x"};
        // The lines that make a message valid, each in several spellings.
        static const std::vector<std::vector<std::string>> lines = {
            {"Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK1", "v: SIP/2.0/UDP 10.0.0.1", "VIA :x"},
            {"From: \"Al\" <sip:100@h>;tag=1", "f: <sip:100@h>", "fROM: \"Via To\" <sip:100@h>"},
            {"To: <sip:200@h>", "t:<sip:Tomas@h>", "TO\t: <sip:200@h>"},
            {"Call-ID: abc@h", "i: To3@h", "CALL-ID: abc"},
            {"CSeq: 1 INVITE", "cseq: 1 INVITE", "CSEQ:1 INVITE"},
            {"Contact: <sip:100@10.0.0.1>", "m: <sip:100@h>", "contact: *"},
            {"Content-Type: application/sdp", "c: Application/SDP;x=1", "content-type: text/plain"}};
        static const std::vector<std::string> sdpLines = {
            "v=0", "o=- 1 1 IN IP4 h", "s=-", "c=IN IP4 10.0.0.1", "t=0 0", "m=audio 4000 RTP/AVP 0",
            "m=video 5000/2 RTP/AVP 96", "a=rtpmap:0 PCMU/8000", "To: <sip:999@h>", "Via: x"};
        // Mostly whole lines, so that many texts are valid, mixed with pieces;
        // then, often, an empty line and a body.
        std::vector<std::string> parts;
        for (const auto& spellings : lines) {
            if (_rng() % 5 != 0) parts.push_back(spellings[_rng() % spellings.size()] + "\r\n");
        }
        const size_t count = _rng() % 16;
        for (size_t i = 0; i < count; ++i) {
            parts.push_back(pieces[_rng() % pieces.size()]);
            if (_rng() % 2 == 0) parts.back() += "\r\n";
        }
        std::shuffle(parts.begin(), parts.end(), _rng);
        std::string text = starts[_rng() % starts.size()];
        text += "\r\n";
        for (const std::string& part : parts) text += part;
        if (_rng() % 3 != 0) {
            text += "\r\n";
            const size_t bodyLines = _rng() % 10;
            for (size_t i = 0; i < bodyLines; ++i) {
                text += _rng() % 3 == 0 ? pieces[_rng() % pieces.size()] : sdpLines[_rng() % sdpLines.size()];
                if (_rng() % 5 != 0) text += "\r\n";
            }
        }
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
    int bodies = 0;
    for (int i = 0; i < kTexts; ++i) {
        const std::string text = maker.make();
        const Expected e = readDirectly(text);
        bodies += e.hasBody ? 1 : 0;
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
        EXPECT_EQ(e.contentType, m->getContentType()) << row;
        EXPECT_EQ(text, m->toString()) << row;
        // The lookup by name reads the same lines, whatever case it is asked in.
        const std::pair<const char*, const std::string&> byName[] = {
            {"Via", e.via},         {"from", e.from},         {"TO", e.to},
            {"Call-Id", e.callID},  {"cseq", e.cSeq},         {"CONTACT", e.contact},
            {"content-length", e.contentLength}, {"Content-Type", e.contentType}};
        for (const auto& [name, line] : byName) {
            EXPECT_EQ(line, m->headerLine(name)) << name << ", " << row;
        }
    }
    // The generator must reach the valid side, and texts with a body, often
    // enough to mean something.
    EXPECT_GT(valid, kTexts / 10);
    EXPECT_GT(bodies, kTexts / 10);
}

TEST(ReferenceParse, SdpFieldsAndFactoryChoiceMatchTheLineByLineRule) {
    TextMaker maker(4566);
    const SipMessageFactory factory;
    int sdp = 0;
    for (int i = 0; i < kTexts; ++i) {
        const std::string text = maker.make();
        const std::string row = "text #" + std::to_string(i) + ": " + testing::PrintToString(text);
        const Expected sip = readDirectly(text);
        const bool sdpBody = isSdp(sip);
        const ExpectedSdp e = readSdpDirectly(sip);
        const auto made = factory.createMessage(text, anySource());
        ASSERT_EQ(sip.valid && !(sdpBody && e.portFails), made.has_value()) << row;
        if (!made) continue;
        const auto* m = dynamic_cast<const SipSdpMessage*>(made->get());
        ASSERT_EQ(sdpBody, m != nullptr) << row;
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
    EXPECT_GT(sdp, kTexts / 20);
}

}  // namespace
