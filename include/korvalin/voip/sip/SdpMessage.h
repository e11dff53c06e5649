#pragma once

// A SipMessage whose body is an SDP session description (RFC 4566): the six
// description lines and the RTP port of the media line, read from the body
// when the Content-Type is application/sdp (any case, parameters allowed);
// all empty otherwise. The description is relayed unchanged; the port is only
// recorded.

#include "korvalin/voip/sip/Message.h"

namespace KORVALIN::VOIP::SIP {

class SipSdpMessage : public SipMessage {
public:
    // Throws "Invalid message." for an invalid SIP part, and
    // std::invalid_argument / std::out_of_range when the port of an "m=" line
    // is not a decimal int.
    SipSdpMessage(std::string message, sockaddr_in src);

    // Whole body lines that begin with "v=", "o=", "s=", "c=", "t=", "m=",
    // without CRLF; the last of each kind; empty when absent.
    std::string getVersion() const { return std::string(view(_fields[SDP_VERSION])); }
    std::string getOriginator() const { return std::string(view(_fields[SDP_ORIGINATOR])); }
    std::string getSessionName() const { return std::string(view(_fields[SDP_SESSION_NAME])); }
    std::string getConnectionInformation() const {
        return std::string(view(_fields[SDP_CONNECTION]));
    }
    std::string getTime() const { return std::string(view(_fields[SDP_TIME])); }
    std::string getMedia() const { return std::string(view(_fields[SDP_MEDIA])); }
    // Port of the last "m=" line; 0 when the text has none.
    int getRtpPort() const { return _rtpPort; }

    // Replaces the first occurrence of the media line; no-op when the media
    // line is absent or no longer in the text.
    void setMedia(std::string_view value);
    // Replaces the first occurrence of the current port's digits in the media
    // line by port. Content-Length is left as it was.
    void setRtpPort(int port);

private:
    void parse() override;
    int extractRtpPort(std::string line) const;

    // The six description lines are fields of SipMessage (SDP_VERSION ...
    // SDP_MEDIA), so that its rewrites keep them too.
    int _rtpPort = 0;
};

}  // namespace KORVALIN::VOIP::SIP
