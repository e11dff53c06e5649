#include "korvalin/voip/stream/Framer.h"

#include "korvalin/voip/sip/Message.h"
#include "korvalin/voip/sip/SipText.h"

#include "../sip/TextScan.h"

#include <algorithm>
#include <optional>

namespace KORVALIN::VOIP::STREAM {

namespace TEXT = SIP::TEXT;

static_assert(sizeof(StreamFramer) <= 80, "Framer.h states what an idle framer costs");

namespace {

// The end of a header section: its last line's CRLF and the empty line.
constexpr std::string_view EMPTY_LINE = "\r\n\r\n";

bool isControl(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

// Whether a whole start line (without its CRLF) is a request line or a
// status line. Control bytes were refused as they came, tabs aside: a tab
// stands only in a status line's reason phrase.
bool isStartLine(std::string_view line) {
    if (!TEXT::requestUri(line).empty()) {
        return line.find('\t') == std::string_view::npos;
    }
    // "SIP/2.0 200 " at least: statusCode takes the code at the line's end
    // too, where a status line still needs its blank.
    constexpr size_t REASON_AT = TEXT::RESPONSE_PREFIX.size() + 4;
    return line.size() >= REASON_AT && !TEXT::statusCode(line).empty();
}

}  // namespace

StreamFramer::StreamFramer(size_t maxMessage) noexcept : _limit(std::max(maxMessage, MIN_MESSAGE)) {}

void StreamFramer::feed(std::string_view bytes, std::vector<Item>& items) {
    while (!_failed && !bytes.empty()) {
        if (_held.empty()) {
            bytes = passKeepAlives(bytes, items);
            if (_failed || bytes.empty()) {
                return;
            }
            // A message begins at bytes[0]: read it in place, and hold only
            // what this read leaves unfinished.
            switch (examine(bytes)) {
                case Progress::Whole:
                    items.push_back(Item{Kind::Message, std::string(bytes.substr(0, _size))});
                    bytes.remove_prefix(_size);
                    nextMessage();
                    break;
                case Progress::NeedMore:
                    // Less than the bound, or the examination would have
                    // decided.
                    _held.reserve(std::max(_size, bytes.size()));
                    _held.assign(bytes);
                    return;
                case Progress::Faulty:
                    fail(bytes, items);
                    return;
            }
            continue;
        }
        // The held message goes on: take what it still needs and no more,
        // so that the buffer holds it alone and can be moved out whole.
        const size_t wanted = _size != 0 ? _size - _held.size() : headerPart(bytes);
        const size_t taken = std::min({wanted, bytes.size(), _limit - _held.size()});
        _held.append(bytes.data(), taken);
        bytes.remove_prefix(taken);
        switch (examine(_held)) {
            case Progress::Whole:
                items.push_back(Item{Kind::Message, std::move(_held)});
                _held = std::string();
                nextMessage();
                break;
            case Progress::NeedMore:
                if (_size != 0) {
                    _held.reserve(_size);
                }
                break;
            case Progress::Faulty:
                fail(_held, items);
                return;
        }
    }
}

std::string_view StreamFramer::passKeepAlives(std::string_view bytes, std::vector<Item>& items) {
    while (!bytes.empty()) {
        const char c = bytes.front();
        switch (_crlf) {
            case 0:
                if (c != '\r') {
                    return bytes;
                }
                break;
            case 2:
                if (c != '\r') {
                    _crlf = 0;  // a lone CRLF before the message
                    return bytes;
                }
                break;
            default:  // after a CR
                if (c != '\n') {
                    _fault = Kind::NotSip;
                    fail({}, items);
                    return {};
                }
                break;
        }
        bytes.remove_prefix(1);
        if (++_crlf == EMPTY_LINE.size()) {
            items.push_back(Item{Kind::Ping, {}});
            _crlf = 0;
        }
    }
    return bytes;
}

StreamFramer::Progress StreamFramer::examine(std::string_view window) {
    if (_size != 0) {
        return window.size() >= _size ? Progress::Whole : Progress::NeedMore;
    }
    if (_lineEnd == 0) {
        // The start line, up to its CRLF. A CR at the end of the window may
        // begin that CRLF: the next call looks at it again.
        const size_t reach = std::min(window.size(), MAX_START_LINE + 2);
        size_t at = _searched;
        for (; at < reach; ++at) {
            const char c = window[at];
            if (c == '\r') {
                if (at + 1 == reach) {
                    break;
                }
                if (window[at + 1] != '\n') {
                    return refuse(Kind::NotSip);
                }
                break;
            }
            if (isControl(c) && c != '\t') {
                return refuse(Kind::NotSip);
            }
        }
        if (at + 1 >= reach) {
            if (reach == MAX_START_LINE + 2) {
                return refuse(Kind::NotSip);  // too long
            }
            _searched = at;
            return Progress::NeedMore;
        }
        if (!isStartLine(window.substr(0, at))) {
            return refuse(Kind::NotSip);
        }
        _lineEnd = at;
        _searched = at;
    }
    if (_bodyAt == 0) {
        // The first CRLFCRLF from the start line's CRLF on ends the header
        // section; within the bound, or the message cannot fit.
        const std::string_view reach = window.substr(0, _limit);
        const size_t at = reach.find(EMPTY_LINE, _searched);
        if (at == std::string_view::npos) {
            if (reach.size() == _limit) {
                return refuse(Kind::TooLarge);
            }
            _searched = std::max(_lineEnd, reach.size() - std::min(reach.size(), EMPTY_LINE.size() - 1));
            return Progress::NeedMore;
        }
        _bodyAt = at + EMPTY_LINE.size();

        // The Content-Length, long or compact, any case; the value counts
        // in full (TEXT::seconds stops at 2^32-1, far past any bound).
        // Lines that disagree leave the end unknown.
        const size_t linesAt = _lineEnd + 2;
        std::optional<uint64_t> length;
        bool bad = false;
        TEXT::scanHeaderLines(window.substr(linesAt, _bodyAt - linesAt),
                              [&](std::string_view name, std::string_view line) {
                                  if (TEXT::sipLineOf(name) != TEXT::CONTENT_LENGTH) {
                                      return true;
                                  }
                                  const std::optional<uint64_t> value =
                                      TEXT::seconds(SIP::SipMessage::valueOf(line));
                                  bad = !value || (length && *length != *value);
                                  length = value;
                                  return !bad;
                              });
        if (bad) {
            return refuse(Kind::BadContentLength);
        }
        if (!length) {
            return refuse(Kind::NoContentLength);
        }
        if (*length > _limit - _bodyAt) {
            return refuse(Kind::TooLarge);
        }
        _size = _bodyAt + static_cast<size_t>(*length);
    }
    return window.size() >= _size ? Progress::Whole : Progress::NeedMore;
}

StreamFramer::Progress StreamFramer::refuse(Kind fault) {
    _fault = fault;
    return Progress::Faulty;
}

size_t StreamFramer::headerPart(std::string_view more) const {
    // The empty line may have begun in the held bytes: the earliest end wins.
    for (size_t held = EMPTY_LINE.size() - 1; held > 0; --held) {
        if (_held.size() >= held &&
            std::string_view(_held).substr(_held.size() - held) == EMPTY_LINE.substr(0, held) &&
            more.substr(0, EMPTY_LINE.size() - held) == EMPTY_LINE.substr(held)) {
            return EMPTY_LINE.size() - held;
        }
    }
    const size_t at = more.find(EMPTY_LINE);
    return at == std::string_view::npos ? more.size() : at + EMPTY_LINE.size();
}

void StreamFramer::fail(std::string_view window, std::vector<Item>& items) {
    Item item{_fault, {}};
    if (_bodyAt != 0) {
        item.text.assign(window.substr(0, _bodyAt));
    }
    items.push_back(std::move(item));
    _failed = true;
    _held = std::string();
    nextMessage();
}

void StreamFramer::nextMessage() noexcept {
    _searched = 0;
    _lineEnd = 0;
    _bodyAt = 0;
    _size = 0;
}

}  // namespace KORVALIN::VOIP::STREAM
