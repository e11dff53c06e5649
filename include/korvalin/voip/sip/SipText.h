#pragma once

// The SIP text that the handlers read and write beyond the lines a message
// parses for itself: the parts of a start line, the parameters of a From, To
// or Contact value, the lifetime a REGISTER asks for, and the Via and To
// lines of a reply the server writes. Every handler reads and writes them
// through here, so that one rule holds for all (case, blanks, compact forms).
// Functions without state; the views they return point into their argument.

#include "korvalin/voip/sip/Message.h"

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace KORVALIN::VOIP::SIP::TEXT {

constexpr std::string_view SIP_VERSION = "SIP/2.0";
constexpr std::string_view RESPONSE_PREFIX = "SIP/2.0 ";
constexpr std::string_view CRLF = "\r\n";

// Whether a message's type (its start line for a response) is that of a
// response: "SIP/2.0" alone or followed by a blank.
bool isResponseType(std::string_view type);
// "200" of "SIP/2.0 200 Answering"; empty when the start line is not a status
// line with a three-digit code followed by a blank or the line's end.
std::string_view statusCode(std::string_view startLine);
// The Request-URI of "METHOD URI SIP/2.0"; empty when the start line is not
// a request line of that form (a method of token characters, RFC 3261 §25.1).
std::string_view requestUri(std::string_view startLine);
// Whether a CSeq line names method anywhere after its name (as "CSeq: 2
// INVITE" names INVITE).
bool cSeqNames(std::string_view cSeqLine, std::string_view method);
// The method of a CSeq line: its last word.
std::string_view cSeqMethod(std::string_view cSeqLine);
// Whether that last word is method (cSeqMethod(line) == method, without
// cutting the line up).
bool cSeqIs(std::string_view cSeqLine, std::string_view method);
// The sequence number of a CSeq line: its first word (0 when it is none).
uint64_t cSeqNumber(std::string_view cSeqLine);

// The value of the tag parameter of a From or To line (the header's, not its
// URI's); empty when it has none, and an empty value counts as none.
std::string_view tagOf(std::string_view line);
// Whether a From or To line carries a tag.
bool hasTag(std::string_view line);
// The branch parameter of the first value of a Via line; empty when it has
// none.
std::string_view branchOf(std::string_view viaLine);
// The address the first value of a Via line names for its answers: its
// received and rport parameters when it has them, else its sent-by IPv4
// address and port (5060 when none is written). Nothing when the host is no
// IPv4 address. asWritten: the sent-by alone, its received and rport
// parameters left aside.
std::optional<sockaddr_in> viaAddress(std::string_view viaLine, bool asWritten = false);
// The URI of a From, To or Contact value: inside its angle brackets, or up to
// its first parameter.
std::string_view uriOf(std::string_view value);
// The user part of a sip: or sips: URI; empty when it has none.
std::string_view userOf(std::string_view uri);

// The value of the parameter called name (in any case) of the first contact
// of a Contact line, or nothing when it has no such parameter; a parameter
// without "=" has the empty value. The contact's parameters follow its URI's
// ">"; a URI without brackets has none of its own, so its parameters are the
// contact's (RFC 3261 §20.10).
std::optional<std::string_view> contactParameter(std::string_view contact, std::string_view name);
// What a Replaces header names (RFC 3891 §6.1): a dialog's Call-ID and the
// two tags as the receiver of the INVITE sees them (to-tag: its own).
struct Replaces {
    std::string_view callId;
    std::string_view toTag;
    std::string_view fromTag;
    bool earlyOnly = false;
};
// The Replaces value read, or nothing when it lacks its Call-ID or a tag.
std::optional<Replaces> replacesOf(std::string_view value);

// The lifetime a REGISTER asks for: its Contact's expires parameter, else its
// Expires header, else byDefault (RFC 3261 §10.2.1.1). Zero cancels the
// registration (§10.2.2), also as "Contact: *" with "Expires: 0".
uint64_t requestedLifetime(const SipMessage& request, uint64_t byDefault);
// The +sip.instance of a REGISTER's contact without its quotes: the phone's
// own lasting name (RFC 5626 §4.1); empty when it has none.
std::string_view instanceOf(const SipMessage& request);

// Appends value in decimal.
void appendDecimal(std::string& line, unsigned value);
// Appends ";received=" and the dotted-decimal address ip (network order).
void appendReceived(std::string& line, in_addr ip);
// line := the Via line of a reply the server writes itself: "Via: " and the
// request's Via value, a bare rport parameter given the source port (RFC 3581
// §4), then ";received=" and the source IP, so that the phone learns how we
// see it (RFC 3261 §18.2.1).
void writeReplyVia(std::string& line, std::string_view viaLine, const sockaddr_in& source);
// Appends the To line of a reply the server writes itself: "To: " and the
// request's To value, then ";tag=" and tag unless tag is empty.
void appendReplyTo(std::string& text, std::string_view toLine, std::string_view tag);

}  // namespace KORVALIN::VOIP::SIP::TEXT
