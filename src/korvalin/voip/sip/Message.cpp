#include "korvalin/voip/sip/Message.h"

#include "TextScan.h"

#include <cstring>
#include <stdexcept>

namespace KORVALIN::VOIP::SIP {

namespace {

constexpr std::string_view CRLF = "\r\n";

// The header lines the relay reads, in the order in which a line is tested
// for them: a line belongs to the first of these whose name occurs anywhere
// in it.
enum LineKind : unsigned char { VIA, FROM, TO, CALL_ID, CSEQ, CONTACT, CONTENT_LENGTH, OTHER };

// Stores a line found by the parse. A fresh string moved in costs one
// allocation (none for a short line) and none of assign's general checks.
void store(std::string& field, std::string_view line) { field = std::string(line); }

bool startsWith(const char* p, const char* end, std::string_view word) {
    return static_cast<size_t>(end - p) >= word.size() &&
           std::memcmp(p, word.data(), word.size()) == 0;
}

}  // namespace

SipMessage::SipMessage(std::string message, sockaddr_in src)
    : _messageStr(std::move(message)), _src(src) {
    SipMessage::parse();
}

void SipMessage::parse() {
    const std::string_view text(_messageStr);

    const size_t startEnd = text.find(CRLF);
    const std::string_view start = text.substr(0, startEnd);
    store(_header, start);

    const std::string_view method = start.substr(0, start.find(' '));
    if (method == "SIP/2.0") {
        store(_type, start);
    } else {
        store(_type, method);
    }

    // Every CRLF-terminated line after the start line is classified, body lines
    // included; text after the last CRLF is never looked at. The first key
    // (in LineKind order) found anywhere in a line decides, and a later line
    // of a kind replaces an earlier. One pass over the text finds the line
    // ends and the names together; a name cannot hold a CR, so a match that
    // starts in a line also ends in it.
    const auto keep = [this](LineKind kind, std::string_view line) {
        switch (kind) {
            case VIA:
                store(_via, line);
                break;
            case FROM:
                store(_from, line);
                store(_fromNumber, numberOf(line));
                break;
            case TO:
                store(_to, line);
                store(_toNumber, numberOf(line));
                break;
            case CALL_ID:
                store(_callID, line);
                break;
            case CSEQ:
                store(_cSeq, line);
                break;
            case CONTACT:
                store(_contact, line);
                store(_contactNumber, numberOf(line));
                break;
            case CONTENT_LENGTH:
                store(_contentLength, line);
                break;
            case OTHER:
                break;
        }
    };
    const char* const end = text.data() + text.size();
    const char* line = startEnd == std::string_view::npos ? end : text.data() + startEnd + 2;
    LineKind kind = OTHER;
    // The bytes of interest: the first letters of the names, and CR.
    TEXT::Scanner<'V', 'F', 'T', 'C', '\r'> scan(line, end);
    for (const char* p = scan.next(); p != end; p = scan.next()) {
        switch (*p) {
            case '\r':
                if (p + 1 < end && p[1] == '\n') {
                    keep(kind, std::string_view(line, static_cast<size_t>(p - line)));
                    kind = OTHER;
                    line = p + 2;
                }
                break;
            case 'V':
                if (kind != VIA && startsWith(p, end, "Via")) kind = VIA;
                break;
            case 'F':
                if (kind > FROM && startsWith(p, end, "From")) kind = FROM;
                break;
            case 'T':
                if (kind > TO && p + 1 < end && p[1] == 'o') kind = TO;
                break;
            default:  // 'C'
                if (kind <= CALL_ID) break;
                if (startsWith(p, end, "Call-ID")) kind = CALL_ID;
                else if (kind > CSEQ && startsWith(p, end, "CSeq")) kind = CSEQ;
                else if (kind > CONTACT && startsWith(p, end, "Contact")) kind = CONTACT;
                else if (kind > CONTENT_LENGTH && startsWith(p, end, "Content-Length")) kind = CONTENT_LENGTH;
                break;
        }
    }

    if (!isValidMessage()) {
        throw std::runtime_error("Invalid message.");
    }
}

bool SipMessage::isValidMessage() const {
    if (_via.empty() || _to.empty() || _from.empty() || _callID.empty() || _cSeq.empty()) {
        return false;
    }
    if ((_type == "INVITE" || _type == "REGISTER") && _contact.empty()) {
        return false;
    }
    return true;
}

std::string SipMessage::extractNumber(std::string line) const {
    return std::string(numberOf(line));
}

// The text between the first "sip:" and the first "@" of the line; when that
// "@" is missing or comes before "sip:", the rest of the line after "sip:".
// A line without "sip:" (sips:, tel:, a "*" Contact) has no number: empty.
std::string_view SipMessage::numberOf(std::string_view line) {
    const size_t s = line.find("sip:");
    if (s == std::string_view::npos) {
        return {};
    }
    const size_t begin = s + 4;
    const size_t at = line.find('@');
    if (at != std::string_view::npos && at >= begin) {
        return line.substr(begin, at - begin);
    }
    return line.substr(begin);
}

bool SipMessage::replaceLine(std::string& field, std::string& value) {
    if (field.empty()) {
        return false;
    }
    const size_t pos = _messageStr.find(field);
    if (pos == std::string::npos) {
        return false;
    }
    _messageStr.replace(pos, field.size(), value);
    field = std::move(value);
    return true;
}

void SipMessage::setType(std::string value) { _type = std::move(value); }

void SipMessage::setHeader(std::string value) {
    // Like the other lines: the first occurrence of the stored start line. It
    // is the prefix of the text unless another setter rewrote a line whose
    // text stood inside it; then it may be gone, and nothing is replaced. An
    // empty start line is found at the front, so the new one goes there.
    const size_t pos = _messageStr.find(_header);
    if (pos == std::string::npos) {
        return;
    }
    _messageStr.replace(pos, _header.size(), value);
    _header = std::move(value);
}

void SipMessage::setVia(std::string value) { replaceLine(_via, value); }

void SipMessage::setFrom(std::string value) {
    if (replaceLine(_from, value)) {
        _fromNumber.assign(numberOf(_from));
    }
}

void SipMessage::setTo(std::string value) {
    if (replaceLine(_to, value)) {
        _toNumber.assign(numberOf(_to));
    }
}

void SipMessage::setCallID(std::string value) { replaceLine(_callID, value); }

void SipMessage::setCSeq(std::string value) { replaceLine(_cSeq, value); }

void SipMessage::setContact(std::string value) {
    if (_contact.empty()) {
        // A message without a Contact line (a 200 OK may lack one) gets the
        // new line as the last header line: before the empty line that ends
        // the header section, or after the last CRLF-terminated line.
        size_t at = _messageStr.find("\r\n\r\n");
        if (at == std::string::npos) {
            at = _messageStr.rfind(CRLF);
        }
        if (at == std::string::npos) {
            return;  // no line at all; such a message does not parse
        }
        at += 2;
        _messageStr.insert(at, value.append(CRLF));
        value.resize(value.size() - 2);
        _contact = std::move(value);
    } else if (!replaceLine(_contact, value)) {
        return;
    }
    _contactNumber.assign(numberOf(_contact));
}

void SipMessage::setContentLength(std::string value) { replaceLine(_contentLength, value); }

}  // namespace KORVALIN::VOIP::SIP
