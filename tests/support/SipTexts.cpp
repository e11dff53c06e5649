/*
 * Builds the SIP and SDP texts of test phones and the replies expected from the server, and picks
 * lines and tags out of received text. Everything is plain string concatenation with no shared
 * state: each builder assembles its header lines, and sipMessage closes the message with the
 * length, the blank line and the body. Request and reply builders derive the Via branch, tags and
 * Call-ID from the same arguments by the same formulas, so a pair matches when both get the same
 * values. The readers all rest on lineStarting, which also supplies the lines that notifyAnswer
 * echoes.
 */
#include "SipTexts.h"

#include <cctype>

namespace korvalin_test {

namespace {

constexpr size_t SERVER_TAG_LENGTH = 9;

// A Via line without its line end.
std::string via(uint16_t port, const std::string& branch) {
    // The z9hG4bK prefix is the marker SIP requires on branches that are unique per transaction;
    // the text after it has to differ between transactions and agree between a request and its
    // response.
    return "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(port) + ";branch=z9hG4bK-" + branch;
}

std::string uri(const std::string& number) { return "<sip:" + number + "@127.0.0.1>"; }

std::string contact(const std::string& number, uint16_t port) {
    return "Contact: <sip:" + number + "@127.0.0.1:" + std::to_string(port) + ">";
}

// "1" of "1 INVITE".
std::string cseqNumber(const std::string& cseq) { return cseq.substr(0, cseq.find(' ')); }

// The lines that every message of the call carries after its Via line.
std::string dialogLines(const Call& call, bool toTag) {
    // From stays the caller and To the callee even in the callee's responses, since a SIP response
    // repeats both lines of its request instead of swapping them.
    return "From: " + uri(call.caller) + ";tag=a" + call.id + "\r\n" +
           "To: " + uri(call.callee) + (toTag ? ";tag=b" + call.id : std::string()) + "\r\n" +
           call.callIdLine() + "\r\n";
}

// What a REGISTER and its reply differ in, besides the start line: the lines
// that the server rewrites.
struct RegisterLines {
    // Callers fill this by position with three strings, so a changed field order would still
    // compile and put the wrong text on each line.
    std::string via;
    std::string toSuffix;
    std::string contact;
};

std::string registerText(const std::string& startLine, const std::string& number, uint16_t phonePort,
                         const RegisterLines& rewritten, const std::string& extraHeaders, long cseq) {
    const std::string p = std::to_string(phonePort);
    // Call-ID and From tag depend only on number and port, so repeated registrations of a phone
    // share them and differ in CSeq and branch.
    return sipMessage(startLine,
                      rewritten.via + "\r\n"
                      "Max-Forwards: 70\r\n"
                      "From: " + uri(number) + ";tag=reg" + p + "\r\n"
                      "To: " + uri(number) + rewritten.toSuffix + "\r\n"
                      "Call-ID: reg-" + number + "-" + p + "@127.0.0.1\r\n"
                      "CSeq: " + std::to_string(cseq) + " REGISTER\r\n" +
                      rewritten.contact + "\r\n" + extraHeaders +
                      "User-Agent: korvalin test phone\r\n");
}

std::string registerVia(uint16_t phonePort, long cseq) {
    // Port 5062 with cseq 2 ends the branch in "reg5062-2", so a registration with a raised cseq
    // counts as a new transaction and not as a retransmission.
    return via(phonePort, "reg" + std::to_string(phonePort) + "-" + std::to_string(cseq));
}

}  // namespace

bool startsWith(const std::string& text, const std::string& prefix) {
    // A text shorter than the prefix compares unequal without reading past its end; an empty
    // prefix matches everything.
    return text.compare(0, prefix.size(), prefix) == 0;
}

std::string lineStarting(const std::string& text, const std::string& prefix) {
    for (size_t begin = 0; begin < text.size();) {
        size_t end = text.find('\n', begin);
        // A last line without a line feed still counts; begin then becomes size + 1, which ends
        // the loop.
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(begin, end - begin);
        // Lines are cut at the line feed alone, so both CRLF and bare LF texts can be read.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (startsWith(line, prefix)) {
            return line;
        }
        begin = end + 1;
    }
    return {};
}

std::string toTag(const std::string& text) {
    const std::string to = lineStarting(text, "To: ");
    const size_t at = to.find(";tag=");
    // The 5 is the length of ";tag=". Everything up to the line end is taken, so a parameter after
    // the tag would become part of the result: ";tag=b7" gives "b7", ";tag=b7;x=1" gives "b7;x=1".
    return at == std::string::npos ? std::string() : to.substr(at + 5);
}

bool isServerTag(const std::string& tag) {
    if (tag.size() != SERVER_TAG_LENGTH) {
        return false;
    }
    for (const char c : tag) {
        // The cast matters because isalnum is undefined for negative values, which a plain char
        // can hold for bytes above 127.
        if (std::isalnum(static_cast<unsigned char>(c)) == 0) {
            return false;
        }
    }
    return true;
}

std::string serverTag(const std::string& text) {
    const std::string tag = toTag(text);
    return isServerTag(tag) ? tag : "<no tag>";
}

std::string withStartLine(const std::string& text, const std::string& startLine) {
    // The text must contain a CRLF: without one, find returns npos and substr throws
    // std::out_of_range.
    return startLine + text.substr(text.find("\r\n"));
}

std::string withLine(const std::string& text, const std::string& prefix, const std::string& line) {
    // Searching for the prefix together with the CRLF before it restricts matches to line
    // beginnings and leaves the start line out.
    const size_t begin = text.find("\r\n" + prefix);
    if (begin == std::string::npos) {
        return text;
    }
    // Skipping the 2 characters of the leading CRLF finds the one that ends the line. That one
    // stays in the tail, so removal drops exactly one line and its leading CRLF.
    const size_t end = text.find("\r\n", begin + 2);
    return text.substr(0, begin) + (line.empty() ? "" : "\r\n" + line) + text.substr(end);
}

std::string sipMessage(const std::string& startLine, const std::string& headerLines, const std::string& body) {
    // The length is counted in bytes from the body itself. headerLines must end in CRLF, or
    // Content-Length would be glued to the last header.
    return startLine + "\r\n" + headerLines + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

std::string serverContact(const std::string& number, uint16_t serverPort) {
    // The transport parameter stands inside the angle brackets and so belongs to the URI, unlike
    // the parameters registerRequest appends after the bracket.
    return "Contact: <sip:" + number + "@127.0.0.1:" + std::to_string(serverPort) + ";transport=UDP>";
}

std::string sdpBody(const std::string& number, int rtpPort) {
    // Session id and version are fixed, so bodies differ only in the user name on the o= line and
    // the port on the m= line. Each payload type listed there (0, 8, 101) has its own rtpmap line.
    return "v=0\r\n"
           "o=" + number + " 8000 8000 IN IP4 127.0.0.1\r\n"
           "s=Talk\r\n"
           "c=IN IP4 127.0.0.1\r\n"
           "t=0 0\r\n"
           "m=audio " + std::to_string(rtpPort) + " RTP/AVP 0 8 101\r\n"
           "a=rtpmap:0 PCMU/8000\r\n"
           "a=rtpmap:8 PCMA/8000\r\n"
           "a=rtpmap:101 telephone-event/8000\r\n"
           "a=fmtp:101 0-16\r\n"
           "a=ptime:20\r\n"
           "a=sendrecv\r\n";
}

std::string registerRequest(const std::string& number, uint16_t phonePort, const std::string& contactParams,
                            const std::string& extraHeaders, long cseq) {
    return registerText("REGISTER sip:127.0.0.1 SIP/2.0", number, phonePort,
                        {registerVia(phonePort, cseq), "", contact(number, phonePort) + contactParams},
                        extraHeaders, cseq);
}

std::string registerReply(const std::string& number, uint16_t phonePort, uint16_t serverPort,
                          const std::string& tag, const std::string& startLine,
                          const std::string& expiresLine) {
    // The CSeq is fixed at 1, so the result pairs only with a registerRequest that kept its
    // default cseq.
    std::string text = registerText(startLine, number, phonePort,
                                    {registerVia(phonePort, 1) + ";received=127.0.0.1", ";tag=" + tag,
                                     serverContact(number, serverPort)},
                                    "", 1);
    // The first empty line ends the headers; adding 2 steps past the CRLF of the last header,
    // which puts the new line after Content-Length and before the blank line.
    text.insert(text.find("\r\n\r\n") + 2, expiresLine + "\r\n");
    return text;
}

std::string subscribeRequest(const std::string& number, uint16_t phonePort, const std::string& callId,
                             long cseq) {
    const std::string n = std::to_string(cseq);
    return sipMessage("SUBSCRIBE sip:" + number + "@127.0.0.1 SIP/2.0",
                      via(phonePort, callId + "-" + n) + "\r\n"
                      "Max-Forwards: 70\r\n"
                      "From: " + uri(number) + ";tag=sub" + std::to_string(phonePort) + "\r\n"
                      "To: " + uri(number) + "\r\n"
                      "Call-ID: " + callId + "@127.0.0.1\r\n"
                      "CSeq: " + n + " SUBSCRIBE\r\n" +
                      contact(number, phonePort) + "\r\n"
                      "Event: message-summary\r\n"
                      "Accept: application/simple-message-summary\r\n");
}

std::string subscribeReply(const std::string& number, uint16_t phonePort, const std::string& callId,
                           const std::string& tag, const std::string& startLine, long cseq) {
    const std::string n = std::to_string(cseq);
    // Port, callId and cseq must equal those of the request, because Via, From tag, Call-ID and
    // CSeq are rebuilt from them and not copied.
    return sipMessage(startLine,
                      via(phonePort, callId + "-" + n) + ";received=127.0.0.1\r\n"
                      "From: " + uri(number) + ";tag=sub" + std::to_string(phonePort) + "\r\n"
                      "To: " + uri(number) + ";tag=" + tag + "\r\n"
                      "Call-ID: " + callId + "@127.0.0.1\r\n"
                      "CSeq: " + n + " SUBSCRIBE\r\n" +
                      contact(number, phonePort) + "\r\n"
                      "Server: Sip server\r\n");
}

std::string Call::callIdLine() const { return "Call-ID: " + id + "@127.0.0.1"; }

std::string Call::callerContact() const { return contact(caller, callerPort); }

std::string Call::calleeContact() const { return contact(callee, calleePort); }

std::string watchRequest(const std::string& subscriber, uint16_t port, const std::string& watched,
                         const std::string& event, const std::string& callId, const std::string& expires,
                         const std::string& ourTag, int cseq) {
    const std::string p = std::to_string(port);
    const std::string n = std::to_string(cseq);
    // A refresh within the subscription needs the same callId and port, which keep the Call-ID and
    // From tag, and a higher cseq, which also renews the branch. An expires of "0" is still
    // written; only the empty string drops the line.
    return sipMessage("SUBSCRIBE sip:" + watched + "@127.0.0.1 SIP/2.0",
                      via(port, callId + "-" + n) + "\r\n"
                      "Max-Forwards: 70\r\n"
                      "From: " + uri(subscriber) + ";tag=w" + p + "\r\n"
                      "To: " + uri(watched) + (ourTag.empty() ? "" : ";tag=" + ourTag) + "\r\n"
                      "Call-ID: " + callId + "@127.0.0.1\r\n"
                      "CSeq: " + n + " SUBSCRIBE\r\n" +
                      contact(subscriber, port) + "\r\n"
                      "Event: " + event + "\r\n" +
                      (expires.empty() ? "" : "Expires: " + expires + "\r\n"));
}

std::string notifyAnswer(const std::string& notify, const std::string& startLine) {
    // The NOTIFY must carry all five lines: a missing one comes back as "" and leaves an empty
    // line that would end the headers early. Only the first Via is echoed.
    return sipMessage(startLine, lineStarting(notify, "Via: ") + "\r\n" + lineStarting(notify, "From: ") + "\r\n" +
                                     lineStarting(notify, "To: ") + "\r\n" + lineStarting(notify, "Call-ID: ") +
                                     "\r\n" + lineStarting(notify, "CSeq: ") + "\r\n");
}

std::string invite(const Call& call, const std::string& body, const std::string& extraHeaders) {
    // The branch suffix "-1" must agree with the CSeq number 1, since callerRequest and
    // calleeResponse derive theirs from the CSeq. For id "c7", "1 CANCEL" and a response to "1
    // INVITE" both get "c7-1".
    return sipMessage("INVITE sip:" + call.callee + "@127.0.0.1 SIP/2.0",
                      via(call.callerPort, call.id + "-1") + "\r\nMax-Forwards: 70\r\n" +
                          dialogLines(call, false) + "CSeq: 1 INVITE\r\n" + call.callerContact() + "\r\n" +
                          (body.empty() ? "" : "Content-Type: application/sdp\r\n") + extraHeaders,
                      body);
}

std::string callerRequest(const Call& call, const std::string& method, const std::string& cseq, bool toTag) {
    // The method is written from its own argument and again from cseq, so the two have to name the
    // same one, as in "BYE" with "2 BYE".
    return sipMessage(method + " sip:" + call.callee + "@127.0.0.1 SIP/2.0",
                      via(call.callerPort, call.id + "-" + cseqNumber(cseq)) + "\r\nMax-Forwards: 70\r\n" +
                          dialogLines(call, toTag) + "CSeq: " + cseq + "\r\n");
}

std::string calleeResponse(const Call& call, const std::string& statusLine, const std::string& cseq,
                           const Response& parts) {
    // The Via names the caller's port although the callee sends this, because a response carries
    // back the Via of the request it answers.
    return sipMessage(statusLine,
                      via(call.callerPort, call.id + "-" + cseqNumber(cseq)) + "\r\n" + dialogLines(call, parts.toTag) +
                          "CSeq: " + cseq + "\r\n" +
                          (parts.contact ? call.calleeContact() + "\r\n" : std::string()) +
                          (parts.body.empty() ? "" : "Content-Type: application/sdp\r\n"),
                      parts.body);
}

}  // namespace korvalin_test
