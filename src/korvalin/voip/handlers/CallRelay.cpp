#include "korvalin/voip/handlers/CallRelay.h"

#include "korvalin/utils/Console.h"
#include "korvalin/voip/handlers/Registrar.h"
#include "korvalin/voip/handlers/Replies.h"
#include "korvalin/voip/sip/MessageTypes.h"
#include "korvalin/voip/sip/SdpMessage.h"
#include "korvalin/voip/sip/SipText.h"

#include <cstdint>

namespace KORVALIN::VOIP::HANDLERS {

using SIP::Session;
using SIP::SipClient;
using SIP::SipMessage;
using SIP::SipMessageTypes;
using SIP::SipSdpMessage;
namespace TEXT = SIP::TEXT;

namespace {

// The RTP port of the message's SDP body; 0 without one.
uint32_t rtpPortOf(const SipMessage& message) {
    const auto* sdp = dynamic_cast<const SipSdpMessage*>(&message);
    return static_cast<uint32_t>(sdp ? sdp->getRtpPort() : 0);
}

}  // namespace

CallRelay::CallRelay(Registrar& registrar, Replies& replies, Subscriptions& subscriptions, size_t maxSessions)
    : _registrar(registrar), _replies(replies), _subscriptions(subscriptions), _maxSessions(maxSessions) {}

std::optional<std::shared_ptr<Session>> CallRelay::getSession(std::string_view callID) const {
    const auto it = _sessions.find(callID);
    if (it == _sessions.end()) {
        return std::nullopt;
    }
    return it->second.session;
}

void CallRelay::addSession(std::shared_ptr<Session> session, std::shared_ptr<SipClient> callee) {
    if (_maxSessions == 0) {
        return;
    }
    // Relaying never needs a session, so dropping one costs the call nothing
    // but its console lines.
    while (_sessions.size() >= _maxSessions && _oldestSession != nullptr) {
        const SessionEntry& oldest = _oldestSession->second;
        UTILS::writeLine({"Session dropped between ", oldest.session->getSrc()->getNumber(), " and ",
                          oldest.callee->getNumber(), ": too many open sessions"});
        removeSession(_sessions.find(_oldestSession->first));
    }
    const std::string_view callID = session->callID();
    const auto [it, inserted] = _sessions.emplace(callID, SessionEntry{std::move(session), std::move(callee)});
    if (!inserted) {
        return;
    }
    SessionNode* const node = &*it;
    node->second.older = _newestSession;
    if (_newestSession != nullptr) {
        _newestSession->second.newer = node;
    } else {
        _oldestSession = node;
    }
    _newestSession = node;
}

void CallRelay::removeSession(SessionTable::iterator it) {
    callChanged(it->first, Subscriptions::CallState::Terminated);
    SessionEntry& entry = it->second;
    if (entry.older != nullptr) {
        entry.older->second.newer = entry.newer;
    } else {
        _oldestSession = entry.newer;
    }
    if (entry.newer != nullptr) {
        entry.newer->second.older = entry.older;
    } else {
        _newestSession = entry.older;
    }
    _sessions.erase(it);
}

void CallRelay::endHandle(std::string_view destNumber, std::shared_ptr<SipMessage> message) {
    // destNumber may live in message: it is not read after this line.
    if (const auto client = _registrar.findClient(destNumber)) {
        const SipClient& phone = **client;
        _replies.send(phone.address(), std::move(message), phone.local());
        return;
    }
    // An ACK is never answered (RFC 3261 §17.1.1.2): a phone that ACKs each
    // 404 and a server that answered each ACK would keep each other busy.
    if (message->type() == SipMessageTypes::ACK) {
        return;
    }
    _replies.notFound(std::move(message));
}

void CallRelay::OnInvite(std::shared_ptr<SipMessage> data) {
    const std::string_view caller = data->fromNumber();
    const auto src = _registrar.findClient(caller);
    if (!src) {
        return;
    }
    const std::string_view callID = data->callID();
    // An INVITE to a number that is not registered is answered 404 below: no
    // call, so no session.
    if (_sessions.find(callID) == _sessions.end()) {
        if (auto callee = _registrar.findClient(data->toNumber())) {
            addSession(std::make_shared<Session>(std::string(callID), *src, rtpPortOf(*data)), std::move(*callee));
            callChanged(callID, Subscriptions::CallState::Trying);
        }
    }
    // The callee sends its requests within the call to us, at the address it
    // knows. (The new Contact line leaves the From and To numbers as they are.)
    data->setContact(_replies.contact(caller, _registrar.serverAddressFor(data->toNumber())));
    // Read again: the rewrite moved the text.
    const std::string_view callee = data->toNumber();
    endHandle(callee, std::move(data));
}

void CallRelay::relayToCaller(std::shared_ptr<SipMessage> data) {
    // The callee's own Contact would let the caller reach it past us.
    _replies.replaceContact(*data, data->toNumber(), _registrar.serverAddressFor(data->fromNumber()));
    const std::string_view caller = data->fromNumber();
    endHandle(caller, std::move(data));
}

void CallRelay::OnTrying(std::shared_ptr<SipMessage> data) {
    setCallState(data->callID(), Session::State::Trying);
    relayToCaller(std::move(data));
}

void CallRelay::OnRinging(std::shared_ptr<SipMessage> data) {
    setCallState(data->callID(), Session::State::Ringing);
    relayToCaller(std::move(data));
}

void CallRelay::OnOk(std::shared_ptr<SipMessage> data) {
    const auto entry = _sessions.find(data->callID());
    if (entry != _sessions.end()) {
        const auto callee = _registrar.findClient(data->toNumber());
        if (!callee) {
            return;
        }
        Session& session = *entry->second.session;
        session.setDest(*callee, rtpPortOf(*data));
        session.setState(Session::State::Connected);
        callChanged(entry->first, Subscriptions::CallState::Confirmed);
    }
    const in_addr server = _registrar.serverAddressFor(data->fromNumber());
    const std::string_view cSeq = data->cSeq();
    if (TEXT::cSeqNames(cSeq, SipMessageTypes::INVITE)) {
        // The caller sends the ACK and its requests within the call to us.
        data->setContact(_replies.contact(data->toNumber(), server));
    } else if (TEXT::cSeqNames(cSeq, "UPDATE")) {
        // An UPDATE's answer refreshes the target too (RFC 3311 §5.2).
        _replies.replaceContact(*data, data->toNumber(), server);
    }
    const std::string_view caller = data->fromNumber();
    endHandle(caller, std::move(data));
}

void CallRelay::OnAck(std::shared_ptr<SipMessage> data) {
    const std::string_view callee = data->toNumber();
    endHandle(callee, std::move(data));
}

bool CallRelay::setCallState(std::string_view callID, Session::State state) {
    const auto entry = _sessions.find(callID);
    if (entry == _sessions.end()) {
        return false;
    }
    entry->second.session->setState(state);
    // A 100 Trying makes no dialog yet; a 180 Ringing carries the callee's
    // tag, which makes an early one (RFC 4235 §3.7.1).
    callChanged(entry->first, state == Session::State::Ringing ? Subscriptions::CallState::Early
                                                               : Subscriptions::CallState::Proceeding);
    return true;
}

void CallRelay::OnCancel(std::shared_ptr<SipMessage> data) {
    const std::string_view from = data->fromNumber();
    const std::string_view to = data->toNumber();
    endCall(data->callID(), from, to, std::string(from).append(" canceled the session."));
    endHandle(to, std::move(data));
}

void CallRelay::onReqTerminated(std::shared_ptr<SipMessage> data) {
    const std::string_view caller = data->fromNumber();
    endHandle(caller, std::move(data));
}

void CallRelay::OnBusy(std::shared_ptr<SipMessage> data) { refused(std::move(data), " is busy"); }

void CallRelay::OnUnavailable(std::shared_ptr<SipMessage> data) { refused(std::move(data), " is unavailable"); }

void CallRelay::refused(std::shared_ptr<SipMessage> data, std::string_view why) {
    const std::string_view from = data->fromNumber();
    const std::string_view to = data->toNumber();
    endCall(data->callID(), from, to, std::string(to).append(why));
    endHandle(from, std::move(data));
}

void CallRelay::OnBye(std::shared_ptr<SipMessage> data) {
    const std::string_view from = data->fromNumber();
    const std::string_view to = data->toNumber();
    endCall(data->callID(), to, from, {});
    endHandle(to, std::move(data));
}

void CallRelay::OnOtherRequest(std::shared_ptr<SipMessage> data) {
    // A copy: the message is rewritten below.
    const std::string callee(data->toNumber());
    // UPDATE, NOTIFY and the like refresh the other phone's target: it must
    // stay us.
    _replies.replaceContact(*data, data->fromNumber(), _registrar.serverAddressFor(callee));
    endHandle(callee, std::move(data));
}

void CallRelay::OnOtherResponse(std::shared_ptr<SipMessage> data) {
    const std::string_view code = TEXT::statusCode(data->type());
    const bool answersInvite = TEXT::cSeqNames(data->cSeq(), SipMessageTypes::INVITE);
    // A final refusal of a call that was never answered ends it; a refused
    // re-INVITE leaves the call as it was (RFC 3261 §14.1).
    if (code >= "300" && answersInvite) {
        const auto entry = _sessions.find(data->callID());
        if (entry != _sessions.end() && entry->second.session->getState() != Session::State::Connected) {
            const std::string_view to = data->toNumber();
            std::string reason(to);
            reason.append(" answered ").append(data->type().substr(TEXT::RESPONSE_PREFIX.size()));
            endCall(data->callID(), data->fromNumber(), to, reason);
        }
    } else if (code < "200" && answersInvite) {
        // Another provisional answer (183 Session Progress): early once the
        // callee's tag makes a dialog.
        callChanged(data->callID(), TEXT::hasTag(data->to()) ? Subscriptions::CallState::Early
                                                             : Subscriptions::CallState::Proceeding);
    }
    relayToCaller(std::move(data));
}

void CallRelay::callChanged(std::string_view callID, Subscriptions::CallState state) {
    if (!_subscriptions.watching()) {
        return;
    }
    const auto entry = _sessions.find(callID);
    if (entry == _sessions.end()) {
        return;
    }
    const SessionEntry& call = entry->second;
    _subscriptions.callStep(SipMessage::valueOf(call.session->callID()), call.session->getSrc()->number(),
                            call.callee->number(), state);
}

void CallRelay::callsOf(std::string_view number, const Subscriptions::CallVisit& visit) const {
    for (const auto& [callID, entry] : _sessions) {
        const bool caller = entry.session->getSrc()->number() == number;
        if (!caller && entry.callee->number() != number) {
            continue;
        }
        Subscriptions::CallState state = Subscriptions::CallState::Trying;
        switch (entry.session->getState()) {
            case Session::State::Invited: state = Subscriptions::CallState::Trying; break;
            case Session::State::Trying: state = Subscriptions::CallState::Proceeding; break;
            case Session::State::Ringing: state = Subscriptions::CallState::Early; break;
            case Session::State::Connected: state = Subscriptions::CallState::Confirmed; break;
        }
        visit(SipMessage::valueOf(callID), caller, state);
    }
}

void CallRelay::endCall(std::string_view callID, std::string_view srcNumber, std::string_view destNumber,
                        std::string_view reason) {
    const auto entry = _sessions.find(callID);
    if (entry == _sessions.end()) {
        return;
    }
    removeSession(entry);
    UTILS::writeLine({"Session has been disconnected between ", srcNumber, " and ", destNumber,
                      reason.empty() ? std::string_view() : " because ", reason});
}

}  // namespace KORVALIN::VOIP::HANDLERS
