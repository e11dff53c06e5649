#include "korvalin/voip/sip/SdpMessage.h"

#include "TextScan.h"

#include <string_view>

namespace KORVALIN::VOIP::SIP {

namespace {

// The description lines kept, in the order in which a line is tested for
// them: a line belongs to the first of these whose prefix ("v=", ...) occurs
// anywhere in it.
enum SdpLine : unsigned char { VERSION, ORIGINATOR, SESSION_NAME, CONNECTION, TIME, MEDIA, OTHER };

SdpLine lineOf(char letter) {
    switch (letter) {
        case 'v': return VERSION;
        case 'o': return ORIGINATOR;
        case 's': return SESSION_NAME;
        case 'c': return CONNECTION;
        case 't': return TIME;
        case 'm': return MEDIA;
        default: return OTHER;
    }
}

// "m=audio 49170 RTP/AVP 0": the field after the first blank, read as a
// decimal int the way std::stoi reads it (leading white space, sign, digits up
// to the first non-digit; throws when there is no number or it does not fit).
int portOf(std::string_view line) {
    const size_t blank = line.find(' ');
    const size_t begin = blank == std::string_view::npos ? 0 : blank + 1;
    const size_t end = line.find(' ', begin);
    return std::stoi(std::string(
        line.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin)));
}

}  // namespace

SipSdpMessage::SipSdpMessage(std::string message, sockaddr_in src)
    : SipMessage(std::move(message), src) {
    SipSdpMessage::parse();
}

void SipSdpMessage::parse() {
    const std::string_view text(_messageStr);
    const size_t v = text.find("v=");
    if (v == std::string_view::npos) {
        return;
    }

    // From the first "v=" on, every CRLF-terminated line is classified; text
    // after the last CRLF is never looked at. One pass finds the line ends and
    // the "=" of every prefix together.
    const char* const end = text.data() + text.size();
    const char* line = text.data() + v;
    SdpLine kind = OTHER;
    TEXT::Scanner<'=', '\r'> scan(line, end);
    for (const char* p = scan.next(); p != end; p = scan.next()) {
        if (*p == '=') {
            if (p > line) {
                const SdpLine prefix = lineOf(p[-1]);
                if (prefix < kind) {
                    kind = prefix;
                }
            }
            continue;
        }
        if (p + 1 == end || p[1] != '\n') {
            continue;
        }
        const std::string_view found(line, static_cast<size_t>(p - line));
        switch (kind) {
            case VERSION:
                _version = std::string(found);
                break;
            case ORIGINATOR:
                _originator = std::string(found);
                break;
            case SESSION_NAME:
                _sessionName = std::string(found);
                break;
            case CONNECTION:
                _connectionInformation = std::string(found);
                break;
            case TIME:
                _time = std::string(found);
                break;
            case MEDIA:
                _media = std::string(found);
                _rtpPort = portOf(found);
                break;
            case OTHER:
                break;
        }
        kind = OTHER;
        line = p + 2;
    }
}

int SipSdpMessage::extractRtpPort(std::string line) const { return portOf(line); }

void SipSdpMessage::setMedia(std::string value) {
    if (_media.empty()) {
        return;
    }
    const size_t pos = _messageStr.find(_media);
    if (pos == std::string::npos) {
        return;
    }
    _messageStr.replace(pos, _media.size(), value);
    _media = std::move(value);
}

void SipSdpMessage::setRtpPort(int port) {
    const std::string current = std::to_string(_rtpPort);
    std::string media = _media;
    const size_t pos = media.find(current);
    _rtpPort = port;
    if (pos == std::string::npos) {
        return;
    }
    media.replace(pos, current.size(), std::to_string(port));
    setMedia(std::move(media));
}

}  // namespace KORVALIN::VOIP::SIP
