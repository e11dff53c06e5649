#pragma once

// SIP texts as test phones on 127.0.0.1 write them, the replies that the
// server composes for them, and small readers of SIP text. Every phone lives
// on 127.0.0.1; a phone's port is the one it sends from and is registered at.
//
// The handler, end-to-end and fault tests and the load generator all build
// their messages here, so that a message looks the same at every level.

#include <cstdint>
#include <string>

namespace korvalin_test {

// --- Reading SIP text -------------------------------------------------------

bool startsWith(const std::string& text, const std::string& prefix);

// The first line of `text` that starts with `prefix`, without its line end;
// "" when there is none.
std::string lineStarting(const std::string& text, const std::string& prefix);

// The value of the tag parameter of the To line; "" when there is none.
std::string toTag(const std::string& text);

// True when `tag` has the form of the tags the server draws: nine letters and
// digits.
bool isServerTag(const std::string& tag);

// The To tag of `text` when isServerTag; "<no tag>" otherwise, so that a reply
// compared with a text built from it fails.
std::string serverTag(const std::string& text);

// `text` with its start line replaced.
std::string withStartLine(const std::string& text, const std::string& startLine);

// `text` with the first header line that starts with `prefix` replaced by
// `line` (without line end), or removed when `line` is empty.
std::string withLine(const std::string& text, const std::string& prefix, const std::string& line);

// --- Writing SIP text -------------------------------------------------------

// A message: the start line, the header lines (each ending in CRLF), a
// Content-Length line for `body`, the blank line and the body.
std::string sipMessage(const std::string& startLine, const std::string& headerLines,
                       const std::string& body = "");

// The Contact line (without line end) that the server writes for `number`.
std::string serverContact(const std::string& number, uint16_t serverPort);

// An SDP offer or answer of `number` with its audio on `rtpPort`.
std::string sdpBody(const std::string& number, int rtpPort);

// --- Registration and subscription ------------------------------------------

// A REGISTER of `number` from 127.0.0.1:phonePort. `contactParams` follow the
// Contact URI (";expires=0" unregisters); `extraHeaders` (whole lines with
// CRLF) come after the Contact line.
std::string registerRequest(const std::string& number, uint16_t phonePort,
                            const std::string& contactParams = "", const std::string& extraHeaders = "",
                            long cseq = 1);

// The server's answer to registerRequest(number, phonePort, any contact
// parameters, no other header): the request rewritten in place, with the tag
// it drew, and the Expires line of the lifetime granted as its last header.
std::string registerReply(const std::string& number, uint16_t phonePort, uint16_t serverPort,
                          const std::string& tag, const std::string& startLine = "SIP/2.0 200 OK",
                          const std::string& expiresLine = "Expires: 3600");

// A SUBSCRIBE of `number` for its message summary.
std::string subscribeRequest(const std::string& number, uint16_t phonePort, const std::string& callId,
                             long cseq = 1);

// The ten-line reply that the server composes for subscribeRequest(...).
std::string subscribeReply(const std::string& number, uint16_t phonePort, const std::string& callId,
                           const std::string& tag, const std::string& startLine = "SIP/2.0 200 OK",
                           long cseq = 1);

// A SUBSCRIBE of `subscriber` at 127.0.0.1:port for the `event` ("dialog",
// "presence") of `watched`. ourTag, when given, makes it one within the
// subscription; expires "" leaves out the Expires line.
std::string watchRequest(const std::string& subscriber, uint16_t port, const std::string& watched,
                         const std::string& event, const std::string& callId, const std::string& expires = "3600",
                         const std::string& ourTag = "", int cseq = 1);

// The subscriber's answer to a NOTIFY, with the NOTIFY's Via, From, To,
// Call-ID and CSeq lines.
std::string notifyAnswer(const std::string& notify, const std::string& startLine = "SIP/2.0 200 OK");

// --- Calls ------------------------------------------------------------------

// One call from `caller` at 127.0.0.1:callerPort to `callee` at
// 127.0.0.1:calleePort. Its Call-ID is "<id>@127.0.0.1"; the caller's tag is
// "a<id>", the callee's "b<id>"; each transaction's branch is named after the
// call and its CSeq number, so that a CANCEL carries its INVITE's branch.
struct Call {
    std::string id;
    std::string caller;
    std::string callee;
    uint16_t callerPort = 0;
    uint16_t calleePort = 0;

    std::string callIdLine() const;  // "Call-ID: <id>@127.0.0.1"
    std::string callerContact() const;
    std::string calleeContact() const;
};

// The caller's INVITE (CSeq "1 INVITE") with `body` as its SDP offer; no
// Content-Type line when the body is empty. `extraHeaders` (whole lines with
// CRLF) come before Content-Length.
std::string invite(const Call& call, const std::string& body, const std::string& extraHeaders = "");

// A request of the caller within the call: ACK, BYE or CANCEL with the CSeq
// line value `cseq` ("2 BYE"). `toTag` adds the callee's tag; a CANCEL
// carries none.
std::string callerRequest(const Call& call, const std::string& method, const std::string& cseq,
                          bool toTag = true);

// The parts of a response of the callee.
struct Response {
    bool toTag = true;    // the callee's tag on the To line (a 100 Trying has none)
    bool contact = true;  // the callee's Contact line
    std::string body;     // an SDP answer; it adds a Content-Type line
};

// The callee's response `statusLine` ("SIP/2.0 180 Ringing") to the caller's
// request with the CSeq line value `cseq` ("1 INVITE").
std::string calleeResponse(const Call& call, const std::string& statusLine, const std::string& cseq,
                           const Response& parts = {});

}  // namespace korvalin_test
