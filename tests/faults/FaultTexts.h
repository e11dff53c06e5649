#pragma once

// The SIP texts that the fault tests' phones send: a REGISTER, a SUBSCRIBE,
// an INVITE with an SDP body, responses and in-call requests, all from phones
// on 127.0.0.1.

#include <cstdint>
#include <string>

namespace korvalin_faults {

// A REGISTER from 127.0.0.1:port for number (Contact parameters appended).
inline std::string registerText(const std::string& number, uint16_t port, const std::string& contactParams = "") {
    const std::string p = std::to_string(port);
    return "REGISTER sip:127.0.0.1 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:" + p + ";branch=z9hG4bKreg" + number + "\r\n"
           "From: <sip:" + number + "@127.0.0.1>;tag=r" + number + "\r\n"
           "To: <sip:" + number + "@127.0.0.1>\r\n"
           "Call-ID: reg" + number + "@127.0.0.1\r\n"
           "CSeq: 1 REGISTER\r\n"
           "Contact: <sip:" + number + "@127.0.0.1:" + p + ">" + contactParams + "\r\n"
           "Max-Forwards: 70\r\n"
           "Content-Length: 0\r\n"
           "\r\n";
}

// A SUBSCRIBE from number with the given CSeq number.
inline std::string subscribeText(const std::string& number, uint16_t port, int cseq) {
    const std::string p = std::to_string(port);
    return "SUBSCRIBE sip:" + number + "@127.0.0.1 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:" + p + ";branch=z9hG4bKsub" + std::to_string(cseq) + "\r\n"
           "From: <sip:" + number + "@127.0.0.1>;tag=s" + number + "\r\n"
           "To: <sip:" + number + "@127.0.0.1>\r\n"
           "Call-ID: sub" + number + "@127.0.0.1\r\n"
           "CSeq: " + std::to_string(cseq) + " SUBSCRIBE\r\n"
           "Contact: <sip:" + number + "@127.0.0.1:" + p + ">\r\n"
           "Event: message-summary\r\n"
           "Content-Length: 0\r\n"
           "\r\n";
}

// An INVITE with an SDP body from caller to callee.
inline std::string inviteText(const std::string& caller, const std::string& callee, uint16_t port,
                              const std::string& callID) {
    const std::string p = std::to_string(port);
    const std::string body =
        "v=0\r\n"
        "o=- 1 1 IN IP4 127.0.0.1\r\n"
        "s=-\r\n"
        "c=IN IP4 127.0.0.1\r\n"
        "t=0 0\r\n"
        "m=audio 40000 RTP/AVP 0\r\n";
    return "INVITE sip:" + callee + "@127.0.0.1 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:" + p + ";branch=z9hG4bKinv\r\n"
           "From: <sip:" + caller + "@127.0.0.1>;tag=c" + caller + "\r\n"
           "To: <sip:" + callee + "@127.0.0.1>\r\n"
           "Call-ID: " + callID + "\r\n"
           "CSeq: 1 INVITE\r\n"
           "Contact: <sip:" + caller + "@127.0.0.1:" + p + ">\r\n"
           "Content-Type: application/sdp\r\n"
           "Content-Length: " + std::to_string(body.size()) + "\r\n"
           "\r\n" + body;
}

// A response of the call, as the callee sends it ("SIP/2.0 200 OK" ...).
inline std::string responseText(const std::string& status, const std::string& caller, const std::string& callee,
                                uint16_t port, const std::string& callID, const std::string& cseq) {
    const std::string p = std::to_string(port);
    return status + "\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1;branch=z9hG4bKinv\r\n"
           "From: <sip:" + caller + "@127.0.0.1>;tag=c" + caller + "\r\n"
           "To: <sip:" + callee + "@127.0.0.1>;tag=e" + callee + "\r\n"
           "Call-ID: " + callID + "\r\n"
           "CSeq: " + cseq + "\r\n"
           "Contact: <sip:" + callee + "@127.0.0.1:" + p + ">\r\n"
           "Content-Length: 0\r\n"
           "\r\n";
}

// An in-call request (ACK, BYE, CANCEL) from caller to callee.
inline std::string requestText(const std::string& method, const std::string& caller, const std::string& callee,
                               uint16_t port, const std::string& callID, int cseq) {
    const std::string p = std::to_string(port);
    return method + " sip:" + callee + "@127.0.0.1 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:" + p + ";branch=z9hG4bK" + method + "\r\n"
           "From: <sip:" + caller + "@127.0.0.1>;tag=c" + caller + "\r\n"
           "To: <sip:" + callee + "@127.0.0.1>;tag=e" + callee + "\r\n"
           "Call-ID: " + callID + "\r\n"
           "CSeq: " + std::to_string(cseq) + " " + method + "\r\n"
           "Content-Length: 0\r\n"
           "\r\n";
}

}  // namespace korvalin_faults
