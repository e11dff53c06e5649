#pragma once

// Requests that the test phones send, and the replies the server composes for
// them. Every phone lives on 127.0.0.1; `phonePort` is the port it sends from.

#include <cstdint>
#include <string>

namespace korvalin_e2e {

// The server Contact line for `number`.
inline std::string serverContact(const std::string& number, uint16_t serverPort) {
    return "Contact: <sip:" + number + "@127.0.0.1:" + std::to_string(serverPort) + ";transport=UDP>";
}

// A REGISTER for `number`; `contactParams` follows the Contact URI
// (";expires=0" asks to unregister).
inline std::string registerRequest(const std::string& number, uint16_t phonePort,
                                   const std::string& contactParams = "") {
    const std::string p = std::to_string(phonePort);
    return "REGISTER sip:127.0.0.1 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:" + p + ";branch=z9hG4bK-reg" + p + "\r\n"
           "Max-Forwards: 70\r\n"
           "From: <sip:" + number + "@127.0.0.1>;tag=reg" + p + "\r\n"
           "To: <sip:" + number + "@127.0.0.1>\r\n"
           "Call-ID: reg-" + number + "-" + p + "@127.0.0.1\r\n"
           "CSeq: 1 REGISTER\r\n"
           "Contact: <sip:" + number + "@127.0.0.1:" + p + ">" + contactParams + "\r\n"
           "User-Agent: e2e phone\r\n"
           "Content-Length: 0\r\n"
           "\r\n";
}

// The server's answer to registerRequest(number, phonePort, ...): the request
// rewritten in place, with the tag the server drew.
inline std::string registerReply(const std::string& number, uint16_t phonePort, uint16_t serverPort,
                                 const std::string& tag,
                                 const std::string& startLine = "SIP/2.0 200 OK") {
    const std::string p = std::to_string(phonePort);
    return startLine + "\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:" + p + ";branch=z9hG4bK-reg" + p + ";received=127.0.0.1\r\n"
           "Max-Forwards: 70\r\n"
           "From: <sip:" + number + "@127.0.0.1>;tag=reg" + p + "\r\n"
           "To: <sip:" + number + "@127.0.0.1>;tag=" + tag + "\r\n"
           "Call-ID: reg-" + number + "-" + p + "@127.0.0.1\r\n"
           "CSeq: 1 REGISTER\r\n" +
           serverContact(number, serverPort) + "\r\n"
           "User-Agent: e2e phone\r\n"
           "Content-Length: 0\r\n"
           "\r\n";
}

// A SUBSCRIBE from `number` for its message summary.
inline std::string subscribeRequest(const std::string& number, uint16_t phonePort,
                                    const std::string& callId) {
    const std::string p = std::to_string(phonePort);
    return "SUBSCRIBE sip:" + number + "@127.0.0.1 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:" + p + ";branch=z9hG4bK-" + callId + "\r\n"
           "Max-Forwards: 70\r\n"
           "From: <sip:" + number + "@127.0.0.1>;tag=sub" + p + "\r\n"
           "To: <sip:" + number + "@127.0.0.1>\r\n"
           "Call-ID: " + callId + "@127.0.0.1\r\n"
           "CSeq: 1 SUBSCRIBE\r\n"
           "Contact: <sip:" + number + "@127.0.0.1:" + p + ">\r\n"
           "Event: message-summary\r\n"
           "Accept: application/simple-message-summary\r\n"
           "Content-Length: 0\r\n"
           "\r\n";
}

// The ten-line reply the server composes for subscribeRequest(...).
inline std::string subscribeReply(const std::string& number, uint16_t phonePort,
                                  const std::string& callId, const std::string& tag,
                                  const std::string& startLine = "SIP/2.0 200 OK") {
    const std::string p = std::to_string(phonePort);
    return startLine + "\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:" + p + ";branch=z9hG4bK-" + callId + ";received=127.0.0.1\r\n"
           "From: <sip:" + number + "@127.0.0.1>;tag=sub" + p + "\r\n"
           "To: <sip:" + number + "@127.0.0.1>;tag=" + tag + "\r\n"
           "Call-ID: " + callId + "@127.0.0.1\r\n"
           "CSeq: 1 SUBSCRIBE\r\n"
           "Contact: <sip:" + number + "@127.0.0.1:" + p + ">\r\n"
           "Server: Sip server\r\n"
           "Content-Length: 0\r\n"
           "\r\n";
}

}  // namespace korvalin_e2e
