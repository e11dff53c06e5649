#include "korvalin/voip/handlers/CallRelay.h"

#include "korvalin/utils/Console.h"
#include "korvalin/voip/handlers/Registrar.h"
#include "korvalin/voip/handlers/Replies.h"
#include "korvalin/voip/sip/MessageTypes.h"
#include "korvalin/voip/sip/SdpMessage.h"
#include "korvalin/voip/sip/SipText.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace KORVALIN::VOIP::HANDLERS {

using SIP::sameAddress;

using SIP::Session;
using SIP::SipClient;
using SIP::SipMessage;
using SIP::SipMessageTypes;
using SIP::SipSdpMessage;
namespace TEXT = SIP::TEXT;

namespace {

// The status code of a response as a number; 0 for none.
uint16_t codeOf(const SipMessage& response) {
    const std::string_view code = TEXT::statusCode(response.type());
    return code.empty() ? 0 : static_cast<uint16_t>((code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0'));
}

// Whether branch is the one whose 2xx the sender heard first.
bool isPrimary(const Forks::Fork& fork, const Forks::Branch& branch) {
    return fork.primary >= 0 && &branch == &fork.branches[static_cast<size_t>(fork.primary)];
}

// The RTP port of the message's SDP body; 0 without one.
uint32_t rtpPortOf(const SipMessage& message) {
    const auto* sdp = dynamic_cast<const SipSdpMessage*>(&message);
    return static_cast<uint32_t>(sdp ? sdp->getRtpPort() : 0);
}

}  // namespace

CallRelay::CallRelay(Registrar& registrar, Replies& replies, Subscriptions& subscriptions, Forks::Clock clock,
                     size_t maxSessions)
    : _registrar(registrar),
      _replies(replies),
      _subscriptions(subscriptions),
      _forks(replies, std::move(clock), std::min(maxSessions, Forks::MAX_FORKS)),
      _maxSessions(maxSessions) {}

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
    const auto [it, inserted] = _sessions.emplace(callID, SessionEntry{std::move(session), std::move(callee), nullptr, nullptr, nullptr});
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
    // destNumber may live in message: it is read before the message moves.
    const auto device = deviceFor(destNumber, *message);
    deliver(device, std::move(message));
}

std::shared_ptr<SipClient> CallRelay::deviceFor(std::string_view number, const SipMessage& message) const {
    if (!_registrar.severalDevicesAnywhere()) {
        auto client = _registrar.findClient(number);
        return client ? std::move(*client) : nullptr;
    }
    const auto devices = _registrar.devicesOf(number);
    if (devices.empty()) {
        return nullptr;
    }
    if (devices.size() == 1) {
        return devices[0]->client;
    }
    // Several devices. A response goes to the device that sent the request,
    // as its Via says.
    if (TEXT::isResponseType(message.type())) {
        if (const auto sender = TEXT::viaAddress(message.via())) {
            if (auto device = _registrar.deviceAt(number, *sender)) {
                return device;
            }
        }
    }
    // Else the one on the message's call, if it is still one of the
    // number's.
    if (const auto entry = _sessions.find(message.callID()); entry != _sessions.end()) {
        const Session& session = *entry->second.session;
        const std::shared_ptr<SipClient>& src = session.getSrc();
        const std::shared_ptr<SipClient>& dest = entry->second.answered ? entry->second.answered : entry->second.callee;
        const bool fromCaller = sameAddress(message.source(), src->address());
        for (const SipClient* party : {fromCaller ? dest.get() : src.get(), fromCaller ? src.get() : dest.get()}) {
            if (party != nullptr && party->number() == number) {
                if (auto device = _registrar.deviceAt(number, party->address())) {
                    return device;
                }
            }
        }
    }
    // Else the one refreshed last, as the registry finds a number's device.
    auto latest = _registrar.findClient(number);
    return latest ? std::move(*latest) : nullptr;
}

void CallRelay::deliver(const std::shared_ptr<SipClient>& device, std::shared_ptr<SipMessage> message) {
    if (device) {
        _replies.send(device->address(), std::move(message), device->local());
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
    // The calling device: the one of the caller's number that sent it.
    auto src = _registrar.deviceAt(caller, data->source());
    if (!src) {
        const auto any = _registrar.findClient(caller);
        if (!any) {
            return;
        }
        src = *any;
    }
    const std::string_view callID = data->callID();
    const bool newCall = _sessions.find(callID) == _sessions.end();
    // An INVITE to a number that is not registered is answered 404 below: no
    // call, so no session.
    if (newCall) {
        if (auto callee = _registrar.findClient(data->toNumber())) {
            addSession(std::make_shared<Session>(std::string(callID), src, rtpPortOf(*data)), std::move(*callee));
            callChanged(callID, Subscriptions::CallState::Trying);
        }
    }
    if (newCall && _registrar.severalDevicesAnywhere() && !TEXT::hasTag(data->to()) &&
        fork(data, src, data->toNumber())) {
        return;
    }
    // The callee sends its requests within the call to us, at the address it
    // knows. (The new Contact line leaves the From and To numbers as they are.)
    const auto device = deviceFor(data->toNumber(), *data);
    data->setContact(_replies.contact(caller, device ? _replies.serverAddressFor(*device) : _replies.local()));
    deliver(device, std::move(data));
}

bool CallRelay::fork(std::shared_ptr<SipMessage>& request, const std::shared_ptr<SipClient>& sender,
                     std::string_view number) {
    const auto devices = _registrar.devicesOf(number);
    const bool invite = request->type() == SipMessageTypes::INVITE;
    if (devices.size() < 2 && (invite || devices.empty() || _registrar.devicesOf(request->fromNumber()).size() < 2)) {
        return false;
    }
    // Every device of the number but the one that sends (a device calling
    // its own number rings the others).
    std::vector<std::shared_ptr<SipClient>> targets;
    targets.reserve(devices.size());
    for (const SIP::SipRegistry::Entry* device : devices) {
        if (!sameAddress(device->client->address(), request->source())) {
            targets.push_back(device->client);
        }
    }
    if (targets.empty()) {
        return false;
    }
    Forks::Fork* fork = _forks.start(*request, sender, targets);
    if (fork == nullptr) {
        return false;
    }
    forward(*fork, std::move(request));
    return true;
}

void CallRelay::forward(Forks::Fork& fork, std::shared_ptr<SipMessage> request) {
    std::vector<const Forks::Branch*> pending;
    for (const Forks::Branch& branch : fork.branches) {
        if (branch.final == 0 && !branch.cancelled) {
            pending.push_back(&branch);
        }
    }
    const std::string sender(request->fromNumber());
    for (size_t i = 0; i < pending.size(); ++i) {
        const SipClient& device = *pending[i]->device;
        // Each device gets its own copy (the last one the request itself),
        // the body included.
        auto copy = i + 1 < pending.size() ? std::make_shared<SipMessage>(*request) : std::move(request);
        if (copy->type() == SipMessageTypes::INVITE) {
            copy->setContact(_replies.contact(sender, _replies.serverAddressFor(device)));
        } else {
            _replies.replaceContact(*copy, sender, _replies.serverAddressFor(device));
        }
        _replies.send(device.address(), std::move(copy), device.local());
    }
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
        // The device that answered, of the callee's number.
        auto callee = _registrar.deviceAt(data->toNumber(), data->source());
        if (!callee) {
            const auto any = _registrar.findClient(data->toNumber());
            if (!any) {
                return;
            }
            callee = *any;
        }
        if (TEXT::cSeqNames(data->cSeq(), SipMessageTypes::INVITE)) {
            entry->second.answered = callee;
        }
        Session& session = *entry->second.session;
        session.setDest(callee, rtpPortOf(*data));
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
    // Where it goes is read while the call still is.
    const auto device = deviceFor(to, *data);
    endCall(data->callID(), from, to, std::string(from).append(" canceled the session."));
    deliver(device, std::move(data));
}

void CallRelay::onReqTerminated(std::shared_ptr<SipMessage> data) {
    const std::string_view caller = data->fromNumber();
    endHandle(caller, std::move(data));
}

void CallRelay::OnBusy(std::shared_ptr<SipMessage> data) { refused(std::move(data)); }

void CallRelay::OnUnavailable(std::shared_ptr<SipMessage> data) { refused(std::move(data)); }

void CallRelay::refused(std::shared_ptr<SipMessage> data) {
    const auto device = deviceFor(data->fromNumber(), *data);
    endRefusedCall(*data);
    deliver(device, std::move(data));
}

void CallRelay::OnBye(std::shared_ptr<SipMessage> data) {
    const std::string_view from = data->fromNumber();
    const std::string_view to = data->toNumber();
    const auto device = deviceFor(to, *data);
    endCall(data->callID(), to, from, {});
    deliver(device, std::move(data));
}

void CallRelay::OnOtherRequest(std::shared_ptr<SipMessage> data) {
    if (_registrar.severalDevicesAnywhere() && !TEXT::hasTag(data->to())) {
        // MESSAGE, OPTIONS to a number, REFER outside a call: to every device
        // of a number that has several.
        if (auto sender = _registrar.deviceAt(data->fromNumber(), data->source())) {
            const std::string callee(data->toNumber());
            if (fork(data, sender, callee)) {
                return;
            }
        }
    }
    // A copy: the message is rewritten below.
    const std::string callee(data->toNumber());
    // UPDATE, NOTIFY and the like refresh the other phone's target: it must
    // stay us.
    const auto device = deviceFor(callee, *data);
    _replies.replaceContact(*data, data->fromNumber(),
                            device ? _replies.serverAddressFor(*device) : _replies.local());
    deliver(device, std::move(data));
}

void CallRelay::endRefusedCall(const SipMessage& response) {
    const std::string_view code = TEXT::statusCode(response.type());
    const std::string_view from = response.fromNumber();
    const std::string_view to = response.toNumber();
    if (code == "486") {
        endCall(response.callID(), from, to, std::string(to).append(" is busy"));
    } else if (code == "480") {
        endCall(response.callID(), from, to, std::string(to).append(" is unavailable"));
    } else if (code != "487") {
        // A refused re-INVITE leaves the call as it was (RFC 3261 §14.1).
        const auto entry = _sessions.find(response.callID());
        if (entry != _sessions.end() && entry->second.session->getState() != Session::State::Connected) {
            std::string reason(to);
            reason.append(" answered ").append(response.type().substr(TEXT::RESPONSE_PREFIX.size()));
            endCall(response.callID(), from, to, reason);
        }
    }
}

void CallRelay::OnOtherResponse(std::shared_ptr<SipMessage> data) {
    const std::string_view code = TEXT::statusCode(data->type());
    const bool answersInvite = TEXT::cSeqNames(data->cSeq(), SipMessageTypes::INVITE);
    const auto device = deviceFor(data->fromNumber(), *data);
    // A final refusal of a call that was never answered ends it.
    if (code >= "300" && answersInvite) {
        endRefusedCall(*data);
    } else if (code < "200" && answersInvite) {
        // Another provisional answer (183 Session Progress): early once the
        // callee's tag makes a dialog.
        callChanged(data->callID(), TEXT::hasTag(data->to()) ? Subscriptions::CallState::Early
                                                             : Subscriptions::CallState::Proceeding);
    }
    _replies.replaceContact(*data, data->toNumber(), _registrar.serverAddressFor(data->fromNumber()));
    deliver(device, std::move(data));
}

bool CallRelay::fromAnotherDevice(const SipMessage& request) const {
    if (_sessions.empty()) {
        return false;
    }
    const auto entry = _sessions.find(request.callID());
    if (entry == _sessions.end()) {
        return false;
    }
    const Session& session = *entry->second.session;
    const sockaddr_in& source = request.source();
    if (sameAddress(source, session.getSrc()->address())) {
        return false;
    }
    const SipClient* callee = entry->second.answered ? entry->second.answered.get() : entry->second.callee.get();
    if (callee != nullptr && sameAddress(source, callee->address())) {
        return false;
    }
    // Only a number with several devices has devices that are not on the
    // call (a phone with the number to itself may have moved meanwhile).
    return _registrar.devicesOf(request.fromNumber()).size() > 1;
}

bool CallRelay::takeForked(std::shared_ptr<SipMessage>& data) {
    if (!_registrar.severalDevicesAnywhere() && _forks.size() == 0) {
        return false;
    }
    Forks::Fork* fork = _forks.find(SipMessage::valueOf(data->callID()));
    if (fork == nullptr) {
        // Within a call, only its two devices are heard.
        return !TEXT::isResponseType(data->type()) && fromAnotherDevice(*data);
    }
    const sockaddr_in& source = data->source();
    const std::string_view type = data->type();
    if (TEXT::isResponseType(type)) {
        return takeForkAnswer(*fork, data);
    }
    const bool tagged = TEXT::hasTag(data->to());
    if (fork->sender && sameAddress(source, fork->sender->address())) {
        if (type == SipMessageTypes::CANCEL && !tagged) {
            // The sender gives up: the 200 for its CANCEL is ours, every
            // device still ringing gets a CANCEL, and the sender gets exactly
            // one 487 once they have all answered.
            _replies.answer(*data, SipMessageTypes::OK, Replies::ToTag::fresh());
            if (fork->done || fork->cancelled) {
                return true;
            }
            const std::string_view from = data->fromNumber();
            endCall(data->callID(), from, data->toNumber(), std::string(from).append(" canceled the session."));
            fork->cancelled = true;
            _forks.cancelPending(*fork, {});
            if (Forks::allFinal(*fork)) {
                relayFinal(*fork, _forks.finish(*fork));
            }
            return true;
        }
        if (!tagged) {
            // The request again (its answers were lost): to every device that
            // has not answered it.
            if (type == fork->method && !fork->done) {
                forward(*fork, std::move(data));
            }
            return true;
        }
        Forks::Branch* branch = Forks::branchTagged(*fork, TEXT::tagOf(data->to()));
        if (branch == nullptr) {
            // With no device's tag: the ACK of a failure the server answered
            // itself (a 408 or 487 of its own) goes nowhere; the rest as the
            // handlers route it.
            return type == SipMessageTypes::ACK && fork->primary < 0;
        }
        if (isPrimary(*fork, *branch)) {
            // The call's own dialog: the device that answered, as the
            // handlers route it while the call is on (with its console
            // lines); once its session is gone (the answer crossed the
            // caller's CANCEL), straight to that device.
            if (_sessions.find(data->callID()) != _sessions.end()) {
                return false;
            }
            relayTo(branch->device, data, data->fromNumber());
            return true;
        }
        if (!branch->answered() && branch->final != 0) {
            // The ACK of a failure the server acknowledged itself.
            return true;
        }
        // A second device's dialog (both answered at once), or an early one.
        relayTo(branch->device, data, data->fromNumber());
        return true;
    }
    Forks::Branch* branch = Forks::branchAt(*fork, source);
    if (branch == nullptr) {
        // Within the call, only its two devices are heard.
        return tagged;
    }
    if (isPrimary(*fork, *branch)) {
        return false;
    }
    if (!fork->sender || (!branch->answered() && (branch->final != 0 || fork->done))) {
        // A device whose part in the call is over.
        return true;
    }
    relayTo(fork->sender, data, data->fromNumber());
    return true;
}

bool CallRelay::takeForkAnswer(Forks::Fork& fork, std::shared_ptr<SipMessage>& data) {
    Forks::Branch* branch = Forks::branchAt(fork, data->source());
    if (branch == nullptr) {
        // From the sender's side (an answer to a request of the device that
        // answered): as the handlers route it.
        return false;
    }
    const std::string_view method = TEXT::cSeqMethod(data->cSeq());
    if (method == SipMessageTypes::CANCEL) {
        // The answer to one of the server's CANCELs goes no further.
        _forks.cancelHeard(fork, *branch);
        return true;
    }
    const bool primary = isPrimary(fork, *branch);
    if (method != fork.method) {
        // An answer within a dialog: the call's own goes as the handlers
        // route it, a second device's straight to the sender.
        if (primary) {
            return false;
        }
        relayTo(fork.sender, data, data->toNumber());
        return true;
    }
    const bool invite = fork.method == SipMessageTypes::INVITE;
    const uint16_t code = codeOf(*data);
    if (code < 200) {
        if (fork.done || branch->final != 0) {
            return true;
        }
        _forks.heard(fork, *branch, TEXT::tagOf(data->to()), false);
        if (!invite) {
            return true;
        }
        // Each ringing device is an early dialog of its own for the caller.
        // One device's 100 Trying after another's 180 leaves the call
        // ringing: it goes to the caller without a step of the call.
        const auto entry = _sessions.find(data->callID());
        if (code == 100 && entry != _sessions.end() &&
            entry->second.session->getState() == Session::State::Ringing) {
            relayTo(fork.sender, data, data->toNumber());
            return true;
        }
        return false;
    }
    const bool again = branch->final != 0;
    _forks.heard(fork, *branch, TEXT::tagOf(data->to()), true);
    if (code < 300) {
        if (again && branch->answered()) {
            // A retransmission: the caller's ACK was lost.
            if (primary) {
                return false;
            }
            relayTo(fork.sender, data, data->toNumber());
            return true;
        }
        branch->final = code;
        if (!invite) {
            // The first 2xx of a MESSAGE or the like goes to the sender; the
            // other answers are taken.
            if (fork.done) {
                return true;
            }
            _forks.settle(fork);
            relayTo(fork.sender, data, data->toNumber());
            return true;
        }
        if (fork.primary < 0 && !fork.done) {
            fork.primary = static_cast<int>(branch - fork.branches.data());
            _forks.settle(fork);
            // The others stop ringing, and do not list a missed call.
            _forks.cancelPending(fork, Forks::COMPLETED_ELSEWHERE);
            return false;
        }
        // A second device answered at the same time: the caller hears it too
        // (RFC 3261 §16.7) and ends that dialog itself.
        relayTo(fork.sender, data, data->toNumber());
        return true;
    }
    if (invite) {
        _forks.acknowledge(fork, *branch, *data);
    }
    if (again) {
        return true;
    }
    _forks.failed(fork, *branch, code, data);
    if (fork.done || fork.primary >= 0) {
        return true;
    }
    if (code >= 600) {
        // A 6xx is final for every device (RFC 3261 §16.7 step 5).
        _forks.cancelPending(fork, {});
        _forks.settle(fork);
        relayFinal(fork, std::move(data));
        return true;
    }
    if (Forks::allFinal(fork)) {
        relayFinal(fork, _forks.finish(fork));
    }
    return true;
}

void CallRelay::relayFinal(Forks::Fork& fork, std::shared_ptr<SipMessage> final) {
    if (fork.method == SipMessageTypes::INVITE) {
        endRefusedCall(*final);
    }
    if (fork.sender) {
        relayTo(fork.sender, final, final->toNumber());
    }
}

void CallRelay::relayTo(const std::shared_ptr<SipClient>& device, const std::shared_ptr<SipMessage>& data,
                        std::string_view number) {
    if (data->type() != SipMessageTypes::ACK) {
        _replies.replaceContact(*data, number, _replies.serverAddressFor(*device));
    }
    _replies.send(device->address(), data, device->local());
}

void CallRelay::onTick() {
    _forks.onTick([this](Forks::Fork& fork) { relayFinal(fork, _forks.finish(fork)); });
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
