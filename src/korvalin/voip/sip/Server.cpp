#include "korvalin/voip/sip/Server.h"

#include <exception>

namespace KORVALIN::VOIP::SIP {

SipServer::SipServer(std::string ip, int port)
    : _socket(ip, port,
              [this](std::string data, sockaddr_in src) { onNewMessage(std::move(data), src); }),
      _handler(ip, port,
               [this](const sockaddr_in& dest, std::shared_ptr<SipMessage> message) {
                   onHandled(dest, std::move(message));
               }) {
    // Datagrams that arrived since the bind wait in the socket until now.
    _socket.startReceive();
}

SipServer::~SipServer() { _socket.closeServer(); }

void SipServer::onNewMessage(std::string data, sockaddr_in src) {
    // One datagram's failure ends neither the receiver thread nor the process:
    // the datagram is dropped and the next one is handled as usual.
    try {
        if (auto message = _messagesFactory.createMessage(std::move(data), src)) {
            _handler.handle(std::move(*message));
        }
    } catch (...) {
    }
}

void SipServer::onHandled(const sockaddr_in& dest, std::shared_ptr<SipMessage> message) {
    // A failed send is neither retried nor reported.
    _socket.send(dest, message->text());
}

}  // namespace KORVALIN::VOIP::SIP
