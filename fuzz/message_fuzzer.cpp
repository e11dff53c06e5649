// libFuzzer target: the message classes on their own. The input is the text of
// one datagram. It goes through the factory and is also constructed directly
// as a SipMessage and as a SipSdpMessage; every getter is read, every setter is
// applied and the text is serialised, with the invariants of the classes
// checked along the way. Construction may only fail with the exceptions the
// classes document; anything else escapes and is reported as a crash.

#include "korvalin/voip/sip/Digest.h"
#include "korvalin/voip/sip/Message.h"
#include "korvalin/voip/sip/MessageFactory.h"
#include "korvalin/voip/sip/SdpMessage.h"

#include <netinet/in.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

using KORVALIN::VOIP::SIP::SipMessage;
using KORVALIN::VOIP::SIP::SipMessageFactory;
using KORVALIN::VOIP::SIP::SipSdpMessage;

namespace {

void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

sockaddr_in source() {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    src.sin_port = htons(5062);
    src.sin_addr.s_addr = htonl(0x0A000001);  // 10.0.0.1
    return src;
}

// What a freshly parsed message must satisfy: the text is kept byte for byte,
// the start line is its prefix, every line field was cut from it, and each
// number was cut from its line.
void checkParsed(const SipMessage& m, const std::string& text) {
    check(m.toString() == text, "text kept unchanged");
    check(text.compare(0, m.getHeader().size(), m.getHeader()) == 0, "start line is the prefix");
    check(!contains(m.getHeader(), "\r\n"), "start line without CRLF");
    for (const std::string& line : {m.getVia(), m.getFrom(), m.getTo(), m.getCallID(), m.getCSeq(),
                                    m.getContact(), m.getContentLength()}) {
        check(contains(text, line), "line field is a piece of the text");
        check(!contains(line, "\r\n"), "line field without CRLF");
    }
    check(!m.getVia().empty() && !m.getFrom().empty() && !m.getTo().empty() &&
              !m.getCallID().empty() && !m.getCSeq().empty(),
          "required lines present");
    // A field is the first header line of its name, any case, long or compact.
    check(m.getVia() == m.headerLine("via"), "Via is the first line named Via or v");
    check(m.getFrom() == m.headerLine("FROM"), "From is the first line named From or f");
    check(m.getTo() == m.headerLine("to"), "To is the first line named To or t");
    check(m.getCallID() == m.headerLine("call-id"), "Call-ID is the first line named Call-ID or i");
    check(m.getCSeq() == m.headerLine("CSEQ"), "CSeq is the first line named CSeq");
    check(m.getContact() == m.headerLine("contact"), "Contact is the first line named Contact or m");
    check(m.getContentLength() == m.headerLine("content-length"), "Content-Length is the first line of its name");
    check(m.getContentType() == m.headerLine("content-type"), "Content-Type is the first line of its name");
    // ... and stands in the header section, before the first empty line.
    const size_t headerEnd = text.find("\r\n\r\n", m.getHeader().size());
    for (const std::string& line : {m.getVia(), m.getFrom(), m.getTo(), m.getCallID(), m.getCSeq()}) {
        check(headerEnd == std::string::npos || text.find(line) < headerEnd + 2, "line field in the header section");
    }
    check(contains(m.getFrom(), m.getFromNumber()), "From number cut from its line");
    check(contains(m.getTo(), m.getToNumber()), "To number cut from its line");
    check(contains(m.getContact(), m.getContactNumber()), "Contact number cut from its line");
    const std::string& type = m.getType();
    check(type == m.getHeader() || m.getHeader().compare(0, type.size() + 1, type + " ") == 0,
          "type is the start line or its first word");
    const sockaddr_in src = m.getSource();
    check(src.sin_port == htons(5062) && src.sin_addr.s_addr == htonl(0x0A000001), "source kept");
}

// A line setter either writes value into the text and stores it, or leaves the
// text as it was.
template <typename Set, typename Get>
void checkSetter(SipMessage& m, Set set, Get get, const std::string& value) {
    const std::string before = m.toString();
    (m.*set)(value);
    const std::string after = m.toString();
    if ((m.*get)() == value && contains(after, value)) {
        return;
    }
    check(after == before, "failed setter leaves the text alone");
}

// fresh: no setter has run yet, so the start line is still the text's prefix.
void exerciseSetters(SipMessage& m, bool fresh) {
    const std::string via = m.getVia();
    checkSetter(m, &SipMessage::setHeader, &SipMessage::getHeader, std::string("SIP/2.0 200 OK"));
    check(!fresh || m.toString().compare(0, 16, "SIP/2.0 200 OK\r\n") == 0, "start line rewritten at the front");
    checkSetter(m, &SipMessage::setVia, &SipMessage::getVia, via + ";received=10.0.0.254");
    checkSetter(m, &SipMessage::setTo, &SipMessage::getTo, m.getTo() + ";tag=Ab3dE6gH9");
    check(contains(m.getTo(), m.getToNumber()), "To number follows the To line");
    checkSetter(m, &SipMessage::setFrom, &SipMessage::getFrom, m.getFrom() + ";tag=x");
    check(contains(m.getFrom(), m.getFromNumber()), "From number follows the From line");
    checkSetter(m, &SipMessage::setCallID, &SipMessage::getCallID, m.getCallID() + "1");
    checkSetter(m, &SipMessage::setCSeq, &SipMessage::getCSeq, std::string("CSeq: 2 INVITE"));
    checkSetter(m, &SipMessage::setContact, &SipMessage::getContact,
                "Contact: <sip:" + m.getFromNumber() + "@10.0.0.254:5060;transport=UDP>");
    checkSetter(m, &SipMessage::setContentLength, &SipMessage::getContentLength,
                std::string("Content-Length: 0"));
    // Shorter and empty values, then a second round over the rewritten text.
    checkSetter(m, &SipMessage::setVia, &SipMessage::getVia, std::string());
    checkSetter(m, &SipMessage::setVia, &SipMessage::getVia, std::string("Via: x"));
    checkSetter(m, &SipMessage::setHeader, &SipMessage::getHeader, std::string());
    checkSetter(m, &SipMessage::setHeader, &SipMessage::getHeader, std::string("SIP/2.0 404 Not Found"));
    checkSetter(m, &SipMessage::setContact, &SipMessage::getContact, std::string("Contact: *"));
    const std::string text = m.toString();
    m.setType("SIP/2.0 404 Not Found");
    check(m.getType() == "SIP/2.0 404 Not Found", "setType stores the type");
    check(m.toString() == text, "setType leaves the text alone");
}

void exerciseSdp(SipSdpMessage& m) {
    for (const std::string& line : {m.getVersion(), m.getOriginator(), m.getSessionName(),
                                    m.getConnectionInformation(), m.getTime(), m.getMedia()}) {
        check(contains(m.toString(), line), "description line is a piece of the text");
    }
    if (m.getMedia().empty()) {
        check(m.getRtpPort() == 0, "no media line: port 0");
    }
    const std::string before = m.toString();
    m.setMedia(m.getMedia());
    check(m.toString() == before, "setMedia with the same line changes nothing");
    const int port = m.getRtpPort();
    for (const int next : {port == INT_MAX ? 0 : port + 1, 0, -1, 65535, INT_MAX, INT_MIN, port}) {
        m.setRtpPort(next);
        check(m.getRtpPort() == next, "setRtpPort stores the port");
        check(contains(m.toString(), m.getMedia()), "media line stays in the text");
    }
    const std::string media = m.getMedia();
    m.setMedia(media + " 101");
    check(media.empty() || m.getMedia() == media + " 101", "setMedia stores the line");
    check(contains(m.toString(), m.getMedia()), "media line stays in the text");
    m.setMedia(std::string());
    m.setMedia("m=audio 4000 RTP/AVP 0");
    m.setRtpPort(4002);
}

// The digest parameters of the credentials lines lie within their value, no
// longer than the parser's bound, and a removed line takes nothing else with it.
void checkCredentials(SipMessage message) {
    for (const char* name : {"Authorization", "Proxy-Authorization"}) {
        const std::string_view value = message.headerValue(name);
        if (const auto credentials = KORVALIN::VOIP::SIP::parseDigestCredentials(value)) {
            for (const std::string_view field :
                 {credentials->username, credentials->realm, credentials->nonce, credentials->uri,
                  credentials->response, credentials->algorithm, credentials->cnonce, credentials->qop,
                  credentials->nc}) {
                if (field.data() != nullptr) {
                    check(field.data() >= value.data() && field.data() + field.size() <= value.data() + value.size(),
                          "a digest parameter lies in its line");
                    check(field.size() <= KORVALIN::VOIP::SIP::MAX_DIGEST_VALUE, "a digest parameter is bounded");
                }
            }
            check(!credentials->username.empty() && !credentials->response.empty(), "required parameters are there");
        }
    }
    const std::string callId(message.callID());
    const std::string line(message.headerLine("Proxy-Authorization"));
    const size_t before = message.text().size();
    message.removeHeaderLine(message.headerLine("Proxy-Authorization"));
    check(message.text().size() == before - (line.empty() ? 0 : line.size() + 2), "a removed line is one line");
    check(message.callID() == callId, "a removal keeps the other lines");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const sockaddr_in src = source();

    bool plainValid = false;
    bool sdpBody = false;
    try {
        SipMessage plain(text, src);
        plainValid = true;
        sdpBody = plain.hasSdpBody();
        checkParsed(plain, text);
        exerciseSetters(plain, true);
    } catch (const std::runtime_error& e) {
        check(std::string(e.what()) == "Invalid message.", "only \"Invalid message.\" is thrown");
    }

    bool sdpValid = false;
    try {
        SipSdpMessage sdp(text, src);
        sdpValid = true;
        check(plainValid, "an SDP message is a valid SIP message");
        checkParsed(sdp, text);
        exerciseSdp(sdp);
        exerciseSetters(sdp, false);
    } catch (const std::invalid_argument&) {
        check(plainValid, "port checked only after the SIP part");
    } catch (const std::out_of_range&) {
        check(plainValid, "port checked only after the SIP part");
    } catch (const std::runtime_error& e) {
        check(!plainValid, "SIP part judged alike by both classes");
        check(std::string(e.what()) == "Invalid message.", "only \"Invalid message.\" is thrown");
    }

    if (plainValid) {
        checkCredentials(SipMessage(text, src));
    }

    SipMessageFactory factory;
    const auto message = factory.createMessage(text, src);
    check(message.has_value() == (sdpBody ? sdpValid : plainValid), "factory accepts what parses");
    if (message) {
        check(*message != nullptr, "factory result holds a message");
        const bool isSdp = dynamic_cast<SipSdpMessage*>(message->get()) != nullptr;
        check(isSdp == sdpBody, "SDP class exactly when the Content-Type is application/sdp");
        checkParsed(**message, text);
        exerciseSetters(**message, true);
    }
    return 0;
}
