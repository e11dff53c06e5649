#pragma once

// Text searches of the message parsers and the factory, kept apart so that
// bench/micro.cpp can measure them against plain std::string_view::find.
//
// The parsers look at every line of a datagram for several names at once, so
// they jump from one byte of interest to the next (a line end or a name's
// first letter) instead of searching each line once per name. With GCC or
// Clang on a little-endian machine, 16 bytes are tested at a time. Measured
// against a find per name and line (BM_SipLines*, BM_SdpLines*): the header
// lines of a REGISTER in 100 ns instead of 330, those of an INVITE in 160
// instead of 650, its description in 60 instead of 235; on whole datagrams
// (BM_HandleReRegister, BM_HandleInvite) 670 ns instead of 890 per REGISTER
// and 600 instead of 1370 per INVITE.

#include <cstdint>
#include <cstring>
#include <string_view>

namespace KORVALIN::VOIP::SIP::TEXT {

#if defined(__GNUC__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define KORVALIN_TEXT_VECTORS 1
typedef unsigned char Bytes16 __attribute__((vector_size(16)));
#endif

// Finds, in order, every byte of [begin, end) that equals one of Stops.
template <char... Stops>
class Scanner {
public:
    Scanner(const char* begin, const char* end) : _block(begin), _end(end) {}

    // The next such byte, or end when there is none left.
    const char* next() {
#ifdef KORVALIN_TEXT_VECTORS
        for (;;) {
            if (_bits[0] != 0) {
                const char* p = _block + (__builtin_ctzll(_bits[0]) >> 3);
                _bits[0] &= _bits[0] - 1;
                return p;
            }
            if (_bits[1] != 0) {
                const char* p = _block + 8 + (__builtin_ctzll(_bits[1]) >> 3);
                _bits[1] &= _bits[1] - 1;
                return p;
            }
            if (_loaded) {
                _block += 16;
            }
            if (_end - _block < 16) {
                break;
            }
            Bytes16 chunk;
            std::memcpy(&chunk, _block, sizeof(chunk));
            // Each byte of hit is all ones where chunk holds one of Stops.
            const auto hit = ((chunk == static_cast<unsigned char>(Stops)) | ...);
            std::memcpy(_bits, &hit, sizeof(_bits));
            // One bit per matching byte: its top bit.
            _bits[0] &= 0x8080808080808080ULL;
            _bits[1] &= 0x8080808080808080ULL;
            _loaded = true;
        }
        _loaded = false;
#endif
        for (; _block < _end; ++_block) {
            if (((*_block == Stops) || ...)) {
                return _block++;
            }
        }
        return _end;
    }

private:
    const char* _block;  // the 16 bytes that _bits describe; then the rest, byte by byte
    const char* _end;
#ifdef KORVALIN_TEXT_VECTORS
    uint64_t _bits[2] = {0, 0};
    bool _loaded = false;
#endif
};

inline bool startsWith(const char* p, const char* end, std::string_view word) {
    return static_cast<size_t>(end - p) >= word.size() &&
           std::memcmp(p, word.data(), word.size()) == 0;
}

// The header lines the relay reads, in the order in which a line is tested
// for them: a line belongs to the first of these whose name occurs anywhere
// in it.
enum SipLine : unsigned char { VIA, FROM, TO, CALL_ID, CSEQ, CONTACT, CONTENT_LENGTH, OTHER_SIP };

// Calls keep(kind, line) for every CRLF-terminated line of text (line without
// its CRLF); text after the last CRLF is not looked at. One pass finds the
// line ends and the names together; a name cannot hold a CR, so a match that
// starts in a line also ends in it.
template <class Keep>
void scanSipLines(std::string_view text, Keep&& keep) {
    const char* const end = text.data() + text.size();
    const char* line = text.data();
    SipLine kind = OTHER_SIP;
    // The bytes of interest: the first letters of the names, and CR.
    Scanner<'V', 'F', 'T', 'C', '\r'> scan(line, end);
    for (const char* p = scan.next(); p != end; p = scan.next()) {
        switch (*p) {
            case '\r':
                if (p + 1 < end && p[1] == '\n') {
                    keep(kind, std::string_view(line, static_cast<size_t>(p - line)));
                    kind = OTHER_SIP;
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
}

// The description lines kept, in the order in which a line is tested for
// them: a line belongs to the first of these whose prefix ("v=", ...) occurs
// anywhere in it.
enum SdpLine : unsigned char { VERSION, ORIGINATOR, SESSION_NAME, CONNECTION, TIME, MEDIA, OTHER_SDP };

inline SdpLine sdpLineOf(char letter) {
    switch (letter) {
        case 'v': return VERSION;
        case 'o': return ORIGINATOR;
        case 's': return SESSION_NAME;
        case 'c': return CONNECTION;
        case 't': return TIME;
        case 'm': return MEDIA;
        default: return OTHER_SDP;
    }
}

// As scanSipLines, for description lines: one pass finds the line ends and
// the "=" of every prefix together.
template <class Keep>
void scanSdpLines(std::string_view text, Keep&& keep) {
    const char* const end = text.data() + text.size();
    const char* line = text.data();
    SdpLine kind = OTHER_SDP;
    Scanner<'=', '\r'> scan(line, end);
    for (const char* p = scan.next(); p != end; p = scan.next()) {
        if (*p == '=') {
            if (p > line) {
                const SdpLine prefix = sdpLineOf(p[-1]);
                if (prefix < kind) {
                    kind = prefix;
                }
            }
            continue;
        }
        if (p + 1 == end || p[1] != '\n') {
            continue;
        }
        keep(kind, std::string_view(line, static_cast<size_t>(p - line)));
        kind = OTHER_SDP;
        line = p + 2;
    }
}

// Whether word occurs in text, found by jumping (memchr) from one occurrence
// of word[anchor] to the next; pick a byte of word that is rare in the text.
// For "application/sdp" anchored at its "/" (a few per message, against
// dozens of its first letter "a"): 14 ns against 55-60 ns for
// std::string_view::find on a REGISTER or an INVITE (BM_SdpSearch*), on every
// datagram.
inline bool containsAnchored(std::string_view text, std::string_view word, size_t anchor) {
    const char* const data = text.data();
    const size_t size = text.size();
    for (size_t at = anchor; at < size;) {
        const void* found = std::memchr(data + at, word[anchor], size - at);
        if (found == nullptr) {
            return false;
        }
        at = static_cast<size_t>(static_cast<const char*>(found) - data);
        if (size - (at - anchor) >= word.size() &&
            std::memcmp(data + at - anchor, word.data(), word.size()) == 0) {
            return true;
        }
        ++at;
    }
    return false;
}

// ------------------------------------------------------------ header names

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

// The compact form of a long header name (RFC 3261 §7.3.3 and the RFCs that
// add one), or 0 when it has none.
inline char compactFormOf(std::string_view name) {
    static constexpr struct {
        std::string_view name;
        char compact;
    } FORMS[] = {
        {"Via", 'v'},           {"From", 'f'},           {"To", 't'},
        {"Call-ID", 'i'},       {"Contact", 'm'},        {"Content-Length", 'l'},
        {"Content-Type", 'c'},  {"Content-Encoding", 'e'}, {"Subject", 's'},
        {"Supported", 'k'},     {"Event", 'o'},          {"Allow-Events", 'u'},
        {"Refer-To", 'r'},      {"Referred-By", 'b'},    {"Session-Expires", 'x'},
        {"Accept-Contact", 'a'}, {"Reject-Contact", 'j'}, {"Request-Disposition", 'd'},
        {"Identity", 'y'},
    };
    for (const auto& form : FORMS) {
        if (equalsNoCase(name, form.name)) {
            return form.compact;
        }
    }
    return 0;
}

// Whether a line's name (trimmed) is name, in its long or its compact form.
inline bool isNamed(std::string_view lineName, std::string_view name, char compact) {
    if (lineName.size() == 1 && compact != 0) {
        return lowerAscii(lineName[0]) == compact;
    }
    return equalsNoCase(lineName, name);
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
        // has none. Names are short, so this loop is short too.
        const char* p = line;
        const char* colon = nullptr;
        for (; p < end; ++p) {
            if (*p == ':') {
                colon = p;
                break;
            }
            if (*p == '\r' && p + 1 < end && p[1] == '\n') {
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
        if (colon != nullptr && *line != ' ' && *line != '\t') {
            const char* nameEnd = colon;
            while (nameEnd > line && (nameEnd[-1] == ' ' || nameEnd[-1] == '\t')) {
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

}  // namespace KORVALIN::VOIP::SIP::TEXT
