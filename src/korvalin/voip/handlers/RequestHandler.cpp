#include "korvalin/voip/handlers/RequestHandler.h"

#include "korvalin/utils/Console.h"

#include "korvalin/voip/sip/MessageTypes.h"
#include "korvalin/voip/sip/SipText.h"

#include <chrono>
#include <string_view>

namespace KORVALIN::VOIP::HANDLERS {

using SIP::SipMessage;
using SIP::SipMessageTypes;
using SIP::SipStatusLines;
namespace TEXT = SIP::TEXT;

namespace {

constexpr std::string_view ALLOW =
    "Allow: INVITE, ACK, CANCEL, BYE, REGISTER, SUBSCRIBE, OPTIONS, UPDATE, INFO, REFER, NOTIFY, "
    "MESSAGE, PRACK";

}  // namespace

RequestHandler::RequestHandler(std::string serverIp, int serverPort, OnHandledEvent onHandledEvent)
    : RequestHandler(std::move(serverIp), serverPort, std::move(onHandledEvent), Limits{}) {}

RequestHandler::RequestHandler(std::string serverIp, int serverPort, OnHandledEvent onHandledEvent,
                               Limits limits, SIP::SipRegistry::Clock clock,
                               std::unique_ptr<SIP::RegistryStore> store)
    : _clock(clock ? std::move(clock) : SIP::SipRegistry::Clock(&std::chrono::steady_clock::now)),
      _replies(std::move(serverIp), serverPort, std::move(onHandledEvent)),
      _subscriptions(
          _clock,
          [this](const sockaddr_in& dest, std::shared_ptr<SipMessage> message, const in_addr& from) {
              _replies.send(dest, std::move(message), from);
          },
          [this](std::string_view number) {
              // A group is there while any of its members is.
              if (const Routing::Group* group = _relay.routing().groupOf(number)) {
                  for (const std::string& member : group->members) {
                      if (_registrar.isRegistered(member)) {
                          return true;
                      }
                  }
                  return false;
              }
              return _registrar.isRegistered(number);
          },
          [this](std::string_view number, const Subscriptions::CallVisit& visit) { _relay.callsOf(number, visit); },
          serverPort, Subscriptions::Limits{limits.maxSubscriptions, limits.maxSubscriptionsPerAddress}),
      _registrar(_replies, _subscriptions, _clock, limits.maxClients, std::move(store)),
      _relay(_registrar, _replies, _subscriptions, _clock, limits.maxSessions) {
    initHandlers();
    if (_registrar.hasStore()) {
        _registrar.restore();
        makeGate();
        loadPasswords();
        loadRouting();
    }
}

void RequestHandler::initHandlers() {
    // Every call message goes to the relay; REGISTER to the registrar (see
    // handle: it needs the gate's word).
    const auto relay = [this](void (CallRelay::*handler)(std::shared_ptr<SipMessage>)) -> Handler {
        return [this, handler](std::shared_ptr<SipMessage> data) { (_relay.*handler)(std::move(data)); };
    };
    _handlers.emplace(SipMessageTypes::SUBSCRIBE,
                      [this](std::shared_ptr<SipMessage> data) { OnSubscribe(std::move(data)); });
    _handlers.emplace(SipMessageTypes::CANCEL, relay(&CallRelay::OnCancel));
    _handlers.emplace(SipMessageTypes::INVITE, relay(&CallRelay::OnInvite));
    _handlers.emplace(SipMessageTypes::TRYING, relay(&CallRelay::OnTrying));
    _handlers.emplace(SipMessageTypes::RINGING, relay(&CallRelay::OnRinging));
    _handlers.emplace(SipMessageTypes::BUSY, relay(&CallRelay::OnBusy));
    _handlers.emplace(SipMessageTypes::UNAVAIALBLE, relay(&CallRelay::OnUnavailable));
    _handlers.emplace(SipMessageTypes::OK, relay(&CallRelay::OnOk));
    _handlers.emplace(SipMessageTypes::ACK, relay(&CallRelay::OnAck));
    _handlers.emplace(SipMessageTypes::BYE, relay(&CallRelay::OnBye));
    _handlers.emplace(SipMessageTypes::REQUEST_TERMINATED, relay(&CallRelay::onReqTerminated));

    // The reason phrase of a status line is free text for people (RFC 3261
    // §7.2); peers act on the code, and so do we.
    for (const auto& [type, handler] : _handlers) {
        const std::string_view code = TEXT::statusCode(type);
        if (!code.empty()) {
            _responseHandlers.emplace(code, handler);
        }
    }
}

void RequestHandler::handle(std::shared_ptr<SipMessage> request) { handle(std::move(request), _replies.boundAddress()); }

void RequestHandler::handle(std::shared_ptr<SipMessage> request, const in_addr& local) {
    _replies.arrivedOn(local);
    // First of all: an answer to the server's own NOTIFY is never relayed,
    // and never refused by the gate below (the subscriber is no call's phone).
    if (TEXT::cSeqIs(request->cSeq(), "NOTIFY") && _subscriptions.takeAnswer(*request)) {
        return;
    }
    // A pickup code is no number a phone can have (whatever the passwords).
    if (const std::string_view from = request->fromNumber();
        !from.empty() && from[0] == '*' && CallRelay::isPickupCode(from) &&
        request->type() == SipMessageTypes::REGISTER) {
        UTILS::writeLine({"Registration refused: ", from, " is a pickup code"});
        _replies.answer(*request, SipStatusLines::FORBIDDEN, Replies::ToTag::fresh());
        return;
    }
    // Authentication: while numbers have passwords, nothing passes the gate
    // unchecked.
    bool authenticated = false;
    if (_auth && _auth->on()) {
        switch (_auth->admit(request, _registrar, _subscriptions, _replies)) {
            case Authenticator::Admission::Stopped: return;
            case Authenticator::Admission::Authenticated: authenticated = true; break;
            case Authenticator::Admission::Admitted: break;
        }
    }
    const std::string_view type = request->type();
    if (type == SipMessageTypes::REGISTER) {
        if (_relay.routing().groupOf(request->fromNumber()) != nullptr) {
            // A group is its members' devices: none of its own.
            UTILS::writeLine({"Registration refused: ", request->fromNumber(), " is a group"});
            _replies.answer(*request, SipStatusLines::FORBIDDEN, Replies::ToTag::fresh());
            return;
        }
        _registrar.OnRegister(std::move(request), authenticated);
        return;
    }
    // A message of a call whose request went to several devices: the relay
    // merges their answers before any handler sees them.
    if (_relay.takeForked(request)) {
        return;
    }
    if (const auto it = _handlers.find(type); it != _handlers.end()) {
        it->second(std::move(request));
        return;
    }
    if (TEXT::isResponseType(type)) {
        // A status line; without a three-digit code it is no response at all.
        const std::string_view code = TEXT::statusCode(type);
        if (code.empty()) {
            return;
        }
        if (const auto it = _responseHandlers.find(code); it != _responseHandlers.end()) {
            it->second(std::move(request));
            return;
        }
        _relay.OnOtherResponse(std::move(request));
        return;
    }
    const std::string_view uri = TEXT::requestUri(request->header());
    if (uri.empty()) {
        return;
    }
    if (type == "PUBLISH") {
        // We keep no presence state.
        _replies.answer(*request, SipStatusLines::METHOD_NOT_ALLOWED, Replies::ToTag::fresh(), {ALLOW});
        return;
    }
    if (type == "OPTIONS" && uri.find('@') == std::string_view::npos) {
        // No user part: the phone asks the server itself (a keep-alive).
        _replies.answer(*request, SipMessageTypes::OK, Replies::ToTag::fresh(), {ALLOW});
        return;
    }
    _relay.OnOtherRequest(std::move(request));
}

void RequestHandler::OnSubscribe(std::shared_ptr<SipMessage> data) {
    if (const auto event = Subscriptions::eventOf(*data)) {
        // The events we are the notifier of: the answer goes to the address
        // the SUBSCRIBE came from, registered or not.
        const SipMessage& request = *data;
        _subscriptions.subscribe(request, *event, _replies.local(), [this, &request](const Subscriptions::Answer& answer) {
            if (answer.startLine != SipMessageTypes::OK) {
                _replies.answer(request, answer.startLine, Replies::ToTag::given(answer.tag));
                return;
            }
            std::string expires("Expires: ");
            TEXT::appendDecimal(expires, answer.expires);
            _replies.answer(request, answer.startLine, Replies::ToTag::given(answer.tag),
                            {_replies.contact(answer.number, _replies.local()), expires});
        });
        return;
    }
    // Any other event: we accept the subscription and keep no state for it.
    // The reply holds the request's Contact and Content-Length lines, if any.
    // One within a dialog keeps the tag its To carries (a second tag would
    // make the To line no SIP).
    const std::string_view subscriber = data->fromNumber();
    _relay.endHandle(subscriber, _replies.compose(*data, SipMessageTypes::OK, Replies::ToTag::fresh(),
                                                  {data->contact(), "Server: Sip server", data->contentLength()},
                                                  false));
}

void RequestHandler::onTick() {
    const bool accountsChanged = _registrar.onTick();
    _relay.onTick();
    _subscriptions.onTick();
    if (_auth) {
        _auth->onTick();
        if (accountsChanged) {
            loadPasswords();
            loadRouting();
        }
    }
}

void RequestHandler::makeGate() {
    _auth = std::make_unique<Authenticator>(_clock);
    _auth->setRoutedParty([this](const SipMessage& message) { return _relay.fromRoutedDevice(message); });
}

void RequestHandler::usePasswords(std::string realm, Authenticator::Accounts accounts) {
    if (!_auth) {
        makeGate();
    }
    setPasswords(std::move(realm), std::move(accounts));
}

void RequestHandler::useRouting(Routing::Groups groups, Routing::Forwardings forwardings) {
    const size_t groupCount = groups.size();
    const size_t forwardingCount = forwardings.size();
    if (_relay.setRouting(std::move(groups), std::move(forwardings))) {
        std::string line("Routing: ");
        TEXT::appendDecimal(line, static_cast<unsigned>(groupCount));
        line.append(groupCount == 1 ? " group, " : " groups, ");
        TEXT::appendDecimal(line, static_cast<unsigned>(forwardingCount));
        line.append(forwardingCount == 1 ? " number forwarded" : " numbers forwarded");
        UTILS::writeLine({line});
    }
}

void RequestHandler::loadRouting() {
    if (auto routing = _registrar.readRouting()) {
        useRouting(std::move(routing->groups), std::move(routing->forwardings));
    }
}

void RequestHandler::loadPasswords() {
    if (auto passwords = _registrar.readPasswords()) {
        setPasswords(std::move(passwords->realm), std::move(passwords->accounts));
    }
}

void RequestHandler::setPasswords(std::string realm, Authenticator::Accounts accounts) {
    // Who goes is settled against the passwords before the change; the line
    // of the gate comes before theirs.
    const auto ended =
        _registrar.withoutPassword(accounts, [this](std::string_view number) { return _auth->hasPassword(number); });
    _auth->setAccounts(std::move(realm), std::move(accounts));
    _registrar.endWithoutPassword(ended);
}

std::optional<std::shared_ptr<SIP::Session>> RequestHandler::getSession(const std::string& callID) {
    return _relay.getSession(callID);
}

}  // namespace KORVALIN::VOIP::HANDLERS
