#include "korvalin/voip/sip/Message.h"

#include "TextScan.h"

#include <stdexcept>

namespace KORVALIN::VOIP::SIP {

namespace {

constexpr std::string_view CRLF = "\r\n";

}  // namespace

SipMessage::SipMessage(std::string message, sockaddr_in src)
    : _messageStr(std::move(message)), _src(src) {
    SipMessage::parse();
}

void SipMessage::parse() {
    const std::string_view text(_messageStr);

    const size_t startEnd = text.find(CRLF);
    const std::string_view start = text.substr(0, startEnd);
    TEXT::store(_header, start);

    const std::string_view method = start.substr(0, start.find(' '));
    if (method == "SIP/2.0") {
        TEXT::store(_type, start);
    } else {
        TEXT::store(_type, method);
    }

    // Every CRLF-terminated line after the start line is classified, body lines
    // included; text after the last CRLF is never looked at. The first key
    // found anywhere in a line decides, and a later line of a kind replaces
    // an earlier.
    if (startEnd != std::string_view::npos) {
        TEXT::scanSipLines(text.substr(startEnd + 2), [this](TEXT::SipLine kind, std::string_view line) {
            switch (kind) {
                case TEXT::VIA:
                    TEXT::store(_via, line);
                    break;
                case TEXT::FROM:
                    TEXT::store(_from, line);
                    TEXT::store(_fromNumber, numberOf(line));
                    break;
                case TEXT::TO:
                    TEXT::store(_to, line);
                    TEXT::store(_toNumber, numberOf(line));
                    break;
                case TEXT::CALL_ID:
                    TEXT::store(_callID, line);
                    break;
                case TEXT::CSEQ:
                    TEXT::store(_cSeq, line);
                    break;
                case TEXT::CONTACT:
                    TEXT::store(_contact, line);
                    TEXT::store(_contactNumber, numberOf(line));
                    break;
                case TEXT::CONTENT_LENGTH:
                    TEXT::store(_contentLength, line);
                    break;
                case TEXT::OTHER_SIP:
                    break;
            }
        });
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
        _messageStr.insert(at, CRLF);
        _messageStr.insert(at, value);
        _contact = std::move(value);
    } else if (!replaceLine(_contact, value)) {
        return;
    }
    _contactNumber.assign(numberOf(_contact));
}

void SipMessage::setContentLength(std::string value) { replaceLine(_contentLength, value); }

}  // namespace KORVALIN::VOIP::SIP
