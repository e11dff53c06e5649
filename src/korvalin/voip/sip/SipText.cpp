/*
 * Reads fields out of SIP start lines and header lines, and writes parts of reply headers, working
 * on the text itself. Views that come back point into the text or message passed in, which has to
 * outlive them; a field that is absent or malformed gives an empty view, nullopt or a default.
 * From, To and Contact lines are searched from where parametersOf finds their parameters, past
 * quoted names and bracketed URIs, while Via and Replaces values are split at plain semicolons.
 * The append and write functions build their text in a string the caller owns.
 */
#include "korvalin/voip/sip/SipText.h"

#include <arpa/inet.h>

#include "TextScan.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace KORVALIN::VOIP::SIP::TEXT {

namespace {

// A character of a method name (RFC 3261 §25.1, token).
bool isTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return std::string_view("-.!%*_+`'~").find(c) != std::string_view::npos;
}

// Where the next ";" or "," of text is at or after from, or npos.
size_t nextParameterEnd(std::string_view text, size_t from) {
    for (size_t i = from; i < text.size(); ++i) {
        if (text[i] == ';' || text[i] == ',') {
            return i;
        }
    }
    return std::string_view::npos;
}

// Where the parameters of the first value of a From, To or Contact value
// begin: after the ">" that closes its URI, or for a URI without brackets at
// its first ";" (RFC 3261 §20.10: such a URI has no parameters of its own).
// A quoted display name may hold any of these characters. npos when the
// first value has no parameters (it ends at a "," first).
size_t parametersOf(std::string_view value) {
    // The bytes that matter here; all others are passed over in one test.
    static constexpr auto SPECIAL = [] {
        std::array<bool, 256> table{};
        for (const unsigned char c : {'"', '\\', '<', ';', ','}) {
            table[c] = true;
        }
        return table;
    }();
    // For "A;B" <sip:a;x=1>;tag=7 with the quotes in place, the first ";" is passed over as
    // quoted, the second lies before the ">" that the search jumps to, and the result is the ";"
    // of ";tag".
    bool quoted = false;
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        // The cast matters where char is signed: a byte above 127 would otherwise be a negative
        // index.
        if (!SPECIAL[static_cast<unsigned char>(c)]) {
            continue;
        }
        if (c == '"') {
            quoted = !quoted;
        } else if (c == '\\') {
            // Inside quotes a backslash also skips the character after it, so an escaped quote
            // does not end the display name.
            i += quoted ? 1 : 0;
        } else if (quoted) {
            continue;
        } else if (c == '<') {
            const size_t close = value.find('>', i);
            if (close == std::string_view::npos) {
                // A "<" that is never closed leaves no place where parameters could begin.
                return std::string_view::npos;
            }
            for (size_t j = close + 1; j < value.size(); ++j) {
                if (value[j] == ';' || value[j] == ',') {
                    return j;
                }
            }
            return std::string_view::npos;
        } else {
            // The result can be the position of a ",", so callers test for ";" there before they
            // read a parameter.
            return i;  // ";" or ","
        }
    }
    return std::string_view::npos;
}

}  // namespace

bool isResponseType(std::string_view type) {
    // Both forms count: the bare version, as when the first word was already cut off, and a longer
    // text that begins with the prefix. compare clamps its length, so a shorter type is simply
    // unequal.
    return type == SIP_VERSION || type.compare(0, RESPONSE_PREFIX.size(), RESPONSE_PREFIX) == 0;
}

std::string_view statusCode(std::string_view startLine) {
    if (startLine.substr(0, RESPONSE_PREFIX.size()) != RESPONSE_PREFIX) {
        return {};
    }
    // The prefix test above guarantees that the line is at least this long; substr would throw for
    // a start beyond the end.
    const std::string_view code = startLine.substr(RESPONSE_PREFIX.size(), 3);
    if (code.size() != 3) {
        return {};
    }
    for (const char c : code) {
        if (c < '0' || c > '9') {
            return {};
        }
    }
    // The code must be exactly three digits: after the prefix, "200 OK" and a bare "200" both give
    // "200", but "2000" gives nothing because a fourth digit follows.
    const size_t after = RESPONSE_PREFIX.size() + 3;
    if (startLine.size() > after && startLine[after] != ' ') {
        return {};
    }
    return code;
}

std::string_view requestUri(std::string_view startLine) {
    const size_t methodEnd = startLine.find(' ');
    // A line that starts with a blank has no method, and one without a blank has no URI.
    if (methodEnd == 0 || methodEnd == std::string_view::npos) {
        return {};
    }
    for (const char c : startLine.substr(0, methodEnd)) {
        if (!isTokenChar(c)) {
            return {};
        }
    }
    const size_t uriEnd = startLine.find(' ', methodEnd + 1);
    // The URI lies between exactly two blanks. "INVITE sip:bob@host SIP/2.0" gives "sip:bob@host";
    // a doubled blank after the method makes an empty URI, and a blank within the URI leaves more
    // than the version after it, so both are refused.
    if (uriEnd == std::string_view::npos || uriEnd == methodEnd + 1 ||
        startLine.substr(uriEnd + 1) != SIP_VERSION) {
        return {};
    }
    return startLine.substr(methodEnd + 1, uriEnd - methodEnd - 1);
}

bool cSeqNames(std::string_view cSeqLine, std::string_view method) {
    // Finds method anywhere in the line, a looser test than cSeqIs, which wants it as the last
    // word.
    return cSeqLine.find(method) != std::string_view::npos;
}

// Works out the IPv4 address and port that the first Via value names. With "SIP/2.0/UDP
// host:5062;received=R;rport=5070" the result is R and 5070, or host and 5062 when asWritten is
// set. The host has to be a numeric address: names are not looked up and give nullopt.
std::optional<sockaddr_in> viaAddress(std::string_view viaLine, bool asWritten) {
    const std::string_view value = SipMessage::valueOf(viaLine);
    const std::string_view first = value.substr(0, value.find(','));
    // "SIP/2.0/UDP host:port;params": the sent-by follows the protocol.
    const size_t protocolEnd = first.find_first_of(" \t");
    if (protocolEnd == std::string_view::npos) {
        return std::nullopt;
    }
    const size_t paramsAt = std::min(first.find(';'), first.size());
    std::string_view sentBy = trimBlanks(first.substr(protocolEnd, paramsAt - protocolEnd));
    std::string_view host = sentBy.substr(0, sentBy.find(':'));
    // sentBy is longer than host only when a ":" was found; without one the SIP default port
    // applies.
    std::string_view port = sentBy.size() > host.size() ? trimBlanks(sentBy.substr(host.size() + 1)) : "5060";
    // asWritten starts the loop at the end, so received and rport are never looked at. Otherwise
    // each parameter runs from its ";" to the next one or the end of the value.
    for (size_t at = asWritten ? first.size() : paramsAt; at < first.size();) {
        const size_t next = std::min(first.find(';', at + 1), first.size());
        const std::string_view param = first.substr(at + 1, next - at - 1);
        const size_t equals = param.find('=');
        if (equals != std::string_view::npos) {
            const std::string_view name = trimBlanks(param.substr(0, equals));
            if (equalsNoCase(name, "received")) {
                // Replaces only the host; the port stays that of the sent-by unless an rport with
                // a value is found. A bare "rport", as a client sends it to ask for the port,
                // changes nothing.
                host = trimBlanks(param.substr(equals + 1));
            } else if (equalsNoCase(name, "rport") && !trimBlanks(param.substr(equals + 1)).empty()) {
                port = trimBlanks(param.substr(equals + 1));
            }
        }
        at = next;
    }
    const auto number = seconds(port);
    char text[INET_ADDRSTRLEN] = {};
    sockaddr_in address{};
    // Port 0 and ports above 65535 are refused before the cast to 16 bits, which would wrap them.
    // The host must be shorter than text, so that the zero fill leaves the terminator inet_pton
    // needs.
    if (!number || *number == 0 || *number > 65535 || host.empty() || host.size() >= sizeof(text)) {
        return std::nullopt;
    }
    std::copy(host.begin(), host.end(), text);
    if (inet_pton(AF_INET, text, &address.sin_addr) != 1) {
        return std::nullopt;
    }
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(*number));
    return address;
}

uint64_t cSeqNumber(std::string_view cSeqLine) {
    const std::string_view value = trimBlanks(SipMessage::valueOf(cSeqLine));
    // Reads the first word of the value, so "7 INVITE" gives 7. A number that cannot be read gives
    // 0, which a caller cannot tell from a real 0.
    return seconds(value.substr(0, std::min(value.find_first_of(" \t"), value.size()))).value_or(0);
}

bool cSeqIs(std::string_view cSeqLine, std::string_view method) {
    // From the end: most lines are not of method, and that shows at once.
    size_t end = cSeqLine.size();
    while (end > 0 && isBlank(cSeqLine[end - 1])) {
        --end;
    }
    // The line must be longer than method, since the character before it is read below.
    if (end <= method.size() || cSeqLine.compare(end - method.size(), method.size(), method) != 0) {
        return false;
    }
    // Makes the match a whole word: for "ACK", the line "CSeq: 2 XACK" ends in the right letters
    // but has an "X" before them. A ":" is accepted for a value that is the method alone. Case
    // matters.
    const char before = cSeqLine[end - method.size() - 1];
    return isBlank(before) || before == ':';
}

std::string_view cSeqMethod(std::string_view cSeqLine) {
    const std::string_view value = trimBlanks(SipMessage::valueOf(cSeqLine));
    const size_t blank = value.find_last_of(" \t");
    // The last word of the value; a value of one word is returned whole, even if it is a number.
    return blank == std::string_view::npos ? value : value.substr(blank + 1);
}

std::string_view tagOf(std::string_view line) {
    const std::string_view value = SipMessage::valueOf(line);
    // npos fails the first test and a "," the second, so the search stays within the first value
    // and a tag in the URI's own parameters is not taken.
    for (size_t at = parametersOf(value); at < value.size() && value[at] == ';';) {
        const size_t next = nextParameterEnd(value, at + 1);
        const std::string_view param =
            value.substr(at + 1, next == std::string_view::npos ? std::string_view::npos : next - at - 1);
        const size_t equals = param.find('=');
        if (equals != std::string_view::npos && equalsNoCase(trimBlanks(param.substr(0, equals)), "tag")) {
            // An empty one counts as none: the server's NOTIFY has its own tag
            // after the subscriber's To value, which may end ";tag=".
            const std::string_view tag = trimBlanks(param.substr(equals + 1));
            if (!tag.empty()) {
                return tag;
            }
        }
        at = next;
    }
    return {};
}

// Returns the first branch parameter of the first Via value, even when it is empty; tagOf, by
// contrast, goes on past an empty tag.
std::string_view branchOf(std::string_view viaLine) {
    const std::string_view value = SipMessage::valueOf(viaLine);
    const std::string_view first = value.substr(0, value.find(','));
    for (size_t at = first.find(';'); at != std::string_view::npos;) {
        const size_t next = first.find(';', at + 1);
        const std::string_view param =
            first.substr(at + 1, next == std::string_view::npos ? std::string_view::npos : next - at - 1);
        const size_t equals = param.find('=');
        if (equals != std::string_view::npos && equalsNoCase(trimBlanks(param.substr(0, equals)), "branch")) {
            return trimBlanks(param.substr(equals + 1));
        }
        at = next;
    }
    return {};
}

bool hasTag(std::string_view line) { return !tagOf(line).empty(); }

std::string_view uriOf(std::string_view value) {
    const size_t open = value.find('<');
    // Within brackets a ";" belongs to the URI and is kept: "<sip:bob@host;lr>;tag=1" gives
    // "sip:bob@host;lr". Without a closed pair the first ";" ends the URI.
    if (open != std::string_view::npos) {
        const size_t close = value.find('>', open);
        if (close != std::string_view::npos) {
            return trimBlanks(value.substr(open + 1, close - open - 1));
        }
    }
    return trimBlanks(value.substr(0, value.find(';')));
}

std::string_view userOf(std::string_view uri) {
    const size_t colon = uri.find(':');
    const size_t at = uri.find('@');
    // "sip:bob@host" gives "bob". A URI without a user part, such as "sip:host:5060", has no "@"
    // and gives an empty view.
    if (colon == std::string_view::npos || at == std::string_view::npos || at < colon) {
        return {};
    }
    return uri.substr(colon + 1, at - colon - 1);
}

// Takes the whole header line, name included, and tells three cases apart: nullopt when the
// parameter is absent, an empty view when it stands without a value, otherwise the trimmed value.
std::optional<std::string_view> contactParameter(std::string_view contact, std::string_view name) {
    const size_t colon = contact.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view value = contact.substr(colon + 1);
    // A second contact after a comma is not this one's.
    for (size_t at = parametersOf(value); at < value.size() && value[at] == ';';) {
        const size_t next = nextParameterEnd(value, at + 1);
        const std::string_view param =
            value.substr(at + 1, next == std::string_view::npos ? std::string_view::npos : next - at - 1);
        const size_t equals = param.find('=');
        // Without "=", equals is npos and the whole parameter is compared as the name.
        if (equalsNoCase(trimBlanks(param.substr(0, equals)), name)) {
            return equals == std::string_view::npos ? std::string_view() : trimBlanks(param.substr(equals + 1));
        }
        at = next;
    }
    return std::nullopt;
}

// Splits "id;to-tag=a;from-tag=b" into its call ID and parameters. Parameters of other names are
// ignored, and a repeated tag overwrites the earlier one.
std::optional<Replaces> replacesOf(std::string_view value) {
    Replaces replaces;
    const size_t first = value.find(';');
    replaces.callId = trimBlanks(value.substr(0, first));
    for (size_t at = first; at != std::string_view::npos && at < value.size();) {
        const size_t next = value.find(';', at + 1);
        const std::string_view param =
            value.substr(at + 1, next == std::string_view::npos ? std::string_view::npos : next - at - 1);
        const size_t equals = param.find('=');
        const std::string_view name = trimBlanks(param.substr(0, equals));
        const std::string_view given =
            equals == std::string_view::npos ? std::string_view() : trimBlanks(param.substr(equals + 1));
        if (equalsNoCase(name, "to-tag")) {
            replaces.toTag = given;
        } else if (equalsNoCase(name, "from-tag")) {
            replaces.fromTag = given;
        } else if (equalsNoCase(name, "early-only")) {
            // A flag: its presence counts, whatever value may follow it.
            replaces.earlyOnly = true;
        }
        at = next;
    }
    // The call ID and both tags together identify a dialog, so a value lacking one of them is
    // refused whole.
    if (replaces.callId.empty() || replaces.toTag.empty() || replaces.fromTag.empty()) {
        return std::nullopt;
    }
    return replaces;
}

// The contact's own expires wins over the Expires header, and byDefault comes last: expires=60
// beside "Expires: 3600" gives 60. An unreadable value falls through to the next source, but 0 is
// a value and is returned.
uint64_t requestedLifetime(const SipMessage& request, uint64_t byDefault) {
    if (const auto param = contactParameter(request.contact(), "expires")) {
        if (const auto value = seconds(*param)) {
            return *value;
        }
    }
    if (const auto value = seconds(SipMessage::valueOf(request.expires()))) {
        return *value;
    }
    return byDefault;
}

std::string_view instanceOf(const SipMessage& request) {
    std::string_view value = contactParameter(request.contact(), "+sip.instance").value_or(std::string_view());
    // The size test keeps a lone quote, which is both front and back, from being stripped twice.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
    }
    return value;
}

void appendDecimal(std::string& line, unsigned value) {
    // Ten digits hold the largest 32-bit value, 4294967295, so to_chars has room; it writes no
    // terminator, hence the explicit length.
    char digits[10];
    const auto end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
    line.append(digits, static_cast<size_t>(end - digits));
}

void appendReceived(std::string& line, in_addr ip) {
    // Written here in one piece rather than through the C library's
    // formatted output.
    constexpr std::string_view RECEIVED = ";received=";
    // The longest address with a dot after every part takes 16 characters; INET_ADDRSTRLEN counts
    // a terminator, and that byte holds the last dot here.
    char text[RECEIVED.size() + INET_ADDRSTRLEN];
    char* out = std::copy(RECEIVED.begin(), RECEIVED.end(), text);
    // Host order puts the first part of the address in the top byte, where the loop starts.
    const uint32_t address = ntohl(ip.s_addr);
    for (int shift = 24; shift >= 0; shift -= 8) {
        const unsigned part = (address >> shift) & 0xFFu;
        if (part >= 100) {
            *out++ = static_cast<char>('0' + part / 100);
        }
        // Tests the whole part rather than its tens digit, so the zero in 105 is written.
        if (part >= 10) {
            *out++ = static_cast<char>('0' + part / 10 % 10);
        }
        *out++ = static_cast<char>('0' + part % 10);
        *out++ = '.';
    }
    line.append(text, static_cast<size_t>(out - 1 - text));  // without the last dot
}

// Rebuilds the Via line for a reply with the sender's real port and address: "host;rport;branch=x"
// from port 5070 becomes "host;rport=5070;branch=x;received=" and the address. line is overwritten
// before viaLine is read to the end, so viaLine must not point into line.
void writeReplyVia(std::string& line, std::string_view viaLine, const sockaddr_in& source) {
    const std::string_view value = SipMessage::valueOf(viaLine);
    line.assign("Via: ");
    // The parameters of the first Via value: each ";" up to a "," that starts
    // the next value.
    const size_t valueEnd = std::min(value.find(','), value.size());
    // How much of value is already in line; what follows is copied later, which keeps the order of
    // the parameters.
    size_t copied = 0;
    for (size_t semi = value.find(';'), end = 0; semi < valueEnd; semi = end) {
        end = std::min(value.find(';', semi + 1), valueEnd);
        const std::string_view param = trimBlanks(value.substr(semi + 1, end - semi - 1));
        // Only a bare rport matches; one that already has a value is left as it came.
        if (equalsNoCase(param, "rport")) {
            // The end of the trimmed name as an offset in value, so that "=" follows it directly
            // even when blanks stood before the next ";".
            const size_t paramEnd = static_cast<size_t>(param.data() + param.size() - value.data());
            line.append(value, copied, paramEnd - copied).append("=");
            appendDecimal(line, ntohs(source.sin_port));
            copied = paramEnd;
            break;
        }
    }
    // received belongs to the first value, the sender's: before any later
    // one.
    size_t firstEnd = valueEnd;
    // Steps back over blanks before the "," so that received joins the last parameter; those
    // blanks are copied after it. The bound at copied keeps text from being written twice.
    while (firstEnd > copied && isBlank(value[firstEnd - 1])) {
        --firstEnd;
    }
    line.append(value, copied, firstEnd - copied);
    appendReceived(line, source.sin_addr);
    line.append(value.substr(firstEnd));
}

// Adds the To value and, unless tag is empty, a tag parameter. It does not look for a tag already
// in toLine, which hasTag can tell, and it writes no line end.
void appendReplyTo(std::string& text, std::string_view toLine, std::string_view tag) {
    text.append("To: ").append(SipMessage::valueOf(toLine));
    if (!tag.empty()) {
        text.append(";tag=").append(tag);
    }
}

}  // namespace KORVALIN::VOIP::SIP::TEXT
