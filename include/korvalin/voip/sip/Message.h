#pragma once

// One SIP request or response as it arrived in a datagram: the whole text, the
// sender's address, and the handful of lines the relay reads and rewrites.
// Lines are found by substring search, one line per CRLF; a field holds a whole
// line (header name included, without its CRLF) or is empty when no line of
// its kind was found. Created and used on the receiver thread only.

#include <netinet/in.h>

#include <string>
#include <string_view>

namespace KORVALIN::VOIP::SIP {

class SipMessage {
public:
    // Parses text; throws std::runtime_error("Invalid message.") when a line
    // the relay depends on is missing (Via, From, To, Call-ID, CSeq; Contact
    // too for INVITE and REGISTER).
    SipMessage(std::string message, sockaddr_in src);
    virtual ~SipMessage() = default;

    // The dispatch key: a request's method, or a response's whole start line.
    std::string getType() const { return _type; }
    // The start line, without its CRLF.
    std::string getHeader() const { return _header; }
    // The whole Via line, header name included, without its CRLF (the last
    // line that contains "Via"). The other line getters work the same way.
    std::string getVia() const { return _via; }
    std::string getFrom() const { return _from; }
    // The user part of the From URI: between "sip:" and the next "@".
    std::string getFromNumber() const { return _fromNumber; }
    std::string getTo() const { return _to; }
    std::string getToNumber() const { return _toNumber; }
    std::string getCallID() const { return _callID; }
    std::string getCSeq() const { return _cSeq; }
    std::string getContact() const { return _contact; }
    std::string getContactNumber() const { return _contactNumber; }
    std::string getContentLength() const { return _contentLength; }
    sockaddr_in getSource() const { return _src; }
    // The current text, with every rewrite made so far.
    std::string toString() const { return _messageStr; }

    // The same fields without a copy, for the message path, which reads a
    // few of them for every datagram. A reference stays valid until the next
    // setter call on the message or its end.
    const std::string& type() const noexcept { return _type; }
    const std::string& header() const noexcept { return _header; }
    const std::string& via() const noexcept { return _via; }
    const std::string& from() const noexcept { return _from; }
    const std::string& to() const noexcept { return _to; }
    const std::string& fromNumber() const noexcept { return _fromNumber; }
    const std::string& toNumber() const noexcept { return _toNumber; }
    const std::string& callID() const noexcept { return _callID; }
    const std::string& cSeq() const noexcept { return _cSeq; }
    const std::string& contact() const noexcept { return _contact; }
    const std::string& contactNumber() const noexcept { return _contactNumber; }
    const std::string& contentLength() const noexcept { return _contentLength; }
    const sockaddr_in& source() const noexcept { return _src; }
    const std::string& text() const noexcept { return _messageStr; }

    // Sets the dispatch key only; the text is not touched.
    void setType(std::string value);
    // Each of these replaces the first occurrence of its current line in the
    // text by value (a whole line without CRLF) and stores value. A line that
    // was absent, or no longer occurs, leaves the text unchanged - except the
    // Contact line, which is then added at the end of the header section.
    void setHeader(std::string value);
    void setVia(std::string value);
    void setFrom(std::string value);
    void setTo(std::string value);
    void setCallID(std::string value);
    void setCSeq(std::string value);
    void setContact(std::string value);
    void setContentLength(std::string value);

    // The number of a From, To or Contact line: the text between the first
    // "sip:" and the next "@" (see Message.cpp for the corner cases).
    static std::string_view numberOf(std::string_view line);

protected:
    virtual void parse();
    bool isValidMessage() const;
    std::string extractNumber(std::string line) const;

    // Shared by the line setters: swaps field's line in the text for value.
    // Returns false (and changes nothing) when field is empty or not found.
    bool replaceLine(std::string& field, std::string& value);

    std::string _type;
    std::string _header;
    std::string _via;
    std::string _from;
    std::string _fromNumber;
    std::string _to;
    std::string _toNumber;
    std::string _callID;
    std::string _cSeq;
    std::string _contact;
    std::string _contactNumber;
    std::string _contentLength;
    std::string _messageStr;
    sockaddr_in _src;
};

}  // namespace KORVALIN::VOIP::SIP
