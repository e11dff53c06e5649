#pragma once

// How the message classes read SIP text: header lines found by their name,
// and the lines of an SDP body. Kept in one header so that every reader of a
// header name (the parse, the lookup by name, the factory) applies the same
// rule.

#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace KORVALIN::VOIP::SIP::TEXT {

inline char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c; }

// Whether a equals b without regard to ASCII case.
inline bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i])) {
            return false;
        }
    }
    return true;
}

inline bool isBlank(char c) { return c == ' ' || c == '\t'; }

// text without the blanks (spaces and tabs) around it.
inline std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isBlank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Whether name equals lower, a header name written in lower case (letters
// and "-"), without regard to the case of name. Setting bit 5 makes an ASCII
// letter lower case and turns nothing else into one; a "-" is compared as
// it is, since bit 5 would make it of a CR.
inline bool isLowerName(std::string_view name, std::string_view lower) {
    if (name.size() != lower.size()) {
        return false;
    }
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = lower[i] == '-' ? name[i] : static_cast<char>(name[i] | 0x20);
        if (c != lower[i]) {
            return false;
        }
    }
    return true;
}

// A header name in its long and its compact form (RFC 3261 §7.3.3 and the
// RFCs that add one); compact is 0 for a name that has none.
struct HeaderName {
    std::string_view name;
    char compact;
};

// The long and compact forms of name, given in either form and any case;
// a name without a compact form stands for itself.
inline HeaderName headerNameOf(std::string_view name) {
    static constexpr HeaderName FORMS[] = {
        {"Via", 'v'},           {"From", 'f'},           {"To", 't'},
        {"Call-ID", 'i'},       {"Contact", 'm'},        {"Content-Length", 'l'},
        {"Content-Type", 'c'},  {"Content-Encoding", 'e'}, {"Subject", 's'},
        {"Supported", 'k'},     {"Event", 'o'},          {"Allow-Events", 'u'},
        {"Refer-To", 'r'},      {"Referred-By", 'b'},    {"Session-Expires", 'x'},
        {"Accept-Contact", 'a'}, {"Reject-Contact", 'j'}, {"Request-Disposition", 'd'},
        {"Identity", 'y'},
    };
    for (const HeaderName& form : FORMS) {
        if (name.size() == 1 ? lowerAscii(name[0]) == form.compact : equalsNoCase(name, form.name)) {
            return form;
        }
    }
    return HeaderName{name, 0};
}

// Whether a line's name (trimmed) is name, in its long or its compact form.
inline bool isNamed(std::string_view lineName, const HeaderName& name) {
    if (lineName.size() == 1 && name.compact != 0) {
        return lowerAscii(lineName[0]) == name.compact;
    }
    return equalsNoCase(lineName, name.name);
}

// Where the first CRLF of [p, end) begins, or end when there is none.
inline const char* findCrlf(const char* p, const char* end) {
    while (p < end) {
        const void* cr = std::memchr(p, '\r', static_cast<size_t>(end - p));
        if (cr == nullptr) {
            return end;
        }
        p = static_cast<const char*>(cr);
        if (p + 1 < end && p[1] == '\n') {
            return p;
        }
        ++p;
    }
    return end;
}

// Whether c is a colon or a CR: the bytes that can end a header name.
inline bool stopsName(char c) {
    struct Table {
        bool stop[256] = {};
        constexpr Table() : stop() {
            stop[static_cast<unsigned char>(':')] = true;
            stop[static_cast<unsigned char>('\r')] = true;
        }
    };
    static constexpr Table TABLE;
    return TABLE.stop[static_cast<unsigned char>(c)];
}

// Calls keep(name, line) for each header line of text, which begins with the
// line after the start line: every CRLF-terminated line up to the first empty
// line. name is the text before the line's first colon without the blanks
// after it; line is the whole line without its CRLF. A line without a colon,
// and a line that begins with a blank (the continuation of a folded header,
// RFC 3261 §7.3.1), is no header line of its own and is passed over. Text
// after the last CRLF is never looked at. keep returns false to stop early.
//
// Returns the offset in text of the body (just after the empty line), or
// text.size() when the header section has no empty line.
template <class Keep>
size_t scanHeaderLines(std::string_view text, Keep&& keep) {
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    const char* line = begin;
    while (line < end) {
        // The name ends at the first colon; a CRLF before it ends a line that
        // has none. Names are short, so this loop is short too: one test per
        // byte for the two bytes that stop it.
        const char* p = line;
        const char* colon = nullptr;
        for (; p < end; ++p) {
            if (!stopsName(*p)) {
                continue;
            }
            if (*p == ':') {
                colon = p;
                break;
            }
            if (p + 1 < end && p[1] == '\n') {
                break;
            }
        }
        const char* const lineEnd = colon != nullptr ? findCrlf(colon + 1, end) : p;
        if (lineEnd == end) {
            break;
        }
        if (lineEnd == line) {
            return static_cast<size_t>(lineEnd + 2 - begin);
        }
        if (colon != nullptr && !isBlank(*line)) {
            const char* nameEnd = colon;
            while (nameEnd > line && isBlank(nameEnd[-1])) {
                --nameEnd;
            }
            if (!keep(std::string_view(line, static_cast<size_t>(nameEnd - line)),
                      std::string_view(line, static_cast<size_t>(lineEnd - line)))) {
                return text.size();
            }
        }
        line = lineEnd + 2;
    }
    return text.size();
}

// The header lines the message keeps.
enum SipLine : unsigned char {
    VIA, FROM, TO, CALL_ID, CSEQ, CONTACT, CONTENT_LENGTH, CONTENT_TYPE, EXPIRES, OTHER_SIP
};

// The kind of a header line by its name, long or compact, in any case.
inline SipLine sipLineOf(std::string_view name) {
    switch (name.size()) {
        case 1:
            switch (lowerAscii(name[0])) {
                case 'v': return VIA;
                case 'f': return FROM;
                case 't': return TO;
                case 'i': return CALL_ID;
                case 'm': return CONTACT;
                case 'l': return CONTENT_LENGTH;
                case 'c': return CONTENT_TYPE;
                default: return OTHER_SIP;
            }
        case 2: return isLowerName(name, "to") ? TO : OTHER_SIP;
        case 3: return isLowerName(name, "via") ? VIA : OTHER_SIP;
        case 4:
            if (isLowerName(name, "from")) return FROM;
            return isLowerName(name, "cseq") ? CSEQ : OTHER_SIP;
        case 7:
            switch (lowerAscii(name[0])) {
                case 'c':
                    if (isLowerName(name, "call-id")) return CALL_ID;
                    return isLowerName(name, "contact") ? CONTACT : OTHER_SIP;
                case 'e': return isLowerName(name, "expires") ? EXPIRES : OTHER_SIP;
                default: return OTHER_SIP;
            }
        case 12: return isLowerName(name, "content-type") ? CONTENT_TYPE : OTHER_SIP;
        case 14: return isLowerName(name, "content-length") ? CONTENT_LENGTH : OTHER_SIP;
        default: return OTHER_SIP;
    }
}

constexpr std::string_view SDP_CONTENT_TYPE = "application/sdp";

// Whether a Content-Type value names an SDP body: its media type is
// application/sdp in any case, parameters ("; charset=...") allowed.
inline bool isSdpContentType(std::string_view value) {
    return equalsNoCase(trimBlanks(value.substr(0, value.find(';'))), SDP_CONTENT_TYPE);
}

// Whether text holds "application/sdp" in any case anywhere: false means that
// it cannot have an SDP Content-Type. Jumps from one "/" to the next, a byte
// that is rare in SIP text (a few per message), rather than testing every
// byte.
inline bool mentionsSdpType(std::string_view text) {
    constexpr size_t SLASH = 11;  // of "application/sdp"
    const char* const data = text.data();
    const size_t size = text.size();
    for (size_t at = SLASH; at < size;) {
        const void* found = std::memchr(data + at, '/', size - at);
        if (found == nullptr) {
            return false;
        }
        at = static_cast<size_t>(static_cast<const char*>(found) - data);
        // Most slashes are those of "SIP/2.0/UDP": the byte after one rules
        // it out before the whole word is compared.
        if (size - (at - SLASH) >= SDP_CONTENT_TYPE.size() && lowerAscii(data[at + 1]) == 's' &&
            equalsNoCase(text.substr(at - SLASH, SDP_CONTENT_TYPE.size()), SDP_CONTENT_TYPE)) {
            return true;
        }
        ++at;
    }
    return false;
}

// The description lines kept.
enum SdpLine : unsigned char { VERSION, ORIGINATOR, SESSION_NAME, CONNECTION, TIME, MEDIA, OTHER_SDP };

// The kind of a body line by its first two characters ("v=", "m=", ...).
inline SdpLine sdpLineOf(std::string_view line) {
    if (line.size() < 2 || line[1] != '=') {
        return OTHER_SDP;
    }
    switch (line[0]) {
        case 'v': return VERSION;
        case 'o': return ORIGINATOR;
        case 's': return SESSION_NAME;
        case 'c': return CONNECTION;
        case 't': return TIME;
        case 'm': return MEDIA;
        default: return OTHER_SDP;
    }
}

// Calls keep(kind, line) for every CRLF-terminated line of body (line without
// its CRLF); text after the last CRLF is not looked at.
template <class Keep>
void scanSdpLines(std::string_view body, Keep&& keep) {
    const char* const end = body.data() + body.size();
    const char* line = body.data();
    for (const char* lineEnd = findCrlf(line, end); lineEnd != end; lineEnd = findCrlf(line, end)) {
        const std::string_view text(line, static_cast<size_t>(lineEnd - line));
        keep(sdpLineOf(text), text);
        line = lineEnd + 2;
    }
}

// Decimal seconds ("05" is five), beyond 2^32-1 counted as 2^32-1; nothing
// for text that is not a number (blanks included).
inline std::optional<uint64_t> seconds(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const uint64_t next = value * 10 + static_cast<uint64_t>(c - '0');
        value = next < UINT32_MAX ? next : UINT32_MAX;
    }
    return value;
}

}  // namespace KORVALIN::VOIP::SIP::TEXT
