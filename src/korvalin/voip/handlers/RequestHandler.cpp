#include "korvalin/voip/handlers/RequestHandler.h"

#include "korvalin/utils/IDGen.h"
#include "korvalin/voip/sip/MessageTypes.h"
#include "korvalin/voip/sip/SdpMessage.h"

#include <iostream>
#include <stdexcept>
#include <string_view>

namespace KORVALIN::VOIP::HANDLERS {

using SIP::Session;
using SIP::SipClient;
using SIP::SipMessage;
using SIP::SipMessageTypes;
using SIP::SipSdpMessage;
using UTILS::IDGen;

namespace {

constexpr int TAG_LENGTH = 9;

// A SUBSCRIBE reply whose random tag spells "Via" or "From" no longer parses;
// it is composed again with a fresh tag, at most this many times.
constexpr int SUBSCRIBE_REPLY_ATTEMPTS = 8;

constexpr std::string_view RESPONSE_PREFIX = "SIP/2.0 ";

// "200" of "SIP/2.0 200 Answering"; empty when the start line is not a status
// line with a three-digit code followed by a blank or the line's end.
std::string_view statusCode(std::string_view startLine) {
    if (startLine.substr(0, RESPONSE_PREFIX.size()) != RESPONSE_PREFIX) {
        return {};
    }
    const std::string_view code = startLine.substr(RESPONSE_PREFIX.size(), 3);
    if (code.size() != 3) {
        return {};
    }
    for (const char c : code) {
        if (c < '0' || c > '9') {
            return {};
        }
    }
    const size_t after = RESPONSE_PREFIX.size() + 3;
    if (startLine.size() > after && startLine[after] != ' ') {
        return {};
    }
    return code;
}

bool sameAddress(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_family == b.sin_family && a.sin_port == b.sin_port &&
           a.sin_addr.s_addr == b.sin_addr.s_addr;
}

}  // namespace

RequestHandler::RequestHandler(std::string serverIp, int serverPort, OnHandledEvent onHandledEvent)
    : _onHandled(std::move(onHandledEvent)),
      _serverIp(std::move(serverIp)),
      _serverPort(serverPort),
      _contactSuffix("@" + _serverIp + ":" + std::to_string(_serverPort) + ";transport=UDP>") {
    initHandlers();
}

void RequestHandler::initHandlers() {
    const auto bind = [this](void (RequestHandler::*handler)(std::shared_ptr<SipMessage>)) {
        return [this, handler](std::shared_ptr<SipMessage> data) { (this->*handler)(std::move(data)); };
    };
    _handlers.emplace(SipMessageTypes::REGISTER, bind(&RequestHandler::OnRegister));
    _handlers.emplace(SipMessageTypes::SUBSCRIBE, bind(&RequestHandler::OnSubscribe));
    _handlers.emplace(SipMessageTypes::CANCEL, bind(&RequestHandler::OnCancel));
    _handlers.emplace(SipMessageTypes::INVITE, bind(&RequestHandler::OnInvite));
    _handlers.emplace(SipMessageTypes::TRYING, bind(&RequestHandler::OnTrying));
    _handlers.emplace(SipMessageTypes::RINGING, bind(&RequestHandler::OnRinging));
    _handlers.emplace(SipMessageTypes::BUSY, bind(&RequestHandler::OnBusy));
    _handlers.emplace(SipMessageTypes::UNAVAIALBLE, bind(&RequestHandler::OnUnavailable));
    _handlers.emplace(SipMessageTypes::OK, bind(&RequestHandler::OnOk));
    _handlers.emplace(SipMessageTypes::ACK, bind(&RequestHandler::OnAck));
    _handlers.emplace(SipMessageTypes::BYE, bind(&RequestHandler::OnBye));
    _handlers.emplace(SipMessageTypes::REQUEST_TERMINATED, bind(&RequestHandler::onReqTerminated));

    // The reason phrase of a status line is free text for people (RFC 3261
    // §7.2); peers act on the code, and so do we.
    for (const auto& [type, handler] : _handlers) {
        const std::string_view code = statusCode(type);
        if (!code.empty()) {
            _responseHandlers.emplace(std::string(code), handler);
        }
    }
}

void RequestHandler::handle(std::shared_ptr<SipMessage> request) {
    const std::string& type = request->type();
    auto it = _handlers.find(type);
    if (it == _handlers.end()) {
        const std::string_view code = statusCode(type);
        if (code.empty()) {
            return;
        }
        it = _responseHandlers.find(std::string(code));
        if (it == _responseHandlers.end()) {
            return;
        }
    }
    it->second(std::move(request));
}

std::optional<std::shared_ptr<Session>> RequestHandler::getSession(const std::string& callID) {
    const auto it = _sessions.find(callID);
    if (it == _sessions.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::optional<std::shared_ptr<SipClient>> RequestHandler::findClient(const std::string& number) {
    const auto it = _clients.find(number);
    if (it == _clients.end()) {
        return std::nullopt;
    }
    return it->second;
}

bool RequestHandler::registerClient(std::shared_ptr<SipClient> client) {
    const std::string number = client->getNumber();
    if (findClient(number)) {
        return false;
    }
    std::cout << "New Client: " << number << std::endl;
    _clients.emplace(number, std::move(client));
    return true;
}

void RequestHandler::unregisterClient(std::shared_ptr<SipClient> client) {
    const std::string number = client->getNumber();
    const auto it = _clients.find(number);
    // Only the phone itself may cancel its registration: a request from any
    // other address leaves the registry alone and is not reported.
    if (it != _clients.end() && !sameAddress(it->second->getAddress(), client->getAddress())) {
        return;
    }
    std::cout << "unregister client: " << number << std::endl;
    if (it != _clients.end()) {
        _clients.erase(it);
    }
}

void RequestHandler::endHandle(const std::string& destNumber, std::shared_ptr<SipMessage> message) {
    const auto client = _clients.find(destNumber);
    if (client != _clients.end()) {
        const sockaddr_in address = client->second->getAddress();
        _onHandled(address, std::move(message));
        return;
    }
    message->setHeader(SipMessageTypes::NOT_FOUND);
    const sockaddr_in source = message->getSource();
    _onHandled(source, std::move(message));
}

std::string RequestHandler::serverContact(const std::string& number) const {
    constexpr std::string_view prefix = "Contact: <sip:";
    std::string line;
    line.reserve(prefix.size() + number.size() + _contactSuffix.size());
    line.append(prefix).append(number).append(_contactSuffix);
    return line;
}

void RequestHandler::OnRegister(std::shared_ptr<SipMessage> data) {
    const std::string number = data->fromNumber();
    const bool unregister = data->contact().find("expires=0") != std::string::npos;
    // A number already registered keeps its first client; nothing to build.
    if (!unregister && _clients.find(number) == _clients.end()) {
        registerClient(std::make_shared<SipClient>(number, data->getSource()));
    }

    // The request itself becomes the 200 OK. We stamp our own address in
    // "received" (RFC 3261 §18.2.1 would put the sender's there); phones only
    // echo it back.
    data->setHeader(SipMessageTypes::OK);
    constexpr std::string_view received = ";received=";
    std::string via;
    via.reserve(data->via().size() + received.size() + _serverIp.size());
    via.append(data->via()).append(received).append(_serverIp);
    data->setVia(std::move(via));
    constexpr std::string_view tag = ";tag=";
    std::string to;
    to.reserve(data->to().size() + tag.size() + TAG_LENGTH);
    to.append(data->to()).append(tag).append(IDGen::GenerateID(TAG_LENGTH));
    data->setTo(std::move(to));
    data->setContact(serverContact(number));

    const sockaddr_in source = data->getSource();
    endHandle(number, std::move(data));

    if (unregister) {
        unregisterClient(std::make_shared<SipClient>(number, source));
    }
}

void RequestHandler::OnSubscribe(std::shared_ptr<SipMessage> data) {
    // We accept every subscription and keep no state for it: no NOTIFY follows.
    std::shared_ptr<SipMessage> reply;
    for (int attempt = 0; attempt < SUBSCRIBE_REPLY_ATTEMPTS && !reply; ++attempt) {
        std::string text;
        text.reserve(data->text().size() + 64);
        text.append(SipMessageTypes::OK).append("\r\n");
        text.append(data->via()).append(";received=").append(_serverIp).append("\r\n");
        text.append(data->getFrom()).append("\r\n");
        text.append(data->to()).append(";tag=").append(IDGen::GenerateID(TAG_LENGTH)).append("\r\n");
        text.append(data->callID()).append("\r\n");
        text.append(data->cSeq()).append("\r\n");
        text.append(data->contact()).append("\r\n");
        text.append("Server: Sip server\r\n");
        text.append(data->getContentLength()).append("\r\n");
        text.append("\r\n");
        try {
            reply = std::make_shared<SipMessage>(std::move(text), data->getSource());
        } catch (const std::runtime_error&) {
            // The tag made the To line read as another header; draw again.
        }
    }
    if (reply) {
        endHandle(data->fromNumber(), std::move(reply));
    }
}

void RequestHandler::OnInvite(std::shared_ptr<SipMessage> data) {
    const std::string& caller = data->fromNumber();
    const auto src = _clients.find(caller);
    if (src == _clients.end()) {
        return;
    }
    const std::string& callID = data->callID();
    if (_sessions.find(callID) == _sessions.end()) {
        const auto* sdp = dynamic_cast<const SipSdpMessage*>(data.get());
        const auto rtpPort = static_cast<uint32_t>(sdp ? sdp->getRtpPort() : 0);
        _sessions.emplace(callID, std::make_shared<Session>(callID, src->second, rtpPort));
    }
    // The callee sends its requests within the call to us. (The new Contact
    // line leaves the From number as it is.)
    data->setContact(serverContact(caller));
    const std::string& callee = data->toNumber();
    endHandle(callee, std::move(data));
}

void RequestHandler::OnTrying(std::shared_ptr<SipMessage> data) {
    setCallState(data->callID(), Session::State::Trying);
    const std::string& caller = data->fromNumber();
    endHandle(caller, std::move(data));
}

void RequestHandler::OnRinging(std::shared_ptr<SipMessage> data) {
    setCallState(data->callID(), Session::State::Ringing);
    const std::string& caller = data->fromNumber();
    endHandle(caller, std::move(data));
}

void RequestHandler::OnOk(std::shared_ptr<SipMessage> data) {
    const auto session = _sessions.find(data->callID());
    if (session != _sessions.end()) {
        const auto callee = _clients.find(data->toNumber());
        if (callee == _clients.end()) {
            return;
        }
        const auto* sdp = dynamic_cast<const SipSdpMessage*>(data.get());
        session->second->setDest(callee->second, static_cast<uint32_t>(sdp ? sdp->getRtpPort() : 0));
        session->second->setState(Session::State::Connected);
    }
    if (data->cSeq().find(SipMessageTypes::INVITE) != std::string::npos) {
        // The caller sends the ACK and its requests within the call to us.
        data->setContact(serverContact(data->toNumber()));
    }
    const std::string& caller = data->fromNumber();
    endHandle(caller, std::move(data));
}

void RequestHandler::OnAck(std::shared_ptr<SipMessage> data) {
    const std::string& callee = data->toNumber();
    endHandle(callee, std::move(data));
}

bool RequestHandler::setCallState(const std::string& callID, Session::State state) {
    const auto session = _sessions.find(callID);
    if (session == _sessions.end()) {
        return false;
    }
    session->second->setState(state);
    return true;
}

void RequestHandler::OnCancel(std::shared_ptr<SipMessage> data) {
    const std::string& from = data->fromNumber();
    const std::string& to = data->toNumber();
    endCall(data->callID(), from, to, from + " canceled the session.");
    endHandle(to, std::move(data));
}

void RequestHandler::onReqTerminated(std::shared_ptr<SipMessage> data) {
    const std::string& caller = data->fromNumber();
    endHandle(caller, std::move(data));
}

void RequestHandler::OnBusy(std::shared_ptr<SipMessage> data) {
    const std::string& from = data->fromNumber();
    const std::string& to = data->toNumber();
    endCall(data->callID(), from, to, to + " is busy");
    endHandle(from, std::move(data));
}

void RequestHandler::OnUnavailable(std::shared_ptr<SipMessage> data) {
    const std::string& from = data->fromNumber();
    const std::string& to = data->toNumber();
    endCall(data->callID(), from, to, to + " is unavailable");
    endHandle(from, std::move(data));
}

void RequestHandler::OnBye(std::shared_ptr<SipMessage> data) {
    const std::string& from = data->fromNumber();
    const std::string& to = data->toNumber();
    endCall(data->callID(), to, from, std::string());
    endHandle(to, std::move(data));
}

void RequestHandler::endCall(const std::string& callID, const std::string& srcNumber,
                             const std::string& destNumber, const std::string& reason) {
    if (_sessions.erase(callID) == 0) {
        return;
    }
    constexpr std::string_view disconnected = "Session has been disconnected between ";
    constexpr std::string_view because = " because ";
    std::string line;
    line.reserve(disconnected.size() + srcNumber.size() + 5 + destNumber.size() + because.size() +
                 reason.size());
    line.append(disconnected).append(srcNumber).append(" and ").append(destNumber);
    if (!reason.empty()) {
        line.append(because).append(reason);
    }
    std::cout << line << std::endl;
}

}  // namespace KORVALIN::VOIP::HANDLERS
