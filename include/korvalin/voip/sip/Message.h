#pragma once

// One SIP request or response as it arrived in a datagram: the whole text, the
// sender's address, and the handful of header lines the relay reads and
// rewrites. A header line is found by its name (see headerLine): any case,
// long or compact form, in the header section only; where a name occurs
// twice, the first line counts. A field holds a whole line (header name
// included, as the phone wrote it, without its CRLF) or is empty when no line
// of its kind was found. Created and used on the receiver thread only.
//
// A field is not a copy: it is the place of its line in the text. A rewrite
// moves the places of the lines after it; a field inside the rewritten line
// (the type in the start line, the number in a From line) keeps its old text
// in a store of its own.

#include <netinet/in.h>

#include <cstdint>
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
    // A move keeps every field: fields are places in the text, not pointers.
    SipMessage(SipMessage&&) = default;
    SipMessage& operator=(SipMessage&&) = default;
    SipMessage(const SipMessage&) = default;
    SipMessage& operator=(const SipMessage&) = default;

    // Copies of the fields.
    // The dispatch key: a request's method, or a response's whole start line.
    std::string getType() const { return std::string(type()); }
    // The start line, without its CRLF.
    std::string getHeader() const { return std::string(header()); }
    // The whole Via line, header name included, without its CRLF: the first
    // line named Via or v. The other line getters work the same way.
    std::string getVia() const { return std::string(via()); }
    std::string getFrom() const { return std::string(from()); }
    // The user part of the From URI (see numberOf).
    std::string getFromNumber() const { return std::string(fromNumber()); }
    std::string getTo() const { return std::string(to()); }
    std::string getToNumber() const { return std::string(toNumber()); }
    std::string getCallID() const { return std::string(callID()); }
    std::string getCSeq() const { return std::string(cSeq()); }
    std::string getContact() const { return std::string(contact()); }
    std::string getContactNumber() const { return std::string(contactNumber()); }
    std::string getContentLength() const { return std::string(contentLength()); }
    std::string getContentType() const { return std::string(contentType()); }
    sockaddr_in getSource() const { return _src; }
    // The current text, with every rewrite made so far.
    std::string toString() const { return _messageStr; }

    // The same fields without a copy, for the message path. A view stays
    // valid until the next setter call on the message or its end.
    std::string_view type() const noexcept { return view(_fields[TYPE]); }
    std::string_view header() const noexcept { return view(_fields[HEADER]); }
    std::string_view via() const noexcept { return view(_fields[VIA]); }
    std::string_view from() const noexcept { return view(_fields[FROM]); }
    std::string_view fromNumber() const noexcept { return view(_fields[FROM_NUMBER]); }
    std::string_view to() const noexcept { return view(_fields[TO]); }
    std::string_view toNumber() const noexcept { return view(_fields[TO_NUMBER]); }
    std::string_view callID() const noexcept { return view(_fields[CALL_ID]); }
    std::string_view cSeq() const noexcept { return view(_fields[CSEQ]); }
    std::string_view contact() const noexcept { return view(_fields[CONTACT]); }
    std::string_view contactNumber() const noexcept { return view(_fields[CONTACT_NUMBER]); }
    std::string_view contentLength() const noexcept { return view(_fields[CONTENT_LENGTH]); }
    std::string_view contentType() const noexcept { return view(_fields[CONTENT_TYPE]); }
    // The Expires line (a REGISTER's lifetime when its Contact names none).
    std::string_view expires() const noexcept { return view(_fields[EXPIRES]); }
    // Whether the Content-Type says the body is an SDP description
    // (application/sdp in any case, parameters allowed).
    bool hasSdpBody() const noexcept;
    // Whether the text as received had more than one Contact line (each
    // line's contacts count: RFC 3261 §7.3.1).
    bool hasLaterContactLines() const noexcept { return _laterContactLines; }
    // Whether the text as received had a Replaces line (RFC 3891).
    bool hasReplaces() const noexcept { return _replaces; }
    const sockaddr_in& source() const noexcept { return _src; }
    const std::string& text() const noexcept { return _messageStr; }
    // Hands the current text over, for a message that is done with (sent):
    // the message is left without text and with every field empty.
    std::string releaseText() noexcept;

    // Sets the dispatch key only; the text is not touched.
    void setType(std::string_view value);
    // Each of these replaces its line where it stands in the text by value (a
    // whole line without CRLF) and stores value; no other line changes. A
    // line that was absent leaves the text unchanged - except the Contact
    // line, which is then added at the end of the header section. value may
    // be a view of this message's own text.
    void setHeader(std::string_view value);
    void setVia(std::string_view value);
    void setFrom(std::string_view value);
    void setTo(std::string_view value);
    void setCallID(std::string_view value);
    void setCSeq(std::string_view value);
    void setContact(std::string_view value);
    void setContentLength(std::string_view value);
    // Replaces the Expires line, or adds value as the last header line when
    // there is none.
    void setExpires(std::string_view value);
    // The lines that the server's reply to a request rewrites, all at once:
    // each line given (not empty) replaces its own line where it stands, as
    // its setter would; a Contact or Expires line that the text lacks is
    // added as the last header line (Contact first), and an absent Via or To
    // line is left absent. The same as calling the setters one by one, made
    // in one pass over the text. A line may be a view of this message.
    struct ReplyLines {
        std::string_view header;
        std::string_view via;
        std::string_view to;
        std::string_view contact;
        std::string_view expires;
    };
    void rewrite(const ReplyLines& lines);
    // Replaces line, a header line of the current text (a view of it, as a
    // getter gives it), by value (a whole line without CRLF); adds value as
    // the last header line when line is empty. For the lines that have no
    // field of their own. value may be a view of this message's own text.
    void setHeaderLine(std::string_view line, std::string_view value);

    // Removes line, a header line of the current text (a view of it, as
    // headerLine gives it), with its CRLF; nothing for any other text.
    void removeHeaderLine(std::string_view line);

    // The number of a From, To or Contact line: the user part of the sip:
    // URI of its first value, the one inside the angle brackets when the
    // value has them (its display name, quoted or not, is passed over), else
    // the bare URI's; that is the text between "sip:" and the next "@" (see
    // Message.cpp for the corner cases). A view into line.
    static std::string_view numberOf(std::string_view line);

    // The first header line named name, whole and without its CRLF, in the
    // current text; empty when there is none. A line's name is the text
    // before its first colon, blanks trimmed; names compare without regard to
    // case, and a name finds its line in the long and in the compact form,
    // asked in either ("Via" and "v" find "v: ..." and "VIA: ...", RFC 3261
    // §7.3.3). Only the header section is looked at: the lines from
    // the start line to the first empty line. A view: valid until the next
    // setter call on the message or its end.
    std::string_view headerLine(std::string_view name) const;
    // The value of headerLine(name): see valueOf.
    std::string_view headerValue(std::string_view name) const { return valueOf(headerLine(name)); }
    // The value of a header line: the text after its first colon, without the
    // blanks around it; empty for a line without a colon.
    static std::string_view valueOf(std::string_view line);

protected:
    // The fields of this class and of SipSdpMessage (which fills the last
    // six), kept together so that every rewrite of the text can keep them.
    enum FieldIndex : unsigned char {
        TYPE,
        HEADER,
        VIA,
        FROM,
        FROM_NUMBER,
        TO,
        TO_NUMBER,
        CALL_ID,
        CSEQ,
        CONTACT,
        CONTACT_NUMBER,
        CONTENT_LENGTH,
        CONTENT_TYPE,
        EXPIRES,
        SDP_VERSION,
        SDP_ORIGINATOR,
        SDP_SESSION_NAME,
        SDP_CONNECTION,
        SDP_TIME,
        SDP_MEDIA,
        FIELD_COUNT
    };

    // size characters at at: of the text, or of _kept when kept.
    struct Field {
        uint32_t at = 0;
        uint32_t size = 0;
        bool kept = false;
    };

    virtual void parse();
    bool isValidMessage() const;
    std::string extractNumber(std::string line) const;

    std::string_view view(const Field& field) const noexcept {
        const std::string& store = field.kept ? _kept : _messageStr;
        return std::string_view(store.data() + field.at, field.size);
    }
    // field := piece, a view of the text.
    void place(FieldIndex field, std::string_view piece);
    // number := the number of line, whose field is placed in the text.
    void placeNumber(FieldIndex number, FieldIndex line);

    // Shared by the line setters: swaps field's line in the text for value.
    // Returns false (and changes nothing) when field is empty.
    // number, when given, is recomputed by the caller and not kept.
    bool replaceLine(FieldIndex field, std::string_view value, int number = -1);
    // Where a line added as the last header line goes: before the empty line
    // that ends the header section, or after the last CRLF-terminated line;
    // npos when the text has no line at all.
    size_t lastLineAt() const;
    // Adds value (not a view of this message) as the last header line and
    // places field on it (none when field is -1); false when the text has no
    // line at all.
    bool addLastLine(int field, std::string_view value, int number);
    // Replaces field's line by value where it stands, or adds value as the
    // last header line when the text has none; then places number, if any,
    // on the new line.
    void setOrAddLine(FieldIndex field, std::string_view value, int number);

    Field _fields[FIELD_COUNT];
    std::string _messageStr;
    sockaddr_in _src;
    // Where the body began in the text as parsed (its size when the header
    // section has no empty line). Read by the SDP parse right after this one;
    // a later rewrite does not keep it.
    uint32_t _bodyAt = 0;
    bool _laterContactLines = false;
    bool _replaces = false;

private:
    // Replaces count characters at pos by value; every field but skip and
    // skipToo keeps its text. value must not be a view of this message.
    void replaceText(size_t pos, size_t count, std::string_view value, int skip, int skipToo);
    // Whether value is a view of the text or of _kept.
    bool isOwnText(std::string_view value) const noexcept;

    // Texts of fields that are no longer pieces of _messageStr: the type set
    // by setType, and lines that a rewrite changed under them.
    std::string _kept;
};

}  // namespace KORVALIN::VOIP::SIP
