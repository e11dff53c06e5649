// libFuzzer target: the stream framer of SIP over TCP and TLS. The input's
// first byte picks the bound on a message: the connections' 64 KB from 128
// up, below that one small enough for an input to reach. Its second byte is a
// separator that cuts the rest into the pieces a connection would read (the
// separators left out); the stream is those pieces joined. The stream goes to
// three framers, in one piece, in those pieces and byte by byte, which must
// hand out the same items and end in the same state; then each item is held
// against the stream itself: a message is the stream's bytes after the CRLFs
// before it, within the bound, and carries one Content-Length, its body's
// size; a fault's header section is what the stream holds there and earns its
// fault.

#include "korvalin/voip/stream/Framer.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

using KORVALIN::VOIP::STREAM::StreamFramer;
using Item = StreamFramer::Item;
using Kind = StreamFramer::Kind;

namespace {

void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

constexpr std::string_view CRLF = "\r\n";
constexpr std::string_view EMPTY_LINE = "\r\n\r\n";

struct Run {
    std::vector<Item> items;
    bool pending = false;
    bool failed = false;
    size_t held = 0;
};

Run feed(const std::vector<std::string_view>& pieces, size_t bound) {
    StreamFramer framer(bound);
    check(framer.maxMessage() == bound, "the bound taken");
    Run run;
    for (const std::string_view piece : pieces) {
        framer.feed(piece, run.items);
        check(framer.heldBytes() <= bound, "never more than the bound held");
        check(framer.pending() == (framer.heldBytes() != 0), "pending while bytes are held");
    }
    run.pending = framer.pending();
    run.failed = framer.failed();
    run.held = framer.heldBytes();
    return run;
}

void checkSame(const Run& a, const Run& b) {
    check(a.items.size() == b.items.size(), "as many items however the stream is cut");
    for (size_t i = 0; i < a.items.size(); ++i) {
        check(a.items[i].kind == b.items[i].kind, "the same kinds however the stream is cut");
        check(a.items[i].text == b.items[i].text, "the same texts however the stream is cut");
    }
    check(a.pending == b.pending && a.failed == b.failed && a.held == b.held,
          "the same state however the stream is cut");
}

// ------------------------------------------------------------- the header read again
// Read here without the project's helpers, so that a fault in them shows.

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isBlank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

bool sameNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// The Content-Length values of a header section (start line through the
// empty line): every line named Content-Length or l, any case, blanks before
// its colon; a line that begins with a blank continues the one before.
std::vector<std::string_view> lengthValues(std::string_view header) {
    std::vector<std::string_view> values;
    size_t at = header.find(CRLF) + CRLF.size();
    for (size_t end = header.find(CRLF, at); end != std::string_view::npos && end != at;
         at = end + CRLF.size(), end = header.find(CRLF, at)) {
        const std::string_view line = header.substr(at, end - at);
        const size_t colon = line.find(':');
        if (isBlank(line.front()) || colon == std::string_view::npos) {
            continue;
        }
        const std::string_view name = trim(line.substr(0, colon));
        if (sameNoCase(name, "content-length") || sameNoCase(name, "l")) {
            values.push_back(trim(line.substr(colon + 1)));
        }
    }
    return values;
}

// A decimal number, read as the framer states: past 2^32-1 it counts as that.
bool decimal(std::string_view text, uint64_t& value) {
    constexpr uint64_t MOST = UINT32_MAX;
    value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = std::min(MOST, value * 10 + static_cast<uint64_t>(c - '0'));
    }
    return !text.empty();
}

// What the Content-Length lines of a header section say.
enum class Length { None, Bad, Good };
Length lengthOf(std::string_view header, uint64_t& value) {
    const std::vector<std::string_view> values = lengthValues(header);
    if (values.empty()) {
        return Length::None;
    }
    if (!decimal(values.front(), value)) {
        return Length::Bad;
    }
    for (const std::string_view text : values) {
        uint64_t each = 0;
        if (!decimal(text, each) || each != value) {
            return Length::Bad;
        }
    }
    return Length::Good;
}

// A header section: one CRLFCRLF, at its end, and its first byte no CR.
void checkHeader(std::string_view header) {
    check(header.size() >= EMPTY_LINE.size() && header.find(EMPTY_LINE) == header.size() - EMPTY_LINE.size(),
          "a header section ends at its first empty line");
    check(header.front() != '\r' && header.front() != '\n', "no CRLF before a message");
}

// A start line as read here: "SIP/2.0 " and three digits and a blank, or
// three words of which the last is SIP/2.0.
void checkStartLine(std::string_view line) {
    const bool status = line.substr(0, 8) == "SIP/2.0 " && line.size() >= 12 && line[11] == ' ';
    const size_t first = line.find(' ');
    const size_t last = line.rfind(' ');
    const bool request = first != std::string_view::npos && first > 0 && last > first + 1 &&
                         line.substr(last + 1) == "SIP/2.0";
    check(status || request, "a message's start line is a request or status line");
}

// ------------------------------------------------------------- the items against the stream

// The number of CRLFs at stream[at...].
size_t crlfsAt(std::string_view stream, size_t at) {
    size_t count = 0;
    while (stream.substr(at + 2 * count, 2) == CRLF) {
        ++count;
    }
    return count;
}

void checkAgainstStream(const Run& run, std::string_view stream, size_t bound) {
    size_t at = 0;     // where the stream is read up to
    size_t pings = 0;  // since the last message
    for (size_t i = 0; i < run.items.size(); ++i) {
        const Item& item = run.items[i];
        if (item.kind == Kind::Ping) {
            check(item.text.empty(), "a ping has no text");
            ++pings;
            continue;
        }
        const size_t crlfs = crlfsAt(stream, at);
        check(pings == crlfs / 2, "a ping for each CRLFCRLF before a message");
        const size_t start = at + 2 * crlfs;
        pings = 0;
        if (StreamFramer::isFault(item.kind)) {
            check(i + 1 == run.items.size() && run.failed && !run.pending, "a fault is the last item");
            if (item.text.empty()) {
                if (item.kind == Kind::TooLarge) {
                    check(stream.size() - start >= bound && stream.substr(start, bound).find(EMPTY_LINE) == std::string_view::npos,
                          "too large without a header section: none ends within the bound");
                }
                check(item.kind == Kind::TooLarge || item.kind == Kind::NotSip, "no header section for this fault");
                return;
            }
            check(stream.substr(start, item.text.size()) == item.text, "a fault's header section as received");
            checkHeader(item.text);
            uint64_t length = 0;
            const Length read = lengthOf(item.text, length);
            check(item.kind != Kind::NoContentLength || read == Length::None, "no Content-Length");
            check(item.kind != Kind::BadContentLength || read == Length::Bad, "a bad Content-Length");
            check(item.text.size() <= bound, "a fault's header section within the bound");
            check(item.kind != Kind::TooLarge || (read == Length::Good && length > bound - item.text.size()),
                  "a Content-Length beyond the bound");
            check(item.kind != Kind::NotSip, "no header section with a start line refused");
            return;
        }
        const std::string& text = item.text;
        check(stream.substr(start, text.size()) == text, "a message as received");
        check(text.size() <= bound, "a message within the bound");
        const size_t bodyAt = text.find(EMPTY_LINE);
        check(bodyAt != std::string::npos, "a message has a header section");
        const std::string_view header = std::string_view(text).substr(0, bodyAt + EMPTY_LINE.size());
        checkHeader(header);
        checkStartLine(header.substr(0, header.find(CRLF)));
        uint64_t length = 0;
        check(lengthOf(header, length) == Length::Good, "a message carries a Content-Length");
        check(length == text.size() - header.size(), "its Content-Length is its body's size");
        at = start + text.size();
    }
    check(!run.failed, "a failed framer handed out its fault");
    const size_t crlfs = crlfsAt(stream, at);
    check(pings == crlfs / 2, "a ping for each CRLFCRLF at the end");
    const std::string_view rest = stream.substr(at + 2 * crlfs);
    if (run.pending) {
        check(run.held == rest.size(), "the unfinished message held, and nothing else");
    } else {
        check(rest.empty() || rest == "\r", "nothing but a keep-alive's start left over");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    const size_t bound = data[0] >= 128 ? StreamFramer::MAX_MESSAGE : StreamFramer::MIN_MESSAGE + data[0] * 16u;
    const char separator = static_cast<char>(data[1]);
    const std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);

    std::string stream;
    std::vector<size_t> sizes;
    for (size_t from = 0; from <= input.size();) {
        const size_t to = std::min(input.find(separator, from), input.size());
        stream.append(input.substr(from, to - from));
        sizes.push_back(to - from);
        from = to + 1;
    }
    std::vector<std::string_view> pieces;
    for (size_t at = 0, i = 0; i < sizes.size(); at += sizes[i], ++i) {
        pieces.push_back(std::string_view(stream).substr(at, sizes[i]));
    }
    std::vector<std::string_view> bytes;
    for (size_t i = 0; i < stream.size(); ++i) {
        bytes.push_back(std::string_view(stream).substr(i, 1));
    }

    const Run whole = feed({stream}, bound);
    checkSame(whole, feed(pieces, bound));
    checkSame(whole, feed(bytes, bound));
    checkAgainstStream(whole, stream, bound);
    return 0;
}
