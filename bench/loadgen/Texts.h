#pragma once

// The SIP messages that loadgen's phones send, as phones write them (made by
// the test support library's SIP texts), and what loadgen reads of the
// messages it receives: the CSeq number, the kind of message, the call.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace loadgen {

// A REGISTER as a phone re-registering for an hour sends it; extraLines
// (whole lines with CRLF, an Authorization line) go in before Content-Length.
std::string registerText(uint16_t localPort, const std::string& number, long cseq, const std::string& extraLines = "");

// "CSeq: 123 ..." -> 123; -1 when absent.
long cseqNumber(std::string_view text);

// A REGISTER text with a number to fill in at two places (the branch and
// the CSeq), cut into its fixed parts once, so that a flood writes each
// request with a few copies and one number.
class RegisterTemplate {
public:
    RegisterTemplate(uint16_t port, const std::string& number);
    // Writes the text with cseq into out (at least SLOT bytes); returns its length.
    size_t write(long cseq, char* out) const;

private:
    std::vector<std::string> _parts;
};

// The messages of a complete call; and those of a second device of the
// callee's number, which rings and is cancelled when the first answers
// (CANCEL, its 200, the INVITE's 487).
enum class Kind { Invite, Trying, Ringing, OkInvite, Ack, Bye, OkBye, Cancel, OkCancel, Terminated, NotFound, Other };

// Which phone of the pair sends a message of this kind.
bool sentByCaller(Kind k);

// Whether a message of this kind is a request.
bool isRequest(Kind k);

Kind kindOf(std::string_view text);

// The call number in "Call-ID: lgcall-<n>-4f1c9a7e@..."; -1 when absent.
long callNumber(std::string_view text);

struct Phone {
    int fd = -1;
    uint16_t port = 0;
    std::string number;
    // The nonce of the server's challenge to its REGISTER, when the server
    // has passwords: its INVITEs answer it too, with the next counts.
    std::string nonce;
};

// The message of this kind of call id as phone a (the caller) or b (the
// callee) writes it; the INVITE is about 800 bytes with its SDP body, and
// extraLines (whole lines with CRLF) go into it before Content-Length.
std::string callText(long id, Kind kind, const Phone& a, const Phone& b, const std::string& extraLines = "");

// The same as a second device of b's number writes it: with a To tag of its
// own ("c<id>" where b's is "b<id>").
std::string secondDeviceText(long id, Kind kind, const Phone& a, const Phone& device);

// The Authorization line (with CRLF) of phone p's REGISTER: the answer to
// p's nonce with the first count, for p's number and password.
std::string registerCredentials(const Phone& p, const std::string& password);

// The Proxy-Authorization line (with CRLF) of phone a's INVITE to b: the
// answer to a's nonce with count nc, for a's number and password.
std::string inviteCredentials(const Phone& a, const Phone& b, const std::string& password, long nc);

}  // namespace loadgen
