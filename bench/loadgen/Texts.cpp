// The REGISTER and call messages of loadgen's phones, and the few things
// loadgen reads of what it receives.

#include "Texts.h"

#include "DigestTexts.h"
#include "SipTexts.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace loadgen {

// The hour is stated twice, as a parameter and as an Expires line. extraLines is joined on right
// after that line's CRLF, so an empty string leaves the request as it is.
std::string registerText(uint16_t localPort, const std::string& number, long cseq, const std::string& extraLines) {
    return korvalin_test::registerRequest(number, localPort, ";expires=3600", "Expires: 3600\r\n" + extraLines, cseq);
}

long cseqNumber(std::string_view text) {
    const size_t at = text.find("\r\nCSeq: ");
    if (at == std::string_view::npos) {
        return -1;
    }
    // 8 is the length of the searched text, CRLF included. strtol stops at the first character
    // that is no digit: "CSeq: 314 REGISTER" gives 314.
    return std::strtol(text.data() + at + 8, nullptr, 10);
}

// Builds one REGISTER with a marker as its CSeq and cuts the text wherever the marker stands:
// "x987654321y987654321z" becomes x, y, z. The phone's number must not contain the marker, or the
// text would be cut there too.
RegisterTemplate::RegisterTemplate(uint16_t port, const std::string& number) {
    constexpr long MARK = 987654321;
    const std::string text = registerText(port, number, MARK);
    const std::string mark = std::to_string(MARK);
    size_t from = 0;
    for (size_t at; (at = text.find(mark, from)) != std::string::npos; from = at + mark.size()) {
        _parts.push_back(text.substr(from, at - from));
    }
    // The tail is kept even when it is empty, so there is one part more than there are markers;
    // write() relies on that.
    _parts.push_back(text.substr(from));
}

// Puts the digits of cseq between neighbouring parts. No terminating NUL is written, so the caller
// must use the returned length, which grows with the digits: 10 makes the text longer than 9 at
// each place.
size_t RegisterTemplate::write(long cseq, char* out) const {
    char digits[24];
    const int d = std::snprintf(digits, sizeof(digits), "%ld", cseq);
    size_t n = 0;
    for (size_t i = 0; i < _parts.size(); ++i) {
        if (i > 0) {
            std::memcpy(out + n, digits, static_cast<size_t>(d));
            n += static_cast<size_t>(d);
        }
        std::memcpy(out + n, _parts[i].data(), _parts[i].size());
        n += _parts[i].size();
    }
    return n;
}

bool sentByCaller(Kind k) { return k == Kind::Invite || k == Kind::Ack || k == Kind::Bye; }

// sentByCaller() is false for Cancel, so it has to be named here.
bool isRequest(Kind k) { return sentByCaller(k) || k == Kind::Cancel; }

Kind kindOf(std::string_view text) {
    if (text.rfind("INVITE ", 0) == 0) return Kind::Invite;
    if (text.rfind("ACK ", 0) == 0) return Kind::Ack;
    if (text.rfind("BYE ", 0) == 0) return Kind::Bye;
    if (text.rfind("CANCEL ", 0) == 0) return Kind::Cancel;
    if (text.rfind("SIP/2.0 100 ", 0) == 0) return Kind::Trying;
    if (text.rfind("SIP/2.0 180 ", 0) == 0) return Kind::Ringing;
    if (text.rfind("SIP/2.0 404 ", 0) == 0) return Kind::NotFound;
    if (text.rfind("SIP/2.0 487 ", 0) == 0) return Kind::Terminated;
    if (text.rfind("SIP/2.0 200 ", 0) == 0) {
        // A 200 does not say in its first line what it answers; the method in its CSeq line does.
        // A 200 to a REGISTER ends up as Other.
        const size_t at = text.find("\r\nCSeq: ");
        if (at == std::string_view::npos) return Kind::Other;
        // The search starts past the CRLF that begins the match, or it would find that one and
        // leave an empty line. Cutting the line out keeps an INVITE in another header, such as
        // Allow, from counting.
        const size_t eol = text.find("\r\n", at + 2);
        const std::string_view cseq = text.substr(at, eol - at);
        if (cseq.find("INVITE") != std::string_view::npos) return Kind::OkInvite;
        if (cseq.find("BYE") != std::string_view::npos) return Kind::OkBye;
        if (cseq.find("CANCEL") != std::string_view::npos) return Kind::OkCancel;
    }
    return Kind::Other;
}

namespace {
// Must agree with the id that callOf() builds, or callNumber() finds no call.
constexpr std::string_view CALL_ID_PREFIX = "\r\nCall-ID: lgcall-";
}

long callNumber(std::string_view text) {
    const size_t at = text.find(CALL_ID_PREFIX);
    if (at == std::string_view::npos) return -1;
    // The dash after the number ends it: "lgcall-42-4f1c9a7e" gives 42.
    return std::strtol(text.data() + at + CALL_ID_PREFIX.size(), nullptr, 10);
}

namespace {
korvalin_test::Call callOf(long id, const Phone& a, const Phone& b) {
    return korvalin_test::Call{"lgcall-" + std::to_string(id) + "-4f1c9a7e", a.number, b.number, a.port, b.port};
}
}  // namespace

// Everything is derived from id and the two phones, so the messages of one call fit together
// without stored state. extraLines is used for Invite alone.
std::string callText(long id, Kind kind, const Phone& a, const Phone& b, const std::string& extraLines) {
    using korvalin_test::Response;
    const korvalin_test::Call call = callOf(id, a, b);
    const int rtp = static_cast<int>(id % 10000) * 2;
    switch (kind) {
        case Kind::Invite:
            return invite(call, korvalin_test::sdpBody(a.number, 40000 + rtp),
                          "Allow: INVITE, ACK, BYE, CANCEL, OPTIONS, NOTIFY, REFER\r\n"
                          "Supported: replaces, timer\r\n"
                          "User-Agent: korvalin-loadgen/1.0\r\n" + extraLines);
        case Kind::Trying: return calleeResponse(call, "SIP/2.0 100 Trying", "1 INVITE", Response{false, false, ""});
        case Kind::Ringing: return calleeResponse(call, "SIP/2.0 180 Ringing", "1 INVITE");
        case Kind::OkInvite:
            return calleeResponse(call, "SIP/2.0 200 OK", "1 INVITE",
                                  Response{true, true, korvalin_test::sdpBody(b.number, 50000 + rtp)});
        // ACK and CANCEL keep the INVITE's number 1, while BYE is a new request and takes 2. Each
        // answer repeats the CSeq of its request, which kindOf() needs to tell the 200s apart.
        case Kind::Ack: return callerRequest(call, "ACK", "1 ACK");
        case Kind::Bye: return callerRequest(call, "BYE", "2 BYE");
        case Kind::OkBye: return calleeResponse(call, "SIP/2.0 200 OK", "2 BYE", Response{true, false, ""});
        case Kind::Cancel: return callerRequest(call, "CANCEL", "1 CANCEL", false);
        case Kind::OkCancel: return calleeResponse(call, "SIP/2.0 200 OK", "1 CANCEL", Response{true, false, ""});
        case Kind::Terminated:
            return calleeResponse(call, "SIP/2.0 487 Request Terminated", "1 INVITE", Response{true, false, ""});
        // These kinds are only recognised in received messages; asking for one gives an empty
        // string.
        case Kind::NotFound:
        case Kind::Other:
            break;
    }
    return {};
}

std::string secondDeviceText(long id, Kind kind, const Phone& a, const Phone& device) {
    std::string text = callText(id, kind, a, device);
    const std::string tag = ";tag=b" + callOf(id, a, device).id;
    const size_t at = text.find(tag);
    // Offset 5 skips ";tag=" and lands on the b, so one letter changes and the length stays. A
    // text without this tag is returned unchanged.
    if (at != std::string::npos) text[at + 5] = 'c';
    return text;
}

namespace {
// The value that answers p's nonce with count nc for method and uri.
std::string credentials(const Phone& p, const std::string& password, const std::string& method,
                        const std::string& uri, long nc) {
    char count[16];
    // Digest counts are eight hexadecimal digits: 10 becomes "0000000a".
    std::snprintf(count, sizeof(count), "%08lx", static_cast<unsigned long>(nc));
    korvalin_test::DigestAnswer answer;
    answer.username = p.number;
    answer.password = password;
    // Method and URI go into the digest, so an answer made for a REGISTER does not fit an INVITE.
    answer.method = method;
    answer.uri = uri;
    answer.nonce = p.nonce;
    answer.nc = count;
    return korvalin_test::digestValue(answer);
}
}  // namespace

std::string registerCredentials(const Phone& p, const std::string& password) {
    return "Authorization: " + credentials(p, password, "REGISTER", "sip:127.0.0.1", 1) + "\r\n";
}

// registerCredentials() has used count 1 of this nonce, so a's INVITEs go on from 2, one higher
// each time. The URI holds b's number, which ties the line to that callee. It ends in CRLF and can
// be passed to callText() as extraLines.
std::string inviteCredentials(const Phone& a, const Phone& b, const std::string& password, long nc) {
    return "Proxy-Authorization: " + credentials(a, password, "INVITE", "sip:" + b.number + "@127.0.0.1", nc) +
           "\r\n";
}

}  // namespace loadgen
