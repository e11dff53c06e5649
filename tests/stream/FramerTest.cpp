// The stream framer: a table of streams, each fed whole, at every split point,
// at every pair of split points and in pieces of every size, each of which
// must hand out the same items; then the bounds (64 KB, the start line), which
// are fed in a few chosen pieces, and the pending flag.

#include "korvalin/voip/stream/Framer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

using KORVALIN::VOIP::STREAM::StreamFramer;
using Item = StreamFramer::Item;
using Kind = StreamFramer::Kind;
using namespace std::string_literals;

namespace {

// The bound that the framers here take unless a row names a smaller one. It is read from the
// framer's own constant, so the streams built at BOUND and BOUND + 1 bytes move along with it.
constexpr size_t BOUND = StreamFramer::MAX_MESSAGE;

// ------------------------------------------------------------- messages

// A body that holds an empty line and a Content-Length line of its own: none
// of it may be read as a header.
const std::string TRAP_BODY = "v=0\r\n\r\nContent-Length: 99\r\n";  // 27 bytes

// TRAP_BODY has to stay above this: strings at namespace scope are built from top to bottom within
// one file, and an unbuilt TRAP_BODY could not be appended here. The 27 has to follow any change
// to that body.
const std::string MESSAGE =
    "MESSAGE sip:200@127.0.0.1 SIP/2.0\r\n"
    "Via: SIP/2.0/TCP 127.0.0.1:5070;branch=z9hG4bK-1\r\n"
    "Content-Length: 27\r\n"
    "\r\n" + TRAP_BODY;

// The Content-Length of 0 puts the end of this message at its empty line, so whatever a test
// appends to it belongs to the next item.
const std::string OPTIONS =
    "OPTIONS sip:127.0.0.1 SIP/2.0\r\n"
    "Via: SIP/2.0/TCP 127.0.0.1:5070;branch=z9hG4bK-2\r\n"
    "Content-Length: 0\r\n"
    "\r\n";

// 45 bytes, with the compact name l for Content-Length. The tests that cut this string by number
// count on its layout: the status line and its CRLF take the first 21 bytes.
const std::string RINGING =
    "SIP/2.0 180 Ringing\r\n"
    "CSeq: 1 INVITE\r\n"
    "l: 0\r\n"
    "\r\n";

// A header section without a Content-Length line.
const std::string REGISTER_HEADER =
    "REGISTER sip:127.0.0.1 SIP/2.0\r\n"
    "Via: SIP/2.0/TCP 127.0.0.1:5070;branch=z9hG4bK-3\r\n"
    "To: <sip:100@127.0.0.1>\r\n"
    "\r\n";

// An INFO whose last header line is line (without its CRLF), then the empty
// line and body.
std::string info(const std::string& line, const std::string& body) {
    // line may hold CRLFs of its own to give several header lines. With an empty body the result
    // is just the header section, which is the text a fault hands out, so the tests use it for
    // both.
    return "INFO sip:200@127.0.0.1 SIP/2.0\r\n"
           "CSeq: 2 INFO\r\n" + line + "\r\n\r\n" + body;
}

// Four bytes make one keep-alive. CRLF below is half of it, which the framer passes over without
// an item.
const std::string PING = "\r\n\r\n";
const std::string CRLF = "\r\n";

// ------------------------------------------------------------- items

Item message(const std::string& text) { return Item{Kind::Message, text}; }
Item ping() { return Item{Kind::Ping, ""}; }
// header stays empty for the faults raised before a header section has ended within the bound:
// NotSip, and TooLarge for a header section that is itself too long.
Item fault(Kind kind, const std::string& header = "") { return Item{kind, header}; }

// Without a default case a compiler that checks enum switches can point out a Kind that is missing
// here. The "?" is reached only by a value that no case names.
const char* kindName(Kind kind) {
    switch (kind) {
        case Kind::Message: return "Message";
        case Kind::Ping: return "Ping";
        case Kind::NoContentLength: return "NoContentLength";
        case Kind::BadContentLength: return "BadContentLength";
        case Kind::TooLarge: return "TooLarge";
        case Kind::NotSip: return "NotSip";
    }
    return "?";
}

// An item as a failure shows it: its kind and its text with CR, LF and other
// control bytes escaped; a long text by its size and its ends.
std::string show(const Item& item) {
    std::string text;
    for (const char c : item.text) {
        if (c == '\r') {
            text += "\\r";
        } else if (c == '\n') {
            text += "\\n";
        } else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
            text += hex;
        } else {
            text += c;
        }
    }
    // The limit is on the escaped text, where one CRLF takes four characters, while the size shown
    // is that of the raw bytes. The cut may fall inside an escape.
    if (text.size() > 240) {
        text = std::to_string(item.text.size()) + " bytes: " + text.substr(0, 100) + " ... " +
               text.substr(text.size() - 100);
    }
    return std::string(kindName(item.kind)) + "[" + text + "]";
}

std::string show(const std::vector<Item>& items) {
    std::string shown;
    for (const Item& item : items) {
        shown += "\n  " + show(item);
    }
    return shown.empty() ? " (none)" : shown;
}

bool same(const std::vector<Item>& a, const std::vector<Item>& b) {
    // The form of std::equal with both ends compares the lengths too, so a list that merely begins
    // with the other one is not the same.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const Item& x, const Item& y) { return x.kind == y.kind && x.text == y.text; });
}

// ------------------------------------------------------------- feeding

// What a framer did with a stream fed in pieces.
struct Outcome {
    // Filled by every feed in turn, so it holds the items of the whole stream in the order they
    // were handed out.
    std::vector<Item> items;
    bool pending = false;
    bool failed = false;
    // Sampled after each feed, not just at the end, because a framer that held too much for a
    // while may have let it go by then.
    size_t mostHeld = 0;  // the most bytes held after any piece
};

// Feeds stream cut at the given offsets (ascending) into a fresh framer.
Outcome feedCut(const std::string& stream, const std::vector<size_t>& cuts, size_t bound = BOUND) {
    StreamFramer framer(bound);
    Outcome outcome;
    size_t from = 0;
    // One round more than there are cuts: the last one feeds from the last cut to the end. Cuts
    // {2, 5} of a 9-byte stream give the pieces [0, 2), [2, 5) and [5, 9); no cuts give the whole
    // stream in one piece.
    for (size_t i = 0; i <= cuts.size(); ++i) {
        const size_t to = i < cuts.size() ? cuts[i] : stream.size();
        framer.feed(std::string_view(stream).substr(from, to - from), outcome.items);
        outcome.mostHeld = std::max(outcome.mostHeld, framer.heldBytes());
        from = to;
    }
    outcome.pending = framer.pending();
    outcome.failed = framer.failed();
    return outcome;
}

std::vector<size_t> piecesOf(size_t streamSize, size_t piece) {
    std::vector<size_t> cuts;
    // piece must not be 0, or at would stay where it is. Stopping below streamSize avoids an empty
    // last piece: 10 bytes in pieces of 4 give cuts {4, 8}, and 8 bytes give {4}.
    for (size_t at = piece; at < streamSize; at += piece) {
        cuts.push_back(at);
    }
    return cuts;
}

std::string showCuts(const std::vector<size_t>& cuts) {
    std::string shown = "cut at {";
    for (const size_t cut : cuts) {
        shown += " " + std::to_string(cut);
    }
    return shown + " }";
}

// What a stream must give, however it is cut.
struct Expected {
    // A fault can only stand last, since nothing is handed out after one; mismatch reads from the
    // last item whether the framer must have failed.
    std::vector<Item> items;
    bool pending = false;
    // Used twice: as the bound given to the framer and as the limit on the bytes it may hold after
    // any piece.
    size_t bound = BOUND;
};

// Empty when stream cut at cuts gives what expected says; otherwise what
// went wrong.
std::string mismatch(const std::string& stream, const std::vector<size_t>& cuts, const Expected& expected) {
    const Outcome got = feedCut(stream, cuts, expected.bound);
    // Rows do not state the failed flag; it follows from their last item. A stream that expects no
    // items at all must leave the framer unfailed.
    const bool failed = !expected.items.empty() && StreamFramer::isFault(expected.items.back().kind);
    std::string wrong;
    if (!same(got.items, expected.items)) {
        wrong += "\nitems:" + show(got.items) + "\nexpected:" + show(expected.items);
    }
    if (got.pending != expected.pending) {
        // The s suffix makes the literal a std::string; two plain character pointers could not be
        // added. Only the value found is shown, as the expected one is its opposite.
        wrong += "\npending: "s + (got.pending ? "true" : "false");
    }
    if (got.failed != failed) {
        wrong += "\nfailed: "s + (got.failed ? "true" : "false");
    }
    if (got.mostHeld > expected.bound) {
        wrong += "\nheld " + std::to_string(got.mostHeld) + " bytes";
    }
    // The cuts go in front of the message, so a failure tells which segmentation to feed again.
    return wrong.empty() ? wrong : showCuts(cuts) + wrong;
}

// Every segmentation of a short stream: whole, two pieces at every split
// point, three pieces at every pair of split points, and pieces of every
// size. Empty when each gives what expected says, else the first that does
// not.
std::string mismatchInAnyCut(const std::string& stream, const Expected& expected) {
    // The number of runs grows with the square of the length: a stream of 200 bytes takes 1 + 199
    // + 19701 + 199 = 20100 feeds of the whole stream. Streams near the 64 KB bound therefore go
    // through bigCuts instead.
    std::string wrong = mismatch(stream, {}, expected);
    for (size_t a = 1; a < stream.size() && wrong.empty(); ++a) {
        wrong = mismatch(stream, {a}, expected);
        // This loop tests wrong as well, so that a failure of the single cut {a} is not
        // overwritten by the result of a pair.
        for (size_t b = a + 1; b < stream.size() && wrong.empty(); ++b) {
            wrong = mismatch(stream, {a, b}, expected);
        }
    }
    // Pieces as long as the stream are left out because the first call has already fed it whole.
    for (size_t piece = 1; piece < stream.size() && wrong.empty(); ++piece) {
        wrong = mismatch(stream, piecesOf(stream.size(), piece), expected);
    }
    return wrong;
}

struct Row {
    std::string name;
    std::string stream;
    Expected expected;
};

void checkEveryCut(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        const std::string wrong = mismatchInAnyCut(row.stream, row.expected);
        // EXPECT rather than ASSERT, so one bad row does not hide the rows after it.
        EXPECT_TRUE(wrong.empty()) << row.name << ": " << wrong;
    }
}

}  // namespace

// ------------------------------------------------------------- framing

TEST(StreamFramerTest, MessagesAreCutByTheirContentLengthHoweverTheStreamIsCut) {
    // The inner braces set only the expected items; pending stays false and the bound stays BOUND.
    // Several rows would break if a length were read from the wrong place. With X-Content-Length:
    // 9 taken as a length too, it would contradict the 2 in the next line and end the stream. In
    // the row with l: 4 the body is the four bytes of a ping, which must come out as body and not
    // as an item.
    checkEveryCut({
        {"a body that holds an empty line and a Content-Length line", MESSAGE, {{message(MESSAGE)}}},
        {"three messages back to back", MESSAGE + OPTIONS + RINGING,
         {{message(MESSAGE), message(OPTIONS), message(RINGING)}}},
        {"a zero-length body", OPTIONS, {{message(OPTIONS)}}},
        {"compact l with blanks around the colon", info("l \t: 3", "abc") + OPTIONS,
         {{message(info("l \t: 3", "abc")), message(OPTIONS)}}},
        {"compact L in upper case", info("L:1", "x"), {{message(info("L:1", "x"))}}},
        {"long form in any case, blanks around its value", info("CONTENT-length :\t4 ", "abcd"),
         {{message(info("CONTENT-length :\t4 ", "abcd"))}}},
        {"a longer name that ends in Content-Length is not it",
         info("X-Content-Length: 9\r\nContent-Length: 2", "ab"),
         {{message(info("X-Content-Length: 9\r\nContent-Length: 2", "ab"))}}},
        {"the same Content-Length twice", info("Content-Length: 2\r\nl: 2", "ab"),
         {{message(info("Content-Length: 2\r\nl: 2", "ab"))}}},
        {"leading zeros", info("Content-Length: 003", "abc"), {{message(info("Content-Length: 003", "abc"))}}},
        {"a body of CRLFs is no keep-alive", info("l: 4", PING) + RINGING,
         {{message(info("l: 4", PING)), message(RINGING)}}},
        {"a status line with a tab in its reason", "SIP/2.0 200 All\tfine\r\nl: 0\r\n\r\n",
         {{message("SIP/2.0 200 All\tfine\r\nl: 0\r\n\r\n")}}},
        {"a status line with an empty reason", "SIP/2.0 200 \r\nl: 0\r\n\r\n",
         {{message("SIP/2.0 200 \r\nl: 0\r\n\r\n")}}},
        {"a request with no line but its Content-Length", "ACK sip:1@h SIP/2.0\r\nl:0\r\n\r\n",
         {{message("ACK sip:1@h SIP/2.0\r\nl:0\r\n\r\n")}}},
    });
}

TEST(StreamFramerTest, KeepAlivesArePingsAndLoneCrlfsArePassedOver) {
    // Cuts matter most here: in PING + PING, a cut at 2 ends a piece after half a ping, and the
    // framer must still join the halves into two pings, no more and no fewer. Three bytes, CR LF
    // CR, at the end give no item and leave pending false, since no message has begun.
    checkEveryCut({
        {"a ping before the first message", PING + OPTIONS, {{ping(), message(OPTIONS)}}},
        {"a ping between messages", OPTIONS + PING + RINGING, {{message(OPTIONS), ping(), message(RINGING)}}},
        {"a lone CRLF between messages", OPTIONS + CRLF + RINGING, {{message(OPTIONS), message(RINGING)}}},
        {"a lone CRLF before the first message", CRLF + MESSAGE, {{message(MESSAGE)}}},
        {"a ping and a lone CRLF", PING + CRLF + OPTIONS, {{ping(), message(OPTIONS)}}},
        {"two pings and nothing else", PING + PING, {{ping(), ping()}}},
        {"a ping after the last message", RINGING + PING, {{message(RINGING), ping()}}},
        {"half a ping at the end is no message", RINGING + "\r\n\r", {{message(RINGING)}, false}},
    });
}

TEST(StreamFramerTest, AnUnfinishedMessageIsHeldBack) {
    // Each row expects pending to be true, with whatever came before the unfinished message
    // already handed out. The 30 bytes of RINGING end in its second line, after "CSeq: 1 I". A
    // start line that stops at its CR is kept because the LF may still come, whereas a CR followed
    // by another byte is a fault.
    checkEveryCut({
        {"a body short of one byte", MESSAGE.substr(0, MESSAGE.size() - 1), {{}, true}},
        {"a whole message, then a header section cut short", OPTIONS + RINGING.substr(0, 30),
         {{message(OPTIONS)}, true}},
        {"a start line cut short after a ping", PING + "SIP/2.0 18", {{ping()}, true}},
        {"a start line up to its CR", "OPTIONS sip:h SIP/2.0\r", {{}, true}},
    });
}

// ------------------------------------------------------------- faults

TEST(StreamFramerTest, AMessageWithoutContentLengthHandsOutItsHeaderSection) {
    const std::string bare = "OPTIONS sip:127.0.0.1 SIP/2.0\r\n\r\n";
    // The first row puts a good message behind the faulty one: neither "body" nor that OPTIONS may
    // come out. In the folded row the second line begins with a blank, which makes it a
    // continuation of the Via line and not a header of its own.
    checkEveryCut({
        {"after a good message, with bytes after it", OPTIONS + REGISTER_HEADER + "body" + OPTIONS,
         {{message(OPTIONS), fault(Kind::NoContentLength, REGISTER_HEADER)}}},
        {"no header line at all", bare + OPTIONS, {{fault(Kind::NoContentLength, bare)}}},
        {"a Content-Length line folded away is no line of its own",
         info("Via: SIP/2.0/TCP h\r\n Content-Length: 0", ""),
         {{fault(Kind::NoContentLength, info("Via: SIP/2.0/TCP h\r\n Content-Length: 0", ""))}}},
        {"a Content-Length line in the body does not count", REGISTER_HEADER + "Content-Length: 0\r\n\r\n",
         {{fault(Kind::NoContentLength, REGISTER_HEADER)}}},
    });
}

TEST(StreamFramerTest, AContentLengthThatIsNoNumberEndsTheStream) {
    std::vector<Row> rows;
    for (const std::string value : {"ten", "-1", "+1", "1 0", "", "0x1", "1.0", "4;x"}) {
        // An empty body leaves exactly the header section, through its empty line, which is what
        // the fault must carry. The bytes "abcd" and the message appended below must not appear in
        // any item.
        const std::string header = info("Content-Length: " + value, "");
        rows.push_back({"Content-Length: '" + value + "'", header + "abcd" + OPTIONS,
                        {{fault(Kind::BadContentLength, header)}}});
    }
    // 2 and 3 contradict each other, so no body end can be chosen. The same value given twice is
    // accepted, as a row of the first test checks.
    const std::string twice = info("Content-Length: 2\r\nl: 3", "");
    rows.push_back({"two Content-Length lines that differ", twice + "abc", {{fault(Kind::BadContentLength, twice)}}});
    checkEveryCut(rows);
}

TEST(StreamFramerTest, BytesThatAreNoSipMessageEndTheStream) {
    // No header text is expected, as the start line already rules out that the bytes are a SIP
    // message.
    const Expected notSip{{fault(Kind::NotSip)}};
    // Strings with a NUL in them carry the s suffix; built from a plain literal they would end at
    // the first NUL. The HTTP row has a good Content-Length and an empty line, so only its start
    // line can get it refused. The rows that begin with OPTIONS or PING also check that items
    // before the fault are still handed out.
    checkEveryCut({
        {"a TLS handshake on the plain port", "\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03"s, notSip},
        {"an HTTP request", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n", notSip},
        {"a NUL in the Request-URI", "INVITE sip:1\0@h SIP/2.0\r\nl: 0\r\n\r\n"s, notSip},
        {"a tab in a request line", "INVITE sip:a\tb SIP/2.0\r\nl: 0\r\n\r\n", notSip},
        {"line ends of LF alone", "INVITE sip:1@h SIP/2.0\nl: 0\n\n", notSip},
        {"a CR in a start line", "INVITE sip:1@h\rX SIP/2.0\r\nl: 0\r\n\r\n", notSip},
        {"the version in lower case", "INVITE sip:1@h sip/2.0\r\nl: 0\r\n\r\n", notSip},
        {"words after the version", "INVITE sip:1@h SIP/2.0 x\r\nl: 0\r\n\r\n", notSip},
        {"no Request-URI", "INVITE  SIP/2.0\r\nl: 0\r\n\r\n", notSip},
        {"a status code of two digits", "SIP/2.0 18 Ringing\r\nl: 0\r\n\r\n", notSip},
        {"a status line without the blank before its reason", "SIP/2.0 180\r\nl: 0\r\n\r\n", notSip},
        {"a start line that begins with a LF", "\nOPTIONS sip:h SIP/2.0\r\nl: 0\r\n\r\n", notSip},
        {"a CR without LF between messages", OPTIONS + "\rOPTIONS", {{message(OPTIONS), fault(Kind::NotSip)}}},
        {"a CR without LF after a lone CRLF", "\r\n\rOPTIONS", notSip},
        {"two CRs before a LF", "\r\r\nOPTIONS", notSip},
        {"garbage after a ping, with a message after it", PING + "hello\r\n" + OPTIONS,
         {{ping(), fault(Kind::NotSip)}}},
    });
}

TEST(StreamFramerTest, NothingIsTakenAfterAFault) {
    StreamFramer framer;
    std::vector<Item> items;
    framer.feed(REGISTER_HEADER + "ab", items);
    // ASSERT, because the next line reads items[0].
    ASSERT_EQ(1u, items.size()) << show(items);
    EXPECT_EQ(Kind::NoContentLength, items[0].kind);
    framer.feed(OPTIONS + PING, items);
    // In a framer that has not failed this beginning of a start line would be held and pending;
    // here it must be dropped, which the last two expectations check.
    framer.feed("SIP/2.0", items);
    EXPECT_EQ(1u, items.size()) << show(items);
    EXPECT_TRUE(framer.failed());
    EXPECT_FALSE(framer.pending());
    EXPECT_EQ(0u, framer.heldBytes());
}

// ------------------------------------------------------------- bounds

namespace {

// A MESSAGE of exactly total bytes whose Content-Length is bodySize, padded
// by an X-Pad line (and a body of that many "b"s when the body fits).
std::string sized(size_t total, size_t bodySize) {
    const std::string start = "MESSAGE sip:200@127.0.0.1 SIP/2.0\r\nContent-Length: " + std::to_string(bodySize) + "\r\n";
    const std::string padName = "X-Pad: ";
    // The two 2s are the CRLF that ends the X-Pad line and the empty line. For sized(3000, 10) the
    // start takes 55 bytes, so fixed is 55 + 7 + 2 + 2 + 10 = 76 and the padding is 2924 bytes.
    const size_t fixed = start.size() + padName.size() + 2 + 2 + bodySize;
    // total - fixed is unsigned and would wrap to a huge padding. ADD_FAILURE is used because
    // ASSERT returns without a value and cannot stand in a function that returns a string.
    if (total < fixed) {
        ADD_FAILURE() << "no message of " << total << " bytes has a body of " << bodySize;
        return {};
    }
    return start + padName + std::string(total - fixed, 'a') + "\r\n\r\n" + std::string(bodySize, 'b');
}

// The pieces that a big stream is fed in: whole, pieces of a few sizes, and
// two pieces cut around the offsets where something is decided.
std::vector<std::vector<size_t>> bigCuts(size_t streamSize, const std::vector<size_t>& around) {
    // One empty list of cuts, not an empty vector: it stands for the stream fed whole.
    std::vector<std::vector<size_t>> cuts{{}};
    for (const size_t piece : {1, 3, 1400, 4096, 65535}) {
        // A piece as big as the stream would give no cuts and so repeat the whole feed.
        if (piece < streamSize) {
            cuts.push_back(piecesOf(streamSize, piece));
        }
    }
    for (const size_t at : around) {
        // Up to seven cuts for each offset, 2997 to 3003 around 3000. Small offsets start at 1,
        // since at - 3 would wrap below zero and a cut at 0 would only add an empty piece.
        for (size_t cut = at > 3 ? at - 3 : 1; cut <= at + 3 && cut < streamSize; ++cut) {
            cuts.push_back({cut});
        }
    }
    return cuts;
}

struct BigRow {
    std::string name;
    std::string stream;
    Expected expected;
    std::vector<size_t> around;  // offsets to cut around
};

void checkBigCuts(const std::vector<BigRow>& rows) {
    for (const BigRow& row : rows) {
        for (const std::vector<size_t>& cuts : bigCuts(row.stream.size(), row.around)) {
            const std::string wrong = mismatch(row.stream, cuts, row.expected);
            EXPECT_TRUE(wrong.empty()) << row.name << ": " << wrong;
            // The first bad cut ends the row, since the others would mostly repeat the same long
            // text; the next row is still checked.
            if (!wrong.empty()) {
                break;
            }
        }
    }
}

// The header section of text: through its first empty line.
std::string headerOf(const std::string& text) { return text.substr(0, text.find("\r\n\r\n") + 4); }

}  // namespace

TEST(StreamFramerTest, AMessageOver64KbEndsTheStream) {
    const std::string atBound = sized(BOUND, 1000);
    const std::string overByBody = sized(BOUND + 1, 1000);
    // With no body the header section itself fills the bound, and in headerOver it passes it by
    // one byte. That separates the limit on the header section from the limit on the whole
    // message.
    const std::string headerAtBound = sized(BOUND, 0);
    const std::string headerOver = sized(BOUND + 1, 0);
    // The length alone equals the bound, so with any header section in front of it the message is
    // over.
    const std::string bigLength = info("Content-Length: " + std::to_string(BOUND), "");
    const std::string hugeLength = info("Content-Length: 99999999999999999999999", "");
    // The offset at which the body begins, where the Content-Length is first judged.
    const size_t bodyAt = headerOf(atBound).size();
    // When the length makes the message too large, the fault carries the header section. When the
    // header section does not end within the bound, it carries nothing, even if the stream is fed
    // whole. The huge Content-Length does not fit in 64 bits and must still come out as TooLarge:
    // it is all digits, so it is not a bad number. The last row passes 3000 as its bound, so no
    // more than 3000 bytes may be held there.
    checkBigCuts({
        {"header section and body at the bound, then a message", atBound + OPTIONS,
         {{message(atBound), message(OPTIONS)}}, {bodyAt, BOUND}},
        {"one byte over by the body", overByBody + OPTIONS,
         {{fault(Kind::TooLarge, headerOf(overByBody))}}, {bodyAt, BOUND}},
        {"a header section at the bound, no body", headerAtBound + OPTIONS,
         {{message(headerAtBound), message(OPTIONS)}}, {BOUND}},
        {"a header section one byte over", headerOver, {{fault(Kind::TooLarge)}}, {BOUND}},
        {"a header section that never ends", "OPTIONS sip:h SIP/2.0\r\n" + std::string(BOUND + 5000, 'a'),
         {{fault(Kind::TooLarge)}}, {BOUND}},
        {"a Content-Length of the bound alone", bigLength + std::string(BOUND, 'b'),
         {{fault(Kind::TooLarge, bigLength)}}, {bigLength.size()}},
        {"a Content-Length past every integer", hugeLength, {{fault(Kind::TooLarge, hugeLength)}}, {}},
        {"a smaller bound", sized(3000, 10) + sized(3001, 10),
         {{message(sized(3000, 10)), fault(Kind::TooLarge, headerOf(sized(3001, 10)))}, false, 3000}, {3000}},
    });
}

TEST(StreamFramerTest, TooLargeIsDecidedAsSoonAsTheBytesShowIt) {
    // By the Content-Length: as soon as the header section ends, no body read.
    const std::string over = sized(BOUND + 1, 1000);
    StreamFramer byLength;
    std::vector<Item> items;
    // Just the header section is fed. A framer that waited for the body would give no item here.
    byLength.feed(headerOf(over), items);
    ASSERT_EQ(1u, items.size()) << show(items);
    EXPECT_EQ(Kind::TooLarge, items[0].kind);

    // Without an end of the header section: at the bound's byte, and never
    // more than the bound held before.
    const std::string endless = "OPTIONS sip:h SIP/2.0\r\n" + std::string(BOUND, 'a');
    StreamFramer byHeader;
    items.clear();
    // BOUND - 1 bytes may still be held; the byte fed next brings them to BOUND with no empty line
    // among them, so the header section could only end past the bound.
    byHeader.feed(std::string_view(endless).substr(0, BOUND - 1), items);
    EXPECT_TRUE(items.empty()) << show(items);
    EXPECT_TRUE(byHeader.pending());
    EXPECT_EQ(BOUND - 1, byHeader.heldBytes());
    byHeader.feed(std::string_view(endless).substr(BOUND - 1, 1), items);
    ASSERT_EQ(1u, items.size()) << show(items);
    EXPECT_EQ(Kind::TooLarge, items[0].kind);
    EXPECT_FALSE(byHeader.pending());
    EXPECT_EQ(0u, byHeader.heldBytes());
}

TEST(StreamFramerTest, AStartLineHasABound) {
    const size_t most = StreamFramer::MAX_START_LINE;
    // "OPTIONS sip:" (12) + user + "@h SIP/2.0" (10): a start line of n bytes.
    const auto startLine = [](size_t n) { return "OPTIONS sip:" + std::string(n - 22, 'u') + "@h SIP/2.0"; };
    // The user part is n - 22 characters long, which makes this start line exactly most bytes
    // without its CRLF; tooLong has one more.
    const std::string longest = startLine(most) + "\r\nl: 0\r\n\r\n";
    const std::string tooLong = startLine(most + 1) + "\r\nl: 0\r\n\r\n";
    // A start line of most bytes and its CRLF take most + 2 bytes. That many bytes without a CRLF
    // are refused, while most + 1 bytes are still held as an unfinished line, as the last two rows
    // check.
    checkBigCuts({
        {"a start line at the bound", longest + OPTIONS, {{message(longest), message(OPTIONS)}}, {most}},
        {"a start line one byte over", tooLong, {{fault(Kind::NotSip)}}, {most}},
        {"token bytes without a CRLF", std::string(most + 2, 'A'), {{fault(Kind::NotSip)}}, {most}},
        {"token bytes that might still end their line", std::string(most + 1, 'A'), {{}, true}, {most}},
    });
}

TEST(StreamFramerTest, ABoundBelowTheLeastTakesTheLeast) {
    // A bound under the minimum is raised to it rather than refused; one just above is kept as
    // given, and no argument gives the full bound.
    EXPECT_EQ(StreamFramer::MIN_MESSAGE, StreamFramer(10).maxMessage());
    EXPECT_EQ(StreamFramer::MIN_MESSAGE + 1, StreamFramer(StreamFramer::MIN_MESSAGE + 1).maxMessage());
    EXPECT_EQ(BOUND, StreamFramer().maxMessage());
}

// ------------------------------------------------------------- pending

TEST(StreamFramerTest, PendingWhileAMessageIsUnfinishedAndOnlyItsBytesAreHeld) {
    // A CRLF, a message, a ping, a message: fed byte by byte, and every
    // prefix fed in one piece.
    const std::string stream = CRLF + RINGING + PING + MESSAGE;
    // With CRLF 2, RINGING 45, PING 4 and MESSAGE 134 bytes long, the first message takes offsets
    // 2 to 47 and the second 51 to 185.
    const size_t firstAt = CRLF.size();
    const size_t firstEnd = firstAt + RINGING.size();
    const size_t secondAt = firstEnd + PING.size();
    const auto expectedHeld = [&](size_t fed) -> size_t {
        // Both comparisons are strict: before its first byte and after its last one a message
        // holds nothing. So 10 bytes fed leave 8 held, 47 leave none, 49 (within the ping) leave
        // none, and 60 leave 9.
        if (fed > firstAt && fed < firstEnd) {
            return fed - firstAt;
        }
        return fed > secondAt && fed < stream.size() ? fed - secondAt : 0;
    };
    StreamFramer byteByByte;
    std::vector<Item> items;
    // Starts at 0 to check framers that have been given nothing, and runs through the full stream,
    // after which nothing may be held.
    for (size_t fed = 0; fed <= stream.size(); ++fed) {
        if (fed > 0) {
            byteByByte.feed(std::string_view(stream).substr(fed - 1, 1), items);
        }
        // A new framer for each prefix, while byteByByte keeps its state from round to round; both
        // must agree at every offset. Their items share one vector that is not looked at.
        StreamFramer whole;
        whole.feed(std::string_view(stream).substr(0, fed), items);
        for (const StreamFramer* framer : {&byteByByte, &whole}) {
            const char* how = framer == &whole ? "in one piece" : "byte by byte";
            EXPECT_EQ(expectedHeld(fed) != 0, framer->pending()) << fed << " bytes fed " << how;
            EXPECT_EQ(expectedHeld(fed), framer->heldBytes()) << fed << " bytes fed " << how;
        }
    }
}

TEST(StreamFramerTest, ItemsAreAppendedToWhatTheVectorHolds) {
    StreamFramer framer;
    // The ping is there before any feed, so a framer that cleared or replaced the vector would
    // lose it.
    std::vector<Item> items{ping()};
    // The second message is cut after "SIP/2", so its item must join bytes from two feeds and come
    // behind the one from the first.
    framer.feed(OPTIONS + RINGING.substr(0, 5), items);
    framer.feed(RINGING.substr(5), items);
    EXPECT_TRUE(same(items, {ping(), message(OPTIONS), message(RINGING)})) << show(items);
}
