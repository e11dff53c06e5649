#pragma once

// The server's own voice: every datagram the handlers send leaves through
// here, and so does every reply the server writes itself.
//
// Owns: the delivery callback, the server's address and port (and, when it
// serves 0.0.0.0, the address the message at hand arrived on), the server
// Contact line, and the buffers the replies are written in, reused from one
// message to the next.
// Answers: a request with a reply composed of its own Via (with rport and
// received), From, To (with or without a tag of ours), Call-ID and CSeq
// lines and any further lines; a REGISTER rewritten in place into its
// answer; a message turned back to its sender as "SIP/2.0 404 Not Found".
// Calls: nothing but the delivery callback. Receiver thread only.

#include "korvalin/voip/sip/Client.h"
#include "korvalin/voip/sip/Message.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

namespace KORVALIN::VOIP::HANDLERS {

class Replies {
public:
    // Sends the message's current text as one datagram to the destination,
    // from the given local address of the server (0.0.0.0: the system picks).
    using Send = std::function<void(const sockaddr_in&, std::shared_ptr<SIP::SipMessage>, const in_addr&)>;

    // The To tag of a reply the server writes: none, a new one of ours, or
    // the given one, each only where the request's To line has none yet;
    // EveryTime adds a new one whatever the request's To line holds.
    struct ToTag {
        enum class Kind { None, New, Given, EveryTime } kind = Kind::None;
        std::string_view value;

        static ToTag none() { return {}; }
        static ToTag fresh() { return {Kind::New, {}}; }
        static ToTag given(std::string_view tag) { return {Kind::Given, tag}; }
        static ToTag everyTime() { return {Kind::EveryTime, {}}; }
    };

    // serverIp and serverPort name the server in its Contact line; with
    // serverIp 0.0.0.0 the server's address is, for each message, the local
    // address it arrived on (see arrivedOn).
    Replies(std::string serverIp, int serverPort, Send send);

    Replies(const Replies&) = delete;
    Replies& operator=(const Replies&) = delete;

    // The message at hand arrived on local; it counts only when the server
    // serves 0.0.0.0.
    void arrivedOn(const in_addr& local) { _local = _anyAddress ? local : _boundAddress; }
    // The server's address for the message at hand.
    const in_addr& local() const noexcept { return _local; }
    // Whether the server serves every address of the machine (0.0.0.0).
    bool anyAddress() const noexcept { return _anyAddress; }
    // The address the server was given.
    const in_addr& boundAddress() const noexcept { return _boundAddress; }
    int serverPort() const noexcept { return _serverPort; }
    // The server's address as a registered phone knows it: the one it
    // registered at, or for a registration made without one, the address of
    // the message at hand. Always the given address when the server serves
    // one.
    in_addr serverAddressFor(const SIP::SipClient& phone) const {
        if (!_anyAddress) {
            return _boundAddress;
        }
        return phone.local().s_addr != htonl(INADDR_ANY) ? phone.local() : _local;
    }

    // Sends message to dest, from the server's address that a phone which
    // registered at phoneLocal knows.
    void send(const sockaddr_in& dest, std::shared_ptr<SIP::SipMessage> message, const in_addr& phoneLocal) {
        _send(dest, std::move(message), _anyAddress ? phoneLocal : _boundAddress);
    }
    // Sends message back to its sender, from the address it arrived on.
    void toSender(std::shared_ptr<SIP::SipMessage> message);

    // "Contact: <sip:N@address:serverPort;transport=UDP>"; valid until the
    // next call of contact.
    std::string_view contact(std::string_view number, const in_addr& address);
    // Replaces the message's Contact line, if it has one, by the server
    // Contact line for number at address.
    void replaceContact(SIP::SipMessage& message, std::string_view number, const in_addr& address);

    // A reply to request: startLine, the request's Via (with rport and
    // received), From, To (with tag), Call-ID and CSeq lines, then each of
    // lines that is not empty, then "Content-Length: 0" unless withoutBody
    // is false, and the empty line. The reply parses as the request did.
    std::shared_ptr<SIP::SipMessage> compose(const SIP::SipMessage& request, std::string_view startLine, ToTag tag,
                                             std::initializer_list<std::string_view> lines,
                                             bool withoutBody = true);
    // The same, sent to the request's sender.
    void answer(const SIP::SipMessage& request, std::string_view startLine, ToTag tag,
                std::initializer_list<std::string_view> lines = {}) {
        toSender(compose(request, startLine, tag, lines));
    }
    // Rewrites a REGISTER in place into its answer with startLine, in one
    // pass: the reply's Via, a To line with a new tag, the server Contact
    // line for number, and "Expires: <expires>" unless the request already
    // says so (no Expires line at all when expires is negative).
    // contacts, when given, stands in place of the server Contact line: the
    // Contact lines of a number's devices, joined by CRLF.
    void rewriteRegister(SIP::SipMessage& request, std::string_view startLine, std::string_view number,
                         long long expires, std::string_view contacts = {});
    // Turns message back to its sender as "SIP/2.0 404 Not Found", with a
    // To tag of ours where its To line has none.
    void notFound(std::shared_ptr<SIP::SipMessage> message);

private:
    Send _send;
    std::string _serverIp;
    int _serverPort;
    // The address served (serverIp read as the endpoint reads it), and whether
    // it is 0.0.0.0.
    in_addr _boundAddress{};
    bool _anyAddress = false;
    // The local address of the message being handled.
    in_addr _local{};
    // "@address:serverPort;transport=UDP>", the end of the server Contact
    // line for _contactAddress; made again only when the address changes.
    in_addr _contactAddress{};
    std::string _contactSuffix;
    // The lines written into messages are made here, so that the buffers are
    // reused rather than allocated for each message.
    std::string _line;
    std::string _viaLine;
    std::string _toLine;
    std::string _expiresLine;
};

}  // namespace KORVALIN::VOIP::HANDLERS
