#include "korvalin/voip/sip/Message.h"

#include "TextScan.h"

#include <cstring>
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
    _laterContactLines = false;
    _replaces = false;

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
            static constexpr FieldIndex FIELD_OF[] = {VIA,     FROM,    TO,           CALL_ID, CSEQ,
                                                      CONTACT, CONTENT_LENGTH, CONTENT_TYPE, EXPIRES};
            const TEXT::SipLine kind = TEXT::sipLineOf(name);
            if (kind == TEXT::OTHER_SIP) {
                _replaces = _replaces || (name.size() == 8 && TEXT::equalsNoCase(name, "Replaces"));
                return true;
            }
            const FieldIndex field = FIELD_OF[kind];
            if (_fields[field].size != 0) {
                // A later line of a name found already.
                _laterContactLines = _laterContactLines || field == CONTACT;
                return true;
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

// The URI whose user part is the number is that of the line's first value:
// - with angle brackets, the URI inside them. A display name before the
//   "<", quoted or not, is passed over, and a quoted one may hold anything
//   ("<", ">", "sip:", "," and escaped quotes \" among them); blanks after
//   the "<" are passed over too.
// - without, the bare URI: the first "sip:" outside quotes before the end of
//   the line or of the first value (its first ";" or "," outside quotes
//   that comes before any "<").
// The scheme is "sip:" as written (not sips:, tel:, "SIP:"); a line whose
// URI has another scheme, or that has none (a "*" Contact), has no number:
// empty. The number runs from the scheme to the next "@" of the line; when
// no "@" follows, it is the rest of the line. A quote that is never closed
// runs to the end of the line.
std::string_view SipMessage::numberOf(std::string_view line) {
    // One pass from the front, without a library search: the URI is a few
    // characters into the line, and a call of a library search costs more
    // than the whole walk. Most bytes are none of those below and are passed
    // over in one test.
    struct Table {
        bool special[256] = {};
        constexpr Table() : special() {
            for (const char c : {'"', '\\', '<', ';', ',', 's', '@'}) {
                special[static_cast<unsigned char>(c)] = true;
            }
        }
    };
    static constexpr Table TABLE;
    const char* const text = line.data();
    const size_t size = line.size();
    const auto isScheme = [text, size](size_t i) {
        return i + 4 <= size && text[i] == 's' && text[i + 1] == 'i' && text[i + 2] == 'p' && text[i + 3] == ':';
    };
    // The number from begin on: up to the first "@" at or after from (none
    // between begin and from), else the rest of the line.
    const auto numberFrom = [&line, text, size](size_t begin, size_t from) {
        for (size_t i = from; i < size; ++i) {
            if (text[i] == '@') {
                return line.substr(begin, i - begin);
            }
        }
        return line.substr(begin);
    };
    constexpr size_t NONE = std::string_view::npos;
    size_t bare = NONE;    // just after the first "sip:" outside quotes
    size_t bareAt = NONE;  // the first "@" after it
    size_t stop = size;    // where the walk ended: the end of the first value
    bool quoted = false;
    for (size_t i = 0; i < size; ++i) {
        const char c = text[i];
        if (!TABLE.special[static_cast<unsigned char>(c)]) {
            continue;
        }
        if (c == '@') {
            bareAt = bare != NONE && bareAt == NONE ? i : bareAt;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (quoted) {
            // \" and \\ in a quoted name: neither ends it.
            if (c == '\\' && i + 1 < size && (text[i + 1] == '"' || text[i + 1] == '\\')) {
                ++i;
            }
        } else if (c == '<') {
            size_t begin = i + 1;
            while (begin < size && TEXT::isBlank(text[begin])) {
                ++begin;
            }
            if (!isScheme(begin)) {
                return {};
            }
            return numberFrom(begin + 4, begin + 4);
        } else if (c == 's') {
            if (bare == NONE && isScheme(i)) {
                bare = i + 4;
                i += 3;
            }
        } else if (c == ';' || c == ',') {
            stop = i;  // the bare URI's parameters or the next value: no "<" for this one
            break;
        }
    }
    if (bare == NONE) {
        return {};
    }
    if (bareAt != NONE) {
        return line.substr(bare, bareAt - bare);
    }
    // No "@" up to where the walk ended: the walk goes on for the next one.
    return numberFrom(bare, stop);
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

std::string SipMessage::releaseText() noexcept {
    for (Field& field : _fields) {
        field = Field{};
    }
    _kept.clear();
    return std::move(_messageStr);
}

std::string_view SipMessage::valueOf(std::string_view line) {
    // The colon ends a short name: a plain loop, as in numberOf.
    size_t colon = 0;
    while (colon < line.size() && line[colon] != ':') {
        ++colon;
    }
    if (colon == line.size()) {
        return {};
    }
    return TEXT::trimBlanks(line.substr(colon + 1));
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

size_t SipMessage::lastLineAt() const {
    // Before the empty line that ends the header section, or after the last
    // CRLF-terminated line.
    size_t at = _messageStr.find("\r\n\r\n");
    if (at == std::string::npos) {
        at = _messageStr.rfind(CRLF);
    }
    return at == std::string::npos ? at : at + CRLF.size();
}

bool SipMessage::addLastLine(int field, std::string_view value, int number) {
    const size_t at = lastLineAt();
    if (at == std::string::npos) {
        return false;  // no line at all; such a message does not parse
    }
    replaceText(at, 0, CRLF, field, number);
    replaceText(at, 0, value, field, number);
    if (field >= 0) {
        place(static_cast<FieldIndex>(field), std::string_view(_messageStr).substr(at, value.size()));
    }
    return true;
}

void SipMessage::setOrAddLine(FieldIndex field, std::string_view value, int number) {
    if (isOwnText(value)) {
        const std::string copy(value);
        setOrAddLine(field, copy, number);
        return;
    }
    const bool written =
        _fields[field].size == 0 ? addLastLine(field, value, number) : replaceLine(field, value, number);
    if (written && number >= 0) {
        placeNumber(static_cast<FieldIndex>(number), field);
    }
}

// A message without a Contact line (a 200 OK may lack one) gets the new line
// as the last header line.
void SipMessage::setContact(std::string_view value) { setOrAddLine(CONTACT, value, CONTACT_NUMBER); }

void SipMessage::setExpires(std::string_view value) { setOrAddLine(EXPIRES, value, -1); }

void SipMessage::setContentLength(std::string_view value) { replaceLine(CONTENT_LENGTH, value); }

void SipMessage::setHeaderLine(std::string_view line, std::string_view value) {
    if (isOwnText(value)) {
        const std::string copy(value);
        setHeaderLine(line, copy);
        return;
    }
    if (line.empty()) {
        addLastLine(-1, value, -1);
        return;
    }
    const std::less<const char*> before;
    if (before(line.data(), _messageStr.data()) ||
        before(_messageStr.data() + _messageStr.size(), line.data() + line.size())) {
        return;  // not a piece of the current text
    }
    replaceText(static_cast<size_t>(line.data() - _messageStr.data()), line.size(), value, -1, -1);
}

void SipMessage::removeHeaderLine(std::string_view line) {
    const std::less<const char*> before;
    if (line.empty() || before(line.data(), _messageStr.data()) ||
        before(_messageStr.data() + _messageStr.size(), line.data() + line.size())) {
        return;  // not a piece of the current text
    }
    const size_t at = static_cast<size_t>(line.data() - _messageStr.data());
    // A header line, never the start line: it follows a CRLF and ends in one.
    if (at < 2 || _messageStr.compare(at - 2, 2, "\r\n") != 0 ||
        _messageStr.compare(at + line.size(), 2, "\r\n") != 0) {
        return;
    }
    replaceText(at, line.size() + 2, std::string_view(), -1, -1);
}

void SipMessage::rewrite(const ReplyLines& lines) {
    // An edit of the text as it is: count characters at pos become the value
    // (followed by a CRLF for a line that is added). Header lines never
    // overlap, so the edits do not either. Kept as plain arrays written one
    // member at a time: a struct built whole and then copied costs this path
    // more than everything else in it (the copy reads what was just written,
    // in pieces of another size).
    constexpr size_t MAX_EDITS = 5;
    uint32_t pos[MAX_EDITS];
    uint32_t count[MAX_EDITS];
    std::string_view value[MAX_EDITS];
    FieldIndex field[MAX_EDITS];
    int number[MAX_EDITS];
    bool added[MAX_EDITS];
    size_t n = 0;
    size_t lastLine = std::string::npos;
    const auto edit = [&](FieldIndex f, std::string_view line, int numberField, bool mayAdd) {
        if (line.empty()) {
            return;
        }
        const Field& now = _fields[f];
        if (now.size != 0 && !now.kept) {
            pos[n] = now.at;
            count[n] = now.size;
            added[n] = false;
        } else if (now.size == 0 && mayAdd) {
            if (lastLine == std::string::npos) {
                lastLine = lastLineAt();
            }
            if (lastLine == std::string::npos) {
                return;  // no line at all; such a message does not parse
            }
            pos[n] = static_cast<uint32_t>(lastLine);
            count[n] = 0;
            added[n] = true;
        } else {
            return;
        }
        value[n] = line;
        field[n] = f;
        number[n] = numberField;
        ++n;
    };
    edit(HEADER, lines.header, -1, false);
    edit(VIA, lines.via, -1, false);
    edit(TO, lines.to, TO_NUMBER, false);
    edit(CONTACT, lines.contact, CONTACT_NUMBER, true);
    edit(EXPIRES, lines.expires, -1, true);
    if (n == 0) {
        return;
    }
    // The edits in the order of the text; lines added at the same place keep
    // theirs.
    uint8_t order[MAX_EDITS];
    for (size_t i = 0; i < n; ++i) {
        size_t j = i;
        for (; j > 0 && pos[i] < pos[order[j - 1]]; --j) {
            order[j] = order[j - 1];
        }
        order[j] = static_cast<uint8_t>(i);
    }

    // The new text, in one piece. The values are read here, while the old
    // text and _kept are still as they were.
    static_assert(FIELD_COUNT <= 32, "a field is a bit of edited");
    uint32_t edited = 0;  // the fields that the edits place again
    int64_t growth[MAX_EDITS];
    size_t size = _messageStr.size();
    for (size_t i = 0; i < n; ++i) {
        growth[i] = static_cast<int64_t>(value[i].size() + (added[i] ? CRLF.size() : 0)) -
                    static_cast<int64_t>(count[i]);
        size = static_cast<size_t>(static_cast<int64_t>(size) + growth[i]);
        edited |= 1u << field[i];
        if (number[i] >= 0) {
            edited |= 1u << number[i];
        }
    }
    std::string text(size, '\0');
    char* out = text.data();
    uint32_t placed[MAX_EDITS];
    size_t copied = 0;
    const auto copy = [&out](const char* from, size_t length) {
        std::memcpy(out, from, length);
        out += length;
    };
    for (size_t k = 0; k < n; ++k) {
        const size_t i = order[k];
        copy(_messageStr.data() + copied, pos[i] - copied);
        placed[i] = static_cast<uint32_t>(out - text.data());
        copy(value[i].data(), value[i].size());
        if (added[i]) {
            copy(CRLF.data(), CRLF.size());
        }
        copied = pos[i] + count[i];
    }
    copy(_messageStr.data() + copied, _messageStr.size() - copied);

    // Every other field moves by what the edits before it changed; one that
    // an edit cuts into keeps its old text (as replaceText does).
    for (int f = 0; f < FIELD_COUNT; ++f) {
        Field& other = _fields[f];
        if (other.size == 0 || other.kept || (edited & (1u << f)) != 0) {
            continue;
        }
        int64_t shift = 0;
        bool cut = false;
        for (size_t k = 0; k < n && pos[order[k]] < other.at + other.size; ++k) {
            const size_t i = order[k];
            if (other.at < pos[i] + count[i]) {
                cut = true;
                break;
            }
            shift += growth[i];
        }
        if (cut) {
            const auto at = static_cast<uint32_t>(_kept.size());
            _kept.append(_messageStr, other.at, other.size);
            other.at = at;
            other.kept = true;
        } else {
            other.at = static_cast<uint32_t>(static_cast<int64_t>(other.at) + shift);
        }
    }
    _messageStr = std::move(text);
    for (size_t i = 0; i < n; ++i) {
        place(field[i], std::string_view(_messageStr).substr(placed[i], value[i].size()));
        if (number[i] >= 0) {
            placeNumber(static_cast<FieldIndex>(number[i]), field[i]);
        }
    }
}

bool SipMessage::hasSdpBody() const noexcept { return TEXT::isSdpContentType(valueOf(contentType())); }

}  // namespace KORVALIN::VOIP::SIP
