#pragma once

// Cuts the bytes of one SIP connection over TCP or TLS into what they hold:
// whole messages, each ended by its Content-Length (RFC 3261 §18.3), and the
// keep-alive pings between them (RFC 5626 §3.5.1). The connection feeds it
// every read, in pieces of any size; the framer hands out, in stream order,
// whatever the bytes fed so far complete, and the same items whatever the
// pieces. One framer per connection, used by the thread that reads it; not
// locked. It keeps no clock: the connection times an unfinished message out
// by asking pending().
//
// Memory: an idle framer (no unfinished message) costs sizeof(StreamFramer),
// 80 bytes on a 64-bit build, and no heap memory. An unfinished message is
// held in one buffer of at most the bound (64 KB by default), and only the
// message that straddles two reads is held at all: what a read completes
// goes out straight from the read's bytes. Handed-out bytes are never erased
// from the front of a buffer: the held message is moved out whole.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace KORVALIN::VOIP::STREAM {

class StreamFramer {
public:
    // The bound on one message, header section and body together: 64 KB, as
    // the largest datagram (RFC 3261 §18.1.1 asks for 65,535 bytes).
    static constexpr size_t MAX_MESSAGE = 64 * 1024;
    // The bound on a start line, without its CRLF. Request-URIs of phones
    // and carriers stay far below it; bytes that run on for this long
    // without a CRLF are no SIP message. A start line is read before its
    // message's other lines, so this also decides how soon such bytes are
    // refused.
    static constexpr size_t MAX_START_LINE = 2048;
    // The least bound a framer takes: room for a longest start line, its
    // CRLF and the empty line.
    static constexpr size_t MIN_MESSAGE = MAX_START_LINE + 4;

    enum class Kind : unsigned char {
        // A whole message, exactly as received: its header section (start
        // line through the empty line) and Content-Length bytes of body; the
        // CRLFs before it are not part of it.
        Message,
        // CRLFCRLF between messages (or before the first): the connection
        // answers a CRLF pong (RFC 5626 §3.5.1). A lone CRLF there (a pong,
        // or padding) is passed over without an item.
        Ping,
        // The kinds below are faults: a fault is the last item of the
        // connection, which closes; the framer takes nothing after it.
        //
        // The header section has no Content-Length line (the long form or
        // l, any case): the connection answers 400 Bad Request, built from
        // the header section handed out with it, and closes.
        NoContentLength,
        // A Content-Length value that is not a decimal number, or two
        // Content-Length lines that differ: where the message ends is
        // unknown. A value is read up to 4294967295, and any more counts as
        // that: far past the bound either way.
        BadContentLength,
        // The message would pass the bound: its Content-Length takes it
        // beyond, or its header section does not end within it.
        TooLarge,
        // Bytes that are no SIP message: a start line that is neither a
        // request line ("METHOD SP Request-URI SP SIP/2.0") nor a status line
        // ("SIP/2.0 SP 3DIGIT SP reason"), one longer than MAX_START_LINE, or
        // a CR not followed by LF. Control bytes other than a tab in the
        // reason phrase are refused as soon as they arrive.
        NotSip,
    };

    struct Item {
        Kind kind = Kind::Message;
        // Message: the message. NoContentLength, BadContentLength, and
        // TooLarge decided by the Content-Length: the header section as
        // received, start line through the empty line, for the answer.
        // Empty otherwise.
        std::string text;
    };

    static bool isFault(Kind kind) noexcept { return kind >= Kind::NoContentLength; }

    // maxMessage: the bound on a message; the connections take the default,
    // a smaller one lets a test reach it with little input. Below
    // MIN_MESSAGE it counts as MIN_MESSAGE.
    explicit StreamFramer(size_t maxMessage = MAX_MESSAGE) noexcept;

    // Takes the next bytes of the stream and appends to items what they
    // complete, in stream order (items is not cleared first: the caller
    // may keep one vector for every read). Bytes after a fault, and every
    // call after one, are ignored. A message's text is copied once, from
    // bytes or into the held buffer, and moved from there on.
    void feed(std::string_view bytes, std::vector<Item>& items);

    // Whether bytes of an unfinished message are held: true from its first
    // byte until it is whole. The CRLFs of a keep-alive are no message;
    // false after a fault.
    bool pending() const noexcept { return !_held.empty(); }
    // How many bytes of the unfinished message are held: at most the bound.
    size_t heldBytes() const noexcept { return _held.size(); }
    // Whether a fault was handed out.
    bool failed() const noexcept { return _failed; }
    size_t maxMessage() const noexcept { return _limit; }

private:
    enum class Progress : unsigned char { NeedMore, Whole, Faulty };

    // Skips the CRLFs between messages, appending a Ping for each CRLFCRLF;
    // returns the rest of bytes, which starts a message when not empty.
    std::string_view passKeepAlives(std::string_view bytes, std::vector<Item>& items);
    // Reads on into the message at the front of window (its bytes so far),
    // where the last call left off for the same message.
    Progress examine(std::string_view window);
    Progress refuse(Kind fault);
    // How many bytes of more the held header section takes: through the
    // empty line when more holds its end, else all of more.
    size_t headerPart(std::string_view more) const;
    // Appends the fault found in window (the message so far) and stops.
    void fail(std::string_view window, std::vector<Item>& items);
    // Forgets what was learnt of the last message.
    void nextMessage() noexcept;

    std::string _held;     // the unfinished message from its first byte
    size_t _limit;         // the bound on a message
    size_t _searched = 0;  // the message's bytes searched for the start line's CRLF, then for the empty line
    size_t _lineEnd = 0;   // where the start line's CRLF begins, once it was read and found good; else 0
    size_t _bodyAt = 0;    // the header section's size, once its end was read; else 0
    size_t _size = 0;      // the whole message's size, once its Content-Length was read; else 0
    uint8_t _crlf = 0;     // bytes of a CRLFCRLF read between messages (0 to 3)
    Kind _fault = Kind::Message;  // the fault examine found
    bool _failed = false;
};

}  // namespace KORVALIN::VOIP::STREAM
