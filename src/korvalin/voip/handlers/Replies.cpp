/*
 * Turns SIP requests into replies and sends them back to the address they came from through the
 * _send callback. compose writes a new message out of the request's own header lines, while
 * rewriteRegister and notFound change the received message itself. The lines are built in member
 * buffers that later calls overwrite, so calls on one object must not overlap.
 */
#include "korvalin/voip/handlers/Replies.h"

#include <arpa/inet.h>

#include "korvalin/utils/IDGen.h"
#include "korvalin/voip/sip/MessageTypes.h"
#include "korvalin/voip/sip/SipText.h"

namespace KORVALIN::VOIP::HANDLERS {

using SIP::SipMessage;
namespace TEXT = SIP::TEXT;

namespace {

constexpr int TAG_LENGTH = 9;

}  // namespace

Replies::Replies(std::string serverIp, int serverPort, Send send)
    : _send(std::move(send)),
      _serverIp(std::move(serverIp)),
      _serverPort(serverPort),
      _contactSuffix("@" + _serverIp + ":" + std::to_string(_serverPort) + ";transport=UDP>") {
    _boundAddress.s_addr = inet_addr(_serverIp.c_str());
    _anyAddress = _boundAddress.s_addr == htonl(INADDR_ANY);
    _local = _boundAddress;
    // Matches the suffix built in the initializer list, so contact() rebuilds it only once another
    // address is asked for.
    _contactAddress = _boundAddress;
}

void Replies::toSender(std::shared_ptr<SipMessage> message) {
    // Copied first because the move in the next call may empty the pointer before source() is
    // read.
    const sockaddr_in source = message->source();
    _send(source, std::move(message), _local);
}

std::string_view Replies::contact(std::string_view number, const in_addr& address) {
    if (address.s_addr != _contactAddress.s_addr) {
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &address, text, sizeof(text));
        _contactSuffix.assign("@").append(text).append(":").append(std::to_string(_serverPort));
        _contactSuffix.append(";transport=UDP>");
        _contactAddress = address;
    }
    _line.assign("Contact: <sip:").append(number).append(_contactSuffix);
    return _line;
}

// A message without a Contact line does not gain one.
void Replies::replaceContact(SipMessage& message, std::string_view number, const in_addr& address) {
    if (!message.contact().empty()) {
        message.setContact(contact(number, address));
    }
}

std::shared_ptr<SipMessage> Replies::compose(const SipMessage& request, std::string_view startLine, ToTag tag,
                                             std::initializer_list<std::string_view> lines, bool withoutBody) {
    std::string text;
    text.append(startLine).append(TEXT::CRLF);
    TEXT::writeReplyVia(_viaLine, request.via(), request.source());
    text.append(_viaLine).append(TEXT::CRLF);
    text.append(request.from()).append(TEXT::CRLF);
    // A request within a dialog already carries our tag; the tag is made
    // only where it is written.
    const bool tagged = tag.kind != ToTag::Kind::EveryTime && TEXT::hasTag(request.to());
    // A tag already in the To line wins even over a Given one; only EveryTime skips that check.
    if (tagged || tag.kind == ToTag::Kind::None) {
        TEXT::appendReplyTo(text, request.to(), {});
    } else if (tag.kind == ToTag::Kind::Given) {
        TEXT::appendReplyTo(text, request.to(), tag.value);
    } else {
        TEXT::appendReplyTo(text, request.to(), UTILS::IDGen::GenerateID(TAG_LENGTH));
    }
    text.append(TEXT::CRLF);
    text.append(request.callID()).append(TEXT::CRLF);
    text.append(request.cSeq()).append(TEXT::CRLF);
    for (const std::string_view line : lines) {
        // An empty line would end the header section.
        if (!line.empty()) {
            text.append(line).append(TEXT::CRLF);
        }
    }
    // With withoutBody false, a Content-Length line has to come from the caller among lines.
    text.append(withoutBody ? "Content-Length: 0\r\n\r\n" : "\r\n");
    // The reply takes over the request's source, which is where toSender will send it.
    return std::make_shared<SipMessage>(std::move(text), request.source());
}

void Replies::rewriteRegister(SipMessage& request, std::string_view startLine, std::string_view number,
                              long long expires, std::string_view contacts) {
    // The rewritten lines are written in their long form whatever form the
    // phone used, in buffers reused from one REGISTER to the next.
    std::string_view expiresLine;
    // A negative expires, or a line that already reads the same, leaves expiresLine empty.
    if (expires >= 0) {
        _expiresLine.assign("Expires: ");
        TEXT::appendDecimal(_expiresLine, static_cast<unsigned>(expires));  // at most 2^32-1
        if (request.expires() != _expiresLine) {
            expiresLine = _expiresLine;
        }
    }
    TEXT::writeReplyVia(_viaLine, request.via(), request.source());
    // appendReplyTo adds to the buffer, so the To line of the previous answer must go first.
    _toLine.clear();
    TEXT::appendReplyTo(_toLine, request.to(), UTILS::IDGen::GenerateID(TAG_LENGTH));
    // The Via, To, Contact and Expires views each rest on a separate buffer, so building one does
    // not spoil another before rewrite reads them.
    request.rewrite({startLine, _viaLine, _toLine, contacts.empty() ? contact(number, _local) : contacts, expiresLine});
}

// The request object becomes the 404 answer, so its other headers go back as they are.
void Replies::notFound(std::shared_ptr<SipMessage> message) {
    message->setHeader(SIP::SipMessageTypes::NOT_FOUND);
    // A final answer carries a To tag (RFC 3261 §8.2.6.2); the phone's ACK
    // of it names that tag.
    if (!TEXT::hasTag(message->to())) {
        _toLine.clear();
        TEXT::appendReplyTo(_toLine, message->to(), UTILS::IDGen::GenerateID(TAG_LENGTH));
        message->setTo(_toLine);
    }
    toSender(std::move(message));
}

}  // namespace KORVALIN::VOIP::HANDLERS
