#pragma once

// Call control: dispatches each valid message by type, keeps the registry of
// clients and the table of call sessions, answers REGISTER and SUBSCRIBE, and
// relays call messages to the registered address of the other party. Every
// message leaves through OnHandledEvent, at most once per handled message.
// Receiver thread only; not locked.

#include "korvalin/voip/sip/Client.h"
#include "korvalin/voip/sip/Message.h"
#include "korvalin/voip/sip/Session.h"

#include <netinet/in.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace KORVALIN::VOIP::HANDLERS {

class RequestHandler {
public:
    // Sends the message's current text as one datagram to the destination.
    using OnHandledEvent =
        std::function<void(const sockaddr_in&, std::shared_ptr<SIP::SipMessage>)>;

    // serverIp and serverPort go into the server Contact line.
    RequestHandler(std::string serverIp, int serverPort, OnHandledEvent onHandledEvent);

    RequestHandler(const RequestHandler&) = delete;
    RequestHandler& operator=(const RequestHandler&) = delete;

    // Runs the handler for the message's type; messages of other types are
    // dropped without a reply.
    void handle(std::shared_ptr<SIP::SipMessage> request);

    // The session under exactly this Call-ID line, if any.
    std::optional<std::shared_ptr<SIP::Session>> getSession(const std::string& callID);

private:
    using Handler = std::function<void(std::shared_ptr<SIP::SipMessage>)>;

    void initHandlers();

    std::optional<std::shared_ptr<SIP::SipClient>> findClient(const std::string& number);
    bool registerClient(std::shared_ptr<SIP::SipClient> client);
    void unregisterClient(std::shared_ptr<SIP::SipClient> client);

    // Delivers message to the address registered for destNumber; for a number
    // that is not registered, back to its sender as "SIP/2.0 404 Not Found".
    void endHandle(const std::string& destNumber, std::shared_ptr<SIP::SipMessage> message);

    // "Contact: <sip:N@serverIp:serverPort;transport=UDP>"
    std::string serverContact(const std::string& number) const;

    void OnRegister(std::shared_ptr<SIP::SipMessage> data);
    void OnSubscribe(std::shared_ptr<SIP::SipMessage> data);
    void OnInvite(std::shared_ptr<SIP::SipMessage> data);
    void OnTrying(std::shared_ptr<SIP::SipMessage> data);
    void OnRinging(std::shared_ptr<SIP::SipMessage> data);
    void OnOk(std::shared_ptr<SIP::SipMessage> data);
    void OnAck(std::shared_ptr<SIP::SipMessage> data);
    void OnCancel(std::shared_ptr<SIP::SipMessage> data);
    void onReqTerminated(std::shared_ptr<SIP::SipMessage> data);
    void OnBusy(std::shared_ptr<SIP::SipMessage> data);
    void OnUnavailable(std::shared_ptr<SIP::SipMessage> data);
    void OnBye(std::shared_ptr<SIP::SipMessage> data);

    bool setCallState(const std::string& callID, SIP::Session::State state);
    // Removes the session and writes "Session has been disconnected between
    // <src> and <dest>[ because <reason>]"; nothing when there is no session.
    void endCall(const std::string& callID, const std::string& srcNumber,
                 const std::string& destNumber, const std::string& reason);

    std::unordered_map<std::string, Handler> _handlers;
    // Response handlers by status code, so that a peer's own reason phrase
    // ("SIP/2.0 200 Answering") reaches the same handler.
    std::unordered_map<std::string, Handler> _responseHandlers;
    std::unordered_map<std::string, std::shared_ptr<SIP::Session>> _sessions;
    std::unordered_map<std::string, std::shared_ptr<SIP::SipClient>> _clients;
    std::function<void(std::shared_ptr<SIP::SipClient>)> _onNewClient;
    std::function<void(std::shared_ptr<SIP::SipClient>)> _onUnregister;
    OnHandledEvent _onHandled;
    std::string _serverIp;
    int _serverPort;
    // "@serverIp:serverPort;transport=UDP>", the end of every server Contact
    // line, made once.
    std::string _contactSuffix;
};

}  // namespace KORVALIN::VOIP::HANDLERS
