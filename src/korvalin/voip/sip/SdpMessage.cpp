#include "korvalin/voip/sip/SdpMessage.h"

#include <string_view>

namespace KORVALIN::VOIP::SIP {

namespace {

bool contains(std::string_view text, std::string_view what) {
    return text.find(what) != std::string_view::npos;
}

}  // namespace

SipSdpMessage::SipSdpMessage(std::string message, sockaddr_in src)
    : SipMessage(std::move(message), src) {
    SipSdpMessage::parse();
}

void SipSdpMessage::parse() {
    std::string_view text(_messageStr);
    const size_t v = text.find("v=");
    if (v == std::string_view::npos) {
        return;
    }
    text.remove_prefix(v);

    size_t pos = 0;
    for (size_t end = text.find("\r\n"); end != std::string_view::npos;
         pos = end + 2, end = text.find("\r\n", pos)) {
        const std::string_view line = text.substr(pos, end - pos);
        if (contains(line, "v=")) {
            _version.assign(line);
        } else if (contains(line, "o=")) {
            _originator.assign(line);
        } else if (contains(line, "s=")) {
            _sessionName.assign(line);
        } else if (contains(line, "c=")) {
            _connectionInformation.assign(line);
        } else if (contains(line, "t=")) {
            _time.assign(line);
        } else if (contains(line, "m=")) {
            _media.assign(line);
            _rtpPort = extractRtpPort(_media);
        }
    }
}

// "m=audio 49170 RTP/AVP 0": the field after the first blank, read as a
// decimal int the way std::stoi reads it (leading white space, sign, digits up
// to the first non-digit; throws when there is no number or it does not fit).
int SipSdpMessage::extractRtpPort(std::string line) const {
    const size_t blank = line.find(' ');
    const size_t begin = blank == std::string::npos ? 0 : blank + 1;
    const size_t end = line.find(' ', begin);
    return std::stoi(line.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
}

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
