#pragma once

// The running service: the UDP endpoint, the request handler and the message
// factory, joined by two callbacks. Constructed and destroyed on the main
// thread; every datagram is handled on the endpoint's receiver thread.

#include "korvalin/voip/handlers/RequestHandler.h"
#include "korvalin/voip/sip/MessageFactory.h"
#include "korvalin/voip/udp/Server.h"

#include <memory>
#include <string>

namespace KORVALIN::VOIP::SIP {

class SipServer {
public:
    // Binds ip:port (the process ends with status 1 when that fails) and starts
    // reception once the handler is complete.
    SipServer(std::string ip, int port);
    // Stops reception first, so that no callback outlives the handler.
    ~SipServer();

    SipServer(const SipServer&) = delete;
    SipServer& operator=(const SipServer&) = delete;

private:
    void onNewMessage(std::string data, sockaddr_in src);
    void onHandled(const sockaddr_in& dest, std::shared_ptr<SipMessage> message);

    UDP::UdpServer _socket;
    HANDLERS::RequestHandler _handler;
    SipMessageFactory _messagesFactory;
};

}  // namespace KORVALIN::VOIP::SIP
