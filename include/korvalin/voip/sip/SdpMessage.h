#pragma once

// A SipMessage whose text carries an SDP session description (RFC 4566): the
// six description lines from the first "v=" on, and the RTP port of the media
// line. The description is relayed unchanged; the port is only recorded.

#include "korvalin/voip/sip/Message.h"

namespace KORVALIN::VOIP::SIP {

class SipSdpMessage : public SipMessage {
public:
    // Throws "Invalid message." for an invalid SIP part, and
    // std::invalid_argument / std::out_of_range when the port of an "m=" line
    // is not a decimal int.
    SipSdpMessage(std::string message, sockaddr_in src);

    // Whole lines, prefix included, without CRLF; empty when absent.
    std::string getVersion() const { return _version; }
    std::string getOriginator() const { return _originator; }
    std::string getSessionName() const { return _sessionName; }
    std::string getConnectionInformation() const { return _connectionInformation; }
    std::string getTime() const { return _time; }
    std::string getMedia() const { return _media; }
    // Port of the last "m=" line; 0 when the text has none.
    int getRtpPort() const { return _rtpPort; }

    // Replaces the first occurrence of the media line; no-op when the media
    // line is absent or no longer in the text.
    void setMedia(std::string value);
    // Replaces the first occurrence of the current port's digits in the media
    // line by port. Content-Length is left as it was.
    void setRtpPort(int port);

private:
    void parse() override;
    int extractRtpPort(std::string line) const;

    std::string _version;
    std::string _originator;
    std::string _sessionName;
    std::string _connectionInformation;
    std::string _time;
    std::string _media;
    int _rtpPort = 0;
};

}  // namespace KORVALIN::VOIP::SIP
