#include "korvalin/voip/sip/Message.h"

#include "TextScan.h"

#include <functional>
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
    place(HEADER, start);

    const std::string_view method = start.substr(0, start.find(' '));
    if (method == "SIP/2.0") {
        place(TYPE, start);
    } else {
        place(TYPE, method);
    }

    // The header lines, by name: the first line of each name counts (the
    // topmost Via is the one a response answers). The body is never read here.
    if (startEnd == std::string_view::npos) {
        _bodyAt = static_cast<uint32_t>(text.size());
    } else {
        const std::string_view headers = text.substr(startEnd + 2);
        const size_t body = TEXT::scanHeaderLines(headers, [this](std::string_view name, std::string_view line) {
            static constexpr FieldIndex FIELD_OF[] = {VIA,     FROM,           TO,          CALL_ID,
                                                      CSEQ,    CONTACT,        CONTENT_LENGTH, CONTENT_TYPE};
            const TEXT::SipLine kind = TEXT::sipLineOf(name);
            if (kind == TEXT::OTHER_SIP) {
                return true;
            }
            const FieldIndex field = FIELD_OF[kind];
            if (_fields[field].size != 0) {
                return true;  // a later line of a name found already
            }
            place(field, line);
            if (field == FROM) {
                placeNumber(FROM_NUMBER, FROM);
            } else if (field == TO) {
                placeNumber(TO_NUMBER, TO);
            } else if (field == CONTACT) {
                placeNumber(CONTACT_NUMBER, CONTACT);
            }
            return true;
        });
        _bodyAt = static_cast<uint32_t>(startEnd + 2 + body);
    }

    if (!isValidMessage()) {
        throw std::runtime_error("Invalid message.");
    }
}

bool SipMessage::isValidMessage() const {
    if (_fields[VIA].size == 0 || _fields[TO].size == 0 || _fields[FROM].size == 0 ||
        _fields[CALL_ID].size == 0 || _fields[CSEQ].size == 0) {
        return false;
    }
    if ((type() == "INVITE" || type() == "REGISTER") && _fields[CONTACT].size == 0) {
        return false;
    }
    return true;
}

void SipMessage::place(FieldIndex field, std::string_view piece) {
    _fields[field] = Field{static_cast<uint32_t>(piece.data() - _messageStr.data()),
                           static_cast<uint32_t>(piece.size()), false};
}

void SipMessage::placeNumber(FieldIndex number, FieldIndex line) {
    const Field& lineField = _fields[line];
    const std::string_view text = view(lineField);
    const std::string_view cut = numberOf(text);
    if (cut.empty()) {
        _fields[number] = Field{};
        return;
    }
    _fields[number] = Field{lineField.at + static_cast<uint32_t>(cut.data() - text.data()),
                            static_cast<uint32_t>(cut.size()), lineField.kept};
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

std::string_view SipMessage::headerLine(std::string_view name) const {
    const std::string_view text(_messageStr);
    const size_t startEnd = text.find(CRLF);
    if (startEnd == std::string_view::npos) {
        return {};
    }
    const TEXT::HeaderName named = TEXT::headerNameOf(name);
    std::string_view found;
    TEXT::scanHeaderLines(text.substr(startEnd + 2), [&](std::string_view lineName, std::string_view line) {
        if (TEXT::isNamed(lineName, named)) {
            found = line;
            return false;
        }
        return true;
    });
    return found;
}

std::string_view SipMessage::valueOf(std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
        return {};
    }
    std::string_view value = line.substr(colon + 1);
    const size_t first = value.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    value.remove_prefix(first);
    return value.substr(0, value.find_last_not_of(" \t") + 1);
}

bool SipMessage::isOwnText(std::string_view value) const noexcept {
    // std::less orders any two pointers, also of different objects.
    const std::less<const char*> before;
    const auto inside = [&value, &before](const std::string& store) {
        return !value.empty() && !before(value.data(), store.data()) &&
               before(value.data(), store.data() + store.size());
    };
    return inside(_messageStr) || inside(_kept);
}

void SipMessage::replaceText(size_t pos, size_t count, std::string_view value, int skip, int skipToo) {
    const size_t end = pos + count;
    for (int i = 0; i < FIELD_COUNT; ++i) {
        Field& field = _fields[i];
        if (field.size == 0 || field.kept || field.at + field.size <= pos || i == skip || i == skipToo) {
            continue;
        }
        if (field.at >= end) {
            field.at = static_cast<uint32_t>(field.at - count + value.size());
            continue;
        }
        // The rewrite changes this field's line: it keeps its old text.
        const auto at = static_cast<uint32_t>(_kept.size());
        _kept.append(_messageStr, field.at, field.size);
        field.at = at;
        field.kept = true;
    }
    _messageStr.replace(pos, count, value.data(), value.size());
}

bool SipMessage::replaceLine(FieldIndex field, std::string_view value, int number) {
    if (_fields[field].size == 0) {
        return false;
    }
    if (isOwnText(value)) {
        const std::string copy(value);
        return replaceLine(field, copy, number);
    }
    if (_fields[field].kept) {
        return false;  // not a line of the text (cannot happen to a header line)
    }
    const size_t pos = _fields[field].at;
    replaceText(pos, _fields[field].size, value, field, number);
    place(field, std::string_view(_messageStr).substr(pos, value.size()));
    return true;
}

void SipMessage::setType(std::string_view value) {
    if (isOwnText(value)) {
        const std::string copy(value);
        setType(copy);
        return;
    }
    _fields[TYPE] = Field{static_cast<uint32_t>(_kept.size()), static_cast<uint32_t>(value.size()), true};
    _kept.append(value);
}

void SipMessage::setHeader(std::string_view value) {
    if (isOwnText(value)) {
        const std::string copy(value);
        setHeader(copy);
        return;
    }
    // The start line is always the front of the text; no other setter
    // touches it.
    replaceText(0, _fields[HEADER].size, value, HEADER, -1);
    place(HEADER, std::string_view(_messageStr).substr(0, value.size()));
}

void SipMessage::setVia(std::string_view value) { replaceLine(VIA, value); }

void SipMessage::setFrom(std::string_view value) {
    if (replaceLine(FROM, value, FROM_NUMBER)) {
        placeNumber(FROM_NUMBER, FROM);
    }
}

void SipMessage::setTo(std::string_view value) {
    if (replaceLine(TO, value, TO_NUMBER)) {
        placeNumber(TO_NUMBER, TO);
    }
}

void SipMessage::setCallID(std::string_view value) { replaceLine(CALL_ID, value); }

void SipMessage::setCSeq(std::string_view value) { replaceLine(CSEQ, value); }

void SipMessage::setContact(std::string_view value) {
    if (isOwnText(value)) {
        const std::string copy(value);
        setContact(copy);
        return;
    }
    if (_fields[CONTACT].size == 0) {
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
        replaceText(at, 0, CRLF, CONTACT, CONTACT_NUMBER);
        replaceText(at, 0, value, CONTACT, CONTACT_NUMBER);
        place(CONTACT, std::string_view(_messageStr).substr(at, value.size()));
    } else if (!replaceLine(CONTACT, value, CONTACT_NUMBER)) {
        return;
    }
    placeNumber(CONTACT_NUMBER, CONTACT);
}

void SipMessage::setContentLength(std::string_view value) { replaceLine(CONTENT_LENGTH, value); }

void SipMessage::setHeaderLine(std::string_view line, std::string_view value) {
    if (isOwnText(value)) {
        const std::string copy(value);
        setHeaderLine(line, copy);
        return;
    }
    if (line.empty()) {
        // Before the empty line that ends the header section, or after the
        // last CRLF-terminated line.
        size_t at = _messageStr.find("\r\n\r\n");
        if (at == std::string::npos) {
            at = _messageStr.rfind(CRLF);
        }
        if (at == std::string::npos) {
            return;
        }
        at += 2;
        replaceText(at, 0, CRLF, -1, -1);
        replaceText(at, 0, value, -1, -1);
        return;
    }
    const std::less<const char*> before;
    if (before(line.data(), _messageStr.data()) ||
        before(_messageStr.data() + _messageStr.size(), line.data() + line.size())) {
        return;  // not a piece of the current text
    }
    replaceText(static_cast<size_t>(line.data() - _messageStr.data()), line.size(), value, -1, -1);
}

bool SipMessage::hasSdpBody() const noexcept { return TEXT::isSdpContentType(valueOf(contentType())); }

}  // namespace KORVALIN::VOIP::SIP
