#include "korvalin/voip/sip/SdpMessage.h"

#include "TextScan.h"

#include <string_view>

namespace KORVALIN::VOIP::SIP {

namespace {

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
    if (!hasSdpBody()) {
        return;
    }
    // The body only: the lines that begin with "v=", "o=", ... A later line
    // of a kind replaces an earlier one.
    TEXT::scanSdpLines(std::string_view(_messageStr).substr(_bodyAt), [this](TEXT::SdpLine kind, std::string_view line) {
        switch (kind) {
            case TEXT::VERSION:
                place(SDP_VERSION, line);
                break;
            case TEXT::ORIGINATOR:
                place(SDP_ORIGINATOR, line);
                break;
            case TEXT::SESSION_NAME:
                place(SDP_SESSION_NAME, line);
                break;
            case TEXT::CONNECTION:
                place(SDP_CONNECTION, line);
                break;
            case TEXT::TIME:
                place(SDP_TIME, line);
                break;
            case TEXT::MEDIA:
                place(SDP_MEDIA, line);
                _rtpPort = portOf(line);
                break;
            case TEXT::OTHER_SDP:
                break;
        }
    });
}

int SipSdpMessage::extractRtpPort(std::string line) const { return portOf(line); }

void SipSdpMessage::setMedia(std::string_view value) { replaceLine(SDP_MEDIA, value); }

void SipSdpMessage::setRtpPort(int port) {
    const std::string current = std::to_string(_rtpPort);
    std::string media = getMedia();
    const size_t pos = media.find(current);
    _rtpPort = port;
    if (pos == std::string::npos) {
        return;
    }
    media.replace(pos, current.size(), std::to_string(port));
    setMedia(media);
}

}  // namespace KORVALIN::VOIP::SIP
